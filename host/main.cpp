// tormalin-host: serves the site and the fax extension, and runs the fax
// service beside them.
#include <civetweb.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/extension_endpoint.h"
#include "host/fax_service.h"
#include "host/inbox_page.h"
#include "host/options.h"
#include "host/status_page.h"

namespace {

using namespace tormalin::host;
namespace fs = std::filesystem;

FILE* accessLog = stderr;
FILE* errorLog = stderr;

int LogAccess(const mg_connection*, const char* message) {
  std::fprintf(accessLog, "%s\n", message);
  std::fflush(accessLog);
  return 1;
}

int LogMessage(const mg_connection*, const char* message) {
  std::fprintf(errorLog, "tormalin-host: %s\n", message);
  std::fflush(errorLog);
  return 1;
}

bool OpenLog(const std::string& path, FILE*& stream) {
  if (path.empty()) return true;
  // Close-on-exec ("e"): the fax service is started after this and holds
  // none of the host's files.
  stream = std::fopen(path.c_str(), "ae");
  if (stream) return true;
  std::fprintf(stderr, "tormalin-host: cannot open the log %s: %s\n", path.c_str(),
               std::strerror(errno));
  return false;
}

bool MakeFolder(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (!ec && fs::is_directory(path, ec)) return true;
  std::fprintf(stderr, "tormalin-host: cannot create the folder %s: %s\n", path.c_str(),
               ec ? ec.message().c_str() : "not a folder");
  return false;
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions o;
  std::string error;
  switch (ParseHostOptions(argc, argv, o, error)) {
    case ParseOutcome::Help:
      std::fputs(HelpText("tormalin-host").c_str(), stdout);
      return 0;
    case ParseOutcome::Error:
      std::fprintf(stderr, "tormalin-host: %s\n", error.c_str());
      return 2;
    case ParseOutcome::Run:
      break;
  }
  for (std::string* path : {&o.data, &o.site, &o.driveC, &o.faxdSocket, &o.inbox, &o.spool})
    *path = Absolute(*path);
  if (!OpenLog(o.accessLog, accessLog) || !OpenLog(o.errorLog, errorLog)) return 1;
  std::error_code ec;
  if (!fs::is_regular_file(o.site + "/index.html", ec)) {
    std::fprintf(stderr, "tormalin-host: the site folder %s holds no index.html\n", o.site.c_str());
    return 1;
  }
  // The extension's working directory is fixed as c:\winnt\temp\; the
  // platform layer finds drive C through the environment.
  if (!MakeFolder(o.data) || !MakeFolder(o.driveC + "/winnt/temp") || !MakeFolder(o.inbox) ||
      !MakeFolder(o.spool))
    return 1;
  setenv("TORMALIN_DRIVE_C", o.driveC.c_str(), 1);
  setenv("TORMALIN_FAXD_SOCKET", o.faxdSocket.c_str(), 1);

  // Every thread started from here on inherits the blocked stop signals;
  // the main thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  FaxService faxd;
  if (!o.noFaxd) {
    std::vector<std::string> arguments = {"--socket", o.faxdSocket, "--spool", o.spool,
                                          "--inbox", o.inbox};
    arguments.insert(arguments.end(), o.faxdArguments.begin(), o.faxdArguments.end());
    if (!faxd.Start(o.faxdProgram, arguments, o.faxdSocket, o.faxdStartSeconds, error)) {
      std::fprintf(stderr, "tormalin-host: %s\n", error.c_str());
      return 1;
    }
  }

  ExtensionModule module;
  std::string description;
  if (!module.Load(o.extension, error)) {
    std::fprintf(stderr, "tormalin-host: %s\n", error.c_str());
    return 1;
  }
  if (!module.Start(description)) {
    std::fprintf(stderr,
                 "tormalin-host: the extension %s is not ready (GetExtensionVersion failed): "
                 "is the fax service answering at %s?\n",
                 o.extension.c_str(), o.faxdSocket.c_str());
    return 1;
  }

  EndpointLimits limits;
  limits.maxCalls = o.threads;
  limits.maxBody = o.maxBody;
  UploadLimits uploadLimits;
  uploadLimits.deadline = std::chrono::seconds(o.uploadDeadlineSeconds);
  uploadLimits.minimumRate = o.uploadMinRate;
  uploadLimits.window = std::chrono::seconds(o.uploadRateWindowSeconds);
  ExtensionEndpoint endpoint(module, limits, uploadLimits);
  InboxFolders inbox{o.inbox, o.site + "/inbox.html"};

  // Extension calls hold their worker for the whole fax; the extra workers
  // keep pages and /status served while every extension slot is taken.
  std::string workers = std::to_string(o.threads + o.pageThreads);
  std::string backlog = std::to_string(std::max(200u, 2 * (o.threads + o.pageThreads)));
  std::vector<const char*> options = {
      "listening_ports", o.listen.c_str(),
      "document_root", o.site.c_str(),
      "num_threads", workers.c_str(),
      "listen_backlog", backlog.c_str(),
      "connection_queue", backlog.c_str(),
      "enable_directory_listing", "no",
      "cgi_pattern", "",
      "ssi_pattern", "",
      "index_files", "index.html",
      "extra_mime_types", ".asp=text/html; charset=utf-8,.html=text/html; charset=utf-8",
      "request_timeout_ms", "30000",
      "static_file_max_age", "60",
      "additional_header",
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Security-Policy: default-src 'self'; img-src 'self'; frame-ancestors 'none'",
  };
  if (!o.authFile.empty()) {
    options.insert(options.end(), {"global_auth_file", o.authFile.c_str(),
                                   "authentication_domain", o.authDomain.c_str()});
  }
  options.push_back(nullptr);

  mg_callbacks callbacks{};
  callbacks.log_access = LogAccess;
  callbacks.log_message = LogMessage;
  mg_init_library(MG_FEATURES_DEFAULT);
  mg_init_data init{};
  init.callbacks = &callbacks;
  init.configuration_options = options.data();
  mg_error_data startError{};
  char startErrorText[256] = "";
  startError.text = startErrorText;
  startError.text_buffer_size = sizeof startErrorText;
  mg_context* server = mg_start2(&init, &startError);
  if (!server) {
    std::fprintf(stderr, "tormalin-host: cannot serve on %s: %s\n", o.listen.c_str(),
                 startErrorText[0] ? startErrorText : "civetweb failed to start");
    return 1;
  }

  std::string exact = o.extensionUrl + "$";
  mg_set_request_handler(server, exact.c_str(), ExtensionEndpoint::Handle, &endpoint);
  mg_set_request_handler(server, "/status$", HandleStatus, nullptr);
  mg_set_request_handler(server, "/inbox$", HandleInboxPage, &inbox);
  mg_set_request_handler(server, "/inbox/list$", HandleInboxList, &inbox);
  mg_set_request_handler(server, "/inbox/files/", HandleInboxFile, &inbox);

  mg_server_port ports[4] = {};
  int count = mg_get_server_ports(server, 4, ports);
  std::string address = o.listen.substr(0, o.listen.rfind(':'));
  if (address.empty() || address == o.listen) address = "127.0.0.1";
  for (int i = 0; i < count; ++i)
    std::printf("tormalin-host: serving http://%s:%d/\n", address.c_str(), ports[i].port);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  std::fprintf(stderr, "tormalin-host: %s: finishing running requests\n", strsignal(signal));
  mg_stop(server);  // stops accepting and waits for running handlers
  module.Terminate();
  faxd.Stop();
  mg_exit_library();
  return 0;
}
