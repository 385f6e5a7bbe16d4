/*
 * Keeps the inbox's list as a text file, .index, with one tab-separated record a line: F for a fax
 * filed, D for one deleted. Filed and Deleted append; Page has Follow read what was added since
 * its last call, for the counts, then walks the file backwards for the latest records. Rebuild
 * compares the file with the folders and writes it anew when they differ; it must run before any
 * line receives, since it removes partial files. Page and Rebuild share offset_ and inode_ under
 * mutex_.
 */
#include "faxd/inbox/inbox_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "faxwire/inbox_layout.h"

namespace tormalin::inbox {
namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 1 << 16;

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A record's fields; false for a line that is no record.
bool ParseRecord(std::string_view line, char* kind, InboxEntry* entry) {
  // Splits at each tab, keeping empty fields, so that the count can be checked: F, received, fax1
  // and 1700000000 make the 4 of a filing, while a deletion has 3, without a time.
  std::vector<std::string_view> f;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (f.empty() || f[0].size() != 1 || (f[0][0] != 'F' && f[0][0] != 'D')) return false;
  *kind = f[0][0];
  if (f.size() != (*kind == 'F' ? 4u : 3u) || !PlainInboxName(f[1]) || !PlainInboxName(f[2])) return false;
  entry->folder.assign(f[1]);
  entry->stem.assign(f[2]);
  entry->received = 0;
  if (*kind == 'F')
    for (char c : f[3]) {
      // Refuses before the sum can overflow: up to 922337203685477579, one more digit still fits
      // int64_t.
      if (c < '0' || c > '9' || entry->received > (INT64_MAX - 9) / 10) return false;
      entry->received = entry->received * 10 + (c - '0');
    }
  return true;
}

std::string Key(const std::string& folder, const std::string& stem) { return folder + '\t' + stem; }

// The time Rebuild gives a fax, as it walks the folders and not the old records. It is 0 when the
// time cannot be read.
int64_t ModifiedSeconds(const fs::path& path) {
  std::error_code ec;
  auto when = fs::last_write_time(path, ec);
  if (ec) return 0;
  auto system = std::chrono::file_clock::to_sys(when);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Any folder but the received one counts as virtual, so a record falls in exactly one of Follow's
// two counts.
std::string LineOfFolder(std::string_view folder) {
  return folder == faxwire::inbox_layout::ReceivedFolder ? faxwire::inbox_layout::ReceivedFolder : "virtual";
}

// A tab or newline would break a record, a slash would lead to another folder, and a leading dot
// would let in "..", .index and .receiving.
bool PlainInboxName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

// path_ is built from inbox_ because the parameter has been moved from by then; this needs inbox_
// declared before path_.
InboxIndex::InboxIndex(std::string inboxFolder) : inbox_(std::move(inboxFolder)), path_(inbox_ + "/.index") {}

// O_APPEND puts the record at the file's end whichever process writes, so no offset is kept and
// mutex_ is not taken. A short write counts as failure.
bool InboxIndex::Append(const std::string& record) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // One write: records of the service and the host never interleave.
  bool ok = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  ::close(fd);
  return ok;
}

bool InboxIndex::Filed(const InboxEntry& e) {
  if (!PlainInboxName(e.folder) || !PlainInboxName(e.stem)) return false;
  // ParseRecord takes digits only, so a negative time is stored as 0.
  return Append("F\t" + e.folder + "\t" + e.stem + "\t" + std::to_string(e.received < 0 ? 0 : e.received) + "\n");
}

bool InboxIndex::Deleted(const std::string& folder, const std::string& stem) {
  if (!PlainInboxName(folder) || !PlainInboxName(stem)) return false;
  return Append("D\t" + folder + "\t" + stem + "\n");
}

// The caller holds mutex_. Without a file the counts and the position go back to zero.
void InboxIndex::Follow() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    offset_ = inode_ = 0;
    received_ = virtual_ = 0;
    return;
  }
  struct stat info {};
  // A new inode means that a rename replaced the file, a size below offset_ that it was cut; the
  // old counts hold for neither.
  if (::fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_ino) != inode_ ||
      static_cast<uint64_t>(info.st_size) < offset_) {
    // Another file in its place (the service rebuilt it): read from its start.
    inode_ = static_cast<uint64_t>(info.st_ino);
    offset_ = 0;
    received_ = virtual_ = 0;
  }
  std::string text;
  std::vector<char> buffer(kChunk);
  for (;;) {
    ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset_ + text.size()));
    if (got <= 0) break;
    text.append(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  size_t start = 0;
  for (size_t newline; (newline = text.find('\n', start)) != std::string::npos; start = newline + 1) {
    char kind = 0;
    InboxEntry e;
    if (!ParseRecord(std::string_view(text).substr(start, newline - start), &kind, &e)) continue;
    size_t& count = LineOfFolder(e.folder) == "received" ? received_ : virtual_;
    // Stopping at 0 keeps the unsigned count from wrapping round.
    if (kind == 'F') ++count;
    else if (count > 0) --count;
  }
  // start is just past the last newline: with 100 bytes read and that newline at index 79, offset_
  // moves by 80 and the other 20 are read again.
  offset_ += start;  // a record still being written waits for the next call
}

// Gives the last filed first. An empty line name takes both kinds; an unknown one gives a total of
// 0 and no entries. With offset 20 and limit 10, the 20 latest matches are passed over and up to
// 10 more returned.
std::vector<InboxEntry> InboxIndex::Page(const std::string& line, size_t offset, size_t limit, size_t* total) {
  std::lock_guard lock(mutex_);
  Follow();
  *total = line == "received" ? received_ : line == "virtual" ? virtual_ : line.empty() ? received_ + virtual_ : 0;
  std::vector<InboxEntry> page;
  if (limit == 0 || *total == 0) return page;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return page;
  // From the end of what Follow read, backwards a chunk at a time: a
  // deletion is met before the fax it deletes.
  std::set<std::string> deleted;
  size_t skipped = 0;
  uint64_t end = offset_;
  std::string carry;  // the start of a line whose beginning lies in the next chunk back
  bool done = false;
  std::vector<char> buffer(kChunk);
  while (end > 0 && !done) {
    // With offset_ at 70000 the first chunk is bytes 4464 to 70000, the second 0 to 4464.
    uint64_t from = end > kChunk ? end - kChunk : 0;
    ssize_t got = ::pread(fd, buffer.data(), static_cast<size_t>(end - from), static_cast<off_t>(from));
    if (got != static_cast<ssize_t>(end - from)) break;
    std::string text(buffer.data(), static_cast<size_t>(got));
    text += carry;
    end = from;
    size_t stop = text.size();
    if (!text.empty() && text.back() == '\n') --stop;
    for (;;) {
      size_t newline = stop == 0 ? std::string::npos : text.rfind('\n', stop - 1);
      if (newline == std::string::npos && from > 0) {
        // This line may begin in the chunk before, so it waits. Its newline is kept, so the joined
        // text ends in one again.
        carry = text.substr(0, stop + 1);
        break;
      }
      size_t begin = newline == std::string::npos ? 0 : newline + 1;
      char kind = 0;
      InboxEntry e;
      if (stop > begin && ParseRecord(std::string_view(text).substr(begin, stop - begin), &kind, &e)) {
        std::string key = Key(e.folder, e.stem);
        // A deletion is used up by the filing it cancels. For F, D, F of one name, the walk lists
        // the last F, and D then hides only the first.
        if (kind == 'D') {
          deleted.insert(std::move(key));
        } else if (deleted.erase(key)) {
        } else if (line.empty() || LineOfFolder(e.folder) == line) {
          if (skipped < offset) {
            ++skipped;
          } else {
            page.push_back(std::move(e));
            if (page.size() >= limit) {
              done = true;
              break;
            }
          }
        }
      }
      if (newline == std::string::npos) {
        carry.clear();
        break;
      }
      stop = newline;
    }
  }
  ::close(fd);
  return page;
}

RebuildReport InboxIndex::Rebuild() {
  std::lock_guard lock(mutex_);
  RebuildReport report;
  std::vector<InboxEntry> faxes;
  std::error_code ec;
  for (const fs::directory_entry& partial : fs::directory_iterator(fs::path(inbox_) / ".receiving", ec)) {
    std::error_code gone;
    if (fs::remove(partial.path(), gone)) ++report.partialsRemoved;
  }
  for (const fs::directory_entry& folder : fs::directory_iterator(inbox_, ec)) {
    std::string name = folder.path().filename().string();
    // symlink_status keeps the walk from following links out of the inbox, and the name check
    // passes over .receiving.
    if (folder.symlink_status(ec).type() != fs::file_type::directory || !PlainInboxName(name)) continue;
    std::error_code inner;
    for (const fs::directory_entry& file : fs::directory_iterator(folder.path(), inner)) {
      if (file.symlink_status(inner).type() != fs::file_type::regular) continue;
      std::string file_name = file.path().filename().string();
      if (file_name[0] == '.') {
        // Nothing receives before the lines start: a hidden file a
        // reception writes into is what one that never ended left.
        if (EndsWith(file_name, ".part") || EndsWith(file_name, ".partial.tif")) {
          std::error_code gone;
          if (fs::remove(file.path(), gone)) ++report.partialsRemoved;
        }
        continue;
      }
      if (!EndsWith(file_name, ".tif") || file_name.size() <= 4) continue;
      faxes.push_back({name, file_name.substr(0, file_name.size() - 4), ModifiedSeconds(file.path())});
    }
  }
  report.faxes = faxes.size();
  // What the file holds.
  std::set<std::string> listed, onDisk;
  bool deletions = false, readable = false;
  if (int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    readable = true;
    std::string text;
    std::vector<char> buffer(kChunk);
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) text.append(buffer.data(), static_cast<size_t>(got));
    ::close(fd);
    size_t start = 0;
    for (size_t newline; (newline = text.find('\n', start)) != std::string::npos; start = newline + 1) {
      char kind = 0;
      InboxEntry e;
      if (!ParseRecord(std::string_view(text).substr(start, newline - start), &kind, &e)) {
        deletions = true;  // a line that is no record: written anew
        continue;
      }
      if (kind == 'F') listed.insert(Key(e.folder, e.stem));
      else {
        listed.erase(Key(e.folder, e.stem));
        deletions = true;  // written anew without them
      }
    }
    if (start != text.size()) deletions = true;  // a record cut short
  }
  for (const InboxEntry& e : faxes) onDisk.insert(Key(e.folder, e.stem));
  // Names are compared but not times, so an index that agrees is left with the times it recorded.
  if (readable && !deletions && listed == onDisk) return report;
  // Oldest first, because Page takes the file's end as the newest; stem and folder give equal
  // times a fixed order.
  std::sort(faxes.begin(), faxes.end(), [](const InboxEntry& a, const InboxEntry& b) {
    return std::tie(a.received, a.stem, a.folder) < std::tie(b.received, b.stem, b.folder);
  });
  std::string text;
  for (const InboxEntry& e : faxes) text += "F\t" + e.folder + "\t" + e.stem + "\t" + std::to_string(e.received) + "\n";
  // Written beside the index, synced and then renamed over it, so a reader opens the old file or
  // the whole new one. On failure the old index stays.
  const std::string fresh = path_ + ".new";
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return report;
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(fresh.c_str(), path_.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return report;
  }
  report.rebuilt = true;
  // Makes the next Follow count the new file from its start.
  offset_ = inode_ = 0;
  return report;
}

// Creates .receiving when needed. The result is "" when that fails or the name is not plain, so a
// caller has to test for it.
std::string ReceivingPath(const std::string& inboxFolder, const std::string& name) {
  fs::path folder = fs::path(inboxFolder) / ".receiving";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !PlainInboxName(name)) return "";
  return (folder / (name + ".tif")).string();
}

// Takes the record's parts from the path: /in/received/a.tif gives inbox /in, folder received and
// stem a. A fresh InboxIndex is enough, as Filed only appends.
bool RecordFiled(const std::string& tiff, int64_t received) {
  fs::path path(tiff);
  if (path.extension() != ".tif") return false;
  InboxIndex index(path.parent_path().parent_path().string());
  return index.Filed({path.parent_path().filename().string(), path.stem().string(), received});
}

}  // namespace tormalin::inbox
