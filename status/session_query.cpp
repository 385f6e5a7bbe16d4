// The session identifier: how a query text gives it, and which identifiers
// may name files in the working directory.
#include <cstring>

#include "status/status_files.h"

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

// The identifier whose status file ("<session>.log") would be the activity
// log: the log's name without ".log", in any letter case (Windows names
// ignore case).
bool NamesTheActivityLog(const char* session) {
  constexpr std::size_t stemLength = sizeof(ActivityLogName) - 1 - 4;
  if (std::strlen(session) != stemLength) return false;
  for (std::size_t i = 0; i < stemLength; ++i)
    if (AsciiLower(session[i]) != AsciiLower(ActivityLogName[i])) return false;
  return true;
}

}  // namespace

void ReadQueryFields(char* queryString, const QueryField* fields, unsigned count) {
  if (queryString == nullptr) return;

  const char* end = queryString + std::strlen(queryString);  // the terminating NUL
  unsigned pieces = SplitInPlace(queryString);

  // The walk goes item by item whatever the keys are, so a reader that asks
  // for fewer keys finds the same values for the ones it asks for.
  const char* cursor = queryString;
  for (unsigned step = 0; step < pieces; ++step) {
    const char* item = cursor;
    const char* itemEnd = item + std::strlen(item);
    // A key that ends the text has no value: its field keeps what it had.
    const char* value = itemEnd < end ? itemEnd + 1 : nullptr;
    if (value)
      for (unsigned k = 0; k < count; ++k)
        if (KeyEquals(item, fields[k].key)) {
          *fields[k].value = value;
          break;
        }
    if (value == nullptr) break;  // the text has ended
    cursor = value;
  }
}

bool SessionIsAcceptable(const char* session) {
  return std::strpbrk(session, "\\/:") == nullptr && std::strlen(session) <= MaxSessionLength &&
         !NamesTheActivityLog(session);
}

}  // namespace tormalin
