// The queue of jobs, and what becomes of a job after each call attempt.
//
// Jobs wait in submission order; a free line takes the first job that is not
// paused, not waiting for a retry and whose number no other line is calling
// (one call per destination at a time). The queue is a plain container: the
// service's lock guards it.
//
// Every attempt sends the whole document from its first page, a retry too,
// whatever pages an attempt before it got through: the clients' page counts
// (FEI_SENDING with the status's current page of the document's pages)
// start again at page 1 with each attempt, and the pages sent of the job's
// end are those of its last attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "faxd/line/line_call.h"

namespace tormalin::faxd {

using Clock = std::chrono::steady_clock;

struct Job {
  enum class State { Pending, Active };
  uint32_t id = 0;
  std::string number, recipient, tsid, sender, company, dept, billing, document_name, user;
  std::string spool_file;
  unsigned pages = 0;
  uint64_t size = 0;
  uint64_t submitted = 0;  // FILETIME
  State state = State::Pending;
  bool paused = false;
  bool retrying = false;
  unsigned busy_attempts = 0;       // retries made, of each kind
  unsigned no_answer_attempts = 0;
  unsigned outage_attempts = 0;
  unsigned fallback_attempts = 0;
  CallFallback fallback;            // what the next attempt leaves out
  Clock::time_point not_before{};
  std::shared_ptr<CallControl> control;
  uint32_t device_id = 0;
};

class JobQueue {
 public:
  uint32_t NextId() { return next_id_++; }
  void Add(std::shared_ptr<Job> job) { jobs_.push_back(std::move(job)); }
  std::shared_ptr<Job> Find(uint32_t job_id) const;
  void Remove(uint32_t job_id);
  const std::deque<std::shared_ptr<Job>>& All() const { return jobs_; }
  // Deletes every job's fax pages and forgets the jobs.
  void Clear();

  // The job a free line takes now, or null; `*next_ready` is then the
  // earliest time a job waiting for its retry becomes ready (unchanged when
  // none waits).
  std::shared_ptr<Job> Pick(Clock::time_point now, Clock::time_point* next_ready) const;
  void CallStarted(const Job& job);
  void CallEnded(const Job& job);

 private:
  uint32_t next_id_ = 1;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::set<std::string> numbers_in_call_;
};

struct RetryPolicy {
  unsigned busy_retries = 0;
  double busy_retry_delay = 60;       // line seconds
  unsigned no_answer_retries = 0;
  double no_answer_retry_delay = 60;  // line seconds
  unsigned outage_retries = 3;        // after the network could not take the call
  double outage_retry_delay = 60;     // line seconds
  unsigned fallback_retries = 2;      // after a failed training or a call dropped in a page
  double fallback_retry_delay = 60;   // line seconds
  bool t38_step = false;              // the line carries T.38 and can fall back to audio (SIP)
  double speed = 1;                   // line seconds per real second
};

struct AttemptFacts {
  CallOutcome outcome = CallOutcome::Stopped;
  bool service_stopping = false;     // the stop came from the service's end
  bool power_off_requested = false;  // the stop came from the line being taken away
  bool line_failed = false;          // the line stopped working (a modem gone silent)
  unsigned busy_attempts = 0;        // retries already made, of each kind
  unsigned no_answer_attempts = 0;
  unsigned outage_attempts = 0;
  unsigned fallback_attempts = 0;
  bool network_outage = false;       // the network could not take the call (CallResult::network_outage)
  int t30_code = -1;                 // CallResult::t30_code
  unsigned page_begun = 0;           // the last page that began going out (0: none)
  unsigned pages_sent = 0;           // pages the far end confirmed
  CallFallback fallback;             // what this attempt left out
};

enum class RetryKind { None, Busy, NoAnswer, Outage, Fallback };

// SpanDSP's completion codes of a session whose training failed: no
// modulation trained, the far end rejected the training, or it never
// answered the training.
bool TrainingFailed(int t30_code);

// A call that a fallback may carry: its training failed, or it dropped
// while a page was going out (a far end that hangs up between pages does
// so on purpose, and a fallback does not change its mind).
bool FallbackMayHelp(const AttemptFacts& facts);

// The fallback after `current`, for the retry `retry` (1 for the first) of
// `retries`: ECM off first; then one slower modem family per retry
// (t30::next_slower_step: V.29 9600, then V.27ter 4800), down to the
// slowest; on a line with a T.38 step, T.38 off on the last retry, or once
// no slower family is left. Each step keeps the ones before it.
CallFallback NextFallback(const CallFallback& current, unsigned retry, unsigned retries, bool t38_step);

// What follows an attempt: the events in this order (each when set), the job
// retried or ended, the line's status.
struct AttemptVerdict {
  bool silent = false;              // no event at all: the service's end ends every job
  bool post_busy = false;           // FEI_BUSY, with the line FPS_BUSY
  RetryKind retry = RetryKind::None;
  Clock::duration retry_after{};    // real time
  CallFallback next_fallback;       // what the retry leaves out (the attempt's own unless a fallback retry)
  uint32_t end_event = 0;           // the job's last event; 0 when it is retried
  bool end_is_device_event = false; // the end event carries no job (JobId 0xFFFFFFFF)
  uint32_t end_status = 0;          // the line's status shown with the end event
  bool post_idle = false;           // FEI_IDLE for the line
  uint32_t line_status_after = 0;   // FPS_AVAILABLE or FPS_OFFLINE
};

AttemptVerdict JudgeAttempt(const AttemptFacts& facts, const RetryPolicy& policy);

// The line's status for an attempt that ended so.
uint32_t LineStatusAfter(CallOutcome outcome);

}  // namespace tormalin::faxd
