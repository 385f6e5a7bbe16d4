/*
 * Retries a file deletion until it succeeds, the file is absent or time runs out.
 */
#include "status/status_files.h"

namespace tormalin {

bool DeleteBeforeDeadline(const char* path, DWORD start) {
  if (path[0] == '\0') return true;
  for (;;) {
    if (DeleteFileA(path)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps.
    if (GetTickCount() - start > DeletionWindowMs) return false;
    Sleep(DeletionRetryMs);
  }
}

}  // namespace tormalin
