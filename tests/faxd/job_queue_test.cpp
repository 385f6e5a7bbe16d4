// What follows a call attempt, as a table: no sockets, no lines.
#include <chrono>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "faxd/job_queue.h"
#include "platform/faxapi.h"

namespace tormalin::faxd {
namespace {

using std::chrono::seconds;

struct Row {
  // Also becomes part of the gtest name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  AttemptFacts facts;
  // Expected:
  bool silent, post_busy;
  RetryKind retry;
  // In real seconds, after the policy's speed-up: 30 / 10 = 3 for busy and 120 / 10 = 12 for no
  // answer.
  double retry_after_seconds;
  // Zero when the job does not end here, either because a retry follows or because the service is
  // stopping.
  uint32_t end_event;
  // True when the end is reported as an event of the line itself, as when it goes offline, and not
  // as one of the job.
  bool device_event;
  uint32_t end_status;
  // False when the line goes offline or the service stops, since the line is then not free for
  // another call.
  bool post_idle;
  uint32_t status_after;
};

// Two busy retries 30 line seconds apart, one no-answer retry after 120,
// at ten times real time.
const RetryPolicy kPolicy{2, 30, 1, 120, 10};

AttemptFacts Facts(CallOutcome outcome, unsigned busy = 0, unsigned no_answer = 0, bool stopping = false,
                   bool power_off = false, bool line_failed = false) {
  // The struct's flags come before its counters, the reverse of this helper's parameters, which
  // put the counters first because more rows need them.
  return AttemptFacts{outcome, stopping, power_off, line_failed, busy, no_answer};
}

// The counters hold retries already used: with a limit of two, busy counts 0 and 1 still retry and
// 2 ends the job, while the no-answer count is judged apart. A stopped call is read in order of
// precedence: a stopping service silences everything, even with the power-off flag set; then
// power-off ends the job with its line; with neither flag it is an abort by request.
const Row kRows[] = {
    {"CompletedEnds", Facts(CallOutcome::Completed), false, false, RetryKind::None, 0, FEI_COMPLETED, false,
     FPS_COMPLETED, true, FPS_AVAILABLE},
    {"BusyIsRetriedAfterItsDelay", Facts(CallOutcome::Busy, 0), false, true, RetryKind::Busy, 3, 0, false,
     FPS_BUSY, true, FPS_AVAILABLE},
    {"BusyOnTheLastRetryStillRetries", Facts(CallOutcome::Busy, 1), false, true, RetryKind::Busy, 3, 0, false,
     FPS_BUSY, true, FPS_AVAILABLE},
    {"BusyWithoutRetriesLeftEndsAsNoAnswer", Facts(CallOutcome::Busy, 2), false, true, RetryKind::None, 0,
     FEI_NO_ANSWER, false, FPS_BUSY, true, FPS_AVAILABLE},
    {"NoAnswerIsRetriedSilently", Facts(CallOutcome::NoAnswer, 0, 0), false, false, RetryKind::NoAnswer, 12, 0,
     false, FPS_NO_ANSWER, true, FPS_AVAILABLE},
    {"NoAnswerRetriesDoNotCountBusyOnes", Facts(CallOutcome::NoAnswer, 2, 0), false, false, RetryKind::NoAnswer,
     12, 0, false, FPS_NO_ANSWER, true, FPS_AVAILABLE},
    {"NoAnswerWithoutRetriesLeftEnds", Facts(CallOutcome::NoAnswer, 0, 1), false, false, RetryKind::None, 0,
     FEI_NO_ANSWER, false, FPS_NO_ANSWER, true, FPS_AVAILABLE},
    {"BadAddressIsNeverRetried", Facts(CallOutcome::BadAddress), false, false, RetryKind::None, 0,
     FEI_BAD_ADDRESS, false, FPS_BAD_ADDRESS, true, FPS_AVAILABLE},
    {"NoDialTone", Facts(CallOutcome::NoDialTone), false, false, RetryKind::None, 0, FEI_NO_DIAL_TONE, false,
     FPS_NO_DIAL_TONE, true, FPS_AVAILABLE},
    {"Disconnected", Facts(CallOutcome::Disconnected), false, false, RetryKind::None, 0, FEI_DISCONNECTED, false,
     FPS_DISCONNECTED, true, FPS_AVAILABLE},
    {"FatalError", Facts(CallOutcome::FatalError), false, false, RetryKind::None, 0, FEI_FATAL_ERROR, false,
     FPS_FATAL_ERROR, true, FPS_AVAILABLE},
    {"AbortedByRequest", Facts(CallOutcome::Stopped), false, false, RetryKind::None, 0, FEI_ABORTING, false,
     FPS_ABORTING, true, FPS_AVAILABLE},
    {"LineTakenAwayEndsWithADeviceEventAndNoIdle", Facts(CallOutcome::Stopped, 0, 0, false, true), false, false,
     RetryKind::None, 0, FEI_MODEM_POWERED_OFF, true, FPS_OFFLINE, false, FPS_OFFLINE},
    {"ServiceStoppingPostsNothing", Facts(CallOutcome::Stopped, 0, 0, true, true), true, false, RetryKind::None, 0,
     0, false, 0, false, FPS_AVAILABLE},
    {"SilentModemEndsTheJobWithItsLineAndIsNotRetried", Facts(CallOutcome::FatalError, 0, 0, false, false, true),
     false, false, RetryKind::None, 0, FEI_MODEM_POWERED_OFF, true, FPS_OFFLINE, false, FPS_OFFLINE},
    // A call that ended on its own while the line was being taken away is
    // judged by how it ended.
    {"CompletedWhileThePowerOffWasAsked", Facts(CallOutcome::Completed, 0, 0, false, true), false, false,
     RetryKind::None, 0, FEI_COMPLETED, false, FPS_COMPLETED, true, FPS_AVAILABLE},
};

// gtest finds this through the namespace of Row, so it has to stay beside it. Without it a failure
// would print the row as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class JudgeAttemptTest : public ::testing::TestWithParam<Row> {};

TEST_P(JudgeAttemptTest, DecidesTheEventsTheRetryAndTheLineStatus) {
  const Row& row = GetParam();
  AttemptVerdict v = JudgeAttempt(row.facts, kPolicy);
  EXPECT_EQ(v.silent, row.silent);
  EXPECT_EQ(v.post_busy, row.post_busy);
  EXPECT_EQ(v.retry, row.retry);
  // The delay is converted to floating-point seconds, so it is compared with a small tolerance.
  EXPECT_NEAR(std::chrono::duration<double>(v.retry_after).count(), row.retry_after_seconds, 1e-6);
  EXPECT_EQ(v.end_event, row.end_event);
  EXPECT_EQ(v.end_is_device_event, row.device_event);
  // A silent verdict posts no event, so the status that would go with it is left open and not
  // compared.
  if (!row.silent) {
    EXPECT_EQ(v.end_status, row.end_status);
  }
  EXPECT_EQ(v.post_idle, row.post_idle);
  EXPECT_EQ(v.line_status_after, row.status_after);
}

// The generator puts the row's name where gtest would put an index, so a failing or filtered test
// can be told by its case.
INSTANTIATE_TEST_SUITE_P(Outcomes, JudgeAttemptTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

TEST(JobQueueTest, OneCallPerNumberAndRetriesWaitTheirTurn) {
  JobQueue queue;
  // The queue and the test share the job object, so the fields changed below take effect in the
  // queue without another call.
  auto make = [&](const char* number) {
    auto job = std::make_shared<Job>();
    job->id = queue.NextId();
    job->number = number;
    queue.Add(job);
    return job;
  };
  auto first = make("555-0100");
  // Written differently, but its digits are the same 5550100, so it counts as the same number as
  // the first.
  auto same_number = make("(555) 0100");
  auto other = make("5550200");
  // One fixed moment serves the whole test; later times are reached by adding to it, so nothing
  // sleeps.
  auto now = Clock::now();
  Clock::time_point next{};

  EXPECT_EQ(queue.Pick(now, &next), first);
  // Pick only chooses. The state and CallStarted are set separately, and both are needed here: one
  // keeps this job from being picked again, the other holds back its number.
  first->state = Job::State::Active;
  queue.CallStarted(*first);
  // The same dialled digits wait for the call to end; the next number goes.
  EXPECT_EQ(queue.Pick(now, &next), other);
  other->paused = true;
  // Nothing is left to choose: the first job is active, the second waits for the same number and
  // the third is paused.
  EXPECT_EQ(queue.Pick(now, &next), nullptr);
  // Frees the number only. The first job is still marked active, so the turn passes to the second
  // one.
  queue.CallEnded(*first);
  EXPECT_EQ(queue.Pick(now, &next), same_number);

  same_number->not_before = now + seconds(5);
  EXPECT_EQ(queue.Pick(now, &next), nullptr);
  // With nothing due, Pick hands back the earliest moment at which a waiting job may start, so a
  // caller knows how long to sleep.
  EXPECT_EQ(next, now + seconds(5));
  // The limit is inclusive: a job is due at exactly its not_before time.
  EXPECT_EQ(queue.Pick(now + seconds(5), &next), same_number);
}

}  // namespace
}  // namespace tormalin::faxd
