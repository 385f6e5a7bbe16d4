// Leftovers in the extension's working folder (drive-c/winnt/temp): a
// request cut by a forced stop, or by a kill of the host, never deletes its
// document and its status file. The host removes such files at its start,
// before it serves.
//
// Only files that are the host's own and that no running request owns go:
//   - no other host serves from the folder: every host holds a shared lock
//     on the folder (flock) as long as it runs, and the sweep runs only under
//     the exclusive lock, taken without waiting; a host that cannot take it
//     keeps every file;
//   - the name is one the extension gives (status/status_files.h): an
//     acceptable session identifier, a dot, then anything ("<session>.log",
//     "<session>.<title>"), and never the activity log;
//   - a regular file, owned by the host's user, looked at without following
//     a symbolic link (a link is kept, and so is what it points to), and
//     removed by its name in the folder (unlinkat), never by a path.
#pragma once

#include <string>

namespace tormalin::host {

class WorkingFolder {
 public:
  WorkingFolder() = default;
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

  // Opens the folder and takes its lock: exclusive when no other host holds
  // it, else shared. False, with error, when the folder cannot be opened.
  bool Open(const std::string& path, std::string& error);
  // Under the exclusive lock: removes the leftovers, then holds the lock
  // shared. The number removed; -1 when another host holds the folder.
  int RemoveLeftovers();

 private:
  int fd_ = -1;
  bool exclusive_ = false;
};

// A name the extension gives to a request's file in the working folder.
bool IsRequestFileName(const std::string& name);

}  // namespace tormalin::host
