// Files: CreateFileA, ReadFile, WriteFile, SetFilePointer, DeleteFileA, and
// the sharing rules between open handles, of this process and of others.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/handles.h"
#include "platform/linux/paths.h"
#include "platform/testing.h"

namespace tormalin::platform {
namespace {

using testing::Call;

struct FileKey {
  dev_t device;
  ino_t inode;
  bool operator<(const FileKey& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

// The kinds of access an open asks for, in the bits of the share flags that
// allow them to others.
DWORD AccessKinds(DWORD access) {
  return ((access & GENERIC_READ) ? FILE_SHARE_READ : 0) | ((access & GENERIC_WRITE) ? FILE_SHARE_WRITE : 0) |
         ((access & DELETE) ? FILE_SHARE_DELETE : 0);
}

struct Opening {
  DWORD kinds;
  DWORD share;
};

// Both ways round: what the new open asks for must be shared by the held
// one, and what the held one holds must be shared by the new one. Opens for
// attributes only take part in neither direction.
bool Compatible(const Opening& held, const Opening& wanted) {
  if (held.kinds == 0 || wanted.kinds == 0) return true;
  return (wanted.kinds & ~held.share) == 0 && (held.kinds & ~wanted.share) == 0;
}

// The sharing rules between processes. Every handle of a regular file that
// reads, writes or deletes holds an open file description of the file of its
// own (its lock descriptor) with shared open-file-description locks
// (F_OFD_SETLK) on bytes far beyond any file's data: one byte for each kind
// of access it holds, one for each kind it does not share. An open or a
// delete looks for other descriptions' locks on the bytes that conflict with
// it, under an exclusive flock of the file that makes the look and the
// taking of its own locks one step. The locks go with the description: the
// handle's close, or its process's end, gives them back. Within the process
// the table below decides first; its handles' locks agree with it.
constexpr off_t ShareLockBase = off_t{1} << 62;

off_t HoldsByte(DWORD kind) { return ShareLockBase + (kind == FILE_SHARE_READ ? 0 : kind == FILE_SHARE_WRITE ? 1 : 2); }
off_t DeniesByte(DWORD kind) { return HoldsByte(kind) + 3; }

bool LockedByAnother(int fd, off_t at) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = at;
  probe.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A lock descriptor under the guard, until a handle takes it or it is let go.
class ShareGuard {
 public:
  ShareGuard() = default;
  ~ShareGuard() { Let(); }
  ShareGuard(const ShareGuard&) = delete;
  ShareGuard& operator=(const ShareGuard&) = delete;

  // Opens a description of the file at path and takes the guard. A file
  // that cannot be opened for reading goes without locks between processes.
  void Take(const char* path, int extra_flags = 0) {
    Let();
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // The same for the file a descriptor of this process has open.
  void TakeOpened(int fd) { Take(("/proc/self/fd/" + std::to_string(fd)).c_str()); }
  bool Names(const struct stat& file) const {
    struct stat mine {};
    return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && mine.st_dev == file.st_dev && mine.st_ino == file.st_ino;
  }
  bool Conflicts(const Opening& wanted) const {
    if (fd_ < 0) return false;
    for (DWORD kind : {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE}) {
      if ((wanted.kinds & kind) && LockedByAnother(fd_, DeniesByte(kind))) return true;
      if (!(wanted.share & kind) && LockedByAnother(fd_, HoldsByte(kind))) return true;
    }
    return false;
  }
  // Takes the opening's locks and gives the descriptor to its handle.
  int LockFor(const Opening& wanted) {
    if (fd_ < 0) return -1;
    for (DWORD kind : {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE}) {
      if (wanted.kinds & kind) ShareLock(HoldsByte(kind));
      if (!(wanted.share & kind)) ShareLock(DeniesByte(kind));
    }
    ::flock(fd_, LOCK_UN);
    return std::exchange(fd_, -1);
  }

 private:
  void ShareLock(off_t at) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
    }
  }
  void Let() {
    if (fd_ >= 0) ::close(fd_);  // the guard goes with it
    fd_ = -1;
  }
  int fd_ = -1;
};

class File;

struct SharingTable {
  std::mutex mutex;
  std::map<FileKey, std::vector<File*>> open;
  // Files an open is emptying outside the lock: another open of one waits
  // until it is empty, so nothing written after it can be emptied away.
  std::map<FileKey, int> emptying;
  std::condition_variable emptied;
};

SharingTable& sharing() {
  static SharingTable* t = new SharingTable;
  return *t;
}

// Writes gathered on a handle end on multiples of this in the file, so the
// write-outs are large and aligned. The extension writes the document in
// blocks of 8 KiB: a system call per block cost about half the upload's
// time, where a write of 256 KiB takes a copy at about twice the speed.
constexpr int64_t GatherWindow = 256 << 10;
// Disk space for gathered bytes is reserved ahead by as much as the handle
// has reserved so far, up to this; near a full disk, exactly what is asked.
constexpr int64_t ReserveAheadLimit = 8 << 20;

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

DWORD ErrorOfWrite(int error_number) {
  return (error_number == ENOSPC || error_number == EDQUOT) ? ERROR_DISK_FULL : ErrorFromErrno(error_number, "");
}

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
  ~File() override {
    {
      std::lock_guard pointer(pointer_mutex_);
      FinishLocked();
    }
    ::close(fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  void OnClose() override {
    {
      std::lock_guard pointer(pointer_mutex_);
      close_error_ = FinishLocked();
      // Other processes may open the file as soon as the handle is closed.
      if (lock_fd_ >= 0) ::close(lock_fd_);
      lock_fd_ = -1;
    }
    SharingTable& t = sharing();
    std::lock_guard lock(t.mutex);
    auto it = t.open.find(key_);
    if (it == t.open.end()) return;
    std::erase(it->second, this);
    if (it->second.empty()) t.open.erase(it);
    else if (it->second.size() == 1) it->second.front()->SetAlone(true);
  }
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
  if (map_) ::munmap(map_, map_length_);
  map_ = nullptr;
  gather_.reset();
  // A write that still reaches this object (a thread that found the handle
  // before it closed) goes to the file directly.
  gathers_ = false;
  maps_ = false;
  return error;
}

// Every held opening of the file allows the wanted one (sharing table locked).
bool SharingAllows(const SharingTable& t, FileKey key, const Opening& wanted) {
  auto it = t.open.find(key);
  if (it == t.open.end()) return true;
  for (const File* held : it->second)
    if (!Compatible(held->opening(), wanted)) return false;
  return true;
}

// A file nobody may write stands for the platform's read-only file.
bool IsReadOnly(const struct stat& info) {
  return S_ISREG(info.st_mode) && !(info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH));
}

template <class T>
T Fail(DWORD error, T value) {
  SetLastError(error);
  return value;
}

std::shared_ptr<File> FileFor(Call call, HANDLE handle, DWORD* error) {
  auto file = FindHandleOf<File>(handle);
  if (testing::ShouldFail(call, file ? file->FaultPath() : nullptr, error)) return nullptr;
  if (!file) *error = ERROR_INVALID_HANDLE;
  return file;
}

}  // namespace
}  // namespace tormalin::platform

namespace tormalin::testing {
unsigned OpenFileCount() {
  auto& t = platform::sharing();
  std::lock_guard lock(t.mutex);
  return static_cast<unsigned>(t.open.size());
}
}  // namespace tormalin::testing

using namespace tormalin::platform;

namespace {

constexpr mode_t kCreatedFileMode = 0600;

// One try of CreateFileA's open. *raced is set, and nothing is opened, when
// another process created or deleted the file between the look at it and
// the open: an open that creates or opens whichever it finds then tries
// again, as it would have found the file the other way.
HANDLE OpenOnce(const ResolvedPath& path, DWORD dwDesiredAccess, const Opening& wanted, DWORD dwCreationDisposition,
                bool* raced) {
  const bool reads = dwDesiredAccess & GENERIC_READ;
  const bool writes = dwDesiredAccess & GENERIC_WRITE;
  // The check of the sharing rules and the entry of the new handle happen
  // under one lock, so two opens cannot both pass against each other.
  // Emptying a file waits for the file system to free its blocks (on a
  // disk mounted with discard, for the device), so it happens once the
  // handle is entered and the lock let go: no other open of the process
  // waits for it.
  SharingTable& table = sharing();
  std::unique_lock lock(table.mutex);

  struct stat info {};
  bool exists = ::stat(path.linux_path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) return Fail(ErrorFromErrno(errno, path.linux_path), INVALID_HANDLE_VALUE);
  if (exists && S_ISDIR(info.st_mode)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  if (exists && table.emptying.count({info.st_dev, info.st_ino})) {
    table.emptied.wait(lock, [&] { return table.emptying.count({info.st_dev, info.st_ino}) == 0; });
    // Looked at again: it may have gone or been replaced meanwhile.
    exists = ::stat(path.linux_path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) return Fail(ErrorFromErrno(errno, path.linux_path), INVALID_HANDLE_VALUE);
    if (exists && S_ISDIR(info.st_mode)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  if (exists) {
    if (dwCreationDisposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
    // The read-only attribute, whoever the process runs as.
    bool changes = writes || dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;
    if (changes && IsReadOnly(info)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    if (!SharingAllows(table, {info.st_dev, info.st_ino}, wanted))
      return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  } else if (dwCreationDisposition == OPEN_EXISTING || dwCreationDisposition == TRUNCATE_EXISTING) {
    return Fail(ErrorFromErrno(ENOENT, path.linux_path), INVALID_HANDLE_VALUE);
  }

  // Other processes' handles: looked at before the open, which may empty
  // the file, and the guard kept until this handle's locks are taken.
  ShareGuard guard;
  if (exists && wanted.kinds != 0 && S_ISREG(info.st_mode)) {
    guard.Take(path.linux_path.c_str());
    if (guard.Conflicts(wanted)) return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  }

  // Writes are gathered on a handle that writes only, with nobody else
  // allowed to write; its descriptor is opened for reading too where the
  // file allows it, for the mapping of rewrites in place.
  const bool regular = !exists || S_ISREG(info.st_mode);
  WriteMode mode;
  mode.gathers = writes && !reads && !(wanted.share & FILE_SHARE_WRITE) && regular;
  int flags = O_CLOEXEC;
  if ((reads && writes) || mode.gathers) flags |= O_RDWR;
  else if (writes) flags |= O_WRONLY;
  else flags |= O_RDONLY;
  if (!exists) flags |= O_CREAT | O_EXCL;
  // An open for attributes only must not need read permission, and
  // empties nothing.
  const bool attributes_only = !reads && !writes && exists;
  if (attributes_only) flags = O_PATH | O_CLOEXEC;
  const bool empties = exists && !attributes_only &&
                       (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING);

  // Non-blocking while the table is locked: opening a FIFO must not stall
  // every other open of the process. A file made here is its user's alone
  // (0600 whatever the umask): the extension's files hold documents and
  // session identifiers, enough to follow or cancel another's fax.
  int fd = ::open(path.linux_path.c_str(), flags | O_NONBLOCK, kCreatedFileMode);
  if (fd < 0 && mode.gathers && errno == EACCES) {
    flags = (flags & ~O_RDWR) | O_WRONLY;  // a file only its writers may touch
    fd = ::open(path.linux_path.c_str(), flags | O_NONBLOCK, kCreatedFileMode);
  }
  if (fd < 0 && (dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS) &&
      errno == (exists ? ENOENT : EEXIST)) {
    *raced = true;
    return INVALID_HANDLE_VALUE;
  }
  if (fd < 0) return Fail(ErrorFromErrno(errno, path.linux_path), INVALID_HANDLE_VALUE);
  if (!(flags & O_PATH)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    int saved = errno;
    ::close(fd);
    return Fail(ErrorFromErrno(saved, path.linux_path), INVALID_HANDLE_VALUE);
  }
  const bool opened_regular = S_ISREG(opened.st_mode) != 0;
  // A file created here, or one put in the place of the file looked at.
  if (wanted.kinds != 0 && opened_regular && !guard.Names(opened)) {
    guard.TakeOpened(fd);
    if (guard.Conflicts(wanted)) {
      ::close(fd);
      return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
    }
  }
  mode.gathers = mode.gathers && opened_regular;
  mode.maps = mode.gathers && (flags & O_RDWR);
  FileKey key{opened.st_dev, opened.st_ino};
  auto file = std::make_shared<File>(fd, key, dwDesiredAccess, wanted.share, opened_regular, mode,
                                     empties ? 0 : static_cast<int64_t>(opened.st_size), path.windows_path);
  if (wanted.kinds != 0 && opened_regular) file->HoldShareLocks(guard.LockFor(wanted));
  std::vector<File*>& holders = table.open[key];
  // Whatever the handles already open have gathered reaches the file before
  // this one can look at it.
  for (File* held : holders) held->YieldToAnotherOpen();
  if (!holders.empty()) file->SetAlone(false);
  holders.push_back(file.get());
  HANDLE handle = AddHandle(std::move(file));
  if (empties) {
    ++table.emptying[key];
    lock.unlock();
    int emptied = ::ftruncate(fd, 0) == 0 ? 0 : errno;
    lock.lock();
    if (--table.emptying[key] == 0) table.emptying.erase(key);
    table.emptied.notify_all();
    lock.unlock();
    if (emptied != 0) {
      CloseHandle(handle);
      return Fail(ErrorFromErrno(emptied, path.linux_path), INVALID_HANDLE_VALUE);
    }
  }
  if (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS)
    SetLastError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// A file another process keeps creating and deleting ends the tries.
constexpr int OpenRaceTries = 64;

}  // namespace

extern "C" HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD, HANDLE) {
  DWORD error = 0;
  if (tormalin::testing::ShouldFail(Call::CreateFileA, lpFileName, &error))
    return Fail(error, INVALID_HANDLE_VALUE);
  if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  ResolvedPath path = ResolvePath(lpFileName);
  if (path.error != ERROR_SUCCESS) return Fail(path.error, INVALID_HANDLE_VALUE);

  const Opening wanted{AccessKinds(dwDesiredAccess), dwShareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)};
  if (dwCreationDisposition == TRUNCATE_EXISTING && !(dwDesiredAccess & GENERIC_WRITE))
    return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  for (int tries = 1;; ++tries) {
    bool raced = false;
    HANDLE handle = OpenOnce(path, dwDesiredAccess, wanted, dwCreationDisposition, &raced);
    if (!raced) return handle;
    if (tries == OpenRaceTries) return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  }
}

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED) {
  DWORD error = 0;
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  auto file = FileFor(Call::ReadFile, hFile, &error);
  if (!file) return Fail(error, FALSE);
  if (!file->CanRead()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (lpBuffer == nullptr && nNumberOfBytesToRead > 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  char* buffer = static_cast<char*>(lpBuffer);
  std::lock_guard pointer(file->pointer_mutex());
  DWORD done = 0;
  while (done < nNumberOfBytesToRead) {
    ssize_t n = file->Read(buffer + done, nNumberOfBytesToRead - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
      return Fail(ErrorFromErrno(errno, ""), FALSE);
    }
    if (n == 0) break;  // end of file: success with what there was
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
  return TRUE;
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED) {
  DWORD error = 0;
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  auto file = FileFor(Call::WriteFile, hFile, &error);
  if (!file) return Fail(error, FALSE);
  if (!file->CanWrite()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (lpBuffer == nullptr && nNumberOfBytesToWrite > 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard pointer(file->pointer_mutex());
  DWORD device_done = 0;
  error = file->WriteLocked(static_cast<const char*>(lpBuffer), nNumberOfBytesToWrite, &device_done);
  if (error) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = device_done;
    return Fail(error, FALSE);
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
  return TRUE;
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  DWORD error = 0;
  auto file = FileFor(Call::FlushFileBuffers, hFile, &error);
  if (!file) return Fail(error, FALSE);
  if (!file->CanWrite()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  std::lock_guard pointer(file->pointer_mutex());
  if (DWORD settled = file->SettleLocked()) return Fail(settled, FALSE);
  if (::fsync(file->fd()) != 0 && errno != EINVAL && errno != EROFS) return Fail(ErrorOfWrite(errno), FALSE);
  return TRUE;
}

extern "C" DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                       DWORD dwMoveMethod) {
  DWORD error = 0;
  auto file = FileFor(Call::SetFilePointer, hFile, &error);
  if (!file) return Fail(error, INVALID_SET_FILE_POINTER);
  int64_t distance = lpDistanceToMoveHigh
                         ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                                static_cast<uint32_t>(lDistanceToMove))
                         : static_cast<int64_t>(lDistanceToMove);
  std::lock_guard pointer(file->pointer_mutex());
  if (DWORD settled = file->SettleLocked()) return Fail(settled, INVALID_SET_FILE_POINTER);
  int64_t base = 0;
  if (dwMoveMethod == FILE_CURRENT) {
    base = file->Position();
  } else if (dwMoveMethod == FILE_END) {
    struct stat info {};
    base = ::fstat(file->fd(), &info) == 0 ? info.st_size : -1;
  } else if (dwMoveMethod != FILE_BEGIN) {
    return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  if (base < 0) return Fail(ErrorFromErrno(errno, ""), INVALID_SET_FILE_POINTER);
  int64_t position = base + distance;
  if (position < 0) return Fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
  if (!lpDistanceToMoveHigh && position > 0xFFFFFFFF) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  if (!file->MoveTo(position)) return Fail(ErrorFromErrno(errno, ""), INVALID_SET_FILE_POINTER);
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
  // A low part of 0xFFFFFFFF is told from a failure by the last error.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(static_cast<uint64_t>(position) & 0xFFFFFFFF);
}

extern "C" BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
  DWORD error = 0;
  if (tormalin::testing::ShouldFail(Call::DeleteFileA, lpFileName, &error)) return Fail(error, FALSE);
  ResolvedPath path = ResolvePath(lpFileName);
  if (path.error != ERROR_SUCCESS) return Fail(path.error, FALSE);
  // The guard's descriptor is the file's last once the name is gone: its
  // close frees the blocks, which may wait for the device, so it is
  // declared first and closes after the table's lock is let go.
  ShareGuard guard;
  SharingTable& table = sharing();
  std::lock_guard lock(table.mutex);
  struct stat info {};
  if (::lstat(path.linux_path.c_str(), &info) != 0) return Fail(ErrorFromErrno(errno, path.linux_path), FALSE);
  if (S_ISDIR(info.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (IsReadOnly(info)) return Fail(ERROR_ACCESS_DENIED, FALSE);
  // Deleting is an open for delete access that shares everything.
  const Opening deleting{FILE_SHARE_DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
  if (!SharingAllows(table, {info.st_dev, info.st_ino}, deleting)) return Fail(ERROR_SHARING_VIOLATION, FALSE);
  // The guard is held until the name is gone.
  if (S_ISREG(info.st_mode)) {
    guard.Take(path.linux_path.c_str(), O_NOFOLLOW);
    if (guard.Conflicts(deleting)) return Fail(ERROR_SHARING_VIOLATION, FALSE);
  }
  if (::unlink(path.linux_path.c_str()) != 0) return Fail(ErrorFromErrno(errno, path.linux_path), FALSE);
  return TRUE;
}
