// tormalin-host: serves the site and the fax extension, and runs the fax
// service beside them.
#include <civetweb.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "faxwire/data_folders.h"
#include "host/extension_endpoint.h"
#include "host/fax_service.h"
#include "host/head_gate.h"
#include "host/http_replies.h"
#include "host/inbox_delete.h"
#include "host/inbox_page.h"
#include "host/leftover_files.h"
#include "host/memory_trim.h"
#include "host/options.h"
#include "host/session_pages.h"
#include "host/request_checks.h"
#include "host/served_files.h"
#include "host/status_page.h"

namespace {

using namespace tormalin::host;
namespace fs = std::filesystem;

// How long a stop that cuts requests lets their clients take the 503.
constexpr std::chrono::seconds StopLinger{2};

FILE* accessLog = stderr;
FILE* errorLog = stderr;

int LogAccess(const mg_connection*, const char* message) {
  std::fprintf(accessLog, "%s\n", message);
  std::fflush(accessLog);
  return 1;
}

void Log(const std::string& line) {
  std::fprintf(errorLog, "tormalin-host: %s\n", line.c_str());
  std::fflush(errorLog);
}

int LogMessage(const mg_connection*, const char* message) {
  Log(message);
  return 1;
}

// What civetweb's callbacks reach through the context's user data.
struct ServerState {
  RequestPolicy policy;
  HeadGate* gate = nullptr;
  MemoryTrim* trim = nullptr;
};

ServerState& StateOf(const mg_connection* conn) {
  return *static_cast<ServerState*>(mg_get_user_data(mg_get_context(conn)));
}

int BeginRequest(mg_connection* conn) { return CheckRequest(conn, StateOf(conn).policy); }

void ConnectionClosed(const mg_connection* conn) {
  ServerState& state = StateOf(conn);
  state.trim->Closed();  // while the gate still counts it
  state.gate->Closed(mg_get_request_info(conn)->remote_addr);
}

// Waits for a stop signal for up to timeout; true when one came.
bool StopSignalWithin(const sigset_t& signals, std::chrono::milliseconds timeout) {
  timespec wait{static_cast<time_t>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1'000'000};
  for (;;) {
    int got = sigtimedwait(&signals, nullptr, &wait);
    if (got > 0) return true;
    if (errno != EINTR) return false;
  }
}

bool OpenLog(const std::string& path, FILE*& stream) {
  if (path.empty()) return true;
  // Close-on-exec: the fax service is started after this and holds none of
  // the host's files. A log made here is its user's alone (the access log
  // names sessions).
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  stream = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!stream && fd >= 0) ::close(fd);
  if (stream) return true;
  std::fprintf(stderr, "tormalin-host: cannot open the log %s: %s\n", path.c_str(),
               std::strerror(errno));
  return false;
}

// Made with mode 0700, or refused when another user owns it or may write to
// it (faxwire/data_folders.h): documents, session identifiers and the
// service's socket live there.
bool MakeFolder(const std::string& path, const char* what,
                tormalin::faxwire::OthersReading others = tormalin::faxwire::OthersReading::End) {
  std::string error, note;
  bool ok = tormalin::faxwire::PrivateFolder(path, what, &error, others, &note);
  if (!note.empty()) Log(note);
  if (!ok) std::fprintf(stderr, "tormalin-host: %s\n", error.c_str());
  return ok;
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
  // Before any thread exists (memory_trim.h).
  if (!LimitAllocatorArenas(o.mallocArenas)) Log("the allocator took no arena limit: its arenas stay as many as it likes");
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
  if (!MakeFolder(o.data, "the data folder") || !MakeFolder(o.driveC, "the folder of drive C") ||
      !MakeFolder(o.driveC + "/winnt", "the folder of c:\\winnt") ||
      !MakeFolder(o.driveC + "/winnt/temp", "the extension's working folder") ||
      !MakeFolder(o.inbox, "the inbox folder") || !MakeFolder(o.spool, "the spool folder") ||
      !MakeFolder(tormalin::faxwire::SocketFolder(o.faxdSocket), "the fax service socket's folder",
                  tormalin::faxwire::OthersReading::Leave))
    return 1;
  // Held until the host ends; what a cut request left goes before anything
  // is served (leftover_files.h).
  WorkingFolder workingFolder;
  if (!workingFolder.Open(o.driveC + "/winnt/temp", error)) {
    std::fprintf(stderr, "tormalin-host: %s\n", error.c_str());
    return 1;
  }
  if (int removed = workingFolder.RemoveLeftovers(); removed > 0)
    Log("removed " + std::to_string(removed) + " file(s) that no running request owns from " + o.driveC +
        "/winnt/temp");
  else if (removed < 0)
    Log("another host serves from " + o.driveC + "/winnt/temp: the files there are left as they are");
  // Each connection waiting for its head holds a descriptor: allow as many
  // as the system lets this process have.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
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
    Log("the fax service runs (pid " + std::to_string(faxd.pid()) + ")");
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
  limits.maxUploadsPerClient = o.maxUploadsPerClient;
  limits.recycleWait = std::chrono::seconds(o.recycleWaitSeconds);
  UploadLimits uploadLimits;
  uploadLimits.deadline = std::chrono::seconds(o.uploadDeadlineSeconds);
  uploadLimits.minimumRate = o.uploadMinRate;
  uploadLimits.window = std::chrono::seconds(o.uploadRateWindowSeconds);
  ExtensionEndpoint endpoint(module, limits, uploadLimits, Log);
  // The watch calls into the endpoint: it ends first on every way out.
  struct EndWatch {
    FaxService& service;
    ~EndWatch() { service.Stop(); }
  } endWatch{faxd};
  tormalin::inbox::InboxIndex inboxIndex(o.inbox);
  InboxFolders inbox{o.inbox, o.site + "/inbox.html", &inboxIndex};
  SessionServices sessionServices;
  if (!sessionServices.Open(o, error)) {
    std::fprintf(stderr, "tormalin-host: %s\n", error.c_str());
    return 1;
  }

  if (!o.noFaxd) {
    ServiceWatchEvents events;
    events.ended = [&endpoint] { endpoint.ServiceEnded(); };
    events.back = [&endpoint] { endpoint.ServiceBack(); };
    events.log = Log;
    ProbeTimes probe;
    probe.interval = std::chrono::seconds(o.faxdPingIntervalSeconds);
    probe.deadline = std::chrono::seconds(o.faxdPingTimeoutSeconds);
    if (!faxd.Watch(std::move(events), probe, error)) {
      std::fprintf(stderr, "tormalin-host: %s\n", error.c_str());
      return 1;
    }
  }

  HeadGateLimits gateLimits;
  gateLimits.headTimeout = std::chrono::seconds(o.headerTimeoutSeconds);
  gateLimits.maxConnectionsPerClient = o.maxConnectionsPerClient;
  HeadGate gate(gateLimits);
  if (!gate.Open(error)) {
    std::fprintf(stderr, "tormalin-host: %s\n", error.c_str());
    return 1;
  }
  MemoryTrim trim(std::chrono::seconds(o.memoryTrimSeconds), [&gate] { return gate.InServer(); });
  ServerState state;
  state.policy.names = DefaultServerNames(o.listen);
  for (std::string name : o.serverNames) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    state.policy.names.push_back(name);
  }
  state.policy.extensionUrl = o.extensionUrl;
  state.gate = &gate;
  state.trim = &trim;

  // Extension calls hold their worker for the whole fax; the extra workers
  // keep pages and /status served while every extension slot is taken. A
  // worker gets a connection only once its head has arrived (head_gate.h).
  // Every file is served by the host's own handler (served_files.h), so
  // civetweb has no document root: it opens no file by a path.
  std::string workers = std::to_string(o.threads + o.pageThreads);
  std::string backlog = std::to_string(std::max(200u, 2 * (o.threads + o.pageThreads)));
  std::string extraHeaders(SecurityHeaders);
  extraHeaders.resize(extraHeaders.size() - 2);  // civetweb adds the last line end
  std::vector<const char*> options = {
      "listening_ports", o.listen.c_str(),
      "num_threads", workers.c_str(),
      "listen_backlog", backlog.c_str(),
      "connection_queue", backlog.c_str(),
      "enable_directory_listing", "no",
      "cgi_pattern", "",
      "ssi_pattern", "",
      "access_control_allow_origin", "",
      "request_timeout_ms", "30000",
      "additional_header", extraHeaders.c_str(),
  };
  if (!o.authFile.empty()) {
    options.insert(options.end(), {"global_auth_file", o.authFile.c_str(),
                                   "authentication_domain", o.authDomain.c_str()});
  }
  options.push_back(nullptr);

  mg_callbacks callbacks{};
  callbacks.log_access = LogAccess;
  callbacks.log_message = LogMessage;
  callbacks.begin_request = BeginRequest;
  callbacks.connection_close = ConnectionClosed;
  mg_init_library(MG_FEATURES_DEFAULT);
  mg_init_data init{};
  init.callbacks = &callbacks;
  init.user_data = &state;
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
  sessionServices.Register(server);
  mg_set_request_handler(server, "/inbox$", HandleInboxPage, &inbox);
  mg_set_request_handler(server, "/inbox/list$", HandleInboxList, &inbox);
  mg_set_request_handler(server, "/inbox/delete$", HandleInboxDelete, &inbox);
  mg_set_request_handler(server, "/inbox/files/", HandleInboxFile, &inbox);
  // Last: civetweb tries its handlers' patterns in the order they were set.
  mg_set_request_handler(server, "/", HandleSiteFile, &o.site);
  gate.FindListeners();

  mg_server_port ports[4] = {};
  int count = mg_get_server_ports(server, 4, ports);
  std::string address = o.listen.substr(0, o.listen.rfind(':'));
  if (address.empty() || address == o.listen) address = "127.0.0.1";
  for (int i = 0; i < count; ++i)
    std::printf("tormalin-host: serving http://%s:%d/\n", address.c_str(), ports[i].port);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  gate.StopAccepting();
  Log(std::string(strsignal(signal)) + ": no longer accepting; " + std::to_string(gate.InServer()) +
      " requests in progress may finish within " + std::to_string(o.stopTimeoutSeconds) + " s");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.stopTimeoutSeconds);
  bool atOnce = false;
  while (gate.InServer() > 0 && !atOnce) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      Log("the stop time-out has passed with " + std::to_string(gate.InServer()) +
          " requests still running: stopping at once");
      atOnce = true;
    } else if (StopSignalWithin(stopSignals, std::min(left, std::chrono::milliseconds(100)))) {
      Log("a second stop signal: stopping at once, cutting " + std::to_string(gate.InServer()) +
          " requests");
      atOnce = true;
    }
  }
  if (atOnce) {
    // The running requests may wait on the fax service without end; the
    // host ends without waiting for them, but answers each client first.
    // The service is told to stop (and let run, should it be stopped).
    unsigned answered = endpoint.AnswerOpenRequests(StopLinger);
    if (answered) Log("answered " + std::to_string(answered) + " requests with 503 (Retry-After: " +
                      std::to_string(StopRetryAfterSeconds) + ")");
    if (pid_t service = faxd.pid(); service > 0) {
      kill(service, SIGTERM);
      kill(service, SIGCONT);
    }
    std::fflush(nullptr);
    _exit(1);
  }
  endpoint.StopRecycling();
  mg_stop(server);  // nothing is running: it returns at once
  module.Terminate();
  faxd.Stop();
  mg_exit_library();
  return 0;
}
