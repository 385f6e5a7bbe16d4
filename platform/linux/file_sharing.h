// The sharing rules between open file handles, of this process and of
// others: what CreateFileA's share mode lets another open or a delete do
// while a handle is open. Inside the process a table of open handles
// decides; between processes, locks that each handle's lock descriptor
// holds (ShareGuard below).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/win32.h"

namespace tormalin::platform {

class File;

struct FileKey {
  dev_t device;
  ino_t inode;
  bool operator<(const FileKey& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

// The kinds of access an open asks for, in the bits of the share flags that
// allow them to others.
DWORD AccessKinds(DWORD access);

struct Opening {
  DWORD kinds;
  DWORD share;
};

// Both ways round: what the new open asks for must be shared by the held
// one, and what the held one holds must be shared by the new one. Opens for
// attributes only take part in neither direction.
bool Compatible(const Opening& held, const Opening& wanted);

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
//
// A lock descriptor under the guard, until a handle takes it or it is let go.
class ShareGuard {
 public:
  ShareGuard() = default;
  ~ShareGuard() { Let(); }
  ShareGuard(const ShareGuard&) = delete;
  ShareGuard& operator=(const ShareGuard&) = delete;

  // Opens a description of the file at path and takes the guard. A file
  // that cannot be opened for reading goes without locks between processes.
  void Take(const char* path, int extra_flags = 0);
  // The same for the file a descriptor of this process has open.
  void TakeOpened(int fd);
  bool Names(const struct stat& file) const;
  bool Conflicts(const Opening& wanted) const;
  // Takes the opening's locks and gives the descriptor to its handle.
  int LockFor(const Opening& wanted);

 private:
  void ShareLock(off_t at);
  void Let();
  int fd_ = -1;
};

struct SharingTable {
  std::mutex mutex;
  std::map<FileKey, std::vector<File*>> open;
  // Files an open is emptying outside the lock: another open of one waits
  // until it is empty, so nothing written after it can be emptied away.
  std::map<FileKey, int> emptying;
  std::condition_variable emptied;
};

// The process's one table.
SharingTable& Sharing();

// Every held opening of the file allows the wanted one (sharing table locked).
bool SharingAllows(const SharingTable& t, FileKey key, const Opening& wanted);

}  // namespace tormalin::platform
