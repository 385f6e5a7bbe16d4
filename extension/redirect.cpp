// The raw "301 Redirected" response that ends every request.
#include <cstring>

#include "extension/extension.h"
#include "platform/bounded_format.h"

namespace tormalin {
namespace {

constexpr char RedirectFormat[] =
    "HTTP/1.0 301 Redirected\nLocation: %s?Faxno=%s&Title=%s&Error=%d&FaxError=%d&ErrorText=%s\n\n";
constexpr std::size_t RedirectPlaceholders = 6;
// The bytes of the format around its values.
constexpr std::size_t RedirectFrame = sizeof(RedirectFormat) - 1 - 2 * RedirectPlaceholders;
// wsprintfA writes at most 1024 bytes with the NUL; the whole response must
// fit so that it keeps its closing empty line.
constexpr std::size_t RedirectLimit = 1023;

bool IsLineBreak(unsigned char c) { return c == '\r' || c == '\n'; }

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Page becomes the Location: it must name a page of this site. Browsers drop
// leading spaces and read a backslash as a slash, so " //host" and "/\host"
// leave the site as surely as "//host" or "http:".
bool PageStaysOnSite(const char* page) {
  for (const char* p = page; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  while (*page == ' ') ++page;
  if (page[0] == '/' && page[1] == '/') return false;
  // A colon before the first "/", "?" or "#" ends a scheme name.
  std::size_t head = std::strcspn(page, "/?#");
  return std::memchr(page, ':', head) == nullptr;
}

// A value as it goes into the Location line, shortened to a byte budget.
struct LocationValue {
  char text[RedirectLimit + 1];
  std::size_t length = 0;

  // Page and Faxno are URL text already: copied as they are, without CR and
  // LF; when cut, never inside a "%XX" escape.
  void CopyPlain(const char* value, std::size_t budget) {
    bool cut = false;
    for (const char* p = value; *p; ++p) {
      if (IsLineBreak(static_cast<unsigned char>(*p))) continue;
      if (length == budget) {
        cut = true;
        break;
      }
      text[length++] = *p;
    }
    if (cut) {
      if (length >= 1 && text[length - 1] == '%')
        length -= 1;
      else if (length >= 2 && text[length - 2] == '%')
        length -= 2;
    }
    text[length] = '\0';
  }

  // Title and ErrorText are raw text: every byte outside the unreserved set
  // becomes "%XX", CR and LF are left out; when cut, only whole escapes stay.
  void CopyEncoded(const char* value, std::size_t budget) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    for (const char* p = value; *p; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (IsLineBreak(c)) continue;
      std::size_t unit = IsUnreserved(c) ? 1 : 3;
      if (length + unit > budget) break;
      if (unit == 1) {
        text[length++] = static_cast<char>(c);
      } else {
        text[length++] = '%';
        text[length++] = Hex[c >> 4];
        text[length++] = Hex[c & 0x0F];
      }
    }
    text[length] = '\0';
  }
};

std::size_t PlainLength(const char* value) {
  std::size_t n = 0;
  for (const char* p = value; *p; ++p) n += IsLineBreak(static_cast<unsigned char>(*p)) ? 0 : 1;
  return n;
}

std::size_t DecimalLength(LONG code) {
  char digits[16];
  return static_cast<std::size_t>(FormatBounded(digits, sizeof(digits), "%d", code));
}

}  // namespace

// When the values do not fit the 1023 bytes, the error text is shortened
// first, then the title; should Page and Faxno alone still be too long, Faxno
// is cut (it is only shown on the result page, never dialled from here) and
// a Page that cannot fit at all gives way to the default page.
void WriteRedirect(EXTENSION_CONTROL_BLOCK* request, const char* page, const char* faxno, const char* title,
                   LONG uploadError, LONG faxError, const char* errorText) {
  std::size_t budget = RedirectLimit - RedirectFrame - DecimalLength(uploadError) - DecimalLength(faxError);

  if (!PageStaysOnSite(page) || PlainLength(page) > budget) page = DefaultPage;
  LocationValue location;
  location.CopyPlain(page, budget);
  budget -= location.length;

  LocationValue number;
  number.CopyPlain(faxno, budget);
  budget -= number.length;

  LocationValue name;
  name.CopyEncoded(title, budget);
  budget -= name.length;

  LocationValue error;
  error.CopyEncoded(errorText, budget);

  char response[2048];
  int written = wsprintfA(response, RedirectFormat, location.text, number.text, name.text, uploadError, faxError,
                          error.text);
  DWORD length = static_cast<DWORD>(written > 0 ? written : 0);
  request->WriteClient(request->ConnID, response, &length, 0);
}

}  // namespace tormalin
