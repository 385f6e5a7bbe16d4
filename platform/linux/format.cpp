// wsprintfA/wvsprintfA: the platform's printf dialect, written for the
// 32-bit platform's argument sizes. `l` means the platform's 32-bit long,
// so every integer argument is read as a 32-bit int; a 64-bit Linux long
// never appears. No floating point, no %n, no `*` widths.
#include <cstdint>

#include "platform/win32.h"

namespace {

constexpr int OutputLimit = 1024;  // bytes, the NUL included

// Put drops everything after 1023 characters, so padding and copying need no space checks of their
// own, and index 1023 at the latest is left for the NUL that Finish writes. The count Finish
// returns leaves the NUL out.
class Output {
 public:
  explicit Output(char* dest) : dest_(dest) {}
  void Put(char c) {
    if (count_ < OutputLimit - 1) dest_[count_++] = c;
  }
  void Repeat(char c, int n) {
    for (int i = 0; i < n; ++i) Put(c);
  }
  bool Full() const { return count_ >= OutputLimit - 1; }
  int Finish() {
    dest_[count_] = '\0';
    return count_;
  }

 private:
  char* dest_;
  int count_ = 0;
};

// What stands between '%' and the type letter. A precision of -1 means none was given, which
// differs from 0: %.0s prints no characters of its string, %s prints them up to the output limit.
struct Conversion {
  bool left = false;
  bool alternate = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
  char size = 0;  // 'h', 'l' or 0
};

// Leaves p on the first character that is not a digit; no digits give 0. Once n reaches 100000
// further digits are skipped without being added, so the result stays at or below 999999 and
// cannot overflow.
int ReadNumber(const char*& p) {
  int n = 0;
  while (*p >= '0' && *p <= '9') {
    if (n < 100000) n = n * 10 + (*p - '0');
    ++p;
  }
  return n;
}

// Pads with spaces even when the zero flag is set. A body longer than the width is written uncut,
// and it needs no NUL because length bounds it.
void PutPadded(Output& out, const Conversion& conversion, const char* body, int length) {
  int pad = conversion.width > length ? conversion.width - length : 0;
  if (!conversion.left) out.Repeat(' ', pad);
  for (int i = 0; i < length; ++i) out.Put(body[i]);
  if (conversion.left) out.Repeat(' ', pad);
}

// Writes spaces, sign, prefix, zeros, digits, spaces, in that order. Sign and prefix count toward
// the width: %05d of -42 has length 3 and pad 2 and gives -0042, while %.5d adds three zeros to
// the two digits and gives -00042.
void PutNumber(Output& out, const Conversion& conversion, uint32_t magnitude, bool negative, unsigned base,
               bool upper, const char* prefix) {
  char digits[16];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Decimal on its own: a division by a constant is a multiplication, and
  // the upload's progress record has 40 decimal digits per block.
  if (base == 10) {
    // The test comes last so that 0 still yields one digit.
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
  } else {
    do {
      digits[n++] = set[magnitude % base];
      magnitude /= base;
    } while (magnitude != 0);
  }
  // The precision is the minimum number of digits; 0 or none means 1.
  int precision = conversion.precision > 1 ? conversion.precision : 1;
  int zeros = precision > n ? precision - n : 0;
  int prefix_length = 0;
  while (prefix[prefix_length]) ++prefix_length;
  int length = (negative ? 1 : 0) + prefix_length + zeros + n;
  int pad = conversion.width > length ? conversion.width - length : 0;
  // Padding zeros belong between the sign or prefix and the digits, so in this case the pad is
  // written later. The left flag or a given precision, even 0, turns them back into spaces.
  bool zero_pad = conversion.zero && !conversion.left && conversion.precision < 0;
  if (!conversion.left && !zero_pad) out.Repeat(' ', pad);
  if (negative) out.Put('-');
  for (int i = 0; i < prefix_length; ++i) out.Put(prefix[i]);
  if (zero_pad) out.Repeat('0', pad);
  out.Repeat('0', zeros);
  while (n > 0) out.Put(digits[--n]);
  if (conversion.left) out.Repeat(' ', pad);
}

char NarrowFromWide(unsigned value) { return value < 0x80 ? static_cast<char>(value) : '?'; }

}  // namespace

extern "C" int WINAPI wvsprintfA(LPSTR lpOut, LPCSTR lpFmt, va_list arglist) {
  if (lpOut == nullptr) return 0;
  Output out(lpOut);
  if (lpFmt == nullptr) return out.Finish();
  va_list args;
  // va_list can be an array type, which a parameter turns into a pointer to the caller's own list;
  // reading from a copy leaves that list where it was.
  va_copy(args, arglist);
  for (const char* p = lpFmt; *p && !out.Full(); ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    ++p;
    Conversion conversion;
    // A '0' is a flag only before the width starts: %08x sets zero and then reads width 8, %10d
    // reads width 10.
    for (;; ++p) {
      if (*p == '-') conversion.left = true;
      else if (*p == '#') conversion.alternate = true;
      else if (*p == '0') conversion.zero = true;
      else break;
    }
    conversion.width = ReadNumber(p);
    if (*p == '.') {
      ++p;
      conversion.precision = ReadNumber(p);
    }
    if (*p == 'h' || *p == 'l') conversion.size = *p++;
    char type = *p;
    // This leaves the whole loop; its ++p would otherwise step past the terminating NUL.
    if (type == '\0') break;
    switch (type) {
      case 'd':
      case 'i': {
        // A short arrives promoted to int, so it is read as int and cut afterwards: 65535 with %hd
        // prints -1.
        int32_t value = conversion.size == 'h' ? static_cast<int16_t>(va_arg(args, int)) : va_arg(args, int32_t);
        // Negating as unsigned avoids signed overflow for the lowest value: -2147483648 becomes
        // 2147483648.
        uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
        PutNumber(out, conversion, magnitude, value < 0, 10, false, "");
        break;
      }
      case 'u': {
        uint32_t value = conversion.size == 'h' ? static_cast<uint16_t>(va_arg(args, unsigned)) : va_arg(args, uint32_t);
        PutNumber(out, conversion, value, false, 10, false, "");
        break;
      }
      case 'x':
      case 'X': {
        uint32_t value = conversion.size == 'h' ? static_cast<uint16_t>(va_arg(args, unsigned)) : va_arg(args, uint32_t);
        const char* prefix = conversion.alternate && value != 0 ? (type == 'x' ? "0x" : "0X") : "";
        PutNumber(out, conversion, value, false, 16, type == 'X', prefix);
        break;
      }
      case 'p': {
        // All the pointer's hex digits, upper case, as the platform prints
        // its 32-bit pointers; here they are 64 bits wide.
        uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        char digits[2 * sizeof(void*)];
        for (int i = static_cast<int>(sizeof digits) - 1; i >= 0; --i, value >>= 4)
          digits[i] = "0123456789ABCDEF"[value & 15];
        PutPadded(out, conversion, digits, static_cast<int>(sizeof digits));
        break;
      }
      case 'c':
      case 'C': {
        bool wide = conversion.size == 'l' || (type == 'C' && conversion.size != 'h');
        int value = va_arg(args, int);
        char c = wide ? NarrowFromWide(static_cast<unsigned>(value) & 0xFFFF) : static_cast<char>(value);
        if (c != '\0') PutPadded(out, conversion, &c, 1);  // a NUL character is skipped
        break;
      }
      case 's':
      case 'S': {
        bool wide = conversion.size == 'l' || (type == 'S' && conversion.size != 'h');
        // The limit also bounds narrow, so a precision of 1024 or more cannot overrun it.
        int limit = conversion.precision >= 0 && conversion.precision < OutputLimit ? conversion.precision : OutputLimit;
        char narrow[OutputLimit];
        int length = 0;
        if (wide) {
          const WCHAR* text = va_arg(args, const WCHAR*);
          if (text == nullptr) text = u"(null)";
          // The limit is tested before the character is read, so a text at least as long as its
          // precision needs no NUL. Each 16-bit unit is narrowed alone; a surrogate pair gives two
          // '?'.
          while (length < limit && text[length]) {
            narrow[length] = NarrowFromWide(text[length]);
            ++length;
          }
          PutPadded(out, conversion, narrow, length);
        } else {
          const char* text = va_arg(args, const char*);
          if (text == nullptr) text = "(null)";
          while (length < limit && text[length]) ++length;
          PutPadded(out, conversion, text, length);
        }
        break;
      }
      default:
        // '%' and every character without a meaning come out as themselves.
        out.Put(type);
        break;
    }
  }
  va_end(args);
  return out.Finish();
}

extern "C" int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...) {
  va_list args;
  va_start(args, lpFmt);
  int n = wvsprintfA(lpOut, lpFmt, args);
  va_end(args);
  return n;
}
