// WriteStatus: the session status file's record and the activity log's line.
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/text_field.h"
#include "platform/win32.h"
#include "status/status_files.h"

namespace tormalin {
namespace {

// The requests of this process take turns at the log, so none of them finds
// it held by another. A writer that finds it held all the same (by another
// process) waits a little and tries again instead of losing its line; the
// bound keeps a log held for good from stalling a request for more than
// about a second.
std::mutex ActivityLogTurn;
constexpr int LogOpenAttempts = 1000;
constexpr DWORD LogRetryPauseMs = 1;

// wsprintfA stops at 1023 characters; a line has 26 of its own around the
// session identifier and the message.
constexpr std::size_t LogLineLimit = 1023;
constexpr std::size_t LogLineFrame = 26;

void WriteText(HANDLE file, const char* text) {
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

void ReplaceStatusRecord(const char* statusPath, const char* message, const char* phase) {
  HANDLE file = CreateFileA(statusPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;  // the record is lost; nothing is reported
  WriteText(file, phase);
  WriteText(file, message);
  CloseHandle(file);
}

HANDLE OpenActivityLog() {
  char logPath[255];
  ComposeActivityLogPath(logPath);
  for (int attempt = 1;; ++attempt) {
    HANDLE log = CreateFileA(logPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (log != INVALID_HANDLE_VALUE) return log;
    if (GetLastError() != ERROR_SHARING_VIOLATION || attempt == LogOpenAttempts) return INVALID_HANDLE_VALUE;
    Sleep(LogRetryPauseMs);
    // Sleep may return at once (on a virtual clock); let the holder finish.
    std::this_thread::yield();
  }
}

void AppendLogLine(const char* sessionId, const char* message) {
  std::lock_guard<std::mutex> turn(ActivityLogTurn);
  HANDLE log = OpenActivityLog();
  if (log == INVALID_HANDLE_VALUE) return;
  // A line written where a failed seek left the pointer would overwrite the
  // lines of other requests: it is lost instead. With the high part asked
  // for, a log past 4 GiB still takes its lines at its end.
  LONG high = 0;
  SetLastError(NO_ERROR);
  if (SetFilePointer(log, 0, &high, FILE_END) == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
    CloseHandle(log);
    return;
  }

  SYSTEMTIME now;
  GetSystemTime(&now);

  // Over-long values are shortened so that the line keeps its closing quote
  // and line end: the session identifier to a text field, the message to
  // what is left of the line.
  char session[TextFieldSize];
  CopyBounded(session, sessionId);
  char text[LogLineLimit + 1];
  CopyBounded(text, LogLineLimit - LogLineFrame - std::strlen(session) + 1, message);

  char line[LogLineLimit + 1];
  int length = wsprintfA(line, "%02d.%02d.%04d %02d:%02d:%02d %s: \"%s\"\r\n", now.wDay, now.wMonth, now.wYear,
                         now.wHour, now.wMinute, now.wSecond, session, text);
  DWORD written = 0;
  WriteFile(log, line, static_cast<DWORD>(length > 0 ? length : 0), &written, nullptr);
  CloseHandle(log);
}

}  // namespace

BOOL WriteStatusRecord(const char* statusPath, const char* sessionId, const char* message, const char* phase) {
  ReplaceStatusRecord(statusPath, message, phase);
  AppendLogLine(sessionId, message);
  return TRUE;
}

}  // namespace tormalin
