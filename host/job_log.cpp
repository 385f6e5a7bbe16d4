/*
 * Follows a growing log by byte offset and answers lookups from memory. Read takes in the complete
 * new lines, ParseJobLogLine turns each into an entry, and Find and FindRefusal search the entries
 * kept so far, so fresh results need a Read first. Two maps describe the same entries, byDocument_
 * for the lookups and byOrder_ for dropping the oldest, and they must change together.
 */
#include "host/job_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tormalin::host {
namespace {

std::time_t ParseUtc(const std::string& text) {
  // "2024-05-01T12:00:00Z"
  std::tm t{};
  if (text.size() < 20 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                                      &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
    return 0;
  // tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4. timegm reads the
  // fields as UTC whatever the local zone.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return timegm(&t);
}

}  // namespace

std::optional<JobLogEntry> ParseJobLogLine(std::string_view line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    f.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // The split keeps empty fields, so the positions below hold; fields after the twelfth are
  // ignored.
  if (f.size() < 12) return std::nullopt;
  JobLogEntry e;
  e.when = ParseUtc(f[0]);
  e.job = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
  e.end = f[2];
  e.number = f[3];
  e.document = f[4];
  e.pagesSent = static_cast<unsigned>(std::strtoul(f[5].c_str(), nullptr, 10));
  e.pages = static_cast<unsigned>(std::strtoul(f[6].c_str(), nullptr, 10));
  e.lineSeconds = std::strtod(f[7].c_str(), nullptr);
  e.remoteId = f[8];
  e.error = static_cast<uint32_t>(std::strtoul(f[9].c_str(), nullptr, 10));
  e.received = f[10];
  e.text = f[11];
  if (e.when == 0 || e.end.empty()) return std::nullopt;
  return e;
}

void JobLog::Read() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  // A file shorter than the offset was truncated or replaced, so it is read from its start.
  // Entries already kept stay.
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
      // Copied before the entry is moved from, because byOrder_ needs the name too.
      std::string document = e->document;
      byDocument_.emplace(document, std::make_pair(order, std::move(*e)));
      byOrder_.emplace(order, document);
      while (byOrder_.size() > keep_) {
        auto oldest = byOrder_.begin();
        auto [first, last] = byDocument_.equal_range(oldest->second);
        // Several entries can share a document name; the order number picks the one to drop.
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
  // Counts only up to the last newline: of 100 new bytes ending in a 20-byte partial line, 80 are
  // counted and the 20 are read again next time.
  offset_ += start;
}

std::optional<JobLogEntry> JobLog::Find(uint32_t job, const std::string& document) const {
  std::optional<JobLogEntry> found;
  // Order numbers start at 1, so 0 means nothing found yet.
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
  // The dot keeps session ab from matching a document of session abc.
  std::string prefix = session + ".";
  std::optional<JobLogEntry> found;
  uint64_t latest = 0;
  for (auto i = byDocument_.lower_bound(prefix); i != byDocument_.end() && i->first.compare(0, prefix.size(), prefix) == 0;
       ++i) {
    const JobLogEntry& e = i->second.second;
    // Clocks in whole seconds: an end in the second before the start counts.
    if (e.end == "document-refused" && e.when + 1 >= since && i->second.first > latest) {
      latest = i->second.first;
      found = e;
    }
  }
  return found;
}

}  // namespace tormalin::host
