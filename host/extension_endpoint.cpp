#include "host/extension_endpoint.h"

#include <civetweb.h>
#include <dlfcn.h>
#include <pthread.h>
#include <strings.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/http_replies.h"
#include "host/refusal_pages.h"
#include "platform/fax_client_tag.h"

namespace tormalin::host {

// ---- the module -------------------------------------------------------------

ExtensionModule::~ExtensionModule() {
  Terminate();
  // The module stays mapped: threads it started may still be unwinding, and
  // the process ends soon after anyway.
}

bool ExtensionModule::Load(const std::string& path, std::string& error) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    error = "cannot load the extension " + path + ": " + (why ? why : "unknown error");
    return false;
  }
  getVersion_ = reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(handle_, "GetExtensionVersion"));
  proc_ = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(handle_, "HttpExtensionProc"));
  terminate_ = reinterpret_cast<PFN_TERMINATEEXTENSION>(dlsym(handle_, "TerminateExtension"));
  if (!getVersion_ || !proc_) {
    error = "the extension " + path + " lacks " +
            (getVersion_ ? "HttpExtensionProc" : "GetExtensionVersion");
    return false;
  }
  return true;
}

bool ExtensionModule::Start(std::string& description) {
  HSE_VERSION_INFO info{};
  if (!getVersion_(&info)) return false;
  info.lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = '\0';
  description = info.lpszExtensionDesc;
  started_ = true;
  return true;
}

void ExtensionModule::Terminate() {
  if (started_ && terminate_) terminate_(HSE_TERM_MUST_UNLOAD);
  started_ = false;
}

// ---- one request --------------------------------------------------------------

namespace {

// civetweb polls and receives once per mg_read, and the extension reads in
// blocks of a few KiB, so a large body cost two system calls per block. The
// host reads ahead in larger reads, but only as many bytes as the socket
// already holds: a read never waits longer than the extension's own would,
// so a slow client's progress and the watchdog's byte count are as before.
inline constexpr size_t ReadAheadBytes = 64u << 10;

// An upload counted for its client address until its body has arrived
// or its call ends.
class UploadSlot {
 public:
  UploadSlot(ClientCounts& counts, std::string address) : counts_(counts), address_(std::move(address)) {}
  ~UploadSlot() { Release(); }
  UploadSlot(const UploadSlot&) = delete;
  UploadSlot& operator=(const UploadSlot&) = delete;
  void Release() {
    if (held_) counts_.Remove(address_);
    held_ = false;
  }

 private:
  ClientCounts& counts_;
  std::string address_;
  bool held_ = true;
};

struct Connection {
  mg_connection* conn = nullptr;
  const mg_request_info* info = nullptr;
  uint64_t remaining = 0;  // body bytes civetweb still holds for us
  int socket = -1;         // for asking how much has arrived; -1 reads as asked
  std::vector<BYTE> ahead;
  size_t aheadStart = 0;
  size_t aheadEnd = 0;
  bool readFailed = false;
  UploadWatchdog::Upload* upload = nullptr;
  UploadSlot* uploadSlot = nullptr;  // for a request with a body
  OpenRequests::Entry* open = nullptr;
  char head[16] = {};
  size_t headLength = 0;
  uint64_t written = 0;
};

Connection& Of(HCONN handle) { return *static_cast<Connection*>(handle); }

BOOL WINAPI ReadClient(HCONN handle, LPVOID buffer, LPDWORD size) {
  if (!handle || !size || (!buffer && *size)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Connection& c = Of(handle);
  // After one failure every further read fails at once: waiting for the
  // time-out again on a dead connection would only hold the thread.
  if (c.readFailed || c.upload->cut.load()) {
    c.readFailed = true;
    *size = 0;
    SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
  }
  if (c.aheadStart < c.aheadEnd) {
    size_t given = std::min<size_t>(*size, c.aheadEnd - c.aheadStart);
    std::memcpy(buffer, c.ahead.data() + c.aheadStart, given);
    c.aheadStart += given;
    // A call can last long after its body (a fax on a real line): the
    // buffer goes once the last byte has been handed on.
    if (c.remaining == 0 && c.aheadStart == c.aheadEnd) std::vector<BYTE>().swap(c.ahead);
    *size = static_cast<DWORD>(given);
    return TRUE;
  }
  if (c.remaining == 0) {
    *size = 0;
    return TRUE;
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(*size, c.remaining));
  size_t arrived = 0;
  if (c.socket >= 0 && want < ReadAheadBytes && c.remaining > want) {
    int queued = 0;
    if (ioctl(c.socket, FIONREAD, &queued) == 0 && queued > 0)
      arrived = std::min<uint64_t>({static_cast<uint64_t>(queued), ReadAheadBytes, c.remaining});
  }
  BYTE* into = static_cast<BYTE*>(buffer);
  size_t asked = want;
  if (arrived > want) {
    if (c.ahead.empty()) c.ahead.resize(ReadAheadBytes);
    into = c.ahead.data();
    asked = arrived;
  }
  int got = asked ? mg_read(c.conn, into, asked) : 0;
  if (got <= 0) {
    c.readFailed = true;
    *size = 0;
    SetLastError(ERROR_NO_DATA);
    return FALSE;
  }
  c.remaining -= static_cast<uint64_t>(got);
  c.upload->bytes.fetch_add(static_cast<uint64_t>(got));
  if (c.remaining == 0) {
    c.upload->finished.store(true);
    if (c.uploadSlot) c.uploadSlot->Release();
  }
  if (into != buffer) {
    size_t given = std::min<size_t>(want, static_cast<size_t>(got));
    std::memcpy(buffer, into, given);
    c.aheadStart = given;
    c.aheadEnd = static_cast<size_t>(got);
    if (c.remaining == 0 && c.aheadStart == c.aheadEnd) std::vector<BYTE>().swap(c.ahead);
    got = static_cast<int>(given);
  }
  *size = static_cast<DWORD>(got);
  return TRUE;
}

BOOL WINAPI WriteClient(HCONN handle, LPVOID buffer, LPDWORD bytes, DWORD) {
  if (!handle || !bytes || (!buffer && *bytes)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Connection& c = Of(handle);
  if (*bytes == 0) return TRUE;
  if (!c.open->ClaimAnswer()) {  // the host's stop has answered it
    *bytes = 0;
    SetLastError(ERROR_NO_DATA);
    return FALSE;
  }
  size_t keep = std::min<size_t>(sizeof c.head - c.headLength, *bytes);
  std::memcpy(c.head + c.headLength, buffer, keep);
  c.headLength += keep;
  int sent = mg_write(c.conn, buffer, *bytes);
  if (sent <= 0) {
    *bytes = 0;
    SetLastError(ERROR_NO_DATA);
    return FALSE;
  }
  c.written += static_cast<uint64_t>(sent);
  *bytes = static_cast<DWORD>(sent);
  return TRUE;
}

std::optional<std::string> ServerVariable(const Connection& c, const char* name) {
  const mg_request_info& ri = *c.info;
  auto header = [&](const char* h) -> std::optional<std::string> {
    if (const char* v = mg_get_header(c.conn, h)) return std::string(v);
    return std::nullopt;
  };
  if (!strcasecmp(name, "REQUEST_METHOD")) return std::string(ri.request_method);
  if (!strcasecmp(name, "QUERY_STRING")) return std::string(ri.query_string ? ri.query_string : "");
  if (!strcasecmp(name, "URL") || !strcasecmp(name, "SCRIPT_NAME"))
    return std::string(ri.local_uri ? ri.local_uri : "");
  if (!strcasecmp(name, "CONTENT_LENGTH"))
    return std::to_string(ri.content_length < 0 ? 0 : ri.content_length);
  if (!strcasecmp(name, "CONTENT_TYPE")) return header("Content-Type").value_or("");
  if (!strcasecmp(name, "REMOTE_ADDR") || !strcasecmp(name, "REMOTE_HOST"))
    return std::string(ri.remote_addr);
  if (!strcasecmp(name, "REMOTE_PORT")) return std::to_string(ri.remote_port);
  if (!strcasecmp(name, "SERVER_PORT")) return std::to_string(ri.server_port);
  if (!strcasecmp(name, "SERVER_PROTOCOL")) return "HTTP/" + std::string(ri.http_version);
  if (!strcasecmp(name, "REMOTE_USER") || !strcasecmp(name, "AUTH_USER"))
    return std::string(ri.remote_user ? ri.remote_user : "");
  if (!strncasecmp(name, "HTTP_", 5)) {
    // HTTP_USER_AGENT names the header User-Agent.
    std::string wanted(name + 5);
    std::replace(wanted.begin(), wanted.end(), '_', '-');
    for (int i = 0; i < ri.num_headers; ++i)
      if (!strcasecmp(ri.http_headers[i].name, wanted.c_str()))
        return std::string(ri.http_headers[i].value);
  }
  return std::nullopt;
}

BOOL WINAPI GetServerVariable(HCONN handle, LPSTR name, LPVOID buffer, LPDWORD size) {
  if (!handle || !name || !size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<std::string> value = ServerVariable(Of(handle), name);
  if (!value) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  DWORD needed = static_cast<DWORD>(value->size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, value->c_str(), needed);
  *size = needed;
  return TRUE;
}

BOOL WINAPI ServerSupportFunction(HCONN, DWORD, LPVOID, LPDWORD, LPDWORD) {
  // The extension writes its whole response itself; no service is offered.
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// The status the extension wrote ("HTTP/1.0 301 ..."), for the access log.
int StatusOf(const Connection& c) {
  const char* space = static_cast<const char*>(std::memchr(c.head, ' ', c.headLength));
  if (!space || std::strncmp(c.head, "HTTP/", 5) != 0) return 200;
  int status = 0;
  for (const char* p = space + 1; p < c.head + c.headLength && *p >= '0' && *p <= '9'; ++p)
    status = status * 10 + (*p - '0');
  return status >= 100 && status <= 999 ? status : 200;
}

struct Call {
  Connection* connection;
  EXTENSION_CONTROL_BLOCK* ecb;
  std::vector<BYTE>* preload;
  PFN_HTTPEXTENSIONPROC proc;
  const char* client;  // the HTTP client's address
};

void* RunCall(void* argument) {
  Call& call = *static_cast<Call*>(argument);
  // The platform's server reads the first bytes of the body before it calls
  // the extension; so do we, through the same reader.
  std::vector<BYTE>& preload = *call.preload;
  DWORD got = 0;
  while (got < preload.size()) {
    DWORD n = static_cast<DWORD>(preload.size()) - got;
    if (!ReadClient(call.connection, preload.data() + got, &n) || n == 0) break;
    got += n;
  }
  call.ecb->cbAvailable = got;
  call.ecb->lpbData = preload.data();
  // The fax the extension submits on this thread is the HTTP client's: the
  // service shares its render workers between such clients.
  platform::ScopedFaxClientTag client(call.client);
  call.proc(call.ecb);
  return nullptr;
}

std::vector<char> Writable(const char* text) {
  std::string s = text ? text : "";
  return std::vector<char>(s.c_str(), s.c_str() + s.size() + 1);
}

UploadLimits WatchingThePool(UploadLimits upload, const EndpointLimits& endpoint) {
  upload.pool = endpoint.maxCalls;
  upload.perClient = endpoint.maxUploadsPerClient;
  return upload;
}

}  // namespace

ExtensionEndpoint::ExtensionEndpoint(ExtensionModule& module, EndpointLimits limits,
                                     UploadLimits uploadLimits, Log log)
    : module_(module),
      limits_(limits),
      watchdog_(WatchingThePool(uploadLimits, limits), &running_),
      log_(std::move(log)) {
  recycler_ = std::thread([this] { RunRecycler(); });
}

ExtensionEndpoint::~ExtensionEndpoint() { StopRecycling(); }

void ExtensionEndpoint::ServiceEnded() {
  std::lock_guard lock(gate_);
  closed_ = true;
  serviceUp_ = false;
  ++serviceEnds_;
  gateChanged_.notify_all();
}

void ExtensionEndpoint::ServiceBack() {
  std::lock_guard lock(gate_);
  serviceUp_ = true;
  gateChanged_.notify_all();
}

void ExtensionEndpoint::StopRecycling() {
  {
    std::lock_guard lock(gate_);
    stopping_ = true;
    gateChanged_.notify_all();
  }
  if (recycler_.joinable()) recycler_.join();
}

bool ExtensionEndpoint::Enter() {
  std::unique_lock lock(gate_);
  gateChanged_.wait_for(lock, limits_.recycleWait, [&] { return !closed_ || stopping_; });
  if (closed_) return false;
  ++inside_;
  return true;
}

void ExtensionEndpoint::Leave() {
  std::lock_guard lock(gate_);
  if (--inside_ == 0) gateChanged_.notify_all();
}

void ExtensionEndpoint::RunRecycler() {
  std::unique_lock lock(gate_);
  for (;;) {
    gateChanged_.wait(lock, [&] {
      return stopping_ || (serviceEnds_ != recycledFor_ && serviceUp_ && inside_ == 0);
    });
    if (stopping_) return;
    // The gate is closed and nobody is inside: the extension's entry
    // points run as they do at unload and load, with no request between.
    uint64_t ends = serviceEnds_;
    lock.unlock();
    module_.Terminate();
    std::string description;
    bool started = module_.Start(description);
    lock.lock();
    if (!started) {
      if (log_) log_("the extension's GetExtensionVersion failed after the fax service's restart; trying again in 1 s");
      gateChanged_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
      continue;
    }
    recycledFor_ = ends;
    if (serviceEnds_ != ends) continue;  // it ended again meanwhile
    closed_ = false;
    gateChanged_.notify_all();
    if (log_) log_("the extension is recycled (TerminateExtension, GetExtensionVersion): fax requests are served again");
  }
}

int ExtensionEndpoint::Handle(mg_connection* conn, void* cbdata) {
  return static_cast<ExtensionEndpoint*>(cbdata)->Serve(conn);
}

int ExtensionEndpoint::Serve(mg_connection* conn) {
  // The extension's response carries no length: the connection must end
  // with the call.
  mg_disable_connection_keep_alive(conn);
  const mg_request_info* ri = mg_get_request_info(conn);
  const char* method = ri->request_method;
  // Whatever reaches the extension is taken for a fax to send, and the
  // site's form posts: no other method has a use here.
  if (std::strcmp(method, "POST") != 0)
    return SendRefusal(conn, 405, "Faxes are sent here from the upload page, with POST.\n", "Allow: POST\r\n");
  if (ri->content_length < 0)
    return SendRefusal(conn, 411, "A request body needs a Content-Length.\n");
  if (ri->content_length > 0 && static_cast<uint64_t>(ri->content_length) > limits_.maxBody)
    return SendRefusal(conn, 413, "The document is larger than this server accepts (" + SizeWords(limits_.maxBody) +
                                      " at most).\n");

  unsigned before = running_.fetch_add(1);
  struct Slot {
    std::atomic<unsigned>& count;
    ~Slot() { count.fetch_sub(1); }
  } slot{running_};
  if (before >= limits_.maxCalls)
    return SendRefusal(conn, 503, "Every line of this server is busy; please try again shortly.\n",
                       "Retry-After: 10\r\n");

  uint64_t total = ri->content_length > 0 ? static_cast<uint64_t>(ri->content_length) : 0;
  std::optional<UploadSlot> uploadSlot;
  if (total > 0) {
    unsigned inUse = before + 1;
    auto share = [&](unsigned addresses) {
      return UploadShare(limits_.maxCalls, inUse, addresses, limits_.maxUploadsPerClient);
    };
    if (!uploads_.TryAddWithin(ri->remote_addr, share))
      return SendRefusal(conn, 503, "Too many uploads from this address at once; please try again shortly.\n",
                         "Retry-After: 10\r\n");
    uploadSlot.emplace(uploads_, ri->remote_addr);
  }
  OpenRequests::Entry open(open_, conn);
  // While the extension is recycled the request waits, its body unread.
  if (!Enter())
    return open.ClaimAnswer() ? SendRefusal(conn, 503, "The fax service is restarting; please try again shortly.\n",
                                            "Retry-After: 10\r\n")
                              : 503;
  struct Inside {
    ExtensionEndpoint& endpoint;
    ~Inside() { endpoint.Leave(); }
  } inside{*this};
  if (total > 0)
    if (const char* expect = mg_get_header(conn, "Expect"); expect && !strcasecmp(expect, "100-continue"))
      mg_printf(conn, "HTTP/1.1 100 Continue\r\n\r\n");

  Connection connection;
  // Small bodies arrive within the preload; only larger ones are worth
  // finding the socket for.
  if (total > limits_.preloadBytes)
    connection.socket = FindConnectionSocket(ri->remote_addr, ri->remote_port, ri->server_port);
  UploadWatchdog::Watch watch(watchdog_, ri->remote_addr, ri->remote_port, ri->server_port, connection.socket);
  connection.conn = conn;
  connection.info = ri;
  connection.remaining = total;
  connection.upload = &watch.upload();
  connection.open = &open;
  if (uploadSlot) connection.uploadSlot = &*uploadSlot;
  if (total == 0) watch.upload().finished.store(true);

  std::vector<char> methodText = Writable(method);
  std::vector<char> query = Writable(ri->query_string);
  std::vector<char> pathInfo = Writable(ri->local_uri);
  std::vector<char> pathTranslated = Writable("");
  std::vector<char> contentType = Writable(mg_get_header(conn, "Content-Type"));
  std::vector<BYTE> preload(static_cast<size_t>(std::min<uint64_t>(total, limits_.preloadBytes)));

  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.cbSize = sizeof ecb;
  ecb.dwVersion = static_cast<DWORD>(MAKELONG(HSE_VERSION_MINOR, HSE_VERSION_MAJOR));
  ecb.ConnID = &connection;
  ecb.dwHttpStatusCode = 200;
  ecb.lpszMethod = methodText.data();
  ecb.lpszQueryString = query.data();
  ecb.lpszPathInfo = pathInfo.data();
  ecb.lpszPathTranslated = pathTranslated.data();
  ecb.cbTotalBytes = static_cast<DWORD>(total);
  ecb.lpszContentType = contentType.data();
  ecb.GetServerVariable = GetServerVariable;
  ecb.WriteClient = WriteClient;
  ecb.ReadClient = ReadClient;
  ecb.ServerSupportFunction = ServerSupportFunction;

  // civetweb's workers have small stacks; the extension gets a thread with
  // the stack a platform thread has, and this worker waits for it.
  Call call{&connection, &ecb, &preload, module_.proc(), ri->remote_addr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, limits_.stackBytes);
  pthread_t thread;
  int failed = pthread_create(&thread, &attributes, RunCall, &call);
  pthread_attr_destroy(&attributes);
  if (failed)
    return open.ClaimAnswer() ? SendRefusal(conn, 503, "The server cannot start another request now.\n",
                                            "Retry-After: 10\r\n")
                              : 503;
  pthread_join(thread, nullptr);

  if (connection.headLength == 0)
    return open.ClaimAnswer() ? SendReply(conn, 500, "The extension sent no response.\n") : 503;
  return StatusOf(connection);
}

}  // namespace tormalin::host
