// The host's scan of its own descriptors (host/open_sockets.h): sockets
// only, in one pass, stopping at the one asked for.
#include "host/open_sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace tormalin::host {
namespace {

// A plain file and both ends of a socket pair, open as long as the test's scope; the file is the
// descriptor the scan has to pass over.
struct Descriptors {
  int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int pair[2] = {-1, -1};
  // EXPECT, as gtest's ASSERT returns and cannot stand in a constructor; if the call fails the
  // pair stays -1 and the closes merely fail.
  Descriptors() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0); }
  ~Descriptors() {
    close(file);
    close(pair[0]);
    close(pair[1]);
  }
};

bool Holds(const std::vector<int>& fds, int fd) {
  for (int f : fds)
    if (f == fd) return true;
  return false;
}

TEST(OpenSockets, EverySocketIsVisitedAndNoOtherFile) {
  Descriptors d;
  std::vector<int> seen;
  // Answering false keeps the scan going to its end, and -1 says that no socket was accepted.
  EXPECT_EQ(VisitOpenSockets([&](int fd) {
              seen.push_back(fd);
              return false;
            }),
            -1);
  EXPECT_TRUE(Holds(seen, d.pair[0]));
  EXPECT_TRUE(Holds(seen, d.pair[1]));
  EXPECT_FALSE(Holds(seen, d.file));
}

TEST(OpenSockets, TheScanStopsAtTheSocketAskedFor) {
  Descriptors d;
  unsigned visitsAfter = 0;
  bool found = false;
  EXPECT_EQ(VisitOpenSockets([&](int fd) {
              // Tested before found is set anew, so only a visit after the match counts.
              if (found) ++visitsAfter;
              found = fd == d.pair[1];
              return found;
            }),
            d.pair[1]);
  EXPECT_EQ(visitsAfter, 0u);
}

}  // namespace
}  // namespace tormalin::host
