/*
 * Clears a working folder of request files that a stopped host left behind, with a lock on the
 * folder deciding who may do so. Open must come first and takes the lock, exclusive if it can;
 * RemoveLeftovers works only under the exclusive lock and then gives it up for a shared one, so it
 * sweeps at most once per Open. The lock lasts as long as fd_ stays open.
 */
#include "host/leftover_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <vector>

#include "status/status_files.h"

namespace tormalin::host {

WorkingFolder::~WorkingFolder() {
  if (fd_ >= 0) close(fd_);
}

bool WorkingFolder::Open(const std::string& path, std::string& error) {
  fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    error = "cannot open the working folder " + path + ": " + std::strerror(errno);
    return false;
  }
  // LOCK_NB makes this fail at once, rather than wait, while another host holds the folder.
  exclusive_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
  if (!exclusive_) flock(fd_, LOCK_SH | LOCK_NB);
  return true;
}

int WorkingFolder::RemoveLeftovers() {
  if (fd_ < 0 || !exclusive_) return -1;
  std::vector<std::string> names;
  // The listing works on its own descriptor: closing it must not drop the
  // lock, which belongs to fd_'s open file.
  int listing = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr) {
    while (dirent* entry = readdir(dir))
      if (IsRequestFileName(entry->d_name)) names.emplace_back(entry->d_name);
    closedir(dir);
  } else if (listing >= 0) {
    close(listing);
  }
  int removed = 0;
  const uid_t self = geteuid();
  for (const std::string& name : names) {
    struct stat info {};
    if (fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != self) continue;
    if (unlinkat(fd_, name.c_str(), 0) == 0) ++removed;
  }
  // Held shared from now on, as every running host holds it.
  flock(fd_, LOCK_SH);
  exclusive_ = false;
  return removed;
}

bool IsRequestFileName(const std::string& name) {
  // The first dot ends the session: "abc.my.doc" is judged by "abc", and ".doc" or "abc" is
  // refused.
  size_t dot = name.find('.');
  if (dot == 0 || dot == std::string::npos) return false;
  if (strcasecmp(name.c_str(), ActivityLogName) == 0) return false;
  return SessionIsAcceptable(name.substr(0, dot).c_str());
}

}  // namespace tormalin::host
