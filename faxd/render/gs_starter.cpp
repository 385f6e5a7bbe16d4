#include "faxd/render/gs_starter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace tormalin::render {

namespace {

// The starter's own HOME and TMPDIR: a name nothing can be created below,
// so the temporary-folder rights Ghostscript grants at its start open
// nothing (each document's process gets its scratch folder's instead).
constexpr const char* kStarterFolder = "/dev/null";

// How long the starter may take to come up (Ghostscript's start on a busy
// host) and to answer a request (a fork); past that it counts as dead.
constexpr int kReadyMs = 10000;
constexpr int kAnswerMs = 5000;

// After a start that never came up (a broken install), so many documents
// go the exec way before the next try, so that each does not pay for a
// start that fails.
constexpr int kDocumentsBeforeRetry = 50;

}  // namespace

struct GsStarter {
  std::mutex mutex;
  std::string program;
  std::vector<std::string> settings;
  int pid = 0;      // the starter process, 0 when none runs
  int fd = -1;      // our end of its socket
  bool ready = false;
  int starts = 0;
  int documents = 0;
  int skip = 0;     // documents still to go the exec way before the next start
};

namespace {

// Starts the program; does not wait for it to come up.
void Start(GsStarter* s) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
  // Prepared before fork: the service has threads.
  std::vector<std::string> argv_text = {s->program, "--fd", "3", "--"};
  argv_text.insert(argv_text.end(), s->settings.begin(), s->settings.end());
  std::vector<char*> args;
  for (auto& a : argv_text) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text = ChildEnvironment(kStarterFolder);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return;
  }
  if (pid == 0) {
    // Its own group: a signal for the service's group (a terminal's ^C)
    // is the service's to act on; the starter ends when its socket does.
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || chdir("/") != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);  // stderr stays the service's: a start that fails says why there
    if (sv[1] == 3) {
      fcntl(3, F_SETFD, 0);
    } else if (dup2(sv[1], 3) != 3) {
      _exit(126);
    }
    close_range(4, ~0U, 0);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  close(sv[1]);
  s->fd = sv[0];
  s->pid = pid;
  s->ready = false;
  ++s->starts;
}

// Ends the starter (it may have ended already) and reaps it; its wait
// status, or 0 when none ran.
int Stop(GsStarter* s) {
  int status = 0;
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  if (s->pid > 0) {
    kill(s->pid, SIGKILL);
    while (waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  s->pid = 0;
  s->ready = false;
  return status;
}

enum class Heard { Message, Ended, Silent, Cancelled };

// One message from the starter within timeout_ms.
Heard Receive(GsStarter* s, int timeout_ms, const std::atomic<bool>* cancel, std::string* message) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (cancel && cancel->load()) return Heard::Cancelled;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Heard::Silent;
    pollfd p{s->fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count() > 100 ? 100 : left.count()));
    if (r < 0 && errno != EINTR) return Heard::Ended;
    if (r <= 0) continue;
    char buf[256];
    ssize_t n = recv(s->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Heard::Ended;
    message->assign(buf, static_cast<std::size_t>(n));
    return Heard::Message;
  }
}

}  // namespace

GsStarter* gs_starter_init(const std::string& program, const std::vector<std::string>& settings) {
  auto* s = new GsStarter;
  s->program = program;
  s->settings = settings;
  Start(s);
  return s;
}

void gs_starter_release(GsStarter* s) {
  if (!s) return;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    Stop(s);
  }
  delete s;
}

int gs_starter_run(GsStarter* s, const std::string& work_dir, const std::string& input,
                   const ChildLimits& limits) {
  std::lock_guard<std::mutex> lock(s->mutex);
  // A starter that ended is replaced at once, but this document goes the
  // exec way rather than wait for the new one to come up.
  auto replace = [s] {
    Stop(s);
    Start(s);
    return -1;
  };
  if (s->pid == 0) {
    if (s->skip > 0) {
      --s->skip;
    } else {
      Start(s);
    }
    return -1;
  }
  std::string message;
  if (!s->ready) {
    Heard heard = Receive(s, kReadyMs, limits.cancel, &message);
    if (heard == Heard::Cancelled) return -1;  // still coming up; the next document waits again
    if (heard == Heard::Message && message == "ready") {
      s->ready = true;
    } else {
      // Killed from outside while it came up: replaced like any starter
      // that ended. Ended on its own, said something else or never came
      // up: broken, tried again only after a while.
      int status = Stop(s);
      if (heard == Heard::Ended && WIFSIGNALED(status)) return replace();
      s->skip = kDocumentsBeforeRetry;
      return -1;
    }
  }
  GsStarterRequest request{work_dir, input, limits};
  std::string bytes = EncodeGsStarterRequest(request);
  if (send(s->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()) ||
      Receive(s, kAnswerMs, nullptr, &message) != Heard::Message)
    return replace();
  if (message.rfind("pid ", 0) != 0) return -1;
  int pid = std::atoi(message.c_str() + 4);
  if (pid <= 0) return -1;
  // As RunChild: the group must exist for a kill even before the process
  // has run its own setpgid.
  setpgid(pid, pid);
  ++s->documents;
  return pid;
}

GsStarterCounts gs_starter_counts(GsStarter* s) {
  std::lock_guard<std::mutex> lock(s->mutex);
  return {s->pid, s->starts, s->documents};
}

std::string EncodeGsStarterRequest(const GsStarterRequest& r) {
  std::string bytes;
  for (const std::string& field :
       {r.work_dir, r.input, std::to_string(r.limits.cpu_seconds), std::to_string(r.limits.address_space_bytes),
        std::to_string(r.limits.file_size_bytes)}) {
    bytes += field;
    bytes += '\0';
  }
  return bytes;
}

bool DecodeGsStarterRequest(const std::string& bytes, GsStarterRequest* r) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto nul = bytes.find('\0', start);
    if (nul == std::string::npos) return false;
    fields.push_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
  if (fields.size() != 5 || fields[0].empty() || fields[0][0] != '/' || fields[1].empty()) return false;
  std::uint64_t numbers[3];
  for (int i = 0; i < 3; ++i) {
    const std::string& f = fields[static_cast<std::size_t>(2 + i)];
    char* end = nullptr;
    errno = 0;
    numbers[i] = std::strtoull(f.c_str(), &end, 10);
    if (f.empty() || !end || *end || errno == ERANGE) return false;
  }
  if (numbers[0] > 0x7fffffff) return false;
  r->work_dir = fields[0];
  r->input = fields[1];
  r->limits.cpu_seconds = static_cast<int>(numbers[0]);
  r->limits.address_space_bytes = numbers[1];
  r->limits.file_size_bytes = numbers[2];
  return true;
}

}  // namespace tormalin::render
