// What the service tells clients and its log about lines and the queue, as
// tables of plain records: no sockets, no lines, no clock.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faxd/line_events.h"
#include "platform/faxapi.h"
// After the platform's TRUE and FALSE, which SpanDSP leaves as they are.
#include <spandsp.h>

namespace tormalin::faxd {
namespace {

// A message's fields in their order, "key=value" joined by spaces: the
// whole of what a client reads.
std::string Text(const faxwire::Message& message) {
  std::string text;
  // The space goes before each field but the first. Because the fields are joined in their stored
  // order, a comparison with this text also checks that order, and catches a field too many.
  for (const auto& [key, value] : message.Fields()) text += (text.empty() ? "" : " ") + key + "=" + value;
  return text;
}

// Without the names the sender's TSID is empty, and the snapshot shows the service's own name
// there; the recipient, sender and user fields are then left out entirely.
Job SendJob(bool with_names) {
  Job job;
  job.id = 7;
  job.number = "555 0101";
  job.pages = 2;
  job.document_name = "letter.pdf";
  job.size = 4096;
  job.submitted = 1000;
  if (with_names) {
    job.tsid = "SENDER TSID";
    job.recipient = "Ann";
    job.sender = "Bob";
    job.user = "bob";
  }
  return job;
}

// Online and status are set apart, so a case can have a line that is offline while its status
// still says available or sending.
LineState Line(uint32_t status, bool online = true) {
  LineState line;
  line.device_id = 2;
  line.name = "Tormalin line 2";
  line.online = online;
  line.status = status;
  return line;
}

LineState Sending() {
  LineState line = Line(FPS_SENDING);
  line.page = 1;
  line.start_time = 2000;
  line.remote_id = "555 0101";
  return line;
}

// The receive job's number appears in none of the expected texts, so a snapshot that began to show
// it would fail.
LineState Receiving() {
  LineState line = Line(FPS_RECEIVING);
  line.receive_job = 9;
  line.page = 3;
  line.start_time = 3000;
  line.caller_id = "5550199";
  return line;
}

// When has_job is false a null job is passed and job_names has no effect.
struct SnapshotRow {
  const char* name;
  LineState line;
  bool has_job, job_names;
  std::string expected;
};

// Built with to_string so that the number comes from the platform's constant. These strings must
// stay above kSnapshots: globals of one source file are initialised in the order they are defined,
// and the table copies them.
const std::string kIdle = "s.device=2 s.name=Tormalin line 2 s.status=" + std::to_string(FPS_AVAILABLE) +
                          " s.tsid=Tormalin s.jobtype=0";
// Stops right after "s.tsid=" so that each row can add either the job's TSID or the service's
// name.
const std::string kSendingHead =
    "s.device=2 s.name=Tormalin line 2 s.status=" + std::to_string(FPS_SENDING) + " s.tsid=";
// Mixes both sources: the page and start time come from the line, while the pages, document, size
// and submission time come from the job. The phone is the job's number, since it stays when the
// line's remote id is cleared.
const std::string kSendingJob =
    " s.jobtype=1 s.phone=555 0101 s.page=1 s.pages=2 s.document=letter.pdf s.size=4096 s.start=2000 "
    "s.submitted=1000";

// Being offline replaces the status only on a line without a call. The idle line with online false
// shows FPS_OFFLINE, but the one that is sending still shows FPS_SENDING and its job.
const SnapshotRow kSnapshots[] = {
    {"IdleLineNamesNoJob", Line(FPS_AVAILABLE), false, false, kIdle},
    {"OfflineLineShowsOffline", Line(FPS_AVAILABLE, false), false, false,
     "s.device=2 s.name=Tormalin line 2 s.status=" + std::to_string(FPS_OFFLINE) + " s.tsid=Tormalin s.jobtype=0"},
    {"OfflineLineInACallShowsTheCall", [] { LineState l = Sending(); l.online = false; return l; }(), true, false,
     kSendingHead + "Tormalin" + kSendingJob + " s.csid=555 0101"},
    {"SendingLineShowsTheJobAndItsNames", Sending(), true, true,
     kSendingHead + "SENDER TSID" + kSendingJob + " s.csid=555 0101 s.recipient=Ann s.sender=Bob s.user=bob"},
    {"DialingLineHasNoRemoteIdYet", [] { LineState l = Sending(); l.remote_id.clear(); return l; }(), true, false,
     kSendingHead + "Tormalin" + kSendingJob},
    {"ReceivingLineShowsTheCaller", Receiving(), false, false,
     "s.device=2 s.name=Tormalin line 2 s.status=" + std::to_string(FPS_RECEIVING) +
         " s.tsid=Tormalin s.jobtype=2 s.page=3 s.start=3000 s.callerid=5550199"},
    {"ReceivingWithoutCallerId", [] { LineState l = Receiving(); l.caller_id.clear(); return l; }(), false, false,
     "s.device=2 s.name=Tormalin line 2 s.status=" + std::to_string(FPS_RECEIVING) +
         " s.tsid=Tormalin s.jobtype=2 s.page=3 s.start=3000"},
};

TEST(LineSnapshot, Table) {
  for (const SnapshotRow& row : kSnapshots) {
    SCOPED_TRACE(row.name);
    Job job = SendJob(row.job_names);
    EXPECT_EQ(Text(LineSnapshot(row.line, row.has_job ? &job : nullptr, "Tormalin")), row.expected);
  }
}

TEST(QueueSnapshot, TheSameForEveryJob) {
  // Device 0 marks the queue, where the lines in these tests have device 2. No job is passed in,
  // so nothing of one can show.
  EXPECT_EQ(Text(QueueSnapshot("Tormalin")), "s.device=0 s.name=Tormalin queue s.status=" +
                                                 std::to_string(FPS_AVAILABLE) + " s.jobtype=0 s.tsid=Tormalin");
}

TEST(EventMessage, TheSnapshotWithWhatHappened) {
  // The snapshot's fields come first and the event's own follow. The snapshot's s.device=0 and the
  // event's device=2 are separate keys, so neither overwrites the other.
  faxwire::Message event = EventMessage(FEI_COMPLETED, 2, 7, QueueSnapshot("T"), 123456);
  EXPECT_EQ(Text(event), "s.device=0 s.name=Tormalin queue s.status=" + std::to_string(FPS_AVAILABLE) +
                             " s.jobtype=0 s.tsid=T op=event device=2 event=" + std::to_string(FEI_COMPLETED) +
                             " job=7 time=123456");
  // With the time left out, the message must still carry one above zero.
  EXPECT_GT(EventMessage(FEI_COMPLETED, 2, 7, faxwire::Message()).Number(faxwire::key::Time), 0u);
}

struct ReceiveRow {
  const char* name;
  CallOutcome outcome;
  unsigned pages;
  uint32_t event, status;
};

// The pages weigh as much as the outcome. Completed with 0 pages is a fatal error, while a call
// that broke off or was stopped after 1 page counts as disconnected, not as failed.
const ReceiveRow kReceiveEnds[] = {
    {"CompletedWithPages", CallOutcome::Completed, 2, FEI_COMPLETED, FPS_COMPLETED},
    {"CompletedWithoutPages", CallOutcome::Completed, 0, FEI_FATAL_ERROR, FPS_FATAL_ERROR},
    {"BrokeOffAfterAPage", CallOutcome::Disconnected, 1, FEI_DISCONNECTED, FPS_DISCONNECTED},
    {"StoppedAfterAPage", CallOutcome::Stopped, 1, FEI_DISCONNECTED, FPS_DISCONNECTED},
    {"FailedBeforeAnyPage", CallOutcome::FatalError, 0, FEI_FATAL_ERROR, FPS_FATAL_ERROR},
    {"VoiceCaller", CallOutcome::NoAnswer, 0, FEI_FATAL_ERROR, FPS_FATAL_ERROR},
};

TEST(ReceiveEndEvent, Table) {
  for (const ReceiveRow& row : kReceiveEnds) {
    SCOPED_TRACE(row.name);
    ReceivedCall call;
    call.answered = true;
    call.outcome = row.outcome;
    call.pages = row.pages;
    EXPECT_EQ(ReceiveEndEvent(call), row.event);
    // The status is worked out from the event alone, so the two cannot disagree about how the call
    // ended.
    EXPECT_EQ(ReceiveEndStatus(ReceiveEndEvent(call)), row.status);
  }
}

TEST(FallbackWords, WhatEachStepLeavesOut) {
  EXPECT_EQ(FallbackWords({}), "no fallback");
  EXPECT_EQ(FallbackWords({.ecm_off = true}), "ECM off");
  // One slower step is named by the fastest speed still allowed, not by the number of steps.
  EXPECT_EQ(FallbackWords({.ecm_off = true, .slower_steps = 1}), "ECM off, V.29 9600 at most");
  EXPECT_EQ(FallbackWords({.ecm_off = true, .slower_steps = 1, .t38_off = true}),
            "ECM off, V.29 9600 at most, T.38 off");
}

struct RetryRow {
  const char* name;
  RetryKind retry;
  int t30_code;
  CallFallback next;
  double delay;
  std::string expected;
};

// An empty text means that there is nothing to log, as for busy, no-answer and no retry. The delay
// is written without needless decimals: 60 gives "60 s" and 2.5 gives "2.5 s".
const RetryRow kRetries[] = {
    {"OutageNamesTheNetwork", RetryKind::Outage, -1, {}, 60,
     "job 7: the network could not take the call; called again in 60 s"},
    {"TrainingFailedFallsBack", RetryKind::Fallback, T30_ERR_CANNOT_TRAIN, {.ecm_off = true}, 2.5,
     "job 7: training failed; called again in 2.5 s with ECM off"},
    {"DroppedInAPageFallsBack", RetryKind::Fallback, T30_ERR_CALLDROPPED, {.ecm_off = true, .slower_steps = 1}, 40,
     "job 7: the call dropped in a page; called again in 40 s with ECM off, V.29 9600 at most"},
    {"BusyRetryIsNotLogged", RetryKind::Busy, -1, {}, 60, ""},
    {"NoAnswerRetryIsNotLogged", RetryKind::NoAnswer, -1, {}, 60, ""},
    {"NoRetry", RetryKind::None, -1, {}, 60, ""},
};

TEST(RetryWords, Table) {
  for (const RetryRow& row : kRetries) {
    SCOPED_TRACE(row.name);
    AttemptVerdict verdict;
    verdict.retry = row.retry;
    verdict.next_fallback = row.next;
    // The delay is an argument of its own. The verdict's retry_after is not set here, so the words
    // must come from the number passed in.
    EXPECT_EQ(RetryWords(7, verdict, row.t30_code, row.delay), row.expected);
  }
}

struct EndRow {
  const char* name;
  CallOutcome outcome;
  bool device_event, line_failed;
  std::string result_words;
  std::string expected;
};

// Both flags are true in the last row, and "the line failed" wins over "line taken away". Empty
// result words also drop the colon before them.
const EndRow kEnds[] = {
    {"Sent", CallOutcome::Completed, false, false, "OK", "job 7 ended: completed, 2 page(s) sent: OK"},
    {"WithoutWords", CallOutcome::NoAnswer, false, false, "", "job 7 ended: no-answer, 2 page(s) sent"},
    {"LineTakenAway", CallOutcome::Stopped, true, false, "", "job 7 ended: stopped (line taken away), 2 page(s) sent"},
    {"LineFailed", CallOutcome::FatalError, true, true, "modem silent",
     "job 7 ended: fatal-error (the line failed), 2 page(s) sent: modem silent"},
};

TEST(JobEndWords, Table) {
  for (const EndRow& row : kEnds) {
    SCOPED_TRACE(row.name);
    CallResult result;
    result.outcome = row.outcome;
    // The same count in every row, so a line that was taken away or failed must still report the
    // pages sent before that.
    result.pages_sent = 2;
    result.line_failed = row.line_failed;
    AttemptVerdict verdict;
    verdict.end_is_device_event = row.device_event;
    // The words for the result are passed in apart from it. The result's own text stays unset, so
    // the tail of the line can come only from this argument.
    EXPECT_EQ(JobEndWords(7, result, verdict, row.result_words), row.expected);
  }
}

}  // namespace
}  // namespace tormalin::faxd
