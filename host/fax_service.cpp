#include "host/fax_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tormalin::host {
namespace {

using Clock = std::chrono::steady_clock;

// How long a stopped service may take to finish before it is killed.
constexpr std::chrono::seconds StopGrace{10};

// Milliseconds left until deadline, for poll: 0 once it has passed.
int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits until fd is readable or deadline passes; false on time-out.
bool ReadableBefore(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, MillisecondsUntil(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string ExitText(int status) {
  return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

bool SocketAnswers(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

bool FaxService::Start(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& socket, unsigned timeoutSeconds, std::string& error) {
  if (SocketAnswers(socket)) {
    error = "a fax service already answers at " + socket + "; use --no-faxd to share it";
    return false;
  }
  if (access(program.c_str(), X_OK) != 0) {
    error = "cannot run the fax service " + program + ": " + std::strerror(errno);
    return false;
  }
  unlink(socket.c_str());  // left behind by a service that did not stop cleanly

  // The service writes a line to the pipe once its socket listens and
  // closes it; the end of the pipe without a line means it ended first.
  // Both ends are close-on-exec: the child takes the write end over as the
  // one descriptor it inherits on purpose.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    error = std::string("cannot start the fax service: pipe: ") + std::strerror(errno);
    return false;
  }
  std::string readyFd = std::to_string(ready[1]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(const_cast<char*>("--ready-fd"));
  argv.push_back(readyFd.data());
  argv.push_back(nullptr);

  const pid_t host = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    error = std::string("cannot start the fax service: ") + std::strerror(errno);
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  if (pid_ == 0) {
    // The host blocks its stop signals for sigwait; the service needs them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // A host that dies without stopping the service (SIGKILL, a crash) must
    // not leave it running with nobody to stop it. Forked from the main
    // thread, which lives as long as the host.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != host) _exit(0);
    fcntl(ready[1], F_SETFD, 0);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(ready[1]);
  // Our own child stays a zombie until it is waited for, so its pid cannot
  // name another process here.
  // (The system call itself: glibc 2.36's <sys/pidfd.h> declares its wrapper
  // without C linkage.)
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    error = std::string("cannot watch the fax service: pidfd_open: ") + std::strerror(errno);
    close(ready[0]);
    Stop();
    return false;
  }

  auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  bool listening = false, ended = false;
  while (!listening && !ended && ReadableBefore(ready[0], deadline)) {
    char buffer[64];
    ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ended = true;
    else listening = std::memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr;
  }
  close(ready[0]);
  if (listening) return true;

  // The pipe closed: the service is ending (or closed it and went on
  // without listening, which the deadline catches).
  int status = 0;
  if (ended && ReadableBefore(pidfd_, deadline) && waitpid(pid_, &status, 0) == pid_) {
    close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
    error = "the fax service " + program + " ended before its socket " + socket + " appeared (" +
            ExitText(status) + ")";
    return false;
  }
  error = "the fax service did not open its socket " + socket + " within " +
          std::to_string(timeoutSeconds) + " s";
  Stop();
  return false;
}

void FaxService::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // The pidfd becomes readable when the process ends.
  if (pidfd_ < 0 || !ReadableBefore(pidfd_, Clock::now() + StopGrace)) kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

}  // namespace tormalin::host
