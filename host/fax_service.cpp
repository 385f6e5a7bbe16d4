#include "host/fax_service.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tormalin::host {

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

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t host = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    error = std::string("cannot start the fax service: ") + std::strerror(errno);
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
    execv(program.c_str(), argv.data());
    _exit(127);
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error = "the fax service " + program + " ended before its socket " + socket + " appeared (" +
              (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status))) +
              ")";
      return false;
    }
    if (SocketAnswers(socket)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error = "the fax service did not open its socket " + socket + " within " +
          std::to_string(timeoutSeconds) + " s";
  Stop();
  return false;
}

void FaxService::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

}  // namespace tormalin::host
