// A connection to the fax service's Unix socket, as the host's own parts
// open one (the start's check that nothing answers yet, the probe, the
// site's question about the line).
#pragma once

#include <string>

namespace tormalin::host {

// The connected descriptor, close-on-exec, with `flags` (SOCK_NONBLOCK)
// added; -1 with errno set when it cannot be had: ENAMETOOLONG or ENOENT
// for a path that a socket address cannot hold or that is empty, else
// socket's or connect's own.
int ConnectToService(const std::string& path, int flags = 0);

}  // namespace tormalin::host
