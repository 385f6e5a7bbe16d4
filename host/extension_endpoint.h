// The extension's URL: loading the module, and serving each request to it
// through the request record, on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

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
  unsigned maxCalls = 64;
  uint64_t maxBody = 50ull * 1024 * 1024;
  size_t stackBytes = 8u << 20;
  size_t preloadBytes = 48u << 10;  // what the platform's server reads ahead by default
};

class ExtensionEndpoint {
 public:
  ExtensionEndpoint(ExtensionModule& module, EndpointLimits limits, UploadLimits uploadLimits);

  // civetweb request handler; cbdata is the endpoint. Returns the status
  // for the access log (always > 0, so civetweb adds nothing).
  static int Handle(mg_connection* conn, void* cbdata);

  unsigned running() const { return running_.load(); }

 private:
  int Serve(mg_connection* conn);

  ExtensionModule& module_;
  EndpointLimits limits_;
  UploadWatchdog watchdog_;
  std::atomic<unsigned> running_{0};
};

}  // namespace tormalin::host
