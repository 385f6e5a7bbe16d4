// The names of the three files kept in the working directory.
#include <cstring>

#include "platform/bounded_format.h"
#include "status/status_files.h"

namespace tormalin {
namespace {

constexpr std::size_t WorkingDirectoryLength = sizeof(WorkingDirectory) - 1;

// A name that does not fit is left empty rather than cut: a cut name could
// be another session's file.
bool Refuse(char (&path)[255]) {
  path[0] = '\0';
  return false;
}

}  // namespace

bool ComposeStatusPath(char (&path)[255], const char* sessionId) {
  if (WorkingDirectoryLength + std::strlen(sessionId) + 4 > sizeof(path) - 1) return Refuse(path);
  FormatBounded(path, sizeof(path), "%s%s.log", WorkingDirectory, sessionId);
  return true;
}

bool ComposeDocumentPath(char (&path)[255], const char* sessionId, const char* title) {
  if (WorkingDirectoryLength + std::strlen(sessionId) + 1 + std::strlen(title) > sizeof(path) - 1) return Refuse(path);
  FormatBounded(path, sizeof(path), "%s%s.%s", WorkingDirectory, sessionId, title);
  return true;
}

void ComposeActivityLogPath(char (&path)[255]) {
  FormatBounded(path, sizeof(path), "%s%s", WorkingDirectory, ActivityLogName);
}

void FormatUploadRecord(char (&record)[UploadRecordLength + 1], DWORD totalBytes, DWORD bytesReceived) {
  // Unsigned, so that counts of 2 GiB and more keep the record at 48 bytes.
  FormatBounded(record, sizeof(record), "upload\n%020lu\n%020lu", totalBytes, bytesReceived);
}

}  // namespace tormalin
