// What the SIP line's tests share: pages decoded for a pixel comparison,
// and a free loopback UDP port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>
#include "tests/support/tiff_pages.h"

namespace tormalin::testsip {

using testsupport::DecodePages;

// A UDP port on 127.0.0.1 that was free a moment ago (the kernel's choice).
inline unsigned FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace tormalin::testsip
