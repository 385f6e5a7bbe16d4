// What the service asks of a line for one call, and what the line reports
// back: shared by every kind of line (line.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "faxd/line/network.h"

namespace tormalin::faxd {

struct PagePictures;

enum class CallOutcome {
  Completed,     // every page confirmed by the far end
  Busy,          // the far end was busy
  NoAnswer,      // nobody answered, or no fax machine did
  BadAddress,    // the number is not in service
  NoDialTone,    // the line was dead
  Disconnected,  // the call dropped before the last page was confirmed
  FatalError,    // the far end refused or the session failed
  Stopped,       // the CallControl said stop
};

const char* CallOutcomeName(CallOutcome outcome);

// Paces line time against real time and carries the request to stop. Shared
// by the line's thread and whoever stops the call.
class CallControl {
 public:
  // `speed`: line seconds per real second (1 = real time).
  explicit CallControl(double speed) : speed_(speed) {}

  double speed() const { return speed_; }

  // Lets `line_seconds` of line time pass; false (at once) when told to stop.
  bool Wait(double line_seconds) {
    std::unique_lock lock(mutex_);
    auto real = std::chrono::duration<double>(line_seconds / speed_);
    return !changed_.wait_for(lock, real, [&] { return stop_; });
  }
  bool StopRequested() {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  void Stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }

 private:
  double speed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
};

// "fast" (--speed) runs line time this many times faster than real time: a
// line that has no real time of its own to keep runs as fast as it can from
// this pace on.
inline constexpr double FastSpeed = 1000;

// How an attempt steps down after earlier ones failed in training or
// dropped in a page, as fax servers retry: ECM off first, then the next
// slower modulation, then (on SIP) G.711 instead of T.38. The retry policy
// picks it (faxd/job_queue.h); each line kind applies what it can and
// reports what it applied in CallResult::fallback.
struct CallFallback {
  bool ecm_off = false;       // send without error correction
  unsigned slower_steps = 0;  // modulations left out from the fastest down (faxd/t30/call_fallback.h)
  bool t38_off = false;       // SIP: stay on G.711 audio, no re-INVITE to T.38
  friend bool operator==(const CallFallback&, const CallFallback&) = default;
};

struct CallRequest {
  uint32_t job_id = 0;
  uint32_t device_id = 0;
  std::string number;        // as submitted
  FarEnd far_end;            // what the network does with the number
  std::string document;      // bilevel TIFF in the spool
  unsigned pages = 0;
  std::string tsid;          // our station identifier
  std::string inbox;         // where the far end's fax machine stores what it got ("" = nowhere)
  std::string temp_folder;   // where the call's copies of the document go (<spool>/tmp; "" = the system's)
  std::string page_header;   // text of the header line on each sent page ("" = none)
  PagePictures* pictures = nullptr;  // the site's pictures of what the far end files (null = none)
  // The line's own record, from its kind's line level (faxd/line/line.h's
  // LineLevelOps::line: a modem line's modem, the SIP stack); null when
  // the kind has none. Only the kind looks into it.
  void* line = nullptr;
  CallFallback fallback;             // what this attempt leaves out (all off on a first attempt)
};

// Called on the line's thread, in this order: dialing once (not when the
// line is dead), then page_started for each page as it begins.
struct CallHooks {
  void* user = nullptr;
  void (*dialing)(void* user) = nullptr;
  void (*page_started)(void* user, unsigned page, unsigned total) = nullptr;
};

struct CallResult {
  CallOutcome outcome = CallOutcome::Stopped;
  unsigned pages_sent = 0;
  double line_seconds = 0;
  std::string remote_id;   // the far end's identifier, when it answered as a fax
  unsigned bit_rate = 0;
  bool ecm = false;
  std::string text;        // why, in words
  int t30_code = -1;       // T.30's completion code (SpanDSP's) on lines that run T.30; -1 when it never ended
  std::string received_tiff;  // where a virtual far end filed what it received ("" = nowhere)
  bool line_failed = false;  // the line itself stopped working (a modem gone silent): power it off
  bool not_fax = false;      // answered, but by no fax machine (no T.30 frame came)
  bool network_outage = false;  // the network could not take the call now (a trunk unreachable, 503): worth a retry
  // Our own side could not carry the call: the line's device would not
  // work (a modem locked by another program, or one that refused a
  // command), no free media port, a local resource missing. Never the far
  // end's doing, whatever the outcome says.
  bool local_fault = false;
  std::string fallback;      // the fallback that carried the call in words ("ECM off", "V.29 9600", "G.711"); "" = none
};

}  // namespace tormalin::faxd
