// The process's open sockets, read from /proc/self/fd. civetweb hands out
// neither its listening sockets (head_gate.h learns them) nor a request's
// connection (upload_watchdog.h cuts it), so the host finds both among the
// descriptors it holds.
#pragma once

#include <functional>

namespace tormalin::host {

// Calls `visit` with each open socket descriptor, in the order the kernel
// lists them, until it returns true; returns that descriptor, or -1 when
// none did or the list cannot be read. The list's own descriptor is left
// out. A descriptor another thread closes meanwhile may be passed after it
// closed, or its number reused: `visit` checks what it is given.
int VisitOpenSockets(const std::function<bool(int socket)>& visit);

}  // namespace tormalin::host
