#include "fax/fax_job.h"

#include <cstring>

#include "fax/fax_messages.h"
#include "status/status_files.h"

namespace tormalin {

namespace {

constexpr DWORD QuitPauseMs = 3000;

const char* OrEmpty(const char* text) { return text ? text : ""; }

}  // namespace

FaxJob::FaxJob(const char* documentPath, const char* faxNumber, const char* sessionId) {
  FaxError = 0;
  std::memset(ErrorText, 0, sizeof ErrorText);
  CopyBounded(DocumentPath, OrEmpty(documentPath));
  CopyBounded(FaxNumber, OrEmpty(faxNumber));
  CopyBounded(SessionId, OrEmpty(sessionId));
  ComposeStatusPath(StatusPath, SessionId);
}

FaxJob::~FaxJob() {
  WriteStatus(fax_message::Bye, "quit\n");
  Sleep(QuitPauseMs);
  DWORD start = GetTickCount();
  if (FaxError == 0 && !DeleteBeforeDeadline(StatusPath, start)) FaxError = FaxCodeNotDeleted;
  if (!DeleteBeforeDeadline(DocumentPath, start)) FaxError = FaxCodeNotDeleted;
}

BOOL FaxJob::WriteStatus(const char* message, const char* phase) {
  return WriteStatusRecord(StatusPath, SessionId, message, phase);
}

}  // namespace tormalin
