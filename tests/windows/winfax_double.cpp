// The fax service double of the 32-bit Windows test (see winfax_double.h).
// Built into winfax.dll from platform/winfax.def with --kill-at, so that it
// exports the fax calls under the plain names the platform's DLL has.
#include "tests/windows/winfax_double.h"

#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- Records as the fax service lays them out on 32-bit Windows ----
// Declared here from the service's documentation, not taken from the
// extension's platform/faxapi.h: a field out of place on either side shows.

struct WireFaxEvent {
  DWORD SizeOfStruct;
  FILETIME TimeStamp;
  DWORD DeviceId;
  DWORD EventId;
  DWORD JobId;
};
// FILETIME is two DWORDs aligned to 4, so it sits at offset 4 without padding: 4 + 8 + 3 * 4 = 24.
static_assert(sizeof(WireFaxEvent) == 24, "FAX_EVENT is 24 bytes");
static_assert(offsetof(WireFaxEvent, SizeOfStruct) == 0, "FAX_EVENT.SizeOfStruct");
static_assert(offsetof(WireFaxEvent, TimeStamp) == 4, "FAX_EVENT.TimeStamp");
static_assert(offsetof(WireFaxEvent, DeviceId) == 12, "FAX_EVENT.DeviceId");
static_assert(offsetof(WireFaxEvent, EventId) == 16, "FAX_EVENT.EventId");
static_assert(offsetof(WireFaxEvent, JobId) == 20, "FAX_EVENT.JobId");

// The offsets below hold only in a 32-bit build, where a pointer takes 4 bytes: the size field and
// seven strings end at 32, the 16 bytes of SYSTEMTIME run from 36 to 52, and three reserved DWORDs
// after 68 end at 80.
struct WireJobParam {
  DWORD SizeOfStruct;
  LPCSTR RecipientNumber;
  LPCSTR RecipientName;
  LPCSTR Tsid;
  LPCSTR SenderName;
  LPCSTR SenderCompany;
  LPCSTR SenderDept;
  LPCSTR BillingCode;
  DWORD ScheduleAction;
  SYSTEMTIME ScheduleTime;
  DWORD DeliveryReportType;
  LPCSTR DeliveryReportAddress;
  LPCSTR DocumentName;
  DWORD CallHandle;
  DWORD Reserved[3];
};
static_assert(sizeof(WireJobParam) == 80, "FAX_JOB_PARAM is 80 bytes");
static_assert(offsetof(WireJobParam, RecipientNumber) == 4, "FAX_JOB_PARAM.RecipientNumber");
static_assert(offsetof(WireJobParam, RecipientName) == 8, "FAX_JOB_PARAM.RecipientName");
static_assert(offsetof(WireJobParam, Tsid) == 12, "FAX_JOB_PARAM.Tsid");
static_assert(offsetof(WireJobParam, SenderName) == 16, "FAX_JOB_PARAM.SenderName");
static_assert(offsetof(WireJobParam, BillingCode) == 28, "FAX_JOB_PARAM.BillingCode");
static_assert(offsetof(WireJobParam, ScheduleAction) == 32, "FAX_JOB_PARAM.ScheduleAction");
static_assert(offsetof(WireJobParam, ScheduleTime) == 36, "FAX_JOB_PARAM.ScheduleTime");
static_assert(offsetof(WireJobParam, DeliveryReportType) == 52, "FAX_JOB_PARAM.DeliveryReportType");
static_assert(offsetof(WireJobParam, DeliveryReportAddress) == 56, "FAX_JOB_PARAM.DeliveryReportAddress");
static_assert(offsetof(WireJobParam, DocumentName) == 60, "FAX_JOB_PARAM.DocumentName");
static_assert(offsetof(WireJobParam, CallHandle) == 64, "FAX_JOB_PARAM.CallHandle");
static_assert(offsetof(WireJobParam, Reserved) == 68, "FAX_JOB_PARAM.Reserved");

// The two arrays stand for runs of string fields that follow each other: 13 pointers from 12 end
// at 64, nine more end at 100.
struct WireCoverPage {
  DWORD SizeOfStruct;
  LPCSTR CoverPageName;
  BOOL UseServerCoverPage;
  LPCSTR Recipient[13];  // RecName ... RecOfficePhone
  LPCSTR Sender[9];      // SdrName ... SdrOfficePhone
  LPCSTR Note;
  LPCSTR Subject;
  SYSTEMTIME TimeSent;
  DWORD PageCount;
};
static_assert(sizeof(WireCoverPage) == 128, "FAX_COVERPAGE_INFO is 128 bytes");
static_assert(offsetof(WireCoverPage, CoverPageName) == 4, "FAX_COVERPAGE_INFO.CoverPageName");
static_assert(offsetof(WireCoverPage, UseServerCoverPage) == 8, "FAX_COVERPAGE_INFO.UseServerCoverPage");
static_assert(offsetof(WireCoverPage, Recipient) == 12, "FAX_COVERPAGE_INFO.RecName");
static_assert(offsetof(WireCoverPage, Sender) == 64, "FAX_COVERPAGE_INFO.SdrName");
static_assert(offsetof(WireCoverPage, Note) == 100, "FAX_COVERPAGE_INFO.Note");
static_assert(offsetof(WireCoverPage, Subject) == 104, "FAX_COVERPAGE_INFO.Subject");
static_assert(offsetof(WireCoverPage, TimeSent) == 108, "FAX_COVERPAGE_INFO.TimeSent");
static_assert(offsetof(WireCoverPage, PageCount) == 124, "FAX_COVERPAGE_INFO.PageCount");

// Eighteen 4-byte fields and two FILETIMEs of 8 bytes make the 88 bytes checked below.
struct WireDeviceStatus {
  DWORD SizeOfStruct;
  LPCSTR CallerId;
  LPCSTR Csid;
  DWORD CurrentPage;
  DWORD DeviceId;
  LPCSTR DeviceName;
  LPCSTR DocumentName;
  DWORD JobType;
  LPCSTR PhoneNumber;
  LPCSTR RoutingString;
  LPCSTR SenderName;
  LPCSTR RecipientName;
  DWORD Size;
  FILETIME StartTime;
  DWORD Status;
  LPCSTR StatusString;
  FILETIME SubmittedTime;
  DWORD TotalPages;
  LPCSTR Tsid;
  LPCSTR UserName;
};
static_assert(sizeof(WireDeviceStatus) == 88, "FAX_DEVICE_STATUS is 88 bytes");
static_assert(offsetof(WireDeviceStatus, CallerId) == 4, "FAX_DEVICE_STATUS.CallerId");
static_assert(offsetof(WireDeviceStatus, Csid) == 8, "FAX_DEVICE_STATUS.Csid");
static_assert(offsetof(WireDeviceStatus, CurrentPage) == 12, "FAX_DEVICE_STATUS.CurrentPage");
static_assert(offsetof(WireDeviceStatus, DeviceId) == 16, "FAX_DEVICE_STATUS.DeviceId");
static_assert(offsetof(WireDeviceStatus, DeviceName) == 20, "FAX_DEVICE_STATUS.DeviceName");
static_assert(offsetof(WireDeviceStatus, DocumentName) == 24, "FAX_DEVICE_STATUS.DocumentName");
static_assert(offsetof(WireDeviceStatus, JobType) == 28, "FAX_DEVICE_STATUS.JobType");
static_assert(offsetof(WireDeviceStatus, PhoneNumber) == 32, "FAX_DEVICE_STATUS.PhoneNumber");
static_assert(offsetof(WireDeviceStatus, RoutingString) == 36, "FAX_DEVICE_STATUS.RoutingString");
static_assert(offsetof(WireDeviceStatus, SenderName) == 40, "FAX_DEVICE_STATUS.SenderName");
static_assert(offsetof(WireDeviceStatus, RecipientName) == 44, "FAX_DEVICE_STATUS.RecipientName");
static_assert(offsetof(WireDeviceStatus, Size) == 48, "FAX_DEVICE_STATUS.Size");
static_assert(offsetof(WireDeviceStatus, StartTime) == 52, "FAX_DEVICE_STATUS.StartTime");
static_assert(offsetof(WireDeviceStatus, Status) == 60, "FAX_DEVICE_STATUS.Status");
static_assert(offsetof(WireDeviceStatus, StatusString) == 64, "FAX_DEVICE_STATUS.StatusString");
static_assert(offsetof(WireDeviceStatus, SubmittedTime) == 68, "FAX_DEVICE_STATUS.SubmittedTime");
static_assert(offsetof(WireDeviceStatus, TotalPages) == 76, "FAX_DEVICE_STATUS.TotalPages");
static_assert(offsetof(WireDeviceStatus, Tsid) == 80, "FAX_DEVICE_STATUS.Tsid");
static_assert(offsetof(WireDeviceStatus, UserName) == 84, "FAX_DEVICE_STATUS.UserName");

// The flags FaxOpenPort expects. Other flags are noted as a fault, but the call still goes on.
constexpr DWORD PortOpenQuery = 1;
constexpr DWORD JobTypeSend = 1;
// What FaxOpenPort reports for a device that has had no event yet.
constexpr DWORD ErrorBadUnit = 20;
// How long the service waits for the receiver before it calls that a fault.
constexpr auto ReceiverPatience = std::chrono::seconds(10);

// FPS_* state of a device after an event.
DWORD DeviceStateAfter(DWORD eventId) {
  // Event ids that are not listed leave the device available, which is also the state a new
  // DeviceState starts in.
  switch (eventId) {
    case 1: return 0x20000001;   // dialing
    case 2: return 0x20000002;   // sending
    case 3: return 0x20000004;   // receiving
    case 4: return 0x20000008;   // completed
    case 5: return 0x20000040;   // busy
    case 6: return 0x20000080;   // no answer
    case 7: return 0x20000100;   // bad address
    case 8: return 0x20000200;   // no dial tone
    case 9: return 0x20000400;   // disconnected
    case 10: return 0x20000800;  // fatal error
    case 14: return 0x20020000;  // ringing
    case 15: return 0x20200000;  // aborting
    case 21: return 0x20800000;  // answered
    default: return 0x20100000;  // available
  }
}

// One planned event with its own copy of the phone number. HasPhone keeps a null number apart from
// an empty one, which Phone alone cannot do.
struct EventScript {
  DoubleEvent Event;
  std::string Phone;
  bool HasPhone;
};

// What is to happen to a document sent to Number. A nonzero RefusalError makes the send fail with
// that error and no job comes about; Group 0 means the job runs on its own.
struct Script {
  std::string Number;
  DWORD RefusalError = 0;
  DWORD JobId = 0;
  DWORD Group = 0;
  DWORD GroupSize = 0;
  std::vector<EventScript> Events;
};

// An accepted job. Posted is also the index of the next event in Plan.Events. Last is null when
// the latest post failed, and then the next event has nothing to wait for.
struct Job {
  Script Plan;
  std::size_t Posted = 0;
  void* Last = nullptr;  // the latest event posted, until it is released
};

// A document as it was when it was sent, so that the test can compare it even after the caller has
// deleted the file.
struct Submission {
  std::string Number;
  std::string Path;
  std::string Document;
  bool Taken = false;
};

// What FaxOpenPort and FaxGetDeviceStatusA tell about a device. PostLocked creates the entry with
// the device's first event and overwrites it with each later one, so it shows the latest event
// whichever job that belonged to.
struct DeviceState {
  std::string Phone;
  bool HasPhone = false;
  DWORD CurrentPage = 0;
  DWORD TotalPages = 0;
  DWORD Status = 0x20100000;
  bool PortRefused = false;
  bool StatusRefused = false;
};

// One opened port; its address is the handle the caller gets. A closed port stays in the list with
// Open false, so that a second close can be told from a made-up handle.
struct Port {
  DWORD DeviceId;
  bool Open;
};

enum class RecordKind { JobParam, CoverPage, DeviceStatus };

const char* KindName(RecordKind kind) {
  switch (kind) {
    case RecordKind::JobParam: return "FAX_JOB_PARAM";
    case RecordKind::CoverPage: return "FAX_COVERPAGE_INFO";
    case RecordKind::DeviceStatus: return "FAX_DEVICE_STATUS";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "?";
}

// A structure and its strings in one block. After FaxFreeBuffer the block stays allocated and is
// filled with 0xDD, so a late read shows and the address is not given to another record.
struct Record {
  RecordKind Kind;
  std::vector<BYTE> Bytes;
  bool Freed = false;
};

struct EventEntry {
  std::string What;  // for the faults: "EventId 4 of job 17"
  bool Released = false;
};

// Jobs whose events are to be posted in common rounds. Members point into Service::Jobs, which
// never shrinks. Once Started is set the list is closed, and a later job of the same group gets a
// runner of its own.
struct Group {
  std::vector<Job*> Members;
  bool Started = false;
};

typedef HLOCAL(WINAPI* LocalFreeCall)(HLOCAL);

// The state shared by the fax calls, the control calls and the runner threads. Lock guards all of
// it; functions whose names end in Locked expect it to be held. Changed is signalled when an event
// is released, a job joins a group or a runner ends.
struct Service {
  std::mutex Lock;
  std::condition_variable Changed;

  int ServerTag = 0;  // its address is the server handle
  bool Connected = false;
  bool ServerClosed = false;
  // Null until FaxInitializeEventQueue binds a port; an event posted before that becomes a fault.
  HANDLE CompletionPort = nullptr;
  ULONG_PTR CompletionKey = 0;

  std::map<std::string, Script> Scripts;
  std::vector<std::unique_ptr<Job>> Jobs;
  std::vector<std::unique_ptr<Submission>> Submissions;
  std::map<DWORD, Group> Groups;
  // Raised under the lock before a runner's thread starts and lowered as its last act, so
  // DoubleWaitPosted cannot see zero while a thread is still about to begin.
  unsigned RunnersActive = 0;

  std::map<DWORD, DeviceState> Devices;
  std::vector<std::unique_ptr<Port>> Ports;  // never deleted: a handle stays unique
  // Keyed by the address the caller received, which is the start of the record's Bytes.
  std::map<const void*, std::unique_ptr<Record>> Records;
  std::map<const void*, EventEntry> Events;  // released ones stay (poisoned) to the end

  std::vector<std::string> Faults;
  DoubleLedger Counts{};
  // Called by FaxCompleteJobParamsA with the lock released; null when nobody observes.
  void (*JobObserver)() = nullptr;
  // The function the watched module called before DoubleWatchFrees redirected it. Memory that is
  // not a fax event goes on to it.
  LocalFreeCall RealLocalFree = nullptr;
};

Service& TheService() {
  static Service* service = new Service;  // outlives every caller, also at exit
  return *service;
}

// A fault is only noted for DoubleFaults to report; whether the fax call also fails is up to its
// code.
void FaultLocked(Service& s, const std::string& what) { s.Faults.push_back(what); }

// For callers that do not hold the lock. The mutex is not recursive, so code already holding it
// must use FaultLocked.
void Fault(const std::string& what) {
  Service& s = TheService();
  std::lock_guard<std::mutex> hold(s.Lock);
  FaultLocked(s, what);
}

// Cuts the text at 159 characters. Text of unknown length, such as a path or a number, is
// therefore joined on as a std::string by the callers instead of passing through here.
__attribute__((format(printf, 1, 2))) std::string Describe(const char* format, ...) {
  char text[160];
  va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  return text;
}

// Notes the fault itself but leaves the last error to the caller. The lock must be held.
bool ServerHandleUsable(Service& s, HANDLE server, const char* call) {
  if (server == &s.ServerTag && s.Connected && !s.ServerClosed) return true;
  FaultLocked(s, std::string(call) + " on a server handle that is not open");
  return false;
}

// Compares addresses and does not look through the handle, so a stray value does no harm here.
// Unknown and closed ports both give null, and the caller notes the fault.
Port* OpenPortLocked(Service& s, HANDLE handle) {
  for (auto& port : s.Ports)
    if (port.get() == handle) return port->Open ? port.get() : nullptr;
  return nullptr;
}

// A record that holds its strings behind it, as the service hands them out.
class RecordBuilder {
 public:
  // Reserves room for the structure and all texts at once, because Text hands out pointers into
  // the buffer and a later growth would move it. For the job parameters that is 80 + 20 + 9 = 109
  // bytes: the structure, the sender's 19 characters and the 8 of the TSID, each with its
  // terminator.
  RecordBuilder(std::size_t head, std::initializer_list<const char*> texts) {
    std::size_t size = head;
    for (const char* t : texts) size += t ? std::strlen(t) + 1 : 0;
    bytes_.assign(size, 0);
    next_ = head;
  }
  BYTE* Head() { return bytes_.data(); }
  // Copies the text to the next free place and returns its address there. Each text must have been
  // named to the constructor, though the order may differ. A null text takes no room in either
  // place and stays null.
  LPCSTR Text(const char* text) {
    if (!text) return nullptr;
    char* at = reinterpret_cast<char*>(bytes_.data() + next_);
    std::memcpy(at, text, std::strlen(text) + 1);
    next_ += std::strlen(text) + 1;
    return at;
  }
  // Ends the building: call it after the last Text, since the buffer then belongs to the record.
  std::vector<BYTE> Take() { return std::move(bytes_); }

 private:
  std::vector<BYTE> bytes_;
  std::size_t next_ = 0;
};

// Turns a finished builder into a record the caller may hold until it calls FaxFreeBuffer. T must
// be the structure that was built at the head. The ledger keeps ownership of the memory; the
// caller gets only a pointer.
template <typename T>
T* HandOutLocked(Service& s, RecordKind kind, RecordBuilder& builder) {
  auto record = std::make_unique<Record>();
  record->Kind = kind;
  record->Bytes = builder.Take();
  T* head = reinterpret_cast<T*>(record->Bytes.data());
  // The texts were placed into the builder's buffer; the vector's move kept
  // the same storage, so the pointers into it stay good.
  s.Records[head] = std::move(record);
  s.Counts.RecordsHanded++;
  return head;
}

// Posts one event; the lock is held, so the event is in the ledger before
// the receiver can take it.
void* PostLocked(Service& s, const DoubleEvent& plan, const std::string& phone, bool hasPhone, DWORD jobId,
                 const std::string& what) {
  // Nothing has changed yet at this point, so the device keeps the state of its previous event.
  if (!s.CompletionPort) {
    FaultLocked(s, what + " has no bound completion port to go to");
    return nullptr;
  }
  // Set before the post, so a receiver that answers the event with FaxOpenPort and
  // FaxGetDeviceStatusA finds the state that belongs to it, or to a later event of the same
  // device.
  DeviceState& device = s.Devices[plan.DeviceId];
  device.Phone = phone;
  device.HasPhone = hasPhone;
  device.CurrentPage = plan.CurrentPage;
  device.TotalPages = plan.TotalPages;
  device.Status = DeviceStateAfter(plan.EventId);
  device.PortRefused = plan.PortRefused != FALSE;
  device.StatusRefused = plan.StatusRefused != FALSE;

  // The receiver owns the event once it is posted and has to release it with LocalFree. LMEM_FIXED
  // makes the handle the same as the pointer, so the address can serve as the key in Events.
  auto* event = static_cast<WireFaxEvent*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, sizeof(WireFaxEvent)));
  if (!event) {
    FaultLocked(s, what + ": no memory for the event");
    return nullptr;
  }
  event->SizeOfStruct = sizeof(WireFaxEvent);
  GetSystemTimeAsFileTime(&event->TimeStamp);
  event->DeviceId = plan.DeviceId;
  event->EventId = plan.EventId;
  // An event of the device itself carries no job id, even when it stands in a job's script.
  event->JobId = plan.OfDevice ? faxservice::NoJob : jobId;
  s.Events[event] = EventEntry{what, false};
  // The event travels in the place of the OVERLAPPED pointer, with a byte count of 0 and the key
  // given to FaxInitializeEventQueue.
  if (!PostQueuedCompletionStatus(s.CompletionPort, 0, s.CompletionKey, reinterpret_cast<LPOVERLAPPED>(event))) {
    FaultLocked(s, what + ": PostQueuedCompletionStatus failed " + Describe("(%lu)", GetLastError()));
    // Taken out again before the memory is freed: a later allocation could get the same address
    // and would be mistaken for this event.
    s.Events.erase(event);
    LocalFree(event);
    return nullptr;
  }
  s.Counts.EventsPosted++;
  return event;
}

// The job must have an event left. Posted moves on even if the post fails, so a runner cannot get
// stuck on one event; Last is then null and the next event goes out without a wait.
void PostJobEventLocked(Service& s, Job& job) {
  const EventScript& next = job.Plan.Events[job.Posted];
  std::string what = Describe("EventId %lu of job %lu", next.Event.EventId, job.Plan.JobId);
  job.Last = PostLocked(s, next.Event, next.Phone, next.HasPhone, job.Plan.JobId, what);
  job.Posted++;
}

// An address that is not in the ledger counts as released, so nobody waits for it.
bool ReleasedLocked(Service& s, const void* event) {
  auto it = s.Events.find(event);
  return it == s.Events.end() || it->second.Released;
}

// Posts the jobs' events after their first, in turns: one event of each job
// per round. An event waits for the release of its job's previous event.
void RunJobs(std::vector<Job*> jobs) {
  Service& s = TheService();
  // Held throughout except inside wait_for, which gives it up while waiting; that is what lets
  // WatchedLocalFree record the release being waited for.
  std::unique_lock<std::mutex> hold(s.Lock);
  // The first events went out in FaxSendDocumentA. Two jobs A and B with three events each
  // therefore give the rounds A2 B2 and A3 B3; after A3 and B3 neither has an event left, more
  // stays false and the loop ends.
  for (bool more = true; more;) {
    more = false;
    for (Job* job : jobs) {
      if (job->Posted >= job->Plan.Events.size()) continue;
      const EventScript& next = job->Plan.Events[job->Posted];
      // AtOnce sends the event while the previous one may still be unreleased. Without it the wait
      // lasts at most ReceiverPatience; after that the fault is noted and the event is posted all
      // the same, so the script still runs to its end.
      if (!next.Event.AtOnce && job->Last) {
        void* previous = job->Last;
        if (!s.Changed.wait_for(hold, ReceiverPatience, [&] { return ReleasedLocked(s, previous); }))
          FaultLocked(s, s.Events[previous].What + " was not released within 10 s");
      }
      PostJobEventLocked(s, *job);
      more = more || job->Posted < job->Plan.Events.size();
    }
  }
  // Matches the increment made by whoever started this runner, and the signal wakes
  // DoubleWaitPosted.
  s.RunnersActive--;
  s.Changed.notify_all();
}

// The thread is detached, so RunnersActive is the only sign that it has finished. It needs the
// lock itself and starts its work only when the caller lets go.
void StartRunnerLocked(Service& s, std::vector<Job*> jobs) {
  s.RunnersActive++;
  std::thread(RunJobs, std::move(jobs)).detach();
}

// A group's runner waits for the whole group before its rounds begin.
void RunGroup(DWORD id, DWORD size) {
  Service& s = TheService();
  std::vector<Job*> members;
  {
    std::unique_lock<std::mutex> hold(s.Lock);
    // The reference stays good while the wait gives up the lock, because adding other groups to a
    // std::map does not move this one.
    Group& group = s.Groups[id];
    // A group that stays incomplete is a fault, but the jobs that did arrive are run so that their
    // events are not lost.
    if (!s.Changed.wait_for(hold, ReceiverPatience, [&] { return group.Members.size() >= size; }))
      FaultLocked(s, Describe("jobs of a group in flight at once: only %lu of %lu",
                                  static_cast<unsigned long>(group.Members.size()), static_cast<unsigned long>(size)));
    // Set in the same hold of the lock as the copy of the members. A job sent afterwards sees it
    // and gets its own runner; one sent before is in the copy. None falls between.
    group.Started = true;
    members = group.Members;
  }
  // RunJobs takes the lock itself, which is why the block above ends first. It also lowers the
  // runner count that FaxSendDocumentA raised for this thread.
  RunJobs(std::move(members));
}

// Returns 0, or the error that kept the file from being opened. The wide sharing lets the open
// succeed while the sender still has the file open for writing or deletion.
DWORD ReadWholeFile(const char* path, std::string& bytes) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return 0;
}

// Stands in for LocalFree in the module given to DoubleWatchFrees. An event is only marked and
// poisoned, never really freed: its address cannot come back for a new event, and a second release
// is recognised. As with LocalFree, null means success and the handle itself means failure.
HLOCAL WINAPI WatchedLocalFree(HLOCAL memory) {
  Service& s = TheService();
  LocalFreeCall real;
  {
    std::lock_guard<std::mutex> hold(s.Lock);
    auto it = s.Events.find(memory);
    if (it != s.Events.end()) {
      if (it->second.Released) {
        FaultLocked(s, it->second.What + " was released twice");
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
      }
      it->second.Released = true;
      std::memset(memory, 0xDD, sizeof(WireFaxEvent));
      s.Counts.EventsReleased++;
      // Wakes the runner that holds back the job's next event until this one is released.
      s.Changed.notify_all();
      return nullptr;
    }
    // Fetched under the lock but called after it, so that ordinary frees of the module do not run
    // inside the lock.
    real = s.RealLocalFree;
  }
  return real(memory);
}

}  // namespace

// ---- The fax calls, as platform/winfax.def lists them ----

extern "C" {

BOOL WINAPI FaxConnectFaxServerA(LPCSTR machineName, HANDLE* faxHandle) {
  Service& s = TheService();
  std::lock_guard<std::mutex> hold(s.Lock);
  if (machineName) FaultLocked(s, std::string("FaxConnectFaxServerA for machine '") + machineName + "', not the local one");
  if (!faxHandle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Connected is never reset, so a connect after FaxClose counts as a second one too. It is noted
  // as a fault, yet it succeeds and opens the handle again.
  if (s.Connected) FaultLocked(s, "FaxConnectFaxServerA called twice");
  s.Connected = true;
  s.ServerClosed = false;
  s.Counts.ServersConnected++;
  *faxHandle = &s.ServerTag;
  return TRUE;
}

BOOL WINAPI FaxClose(HANDLE faxHandle) {
  Service& s = TheService();
  std::lock_guard<std::mutex> hold(s.Lock);
  // One call closes both kinds of handle: the server's single address is tried first, then the
  // ports. Closing the server leaves open ports open.
  if (faxHandle == &s.ServerTag) {
    if (!s.Connected || s.ServerClosed) {
      FaultLocked(s, "FaxClose of the server handle, which was not open");
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    s.ServerClosed = true;
    s.Counts.ServersClosed++;
    return TRUE;
  }
  for (auto& port : s.Ports) {
    if (port.get() != faxHandle) continue;
    if (!port->Open) {
      FaultLocked(s, Describe("a port of device %lu was closed twice", port->DeviceId));
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    port->Open = false;
    s.Counts.PortsClosed++;
    return TRUE;
  }
  FaultLocked(s, "FaxClose of a handle the service never gave out");
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL WINAPI FaxInitializeEventQueue(HANDLE faxHandle, HANDLE completionPort, ULONG_PTR completionKey, HWND window,
                                    UINT messageStart) {
  Service& s = TheService();
  std::lock_guard<std::mutex> hold(s.Lock);
  if (!ServerHandleUsable(s, faxHandle, "FaxInitializeEventQueue")) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Only delivery through a completion port is accepted; a window or message base asks for the
  // other kind.
  if (!completionPort || window || messageStart) {
    FaultLocked(s, "FaxInitializeEventQueue without a port alone (window or message base given)");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A second binding is a fault but takes effect: later events go to the new port with the new
  // key.
  if (s.CompletionPort) FaultLocked(s, "FaxInitializeEventQueue called twice");
  s.CompletionPort = completionPort;
  s.CompletionKey = completionKey;
  s.Counts.QueuesBound++;
  return TRUE;
}

BOOL WINAPI FaxCompleteJobParamsA(WireJobParam** jobParams, WireCoverPage** coverPage) {
  Service& s = TheService();
  void (*observer)() = nullptr;
  {
    std::lock_guard<std::mutex> hold(s.Lock);
    observer = s.JobObserver;
  }
  // Called without the lock, so the observer may use the control calls of this DLL. It runs before
  // the arguments are checked and so also sees calls that fail.
  if (observer) observer();
  if (!jobParams || !coverPage) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(s.Lock);
  const char* sender = "Tormalin test bench";
  const char* tsid = "TORMALIN";

  // Job parameters and cover page are two records, and the caller has to pass each to
  // FaxFreeBuffer.
  RecordBuilder job(sizeof(WireJobParam), {sender, tsid});
  auto* params = reinterpret_cast<WireJobParam*>(job.Head());
  params->SizeOfStruct = sizeof(WireJobParam);
  params->SenderName = job.Text(sender);
  params->Tsid = job.Text(tsid);
  *jobParams = HandOutLocked<WireJobParam>(s, RecordKind::JobParam, job);

  RecordBuilder cover(sizeof(WireCoverPage), {sender});
  auto* info = reinterpret_cast<WireCoverPage*>(cover.Head());
  info->SizeOfStruct = sizeof(WireCoverPage);
  info->Sender[0] = cover.Text(sender);
  *coverPage = HandOutLocked<WireCoverPage>(s, RecordKind::CoverPage, cover);
  return TRUE;
}

// Works in two holds of the lock with the file read in between, so that slow reading does not hold
// up the runners or the receiver.
BOOL WINAPI FaxSendDocumentA(HANDLE faxHandle, LPCSTR fileName, WireJobParam* jobParams,
                             const WireCoverPage* coverPage, LPDWORD faxJobId) {
  Service& s = TheService();
  std::string number;
  {
    std::lock_guard<std::mutex> hold(s.Lock);
    if (!ServerHandleUsable(s, faxHandle, "FaxSendDocumentA")) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Parameters from elsewhere are a fault but do not end the call. Only the missing values
    // checked further down do.
    auto record = s.Records.find(jobParams);
    if (record == s.Records.end() || record->second->Kind != RecordKind::JobParam || record->second->Freed)
      FaultLocked(s, "FaxSendDocumentA with job parameters the service did not hand out (or already freed)");
    if (coverPage) FaultLocked(s, "FaxSendDocumentA with a cover page");
    if (!fileName || !jobParams || !faxJobId || !jobParams->RecipientNumber || jobParams->CallHandle) {
      FaultLocked(s, "FaxSendDocumentA with a missing file name, number or job id, or a call handle");
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (jobParams->SizeOfStruct != sizeof(WireJobParam)) FaultLocked(s, "FaxSendDocumentA: job parameters resized");
    // Copied while the parameters are at hand; nothing after this block reads them again.
    number = jobParams->RecipientNumber;
  }

  // The service takes the document when it accepts the job.
  auto submission = std::make_unique<Submission>();
  submission->Number = number;
  submission->Path = fileName;
  DWORD readError = ReadWholeFile(fileName, submission->Document);

  std::lock_guard<std::mutex> hold(s.Lock);
  // Counts sends that have no script, cannot be read or are refused as well, since it comes before
  // those checks.
  s.Counts.Submissions++;
  auto script = s.Scripts.find(number);
  if (script == s.Scripts.end()) {
    FaultLocked(s, "FaxSendDocumentA for the number '" + number + "', which has no script");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (readError) {
    FaultLocked(s, "FaxSendDocumentA: the document '" + submission->Path + "' cannot be read" +
                       Describe(" (%lu)", readError));
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // The document is kept even if the script refuses the job, so DoubleSubmittedDocument can show
  // what was sent.
  submission->Taken = true;
  s.Submissions.push_back(std::move(submission));
  // The refusal uses the script's own error, and neither a job nor an event comes about.
  if (script->second.RefusalError) {
    SetLastError(script->second.RefusalError);
    return FALSE;
  }

  // Held by pointer because runners and groups keep the job's address while this vector grows.
  s.Jobs.push_back(std::make_unique<Job>());
  Job& job = *s.Jobs.back();
  // A copy, so a later DoubleAddScript for the same number does not change a job that is already
  // running.
  job.Plan = script->second;
  *faxJobId = job.Plan.JobId;
  // The first event may reach the port before the caller knows the job id.
  if (!job.Plan.Events.empty()) PostJobEventLocked(s, job);
  // The first member starts the runner for the whole group, and its GroupSize decides how many
  // jobs that runner waits for. With size 2 the second job only joins the list and wakes it. If
  // the runner has stopped waiting, the job falls through to a runner of its own.
  if (job.Plan.Group) {
    Group& group = s.Groups[job.Plan.Group];
    if (!group.Started) {
      group.Members.push_back(&job);
      if (group.Members.size() == 1) {
        s.RunnersActive++;
        std::thread([id = job.Plan.Group, size = job.Plan.GroupSize] { RunGroup(id, size); }).detach();
      }
      s.Changed.notify_all();
      return TRUE;
    }
  }
  // Started even if no event is left to post; such a runner lowers the count again and ends.
  StartRunnerLocked(s, {&job});
  return TRUE;
}

void WINAPI FaxFreeBuffer(LPVOID buffer) {
  Service& s = TheService();
  {
    std::lock_guard<std::mutex> hold(s.Lock);
    // The lookup uses only the address. Null is not in the ledger either and is noted as a fault
    // like an unknown record.
    auto it = s.Records.find(buffer);
    if (it == s.Records.end()) {
      FaultLocked(s, "FaxFreeBuffer of a record the service never handed out");
    } else if (it->second->Freed) {
      FaultLocked(s, std::string("a ") + KindName(it->second->Kind) + " record was released twice with FaxFreeBuffer");
    } else {
      it->second->Freed = true;
      std::memset(it->second->Bytes.data(), 0xDD, it->second->Bytes.size());
      s.Counts.RecordsFreed++;
    }
  }
  // A release that disturbs the last error catches a caller that reads the
  // error of an earlier call too late.
  SetLastError(ERROR_SUCCESS);
}

BOOL WINAPI FaxOpenPort(HANDLE faxHandle, DWORD deviceId, DWORD flags, HANDLE* portHandle) {
  Service& s = TheService();
  std::lock_guard<std::mutex> hold(s.Lock);
  if (!ServerHandleUsable(s, faxHandle, "FaxOpenPort")) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (flags != PortOpenQuery) FaultLocked(s, Describe("FaxOpenPort with flags %lu, not PORT_OPEN_QUERY", flags));
  if (!portHandle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only devices that have had an event are known, so a port can be opened no earlier than the
  // first event of its device.
  auto device = s.Devices.find(deviceId);
  if (device == s.Devices.end()) {
    SetLastError(ErrorBadUnit);
    return FALSE;
  }
  // The refusal comes from the device's latest event and lasts until another event of that device
  // replaces it.
  if (device->second.PortRefused) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Each open makes a new port, so two opens of one device need two closes.
  s.Ports.push_back(std::make_unique<Port>(Port{deviceId, true}));
  s.Counts.PortsOpened++;
  *portHandle = s.Ports.back().get();
  return TRUE;
}

BOOL WINAPI FaxGetDeviceStatusA(HANDLE portHandle, WireDeviceStatus** deviceStatus) {
  Service& s = TheService();
  std::lock_guard<std::mutex> hold(s.Lock);
  Port* port = OpenPortLocked(s, portHandle);
  if (!port) {
    FaultLocked(s, "FaxGetDeviceStatusA on a port that is not open");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!deviceStatus) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The entry exists, because FaxOpenPort gives no port for an unknown device. It is read now, so
  // the status may be newer than the opening of the port.
  const DeviceState& device = s.Devices[port->DeviceId];
  if (device.StatusRefused) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  char name[32];
  std::snprintf(name, sizeof name, "Test modem %lu", static_cast<unsigned long>(port->DeviceId));
  // A null number stays null in the record, while an empty one becomes an empty string.
  const char* phone = device.HasPhone ? device.Phone.c_str() : nullptr;
  const char* csid = "TORMALIN";
  RecordBuilder builder(sizeof(WireDeviceStatus), {name, phone, csid});
  auto* status = reinterpret_cast<WireDeviceStatus*>(builder.Head());
  status->SizeOfStruct = sizeof(WireDeviceStatus);
  status->Csid = builder.Text(csid);
  status->CurrentPage = device.CurrentPage;
  status->DeviceId = port->DeviceId;
  status->DeviceName = builder.Text(name);
  status->JobType = JobTypeSend;
  status->PhoneNumber = builder.Text(phone);
  status->Status = device.Status;
  status->TotalPages = device.TotalPages;
  // Shares the text of Csid, so the builder needs no room for a second copy.
  status->Tsid = status->Csid;
  GetSystemTimeAsFileTime(&status->StartTime);
  status->SubmittedTime = status->StartTime;
  *deviceStatus = HandOutLocked<WireDeviceStatus>(s, RecordKind::DeviceStatus, builder);
  return TRUE;
}

// Calls the extension has no business making.
#define TORMALIN_UNEXPECTED(name, ...)                                  \
  BOOL WINAPI name(__VA_ARGS__) {                                       \
    Fault(#name " was called");                                         \
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);                           \
    return FALSE;                                                       \
  }
// These are exported so that such a call turns up among the faults. Each one fails with
// ERROR_CALL_NOT_IMPLEMENTED and leaves its arguments untouched.
TORMALIN_UNEXPECTED(FaxAbort, HANDLE, DWORD)
TORMALIN_UNEXPECTED(FaxEnumJobsA, HANDLE, void**, LPDWORD)
TORMALIN_UNEXPECTED(FaxGetJobA, HANDLE, DWORD, void**)
TORMALIN_UNEXPECTED(FaxSetJobA, HANDLE, DWORD, DWORD, const void*)
TORMALIN_UNEXPECTED(FaxEnumPortsA, HANDLE, void**, LPDWORD)
#undef TORMALIN_UNEXPECTED

// ---- Control calls of the test program ----

__declspec(dllexport) BOOL DoubleWatchFrees(HMODULE module) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  if (!module || dos->e_magic != IMAGE_DOS_SIGNATURE) return FALSE;
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!imports.VirtualAddress) return FALSE;
  FARPROC localFree = GetProcAddress(GetModuleHandleA("kernel32.dll"), "LocalFree");
  // The list of imported DLLs ends with an entry whose Name is 0. A DLL may occur more than once,
  // so the search goes on after a kernel32 entry without a match.
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), "kernel32.dll") != 0) continue;
    // The loader has overwritten this table with function addresses. The names survive only in the
    // table of OriginalFirstThunk, which runs parallel to it and may be absent.
    auto* bound = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->FirstThunk);
    auto* names = d->OriginalFirstThunk ? reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->OriginalFirstThunk) : nullptr;
    for (DWORD i = 0; bound[i].u1.Function; ++i) {
      bool match;
      // An import by ordinal has no name to compare. There, and without a name table, the bound
      // address is compared with the one GetProcAddress gives.
      if (names && !(names[i].u1.Ordinal & IMAGE_ORDINAL_FLAG32))
        match = std::strcmp(reinterpret_cast<const char*>(
                                reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData)->Name),
                            "LocalFree") == 0;
      else
        match = bound[i].u1.Function == reinterpret_cast<DWORD>(localFree);
      if (!match) continue;
      DWORD old = 0;
      // The table is normally read-only once the module is loaded, so writing to it would fault
      // without this.
      if (!VirtualProtect(&bound[i], sizeof bound[i], PAGE_READWRITE, &old)) return FALSE;
      Service& s = TheService();
      {
        // Stored before the slot changes: another thread may call through the new address at once
        // and needs the real function.
        std::lock_guard<std::mutex> hold(s.Lock);
        s.RealLocalFree = reinterpret_cast<LocalFreeCall>(bound[i].u1.Function);
      }
      bound[i].u1.Function = reinterpret_cast<DWORD>(&WatchedLocalFree);
      // Puts the former protection back. The last argument must point somewhere, or VirtualProtect
      // fails.
      VirtualProtect(&bound[i], sizeof bound[i], old, &old);
      return TRUE;
    }
  }
  return FALSE;
}

// Copies everything out of the caller's structure, including the phone numbers, so the caller may
// discard it afterwards. A second script for a number replaces the first for later sends.
__declspec(dllexport) void DoubleAddScript(const DoubleScript* script) {
  Script copy;
  copy.Number = script->Number;
  copy.RefusalError = script->RefusalError;
  copy.JobId = script->JobId;
  copy.Group = script->Group;
  copy.GroupSize = script->GroupSize;
  for (DWORD i = 0; i < script->EventCount; ++i) {
    EventScript e{script->Events[i], script->Events[i].PhoneNumber ? script->Events[i].PhoneNumber : "",
                  script->Events[i].PhoneNumber != nullptr};
    e.Event.PhoneNumber = nullptr;  // the copy in Phone serves
    copy.Events.push_back(e);
  }
  Service& s = TheService();
  std::lock_guard<std::mutex> hold(s.Lock);
  s.Scripts[copy.Number] = std::move(copy);
}

__declspec(dllexport) void DoubleSetJobObserver(void (*observer)()) {
  Service& s = TheService();
  std::lock_guard<std::mutex> hold(s.Lock);
  s.JobObserver = observer;
}

// Gives the first document kept for the number and returns its full length even if less was
// copied: 5000 bytes with a buffer of 4096 copies 4096 and returns 5000. Without such a document
// it returns 0xFFFFFFFF. The path is cut to fit and always terminated.
__declspec(dllexport) DWORD DoubleSubmittedDocument(const char* number, BYTE* buffer, DWORD size, char* path,
                                                    DWORD pathSize) {
  Service& s = TheService();
  std::lock_guard<std::mutex> hold(s.Lock);
  for (auto& submission : s.Submissions) {
    if (submission->Number != number || !submission->Taken) continue;
    DWORD length = static_cast<DWORD>(submission->Document.size());
    std::memcpy(buffer, submission->Document.data(), length < size ? length : size);
    if (pathSize) lstrcpynA(path, submission->Path.c_str(), static_cast<int>(pathSize));
    return length;
  }
  return 0xFFFFFFFF;
}

// Posts events that belong to no job. They set the device's state like any other event, which also
// makes a new device known to FaxOpenPort, but no runner waits for their release.
__declspec(dllexport) void DoublePostStray(DWORD eventId, DWORD deviceId, DWORD count) {
  Service& s = TheService();
  std::lock_guard<std::mutex> hold(s.Lock);
  DoubleEvent plan{};
  plan.EventId = eventId;
  plan.DeviceId = deviceId;
  plan.OfDevice = TRUE;
  for (DWORD i = 0; i < count; ++i)
    PostLocked(s, plan, "", false, faxservice::NoJob, Describe("stray EventId %lu on device %lu", eventId, deviceId));
}

// Returns TRUE once every runner has ended, and at once if none was started. The last event of
// each job may still be unreleased then, since runners wait only before posting a further one.
__declspec(dllexport) BOOL DoubleWaitPosted(DWORD ms) {
  Service& s = TheService();
  std::unique_lock<std::mutex> hold(s.Lock);
  return s.Changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return s.RunnersActive == 0; });
}

__declspec(dllexport) void DoubleReadLedger(DoubleLedger* ledger) {
  Service& s = TheService();
  std::lock_guard<std::mutex> hold(s.Lock);
  *ledger = s.Counts;
}

// Returns the number of faults, not the length of the text, so the count is right even if the
// buffer cuts the list short. With size 0 the buffer is not touched.
__declspec(dllexport) DWORD DoubleFaults(char* buffer, DWORD size) {
  Service& s = TheService();
  std::lock_guard<std::mutex> hold(s.Lock);
  std::string all;
  for (const std::string& f : s.Faults) all += f + "\n";
  if (size) lstrcpynA(buffer, all.c_str(), static_cast<int>(size));
  return static_cast<DWORD>(s.Faults.size());
}

// Tells by a trial post whether the bound port still exists. If it does, the receiver finds a
// packet with key 0 and no event. FALSE is also the answer when no port was ever bound.
__declspec(dllexport) BOOL DoublePortClosed() {
  Service& s = TheService();
  std::lock_guard<std::mutex> hold(s.Lock);
  if (!s.CompletionPort) return FALSE;
  return !PostQueuedCompletionStatus(s.CompletionPort, 0, 0, nullptr);
}

}  // extern "C"
