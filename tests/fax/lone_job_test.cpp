// One fax job alone: every event it is given is its own, as for a Send that
// takes from the event port itself, device events before the job's device
// is known included; but not an event of another job, nor a line event of
// another line once the job's own events have put it on a line. Each row is
// run twice: its events split between the submission and the wait as
// written, and all of them posted during the submission (parked, then
// claimed).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fax/fax_job.h"
#include "tests/fax/fax_test_support.h"

namespace {

using namespace faxtest;
using tormalin::FaxJob;
using tormalin::NoFaxJob;

constexpr DWORD TheJob = 17, OtherJob = 99;

ScriptedEvent Own(DWORD eventId, DWORD deviceId) { return Event(eventId, deviceId); }
ScriptedEvent Device(DWORD eventId, DWORD deviceId) { return OfJob(Event(eventId, deviceId), NoFaxJob); }
ScriptedEvent Other(ScriptedEvent e) { return OfJob(e, OtherJob); }
// After the submission, the job's own events carry its id.
ScriptedEvent Posted(ScriptedEvent e) {
  if (e.JobId == SubmittedJob) e.JobId = TheJob;
  return e;
}

const char* const Sent = "Document sent successfully!";

struct LoneRow {
  const char* name;
  std::vector<ScriptedEvent> during;  // posted while the submission runs
  std::vector<ScriptedEvent> after;   // posted while the job waits
  Strings messages;                   // between the queue message and destruction's
  LONG faxError;
};
void PrintTo(const LoneRow& row, std::ostream* out) { *out << row.name; }

class LoneJobTest : public FaxTest, public ::testing::WithParamInterface<LoneRow> {
 protected:
  void SetUp() override {
    FaxTest::SetUp();
    ASSERT_TRUE(tormalin::OpenFaxSession());
  }

  // Sends one job; the job's own FEI_COMPLETED follows the row's events, so
  // a loop that no earlier event ended ends there.
  // With nothing left for the wait, the FEI_COMPLETED comes during the
  // submission too, behind the rest: posted after it, it could overtake
  // events the submission has not posted yet.
  void Run(std::vector<ScriptedEvent> during, std::vector<ScriptedEvent> after, const std::string& session) {
    (after.empty() ? during : after).push_back(Own(FEI_COMPLETED, 1));
    Service().OnSubmit("555", during);
    std::string document = drive_.PutDocument(session + ".report.tif");
    FaxJob job(document.c_str(), "555", session.c_str());
    std::thread sender([&] {
      job.Send();
      faxError_ = job.GetFaxError();
    });
    // Once the submission runs, events wait for the job: they are parked
    // until it claims them.
    ASSERT_TRUE(Service().WaitForCalls("FaxSendDocumentA", ++submissions_));
    std::vector<ScriptedEvent> posted;
    for (const ScriptedEvent& e : after) posted.push_back(Posted(e));
    Service().Post(posted);
    sender.join();
  }

  Strings Between(const std::string& session) const {
    Strings messages = drive_.LoggedMessages(session);
    EXPECT_GE(messages.size(), 3u);
    if (messages.size() < 3) return messages;
    EXPECT_EQ(messages[0], "Sending document...");
    EXPECT_EQ(messages.back(), "Bye from faxserver");
    return Strings(messages.begin() + 2, messages.end() - 1);
  }

  LONG faxError_ = -1;
  std::size_t submissions_ = 0;
};

TEST_P(LoneJobTest, TakesTheEventsThatMayBeItsOwn) {
  const LoneRow& row = GetParam();
  {
    SCOPED_TRACE("split between submission and wait");
    Run(row.during, row.after, "l1");
    EXPECT_EQ(Between("l1"), row.messages);
    EXPECT_EQ(faxError_, row.faxError);
  }
  {
    SCOPED_TRACE("all during the submission");
    // A session of its own: the end of the service in the first run would
    // end this one at once.
    tormalin::CloseFaxSession();
    ASSERT_TRUE(tormalin::OpenFaxSession());
    std::vector<ScriptedEvent> all = row.during;
    all.insert(all.end(), row.after.begin(), row.after.end());
    Run(all, {}, "l2");
    EXPECT_EQ(Between("l2"), row.messages);
    EXPECT_EQ(faxError_, row.faxError);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, LoneJobTest,
    ::testing::Values(
        LoneRow{"ModemOffOnAnotherDeviceWhileQueued",
                {Own(FEI_JOB_QUEUED, 0)},
                {Device(FEI_MODEM_POWERED_OFF, 1)},
                {"JobId in queue...", "Modem turned off!"},
                27},
        LoneRow{"DeviceEventBeforeAnyOfTheJob",
                {Device(FEI_IDLE, 3), Own(FEI_JOB_QUEUED, 0)},
                {Own(FEI_DIALING, 1)},
                {"", "JobId in queue...", "Calling fax number: 5550100...", Sent},
                0},
        LoneRow{"NoAnswerOnItsLineEnds",
                {Own(FEI_JOB_QUEUED, 0), Own(FEI_DIALING, 1)},
                {Device(FEI_NO_ANSWER, 1)},
                {"JobId in queue...", "Calling fax number: 5550100...", "No answer(6)..."},
                23},
        LoneRow{"NoAnswerOnAnotherLineIsNotTheJobs",
                {Own(FEI_JOB_QUEUED, 0), Own(FEI_DIALING, 1)},
                {Device(FEI_NO_ANSWER, 2)},
                {"JobId in queue...", "Calling fax number: 5550100...", Sent},
                0},
        LoneRow{"AnotherJobsAbortIsNotTheJobs",
                {},
                {Own(FEI_JOB_QUEUED, 0), Other(Event(FEI_ABORTING, 4))},
                {"JobId in queue...", Sent},
                0},
        // A fax received on another line ends: neither a failure of the job
        // nor its success.
        LoneRow{"AReceptionEndingOnAnotherLineIsNotTheJobs",
                {Own(FEI_JOB_QUEUED, 0)},
                {Own(FEI_DIALING, 1), Other(Event(FEI_FATAL_ERROR, 2)), Other(Event(FEI_COMPLETED, 3)),
                 Page(1, 1, 1)},
                {"JobId in queue...", "Calling fax number: 5550100...", "Page 1 of 1 is sent...", Sent},
                0},
        LoneRow{"BusyBeforeItsLineIsKnownIsTheJobs",
                {Device(FEI_BUSY, 5)},
                {Other(Page(1, 3, 6)), Device(FEI_RINGING, 6)},
                {"Status: 5...", Sent},
                0},
        LoneRow{"ModemOnBeforeTheJobsFirstEvent",
                {Device(FEI_MODEM_POWERED_ON, 2)},
                {Own(FEI_JOB_QUEUED, 0)},
                {"", "JobId in queue...", Sent},
                0},
        LoneRow{"ServiceEndWithoutAJob", {Own(FEI_JOB_QUEUED, 0)}, {Device(FEI_FAXSVC_ENDED, 0)},
                {"JobId in queue...", "Fax service ended!"}, 26}),
    RowName());

}  // namespace
