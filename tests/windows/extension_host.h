// The web server side of the 32-bit Windows test: loads tormalin.dll the way
// the web server does (LoadLibrary, the three entry points by name), serves
// one request through HttpExtensionProc with an EXTENSION_CONTROL_BLOCK of
// mingw's <httpext.h>, and records what the extension did with it and what
// the working directory held at the moments that matter.
#pragma once

#include <windows.h>
#include <httpext.h>

#include <string>
#include <vector>

#include "tests/windows/winfax_double.h"

namespace wintest {

inline constexpr char WorkingDirectory[] = "c:\\winnt\\temp\\";
inline constexpr char ActivityLog[] = "c:\\winnt\\temp\\Tormalin.log";

// The loaded extension and the fax service double it imports.
struct Extension {
  HMODULE Module = nullptr;
  PFN_GETEXTENSIONVERSION GetExtensionVersion = nullptr;
  PFN_HTTPEXTENSIONPROC HttpExtensionProc = nullptr;
  PFN_TERMINATEEXTENSION TerminateExtension = nullptr;

  HMODULE Service = nullptr;  // winfax.dll, the double
  DoubleWatchFreesCall WatchFrees = nullptr;
  DoubleAddScriptCall AddScript = nullptr;
  DoubleSetJobObserverCall SetJobObserver = nullptr;
  DoubleSubmittedDocumentCall SubmittedDocument = nullptr;
  DoublePostStrayCall PostStray = nullptr;
  DoubleWaitPostedCall WaitPosted = nullptr;
  DoubleReadLedgerCall ReadLedger = nullptr;
  DoubleFaultsCall Faults = nullptr;
  DoublePortClosedCall PortClosed = nullptr;

  // Loads tormalin.dll from the test program's folder; the empty text on
  // success, else what is missing.
  std::string Load();
  DoubleLedger Ledger() const;
  std::string FaultText() const;
};

Extension& TheExtension();

// What a request sends.
struct RequestInput {
  std::string Query;
  std::string ContentType;
  std::string Body;
  DWORD Preloaded = 0;  // body bytes in lpbData
  // Bytes handed out by successive ReadClient calls, in turn (each at most
  // what was asked); empty: as many as asked.
  std::vector<DWORD> Deliveries;
  // ReadClient fails once this many body bytes have been handed out.
  DWORD FailReadAt = 0xFFFFFFFF;
  // Looks at the files 1500 ms into the pause after the redirect.
  bool WatchPause = true;
  // Where the extension is expected to keep the request's files.
  std::string StatusPath;
  std::string DocumentPath;
};

// The session status file as seen when ReadClient was called.
struct ProgressSnapshot {
  DWORD ReceivedBefore;  // body bytes the host had handed out before this call
  bool Exists;
  std::string Content;
};

// A file as seen at one moment: missing, or its bytes.
struct FileSnapshot {
  bool Exists = false;
  std::string Content;
};

struct Observation {
  DWORD Result = 0;
  std::string Response;
  unsigned WriteClientCalls = 0;
  DWORD WriteClientFlags = 0;
  std::vector<DWORD> Asked;  // the size of every ReadClient call
  DWORD Delivered = 0;
  bool AskedBeyondBody = false;
  std::vector<ProgressSnapshot> Progress;
  bool JobStarted = false;  // the fax service was asked for job parameters
  FileSnapshot StatusAtJob;  // then
  FileSnapshot DocumentAtRedirect;
  FileSnapshot StatusAtRedirect;
  FileSnapshot StatusInPause;  // 1500 ms after the redirect
  bool DocumentInPause = false;
  double RedirectToReturnMs = -1;
  double CallMs = 0;
  bool StatusAfter = false;  // the files exist after the call returned
  bool DocumentAfter = false;
  std::vector<std::string> OtherHostCalls;  // GetServerVariable, ServerSupportFunction
};

// Serves the request on the calling thread through HttpExtensionProc.
Observation Serve(const RequestInput& input);

// Installs the fax service's observer that reports job starts to the request
// being served on the same thread.
void ObserveJobStarts();

FileSnapshot ReadWholeFile(const std::string& path);
bool FileExists(const std::string& path);
// "name size" per file of the working directory, sorted.
std::vector<std::string> ListWorkingDirectory();
double NowMs();

}  // namespace wintest
