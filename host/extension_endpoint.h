// The extension's URL: loading the module, and serving each request to it
// through the request record, on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "host/client_counts.h"
#include "host/open_requests.h"
#include "host/upload_watchdog.h"
#include "platform/isapi.h"

struct mg_connection;

namespace tormalin::host {

// The loaded module and its three entry points.
class ExtensionModule {
 public:
  ExtensionModule() = default;
  ~ExtensionModule();
  ExtensionModule(const ExtensionModule&) = delete;
  ExtensionModule& operator=(const ExtensionModule&) = delete;

  // Loads the module and finds the entry points; error names what is missing.
  bool Load(const std::string& path, std::string& error);
  // GetExtensionVersion; false when the extension is not ready to serve.
  bool Start(std::string& description);
  void Terminate();

  PFN_HTTPEXTENSIONPROC proc() const { return proc_; }

 private:
  void* handle_ = nullptr;
  PFN_GETEXTENSIONVERSION getVersion_ = nullptr;
  PFN_HTTPEXTENSIONPROC proc_ = nullptr;
  PFN_TERMINATEEXTENSION terminate_ = nullptr;
  bool started_ = false;
};

struct EndpointLimits {
  unsigned maxCalls = 64;  // the slot pool
  // Bodies still arriving from one address; while the pool is under
  // pressure, at most the address's fair part of it (UploadShare).
  unsigned maxUploadsPerClient = 8;
  // How long a request waits for the extension to be recycled.
  std::chrono::milliseconds recycleWait{30'000};
  uint64_t maxBody = 50ull * 1024 * 1024;
  size_t stackBytes = 8u << 20;
  size_t preloadBytes = 48u << 10;  // what the platform's server reads ahead by default
};

// The extension's session with the fax service does not survive the
// service: when the service has ended, the endpoint recycles the extension
// as a web server recycles one, once no request is inside it and the
// service is back: TerminateExtension, then GetExtensionVersion. Requests
// that arrive meanwhile wait for that (up to recycleWait, then 503)
// instead of reaching a session that can only fail.
class ExtensionEndpoint {
 public:
  using Log = std::function<void(const std::string&)>;

  ExtensionEndpoint(ExtensionModule& module, EndpointLimits limits, UploadLimits uploadLimits,
                    Log log = {});
  ~ExtensionEndpoint();
  ExtensionEndpoint(const ExtensionEndpoint&) = delete;
  ExtensionEndpoint& operator=(const ExtensionEndpoint&) = delete;

  // civetweb request handler; cbdata is the endpoint. Returns the status
  // for the access log (always > 0, so civetweb adds nothing).
  static int Handle(mg_connection* conn, void* cbdata);

  // The fax service has ended: requests from now on wait for the recycle.
  void ServiceEnded();
  // The fax service listens again: the recycle may run.
  void ServiceBack();
  // Ends the recycling for good (before the host unloads the extension).
  void StopRecycling();
  // A stop that does not wait for the requests any longer: each one still
  // without an answer gets 503 (open_requests.h). How many did.
  unsigned AnswerOpenRequests(std::chrono::milliseconds linger) { return open_.AnswerAll(linger); }

  unsigned running() const { return running_.load(); }

 private:
  int Serve(mg_connection* conn);
  bool Enter();  // false when the recycle did not come within recycleWait
  void Leave();
  void RunRecycler();

  ExtensionModule& module_;
  EndpointLimits limits_;
  std::atomic<unsigned> running_{0};  // the pool's slots in use; the watchdog reads it
  UploadWatchdog watchdog_;
  Log log_;
  ClientCounts uploads_;
  OpenRequests open_;

  std::mutex gate_;
  std::condition_variable gateChanged_;
  unsigned inside_ = 0;        // calls in HttpExtensionProc
  bool closed_ = false;        // requests wait at the gate
  bool serviceUp_ = true;
  uint64_t serviceEnds_ = 0;   // how often the service has ended
  uint64_t recycledFor_ = 0;   // the value of serviceEnds_ the last recycle was for
  bool stopping_ = false;
  std::thread recycler_;
};

}  // namespace tormalin::host
