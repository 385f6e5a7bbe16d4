/*
 * Parses a drive path once, in SplitDrivePath, and builds two spellings from the result: a
 * backslash form and a Linux name under the folder that an environment variable gives for the
 * drive. NormalizeWindowsPath returns the first whatever characters the names hold, while
 * ResolvePath returns both or an error code. The file system is asked only in ErrorFromErrno,
 * which looks at the parent folder to tell two platform errors apart.
 */
#include "platform/linux/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tormalin::platform {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsForbiddenInName(unsigned char c) {
  return c < 32 || std::strchr("<>:\"|?*", c) != nullptr;
}

struct Split {
  char drive = 0;
  // Views into the parsed text, which must therefore outlive the Split.
  std::vector<std::string_view> components;
  bool bad_name = false;
};

std::optional<Split> SplitDrivePath(std::string_view path) {
  if (path.size() < 3 || !IsSeparator(path[2]) || path[1] != ':') return std::nullopt;
  char letter = path[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  Split split;
  split.drive = letter;
  std::size_t i = 3;
  // At i == path.size() substr still yields an empty part, so "X:\" passes through once and leaves
  // no components.
  while (i <= path.size()) {
    std::size_t end = i;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!split.components.empty()) split.components.pop_back();
      continue;
    }
    // A forbidden character counts even if a later ".." removes its component: "X:\a?\..\b" sets
    // bad_name although only "b" is left.
    for (char c : part)
      if (IsForbiddenInName(static_cast<unsigned char>(c))) split.bad_name = true;
    split.components.push_back(part);
  }
  return split;
}

std::string Join(const Split& split, char separator) {
  std::string joined;
  for (std::string_view part : split.components) {
    joined += separator;
    joined += part;
  }
  return joined;
}

std::string WindowsForm(const Split& split) {
  std::string rest = Join(split, '\\');
  return std::string{split.drive, ':'} + (rest.empty() ? std::string("\\") : rest);
}

}  // namespace

std::optional<std::string> NormalizeWindowsPath(std::string_view path) {
  auto split = SplitDrivePath(path);
  if (!split) return std::nullopt;
  return WindowsForm(*split);
}

ResolvedPath ResolvePath(const char* path) {
  ResolvedPath resolved;
  if (path == nullptr) {
    resolved.error = ERROR_INVALID_PARAMETER;
    return resolved;
  }
  std::string_view text(path);
  if (text.size() >= MAX_PATH) {
    resolved.error = ERROR_FILENAME_EXCED_RANGE;
    return resolved;
  }
  auto split = SplitDrivePath(text);
  if (!split) {
    // Relative paths, UNC names and "X:name" have no meaning here.
    resolved.error = ERROR_PATH_NOT_FOUND;
    return resolved;
  }
  if (split->bad_name) {
    resolved.error = ERROR_INVALID_NAME;
    return resolved;
  }
  char variable[] = "TORMALIN_DRIVE_X";
  // sizeof counts the NUL, so the array has 17 bytes and index 15 is the final X, replaced by the
  // drive letter.
  variable[sizeof variable - 2] = split->drive;
  const char* root = std::getenv(variable);
  if (root == nullptr || *root == '\0') {
    resolved.error = ERROR_PATH_NOT_FOUND;
    return resolved;
  }
  resolved.linux_path = root;
  // Join starts each component with a slash, so a root of "/srv/x/" is cut to "/srv/x" first and
  // "X:\a" becomes "/srv/x/a".
  while (resolved.linux_path.size() > 1 && resolved.linux_path.back() == '/')
    resolved.linux_path.pop_back();
  resolved.linux_path += Join(*split, '/');
  if (split->components.empty()) resolved.linux_path += '/';
  resolved.windows_path = WindowsForm(*split);
  return resolved;
}

DWORD ErrorFromErrno(int error_number, const std::string& linux_path) {
  switch (error_number) {
    case ENOENT: {
      // Keeping the slash makes "/a" yield the folder "/" and not an empty name; a path without a
      // slash is judged by the current folder.
      std::size_t slash = linux_path.find_last_of('/');
      std::string folder = slash == std::string::npos ? std::string(".") : linux_path.substr(0, slash + 1);
      struct stat info {};
      if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return ERROR_PATH_NOT_FOUND;
      return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace tormalin::platform
