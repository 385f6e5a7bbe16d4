// The bounded form of wsprintfA: formats with the platform's own syntax into
// a buffer of any size. wsprintfA itself writes up to 1024 bytes, so every
// buffer smaller than that is filled through FormatBounded: the text is
// formatted into a full-size scratch buffer and copied, cut to fit.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/text_field.h"
#include "platform/win32.h"

namespace tormalin {

inline constexpr std::size_t FormatLimit = 1024;  // wsprintfA's output limit, NUL included

// Returns the length written (without the NUL); the text is cut when it does
// not fit size - 1 bytes.
inline int FormatBoundedV(char* dest, std::size_t size, const char* format, va_list args) {
  char scratch[FormatLimit];
  scratch[0] = '\0';
  int n = wvsprintfA(scratch, format, args);
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) >= FormatLimit) n = static_cast<int>(FormatLimit - 1);
  CopyBounded(dest, size, std::string_view(scratch, static_cast<std::size_t>(n)));
  return size == 0 ? 0 : static_cast<int>(static_cast<std::size_t>(n) < size - 1 ? static_cast<std::size_t>(n) : size - 1);
}

inline int FormatBounded(char* dest, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatBoundedV(dest, size, format, args);
  va_end(args);
  return n;
}

}  // namespace tormalin
