// The UUCP lock of a serial device, which fax and terminal programs on one
// machine honour so that no two of them drive the same modem: a file
// LCK..<name> in the lock folder holding the owner's process id as ten
// digits and a newline. A lock whose process no longer runs is stale and
// taken over.
#pragma once

#include <string>

namespace tormalin::faxd::modem {

struct ModemLock {
  std::string path;    // the lock file
  bool owned = false;  // this record made it, and removes it on release
};

// The lock file's name for a device: the real device behind any symlinks,
// relative to /dev with "/" as "_" ("/dev/ttyUSB0" -> "LCK..ttyUSB0",
// "/dev/pts/3" -> "LCK..pts_3"); outside /dev, its last component.
std::string LockFileName(const std::string& device);

// Takes the device's lock. A lock that this process already holds counts
// as taken (and stays when this record is released). false with *error
// naming the device and, for a live lock, the process that holds it.
bool modem_lock_take(ModemLock* lock, const std::string& device, const std::string& lock_dir, std::string* error);
void modem_lock_release(ModemLock* lock);

}  // namespace tormalin::faxd::modem
