/*
 * Tries what a filing needs without filing: it reads the partial as a TIFF, compares file systems
 * and creates the description empty. The first failure ends the check with its reason.
 */
#include "faxd/inbox/filing_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tormalin::faxd {

bool CanFileReceived(const std::string& partial, const std::string& folder, const std::string& description,
                     std::string* why) {
  struct stat file {}, target {};
  // A TIFF header alone takes 8 bytes, so a file that short has no page.
  if (::stat(partial.c_str(), &file) != 0 || file.st_size <= 8) {
    *why = "the received pages are not in " + partial;
    return false;
  }
  TIFF* tiff = TIFFOpen(partial.c_str(), "r");
  const bool pages = tiff && TIFFNumberOfDirectories(tiff) > 0;
  if (tiff) TIFFClose(tiff);
  if (!pages) {
    *why = partial + " holds no readable page";
    return false;
  }
  // lstat does not follow a symbolic link, so a link to a folder is refused. A rename cannot cross
  // file systems, hence st_dev.
  if (::lstat(folder.c_str(), &target) != 0 || !S_ISDIR(target.st_mode) || target.st_dev != file.st_dev) {
    *why = folder + " is not a folder on the inbox's file system";
    return false;
  }
  if (description.empty()) return true;
  // Success leaves an empty file here, which the caller has to replace or remove.
  int fd = ::open(description.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot write " + description + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace tormalin::faxd
