// The host's probe of the fax service it runs. A crash ends the process and
// the watch sees it end; a service that hangs (stopped, or stuck so that
// its socket threads no longer run) stays alive, and every request waiting
// on it would wait for ever. So every `interval` the probe sends op=ping,
// which the service's socket thread answers at once (faxwire/protocol.h),
// and a ping left without its answer for `deadline` says that the service
// hangs: whether the socket refused the connection, the connection broke,
// or nothing came back.
//
// One connection, kept from ping to ping and made again when it breaks
// (within the deadline, every RetryPause). Nothing here waits: the
// socket is non-blocking, and the watch polls fd() until due() and calls
// Step.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tormalin::host {

struct ProbeTimes {
  std::chrono::milliseconds interval{5000};  // zero: no probe
  std::chrono::milliseconds deadline{10000};
  bool on() const { return interval.count() > 0; }
};

class ServiceProbe {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds RetryPause{250};
  // The largest frame the probe takes: its replies are a few lines.
  static constexpr std::size_t MaxReply = 4096;

  ServiceProbe(std::string socket, ProbeTimes times);
  ~ServiceProbe();
  ServiceProbe(const ServiceProbe&) = delete;
  ServiceProbe& operator=(const ServiceProbe&) = delete;

  // A service started at `now`: the connection to an earlier one goes, and
  // the first ping is sent one interval later.
  void Restart(Clock::time_point now);
  // The descriptor to wait on for input; -1 when there is none.
  int fd() const { return fd_; }
  // When Step must run at the latest.
  Clock::time_point due() const;
  // Takes what has arrived, and sends a ping when one is due. False once a
  // ping has gone without its answer for the deadline.
  bool Step(Clock::time_point now);
  // What the service did not do, for the log: "answered no ping within 10 s"
  // with the last failure of the connection, if any.
  std::string Silence() const;

 private:
  void Disconnect();
  bool SendPing();  // false: not connected, or it broke
  void TakeReplies();

  std::string socket_;
  ProbeTimes times_;
  int fd_ = -1;
  std::string input_;
  uint32_t nextId_ = 1;
  uint32_t pingId_ = 0;     // the ping waiting for its answer; 0 when none is
  bool pingSent_ = false;   // it went out (else it is tried every RetryPause)
  bool answered_ = false;
  Clock::time_point pingSince_{};  // when that ping became due
  Clock::time_point nextPing_{};
  Clock::time_point nextTry_{};
  std::string failure_;  // the connection's last failure, for the log
};

}  // namespace tormalin::host
