// The file handle's writes (file_handle.h): straight to the file, or
// gathered into windows of GatherWindow bytes whose disk space is reserved
// ahead, and what closing the handle finishes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/linux/file_handle.h"
#include "platform/linux/paths.h"
#include "platform/testing.h"

namespace tormalin::platform {
namespace {

using testing::Call;

// Writes gathered on a handle end on multiples of this in the file, so the
// write-outs are large and aligned. The extension writes the document in
// blocks of 8 KiB: a system call per block cost about half the upload's
// time, where a write of 256 KiB takes a copy at about twice the speed.
constexpr int64_t GatherWindow = 256 << 10;
// Disk space for gathered bytes is reserved ahead by as much as the handle
// has reserved so far, up to this; near a full disk, exactly what is asked.
constexpr int64_t ReserveAheadLimit = 8 << 20;

}  // namespace

DWORD ErrorOfWrite(int error_number) {
  return (error_number == ENOSPC || error_number == EDQUOT) ? ERROR_DISK_FULL : ErrorFromErrno(error_number, "");
}

File::~File() {
  {
    std::lock_guard pointer(pointer_mutex_);
    FinishLocked();
  }
  ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void File::OnClose() {
  {
    std::lock_guard pointer(pointer_mutex_);
    close_error_ = FinishLocked();
    // Other processes may open the file as soon as the handle is closed.
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
  }
  SharingTable& t = Sharing();
  std::lock_guard lock(t.mutex);
  auto it = t.open.find(key_);
  if (it == t.open.end()) return;
  std::erase(it->second, this);
  if (it->second.empty()) t.open.erase(it);
  else if (it->second.size() == 1) it->second.front()->SetAlone(true);
}

DWORD File::WriteAt(const char* data, std::size_t n, int64_t at) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t put = ::pwrite(fd_, data + done, n - done, at + static_cast<int64_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return ErrorOfWrite(put < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(put);
  }
  if (at + static_cast<int64_t>(n) > size_) size_ = at + static_cast<int64_t>(n);
  return ERROR_SUCCESS;
}

DWORD File::WriteLocked(const char* data, std::size_t n, DWORD* device_done) {
  if (deferred_error_) {
    DWORD error = deferred_error_;
    deferred_error_ = ERROR_SUCCESS;
    return error;
  }
  if (!regular_) {
    std::size_t done = 0;
    while (done < n) {
      ssize_t put = ::write(fd_, data + done, n - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        // A full disk reports nothing written; other failures what was.
        if (errno != ENOSPC && errno != EDQUOT) *device_done = static_cast<DWORD>(done);
        return ErrorOfWrite(errno);
      }
      done += static_cast<std::size_t>(put);
    }
    return ERROR_SUCCESS;
  }
  if (n == 0) return ERROR_SUCCESS;
  if (RewriteInPlaceLocked(data, n)) return ERROR_SUCCESS;
  if (gathers_ && alone_ && run_) {
    DWORD error = ReserveLocked(position_ + static_cast<int64_t>(n));
    if (error != ERROR_NOT_SUPPORTED) return error ? error : GatherLocked(data, n);
    gathers_ = false;  // the file system cannot promise the space: write directly
  }
  return WriteDirectLocked(data, n);
}

// The first write after opening or moving the pointer goes to the file at
// once: a handle that writes once (a log line, a record) pays no reservation
// and no buffer.
DWORD File::WriteDirectLocked(const char* data, std::size_t n) {
  if (DWORD error = WriteOutLocked()) return error;
  if (DWORD error = WriteAt(data, n, position_)) return error;
  position_ += static_cast<int64_t>(n);
  run_ = true;
  return ERROR_SUCCESS;
}

DWORD File::GatherLocked(const char* data, std::size_t n) {
  const int64_t start = position_;
  while (n > 0) {
    if (gathered_ == 0) {
      if (position_ % GatherWindow == 0 && n >= static_cast<std::size_t>(GatherWindow)) {
        // Whole windows need no copy.
        std::size_t whole = n - n % GatherWindow;
        if (DWORD error = WriteAt(data, whole, position_)) {
          position_ = start;
          return error;
        }
        position_ += static_cast<int64_t>(whole);
        data += whole;
        n -= whole;
        continue;
      }
      if (!gather_) gather_.reset(new (std::nothrow) char[GatherWindow]);
      if (!gather_) {
        gathers_ = false;
        if (DWORD error = WriteAt(data, n, position_)) {
          position_ = start;
          return error;
        }
        position_ += static_cast<int64_t>(n);
        return ERROR_SUCCESS;
      }
      gather_start_ = position_;
    }
    const int64_t window_end = (gather_start_ / GatherWindow + 1) * GatherWindow;
    const std::size_t take = std::min<std::size_t>(n, static_cast<std::size_t>(window_end - position_));
    std::memcpy(gather_.get() + gathered_, data, take);
    gathered_ += take;
    position_ += static_cast<int64_t>(take);
    data += take;
    n -= take;
    if (position_ == window_end) {
      if (DWORD error = WriteOutLocked()) {
        position_ = start;
        return error;
      }
    }
  }
  return ERROR_SUCCESS;
}

DWORD File::WriteOutLocked() {
  if (gathered_ == 0) return ERROR_SUCCESS;
  const std::size_t n = gathered_;
  gathered_ = 0;  // bytes that fail to land are not tried again
  DWORD error = ERROR_SUCCESS;
  if (testing::ShouldFail(Call::WriteOut, windows_path_.c_str(), &error)) return error;
  return WriteAt(gather_.get(), n, gather_start_);
}

// Bytes a WriteFile accepts into the gathering must reach the file even
// though nobody looks at CloseHandle's result: their disk space is taken
// now, so a full disk fails the WriteFile that meets it.
DWORD File::ReserveLocked(int64_t end) {
  if (end <= reserved_end_) return ERROR_SUCCESS;
  if (reserved_from_ < 0) reserved_from_ = reserved_end_ = position_;
  const int64_t ahead = std::clamp<int64_t>(reserved_end_ - reserved_from_, GatherWindow, ReserveAheadLimit);
  const int64_t generous = (end / GatherWindow + 1) * GatherWindow + ahead;
  for (int64_t target : {generous, end}) {
    DWORD error = ERROR_SUCCESS;
    int result = 0;
    if (testing::ShouldFail(Call::ReserveSpace, windows_path_.c_str(), &error)) {
      result = -1;
    } else {
      do {
        result = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, reserved_end_, target - reserved_end_);
      } while (result != 0 && errno == EINTR);
      if (result != 0) {
        error = (errno == EOPNOTSUPP || errno == ENOSYS) ? static_cast<DWORD>(ERROR_NOT_SUPPORTED)
                                                         : ErrorOfWrite(errno);
      }
    }
    if (result == 0) {
      reserved_end_ = target;
      return ERROR_SUCCESS;
    }
    if (error != ERROR_DISK_FULL) return error;
  }
  return ERROR_DISK_FULL;
}

// What closing needs: the gathered bytes written out, the space reserved
// beyond the file's end given back, the mapping and the buffer released.
DWORD File::FinishLocked() {
  DWORD error = SettleLocked();
  if (reserved_end_ > 0 && reserved_from_ >= 0) {
    struct stat info {};
    int64_t end = size_;
    if (::fstat(fd_, &info) == 0 && info.st_size > end) end = info.st_size;
    // tmpfs and XFS give space beyond the end back when it is punched out,
    // ext4 when the file is cut to the size it has.
    if (reserved_end_ > end) {
      ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, end, reserved_end_ - end);
      while (::ftruncate(fd_, end) != 0 && errno == EINTR) {
      }
    }
  }
  reserved_from_ = -1;
  reserved_end_ = 0;
  UnmapLocked();
  gather_.reset();
  // A write that still reaches this object (a thread that found the handle
  // before it closed) goes to the file directly.
  gathers_ = false;
  maps_ = false;
  return error;
}

}  // namespace tormalin::platform
