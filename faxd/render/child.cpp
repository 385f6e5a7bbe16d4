/*
 * Finds converter programs and runs each as a child process under limits on CPU, memory, file size
 * and time. RunChild prepares arguments and environment, forks, and in the child redirects the
 * standard streams, limits itself and execs. The parent goes on to WaitForChild, which polls
 * through WaitUntil, kills the process group, reaps the child and turns its wait status into a
 * ChildResult. WaitForChild also serves children that the Ghostscript starter forked, so it relies
 * only on the pid and the limits.
 */
#include "faxd/render/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace tormalin::render {

std::string FindProgram(std::string_view name) {
  if (name.empty()) return {};
  std::string n(name);
  if (n.find('/') != std::string::npos) return access(n.c_str(), X_OK) == 0 ? n : std::string{};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    // An empty PATH entry, which a shell takes as the current folder, is skipped.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + n;
    struct stat st {};
    // A folder passes the X_OK test too, so only regular files count.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

namespace {

void SetLimit(int resource, std::uint64_t value, std::uint64_t hard_margin = 0) {
  rlimit lim{static_cast<rlim_t>(value), static_cast<rlim_t>(value + hard_margin)};
  setrlimit(resource, &lim);
}

// Size of the pages file; -1 while there is none.
long long PagesFileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

enum class Waited { Ended, Deadline, PageDeadline, Cancelled };

// Waits for pid up to the wall deadline, the page watch's deadline (moved on
// by each growth of the pages file) or until cancelled; on Ended, status is
// filled.
Waited WaitUntil(pid_t pid, int pidfd, const ChildLimits& limits, int* status) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const auto start = Clock::now();
  const auto deadline = start + seconds(limits.wall_seconds);
  const bool watch_pages = limits.page_seconds > 0 && !limits.pages_file.empty();
  auto page_deadline = start + seconds(limits.page_seconds);
  // Highest size seen so far, so a file that shrinks and regrows counts as growth only beyond its
  // old peak.
  long long pages_size = -1;
  // The file is looked at this often: a page's growth is seen within it.
  const long longest_ms = limits.cancel || watch_pages ? 100 : 1000;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return Waited::Ended;
    if (r < 0 && errno != EINTR) return Waited::Ended;
    if (limits.cancel && limits.cancel->load()) return Waited::Cancelled;
    auto now = Clock::now();
    if (watch_pages) {
      long long size = PagesFileSize(limits.pages_file);
      if (size > pages_size) {
        // Creating the file empty (-1 to 0) does not move the deadline. With page_seconds 20,
        // first bytes at 15 s move it from 20 s to 35 s.
        if (size > 0) page_deadline = now + seconds(limits.page_seconds);
        pages_size = size;
      }
      // Once both deadlines have passed, the wall deadline is the one reported.
      if (now >= page_deadline && now < deadline) return Waited::PageDeadline;
    }
    auto left = deadline - now;
    if (left <= Clock::duration::zero()) return Waited::Deadline;
    // The cast rounds down: with 0.4 ms left it gives 0, and the loop would spin without the added
    // 1.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      // A pidfd turns readable when the process ends, so poll returns at once then; the cap only
      // bounds how late a cancel or page growth is noticed.
      poll(&p, 1, static_cast<int>(ms > longest_ms ? longest_ms : ms));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms > 5 ? 5 : ms));
    }
  }
}

}  // namespace

std::vector<std::string> ChildEnvironment(const std::string& work_dir) {
  const char* path = std::getenv("PATH");
  return {"PATH=" + std::string(path ? path : "/usr/local/bin:/usr/bin:/bin"),
          "HOME=" + work_dir, "TMPDIR=" + work_dir, "MAGICK_TEMPORARY_PATH=" + work_dir,
          "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
}

void LimitThisProcess(const ChildLimits& limits) {
  // The soft limit sends SIGXCPU, which names the cause; the hard one a
  // second later is the SIGKILL for a child that ignores it.
  SetLimit(RLIMIT_CPU, static_cast<std::uint64_t>(limits.cpu_seconds), 1);
  // Soft and hard limit are equal here, so an unprivileged converter cannot raise it again.
  SetLimit(RLIMIT_AS, limits.address_space_bytes);
  SetLimit(RLIMIT_FSIZE, limits.file_size_bytes);
  SetLimit(RLIMIT_CORE, 0);
  if (limits.idle_priority) {
    sched_param idle{};
    sched_setscheduler(0, SCHED_IDLE, &idle);
  }
}

ChildResult RunChild(const std::vector<std::string>& argv, const std::string& work_dir,
                     const ChildLimits& limits, const std::string& stdout_path) {
  ChildResult result;
  // The default result is CouldNotStart, which also covers a program FindProgram did not find
  // (empty argv[0]) and a failed fork.
  if (argv.empty() || argv[0].empty()) return result;

  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed (the service has threads).
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text = ChildEnvironment(work_dir);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string err_path = work_dir + "/stderr.txt";
  const char* out_file = stdout_path.empty() ? "/dev/null" : stdout_path.c_str();

  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The files are opened before chdir, so a relative stdout_path is resolved against the
    // service's own folder.
    if (in < 0 || out < 0 || err < 0 || chdir(work_dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close_range(3, ~0U, 0);
    LimitThisProcess(limits);
    // An ignored signal stays ignored across execve, so the default is restored for the converter.
    signal(SIGPIPE, SIG_DFL);
    execve(args[0], args.data(), env.data());
    // Reached only when execve fails; WaitForChild reads 127 as CouldNotStart, whereas the 126
    // above counts as an ordinary exit.
    _exit(127);
  }
  setpgid(pid, pid);  // also here: the kill below must find the group even if the child has not run yet
  return WaitForChild(pid, limits);
}

ChildResult WaitForChild(int pid, const ChildLimits& limits) {
  ChildResult result;
  // Gives -1 where the kernel lacks the call; WaitUntil then sleeps in steps of at most 5 ms.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  Waited waited = WaitUntil(pid, pidfd, limits, &status);
  // Must come before the blocking waitpid below, which would otherwise wait for a child still
  // running. After a normal end it reaches helpers left in the group.
  kill(-pid, SIGKILL);
  if (waited != Waited::Ended) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.end = waited == Waited::Cancelled    ? ChildEnd::Cancelled
                 : waited == Waited::PageDeadline ? ChildEnd::PageTimedOut
                                                  : ChildEnd::TimedOut;
  } else if (WIFEXITED(status)) {
    result.end = WEXITSTATUS(status) == 127 ? ChildEnd::CouldNotStart : ChildEnd::Exited;
    result.status = WEXITSTATUS(status);
  } else {
    result.end = ChildEnd::Signalled;
    result.status = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  if (pidfd >= 0) close(pidfd);
  return result;
}

}  // namespace tormalin::render
