// What follows a call attempt, as a table: no sockets, no lines.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faxd/job_queue.h"
#include "platform/faxapi.h"
// After the platform's TRUE and FALSE, which SpanDSP leaves as they are.
#include <spandsp.h>

namespace tormalin::faxd {
namespace {

using std::chrono::seconds;

// Tests the decisions after a call attempt as functions of plain facts, and the job queue with a
// time the test passes in. Each row pairs one attempt's facts with the verdict expected of it; the
// parameterised test runs once per row, against one shared policy, so the expected delays follow
// from that policy's numbers. Facts is the base builder, and Outage and Session lay further fields
// over it. The fallback and queue tests carry state from step to step, so the order of their steps
// matters.
struct Row {
  const char* name;
  AttemptFacts facts;
  // Expected:
  bool silent, post_busy;
  // Anything but None means the job goes on, and then end_event is 0.
  RetryKind retry;
  // Real seconds: the policy's delay divided by its speed of 10. A busy retry's 30 gives 3,
  // no-answer's 120 gives 12, an outage's 50 gives 5 and a fallback's 40 gives 4.
  double retry_after_seconds;
  // Zero means that no end is posted, either because a retry follows or because the service is
  // stopping.
  uint32_t end_event;
  // True just in the rows that end with FEI_MODEM_POWERED_OFF. Those also leave the line at
  // FPS_OFFLINE and post no idle event.
  bool device_event;
  // How the attempt itself ended, which can differ from end_event: busy with its retries spent
  // ends the job as FEI_NO_ANSWER but still shows FPS_BUSY. Not compared in a silent row.
  uint32_t end_status;
  bool post_idle;
  uint32_t status_after;
  // Moves on only with a fallback retry. Otherwise it equals the fallback the attempt was made
  // with, as in the row whose fallbacks are spent.
  CallFallback next_fallback;
};

// Two busy retries 30 line seconds apart, one no-answer retry after 120,
// three outage retries after 50, two fallback retries after 40, on a line
// without T.38, at ten times real time.
const RetryPolicy kPolicy{.busy_retries = 2,
                          .busy_retry_delay = 30,
                          .no_answer_retries = 1,
                          .no_answer_retry_delay = 120,
                          .outage_retries = 3,
                          .outage_retry_delay = 50,
                          .fallback_retries = 2,
                          .fallback_retry_delay = 40,
                          .t38_step = false,
                          .speed = 10};

// The two counts are retries already used, each against its own limit. With busy_retries at 2,
// counts of 0 and 1 still retry and 2 ends the job; a used busy retry takes nothing from the
// no-answer limit.
AttemptFacts Facts(CallOutcome outcome, unsigned busy = 0, unsigned no_answer = 0, bool stopping = false,
                   bool power_off = false, bool line_failed = false) {
  AttemptFacts facts;
  facts.outcome = outcome;
  facts.service_stopping = stopping;
  facts.power_off_requested = power_off;
  facts.line_failed = line_failed;
  facts.busy_attempts = busy;
  facts.no_answer_attempts = no_answer;
  return facts;
}

// The network could not take the call, after `retries` outage retries.
AttemptFacts Outage(unsigned retries) {
  // An outage has the same outcome as a plain fatal error. The flag set next is what earns it a
  // retry, where the FatalError row ends at once.
  AttemptFacts facts = Facts(CallOutcome::FatalError);
  facts.network_outage = true;
  facts.outage_attempts = retries;
  return facts;
}

// A session that ended with T.30's `code`, page `begun` going out and
// `sent` confirmed, after `retries` fallback retries with `fallback`.
AttemptFacts Session(CallOutcome outcome, int code, unsigned begun, unsigned sent, unsigned retries = 0,
                     CallFallback fallback = {}) {
  AttemptFacts facts = Facts(outcome);
  facts.t30_code = code;
  // A page begun but not confirmed means the call dropped inside it: begun 1 and sent 0, or begun
  // 2 and sent 1, fall back. Begun 1 and sent 1 is a hang-up between pages and ends the job.
  facts.page_begun = begun;
  facts.pages_sent = sent;
  facts.fallback_attempts = retries;
  facts.fallback = fallback;
  return facts;
}

// The state after the first fallback retry. It is the expected result of a first failure and the
// input of the row for the second.
constexpr CallFallback kEcmOff{.ecm_off = true};
// One step further, and with two fallback retries allowed also the last state the table reaches.
constexpr CallFallback kEcmOffSlower{.ecm_off = true, .slower_steps = 1};

// The values fill Row by position, so a field added or moved there shifts every row here. Limits
// are tested on both sides: the last retry that is still allowed, then the same failure with none
// left.
const Row kRows[] = {
    {"CompletedEnds", Facts(CallOutcome::Completed), false, false, RetryKind::None, 0, FEI_COMPLETED, false,
     FPS_COMPLETED, true, FPS_AVAILABLE, {}},
    {"BusyIsRetriedAfterItsDelay", Facts(CallOutcome::Busy, 0), false, true, RetryKind::Busy, 3, 0, false,
     FPS_BUSY, true, FPS_AVAILABLE, {}},
    {"BusyOnTheLastRetryStillRetries", Facts(CallOutcome::Busy, 1), false, true, RetryKind::Busy, 3, 0, false,
     FPS_BUSY, true, FPS_AVAILABLE, {}},
    {"BusyWithoutRetriesLeftEndsAsNoAnswer", Facts(CallOutcome::Busy, 2), false, true, RetryKind::None, 0,
     FEI_NO_ANSWER, false, FPS_BUSY, true, FPS_AVAILABLE, {}},
    {"NoAnswerIsRetriedSilently", Facts(CallOutcome::NoAnswer, 0, 0), false, false, RetryKind::NoAnswer, 12, 0,
     false, FPS_NO_ANSWER, true, FPS_AVAILABLE, {}},
    {"NoAnswerRetriesDoNotCountBusyOnes", Facts(CallOutcome::NoAnswer, 2, 0), false, false, RetryKind::NoAnswer,
     12, 0, false, FPS_NO_ANSWER, true, FPS_AVAILABLE, {}},
    {"NoAnswerWithoutRetriesLeftEnds", Facts(CallOutcome::NoAnswer, 0, 1), false, false, RetryKind::None, 0,
     FEI_NO_ANSWER, false, FPS_NO_ANSWER, true, FPS_AVAILABLE, {}},
    {"BadAddressIsNeverRetried", Facts(CallOutcome::BadAddress), false, false, RetryKind::None, 0,
     FEI_BAD_ADDRESS, false, FPS_BAD_ADDRESS, true, FPS_AVAILABLE, {}},
    {"NoDialTone", Facts(CallOutcome::NoDialTone), false, false, RetryKind::None, 0, FEI_NO_DIAL_TONE, false,
     FPS_NO_DIAL_TONE, true, FPS_AVAILABLE, {}},
    {"Disconnected", Facts(CallOutcome::Disconnected), false, false, RetryKind::None, 0, FEI_DISCONNECTED, false,
     FPS_DISCONNECTED, true, FPS_AVAILABLE, {}},
    {"FatalError", Facts(CallOutcome::FatalError), false, false, RetryKind::None, 0, FEI_FATAL_ERROR, false,
     FPS_FATAL_ERROR, true, FPS_AVAILABLE, {}},
    {"AbortedByRequest", Facts(CallOutcome::Stopped), false, false, RetryKind::None, 0, FEI_ABORTING, false,
     FPS_ABORTING, true, FPS_AVAILABLE, {}},
    {"LineTakenAwayEndsWithADeviceEventAndNoIdle", Facts(CallOutcome::Stopped, 0, 0, false, true), false, false,
     RetryKind::None, 0, FEI_MODEM_POWERED_OFF, true, FPS_OFFLINE, false, FPS_OFFLINE, {}},
    {"ServiceStoppingPostsNothing", Facts(CallOutcome::Stopped, 0, 0, true, true), true, false, RetryKind::None, 0,
     0, false, 0, false, FPS_AVAILABLE, {}},
    {"SilentModemEndsTheJobWithItsLineAndIsNotRetried", Facts(CallOutcome::FatalError, 0, 0, false, false, true),
     false, false, RetryKind::None, 0, FEI_MODEM_POWERED_OFF, true, FPS_OFFLINE, false, FPS_OFFLINE, {}},
    // A call that ended on its own while the line was being taken away is
    // judged by how it ended.
    {"CompletedWhileThePowerOffWasAsked", Facts(CallOutcome::Completed, 0, 0, false, true), false, false,
     RetryKind::None, 0, FEI_COMPLETED, false, FPS_COMPLETED, true, FPS_AVAILABLE, {}},
    // A passing outage of the network is retried silently, and ends as any
    // fatal error once its retries are spent.
    {"OutageIsRetriedSilently", Outage(0), false, false, RetryKind::Outage, 5, 0, false, FPS_FATAL_ERROR, true,
     FPS_AVAILABLE, {}},
    {"OutageOnItsLastRetryStillRetries", Outage(2), false, false, RetryKind::Outage, 5, 0, false, FPS_FATAL_ERROR,
     true, FPS_AVAILABLE, {}},
    {"OutageWithoutRetriesLeftEnds", Outage(3), false, false, RetryKind::None, 0, FEI_FATAL_ERROR, false,
     FPS_FATAL_ERROR, true, FPS_AVAILABLE, {}},
    // Training that failed, and a call dropped in a page, fall back on retry.
    {"CannotTrainFallsBackToEcmOff", Session(CallOutcome::FatalError, T30_ERR_CANNOT_TRAIN, 0, 0), false, false,
     RetryKind::Fallback, 4, 0, false, FPS_FATAL_ERROR, true, FPS_AVAILABLE, kEcmOff},
    {"BadResponseToTrainingFallsBack", Session(CallOutcome::FatalError, T30_ERR_TX_BADDCS, 0, 0), false, false,
     RetryKind::Fallback, 4, 0, false, FPS_FATAL_ERROR, true, FPS_AVAILABLE, kEcmOff},
    {"NoResponseToTrainingFallsBack", Session(CallOutcome::Disconnected, T30_ERR_TX_PHBDEAD, 0, 0), false, false,
     RetryKind::Fallback, 4, 0, false, FPS_DISCONNECTED, true, FPS_AVAILABLE, kEcmOff},
    {"DroppedInPageOneFallsBack", Session(CallOutcome::Disconnected, T30_ERR_CALLDROPPED, 1, 0), false, false,
     RetryKind::Fallback, 4, 0, false, FPS_DISCONNECTED, true, FPS_AVAILABLE, kEcmOff},
    {"DroppedInPageTwoFallsBack", Session(CallOutcome::Disconnected, T30_ERR_TX_PHDDEAD, 2, 1), false, false,
     RetryKind::Fallback, 4, 0, false, FPS_DISCONNECTED, true, FPS_AVAILABLE, kEcmOff},
    {"SecondFallbackIsOneModulationSlower",
     Session(CallOutcome::Disconnected, T30_ERR_CALLDROPPED, 1, 0, 1, kEcmOff), false, false, RetryKind::Fallback, 4,
     0, false, FPS_DISCONNECTED, true, FPS_AVAILABLE, kEcmOffSlower},
    {"FallbacksSpentEndTheJobAsCutOff",
     Session(CallOutcome::Disconnected, T30_ERR_CALLDROPPED, 1, 0, 2, kEcmOffSlower), false, false, RetryKind::None,
     0, FEI_DISCONNECTED, false, FPS_DISCONNECTED, true, FPS_AVAILABLE, kEcmOffSlower},
    // A far end that hangs up between pages does so on purpose; one that
    // never answered as a fax gets no fallback either.
    {"HangUpBetweenPagesIsNotRetried", Session(CallOutcome::Disconnected, T30_ERR_CALLDROPPED, 1, 1), false, false,
     RetryKind::None, 0, FEI_DISCONNECTED, false, FPS_DISCONNECTED, true, FPS_AVAILABLE, {}},
    {"NoFirstMessageIsNotRetried", Session(CallOutcome::Disconnected, T30_ERR_T1_EXPIRED, 0, 0), false, false,
     RetryKind::None, 0, FEI_DISCONNECTED, false, FPS_DISCONNECTED, true, FPS_AVAILABLE, {}},
    {"RefusalIsNotRetried", Session(CallOutcome::FatalError, T30_ERR_RX_INCAPABLE, 0, 0), false, false,
     RetryKind::None, 0, FEI_FATAL_ERROR, false, FPS_FATAL_ERROR, true, FPS_AVAILABLE, {}},
    // Another retry keeps the fallback the job had reached.
    {"NoAnswerRetryKeepsTheFallback", Session(CallOutcome::NoAnswer, -1, 0, 0, 1, kEcmOff), false, false,
     RetryKind::NoAnswer, 12, 0, false, FPS_NO_ANSWER, true, FPS_AVAILABLE, kEcmOff},
    {"AbortInAFallbackIsNotRetried", Session(CallOutcome::Stopped, T30_ERR_CALLDROPPED, 1, 0), false, false,
     RetryKind::None, 0, FEI_ABORTING, false, FPS_ABORTING, true, FPS_AVAILABLE, {}},
    {"SilentModemInTrainingIsNotRetried",
     [] {
       // The same facts as CannotTrainFallsBackToEcmOff except for line_failed, so the row proves
       // that a failed line outranks a fallback retry. A lambda sets the flag because Session has
       // no parameter for it.
       AttemptFacts facts = Session(CallOutcome::FatalError, T30_ERR_CANNOT_TRAIN, 0, 0);
       facts.line_failed = true;
       return facts;
     }(),
     false, false, RetryKind::None, 0, FEI_MODEM_POWERED_OFF, true, FPS_OFFLINE, false, FPS_OFFLINE, {}},
};

// GoogleTest finds this function by argument-dependent lookup when it prints a parameter. Without
// it a failure would show the bytes of the Row.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Holds no state; it exists to give TEST_P its parameter type.
class JudgeAttemptTest : public ::testing::TestWithParam<Row> {};

TEST_P(JudgeAttemptTest, DecidesTheEventsTheRetryAndTheLineStatus) {
  const Row& row = GetParam();
  AttemptVerdict v = JudgeAttempt(row.facts, kPolicy);
  EXPECT_EQ(v.silent, row.silent);
  EXPECT_EQ(v.post_busy, row.post_busy);
  EXPECT_EQ(v.retry, row.retry);
  // Converts the clock's own duration to seconds as a double. The tolerance absorbs the rounding
  // from dividing by the speed.
  EXPECT_NEAR(std::chrono::duration<double>(v.retry_after).count(), row.retry_after_seconds, 1e-6);
  EXPECT_EQ(v.end_event, row.end_event);
  EXPECT_EQ(v.end_is_device_event, row.device_event);
  // A silent verdict posts nothing, so the status in such a row carries no expectation. The other
  // fields are compared all the same, among them that neither a busy nor an idle event is posted.
  if (!row.silent) {
    EXPECT_EQ(v.end_status, row.end_status);
  }
  EXPECT_EQ(v.post_idle, row.post_idle);
  EXPECT_EQ(v.line_status_after, row.status_after);
  EXPECT_EQ(v.next_fallback, row.next_fallback);
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters and digits, without spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(Outcomes, JudgeAttemptTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// The fallback of each retry in turn, from a first attempt with none.
TEST(NextFallback, StepsDownOneStepPerRetry) {
  // Here retries is how many the policy allows, not how many were used. It matters with t38_step,
  // where the last allowed retry is the one that turns T.38 off.
  struct Case {
    const char* name;
    unsigned retries;
    bool t38_step;
    std::vector<CallFallback> steps;  // of retries 1, 2, ...
  } cases[] = {
      {"OneRetryTurnsEcmOff", 1, false, {{true, 0, false}}},
      // Each step leaves a modem family out: V.29 9600 (1), V.27ter 4800 (5).
      {"ThenOneModemFamilySlowerEach", 3, false, {{true, 0, false}, {true, 1, false}, {true, 5, false}}},
      {"NeverBelowTheSlowest",
       5,
       false,
       {{true, 0, false}, {true, 1, false}, {true, 5, false}, {true, 5, false}, {true, 5, false}}},
      {"SipWithOneRetryTurnsEcmOffOnly", 1, true, {{true, 0, false}}},
      {"SipTurnsT38OffOnTheLastRetry", 2, true, {{true, 0, false}, {true, 0, true}}},
      {"SipSlowerFirstThenT38Off", 3, true, {{true, 0, false}, {true, 1, false}, {true, 1, true}}},
      {"SipT38OffOnceNoSlowerIsLeft",
       6,
       true,
       {{true, 0, false}, {true, 1, false}, {true, 5, false}, {true, 5, true}, {true, 5, true}, {true, 5, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallFallback fallback;
    // Retries count from 1, hence the index one lower below.
    for (unsigned retry = 1; retry <= c.steps.size(); ++retry) {
      // Each result is the next call's input, so a wrong step also upsets those after it. With
      // three retries and the T.38 step, the chain runs from none to ECM off, then one step
      // slower, then the same speed with T.38 off.
      fallback = NextFallback(fallback, retry, c.retries, c.t38_step);
      const CallFallback& want = c.steps[retry - 1];
      EXPECT_EQ(fallback, want) << "retry " << retry << ": ecm_off " << fallback.ecm_off << ", slower "
                                << fallback.slower_steps << ", t38_off " << fallback.t38_off;
    }
  }
}

TEST(JobQueueTest, OneCallPerNumberAndRetriesWaitTheirTurn) {
  JobQueue queue;
  // The queue and the test share each job through the pointer, so setting state, paused or
  // not_before below changes what Pick sees. The id is taken from the queue before the job is
  // added.
  auto make = [&](const char* number) {
    auto job = std::make_shared<Job>();
    job->id = queue.NextId();
    job->number = number;
    queue.Add(job);
    return job;
  };
  auto first = make("555-0100");
  // Written differently from the first number, but the digits are the same, 5550100, and the queue
  // must treat them as one.
  auto same_number = make("(555) 0100");
  auto other = make("5550200");
  // Read once and passed to each Pick, so the waiting below is tested by adding seconds, without
  // sleeping.
  auto now = Clock::now();
  Clock::time_point next{};

  EXPECT_EQ(queue.Pick(now, &next), first);
  // Picking does not mark the job or reserve its number; the caller does both, here and with
  // CallStarted.
  first->state = Job::State::Active;
  queue.CallStarted(*first);
  // The same dialled digits wait for the call to end; the next number goes.
  EXPECT_EQ(queue.Pick(now, &next), other);
  other->paused = true;
  // Nothing can go: the first job is active, the second waits for the same number and the third is
  // paused.
  EXPECT_EQ(queue.Pick(now, &next), nullptr);
  // Frees the number, not the job. The first stays Active, so the next Pick passes over it and
  // returns the second.
  queue.CallEnded(*first);
  EXPECT_EQ(queue.Pick(now, &next), same_number);

  same_number->not_before = now + seconds(5);
  EXPECT_EQ(queue.Pick(now, &next), nullptr);
  // With nothing due, Pick reports when to ask again. The paused job adds no time of its own.
  EXPECT_EQ(next, now + seconds(5));
  // The bound is inclusive: a job whose not_before equals the current time is due.
  EXPECT_EQ(queue.Pick(now + seconds(5), &next), same_number);
}

}  // namespace
}  // namespace tormalin::faxd
