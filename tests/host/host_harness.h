// Runs tormalin-host as a real program for tests, and talks raw HTTP to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace tormalin::hosttest {

class TempFolder : public testsupport::TempFolder {
 public:
  TempFolder() : testsupport::TempFolder("tormalin-host-test.") {}
};

std::string BinaryFolder();  // where tormalin-host and its neighbours are built
std::string SiteFolder();    // the project's site/

// tormalin-host on an ephemeral loopback port, its data folder in folder.
class HostProcess {
 public:
  // arguments come after --listen and --data; env entries are NAME=VALUE.
  HostProcess(const std::string& folder, std::vector<std::string> arguments,
              std::vector<std::string> env = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool serving() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // SIGTERM and wait; the exit status, or -1 when it did not end in time.
  int Stop();
  void Signal(int number);
  // Waits for the host to end by itself (startup failure); its exit status.
  int Wait();
  std::string ErrorOutput() const;  // what it wrote to stderr so far
  std::string driveC() const { return folder_ + "/data/drive-c"; }
  std::string workingDirectory() const { return driveC() + "/winnt/temp"; }
  std::string inbox() const { return folder_ + "/data/inbox"; }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Exchange {
  std::string response;  // every byte the server sent
  std::chrono::milliseconds firstByte{-1};  // from the connect
  std::chrono::milliseconds closed{-1};     // when the server closed
};

// A socket connected to the host on the loopback port; -1 when nobody answers.
// from is the local address to connect from (any of 127.0.0.0/8), so that
// tests can stand for several client addresses.
int ConnectLoopback(int port, const char* from = nullptr);

// Sends request (all of it, or the first cutAfter bytes and then closes the
// connection) and reads until the server closes.
Exchange Talk(int port, const std::string& request, size_t cutAfter = std::string::npos);

// "GET path" with Connection: close; the status code and the body.
struct Reply {
  int status = 0;
  std::string body;
};
Reply Get(int port, const std::string& path);

// A multipart/form-data body with one file part; boundary is fixed.
std::string MultipartBody(const std::string& fileName, const std::string& content);
std::string MultipartRequest(const std::string& target, const std::string& fileName,
                             const std::string& content);

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
std::vector<std::string> FolderEntries(const std::string& path);

}  // namespace tormalin::hosttest
