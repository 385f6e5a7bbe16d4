#include "fax/fax_job.h"

#include <cstring>

#include "status/status_files.h"

namespace tormalin {

namespace {

constexpr DWORD DeletionWindowMs = 5000;
constexpr DWORD DeletionRetryMs = 100;
constexpr DWORD QuitPauseMs = 3000;

const char* OrEmpty(const char* text) { return text ? text : ""; }

// Deletes a file, retrying until more than DeletionWindowMs have passed since
// `start`; the deadline is looked at only after a failed attempt. A file that
// is gone already counts as deleted, and an empty path is not tried.
bool DeleteBeforeDeadline(const char* path, DWORD start) {
  if (path[0] == '\0') return true;
  for (;;) {
    if (DeleteFileA(path)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    if (GetTickCount() - start > DeletionWindowMs) return false;
    Sleep(DeletionRetryMs);
  }
}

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
  WriteStatus("Bye from faxserver", "quit\n");
  Sleep(QuitPauseMs);
  DWORD start = GetTickCount();
  if (FaxError == 0 && !DeleteBeforeDeadline(StatusPath, start)) FaxError = FaxCodeNotDeleted;
  if (!DeleteBeforeDeadline(DocumentPath, start)) FaxError = FaxCodeNotDeleted;
}

BOOL FaxJob::WriteStatus(const char* message, const char* phase) {
  return WriteStatusRecord(StatusPath, SessionId, message, phase);
}

}  // namespace tormalin
