// The fax client API (platform/faxapi.h) over the connection to tormalin-faxd.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/faxapi.h"
#include "faxwire/faxwire.h"
#include "faxwire/data_folders.h"
#include "platform/fax_client_tag.h"
#include "platform/linux/fax_connection.h"
#include "platform/linux/fax_records.h"
#include "platform/linux/handles.h"
#include "platform/linux/paths.h"
#include "platform/testing.h"

namespace tormalin::platform::fax {
namespace {

using testing::Call;

// Server handles and port handles share one Connection through shared_ptr, so the object outlives
// whichever handle goes first. Calls reach it through ServerConnection.
class ServerHandle : public HandleObject {
 public:
  explicit ServerHandle(std::shared_ptr<Connection> c) : connection(std::move(c)) {}
  bool ClosedByCloseHandle() const override { return false; }
  // Closes the connection itself instead of just dropping this reference. Port handles and calls
  // in progress may still hold the object, so after this they have a valid but closed Connection.
  void OnClose() override { connection->Close(); }
  std::shared_ptr<Connection> connection;
};

// A port opened on one device, with the status taken at open time. The status is never replaced
// afterwards, so a later event does not change what this port reports.
class PortHandle : public HandleObject {
 public:
  PortHandle(std::shared_ptr<Connection> c, DWORD device, DWORD open_flags,
             std::optional<faxwire::Message> snapshot)
      : connection(std::move(c)), device_id(device), flags(open_flags), status(std::move(snapshot)) {}
  bool ClosedByCloseHandle() const override { return false; }
  void OnClose() override {
    // Pairs with LockForModify in FaxOpenPort. A port opened for query alone never took the lock,
    // so it must not release one that another port may hold.
    if (flags & PORT_OPEN_MODIFY) connection->UnlockForModify(device_id);
  }
  std::shared_ptr<Connection> connection;
  DWORD device_id;
  DWORD flags;
  // Empty when the open found no event status for the device; FaxGetDeviceStatusA then asks the
  // service.
  std::optional<faxwire::Message> status;
};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Counts the call and applies a planned fault; true when the call must fail
// (the last error is then set).
bool Faulted(Call call, const char* path = nullptr) {
  DWORD error = 0;
  // ShouldFail counts the call even when no fault is planned, so each API function must come
  // through here exactly once. Most do so before checking arguments, which makes rejected calls
  // count too.
  if (!testing::ShouldFail(call, path, &error)) return false;
  SetLastError(error);
  return true;
}

// Gives null for an unknown handle and for one of another kind, such as a port. The callers choose
// the error: some report ERROR_INVALID_PARAMETER, others ERROR_INVALID_HANDLE. The returned
// reference keeps the Connection alive for the whole call, even if another thread closes the
// handle meanwhile.
std::shared_ptr<Connection> ServerConnection(HANDLE handle) {
  auto server = FindHandleOf<ServerHandle>(handle);
  return server ? server->connection : nullptr;
}

// Read again at each connect. A variable that is set but empty counts as unset.
std::string SocketPath() {
  const char* path = std::getenv(faxwire::SocketEnvironmentVariable);
  return (path && *path) ? std::string(path) : faxwire::DefaultSocketPath();
}

// A null text leaves the key out of the message, while an empty string is still set as a value.
void PutText(faxwire::Message& message, const char* key, LPCSTR text) {
  if (text) message.Set(key, text);
}

// One tag per thread: a tag set on one thread does not mark faxes submitted from another.
thread_local std::string client_tag;

}  // namespace
}  // namespace tormalin::platform::fax

namespace tormalin::platform {

// Call this on the thread that will call FaxSendDocumentA. A tag longer than ClientTagMax is cut
// to that length, and an empty one stops the tagging.
void SetFaxClientTag(std::string_view tag) {
  fax::client_tag.assign(tag.substr(0, faxwire::ClientTagMax));
}

std::string FaxClientTag() { return fax::client_tag; }

}  // namespace tormalin::platform

using namespace tormalin::platform;
using namespace tormalin::platform::fax;
namespace faxwire = tormalin::faxwire;
namespace sk = tormalin::faxwire::submit_key;

extern "C" {

BOOL WINAPI FaxConnectFaxServerA(LPCSTR MachineName, HANDLE* FaxHandle) {
  if (Faulted(Call::FaxConnectFaxServerA)) return FALSE;
  // Only the local service can be reached, so a machine name must be null or empty.
  if (!FaxHandle || (MachineName && *MachineName)) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  auto connection = Connection::Open(SocketPath(), &error);
  if (!connection) return Fail(error);
  *FaxHandle = AddHandle(std::make_shared<ServerHandle>(std::move(connection)));
  return TRUE;
}

BOOL WINAPI FaxClose(HANDLE FaxHandle) {
  if (Faulted(Call::FaxClose)) return FALSE;
  auto object = FindHandle(FaxHandle);
  // Both kinds of fax handle are closed here, and other kinds are refused. An unknown handle gives
  // a null object, for which both casts yield null, so it ends in the same error.
  if (!dynamic_cast<ServerHandle*>(object.get()) && !dynamic_cast<PortHandle*>(object.get()))
    return Fail(ERROR_INVALID_HANDLE);
  // The handle was found above without being held in the table, so another thread may have closed
  // it since. The result of the removal decides which caller succeeds.
  if (!RemoveHandle(FaxHandle)) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL WINAPI FaxInitializeEventQueue(HANDLE FaxHandle, HANDLE CompletionPort, ULONG_PTR CompletionKey,
                                    HWND hWnd, UINT MessageStart) {
  if (Faulted(Call::FaxInitializeEventQueue)) return FALSE;
  auto connection = ServerConnection(FaxHandle);
  if (!connection) return Fail(ERROR_INVALID_PARAMETER);
  // Events go to completion ports only: there are no windows here.
  if (!CompletionPort || hWnd || MessageStart != 0) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  if (!connection->BindQueue(CompletionPort, CompletionKey, &error)) return Fail(error);
  return TRUE;
}

// Needs no server handle. It returns two separate blocks, each needing its own FaxFreeBuffer.
// RecipientNumber stays null, and the caller must fill it in before FaxSendDocumentA will accept
// the record.
BOOL WINAPI FaxCompleteJobParamsA(PFAX_JOB_PARAMA* JobParams, PFAX_COVERPAGE_INFOA* CoverpageInfo) {
  if (Faulted(Call::FaxCompleteJobParamsA)) return FALSE;
  if (!JobParams || !CoverpageInfo) return Fail(ERROR_INVALID_PARAMETER);
  const char* user = std::getenv("USER");
  std::string sender = (user && *user) ? user : "";
  auto* params = PackRecords<FAX_JOB_PARAMA>(1, [&](FAX_JOB_PARAMA* p, std::size_t, StringPool& pool) {
    *p = FAX_JOB_PARAMA{};
    p->SizeOfStruct = sizeof(FAX_JOB_PARAMA);
    // The name is copied into the record's own block because sender is a local that dies on
    // return. Without a user name the field is null, not an empty string.
    p->SenderName = sender.empty() ? nullptr : pool.Put(sender);
    p->ScheduleAction = JSA_NOW;
    p->DeliveryReportType = DRT_NONE;
  });
  auto* cover = PackRecords<FAX_COVERPAGE_INFOA>(1, [&](FAX_COVERPAGE_INFOA* c, std::size_t, StringPool& pool) {
    *c = FAX_COVERPAGE_INFOA{};
    c->SizeOfStruct = sizeof(FAX_COVERPAGE_INFOA);
    c->SdrName = sender.empty() ? nullptr : pool.Put(sender);
  });
  // Either allocation can fail alone. Freeing a null pointer does nothing, so both are released
  // without a test, and the caller's pointers stay untouched.
  if (!params || !cover) {
    std::free(params);
    std::free(cover);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  *JobParams = params;
  *CoverpageInfo = cover;
  return TRUE;
}

BOOL WINAPI FaxSendDocumentA(HANDLE FaxHandle, LPCSTR FileName, PFAX_JOB_PARAMA JobParams,
                             const FAX_COVERPAGE_INFOA* CoverpageInfo, LPDWORD FaxJobId) {
  if (Faulted(Call::FaxSendDocumentA, FileName)) return FALSE;
  auto connection = ServerConnection(FaxHandle);
  if (!connection || !FileName || !JobParams || !JobParams->RecipientNumber || JobParams->CallHandle != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  // Cover pages are not rendered by this service.
  if (CoverpageInfo && CoverpageInfo->CoverPageName && *CoverpageInfo->CoverPageName)
    return Fail(ERROR_NOT_SUPPORTED);
  ResolvedPath resolved = ResolvePath(FileName);
  // Every resolution failure is reported as a missing file, whatever the resolver's own error was.
  if (resolved.error != ERROR_SUCCESS) return Fail(ERROR_FILE_NOT_FOUND);

  faxwire::Message request(faxwire::op::Submit);
  // The service gets the Linux path, while the default document name below is cut from the Windows
  // path.
  request.Set(sk::Path, resolved.linux_path);
  request.Set(sk::Number, JobParams->RecipientNumber);
  PutText(request, sk::Recipient, JobParams->RecipientName);
  PutText(request, sk::Tsid, JobParams->Tsid);
  PutText(request, sk::Sender, JobParams->SenderName);
  PutText(request, sk::Company, JobParams->SenderCompany);
  PutText(request, sk::Dept, JobParams->SenderDept);
  PutText(request, sk::Billing, JobParams->BillingCode);
  std::string windows_name = resolved.windows_path;
  // For C:\spool\a.tif the last backslash is at index 8, so the name starts at 9 and is a.tif. A
  // name without a backslash is used whole.
  std::size_t slash = windows_name.find_last_of('\\');
  request.Set(sk::Document, JobParams->DocumentName ? std::string(JobParams->DocumentName)
                                                  : windows_name.substr(slash == std::string::npos ? 0 : slash + 1));
  const char* user = std::getenv("USER");
  if (user) request.Set(sk::User, user);
  if (!client_tag.empty()) request.Set(sk::Client, client_tag);

  faxwire::Message reply;
  DWORD error = 0;
  if (!connection->Request(std::move(request), &reply, &error)) return Fail(error);
  // The job number is optional; with a null pointer the fax is submitted all the same.
  if (FaxJobId) *FaxJobId = reply.Number32(faxwire::key::Job);
  return TRUE;
}

void WINAPI FaxFreeBuffer(LPVOID Buffer) {
  std::free(Buffer);  // never touches the last error
}

BOOL WINAPI FaxOpenPort(HANDLE FaxHandle, DWORD DeviceId, DWORD Flags, HANDLE* FaxPortHandle) {
  auto connection = ServerConnection(FaxHandle);
  // The status is taken before a planned fault strikes, so a failed open
  // still uses up the status of the event it was meant for.
  std::optional<faxwire::Message> status;
  // This runs ahead of the argument checks too, so an open refused for bad flags also uses up the
  // status. For a null connection or an unknown device nothing is taken.
  if (connection && connection->KnowsDevice(DeviceId)) status = connection->TakeStatusForPort(DeviceId);
  if (Faulted(Call::FaxOpenPort)) return FALSE;
  if (!connection) return Fail(ERROR_INVALID_HANDLE);
  // At least one of the two flags is required and no other bit is allowed: 1, 2 and 3 pass, 0 and
  // 4 fail.
  if (!FaxPortHandle || (Flags & ~DWORD{PORT_OPEN_QUERY | PORT_OPEN_MODIFY}) || Flags == 0)
    return Fail(ERROR_INVALID_PARAMETER);
  if (!connection->KnowsDevice(DeviceId)) return Fail(ERROR_BAD_UNIT);
  // The lock comes last because only the PortHandle made next releases it, in OnClose. A failing
  // check added between the two would leave the device locked.
  if ((Flags & PORT_OPEN_MODIFY) && !connection->LockForModify(DeviceId)) return Fail(ERROR_INVALID_HANDLE);
  *FaxPortHandle = AddHandle(std::make_shared<PortHandle>(connection, DeviceId, Flags, std::move(status)));
  return TRUE;
}

BOOL WINAPI FaxGetDeviceStatusA(HANDLE FaxPortHandle, PFAX_DEVICE_STATUSA* DeviceStatus) {
  if (Faulted(Call::FaxGetDeviceStatusA)) return FALSE;
  auto port = FindHandleOf<PortHandle>(FaxPortHandle);
  if (!port) return Fail(ERROR_INVALID_HANDLE);
  if (!DeviceStatus) return Fail(ERROR_INVALID_PARAMETER);
  faxwire::Message snapshot;
  // The stored status is copied, not used up, so repeated calls on one port give the same answer.
  // Without one, each call asks the service afresh, since the reply is not kept in the port.
  if (port->status) {
    snapshot = *port->status;
  } else {
    faxwire::Message request(faxwire::op::Status);
    request.SetNumber(faxwire::key::Device, port->device_id);
    DWORD error = 0;
    if (!port->connection->Request(std::move(request), &snapshot, &error)) return Fail(error);
  }
  auto* status = PackRecords<FAX_DEVICE_STATUSA>(
      1, [&](FAX_DEVICE_STATUSA* s, std::size_t, StringPool& pool) { FillDeviceStatus(s, snapshot, pool); });
  if (!status) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  *DeviceStatus = status;
  return TRUE;
}

BOOL WINAPI FaxAbort(HANDLE FaxHandle, DWORD JobId) {
  if (Faulted(Call::FaxAbort)) return FALSE;
  auto connection = ServerConnection(FaxHandle);
  if (!connection) return Fail(ERROR_INVALID_HANDLE);
  faxwire::Message request(faxwire::op::Abort);
  request.SetNumber(faxwire::key::Job, JobId);
  DWORD error = 0;
  // No reply is wanted, only success or the error.
  if (!connection->Request(std::move(request), nullptr, &error)) return Fail(error);
  return TRUE;
}

BOOL WINAPI FaxEnumJobsA(HANDLE FaxHandle, PFAX_JOB_ENTRYA* JobEntry, LPDWORD JobsReturned) {
  if (Faulted(Call::FaxEnumJobsA)) return FALSE;
  auto connection = ServerConnection(FaxHandle);
  if (!connection || !JobEntry || !JobsReturned) return Fail(ERROR_INVALID_PARAMETER);
  faxwire::Message reply;
  DWORD error = 0;
  if (!connection->Request(faxwire::Message(faxwire::op::Jobs), &reply, &error)) return Fail(error);
  uint32_t count = reply.Number32(faxwire::key::Count);
  auto* entries = PackRecords<FAX_JOB_ENTRYA>(count, [&](FAX_JOB_ENTRYA* e, std::size_t i, StringPool& pool) {
    FillJobEntry(e, reply, i, pool);
  });
  // Null means out of memory whatever the count, so an empty queue succeeds only if PackRecords
  // returns a block for zero records. Both outputs are written after this check, never on failure.
  if (!entries) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  *JobEntry = entries;
  *JobsReturned = count;
  return TRUE;
}

BOOL WINAPI FaxGetJobA(HANDLE FaxHandle, DWORD JobId, PFAX_JOB_ENTRYA* JobEntry) {
  if (Faulted(Call::FaxGetJobA)) return FALSE;
  auto connection = ServerConnection(FaxHandle);
  if (!connection || !JobEntry) return Fail(ERROR_INVALID_PARAMETER);
  faxwire::Message request(faxwire::op::Job);
  request.SetNumber(faxwire::key::Job, JobId);
  faxwire::Message reply;
  DWORD error = 0;
  if (!connection->Request(std::move(request), &reply, &error)) return Fail(error);
  // The reply describes one job, so it is read at index 0 with the same filler that FaxEnumJobsA
  // uses for its list.
  auto* entry = PackRecords<FAX_JOB_ENTRYA>(
      1, [&](FAX_JOB_ENTRYA* e, std::size_t, StringPool& pool) { FillJobEntry(e, reply, 0, pool); });
  if (!entry) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  *JobEntry = entry;
  return TRUE;
}

BOOL WINAPI FaxSetJobA(HANDLE FaxHandle, DWORD JobId, DWORD Command, const FAX_JOB_ENTRYA* JobEntry) {
  (void)JobEntry;  // carries nothing the service could change
  if (Faulted(Call::FaxSetJobA)) return FALSE;
  auto connection = ServerConnection(FaxHandle);
  if (!connection) return Fail(ERROR_INVALID_HANDLE);
  // JC_DELETE sends the same request as FaxAbort. JC_UNKNOWN and unlisted values give null, which
  // must be refused before a Message is built from it.
  const char* op = Command == JC_DELETE  ? faxwire::op::Abort
                   : Command == JC_PAUSE  ? faxwire::op::Pause
                   : Command == JC_RESUME ? faxwire::op::Resume
                                          : nullptr;
  if (!op) return Fail(ERROR_INVALID_PARAMETER);
  faxwire::Message request(op);
  request.SetNumber(faxwire::key::Job, JobId);
  DWORD error = 0;
  if (!connection->Request(std::move(request), nullptr, &error)) return Fail(error);
  return TRUE;
}

BOOL WINAPI FaxEnumPortsA(HANDLE FaxHandle, PFAX_PORT_INFOA* PortInfo, LPDWORD PortsReturned) {
  if (Faulted(Call::FaxEnumPortsA)) return FALSE;
  auto connection = ServerConnection(FaxHandle);
  if (!connection || !PortInfo || !PortsReturned) return Fail(ERROR_INVALID_PARAMETER);
  faxwire::Message reply;
  DWORD error = 0;
  if (!connection->Request(faxwire::Message(faxwire::op::Ports), &reply, &error)) return Fail(error);
  // The service's count sets both the number of records packed and the indexes read from the
  // reply.
  uint32_t count = reply.Number32(faxwire::key::Count);
  auto* ports = PackRecords<FAX_PORT_INFOA>(count, [&](FAX_PORT_INFOA* p, std::size_t i, StringPool& pool) {
    FillPortInfo(p, reply, i, pool);
  });
  if (!ports) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  *PortInfo = ports;
  *PortsReturned = count;
  return TRUE;
}

}  // extern "C"
