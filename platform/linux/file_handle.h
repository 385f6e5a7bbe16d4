// The handle of an open file (CreateFileA's): its pointer, its reads and
// writes, its place in the sharing rules (file_sharing.h), and the two ways
// its writes are made cheap: gathered into large aligned writes
// (gathered_writes.cpp) and, for rewrites of the file's first page, copied
// into a shared mapping of it (mapped_first_page.cpp).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/linux/file_sharing.h"
#include "platform/linux/handles.h"

namespace tormalin::platform {

// A write's errno as the platform's error: a full disk or quota is
// ERROR_DISK_FULL.
DWORD ErrorOfWrite(int error_number);

// How a handle may write: Gathers for a regular file opened for writing
// only and without write sharing (no other writer, in this process or
// another, so gathered bytes can never be overtaken by another handle's); Maps as well
// when the descriptor allows a shared mapping.
struct WriteMode {
  bool gathers = false;
  bool maps = false;
};

class File : public HandleObject {
 public:
  File(int fd, FileKey key, DWORD access, DWORD share, bool regular, WriteMode mode, int64_t size,
       std::string windows_path)
      : fd_(fd),
        key_(key),
        opening_{AccessKinds(access), share},
        regular_(regular),
        windows_path_(std::move(windows_path)),
        gathers_(mode.gathers),
        maps_(mode.maps),
        size_(size) {}
  ~File() override;

  void OnClose() override;
  DWORD CloseError() const override { return close_error_; }
  const char* FaultPath() const override { return windows_path_.c_str(); }
  void HoldShareLocks(int lock_fd) { lock_fd_ = lock_fd; }

  int fd() const { return fd_; }
  // A regular file's pointer is kept here and its reads and writes go to it
  // (pread/pwrite): moving the pointer then costs no system call, which
  // matters to writers that rewrite a record at the start after every block.
  // FIFOs and devices use the descriptor's own. Calls hold pointer_mutex.
  std::mutex& pointer_mutex() { return pointer_mutex_; }
  ssize_t Read(void* buffer, std::size_t n) {
    if (!regular_) return ::read(fd_, buffer, n);
    ssize_t done = ::pread(fd_, buffer, n, position_);
    if (done > 0) position_ += done;
    return done;
  }
  int64_t Position() const { return regular_ ? position_ : ::lseek(fd_, 0, SEEK_CUR); }
  bool MoveTo(int64_t position) {
    if (!regular_) return ::lseek(fd_, position, SEEK_SET) >= 0;
    // Continuing where the last write ended keeps gathering.
    if (position != position_) run_ = false;
    position_ = position;
    return true;
  }
  const Opening& opening() const { return opening_; }
  bool CanRead() const { return opening_.kinds & FILE_SHARE_READ; }
  bool CanWrite() const { return opening_.kinds & FILE_SHARE_WRITE; }

  // WriteFile's work: all n bytes accepted, or an error and none (a FIFO or
  // device: *device_done of them, which it took before failing).
  DWORD WriteLocked(const char* data, std::size_t n, DWORD* device_done);
  // Gathered bytes to the file, and what a write-out that nobody was told of
  // left (SetFilePointer, FlushFileBuffers, and before the handle's writes
  // meet another handle).
  DWORD SettleLocked() {
    DWORD error = deferred_error_;
    deferred_error_ = ERROR_SUCCESS;
    DWORD written = WriteOutLocked();
    return error ? error : written;
  }

  // Another handle of the file opens: what is gathered goes to the file
  // first (its failure waits for this handle's next call), and nothing is
  // gathered while the other handle is open. Sharing table locked.
  void YieldToAnotherOpen() {
    std::lock_guard pointer(pointer_mutex_);
    DWORD error = WriteOutLocked();
    if (error && !deferred_error_) deferred_error_ = error;
    alone_ = false;
    run_ = false;
  }
  void SetAlone(bool alone) {
    std::lock_guard pointer(pointer_mutex_);
    alone_ = alone;
  }

 private:
  DWORD WriteDirectLocked(const char* data, std::size_t n);
  DWORD GatherLocked(const char* data, std::size_t n);
  DWORD WriteOutLocked();
  DWORD ReserveLocked(int64_t end);
  DWORD FinishLocked();
  bool RewriteInPlaceLocked(const char* data, std::size_t n);
  DWORD WriteAt(const char* data, std::size_t n, int64_t at);
  void UnmapLocked();

  int fd_;
  FileKey key_;
  Opening opening_;
  bool regular_;
  std::mutex pointer_mutex_;
  int64_t position_ = 0;
  std::string windows_path_;
  DWORD close_error_ = ERROR_SUCCESS;
  int lock_fd_ = -1;  // its description holds the handle's share locks

  // Gathering, under pointer_mutex.
  bool gathers_;
  bool maps_;
  bool alone_ = true;           // no other handle of the file open in the process
  bool run_ = false;            // the pointer stands where this handle's last write ended
  int64_t size_;                // the file's size as this handle's writes left it
  std::unique_ptr<char[]> gather_;
  int64_t gather_start_ = 0;    // file offset of gather_[0]
  std::size_t gathered_ = 0;
  int64_t reserved_from_ = -1;  // space reserved for gathering: [reserved_from_, reserved_end_)
  int64_t reserved_end_ = 0;
  DWORD deferred_error_ = ERROR_SUCCESS;
  char* map_ = nullptr;         // the first page, shared, for rewrites in place
  std::size_t map_length_ = 0;
};


}  // namespace tormalin::platform
