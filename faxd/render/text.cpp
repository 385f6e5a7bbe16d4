#include "faxd/render/text.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tormalin::render {

namespace {

// Windows-1252 in 0x80..0x9F; 0 where the code page leaves a hole.
constexpr std::uint16_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// Writes at most three bytes, so cp must stay below 0x10000, as Latin-1, the table and 0xFFFD do.
// 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string* out, std::uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Cells a code point takes in the monospaced font; the typesetter's
// fallback fonts set East Asian wide characters two cells wide.
int Cells(std::uint32_t cp) {
  auto in = [cp](std::uint32_t low, std::uint32_t high) { return cp >= low && cp <= high; };
  if (in(0x0300, 0x036F) || in(0x0483, 0x0489) || in(0x0591, 0x05BD) || in(0x0610, 0x061A) ||
      in(0x064B, 0x065F) || in(0x1AB0, 0x1AFF) || in(0x1DC0, 0x1DFF) || in(0x200B, 0x200F) ||
      in(0x202A, 0x202E) || in(0x2060, 0x2064) || in(0x20D0, 0x20FF) || in(0xFE00, 0xFE0F) ||
      in(0xFE20, 0xFE2F) || cp == 0xFEFF)
    return 0;
  if (in(0x1100, 0x115F) || in(0x2E80, 0x303E) || in(0x3041, 0x33FF) || in(0x3400, 0x4DBF) ||
      in(0x4E00, 0x9FFF) || in(0xA000, 0xA4CF) || in(0xAC00, 0xD7A3) || in(0xF900, 0xFAFF) ||
      in(0xFE30, 0xFE4F) || in(0xFF00, 0xFF60) || in(0xFFE0, 0xFFE6) || in(0x1F300, 0x1F64F) ||
      in(0x1F900, 0x1F9FF) || in(0x20000, 0x3FFFD))
    return 2;
  return 1;
}

// The next code point of valid UTF-8 at text[*i], and *i past it.
std::uint32_t NextCodePoint(std::string_view text, std::size_t* i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(*i);
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (*i + n > text.size()) n = 1;
  std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(*i + k) & 0x3F);
  *i += n;
  return cp;
}

// One line being laid out: its bytes and, per code point, where it starts
// and the cell after it, so that a break can fall after any of them.
struct Line {
  std::string bytes;
  std::vector<std::size_t> starts;
  std::vector<int> ends;  // cell count up to and including each code point
  int cells() const { return ends.empty() ? 0 : ends.back(); }
  void Clear() {
    bytes.clear();
    starts.clear();
    ends.clear();
  }
};

class Paginator {
 public:
  Paginator(const TextSheet& sheet, const std::function<bool(const std::string&)>& page)
      : sheet_(sheet), page_(page) {}

  // False once the receiver wants no more pages.
  bool Add(std::uint32_t cp, std::string_view bytes) {
    auto width = [&] { return cp == '\t' ? 8 - line_.cells() % 8 : Cells(cp); };
    if (Full(width())) {
      if (cp == ' ' || cp == '\t') return EndLine();  // the break falls on this space
      if (!WrapAtSpace()) return false;
      while (Full(width()))
        if (!EndLine()) return false;
    }
    int end = line_.cells() + width();
    line_.starts.push_back(line_.bytes.size());
    line_.bytes.append(bytes);
    line_.ends.push_back(end);
    return true;
  }
  bool EndLine() {
    bool more = PutLine(line_.bytes);
    line_.Clear();
    return more;
  }
  bool FormFeed() {
    if (!line_.bytes.empty() && !EndLine()) return false;
    return EndPage();
  }
  // The rest of the text: its last line, and its last page unless empty.
  void Finish() {
    if (!line_.bytes.empty() && !EndLine()) return;
    if (has_text_ || pages_ == 0) EndPage();
  }
  std::size_t pages() const { return pages_; }

 private:
  bool Full(int width) const {
    return line_.cells() + width > sheet_.columns ||
           line_.starts.size() >= static_cast<std::size_t>(8 * sheet_.columns);
  }
  // Breaks the line at its last space that leaves something before it,
  // else where it is; what follows that space starts the next line.
  bool WrapAtSpace() {
    std::size_t cut = line_.starts.size();
    for (std::size_t k = line_.starts.size(); k-- > 1;) {
      if (line_.bytes[line_.starts[k]] == ' ') {
        cut = k;
        break;
      }
    }
    std::string rest;
    if (cut < line_.starts.size()) {
      rest = line_.bytes.substr(line_.starts[cut] + 1);
      line_.bytes.resize(line_.starts[cut]);
    }
    if (!EndLine()) return false;
    for (std::size_t i = 0; i < rest.size();) {
      std::size_t start = i;
      std::uint32_t cp = NextCodePoint(rest, &i);
      if (!Add(cp, std::string_view(rest).substr(start, i - start))) return false;
    }
    return true;
  }
  bool PutLine(const std::string& bytes) {
    if (lines_ == sheet_.lines && !EndPage()) return false;
    if (lines_ > 0) page_text_ += '\n';
    page_text_ += bytes;
    has_text_ = has_text_ || !bytes.empty();
    ++lines_;
    return true;
  }
  bool EndPage() {
    ++pages_;
    bool more = page_(page_text_);
    page_text_.clear();
    lines_ = 0;
    has_text_ = false;
    return more;
  }

  TextSheet sheet_;
  const std::function<bool(const std::string&)>& page_;
  Line line_;
  std::string page_text_;
  int lines_ = 0;
  bool has_text_ = false;  // a line of the page is not empty
  std::size_t pages_ = 0;
};

}  // namespace

std::size_t PaginateText(std::string_view utf8, const TextSheet& sheet,
                         const std::function<bool(const std::string& page)>& page) {
  Paginator paginator(sheet, page);
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t start = i;
    std::uint32_t cp = NextCodePoint(utf8, &i);
    bool more = true;
    if (cp == '\r') {
      if (i < utf8.size() && utf8[i] == '\n') ++i;
      more = paginator.EndLine();
    } else if (cp == '\n') {
      more = paginator.EndLine();
    } else if (cp == '\f') {
      more = paginator.FormFeed();
    } else {
      more = paginator.Add(cp, utf8.substr(start, i - start));
    }
    if (!more) return paginator.pages();
  }
  paginator.Finish();
  return paginator.pages();
}

bool TextToUtf8(std::span<const unsigned char> bytes, std::string* utf8) {
  // Cleared before bytes is read, so bytes must not view this same string; on false it stays
  // empty.
  utf8->clear();
  auto body = bytes;
  if (body.size() >= 3 && body[0] == 0xEF && body[1] == 0xBB && body[2] == 0xBF) body = body.subspan(3);
  if (IsUtf8Text(body, false)) {
    utf8->assign(reinterpret_cast<const char*>(body.data()), body.size());
    return true;
  }
  if (!IsLatin1Text(bytes)) return false;
  utf8->reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char c : bytes) {
    std::uint32_t cp = c;
    if (c >= 0x80 && c < 0xA0) cp = kCp1252High[c - 0x80] ? kCp1252High[c - 0x80] : 0xFFFD;
    AppendUtf8(utf8, cp);
  }
  return true;
}

}  // namespace tormalin::render
