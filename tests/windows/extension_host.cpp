/*
 * Plays the web server for one request per thread. Serve builds the control block inside a
 * HostedRequest on its own stack, points ServedHere at it and calls the extension; the callbacks
 * find the request again through ConnID and write what they see into Seen. The job observer is
 * handed no connection, so it relies on ServedHere and on running on the serving thread. Load must
 * have succeeded before Serve, Ledger or FaultText, because they call through the pointers it
 * fills. The pause watcher is the one piece that runs on another thread, and Serve joins it before
 * the record is returned.
 */
#include "tests/windows/extension_host.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace wintest {
namespace {

static_assert(sizeof(void*) == 4, "the extension is a 32-bit DLL");
static_assert(sizeof(EXTENSION_CONTROL_BLOCK) == 144, "EXTENSION_CONTROL_BLOCK layout of 32-bit Windows");
// Four 4-byte fields and the 80-byte log buffer make 96, and the method pointer brings the query
// string to 100.
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszQueryString) == 100, "ECB.lpszQueryString");
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, cbTotalBytes) == 112, "ECB.cbTotalBytes");
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, ReadClient) == 136, "ECB.ReadClient");

// One request being served: the control block first, so that ConnID can be
// checked to come back unchanged.
struct HostedRequest {
  EXTENSION_CONTROL_BLOCK Block;
  const RequestInput* Input;
  std::vector<char> Query;
  std::string ContentType;
  std::vector<BYTE> Preload;
  DWORD HandedOut = 0;  // body bytes given to the extension so far
  // Counts the reads that consulted Deliveries; it is never reset and is taken modulo the list's
  // size.
  std::size_t NextDelivery = 0;
  Observation Seen;
  // Negative until the first WriteClient, which is how Serve tells that no response was sent.
  double RedirectAt = -1;
  std::thread PauseWatch;
};

// One slot per thread, so requests served at the same time do not see each other.
thread_local HostedRequest* ServedHere = nullptr;

// Compares the pointer before anything reads through it. A mismatch leaves no request to record
// the error in, so the program stops.
HostedRequest* FromConnection(HCONN connection) {
  auto* request = static_cast<HostedRequest*>(connection);
  if (request != ServedHere) {
    // A callback for a connection that is not this thread's request.
    std::fprintf(stderr, "callback with a foreign ConnID\n");
    std::abort();
  }
  return request;
}

// Records the question and the status file first and only then decides what to hand out, so a
// failing read leaves its snapshot too.
BOOL WINAPI ReadClientCall(HCONN connection, LPVOID buffer, LPDWORD size) {
  HostedRequest* request = FromConnection(connection);
  const RequestInput& input = *request->Input;
  Observation& seen = request->Seen;
  DWORD asked = *size;
  seen.Asked.push_back(asked);
  // Cannot wrap below zero: Serve caps the preload at the body size and no read hands out more
  // than the rest.
  const DWORD rest = static_cast<DWORD>(input.Body.size()) - request->HandedOut;
  if (asked > rest) seen.AskedBeyondBody = true;

  // The status record as it stands between two reads.
  FileSnapshot status = ReadWholeFile(input.StatusPath);
  seen.Progress.push_back({request->HandedOut, status.Exists, status.Content});

  // With FailReadAt 12000 and deliveries of 4000, three full reads succeed and the fourth fails
  // here.
  if (request->HandedOut >= input.FailReadAt) {
    *size = 0;
    SetLastError(ERROR_NETNAME_DELETED);
    return FALSE;
  }
  DWORD n = std::min(asked, rest);
  // The failing read comes exactly after FailReadAt bytes.
  if (input.FailReadAt != 0xFFFFFFFF) n = std::min(n, input.FailReadAt - request->HandedOut);
  if (!input.Deliveries.empty()) {
    // The index advances even when the entry is 0, which sets no limit for that read.
    DWORD planned = input.Deliveries[request->NextDelivery++ % input.Deliveries.size()];
    if (planned && planned < n) n = planned;
  }
  std::copy_n(input.Body.data() + request->HandedOut, n, static_cast<char*>(buffer));
  request->HandedOut += n;
  // Includes the preloaded bytes, as HandedOut starts from them.
  seen.Delivered = request->HandedOut;
  *size = n;
  return TRUE;
}

BOOL WINAPI WriteClientCall(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD flags) {
  HostedRequest* request = FromConnection(connection);
  Observation& seen = request->Seen;
  seen.WriteClientCalls++;
  seen.WriteClientFlags = flags;
  seen.Response.append(static_cast<const char*>(buffer), *bytes);
  // The snapshots and the pause belong to the first write; later ones are only counted and
  // appended.
  if (seen.WriteClientCalls > 1) return TRUE;

  request->RedirectAt = NowMs();
  // The request is still inside the extension: its document must be there.
  seen.DocumentAtRedirect = ReadWholeFile(request->Input->DocumentPath);
  seen.StatusAtRedirect = ReadWholeFile(request->Input->StatusPath);
  if (!request->Input->WatchPause) return TRUE;
  // What the files show half-way through the pause that follows.
  const double at = request->RedirectAt + 1500;
  // The raw pointer stays valid because Serve joins this thread before its request goes out of
  // scope. The thread writes two fields of Seen that no callback touches.
  request->PauseWatch = std::thread([request, at] {
    double wait = at - NowMs();
    // If the moment has already passed, a negative value must not be converted to DWORD.
    if (wait > 0) Sleep(static_cast<DWORD>(wait));
    request->Seen.StatusInPause = ReadWholeFile(request->Input->StatusPath);
    request->Seen.DocumentInPause = FileExists(request->Input->DocumentPath);
  });
  return TRUE;
}

// Refuses, but leaves a trace: ServesRow expects this list to be empty.
BOOL WINAPI GetServerVariableCall(HCONN connection, LPSTR name, LPVOID, LPDWORD) {
  FromConnection(connection)->Seen.OtherHostCalls.push_back(std::string("GetServerVariable ") + (name ? name : ""));
  SetLastError(ERROR_INVALID_INDEX);
  return FALSE;
}

BOOL WINAPI ServerSupportFunctionCall(HCONN connection, DWORD request, LPVOID, LPDWORD, LPDWORD) {
  char text[64];
  std::snprintf(text, sizeof text, "ServerSupportFunction %lu", static_cast<unsigned long>(request));
  FromConnection(connection)->Seen.OtherHostCalls.push_back(text);
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

void JobStarts() {
  // Null when the job starts on a thread that serves no request; such a start is not recorded.
  HostedRequest* request = ServedHere;
  if (!request) return;
  request->Seen.JobStarted = true;
  request->Seen.StatusAtJob = ReadWholeFile(request->Input->StatusPath);
}

template <typename T>
bool Find(HMODULE module, const char* name, T& call) {
  // T is deduced from the member passed in, so each pointer gets its declared type; a missing
  // export stores null.
  call = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return call != nullptr;
}

}  // namespace

double NowMs() {
  // Initialised once, even when several threads ask for the time first.
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1000.0 / frequency;
}

Extension& TheExtension() {
  static Extension extension;
  return extension;
}

std::string Extension::Load() {
  char folder[MAX_PATH];
  // Cuts the program's path after its last backslash, so that a DLL name can be appended directly.
  DWORD length = GetModuleFileNameA(nullptr, folder, sizeof folder);
  while (length > 0 && folder[length - 1] != '\\') --length;
  folder[length] = '\0';
  std::string path = std::string(folder) + "tormalin.dll";
  Module = LoadLibraryA(path.c_str());
  if (!Module) return "LoadLibrary(" + path + ") failed with " + std::to_string(GetLastError());
  if (!Find(Module, "GetExtensionVersion", GetExtensionVersion) ||
      !Find(Module, "HttpExtensionProc", HttpExtensionProc) || !Find(Module, "TerminateExtension", TerminateExtension))
    return "tormalin.dll lacks an entry point";

  // Looks the double up without loading it: it has to be there already, brought in by
  // tormalin.dll.
  Service = GetModuleHandleA("winfax.dll");
  if (!Service) return "tormalin.dll was loaded without winfax.dll";
  char servicePath[MAX_PATH];
  GetModuleFileNameA(Service, servicePath, sizeof servicePath);
  // Windows paths ignore case, hence the comparison without it.
  if (lstrcmpiA(servicePath, (std::string(folder) + "winfax.dll").c_str()) != 0)
    return std::string("winfax.dll came from ") + servicePath + ", not the double beside the test";
  if (!Find(Service, "DoubleWatchFrees", WatchFrees) || !Find(Service, "DoubleAddScript", AddScript) ||
      !Find(Service, "DoubleSetJobObserver", SetJobObserver) ||
      !Find(Service, "DoubleSubmittedDocument", SubmittedDocument) || !Find(Service, "DoublePostStray", PostStray) ||
      !Find(Service, "DoubleWaitPosted", WaitPosted) || !Find(Service, "DoubleReadLedger", ReadLedger) ||
      !Find(Service, "DoubleFaults", Faults) || !Find(Service, "DoublePortClosed", PortClosed))
    return "winfax.dll is not the test's double";
  if (!WatchFrees(Module)) return "tormalin.dll does not import kernel32's LocalFree";
  return "";
}

DoubleLedger Extension::Ledger() const {
  DoubleLedger ledger{};
  ReadLedger(&ledger);
  return ledger;
}

std::string Extension::FaultText() const {
  // One buffer shared by all callers, so calls must not overlap; the result is a copy.
  static char text[16384];
  Faults(text, sizeof text);
  return text;
}

void ObserveJobStarts() { TheExtension().SetJobObserver(&JobStarts); }

Observation Serve(const RequestInput& input) {
  HostedRequest request{};
  request.Input = &input;
  // The block wants a writable, NUL-terminated string, so the query is copied instead of pointing
  // into the const input.
  request.Query.assign(input.Query.begin(), input.Query.end());
  request.Query.push_back('\0');
  request.ContentType = input.ContentType;
  // A preload larger than the body means all of it: 49152 against a 3000-byte body leaves nothing
  // for ReadClient.
  DWORD preloaded = std::min<DWORD>(input.Preloaded, static_cast<DWORD>(input.Body.size()));
  request.Preload.assign(input.Body.begin(), input.Body.begin() + preloaded);
  request.HandedOut = preloaded;

  static char method[] = "POST";
  static char empty[] = "";
  EXTENSION_CONTROL_BLOCK& block = request.Block;
  block.cbSize = sizeof block;
  block.dwVersion = MAKELONG(HSE_VERSION_MINOR, HSE_VERSION_MAJOR);
  block.ConnID = &request;
  block.lpszMethod = method;
  block.lpszQueryString = request.Query.data();
  block.lpszPathInfo = empty;
  block.lpszPathTranslated = empty;
  block.cbTotalBytes = static_cast<DWORD>(input.Body.size());
  block.cbAvailable = preloaded;
  block.lpbData = request.Preload.empty() ? nullptr : request.Preload.data();
  block.lpszContentType = request.ContentType.data();
  block.GetServerVariable = &GetServerVariableCall;
  block.WriteClient = &WriteClientCall;
  block.ReadClient = &ReadClientCall;
  block.ServerSupportFunction = &ServerSupportFunctionCall;

  // Must be set before the call, as every callback checks against it. Once it is cleared, a late
  // callback on this thread aborts.
  ServedHere = &request;
  const double start = NowMs();
  request.Seen.Result = TheExtension().HttpExtensionProc(&block);
  // Taken before the join below, so that waiting for the watcher does not count as time in the
  // extension.
  const double end = NowMs();
  ServedHere = nullptr;

  request.Seen.CallMs = end - start;
  if (request.RedirectAt >= 0) request.Seen.RedirectToReturnMs = end - request.RedirectAt;
  if (request.PauseWatch.joinable()) request.PauseWatch.join();
  request.Seen.StatusAfter = FileExists(input.StatusPath);
  request.Seen.DocumentAfter = FileExists(input.DocumentPath);
  return request.Seen;
}

// Exists is false whenever the file can't be opened, whatever the cause. An empty file gives
// Exists with no content, and a read error ends the content early.
FileSnapshot ReadWholeFile(const std::string& path) {
  FileSnapshot snapshot;
  // Others may hold the file open for writing while it is read.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return snapshot;
  snapshot.Exists = true;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) snapshot.Content.append(buffer, got);
  CloseHandle(file);
  return snapshot;
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Each entry also carries the low half of the last write time, so rewriting a file at the same
// size still changes the list.
std::vector<std::string> ListWorkingDirectory() {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((std::string(WorkingDirectory) + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = found.cFileName;
    // In a do-while loop this still runs the condition, which fetches the next entry.
    if (name == "." || name == "..") continue;
    names.push_back(name + " " + std::to_string(found.nFileSizeLow) + " " +
                    std::to_string(found.ftLastWriteTime.dwLowDateTime));
  } while (FindNextFileA(search, &found));
  FindClose(search);
  // The search promises no order, and callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace wintest
