// The fax service as a child of the host: started before the extension is
// loaded, stopped after it is unloaded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tormalin::host {

// True when something accepts connections on the Unix socket at path.
bool SocketAnswers(const std::string& path);

class FaxService {
 public:
  FaxService() = default;
  ~FaxService() { Stop(); }
  FaxService(const FaxService&) = delete;
  FaxService& operator=(const FaxService&) = delete;

  // Starts program with arguments and "--ready-fd N", and waits until the
  // program writes a line to descriptor N (its socket listens). On failure
  // error says why: the program's exit status when it ended first (the
  // descriptor closed without a line), or the time-out.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             const std::string& socket, unsigned timeoutSeconds, std::string& error);
  // SIGTERM, then SIGKILL if it has not ended within 10 s; waits on the
  // process's pidfd, so it returns as soon as the service has ended.
  void Stop();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

}  // namespace tormalin::host
