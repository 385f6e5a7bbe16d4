/*
 * Names a document's type from its first bytes by trying fixed signatures in order and falling
 * back to a text test. SniffType does the choosing; its last resort is IsUtf8Text and then
 * IsLatin1Text, which TextToUtf8 uses as well. The functions keep no state and only read the bytes
 * they are given.
 */
#include <cstring>

#include "faxd/render/render.h"
#include "faxd/render/text.h"

namespace tormalin::render {

namespace {

bool StartsWith(std::span<const unsigned char> head, std::string_view magic) {
  return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
}

bool IsTextControl(unsigned char c) {
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f';
}

// Length of the UTF-8 sequence at p (1..4), 0 when invalid; a sequence cut
// by the end of the buffer counts as valid when truncated_ok.
std::size_t Utf8SequenceLength(std::span<const unsigned char> s, std::size_t i, bool truncated_ok) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, so they get 0; F5 and above fall into the 3-byte
  // branch and are turned away by the next line.
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || c > 0xF4) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    // With truncated_ok the rest of the buffer counts as the sequence: a head ending in E2 82
    // gives 2, which takes the caller exactly to the end.
    if (i + k >= s.size()) return truncated_ok ? s.size() - i : 0;
    if ((s[i + k] & 0xC0) != 0x80) return 0;
  }
  if (n == 3 && c == 0xE0 && s[i + 1] < 0xA0) return 0;  // overlong
  if (n == 4 && c == 0xF0 && s[i + 1] < 0x90) return 0;  // overlong
  if (n == 4 && c == 0xF4 && s[i + 1] > 0x8F) return 0;  // past U+10FFFF
  return n;
}

}  // namespace

bool IsUtf8Text(std::span<const unsigned char> s, bool truncated_ok) {
  for (std::size_t i = 0; i < s.size();) {
    if (IsTextControl(s[i])) return false;
    std::size_t n = Utf8SequenceLength(s, i, truncated_ok);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool IsLatin1Text(std::span<const unsigned char> s) {
  for (unsigned char c : s)
    if (IsTextControl(c) || c == 0x7F) return false;
  return true;
}

const char* DocumentTypeName(DocumentType type) {
  switch (type) {
    case DocumentType::Empty: return "empty";
    case DocumentType::Pdf: return "PDF";
    case DocumentType::PostScript: return "PostScript";
    case DocumentType::Tiff: return "TIFF";
    case DocumentType::Png: return "PNG";
    case DocumentType::Jpeg: return "JPEG";
    case DocumentType::Gif: return "GIF";
    case DocumentType::Text: return "text";
    case DocumentType::Office: return "office";
    case DocumentType::Unknown: break;
  }
  return "unknown";
}

DocumentType SniffType(std::span<const unsigned char> head) {
  if (head.empty()) return DocumentType::Empty;
  // Signatures come before the text test because several, such as %PDF-, %! and GIF89a, are plain
  // text themselves.
  if (StartsWith(head, "%PDF-")) return DocumentType::Pdf;
  if (StartsWith(head, "%!") || StartsWith(head, "\xC5\xD0\xD3\xC6")) return DocumentType::PostScript;
  // The explicit length keeps the NUL in the signature; a view made from the bare literal would
  // stop before it.
  if (StartsWith(head, std::string_view("II*\0", 4)) || StartsWith(head, std::string_view("MM\0*", 4)))
    return DocumentType::Tiff;
  if (StartsWith(head, "\x89PNG\r\n\x1A\n")) return DocumentType::Png;
  if (StartsWith(head, "\xFF\xD8\xFF")) return DocumentType::Jpeg;
  if (StartsWith(head, "GIF87a") || StartsWith(head, "GIF89a")) return DocumentType::Gif;
  if (StartsWith(head, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") || StartsWith(head, "PK\x03\x04") ||
      StartsWith(head, "{\\rtf"))
    return DocumentType::Office;
  auto body = StartsWith(head, "\xEF\xBB\xBF") ? head.subspan(3) : head;
  // The head may end inside a character, hence true. Latin-1 catches other text: in E9 20 the
  // space is no continuation byte, so UTF-8 fails and Latin-1 accepts.
  if (IsUtf8Text(body, true) || IsLatin1Text(head)) return DocumentType::Text;
  return DocumentType::Unknown;
}

}  // namespace tormalin::render
