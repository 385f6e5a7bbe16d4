// A scripted stand-in of the fax client API for the fax job's unit tests.
//
// scripted_fax_service.cpp defines the Fax* functions itself; being part of
// the test executable, they take precedence over the platform library's. The
// completion port, LocalAlloc/LocalFree, the files and the clock stay the
// platform's own.
//
// The stand-in plays events through the real completion port that
// FaxInitializeEventQueue was given: those scripted for a submission are
// posted while FaxSendDocumentA runs (before it returns the job id, as a fast
// service may), others when the test posts them. Each device-status event
// carries its own device status, which FaxGetDeviceStatusA answers with in
// event order per device ("as of the event", like the real client). It fails
// chosen calls with chosen last errors and records the calls made. Its
// FaxFreeBuffer deliberately changes the last error, to catch callers that
// read it too late.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/faxapi.h"
#include "platform/win32.h"

namespace faxtest {

// JobId of a scripted event that belongs to the job being submitted.
inline constexpr DWORD SubmittedJob = 0xFFFFFFFE;

struct ScriptedEvent {
  DWORD EventId = 0;
  DWORD DeviceId = 1;
  DWORD JobId = SubmittedJob;
  // The device status as of this event (device-status events only).
  std::optional<std::string> PhoneNumber = std::string("5550100");
  DWORD CurrentPage = 0;
  DWORD TotalPages = 0;
  bool PortOpens = true;     // FaxOpenPort succeeds for this event
  bool StatusReadable = true;  // FaxGetDeviceStatusA succeeds for this event
};

class ScriptedFaxService {
 public:
  static ScriptedFaxService& Get();

  // Forgets script, failures and records. Nothing may be outstanding.
  void Reset();

  // ---- Script ----
  // The call named `function` (e.g. "FaxSendDocumentA") fails with `error`.
  void Fail(const std::string& function, DWORD error);
  // Job id given to a submission for this recipient number (default 17).
  void AssignJobId(const std::string& recipient, DWORD jobId);
  // Events posted while the submission for `recipient` runs.
  void OnSubmit(const std::string& recipient, std::vector<ScriptedEvent> events);
  // Posts events now (JobId SubmittedJob is not allowed here).
  void Post(const std::vector<ScriptedEvent>& events);

  // Keeps the bytes of every document submitted from now on (until Reset),
  // read below driveC, the folder that stands as drive C, with the C
  // library, so that no call of the platform is made for it.
  void KeepDocuments(const std::string& driveC);

  // ---- Records ----
  std::vector<std::string> Calls() const;
  std::vector<std::string> Documents() const;  // as KeepDocuments read them
  // Waits (real time, bounded) until `count` recorded calls start with `prefix`.
  bool WaitForCalls(const std::string& prefix, std::size_t count);
  std::size_t OutstandingBuffers() const;
  std::size_t OpenPorts() const;
  std::vector<std::string> Faults() const;  // misuse seen (unknown buffer, ...)

  // ---- Used by the Fax* definitions ----
  struct StatusEntry {
    bool PortOpens;
    bool StatusReadable;
    FAX_DEVICE_STATUS* Status;
  };
  mutable std::mutex Lock;
  std::condition_variable CallMade;
  std::vector<std::string> CallLog;
  std::vector<std::string> Misuse;
  std::map<std::string, DWORD> Failures;
  std::map<std::string, DWORD> JobIds;
  std::map<std::string, std::vector<ScriptedEvent>> SubmitEvents;
  std::map<DWORD, std::deque<StatusEntry>> StatusByDevice;
  std::set<void*> Buffers;
  std::map<HANDLE, DWORD> Ports;  // open port handle -> device
  std::string DocumentsDrive;     // KeepDocuments' drive C; empty: none kept
  std::vector<std::string> SubmittedDocuments;
  std::uintptr_t PortsOpened = 0;
  HANDLE Port = nullptr;

  void RecordLocked(std::string call);
  bool ShouldFailLocked(const std::string& function, DWORD* error) const;
  void PostLocked(const ScriptedEvent& event, DWORD jobId);
  FAX_DEVICE_STATUS* NewStatusLocked(const ScriptedEvent& event);
  void FreeLocked(void* buffer);
};

}  // namespace faxtest
