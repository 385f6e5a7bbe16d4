// Rewrites of a file's first page through a shared mapping of it
// (file_handle.h): the status file's record, rewritten after every block of
// an upload.
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/file_handle.h"

namespace tormalin::platform {
namespace {

// The file systems on which a write into the mapped first page of a file
// never needs new space (so a full disk cannot fault it): ext4, XFS, tmpfs.
bool RewritesInPlace(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // XFS
    case 0x01021994:  // tmpfs
      return true;
    default:
      return false;
  }
}


}  // namespace

// A rewrite of bytes the file holds in its first page goes through a shared
// mapping of that page: the record the upload rewrites after every block
// then costs a copy instead of a system call, and every reader of the file
// (other processes too) sees it at once, as a write's.
bool File::RewriteInPlaceLocked(const char* data, std::size_t n) {
  if (!maps_ || gathered_ != 0) return false;
  const int64_t end = position_ + static_cast<int64_t>(n);
  if (end > size_) return false;
  if (!map_) {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0 || end > page || !RewritesInPlace(fd_)) {
      if (end <= page) maps_ = false;  // this file system is not for it
      return false;
    }
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapped == MAP_FAILED) {
      maps_ = false;
      return false;
    }
    map_ = static_cast<char*>(mapped);
    map_length_ = static_cast<std::size_t>(page);
  }
  if (end > static_cast<int64_t>(map_length_)) return false;
  std::memcpy(map_ + position_, data, n);
  position_ = end;
  run_ = true;
  return true;
}

void File::UnmapLocked() {
  if (map_) ::munmap(map_, map_length_);
  map_ = nullptr;
}

}  // namespace tormalin::platform
