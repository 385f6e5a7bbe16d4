// Fax transmission: the fax server session (FaxServer, EventPort) and the
// per-request fax job (FaxJob), which submits the uploaded document, follows
// the job's events with progress messages and a fax code, and removes the
// job's files at the end.
//
// Everything here lives in namespace tormalin.
//
// Several jobs may be in flight at once: the session runs one router thread
// (fax/event_router.h) that hands each job exactly its own events. One job
// alone sees the events, messages and codes it would see if it took them from
// EventPort itself.
//
// Choices made where the job's behaviour is open:
//   - Texts longer than a field (254 characters) and messages longer than
//     their 255-byte buffer are cut, never written past their end.
//   - FaxCompleteJobParamsA failing is recorded through ReportError with fax
//     code 23, and nothing is submitted.
//   - A device status without a PhoneNumber shows the job's FaxNumber in
//     "Calling fax number: %s...".
//   - Destruction counts a file that is already gone (ERROR_FILE_NOT_FOUND,
//     ERROR_PATH_NOT_FOUND) as deleted and does not try an empty path; other
//     failures are retried every 100 ms until the deadline, then code 7.
//   - CloseFaxSession with no session open does nothing. A Send still waiting
//     when the session closes ends its loop and the request goes on.
#pragma once

#include "platform/faxapi.h"
#include "platform/text_field.h"
#include "platform/win32.h"

namespace tormalin {

// The two process-wide handles of the fax server session: null before
// OpenFaxSession and after CloseFaxSession.
extern HANDLE FaxServer;
extern HANDLE EventPort;

// Connects to the local fax server, creates EventPort, binds the server's
// events to it and starts the event router. Each failure undoes the steps
// before it and gives 0; nothing is written.
BOOL OpenFaxSession();
// Closes EventPort (which ends the router and every waiting Send's loop),
// then FaxServer. Always 1.
BOOL CloseFaxSession();

// Fax codes.
inline constexpr LONG FaxCodeNotDeleted = 7;
inline constexpr LONG FaxCodeFailed = 23;
inline constexpr LONG FaxCodeAborting = 25;
inline constexpr LONG FaxCodeServiceEnded = 26;
inline constexpr LONG FaxCodeModemOff = 27;

struct FaxJob {
  char DocumentPath[TextFieldSize];
  char FaxNumber[TextFieldSize];
  char StatusPath[TextFieldSize];
  char SessionId[TextFieldSize];
  LONG FaxError;
  char ErrorText[TextFieldSize];

  // Copies the three texts and composes StatusPath; writes no file.
  FaxJob(const char* documentPath, const char* faxNumber, const char* sessionId);
  // The "quit" record, a pause of 3000 ms, then the deletions against one
  // deadline 5000 ms after the pause.
  ~FaxJob();
  FaxJob(const FaxJob&) = delete;
  FaxJob& operator=(const FaxJob&) = delete;

  // Submits the document and follows the job's events until one ends it.
  // 0 when the submission failed, else the submission's non-zero result.
  BOOL Send();
  void ReportDeviceStatus(DWORD eventId, const FAX_DEVICE_STATUS* status);
  // Records the calling thread's last-error code, taken before anything else.
  void ReportError(LONG faxCode);
  LONG GetFaxError() const { return FaxError; }
  const char* GetErrorText() const { return ErrorText; }
  // Replaces the session status record and appends the activity log line.
  BOOL WriteStatus(const char* message, const char* phase);

 private:
  // Handles one event as the event table says; true when it ends the loop.
  bool HandleEvent(const FAX_EVENT& event, const FAX_DEVICE_STATUS* status);
  void WriteMessage(const char* message) { WriteStatus(message, "sendfax\n"); }
};

}  // namespace tormalin
