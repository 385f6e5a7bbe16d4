#include "tests/host/host_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tormalin::hosttest {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string BinaryFolder() { return TORMALIN_TEST_BIN_DIR; }
std::string SiteFolder() { return TORMALIN_TEST_SITE_DIR; }

HostProcess::HostProcess(const std::string& folder, std::vector<std::string> arguments,
                         std::vector<std::string> env)
    : folder_(folder) {
  std::string host = BinaryFolder() + "/tormalin-host";
  std::vector<std::string> args = {host, "--listen", "127.0.0.1:0", "--data", folder + "/data"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::string errorPath = folder + "/host.err";

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own, with the test as its tie to the session:
    // tests stop the service (SIGSTOP), and a stopped member of a group
    // left orphaned (as a test's can be, run from a script that went
    // away) gets SIGHUP from the kernel when another process exits.
    setpgid(0, 0);
    dup2(out[1], 1);
    int err = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(err, 2);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(host.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  // The host prints "tormalin-host: serving http://127.0.0.1:PORT/" once
  // it accepts connections.
  std::string seen;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[256];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
    size_t at = seen.find("http://127.0.0.1:");
    if (at != std::string::npos && seen.find('/', at + 17) != std::string::npos) {
      port_ = std::atoi(seen.c_str() + at + 17);
      break;
    }
  }
  close(out[0]);
}

// SIGKILL cannot be caught, so the waitpid after it ends soon and leaves no zombie. After a
// successful Wait pid_ is -1 and nothing is done.
HostProcess::~HostProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int HostProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return Wait();
}

// The check matters: once the host is reaped pid_ is -1, and kill(-1, ...) would signal every
// process the user may reach.
void HostProcess::Signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

// Polls so that a host that hangs cannot hang the test. On a timeout it returns -1 but keeps pid_,
// so the destructor still kills the process.
int HostProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  // A death by signal is reported as shells do: SIGKILL, number 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string HostProcess::ErrorOutput() const { return ReadFile(folder_ + "/host.err"); }

// Binding to another 127.x.x.x address makes the host see a different client. The local port stays
// 0, so the kernel picks one. The caller owns the returned descriptor; -1 means the bind or the
// connect failed.
int ConnectLoopback(int port, const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Both times count from before the connect. The default cutAfter, npos, sends everything and reads
// until the server closes; any other value sends at most that many bytes and leaves without
// reading.
Exchange Talk(int port, const std::string& request, size_t cutAfter) {
  Exchange x;
  auto start = Clock::now();
  int fd = ConnectLoopback(port);
  if (fd < 0) return x;
  size_t limit = std::min(cutAfter, request.size());
  for (size_t sent = 0; sent < limit;) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return, where SIGPIPE would end the test process.
    ssize_t n = send(fd, request.data() + sent, limit - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (cutAfter != std::string::npos) {
    // A client that goes away: the connection ends, nothing is read.
    close(fd);
    return x;
  }
  char buffer[16384];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (x.response.empty())
      x.firstByte = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    x.response.append(buffer, static_cast<size_t>(n));
  }
  x.closed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  close(fd);
  return x;
}

Reply Get(int port, const std::string& path) {
  // Talk reads until the connection closes, so the request asks for that.
  Exchange x = Talk(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  Reply r;
  // "HTTP/1.1 " is nine characters, so the status code starts at index 9.
  if (x.response.compare(0, 5, "HTTP/") == 0) r.status = std::atoi(x.response.c_str() + 9);
  size_t body = x.response.find("\r\n\r\n");
  if (body != std::string::npos) r.body = x.response.substr(body + 4);
  return r;
}

static const char Boundary[] = "----tormalinTestBoundary7MA4YWxk";

// The line break before the closing boundary belongs to the delimiter, not to the content. The
// content must not contain the boundary itself.
std::string MultipartBody(const std::string& fileName, const std::string& content) {
  return std::string("--") + Boundary +
         "\r\nContent-Disposition: form-data; name=\"document\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + Boundary +
         "--\r\n";
}

std::string MultipartRequest(const std::string& target, const std::string& fileName,
                             const std::string& content) {
  std::string body = MultipartBody(fileName, content);
  // The length is taken from the finished body, part headers and boundaries included.
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         "Content-Type: multipart/form-data; boundary=" + Boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A folder that cannot be opened gives an empty list through the error code. Directory order is
// unspecified, so the names are sorted for comparison.
std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tormalin::hosttest
