/*
 * Turns text bytes into UTF-8 by trying UTF-8 first and reading them as single-byte text only if
 * that fails. TextToUtf8 decides, and hands each single byte's code point to AppendUtf8.
 */
#include "faxd/render/text.h"

#include <cstdint>
#include <string_view>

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

}  // namespace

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
