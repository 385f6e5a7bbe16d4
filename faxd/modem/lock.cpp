#include "faxd/modem/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace tormalin::faxd::modem {

namespace fs = std::filesystem;

namespace {

// A lock file with no readable process id may be one that its owner is
// still writing: it counts as stale only once it is this old.
constexpr std::time_t kUnreadableLockAge = 10;

// The process id in a lock file: ten ASCII digits (the usual form) or,
// from old programs, a binary int. 0 when there is none.
pid_t ReadLockPid(const std::string& path, bool* readable) {
  *readable = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char text[64];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  if (n == static_cast<ssize_t>(sizeof(int))) {
    int binary = 0;
    std::memcpy(&binary, text, sizeof binary);
    bool printable = true;
    for (ssize_t i = 0; i < n; ++i)
      if (text[i] < ' ' || text[i] > '~') printable = false;
    if (!printable && binary > 0) {
      *readable = true;
      return binary;
    }
  }
  text[n] = '\0';
  char* end = nullptr;
  long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0 || pid > 0x3FFFFFFF) return 0;
  *readable = true;
  return static_cast<pid_t>(pid);
}

bool ProcessRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string LockFileName(const std::string& device) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(device, ec);
  if (ec || real.empty()) real = device;
  std::string text = real.string();
  std::string name;
  if (text.rfind("/dev/", 0) == 0) {
    name = text.substr(5);
    for (char& c : name)
      if (c == '/') c = '_';
  } else {
    name = real.filename().string();
  }
  return "LCK.." + name;
}

bool modem_lock_take(ModemLock* lock, const std::string& device, const std::string& lock_dir, std::string* error) {
  lock->path = (fs::path(lock_dir) / LockFileName(device)).string();
  lock->owned = false;
  const pid_t self = ::getpid();
  char content[16];
  std::snprintf(content, sizeof content, "%10d\n", static_cast<int>(self));

  // Written whole under a private name, then linked into place: another
  // program sees either no lock or a complete one.
  std::string temporary = (fs::path(lock_dir) / ("LTMP." + std::to_string(self) + "." + LockFileName(device).substr(5)))
                              .string();
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot make a lock file for " + device + " in " + lock_dir + ": " + std::strerror(errno);
    return false;
  }
  bool written = ::write(fd, content, 11) == 11;
  ::fchmod(fd, 0644);
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    *error = "cannot write a lock file for " + device + " in " + lock_dir;
    return false;
  }

  bool taken = false;
  std::string reason;
  for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
    if (::link(temporary.c_str(), lock->path.c_str()) == 0) {
      lock->owned = true;
      taken = true;
      break;
    }
    if (errno != EEXIST) {
      reason = "cannot lock " + device + " (" + lock->path + "): " + std::strerror(errno);
      break;
    }
    bool readable = false;
    pid_t holder = ReadLockPid(lock->path, &readable);
    if (readable && holder == self) {
      taken = true;  // this process holds it already
      break;
    }
    if (readable && ProcessRuns(holder)) {
      reason = device + " is in use by process " + std::to_string(holder) + " (lock file " + lock->path + ")";
      break;
    }
    if (!readable) {
      struct stat st {};
      if (::stat(lock->path.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime < kUnreadableLockAge) {
        reason = device + " is being locked by another program (lock file " + lock->path + ")";
        break;
      }
    }
    // Stale: its process is gone.
    ::unlink(lock->path.c_str());
  }
  ::unlink(temporary.c_str());
  if (!taken) *error = reason.empty() ? "cannot lock " + device + " (" + lock->path + ")" : reason;
  return taken;
}

void modem_lock_release(ModemLock* lock) {
  if (lock->owned && !lock->path.empty()) {
    bool readable = false;
    if (ReadLockPid(lock->path, &readable) == ::getpid() && readable) ::unlink(lock->path.c_str());
  }
  lock->owned = false;
  lock->path.clear();
}

}  // namespace tormalin::faxd::modem
