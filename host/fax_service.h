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

  // Starts program with arguments and waits until its socket answers. On
  // failure error says why (the program's exit, or the time-out).
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             const std::string& socket, unsigned timeoutSeconds, std::string& error);
  // SIGTERM, then SIGKILL if it has not ended within the grace period.
  void Stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace tormalin::host
