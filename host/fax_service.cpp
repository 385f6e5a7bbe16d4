#include "host/fax_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "host/service_socket.h"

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

enum class Wait { Ready, TimedOut, Cancelled };

// Waits until fd is readable, cancel (if any) is readable, or deadline
// passes.
Wait ReadableBefore(int fd, Clock::time_point deadline, int cancel = -1) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {cancel, POLLIN, 0}};
    int ready = poll(p, cancel >= 0 ? 2 : 1, MillisecondsUntil(deadline));
    if (ready > 0) return p[1].revents ? Wait::Cancelled : Wait::Ready;
    if (ready == 0) return Wait::TimedOut;
    if (errno != EINTR) return Wait::TimedOut;
  }
}

enum class Watched { Ended, Cancelled, Silent };

// Waits for the service's process to end (its pidfd readable), or for the
// watch's end (cancel), and meanwhile steps the probe, if any.
Watched WatchUntil(int pidfd, int cancel, ServiceProbe* probe) {
  for (;;) {
    pollfd p[3] = {{pidfd, POLLIN, 0}, {cancel, POLLIN, 0}, {probe ? probe->fd() : -1, POLLIN, 0}};
    int timeout = probe ? MillisecondsUntil(probe->due()) : 3'600'000;
    if (poll(p, 3, timeout) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (p[1].revents) return Watched::Cancelled;
    if (p[0].revents) return Watched::Ended;
    if (probe && !probe->Step(Clock::now())) return Watched::Silent;
  }
}

std::string ExitText(int status) {
  return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

// How a watched service ended, for the log.
std::string HowItEnded(int status) {
  if (WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
  int number = WTERMSIG(status);
  std::string text = "it was killed by signal " + std::to_string(number) + " (" + strsignal(number) + ")";
  if (WCOREDUMP(status)) text += ", core dumped";
  // Nothing in the service sends itself SIGKILL.
  if (number == SIGKILL) text += ", from outside (a kill, or the system's out-of-memory killer)";
  return text;
}

std::string SecondsText(std::chrono::milliseconds pause) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(pause.count()) / 1000.0);
  return text;
}

// SIGTERM, SIGKILL after the grace or at once when cancel is readable,
// then the wait.
void EndChild(pid_t pid, int pidfd, int cancel = -1) {
  kill(pid, SIGTERM);
  if (pidfd < 0 || ReadableBefore(pidfd, Clock::now() + StopGrace, cancel) != Wait::Ready)
    kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

RestartBackoff::Duration RestartBackoff::Next(Duration uptime) {
  if (uptime >= Healthy) next_ = First;
  Duration pause = next_;
  next_ = std::min(next_ * 2, Longest);
  return pause;
}

bool SocketAnswers(const std::string& path) {
  int fd = ConnectToService(path);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool FaxService::Start(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& socket, unsigned timeoutSeconds, std::string& error) {
  program_ = program;
  arguments_ = arguments;
  socket_ = socket;
  timeoutSeconds_ = timeoutSeconds;
  if (cancel_ < 0) cancel_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel_ < 0) {
    error = std::string("cannot start the fax service: eventfd: ") + std::strerror(errno);
    return false;
  }
  if (SocketAnswers(socket)) {
    error = "a fax service already answers at " + socket + "; use --no-faxd to share it";
    return false;
  }
  return Launch(error);
}

bool FaxService::Launch(std::string& error) {
  const std::string& program = program_;
  const std::string& socket = socket_;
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
  for (const std::string& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(const_cast<char*>("--ready-fd"));
  argv.push_back(readyFd.data());
  argv.push_back(nullptr);

  const pid_t host = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("cannot start the fax service: ") + std::strerror(errno);
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  if (pid == 0) {
    // The host blocks its stop signals for sigwait; the service needs them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // A host that dies without stopping the service (SIGKILL, a crash) must
    // not leave it running with nobody to stop it. The signal comes when
    // the forking thread ends: the main thread, which lives as long as the
    // host, or the watch, which ends only with Stop.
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
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    error = std::string("cannot watch the fax service: pidfd_open: ") + std::strerror(errno);
    close(ready[0]);
    EndChild(pid, -1);
    return false;
  }

  auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds_);
  bool listening = false, ended = false, cancelled = false;
  while (!listening && !ended) {
    Wait w = ReadableBefore(ready[0], deadline, cancel_);
    if (w != Wait::Ready) {
      cancelled = w == Wait::Cancelled;
      break;
    }
    char buffer[64];
    ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ended = true;
    else listening = std::memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr;
  }
  close(ready[0]);
  if (listening) {
    std::lock_guard lock(mutex_);
    pid_ = pid;
    pidfd_ = pidfd;
    return true;
  }

  // The pipe closed: the service is ending (or closed it and went on
  // without listening, which the deadline catches).
  int status = 0;
  if (ended && ReadableBefore(pidfd, deadline, cancel_) == Wait::Ready &&
      waitpid(pid, &status, 0) == pid) {
    close(pidfd);
    error = "the fax service " + program + " ended before its socket " + socket + " appeared (" +
            ExitText(status) + ")";
    return false;
  }
  error = cancelled ? "the fax service was being started when the host stopped"
                    : "the fax service did not open its socket " + socket + " within " +
                          std::to_string(timeoutSeconds_) + " s";
  EndChild(pid, pidfd, cancelled ? -1 : cancel_);
  close(pidfd);
  return false;
}

bool FaxService::Watch(ServiceWatchEvents events, ProbeTimes probe, std::string& error) {
  events_ = std::move(events);
  probeTimes_ = probe;
  try {
    watch_ = std::thread([this] { RunWatch(); });
  } catch (const std::system_error& e) {
    error = std::string("cannot watch the fax service: ") + e.what();
    return false;
  }
  return true;
}

void FaxService::RunWatch() {
  auto log = [&](const std::string& line) {
    if (events_.log) events_.log(line);
  };
  RestartBackoff backoff;
  auto startedAt = Clock::now();
  ServiceProbe probe(socket_, probeTimes_);
  probe.Restart(startedAt);
  for (;;) {
    pid_t pid;
    int pidfd;
    {
      std::lock_guard lock(mutex_);
      pid = pid_;
      pidfd = pidfd_;
    }
    Watched w = WatchUntil(pidfd, cancel_, probeTimes_.on() ? &probe : nullptr);
    if (w == Watched::Cancelled) return;
    std::string killedBecause;
    if (w == Watched::Silent) {
      killedBecause = probe.Silence();
      log("the fax service (pid " + std::to_string(pid) + ") hangs: " + killedBecause + "; killing it");
      kill(pid, SIGKILL);
      if (WatchUntil(pidfd, cancel_, nullptr) == Watched::Cancelled) return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(mutex_);
      close(pidfd_);
      pid_ = -1;
      pidfd_ = -1;
    }
    auto uptime = std::chrono::duration_cast<RestartBackoff::Duration>(Clock::now() - startedAt);
    RestartBackoff::Duration pause = backoff.Next(uptime);
    // Told before it is logged: whoever reads the line may count on it.
    if (events_.ended) events_.ended();
    std::string how = HowItEnded(status);
    if (!killedBecause.empty() && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      how = "the host killed it (signal 9), as " + killedBecause;
    log("the fax service (pid " + std::to_string(pid) + ") ended: " + how + "; starting it again in " +
        SecondsText(pause));
    for (;;) {
      if (ReadableBefore(cancel_, Clock::now() + pause) != Wait::TimedOut) return;
      std::string error;
      if (Launch(error)) {
        startedAt = Clock::now();
        probe.Restart(startedAt);
        log("the fax service is back (pid " + std::to_string(this->pid()) + ")");
        if (events_.back) events_.back();
        break;
      }
      uint64_t cancelled = 0;
      if (read(cancel_, &cancelled, sizeof cancelled) == sizeof cancelled) return;
      pause = backoff.Next(RestartBackoff::Duration::zero());
      log(error + "; trying again in " + SecondsText(pause));
    }
  }
}

pid_t FaxService::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

void FaxService::Stop() {
  if (watch_.joinable()) {
    uint64_t one = 1;
    (void)!write(cancel_, &one, sizeof one);
    watch_.join();
  }
  pid_t pid;
  int pidfd;
  {
    std::lock_guard lock(mutex_);
    pid = pid_;
    pidfd = pidfd_;
    pid_ = -1;
    pidfd_ = -1;
  }
  if (pid > 0) EndChild(pid, pidfd);
  if (pidfd >= 0) close(pidfd);
  if (cancel_ >= 0) close(cancel_);
  cancel_ = -1;
}

}  // namespace tormalin::host
