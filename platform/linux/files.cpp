// Files: CreateFileA, ReadFile, WriteFile, SetFilePointer, DeleteFileA, and
// the sharing rules between the process's open handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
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

class File;

struct SharingTable {
  std::mutex mutex;
  std::map<FileKey, std::vector<const File*>> open;
};

SharingTable& sharing() {
  static SharingTable* t = new SharingTable;
  return *t;
}

class File : public HandleObject {
 public:
  File(int fd, FileKey key, DWORD access, DWORD share, bool regular, std::string windows_path)
      : fd_(fd),
        key_(key),
        opening_{AccessKinds(access), share},
        regular_(regular),
        windows_path_(std::move(windows_path)) {}
  ~File() override { ::close(fd_); }

  void OnClose() override {
    SharingTable& t = sharing();
    std::lock_guard lock(t.mutex);
    auto it = t.open.find(key_);
    if (it == t.open.end()) return;
    std::erase(it->second, this);
    if (it->second.empty()) t.open.erase(it);
  }
  const char* FaultPath() const override { return windows_path_.c_str(); }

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
  ssize_t Write(const void* buffer, std::size_t n) {
    if (!regular_) return ::write(fd_, buffer, n);
    ssize_t done = ::pwrite(fd_, buffer, n, position_);
    if (done > 0) position_ += done;
    return done;
  }
  int64_t Position() const { return regular_ ? position_ : ::lseek(fd_, 0, SEEK_CUR); }
  bool MoveTo(int64_t position) {
    if (!regular_) return ::lseek(fd_, position, SEEK_SET) >= 0;
    position_ = position;
    return true;
  }
  const Opening& opening() const { return opening_; }
  bool CanRead() const { return opening_.kinds & FILE_SHARE_READ; }
  bool CanWrite() const { return opening_.kinds & FILE_SHARE_WRITE; }

 private:
  int fd_;
  FileKey key_;
  Opening opening_;
  bool regular_;
  std::mutex pointer_mutex_;
  int64_t position_ = 0;
  std::string windows_path_;
};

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
  const bool reads = dwDesiredAccess & GENERIC_READ;
  const bool writes = dwDesiredAccess & GENERIC_WRITE;
  if (dwCreationDisposition == TRUNCATE_EXISTING && !writes)
    return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);

  // The check of the sharing rules and the entry of the new handle happen
  // under one lock, so two opens cannot both pass against each other.
  SharingTable& table = sharing();
  std::lock_guard lock(table.mutex);

  struct stat info {};
  bool exists = ::stat(path.linux_path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) return Fail(ErrorFromErrno(errno, path.linux_path), INVALID_HANDLE_VALUE);
  if (exists && S_ISDIR(info.st_mode)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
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

  int flags = O_CLOEXEC;
  if (reads && writes) flags |= O_RDWR;
  else if (writes) flags |= O_WRONLY;
  else flags |= O_RDONLY;
  if (!exists) flags |= O_CREAT | O_EXCL;
  else if (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) flags |= O_TRUNC;
  // An open for attributes only must not need read permission.
  if (!reads && !writes && exists) flags = O_PATH | O_CLOEXEC;

  // Non-blocking while the table is locked: opening a FIFO must not stall
  // every other open of the process.
  int fd = ::open(path.linux_path.c_str(), flags | O_NONBLOCK, 0666);
  if (fd < 0) return Fail(ErrorFromErrno(errno, path.linux_path), INVALID_HANDLE_VALUE);
  if (!(flags & O_PATH)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    int saved = errno;
    ::close(fd);
    return Fail(ErrorFromErrno(saved, path.linux_path), INVALID_HANDLE_VALUE);
  }
  FileKey key{opened.st_dev, opened.st_ino};
  auto file = std::make_shared<File>(fd, key, dwDesiredAccess, wanted.share, S_ISREG(opened.st_mode) != 0,
                                     std::move(path.windows_path));
  table.open[key].push_back(file.get());
  HANDLE handle = AddHandle(std::move(file));

  if (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS)
    SetLastError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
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
  const char* buffer = static_cast<const char*>(lpBuffer);
  std::lock_guard pointer(file->pointer_mutex());
  DWORD done = 0;
  while (done < nNumberOfBytesToWrite) {
    ssize_t n = file->Write(buffer + done, nNumberOfBytesToWrite - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      if (saved == ENOSPC || saved == EDQUOT) {
        // A full disk takes the whole write back: 0 bytes written, and the
        // file pointer where it was.
        if (done > 0) file->MoveTo(file->Position() - done);
        return Fail(ERROR_DISK_FULL, FALSE);
      }
      if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
      return Fail(ErrorFromErrno(saved, ""), FALSE);
    }
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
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
  SharingTable& table = sharing();
  std::lock_guard lock(table.mutex);
  struct stat info {};
  if (::lstat(path.linux_path.c_str(), &info) != 0) return Fail(ErrorFromErrno(errno, path.linux_path), FALSE);
  if (S_ISDIR(info.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
  if (IsReadOnly(info)) return Fail(ERROR_ACCESS_DENIED, FALSE);
  // Deleting is an open for delete access that shares everything.
  const Opening deleting{FILE_SHARE_DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
  if (!SharingAllows(table, {info.st_dev, info.st_ino}, deleting)) return Fail(ERROR_SHARING_VIOLATION, FALSE);
  if (::unlink(path.linux_path.c_str()) != 0) return Fail(ErrorFromErrno(errno, path.linux_path), FALSE);
  return TRUE;
}
