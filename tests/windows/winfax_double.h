// The fax service of the 32-bit Windows test: a winfax.dll built from the
// project's own platform/winfax.def that stands in for the platform's fax
// client library (which exists only on Windows), and what the test program
// uses to script and inspect it.
//
// The double behaves as the fax service does towards a client:
//   - FaxConnectFaxServerA gives one server handle (local machine only);
//     FaxInitializeEventQueue binds the client's completion port with its key.
//   - A submission (FaxSendDocumentA) is answered by the script registered for
//     its RecipientNumber: refused with a chosen last error, or queued with
//     the script's job id. The service reads the document when it takes the
//     job and keeps a copy, as the spooler does.
//   - Every event is a FAX_EVENT of its own LocalAlloc'ed block, posted with
//     PostQueuedCompletionStatus to the bound port with the bound key; the
//     receiver owns it. The first event of a job is posted while
//     FaxSendDocumentA still runs, before the caller has its job id. Each
//     further event waits until the receiver has released the one before it
//     (a service that ran ahead would change the device status under the
//     receiver's feet), unless the script posts it at once.
//   - FaxOpenPort/FaxGetDeviceStatusA answer with the device's status as of
//     the latest event posted on that device; a script can refuse either.
//   - FaxFreeBuffer sets the last error to 0, so that a caller who reads the
//     error of a failed submission after releasing its records reads 0.
//   - Jobs of a group start their events only once the whole group has been
//     submitted, and then post them in turns, one event of each job per
//     round, so that the group's events are interleaved in the port.
//
// It keeps a ledger of what it hands out: every record (FaxCompleteJobParamsA,
// FaxGetDeviceStatusA) must come back through FaxFreeBuffer once, every port
// and the server handle through FaxClose once, and every FAX_EVENT through
// LocalFree once. It sees the receiver's LocalFree by taking the place of
// kernel32's LocalFree in the receiving module's import table
// (DoubleWatchFrees). Released records are poisoned and kept until the end,
// so that a second release is always recognised and a late read finds
// garbage. Misuse of any kind is recorded as a fault, in words.
//
// The control calls below are exported beside the fax calls under their
// plain C names; the test program finds them with GetProcAddress.
#pragma once

#include <windows.h>

namespace faxservice {

// Event ids and device states as the fax service documents them; the test's
// scripts use these, not the extension's own header.
inline constexpr DWORD FeiDialing = 1;
inline constexpr DWORD FeiSending = 2;
inline constexpr DWORD FeiCompleted = 4;
inline constexpr DWORD FeiBusy = 5;
inline constexpr DWORD FeiNoAnswer = 6;
inline constexpr DWORD FeiRinging = 14;
inline constexpr DWORD FeiIdle = 19;
inline constexpr DWORD FeiJobQueued = 22;
inline constexpr DWORD FeiDeleted = 23;

// JobId of an event that belongs to a device, not to a job.
inline constexpr DWORD NoJob = 0xFFFFFFFF;
// DeviceId of the queue, which FEI_JOB_QUEUED names.
inline constexpr DWORD QueueDevice = 0;

}  // namespace faxservice

extern "C" {

struct DoubleEvent {
  DWORD EventId;
  DWORD DeviceId;
  BOOL OfDevice;  // carries JobId 0xFFFFFFFF instead of the job's id
  // The device's status from this event on.
  const char* PhoneNumber;  // null: the status has none
  DWORD CurrentPage;
  DWORD TotalPages;
  BOOL PortRefused;    // FaxOpenPort on the device fails (ERROR_BAD_UNIT)
  BOOL StatusRefused;  // FaxGetDeviceStatusA fails (ERROR_ACCESS_DENIED)
  BOOL AtOnce;  // posted without waiting for the previous event's release
};

struct DoubleScript {
  const char* Number;  // the RecipientNumber it answers
  DWORD RefusalError;  // non-zero: FaxSendDocumentA fails with this last error
  DWORD JobId;
  DWORD Group;      // 0: none
  DWORD GroupSize;  // submissions of the group before its events start
  const DoubleEvent* Events;
  DWORD EventCount;
};

struct DoubleLedger {
  DWORD ServersConnected, ServersClosed;
  DWORD QueuesBound;
  DWORD Submissions;
  DWORD RecordsHanded, RecordsFreed;
  DWORD PortsOpened, PortsClosed;
  DWORD EventsPosted, EventsReleased;
};

// Takes the place of kernel32's LocalFree in the module's import table, so
// that the module's releases of FAX_EVENTs are seen. FALSE when the module
// does not import LocalFree.
typedef BOOL (*DoubleWatchFreesCall)(HMODULE module);
// The script is copied; a later one for the same number replaces it.
typedef void (*DoubleAddScriptCall)(const DoubleScript* script);
// Called on the submitting thread inside FaxCompleteJobParamsA, the first
// call of a job, before the records are handed out.
typedef void (*DoubleSetJobObserverCall)(void (*observer)());
// The document as the service read it at the submission for `number`:
// returns its length (at most `size` bytes are copied) and its path, or
// 0xFFFFFFFF when no submission for that number was taken.
typedef DWORD (*DoubleSubmittedDocumentCall)(const char* number, BYTE* buffer, DWORD size, char* path,
                                             DWORD pathSize);
// Posts events that belong to no job of any script (another client's line).
typedef void (*DoublePostStrayCall)(DWORD eventId, DWORD deviceId, DWORD count);
// Waits (at most `ms`) until every script's events have been posted.
typedef BOOL (*DoubleWaitPostedCall)(DWORD ms);
typedef void (*DoubleReadLedgerCall)(DoubleLedger* ledger);
// The faults seen so far, one per line; returns their count.
typedef DWORD (*DoubleFaultsCall)(char* buffer, DWORD size);
// TRUE when the bound completion port no longer takes completions.
typedef BOOL (*DoublePortClosedCall)();

}  // extern "C"
