/*
 * Follows a growing log of job ends and answers questions about the latest ones from memory. Read
 * takes in complete lines from where it last stopped and numbers each entry in the order read;
 * Find and FindRefusal see only what Read has taken in. Two maps share that number: one finds
 * entries by document name, the other finds the oldest to drop, so an entry must enter and leave
 * both together.
 */
#include "host/job_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace tormalin::host {
namespace {

// Returns 0 for a text it cannot read, which makes ParseJobLogLine drop the line.
std::time_t ParseUtc(const std::string& text) {
  // "2024-05-01T12:00:00Z"
  std::tm t{};
  if (text.size() < 20 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                                      &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
    return 0;
  // struct tm counts years from 1900 and months from 0: 2024-05 becomes 124 and 4.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return timegm(&t);
}

}  // namespace

std::optional<JobLogEntry> ParseJobLogLine(std::string_view text) {
  std::optional<faxwire::job_log::Line> line = faxwire::job_log::ParseLine(text);
  if (!line) return std::nullopt;
  JobLogEntry e;
  static_cast<faxwire::job_log::Line&>(e) = std::move(*line);
  e.when = ParseUtc(e.time);
  if (e.when == 0) return std::nullopt;
  return e;
}

void JobLog::Read() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  // A file shorter than the part already read is a new or truncated one: reading starts over,
  // while the entries held stay.
  if (fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) < offset_) offset_ = 0;
  std::string text;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset_ + text.size()));
    if (got <= 0) break;
    text.append(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  size_t start = 0;
  for (;;) {
    size_t newline = text.find('\n', start);
    if (newline == std::string::npos) break;  // a line still being written
    if (std::optional<JobLogEntry> e = ParseJobLogLine(std::string_view(text).substr(start, newline - start))) {
      uint64_t order = ++order_;
      std::string document = e->document;
      byDocument_.emplace(document, std::make_pair(order, std::move(*e)));
      byOrder_.emplace(order, document);
      while (byOrder_.size() > keep_) {
        auto oldest = byOrder_.begin();
        // A document name may have several entries, so the one to drop is picked by its order
        // number.
        auto [first, last] = byDocument_.equal_range(oldest->second);
        for (auto i = first; i != last; ++i)
          if (i->second.first == oldest->first) {
            byDocument_.erase(i);
            break;
          }
        byOrder_.erase(oldest);
      }
    }
    start = newline + 1;
  }
  // Moves past the last newline only: after "abc" with its newline and then "de", the offset grows
  // by 4 and the next call reads "de" again.
  offset_ += start;
}

std::optional<JobLogEntry> JobLog::Find(uint32_t job, const std::string& document) const {
  std::optional<JobLogEntry> found;
  // Order numbers start at 1, so 0 is below every entry.
  uint64_t latest = 0;
  auto [first, last] = byDocument_.equal_range(document);
  for (auto i = first; i != last; ++i)
    if (i->second.second.job == job && i->second.first > latest) {
      latest = i->second.first;
      found = i->second.second;
    }
  return found;
}

std::optional<JobLogEntry> JobLog::FindRefusal(const std::string& session, std::time_t since) const {
  std::string prefix = session + ".";
  std::optional<JobLogEntry> found;
  uint64_t latest = 0;
  // Names sharing the prefix are neighbours in the sorted map. The dot in the prefix keeps session
  // "A1" from matching "A10.x".
  for (auto i = byDocument_.lower_bound(prefix); i != byDocument_.end() && i->first.compare(0, prefix.size(), prefix) == 0;
       ++i) {
    const JobLogEntry& e = i->second.second;
    // Clocks in whole seconds: an end in the second before the start counts.
    if (e.end == JobEnd::DocumentRefused && e.when + 1 >= since && i->second.first > latest) {
      latest = i->second.first;
      found = e;
    }
  }
  return found;
}

}  // namespace tormalin::host
