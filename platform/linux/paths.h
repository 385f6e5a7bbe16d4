// Windows paths and the Linux folders that stand for their drives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace tormalin::platform {

// "X:\a\b" with either separator, "." and ".." resolved lexically (never above
// the drive's root) and empty components dropped: drive letter upper-cased,
// backslashes. Nothing when the text is not a drive path.
std::optional<std::string> NormalizeWindowsPath(std::string_view path);

struct ResolvedPath {
  DWORD error = ERROR_SUCCESS;  // ERROR_SUCCESS when linux_path is usable
  std::string linux_path;       // the file under the drive's folder
  std::string windows_path;     // normalized, for fault matching
};

// Maps a path to its file under TORMALIN_DRIVE_<X>. Checks the name only;
// whether its folders exist is the caller's business.
ResolvedPath ResolvePath(const char* path);

// errno of a failed file call on `linux_path` as the platform's code. An
// ENOENT is ERROR_PATH_NOT_FOUND when the file's folder is missing.
DWORD ErrorFromErrno(int error_number, const std::string& linux_path);

}  // namespace tormalin::platform
