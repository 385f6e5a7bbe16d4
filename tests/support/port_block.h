// A block of ports that no other test process takes while this one runs.
// The tests of the SIP line run side by side under ctest, each with fixed
// ranges for its media and for sipp; a range picked from the process id
// collides often with another test's, and sipp cannot bind a port that is
// taken. Each block is claimed by an exclusive lock on a file of its own
// in /tmp, held until the process ends (the kernel drops it then, after a
// crash too).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace tormalin::testsupport {

// The first port of a free block of `size` ports in [low, high], searched
// from one that the process id picks; when every block is claimed, that
// one, shared.
inline unsigned ReservePortBlock(unsigned low, unsigned high, unsigned size) {
  const unsigned blocks = (high - low + 1) / size;
  const unsigned first = static_cast<unsigned>(::getpid()) % blocks;
  for (unsigned i = 0; i < blocks; ++i) {
    const unsigned base = low + (first + i) % blocks * size;
    const std::string path =
        "/tmp/tormalin-test-ports-" + std::to_string(base) + "-" + std::to_string(size) + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return base;  // the descriptor stays open: the claim lasts
    ::close(fd);
  }
  return low + first * size;
}

}  // namespace tormalin::testsupport
