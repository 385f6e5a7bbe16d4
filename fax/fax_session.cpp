#include "fax/event_router.h"
#include "fax/fax_job.h"

namespace tormalin {

HANDLE FaxServer = nullptr;
HANDLE EventPort = nullptr;

EventRouter& SessionRouter() {
  // Never destroyed: a process that ends without CloseFaxSession must not
  // wait at exit for a router thread still taking from the port.
  static EventRouter* router = new EventRouter;
  return *router;
}

BOOL OpenFaxSession() {
  HANDLE server = nullptr;
  if (!FaxConnectFaxServerA(nullptr, &server)) return FALSE;

  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (!port) {
    FaxClose(server);
    return FALSE;
  }

  if (!FaxInitializeEventQueue(server, port, 0, nullptr, 0)) {
    CloseHandle(port);
    FaxClose(server);
    return FALSE;
  }

  if (!SessionRouter().Start(server, port)) {
    CloseHandle(port);
    FaxClose(server);
    return FALSE;
  }
  FaxServer = server;
  EventPort = port;
  return TRUE;
}

BOOL CloseFaxSession() {
  if (!FaxServer && !EventPort) return TRUE;
  // The router releases the events still queued, ends every waiting Send's
  // loop and stops. Should the request not reach it, closing the port fails
  // its take, which does the same but for the queued events.
  EventRouter& router = SessionRouter();
  if (router.Stop()) router.Join();
  CloseHandle(EventPort);
  router.Join();
  FaxClose(FaxServer);
  EventPort = nullptr;
  FaxServer = nullptr;
  return TRUE;
}

}  // namespace tormalin
