// The pieces of a multipart/form-data body the receiver needs, each usable on
// a body that arrives in chunks of any size: the boundary of the content
// type, the end of a part header and the file name in it, the delimiter line
// that ends a part, and the shortening of names that do not fit a field.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/text_field.h"
#include "platform/win32.h"

namespace tormalin {

// The value of the content type's boundary parameter: the name in any letter
// case, the value quoted or a token that ends at ';' or white space. Empty
// when there is none, when it is empty, or when its quote is never closed.
// The view points into contentType.
std::string_view FindBoundary(const char* contentType);

// The delimiter line that ends a part is "\r\n--" + boundary; the receiver
// keeps it in a text field, so a boundary of more than 250 characters is
// refused as unusable (the multipart format allows 70).
inline constexpr std::size_t MaxBoundaryLength = TextFieldSize - 1 - 4;

// The search for the delimiter line in content. Content is mostly searched
// in whole chunks, and a text body has a CR on every line, so a search that
// stops at every CR costs more than the copy. This one looks at 16 places
// at once for the delimiter's first byte there and its last byte where it
// would end, and compares the rest only where both match: in text, a CR
// with the boundary's last byte the delimiter's length behind it is rare.
struct DelimiterSearch {
  char Pattern[TextFieldSize];
  DWORD Length;

  // delimiter: 1 to 254 bytes.
  void Start(std::string_view delimiter);
  // Returns the offset of the first whole occurrence in data[0..length), or
  // length when there is none; then `held` is the length of the longest
  // tail of the data that could be the delimiter's start (0 to Length - 1),
  // which must wait for the next chunk.
  std::size_t Find(const BYTE* data, std::size_t length, std::size_t& held) const;
};

// The client's file name out of a part header, collected byte by byte. The
// whole name is kept while it fits a field; for a longer one, the title (the
// text behind the last '\' or '/') is kept by its first and its last 254
// bytes, enough to shorten it while keeping its extension.
struct FileNameCapture {
  char Whole[TextFieldSize];
  DWORD WholeLength;  // bytes of the name so far (may exceed the field)
  char TitleHead[TextFieldSize];
  char TitleTail[TextFieldSize - 1];  // ring of the title's last bytes
  DWORD TitleLength;                  // bytes behind the last separator

  void Start();
  void Add(char c);
  // The name for UploadName: byte for byte when it fits 254 characters,
  // otherwise its title shortened to fit, extension kept.
  void Finish(char (&uploadName)[TextFieldSize]) const;
};

// Finds the end of a part header ("\r\n\r\n", also when it is split over
// chunks) and the first filename="..." in it. A name without its closing
// quote before the header end counts as no name. NUL bytes are ordinary
// bytes here: they neither end the header nor hide what follows.
struct PartHeaderScan {
  DWORD HeaderEndMatched;  // bytes of "\r\n\r\n" matched so far
  DWORD KeyMatched;        // bytes of "filename=\"" matched so far
  bool InName;
  bool NameFound;  // a whole quoted name was read
  FileNameCapture Name;

  void Start();
  // Consumes data up to the header end or the whole of it. Returns the bytes
  // consumed; `ended` tells whether the header end was among them.
  std::size_t Feed(const BYTE* data, std::size_t length, bool& ended);
};

// text cut to at most `limit` characters into out (a field of outSize),
// keeping the extension (from the last dot on, when the dot is not the first
// character and the extension is shorter than the limit).
void ShortenKeepingExtension(std::string_view text, std::size_t limit, char* out, std::size_t outSize);

// The title used in the document file's name, at most `limit` characters: the
// client's title shortened as above, and never "log" in any letter case,
// which would make the document file the session status file ("_log" then).
void MakeDocumentTitle(std::string_view title, std::size_t limit, char (&out)[TextFieldSize]);

}  // namespace tormalin
