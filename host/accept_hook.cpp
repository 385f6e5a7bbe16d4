// The host program's accept(): civetweb calls it for its listening
// sockets, and the program defines it, so the dynamic linker binds
// civetweb's calls here (the program's own definitions come first). While
// the head gate is open every accepted connection goes through it (see
// head_gate.h); the host itself accepts nothing else.
#include <sys/socket.h>

#include "host/head_gate.h"

extern "C" int accept(int listener, sockaddr* address, socklen_t* length) {
  if (tormalin::host::HeadGate* gate = tormalin::host::HeadGate::Active())
    return gate->Accept(listener, address, length);
  return accept4(listener, address, length, 0);
}
