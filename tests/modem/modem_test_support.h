// What the virtual modem's tests share: a running modem in its own folder,
// a program's side of the port for AT exchanges by hand, efax as a child
// process, and fax pages as pixels.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/modem/virtual_modem.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tiff_pages.h"

namespace tormalin::vmodem::testing {

using Page = testsupport::PagePixels;

using testsupport::DecodePages;

// The program's side of a modem's port, for AT exchanges in a test.
class Port {
 public:
  ~Port() { Close(); }
  bool Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    return fd_ >= 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  void Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
  void Command(const std::string& line) { Send(line + "\r"); }
  // Reads until what came in since the last Expect holds text, or timeout;
  // what came before text goes to *before.
  bool Expect(const std::string& text, double timeout_seconds, std::string* before = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    for (;;) {
      if (std::size_t at = seen_.find(text); at != std::string::npos) {
        if (before) *before = seen_.substr(0, at);
        seen_.erase(0, at + text.size());
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      Read(static_cast<int>(left.count()));
    }
  }
  // Everything that arrives for this long.
  std::string ReadFor(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      Read(static_cast<int>(left.count()));
    }
    std::string all;
    all.swap(seen_);
    return all;
  }
  const std::string& seen() const { return seen_; }

 private:
  void Read(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) seen_.append(buf, static_cast<std::size_t>(n));
  }
  int fd_ = -1;
  std::string seen_;
};

// A program run to its end (or killed after timeout seconds); its exit
// status, -1 when it was killed. stdout and stderr go to log.
inline int RunProgram(const std::vector<std::string>& args, const std::string& log, double timeout_seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -2;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Pages of a TIFF (0 the first) as a Class 1 program of the old school
// reads them: T.4 one-dimensional coding (TIFF "G3"), one strip per page,
// in the layout libtiff's tiffcp gives them.
inline bool WriteG3(const std::string& path, const std::string& from, const std::vector<int>& pages,
                    const std::string& log) {
  std::vector<std::string> args = {"tiffcp", "-c", "g3", "-r", "100000"};
  for (int page : pages) args.push_back(from + "," + std::to_string(page));
  args.push_back(path);
  return RunProgram(args, log, 30) == 0;
}

inline std::string ReadText(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// A modem (or a pair) running in a test's own folder.
class ModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
    options_.path = dir_ + "/ttyFAX0";
    options_.inbox = dir_ + "/inbox";
    options_.trace = std::getenv("TORMALIN_MODEM_TRACE") != nullptr;
  }
  void TearDown() override {
    if (modem_) Release(modem_);
    modem_ = nullptr;
  }
  void StartModem() {
    std::string error;
    modem_ = Init(options_, &error);
    ASSERT_NE(modem_, nullptr) << error;
    ASSERT_TRUE(Start(modem_, &error)) << error;
  }
  FarEnd Far(const std::string& text) {
    FarEnd f;
    std::string error;
    EXPECT_TRUE(ParseFarEnd(text, &f, &error)) << error;
    return f;
  }
  void Route(const std::string& number, const std::string& far_end) { options_.numbers.push_back({number, Far(far_end)}); }
  std::vector<std::filesystem::path> Inbox(const std::string& extension) const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/inbox", ec))
      if (e.path().extension() == extension) files.push_back(e.path());
    return files;
  }

  const std::string kFixture = std::string(TORMALIN_FIXTURES) + "/fax-ready.tif";
  tormalin::testsupport::TempFolder folder_{"vmodem-test-"};
  std::string dir_;
  Options options_;
  Modem* modem_ = nullptr;
};

}  // namespace tormalin::vmodem::testing
