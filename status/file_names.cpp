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

// What a Windows file name cannot hold (the separators never reach a title).
bool IsForbiddenInName(unsigned char c) { return c < 32 || std::strchr("<>:\"|?*", c) != nullptr; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A document name that ends in ".log" (as Windows reads it: without trailing
// dots and spaces) is the status file of some session; its dot becomes '_',
// which keeps the name's length.
void KeepApartFromStatusFiles(char (&path)[255]) {
  std::size_t end = std::strlen(path);
  while (end > WorkingDirectoryLength && (path[end - 1] == '.' || path[end - 1] == ' ')) --end;
  if (end < WorkingDirectoryLength + 4) return;
  char* dot = path + end - 4;
  if (dot[0] == '.' && AsciiLower(dot[1]) == 'l' && AsciiLower(dot[2]) == 'o' && AsciiLower(dot[3]) == 'g')
    dot[0] = '_';
}

}  // namespace

bool ComposeStatusPath(char (&path)[255], const char* sessionId) {
  if (WorkingDirectoryLength + std::strlen(sessionId) + 4 > sizeof(path) - 1) return Refuse(path);
  FormatBounded(path, sizeof(path), "%s%s.log", WorkingDirectory, sessionId);
  return true;
}

bool ComposeDocumentPath(char (&path)[255], const char* sessionId, const char* title) {
  const std::size_t titleStart = WorkingDirectoryLength + std::strlen(sessionId) + 1;
  if (titleStart + std::strlen(title) > sizeof(path) - 1) return Refuse(path);
  FormatBounded(path, sizeof(path), "%s%s.%s", WorkingDirectory, sessionId, title);
  for (char* c = path + titleStart; *c; ++c)
    if (IsForbiddenInName(static_cast<unsigned char>(*c))) *c = '_';
  KeepApartFromStatusFiles(path);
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
