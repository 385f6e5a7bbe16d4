// What the tests of file modes and of other users' folders share: the
// uid and gid Debian gives nobody, and the process's umask set for as long
// as a record lives (the services a test starts inherit it).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace tormalin::testsupport {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(umask(mask)) {}
  ~Umask() { umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace tormalin::testsupport
