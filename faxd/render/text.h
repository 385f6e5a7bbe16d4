// Plain text: what counts as text, and its conversion to UTF-8 for the
// typesetter.
#pragma once

#include <span>
#include <string>

namespace tormalin::render {

// truncated_ok: a sequence cut by the end of the bytes is fine (a head).
bool IsUtf8Text(std::span<const unsigned char> bytes, bool truncated_ok);
bool IsLatin1Text(std::span<const unsigned char> bytes);

// The text as UTF-8: UTF-8 (a byte-order mark dropped) stays as it is;
// anything else is read as Latin-1, with the Windows code page's printable
// characters in 0x80..0x9F. False when the bytes are not text.
bool TextToUtf8(std::span<const unsigned char> bytes, std::string* utf8);

}  // namespace tormalin::render
