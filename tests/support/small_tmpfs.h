// A real full disk for a test: a tmpfs of a few pages, mounted in a child
// process of its own (its own mount namespace, and a user namespace of its
// own when the test does not run as root), so nothing outside the child
// ever sees it and it goes away with the child.
//
// The body runs in the child with the mounted folder and returns a report
// (any text); the test compares the report. gtest's checks cannot cross
// the process boundary, so the body reports what it saw instead.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/temp_folder.h"

namespace tormalin::testsupport {

struct TmpfsRun {
  std::optional<std::string> report;  // none: no tmpfs could be mounted
  std::string whyNot;                 // then: what failed
};

namespace tmpfsdetail {

inline bool WriteWhole(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In the child: a private mount namespace, entered through a user
// namespace when mounting needs it. Empty on success, else what failed.
inline std::string EnterMountNamespace() {
  if (::unshare(CLONE_NEWNS) == 0) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + std::strerror(errno);
    return "";
  }
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  WriteWhole("/proc/self/setgroups", "deny");
  if (!WriteWhole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteWhole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return "mapping the user namespace's ids";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  return "";
}

}  // namespace tmpfsdetail

// Runs body on a tmpfs of `bytes` bytes (rounded up to pages) in a child
// process. The calling process must not have other threads that the body
// needs (the child has only the calling thread).
inline TmpfsRun OnSmallTmpfs(std::size_t bytes, const std::function<std::string(const std::filesystem::path&)>& body) {
  TmpfsRun run;
  TempFolder folder("tormalin-tmpfs-");
  if (folder.path().empty()) {
    run.whyNot = "no temporary folder";
    return run;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    run.whyNot = "no pipe";
    return run;
  }
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    run.whyNot = "no child process";
    return run;
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string message;
    std::string failed = tmpfsdetail::EnterMountNamespace();
    std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (failed.empty() && ::mount("tmpfs", folder.path().c_str(), "tmpfs", 0, options.c_str()) != 0)
      failed = std::string("mount: ") + std::strerror(errno);
    message = failed.empty() ? "R" + body(folder.path()) : "F" + failed;
    std::size_t done = 0;
    while (done < message.size()) {
      ssize_t n = ::write(pipeFds[1], message.data() + done, message.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string message;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.report = "child ended abnormally (status " + std::to_string(status) + "): " + message;
  } else if (!message.empty() && message[0] == 'R') {
    run.report = message.substr(1);
  } else {
    run.whyNot = message.empty() ? "no answer from the child" : message.substr(1);
  }
  return run;
}

}  // namespace tormalin::testsupport
