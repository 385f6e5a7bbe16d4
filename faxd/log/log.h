// The service's log: time-stamped lines to stderr or to a named file.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace tormalin::faxd {

class Log {
 public:
  Log() = default;
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // "" or "-" = stderr. False when the file cannot be opened.
  bool Open(const std::string& path);
  void Write(std::string_view line);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

// "2024-05-01T12:00:00Z"
std::string UtcTimestamp();

}  // namespace tormalin::faxd
