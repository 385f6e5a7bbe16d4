// The fax service as a child of the host: started before the extension is
// loaded, watched while the host serves (restarted when it ends, killed and
// restarted when it hangs), stopped after the extension is unloaded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/service_probe.h"

namespace tormalin::host {

// True when something accepts connections on the Unix socket at path.
bool SocketAnswers(const std::string& path);

// The pause before each restart of a service that keeps ending: 0.5 s,
// doubling up to 30 s, and 0.5 s again once a run has lasted a minute.
class RestartBackoff {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration First{500};
  static constexpr Duration Longest{30'000};
  static constexpr Duration Healthy{60'000};

  // The pause before the next start, for a run that lasted uptime (zero for
  // a start that failed).
  Duration Next(Duration uptime);

 private:
  Duration next_ = First;
};

// What the watch tells the rest of the host, from its own thread.
struct ServiceWatchEvents {
  std::function<void()> ended;  // the service has ended (reaped and logged)
  std::function<void()> back;   // a restarted service listens
  std::function<void(const std::string&)> log;
};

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
  // From now on a thread waits for the service to end; then it reaps it,
  // logs how it ended, and starts it again as Start did, after the
  // backoff's pause, until it listens again or Stop is called. Meanwhile
  // it probes each run of the service (service_probe.h, unless the probe is
  // off): one that answers no ping within the deadline is killed (SIGKILL:
  // a stopped process takes nothing else) and then restarted as one that
  // ended, so that the requests waiting on it end as after a crash.
  bool Watch(ServiceWatchEvents events, ProbeTimes probe, std::string& error);
  // Ends the watch, then SIGTERM, and SIGKILL if the service has not ended
  // within 10 s; waits on the process's pidfd, so it returns as soon as the
  // service has ended.
  void Stop();

  pid_t pid() const;

 private:
  bool Launch(std::string& error);  // one start with the stored settings
  void RunWatch();

  std::string program_, socket_;
  std::vector<std::string> arguments_;
  unsigned timeoutSeconds_ = 20;
  ProbeTimes probeTimes_;

  mutable std::mutex mutex_;  // pid_ and pidfd_, read by other threads
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int cancel_ = -1;  // eventfd: the watch is to end
  ServiceWatchEvents events_;
  std::thread watch_;
};

}  // namespace tormalin::host
