// Files: CreateFileA, ReadFile, WriteFile, FlushFileBuffers,
// SetFilePointer and DeleteFileA, on the file handle (file_handle.h) and
// under the sharing rules between handles (file_sharing.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux/file_handle.h"
#include "platform/linux/file_sharing.h"
#include "platform/linux/handles.h"
#include "platform/linux/paths.h"
#include "platform/testing.h"

namespace tormalin::platform {
namespace {

using testing::Call;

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

using namespace tormalin::platform;

namespace {

constexpr mode_t CreatedFileMode = 0600;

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
  SharingTable& table = Sharing();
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
  int fd = ::open(path.linux_path.c_str(), flags | O_NONBLOCK, CreatedFileMode);
  if (fd < 0 && mode.gathers && errno == EACCES) {
    flags = (flags & ~O_RDWR) | O_WRONLY;  // a file only its writers may touch
    fd = ::open(path.linux_path.c_str(), flags | O_NONBLOCK, CreatedFileMode);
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
  SharingTable& table = Sharing();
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
