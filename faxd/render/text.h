// Plain text: what counts as text, its conversion to UTF-8, and its
// pagination for the typesetter.
//
// The typesetter (paps) lays out everything it is given at once, and its
// memory grows with the text: 190 MB for 3 MB of full lines, 1.4 GB for
// 3 MB of short ones. So the renderer lays the text out into fax pages
// itself, with the typesetter's own sheet (cells a line, lines a page of its
// monospaced font), and has it set a few pages at a time: its memory stays
// that of those few pages, and the page count is known, and checked against
// the cap, before anything is typeset.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tormalin::render {

// truncated_ok: a sequence cut by the end of the bytes is fine (a head).
bool IsUtf8Text(std::span<const unsigned char> bytes, bool truncated_ok);
bool IsLatin1Text(std::span<const unsigned char> bytes);

// The text as UTF-8: UTF-8 (a byte-order mark dropped) stays as it is;
// anything else is read as Latin-1, with the Windows code page's printable
// characters in 0x80..0x9F. False when the bytes are not text.
bool TextToUtf8(std::span<const unsigned char> bytes, std::string* utf8);

// The typesetter's sheet: cells a line holds and lines a page holds.
struct TextSheet {
  int columns = 86;
  int lines = 66;
};

// Lays UTF-8 text out into pages, each handed to `page` as its lines joined
// by "\n" (no line end after the last), which the typesetter sets as one
// page of its own when pages are joined by a form feed.
//
// Line ends are LF, CRLF or CR. A form feed ends the page (a form feed right
// after a page's last line gives no blank page between; two in a row give
// one; nothing but line ends after the last one gives no page). Tabs go to
// the next multiple of 8 cells. A line longer than the sheet is broken at a
// space or tab that does not fit, else after its last space, else at the
// last cell that fits. East Asian
// wide characters take two cells, combining marks and zero-width ones
// none; a line is also broken after 8 code points a cell, so no page holds
// more than that many bytes, whatever its characters. An empty text is one
// blank page.
//
// The number of pages handed to `page`; it stops after the first one for
// which `page` returns false.
std::size_t PaginateText(std::string_view utf8, const TextSheet& sheet,
                         const std::function<bool(const std::string& page)>& page);

}  // namespace tormalin::render
