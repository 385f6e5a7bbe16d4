// Page, Faxno and Session out of the query text, and the checks that refuse
// a request before any file is touched.
#include <cstring>

#include "extension/extension.h"

namespace tormalin {
namespace {

bool IsDelimiter(char c) { return c == '&' || c == '='; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal without regard to case of the ASCII letters; bytes 128-255 and all
// others must match exactly. Independent of any locale.
bool KeyEquals(const char* item, const char* key) {
  for (; *item && *key; ++item, ++key)
    if (AsciiLower(*item) != AsciiLower(*key)) return false;
  return *item == *key;
}

// Splits the text in place: the one delimiter that ends a piece becomes a
// NUL, delimiters behind it stay and are passed over. Returns the number of
// pieces.
unsigned SplitInPlace(char* text) {
  unsigned pieces = 0;
  char* at = text;
  for (;;) {
    while (IsDelimiter(*at)) ++at;
    if (*at == '\0') return pieces;
    ++pieces;
    while (*at && !IsDelimiter(*at)) ++at;
    if (*at == '\0') return pieces;
    *at++ = '\0';
  }
}

}  // namespace

RequestParameters ParseRequestParameters(char* queryString) {
  RequestParameters parameters{DefaultPage, "", ""};
  if (queryString == nullptr) return parameters;

  const char* end = queryString + std::strlen(queryString);  // the terminating NUL
  unsigned pieces = SplitInPlace(queryString);

  // The walk starts at the first byte, not at the first piece, so delimiters
  // in front of the first piece belong to the first item. Every item is
  // compared with the keys, also one that stands where a value belongs.
  const char* cursor = queryString;
  for (unsigned step = 0; step < pieces; ++step) {
    const char* item = cursor;
    const char* itemEnd = item + std::strlen(item);
    // A key that ends the text has no value: its field keeps what it had.
    const char* value = itemEnd < end ? itemEnd + 1 : nullptr;
    if (KeyEquals(item, "Page")) {
      if (value) parameters.Page = value;
    } else if (KeyEquals(item, "Faxno")) {
      if (value) parameters.Faxno = value;
    } else if (KeyEquals(item, "Session")) {
      if (value) parameters.Session = value;
    }
    if (value == nullptr) break;  // the text has ended
    cursor = value;
  }
  return parameters;
}

bool SessionIsAcceptable(const char* session) {
  return std::strpbrk(session, "\\/:") == nullptr;
}

bool RequestIsAcceptable(const RequestParameters& parameters) {
  return SessionIsAcceptable(parameters.Session) && std::strlen(parameters.Faxno) <= MaxFaxnoLength &&
         std::strlen(parameters.Session) <= MaxSessionLength;
}

}  // namespace tormalin
