// One connection of the fax client to the fax service: the socket, the
// reader thread that takes the service's replies and events, the event
// queue bound to it, and what the client remembers of each device's status.
//
// A service that hangs (stopped, deadlocked in its socket threads) must not
// hold a waiting client for ever. While a request waits for its reply or an
// event queue is bound, a connection on which nothing has arrived for
// SilenceBeforePing sends op=ping; when still nothing has arrived
// PingDeadline later, the connection counts as lost: every waiting request
// fails with ERROR_NOT_READY and the queue gets FEI_FAXSVC_ENDED, as when
// the service ends. Any frame from the service counts as an answer, so a
// reply that takes long (a render) is waited for while the service answers;
// a frame whose rest does not come within both times together ends the
// connection too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/faxapi.h"
#include "faxwire/faxwire.h"

namespace tormalin::platform::fax {

// The device that stands for the queue: events of jobs that wait for a line
// (FEI_JOB_QUEUED) carry it. FaxOpenPort accepts it; FaxEnumPortsA does not
// list it, as it is no line.
inline constexpr DWORD QueueDeviceId = 0;

class Connection {
 public:
  // Connects to the socket; on failure `*error` holds the platform code.
  static std::shared_ptr<Connection> Open(const std::string& socket_path, DWORD* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static constexpr std::chrono::seconds SilenceBeforePing{5};
  static constexpr std::chrono::seconds PingDeadline{15};

  // Sends a request and waits for its reply. False with `*error` set when
  // the service refused it (its code), the connection is gone or the
  // service stopped answering (ERROR_NOT_READY), or the request is longer
  // than any the service takes (faxwire::MaxRequestFrame:
  // ERROR_INVALID_PARAMETER, nothing sent).
  bool Request(faxwire::Message request, faxwire::Message* reply, DWORD* error);

  // Binds the event queue; the first binding subscribes to the events.
  bool BindQueue(HANDLE port, ULONG_PTR key, DWORD* error);

  bool KnowsDevice(DWORD device_id);
  // The status a port opened now shows: that of the device's latest event
  // posted to the queue. Nothing when no event came yet. Opening a port also
  // releases the device's held events (see ReadLoop).
  std::optional<faxwire::Message> TakeStatusForPort(DWORD device_id);
  bool LockForModify(DWORD device_id);
  void UnlockForModify(DWORD device_id);

  // Stops the reader and closes the socket; no FEI_FAXSVC_ENDED is posted
  // for a close the program asked for.
  void Close();

 private:
  Connection() = default;
  using Clock = std::chrono::steady_clock;

  struct Device {
    std::optional<faxwire::Message> latest;  // status as of the last event posted
    bool gated = false;                      // an own job's event awaits its status read
    Clock::time_point gate_deadline{};
    std::deque<faxwire::Message> held;       // events that arrived behind the gate
  };

  // Takes replies and events. After posting an event of a line whose status
  // the receiver reads (FEI_DIALING, FEI_SENDING, the failures, FEI_IDLE...),
  // the line's later events are held back until a port of that line is
  // opened (or GateTime passes), so that the status read shows that event
  // and not a later one, however fast the line runs. A client that never
  // reads the status sees each line's events at most one per GateTime.
  void ReadLoop();
  // The callers below hold mutex_.
  void HandleEvent(const faxwire::Message& event);
  void Deliver(Device& device, const faxwire::Message& event);
  void Release(Device& device);
  void Flush(Device& device);  // everything held, gate or not
  void ReleaseAll();
  void PostEvent(DWORD device_id, DWORD event_id, DWORD job_id, uint64_t time);
  void ConnectionLost();
  // The reader's look at the service's silence (mutex_ held): sends a ping
  // when one is due; false once the service has been silent past the
  // deadline. *timeout_ms is lowered to when it must look again.
  bool StillAnswering(Clock::time_point now, int* timeout_ms);

  int fd_ = -1;
  std::mutex write_mutex_;
  std::thread reader_;

  std::mutex mutex_;
  std::condition_variable replied_;
  uint32_t next_request_ = 1;
  std::unordered_map<uint32_t, faxwire::Message> replies_;
  unsigned waiting_ = 0;                 // requests waiting for their replies
  Clock::time_point heard_{};            // the last frame, or the start of a wait
  bool pinged_ = false;                  // a ping went out since heard_
  std::set<uint32_t> pings_;             // whose replies nobody waits for
  bool lost_ = false;
  bool closing_ = false;
  bool queue_bound_ = false;
  bool ended_posted_ = false;
  HANDLE port_ = nullptr;
  ULONG_PTR key_ = 0;
  std::map<DWORD, Device> devices_;
  std::set<DWORD> modify_locked_;
};

}  // namespace tormalin::platform::fax
