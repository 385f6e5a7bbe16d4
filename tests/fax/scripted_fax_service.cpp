/*
 * Answers the Fax* calls from one process-wide object that tests script beforehand and question
 * afterwards. Script, records, handles and queued statuses share one mutex: a Fax* definition
 * takes it first and then uses the Locked helpers, which expect it held. FaxInitializeEventQueue
 * must succeed before events can be posted, since it supplies the completion port. PostLocked then
 * puts a status entry at the tail of the device's queue and an event record on the port, and
 * FaxOpenPort and FaxGetDeviceStatusA take entries from the head. Wrong use by the caller is noted
 * for Faults() and mostly does not stop the call.
 */
#include "tests/fax/scripted_fax_service.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/testing.h"

namespace faxtest {

namespace {

// Compared by value and not dereferenced. Port handles start at 0x10001, so the two kinds cannot
// be mistaken for each other.
HANDLE const ServerHandle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5E5));
constexpr DWORD DefaultJobId = 17;
constexpr DWORD HostileLastError = 0xBADF;

// Every open gives a handle of its own: one device may be open several times.
HANDLE NewPortHandle(std::uintptr_t& opened) { return reinterpret_cast<HANDLE>(0x10000 + ++opened); }

// The events whose handling reads the device status; each carries its own
// status, as the real client keeps it "as of the event".
bool CarriesStatus(DWORD eventId) {
  // An event outside this set, such as FEI_COMPLETED, queues no status. A client that reads one
  // after it would take the entry of a later event on that device.
  static const std::set<DWORD> withStatus{FEI_DIALING,  FEI_SENDING,     FEI_RECEIVING,    FEI_BUSY,
                                          FEI_NO_ANSWER, FEI_BAD_ADDRESS, FEI_NO_DIAL_TONE, FEI_DISCONNECTED,
                                          FEI_FATAL_ERROR, FEI_MODEM_POWERED_ON, FEI_IDLE, FEI_JOB_QUEUED};
  return withStatus.count(eventId) != 0;
}

std::string Text(const char* text) { return text ? text : "(null)"; }

// The bytes of "c:\\..." below the folder that stands as drive C.
std::string ReadBelow(const std::string& driveC, const char* windowsPath) {
  std::string path = windowsPath ? windowsPath : "";
  // The length is tested first so that the two index reads stay in range. Failures come back as
  // marker text, which then shows up in Documents() in place of the bytes.
  if (path.size() < 3 || (path[0] != 'c' && path[0] != 'C') || path[1] != ':') return "<not on drive C>";
  std::string local = driveC;
  // Starting at 2 drops "C:" but keeps the separator: with driveC "/tmp/c", "C:\docs\a.tif"
  // becomes "/tmp/c/docs/a.tif".
  for (std::size_t i = 2; i < path.size(); ++i) local += path[i] == '\\' ? '/' : path[i];
  std::FILE* file = std::fopen(local.c_str(), "rb");
  if (!file) return "<missing>";
  std::string bytes;
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, n);
  std::fclose(file);
  return bytes;
}

}  // namespace

ScriptedFaxService& ScriptedFaxService::Get() {
  static ScriptedFaxService service;
  return service;
}

void ScriptedFaxService::Reset() {
  std::lock_guard<std::mutex> guard(Lock);
  // Queued statuses were not handed to a client, so they are freed here. This must run before
  // Buffers is cleared, because FreeLocked frees just what Buffers still lists.
  for (auto& [device, entries] : StatusByDevice)
    for (StatusEntry& entry : entries)
      if (entry.Status) FreeLocked(entry.Status);
  StatusByDevice.clear();
  CallLog.clear();
  Misuse.clear();
  Failures.clear();
  JobIds.clear();
  SubmitEvents.clear();
  Buffers.clear();
  // PortsOpened is not set back, so a port handle kept from before the reset cannot match one
  // opened after it.
  Ports.clear();
  Port = nullptr;
  DocumentsDrive.clear();
  SubmittedDocuments.clear();
}

void ScriptedFaxService::KeepDocuments(const std::string& driveC) {
  std::lock_guard<std::mutex> guard(Lock);
  DocumentsDrive = driveC;
}

std::vector<std::string> ScriptedFaxService::Documents() const {
  std::lock_guard<std::mutex> guard(Lock);
  return SubmittedDocuments;
}

// The failure stays until Reset, and a second call for the same name replaces the error. Port
// opens and status reads do not look here; they are scripted per event with PortOpens and
// StatusReadable.
void ScriptedFaxService::Fail(const std::string& function, DWORD error) {
  std::lock_guard<std::mutex> guard(Lock);
  Failures[function] = error;
}

void ScriptedFaxService::AssignJobId(const std::string& recipient, DWORD jobId) {
  std::lock_guard<std::mutex> guard(Lock);
  JobIds[recipient] = jobId;
}

// The list is not used up: a second submission to the same recipient plays the same events again.
void ScriptedFaxService::OnSubmit(const std::string& recipient, std::vector<ScriptedEvent> events) {
  std::lock_guard<std::mutex> guard(Lock);
  SubmitEvents[recipient] = std::move(events);
}

void ScriptedFaxService::Post(const std::vector<ScriptedEvent>& events) {
  std::lock_guard<std::mutex> guard(Lock);
  for (const ScriptedEvent& event : events) PostLocked(event, event.JobId);
}

std::vector<std::string> ScriptedFaxService::Calls() const {
  std::lock_guard<std::mutex> guard(Lock);
  return CallLog;
}

bool ScriptedFaxService::WaitForCalls(const std::string& prefix, std::size_t count) {
  std::unique_lock<std::mutex> guard(Lock);
  // The wait releases the lock, so other threads can go on recording calls. The count covers the
  // whole log since Reset: prefix "FaxClose" counts both "FaxClose server" and "FaxClose port 1",
  // and an already reached count returns at once.
  return CallMade.wait_for(guard, std::chrono::seconds(20), [&] {
    std::size_t seen = 0;
    for (const std::string& call : CallLog)
      if (call.rfind(prefix, 0) == 0) ++seen;
    return seen >= count;
  });
}

std::size_t ScriptedFaxService::OutstandingBuffers() const {
  std::lock_guard<std::mutex> guard(Lock);
  std::size_t queued = 0;
  for (const auto& [device, entries] : StatusByDevice)
    for (const StatusEntry& entry : entries)
      if (entry.Status) ++queued;
  // Buffers also lists statuses still waiting in the queues, which no client has to free yet. With
  // two queued, one status handed out and one pair of job parameters and cover page, that is 5 - 2
  // = 3.
  return Buffers.size() - queued;
}

std::size_t ScriptedFaxService::OpenPorts() const {
  std::lock_guard<std::mutex> guard(Lock);
  return Ports.size();
}

std::vector<std::string> ScriptedFaxService::Faults() const {
  std::lock_guard<std::mutex> guard(Lock);
  return Misuse;
}

void ScriptedFaxService::RecordLocked(std::string call) {
  CallLog.push_back(std::move(call));
  CallMade.notify_all();
}

bool ScriptedFaxService::ShouldFailLocked(const std::string& function, DWORD* error) const {
  auto found = Failures.find(function);
  if (found == Failures.end()) return false;
  *error = found->second;
  return true;
}

void ScriptedFaxService::PostLocked(const ScriptedEvent& event, DWORD jobId) {
  // Returning before the status is queued keeps the device's queue free of an entry whose event
  // was not sent.
  if (!Port) {
    Misuse.push_back("event posted without an event queue");
    return;
  }
  if (CarriesStatus(event.EventId)) {
    // An unreadable status still gets an entry, with a null Status, so that later reads on the
    // device stay in step with their events.
    StatusByDevice[event.DeviceId].push_back(
        {event.PortOpens, event.StatusReadable, event.StatusReadable ? NewStatusLocked(event) : nullptr});
  }
  // The service's own calls of the platform may meet a fault that a test
  // planned for the extension's calls; the service tries again, as a
  // service does, so that no event is lost to it.
  FAX_EVENT* record = nullptr;
  for (int attempt = 0; attempt < 3 && !record; ++attempt)
    record = static_cast<FAX_EVENT*>(LocalAlloc(LPTR, sizeof(FAX_EVENT)));
  if (!record) {
    Misuse.push_back("no memory for an event");
    return;
  }
  record->SizeOfStruct = sizeof(FAX_EVENT);
  record->DeviceId = event.DeviceId;
  record->EventId = event.EventId;
  record->JobId = jobId;
  bool posted = false;
  // The record travels as the completion's overlapped pointer. Once posted it belongs to whoever
  // takes it off the port; it is freed here just when posting fails.
  for (int attempt = 0; attempt < 3 && !posted; ++attempt)
    posted = PostQueuedCompletionStatus(Port, 0, 0, reinterpret_cast<LPOVERLAPPED>(record)) != FALSE;
  if (!posted) {
    LocalFree(record);
    Misuse.push_back("an event could not be posted");
  }
}

FAX_DEVICE_STATUS* ScriptedFaxService::NewStatusLocked(const ScriptedEvent& event) {
  // One allocation holds the record and its text, as the client's do.
  std::size_t textSize = event.PhoneNumber ? event.PhoneNumber->size() + 1 : 0;
  // For "5550100" textSize is 8, the terminating zero included, and the text starts right behind
  // the record, so one free releases both. Without a number, the zeroed memory leaves PhoneNumber
  // null.
  char* block = static_cast<char*>(std::calloc(1, sizeof(FAX_DEVICE_STATUS) + textSize));
  auto* status = reinterpret_cast<FAX_DEVICE_STATUS*>(block);
  status->SizeOfStruct = sizeof(FAX_DEVICE_STATUS);
  status->DeviceId = event.DeviceId;
  status->CurrentPage = event.CurrentPage;
  status->TotalPages = event.TotalPages;
  if (event.PhoneNumber) {
    char* text = block + sizeof(FAX_DEVICE_STATUS);
    std::memcpy(text, event.PhoneNumber->c_str(), textSize);
    status->PhoneNumber = text;
  }
  Buffers.insert(status);
  return status;
}

void ScriptedFaxService::FreeLocked(void* buffer) {
  // A pointer freed twice is no longer listed the second time, so it is noted as misuse and does
  // not reach free().
  if (Buffers.erase(buffer) == 0) {
    Misuse.push_back("FaxFreeBuffer of a buffer not handed out");
    return;
  }
  std::free(buffer);
}

}  // namespace faxtest

using faxtest::ScriptedFaxService;

namespace {
using tormalin::testing::Call;

// A call the test scripted to fail, or one that the platform's fault
// injection fails (the calls are counted as the platform's fax client counts
// them): it leaves the thread's last error as the real call would.
bool FailsAsScripted(const ScriptedFaxService& s, const std::string& function, Call call) {
  DWORD error = 0;
  // The planned platform fault is asked first, and the script just when there is none. If neither
  // applies, the thread's last error is left as it was.
  if (!tormalin::testing::ShouldFail(call, nullptr, &error) && !s.ShouldFailLocked(function, &error)) return false;
  SetLastError(error);
  return true;
}
}  // namespace

extern "C" {

BOOL WINAPI FaxConnectFaxServerA(LPCSTR machineName, HANDLE* faxHandle) {
  auto& s = ScriptedFaxService::Get();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.RecordLocked("FaxConnectFaxServerA " + faxtest::Text(machineName));
  if (FailsAsScripted(s, "FaxConnectFaxServerA", Call::FaxConnectFaxServerA)) return FALSE;
  *faxHandle = faxtest::ServerHandle;
  return TRUE;
}

BOOL WINAPI FaxClose(HANDLE faxHandle) {
  auto& s = ScriptedFaxService::Get();
  std::lock_guard<std::mutex> guard(s.Lock);
  if (faxHandle == faxtest::ServerHandle) {
    s.RecordLocked("FaxClose server");
  } else if (auto port = s.Ports.find(faxHandle); port != s.Ports.end()) {
    s.RecordLocked("FaxClose port " + std::to_string(port->second));
    // Erasing comes after the log entry, which needs the device number. A second close of the same
    // handle then counts as unknown.
    s.Ports.erase(port);
  } else {
    s.RecordLocked("FaxClose unknown");
    s.Misuse.push_back("FaxClose of an unknown handle");
  }
  return TRUE;
}

BOOL WINAPI FaxInitializeEventQueue(HANDLE faxHandle, HANDLE completionPort, ULONG_PTR completionKey, HWND hWnd,
                                    UINT messageStart) {
  auto& s = ScriptedFaxService::Get();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.RecordLocked("FaxInitializeEventQueue key=" + std::to_string(completionKey) +
                 (hWnd ? " window" : "") + " base=" + std::to_string(messageStart));
  if (faxHandle != faxtest::ServerHandle) {
    s.Misuse.push_back("FaxInitializeEventQueue without the server handle");
  }
  if (FailsAsScripted(s, "FaxInitializeEventQueue", Call::FaxInitializeEventQueue)) return FALSE;
  // Key, window and message base are merely logged. The port is stored after the failure check, so
  // a failed call leaves the earlier port, if there was one, in use.
  s.Port = completionPort;
  return TRUE;
}

BOOL WINAPI FaxCompleteJobParamsA(PFAX_JOB_PARAMA* jobParams, PFAX_COVERPAGE_INFOA* coverpageInfo) {
  auto& s = ScriptedFaxService::Get();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.RecordLocked("FaxCompleteJobParamsA");
  if (FailsAsScripted(s, "FaxCompleteJobParamsA", Call::FaxCompleteJobParamsA)) return FALSE;
  auto* params = static_cast<FAX_JOB_PARAMA*>(std::calloc(1, sizeof(FAX_JOB_PARAMA)));
  params->SizeOfStruct = sizeof(FAX_JOB_PARAMA);
  // A literal, not a buffer of its own: the caller may point the field elsewhere without freeing
  // it. A caller that forgets to do so shows up in the call log under this recipient.
  params->RecipientNumber = "default-recipient";
  auto* cover = static_cast<FAX_COVERPAGE_INFOA*>(std::calloc(1, sizeof(FAX_COVERPAGE_INFOA)));
  cover->SizeOfStruct = sizeof(FAX_COVERPAGE_INFOA);
  // Both are registered separately, so each needs its own FaxFreeBuffer.
  s.Buffers.insert(params);
  s.Buffers.insert(cover);
  *jobParams = params;
  *coverpageInfo = cover;
  return TRUE;
}

BOOL WINAPI FaxSendDocumentA(HANDLE faxHandle, LPCSTR fileName, PFAX_JOB_PARAMA jobParams,
                             const FAX_COVERPAGE_INFOA* coverpageInfo, LPDWORD faxJobId) {
  auto& s = ScriptedFaxService::Get();
  std::lock_guard<std::mutex> guard(s.Lock);
  std::string recipient = faxtest::Text(jobParams ? jobParams->RecipientNumber : nullptr);
  s.RecordLocked("FaxSendDocumentA " + faxtest::Text(fileName) + " to " + recipient +
                 (coverpageInfo ? " with cover page" : ""));
  if (faxHandle != faxtest::ServerHandle) s.Misuse.push_back("FaxSendDocumentA without the server handle");
  // Parameters must come from FaxCompleteJobParamsA and not be freed yet; a structure the caller
  // built itself is reported, but the submission goes on.
  if (!jobParams || !s.Buffers.count(jobParams)) s.Misuse.push_back("FaxSendDocumentA without job parameters");
  if (!s.DocumentsDrive.empty()) s.SubmittedDocuments.push_back(faxtest::ReadBelow(s.DocumentsDrive, fileName));

  auto found = s.JobIds.find(recipient);
  DWORD jobId = found != s.JobIds.end() ? found->second : faxtest::DefaultJobId;
  // A fast service posts the first events before the caller has the job id.
  auto events = s.SubmitEvents.find(recipient);
  // With job id 42 assigned to the recipient, an event marked SubmittedJob is posted for job 42,
  // while one scripted with JobId 99 keeps 99.
  if (events != s.SubmitEvents.end())
    for (const faxtest::ScriptedEvent& event : events->second)
      s.PostLocked(event, event.JobId == faxtest::SubmittedJob ? jobId : event.JobId);

  // Checked last, so a submission scripted to fail has already been logged, had its document kept
  // and posted its events.
  if (FailsAsScripted(s, "FaxSendDocumentA", Call::FaxSendDocumentA)) return FALSE;
  *faxJobId = jobId;
  return TRUE;
}

void WINAPI FaxFreeBuffer(LPVOID buffer) {
  auto& s = ScriptedFaxService::Get();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.RecordLocked("FaxFreeBuffer");
  s.FreeLocked(buffer);
  SetLastError(faxtest::HostileLastError);
}

BOOL WINAPI FaxOpenPort(HANDLE faxHandle, DWORD deviceId, DWORD flags, HANDLE* faxPortHandle) {
  auto& s = ScriptedFaxService::Get();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.RecordLocked("FaxOpenPort " + std::to_string(deviceId) + " flags=" + std::to_string(flags));
  if (faxHandle != faxtest::ServerHandle) s.Misuse.push_back("FaxOpenPort without the server handle");
  auto& entries = s.StatusByDevice[deviceId];
  DWORD planned = 0;
  const bool faulted = tormalin::testing::ShouldFail(Call::FaxOpenPort, nullptr, &planned);
  if (faulted || (!entries.empty() && !entries.front().PortOpens)) {
    // A failed open means no status read follows for this event, so its entry is dropped here;
    // otherwise the next event would be answered with this one's status. A successful open leaves
    // the entry for FaxGetDeviceStatusA.
    if (!entries.empty()) {
      if (entries.front().Status) s.FreeLocked(entries.front().Status);
      entries.pop_front();
    }
    SetLastError(faulted ? planned : ERROR_BAD_UNIT);
    return FALSE;
  }
  *faxPortHandle = faxtest::NewPortHandle(s.PortsOpened);
  s.Ports[*faxPortHandle] = deviceId;
  return TRUE;
}

BOOL WINAPI FaxGetDeviceStatusA(HANDLE faxPortHandle, PFAX_DEVICE_STATUSA* deviceStatus) {
  auto& s = ScriptedFaxService::Get();
  std::lock_guard<std::mutex> guard(s.Lock);
  auto port = s.Ports.find(faxPortHandle);
  if (port == s.Ports.end()) {
    s.Misuse.push_back("FaxGetDeviceStatusA on a port not open");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD device = port->second;
  s.RecordLocked("FaxGetDeviceStatusA " + std::to_string(device));
  auto& entries = s.StatusByDevice[device];
  DWORD planned = 0;
  if (tormalin::testing::ShouldFail(Call::FaxGetDeviceStatusA, nullptr, &planned)) {
    // The failed read uses up its entry, as a successful one would, and frees the status that the
    // client will not receive.
    if (!entries.empty()) {
      if (entries.front().Status) s.FreeLocked(entries.front().Status);
      entries.pop_front();
    }
    SetLastError(planned);
    return FALSE;
  }
  if (entries.empty()) {
    // A status read without an event that carries one.
    faxtest::ScriptedEvent plain;
    plain.DeviceId = device;
    *deviceStatus = s.NewStatusLocked(plain);
    return TRUE;
  }
  // Copied before the pop, which destroys the element. The status leaves the queue but stays in
  // Buffers, so it counts as outstanding until the client frees it.
  faxtest::ScriptedFaxService::StatusEntry entry = entries.front();
  entries.pop_front();
  if (!entry.StatusReadable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *deviceStatus = entry.Status;
  return TRUE;
}

}  // extern "C"
