// Frames on the socket: a 4-byte little-endian length, then the message.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "faxwire/message.h"

namespace tormalin::faxwire {

inline constexpr std::size_t MaxFrame = 1u << 20;
// The largest frame a client sends. The largest request, a submission,
// holds a path (at most PATH_MAX, 4096 bytes) and nine short texts; the
// service drops a client whose frame is longer, and the client refuses to
// send one (replies and event lists may be longer, up to MaxFrame).
inline constexpr std::size_t MaxRequestFrame = 64u << 10;

// The bytes of one frame; empty when the message is too long for one.
inline std::string EncodeFrame(const Message& message) {
  std::string body = message.Encode();
  if (body.empty() || body.size() > MaxFrame) return {};
  std::string frame(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  frame += body;
  return frame;
}

inline bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool ReadAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One frame; the caller serialises writers of the same socket.
inline bool WriteMessage(int fd, const Message& message) {
  std::string frame = EncodeFrame(message);
  return !frame.empty() && WriteAll(fd, frame.data(), frame.size());
}

// False at the end of the stream, on an error, or on a malformed frame.
inline bool ReadMessage(int fd, Message* message) {
  unsigned char header[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(header), sizeof header)) return false;
  uint32_t n = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
               (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
  if (n == 0 || n > MaxFrame) return false;
  std::string body(n, '\0');
  if (!ReadAll(fd, body.data(), n)) return false;
  return Message::Decode(body, message);
}

}  // namespace tormalin::faxwire
