/*
 * Writes the service's log lines, stamped in UTC, to a file or stderr.
 */
#include "faxd/log/log.h"

#include <ctime>

namespace tormalin::faxd {

Log::~Log() {
  if (file_) std::fclose(file_);
}

bool Log::Open(const std::string& path) {
  if (path.empty() || path == "-") return true;
  // Opened for appending, so earlier runs' lines stay.
  file_ = std::fopen(path.c_str(), "a");
  return file_ != nullptr;
}

void Log::Write(std::string_view line) {
  std::string text = UtcTimestamp() + " tormalin-faxd: " + std::string(line) + "\n";
  // Keeps lines from different threads whole and the flush with its line.
  std::lock_guard lock(mutex_);
  std::FILE* out = file_ ? file_ : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::string UtcTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace tormalin::faxd
