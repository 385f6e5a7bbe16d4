// Bounded text copies for the fixed-size text fields of the extension's
// records. Every field write goes through CopyBounded, so nothing is ever
// written past a field: the copy is cut to fit and always NUL-terminated.
// Header-only and free of system headers: it serves the Linux and the
// Windows build alike.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace tormalin {

// 254 characters and the NUL.
inline constexpr std::size_t TextFieldSize = 255;

// Copies text into dest[0..size), cut to size - 1 bytes and NUL-terminated.
// Returns true when the whole text fitted. A size of 0 writes nothing.
inline bool CopyBounded(char* dest, std::size_t size, std::string_view text) {
  if (size == 0) return text.empty();
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  if (n) std::memmove(dest, text.data(), n);
  dest[n] = '\0';
  return n == text.size();
}

template <std::size_t N>
inline bool CopyBounded(char (&dest)[N], std::string_view text) {
  return CopyBounded(dest, N, text);
}

// The text of a NUL-terminated field, never reading past the field.
template <std::size_t N>
inline std::string_view FieldText(const char (&field)[N]) {
  const void* nul = std::memchr(field, '\0', N);
  return {field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : N};
}

}  // namespace tormalin
