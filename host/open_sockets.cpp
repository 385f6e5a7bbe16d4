/*
 * Walks /proc/self/fd and offers each descriptor that fstat reports as a socket to a callback
 * until one is taken.
 */
#include "host/open_sockets.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

namespace tormalin::host {

int VisitOpenSockets(const std::function<bool(int socket)>& visit) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (dirent* entry = readdir(fds)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // "." and ".." yield no digits, so end stays at the start of the name.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    struct stat info;
    if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    if (visit(static_cast<int>(fd))) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(fds);
  return found;
}

}  // namespace tormalin::host
