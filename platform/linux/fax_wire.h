// The messages between the fax client (this library) and the fax service
// tormalin-faxd, over a Unix-domain stream socket. Both sides include this
// header, so the format lives in one place.
//
// A frame is a 4-byte little-endian length, then that many bytes of text:
// "key=value" lines, each ended by "\n", the first one "op=<name>". In values
// a backslash is written "\\" and a line feed "\n", so a value may hold any
// byte but NUL. A frame is at most MaxFrame bytes.
//
// Requests carry "req=<n>", chosen by the client; the service answers each
// with op=reply and the same req, "ok=1" or "ok=0" with "error=<code>" (a
// platform error code) and "text=<why>". A client that sent op=subscribe also
// receives op=event frames: the event fields and the device's status as of
// that event (keys "s.<field>"). The service answers a submission before it
// sends the job's first event, on the same stream.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace tormalin::faxwire {

inline constexpr std::size_t MaxFrame = 1u << 20;
inline constexpr const char* DefaultSocketPath = "/tmp/tormalin-faxd.sock";
inline constexpr const char* SocketEnvironmentVariable = "TORMALIN_FAXD_SOCKET";

class Message {
 public:
  Message() = default;
  explicit Message(std::string_view op) { Set("op", op); }

  void Set(std::string_view key, std::string_view value) {
    for (auto& field : fields_) {
      if (field.first == key) {
        field.second = std::string(value);
        return;
      }
    }
    fields_.emplace_back(std::string(key), std::string(value));
  }
  void SetNumber(std::string_view key, uint64_t value) { Set(key, std::to_string(value)); }

  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  std::string Get(std::string_view key) const {
    const std::string* value = Find(key);
    return value ? *value : std::string();
  }
  // 0 when missing or not a number.
  uint64_t Number(std::string_view key) const {
    const std::string* value = Find(key);
    if (!value || value->empty()) return 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(value->c_str(), &end, 10);
    return (end && *end == '\0') ? static_cast<uint64_t>(n) : 0;
  }
  uint32_t Number32(std::string_view key) const { return static_cast<uint32_t>(Number(key)); }
  std::string Op() const { return Get("op"); }

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

  std::string Encode() const {
    std::string text;
    for (const auto& [key, value] : fields_) {
      text += key;
      text += '=';
      for (char c : value) {
        if (c == '\\') text += "\\\\";
        else if (c == '\n') text += "\\n";
        else text += c;
      }
      text += '\n';
    }
    return text;
  }

  static bool Decode(std::string_view text, Message* out) {
    out->fields_.clear();
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      if (end == std::string_view::npos) return false;
      std::string_view line = text.substr(0, end);
      text.remove_prefix(end + 1);
      std::size_t eq = line.find('=');
      if (eq == std::string_view::npos || eq == 0) return false;
      std::string value;
      std::string_view raw = line.substr(eq + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
          value += raw[i];
          continue;
        }
        if (++i == raw.size()) return false;
        if (raw[i] == '\\') value += '\\';
        else if (raw[i] == 'n') value += '\n';
        else return false;
      }
      out->fields_.emplace_back(std::string(line.substr(0, eq)), std::move(value));
    }
    return !out->fields_.empty();
  }

 private:
  const std::string* Find(std::string_view key) const {
    for (const auto& field : fields_)
      if (field.first == key) return &field.second;
    return nullptr;
  }

  std::vector<std::pair<std::string, std::string>> fields_;
};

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
  std::string body = message.Encode();
  if (body.size() > MaxFrame) return false;
  std::string frame(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  frame += body;
  return WriteAll(fd, frame.data(), frame.size());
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

// Now as a FILETIME value, the form every time on the wire takes.
inline uint64_t FileTimeNow() {
  using namespace std::chrono;
  constexpr uint64_t UnixEpochAsFileTime = 116444736000000000ull;  // 1970 in 100 ns since 1601
  auto since_epoch = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return UnixEpochAsFileTime + static_cast<uint64_t>(since_epoch) * 10u;
}

// The device-status fields that travel with events and status replies, under
// "s.<name>"; numbers in decimal, times as 64-bit FILETIME values.
namespace status_key {
inline constexpr const char* DeviceId = "s.device";
inline constexpr const char* DeviceName = "s.name";
inline constexpr const char* Status = "s.status";
inline constexpr const char* JobType = "s.jobtype";
inline constexpr const char* PhoneNumber = "s.phone";
inline constexpr const char* CurrentPage = "s.page";
inline constexpr const char* TotalPages = "s.pages";
inline constexpr const char* DocumentName = "s.document";
inline constexpr const char* Size = "s.size";
inline constexpr const char* StartTime = "s.start";
inline constexpr const char* SubmittedTime = "s.submitted";
inline constexpr const char* Tsid = "s.tsid";
inline constexpr const char* Csid = "s.csid";
inline constexpr const char* CallerId = "s.callerid";
inline constexpr const char* RecipientName = "s.recipient";
inline constexpr const char* SenderName = "s.sender";
inline constexpr const char* UserName = "s.user";
inline constexpr const char* RoutingString = "s.routing";
}  // namespace status_key

}  // namespace tormalin::faxwire
