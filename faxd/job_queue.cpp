/*
 * Keeps fax jobs in submission order, picks the one a free line may call next, and works out what
 * follows each call attempt. Pick passes over numbers held in numbers_in_call_, so CallStarted and
 * CallEnded have to bracket a call for its number to be blocked and then freed. JudgeAttempt
 * changes no job and no queue: it turns the facts of one attempt and the retry policy into a
 * verdict. Raising the attempt counters, setting not_before and removing the job are left to its
 * caller.
 */
#include "faxd/job_queue.h"

#include <filesystem>
#include <system_error>

#include "faxd/line/network.h"
#include "faxwire/fax_number.h"
#include "faxd/t30/call_fallback.h"
#include "platform/faxapi.h"
// After the platform's TRUE and FALSE, which SpanDSP leaves as they are.
#include "faxd/t30/outcome.h"

namespace tormalin::faxd {
namespace {

uint32_t EndEvent(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::Completed: return FEI_COMPLETED;
    case CallOutcome::Busy: return FEI_NO_ANSWER;  // busy retries ran out
    case CallOutcome::NoAnswer: return FEI_NO_ANSWER;
    case CallOutcome::BadAddress: return FEI_BAD_ADDRESS;
    case CallOutcome::NoDialTone: return FEI_NO_DIAL_TONE;
    case CallOutcome::Disconnected: return FEI_DISCONNECTED;
    case CallOutcome::FatalError: return FEI_FATAL_ERROR;
    case CallOutcome::Stopped: return FEI_ABORTING;
  }
  return FEI_FATAL_ERROR;
}

// At a speed of 10, a delay of 60 line seconds becomes 6 real seconds. The speed is a divisor, so
// it must be above zero.
Clock::duration RealDelay(double line_seconds, double speed) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(line_seconds / speed));
}

}  // namespace

// Busy stays apart from no answer here, unlike in EndEvent: a job whose busy retries ran out ends
// with FEI_NO_ANSWER but shows FPS_BUSY.
uint32_t LineStatusAfter(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::Completed: return FPS_COMPLETED;
    case CallOutcome::Busy: return FPS_BUSY;
    case CallOutcome::NoAnswer: return FPS_NO_ANSWER;
    case CallOutcome::BadAddress: return FPS_BAD_ADDRESS;
    case CallOutcome::NoDialTone: return FPS_NO_DIAL_TONE;
    case CallOutcome::Disconnected: return FPS_DISCONNECTED;
    case CallOutcome::FatalError: return FPS_FATAL_ERROR;
    case CallOutcome::Stopped: return FPS_ABORTING;
  }
  return FPS_FATAL_ERROR;
}

bool TrainingFailed(int t30_code) {
  switch (t30_code) {
    case T30_ERR_CANNOT_TRAIN:
    case T30_ERR_TX_BADDCS:
    case T30_ERR_TX_PHBDEAD: return true;
    default: return false;
  }
}

bool FallbackMayHelp(const AttemptFacts& facts) {
  if (facts.outcome == CallOutcome::Completed || facts.outcome == CallOutcome::Stopped) return false;
  if (TrainingFailed(facts.t30_code)) return true;
  // With page 3 begun and 2 pages confirmed, the call dropped inside page 3 and a fallback may
  // help; with 3 begun and 3 confirmed it ended between pages.
  return facts.outcome == CallOutcome::Disconnected && facts.page_begun > facts.pages_sent;
}

// With two retries, the first turns ECM off. The second turns T.38 off when t38_step is set, since
// 2 >= 2, and otherwise takes a slower step. An unchanged result from next_slower_step means no
// slower family is left.
CallFallback NextFallback(const CallFallback& current, unsigned retry, unsigned retries, bool t38_step) {
  CallFallback next = current;
  if (!next.ecm_off) {
    next.ecm_off = true;
  } else if (const unsigned slower = t30::next_slower_step(next.slower_steps);
             t38_step && !next.t38_off && (retry >= retries || slower == next.slower_steps)) {
    next.t38_off = true;
  } else {
    next.slower_steps = slower;
  }
  return next;
}

AttemptVerdict JudgeAttempt(const AttemptFacts& facts, const RetryPolicy& policy) {
  AttemptVerdict verdict;
  verdict.next_fallback = facts.fallback;
  const bool stopped = facts.outcome == CallOutcome::Stopped;
  if (stopped && facts.service_stopping) {
    verdict.silent = true;
    verdict.line_status_after = FPS_AVAILABLE;
    return verdict;
  }
  // The first matching branch wins, so an outage whose retries are used up ends the job instead of
  // reaching the fallback branch. A no-answer past its limit does go on, and is retried only if
  // its T.30 code shows failed training.
  if (facts.line_failed) {
    // nothing to retry on a line that is gone
  } else if (facts.outcome == CallOutcome::Busy) {
    verdict.post_busy = true;
    if (facts.busy_attempts < policy.busy_retries) {
      verdict.retry = RetryKind::Busy;
      verdict.retry_after = RealDelay(policy.busy_retry_delay, policy.speed);
    }
  } else if (stopped || facts.outcome == CallOutcome::Completed) {
    // nothing to retry
  } else if (facts.network_outage) {
    // A passing outage of the network, whatever else the line made of it.
    if (facts.outage_attempts < policy.outage_retries) {
      verdict.retry = RetryKind::Outage;
      verdict.retry_after = RealDelay(policy.outage_retry_delay, policy.speed);
    }
  } else if (facts.outcome == CallOutcome::NoAnswer && facts.no_answer_attempts < policy.no_answer_retries) {
    verdict.retry = RetryKind::NoAnswer;
    verdict.retry_after = RealDelay(policy.no_answer_retry_delay, policy.speed);
  } else if (FallbackMayHelp(facts) && facts.fallback_attempts < policy.fallback_retries) {
    verdict.retry = RetryKind::Fallback;
    verdict.retry_after = RealDelay(policy.fallback_retry_delay, policy.speed);
    verdict.next_fallback =
        NextFallback(facts.fallback, facts.fallback_attempts + 1, policy.fallback_retries, policy.t38_step);
  }
  // A line that failed takes its job with it, as a line taken away does.
  const bool powered_off = (stopped && facts.power_off_requested) || facts.line_failed;
  // No retry can be set by now: a stop and a failed line both took a branch above that leaves it
  // at None, so the job ends here.
  if (powered_off) {
    verdict.end_event = FEI_MODEM_POWERED_OFF;
    verdict.end_is_device_event = true;
    verdict.end_status = FPS_OFFLINE;
    verdict.line_status_after = FPS_OFFLINE;
    return verdict;  // a line taken away goes quiet: no FEI_IDLE
  }
  if (verdict.retry == RetryKind::None) verdict.end_event = EndEvent(facts.outcome);
  verdict.end_status = LineStatusAfter(facts.outcome);
  verdict.post_idle = true;
  verdict.line_status_after = FPS_AVAILABLE;
  return verdict;
}

std::shared_ptr<Job> JobQueue::Find(uint32_t job_id) const {
  for (auto& job : jobs_)
    if (job->id == job_id) return job;
  return nullptr;
}

void JobQueue::Remove(uint32_t job_id) {
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if ((*it)->id == job_id) {
      jobs_.erase(it);
      return;
    }
  }
}

void JobQueue::Clear() {
  std::error_code ec;
  for (auto& job : jobs_) std::filesystem::remove(job->spool_file, ec);
  jobs_.clear();
}

std::shared_ptr<Job> JobQueue::Pick(Clock::time_point now, Clock::time_point* next_ready) const {
  for (auto& job : jobs_) {
    if (job->state != Job::State::Pending || job->paused) continue;
    // Tested before the retry time, so a job blocked by a call to its number does not count
    // towards next_ready; it is CallEnded that frees it.
    if (numbers_in_call_.count(faxwire::FaxNumberDigits(job->number))) continue;
    if (job->not_before > now) {
      if (*next_ready == Clock::time_point{} || job->not_before < *next_ready) *next_ready = job->not_before;
      continue;
    }
    return job;
  }
  return nullptr;
}

// Must follow Pick before another line picks, or two lines could be given jobs for the same
// number. The set holds no count, so one CallEnded frees the number.
void JobQueue::CallStarted(const Job& job) { numbers_in_call_.insert(faxwire::FaxNumberDigits(job.number)); }

void JobQueue::CallEnded(const Job& job) { numbers_in_call_.erase(faxwire::FaxNumberDigits(job.number)); }

}  // namespace tormalin::faxd
