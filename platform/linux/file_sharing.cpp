/*
 * Decides whether a new open or a delete can stand beside the opens already held. Callers ask
 * SharingAllows about this process's table first, then ShareGuard about other processes. There
 * Take opens a descriptor and waits for the exclusive flock, Conflicts probes, and LockFor records
 * the opening before it drops the flock; changing that order would let two processes pass each
 * other.
 */
#include "platform/linux/file_sharing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/linux/file_handle.h"
#include "platform/testing.h"

namespace tormalin::platform {

DWORD AccessKinds(DWORD access) {
  return ((access & GENERIC_READ) ? FILE_SHARE_READ : 0) | ((access & GENERIC_WRITE) ? FILE_SHARE_WRITE : 0) |
         ((access & DELETE) ? FILE_SHARE_DELETE : 0);
}

bool Compatible(const Opening& held, const Opening& wanted) {
  if (held.kinds == 0 || wanted.kinds == 0) return true;
  // Held read sharing only read, against a wanted write: the write bit is outside held.share, so
  // the open is refused.
  return (wanted.kinds & ~held.share) == 0 && (held.kinds & ~wanted.share) == 0;
}

namespace {

constexpr off_t ShareLockBase = off_t{1} << 62;

// A writer holds base + 1; one that does not share writing holds base + 4.
off_t HoldsByte(DWORD kind) { return ShareLockBase + (kind == FILE_SHARE_READ ? 0 : kind == FILE_SHARE_WRITE ? 1 : 2); }
off_t DeniesByte(DWORD kind) { return HoldsByte(kind) + 3; }

bool LockedByAnother(int fd, off_t at) {
  struct flock probe {};
  // Handles take shared locks, which only a write-lock probe collides with; the descriptor's own
  // locks never show.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = at;
  probe.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace

void ShareGuard::Take(const char* path, int extra_flags) {
  Let();
  // Read access is needed for the shared locks, and close-on-exec keeps a child program from
  // holding them after the handle closes.
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Opening through /proc makes a new description, with locks of its own, even if the path now names
// another file.
void ShareGuard::TakeOpened(int fd) { Take(("/proc/self/fd/" + std::to_string(fd)).c_str()); }

bool ShareGuard::Names(const struct stat& file) const {
  struct stat mine {};
  return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && mine.st_dev == file.st_dev && mine.st_ino == file.st_ino;
}

bool ShareGuard::Conflicts(const Opening& wanted) const {
  if (fd_ < 0) return false;
  for (DWORD kind : {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE}) {
    if ((wanted.kinds & kind) && LockedByAnother(fd_, DeniesByte(kind))) return true;
    if (!(wanted.share & kind) && LockedByAnother(fd_, HoldsByte(kind))) return true;
  }
  return false;
}

int ShareGuard::LockFor(const Opening& wanted) {
  if (fd_ < 0) return -1;
  for (DWORD kind : {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE}) {
    if (wanted.kinds & kind) ShareLock(HoldsByte(kind));
    if (!(wanted.share & kind)) ShareLock(DeniesByte(kind));
  }
  ::flock(fd_, LOCK_UN);
  // The exchange leaves the destructor nothing to close; the caller now owns the descriptor.
  return std::exchange(fd_, -1);
}

void ShareGuard::ShareLock(off_t at) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
  }
}

void ShareGuard::Let() {
  if (fd_ >= 0) ::close(fd_);  // the guard goes with it
  fd_ = -1;
}

SharingTable& Sharing() {
  // Never destroyed, so handles closed during process exit still find it.
  static SharingTable* t = new SharingTable;
  return *t;
}

bool SharingAllows(const SharingTable& t, FileKey key, const Opening& wanted) {
  auto it = t.open.find(key);
  if (it == t.open.end()) return true;
  for (const File* held : it->second)
    if (!Compatible(held->opening(), wanted)) return false;
  return true;
}

}  // namespace tormalin::platform

namespace tormalin::testing {
// Counts distinct files: two handles on one file count once.
unsigned OpenFileCount() {
  auto& t = platform::Sharing();
  std::lock_guard lock(t.mutex);
  return static_cast<unsigned>(t.open.size());
}
}  // namespace tormalin::testing

