// Several fax jobs at once on the one event port: each Send sees exactly
// the events of its own job, the device events of its line and the end of
// the service.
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

constexpr DWORD JobA = 31, JobB = 32, OtherClientsJob = 99;
const std::string NumberA = "5550001", NumberB = "5550002";

ScriptedEvent On(DWORD eventId, DWORD jobId, DWORD deviceId) {
  ScriptedEvent e = OfJob(Event(eventId, deviceId), jobId);
  e.PhoneNumber = jobId == JobA ? NumberA : NumberB;
  return e;
}
ScriptedEvent PageOf(DWORD jobId, DWORD deviceId, DWORD current, DWORD total) {
  ScriptedEvent e = On(FEI_SENDING, jobId, deviceId);
  e.CurrentPage = current;
  e.TotalPages = total;
  return e;
}

struct JobResult {
  LONG faxError = -1;
  Strings messages;
};

class EventRoutingTest : public FaxTest {
 protected:
  void SetUp() override {
    FaxTest::SetUp();
    ASSERT_TRUE(tormalin::OpenFaxSession());
    Service().AssignJobId(NumberA, JobA);
    Service().AssignJobId(NumberB, JobB);
    // Each service posts its job's first event before the id is returned;
    // another client's job is in the stream as well.
    Service().OnSubmit(NumberA, {Event(FEI_JOB_QUEUED, 0)});
    Service().OnSubmit(NumberB, {OfJob(Event(FEI_RINGING, 3), OtherClientsJob), Event(FEI_JOB_QUEUED, 0)});
  }

  // Runs jobs A (line 1) and B (line 2) at once; `rest` is posted once both
  // have been submitted.
  void RunBoth(const std::vector<ScriptedEvent>& rest, JobResult& a, JobResult& b) {
    auto run = [&](const std::string& session, const std::string& number, JobResult& result) {
      std::string document = drive_.PutDocument(session + ".report.tif");
      FaxJob job(document.c_str(), number.c_str(), session.c_str());
      job.Send();
      result.faxError = job.GetFaxError();
    };
    std::thread first([&] { run("sa", NumberA, a); });
    std::thread second([&] { run("sb", NumberB, b); });
    ASSERT_TRUE(Service().WaitForCalls("FaxSendDocumentA", 2));
    Service().Post(rest);
    first.join();
    second.join();
    a.messages = Strip(drive_.LoggedMessages("sa"), "sa", JobA);
    b.messages = Strip(drive_.LoggedMessages("sb"), "sb", JobB);
  }

  // The messages between the queue message and "Bye from faxserver".
  static Strings Strip(Strings messages, const std::string& session, DWORD jobId) {
    Strings head{"Sending document...", "Document <c:\\winnt\\temp\\" + session + ".report.tif> to " +
                                            (jobId == JobA ? NumberA : NumberB) + " in queue(JobID = " +
                                            std::to_string(jobId) + ")"};
    EXPECT_GE(messages.size(), 3u);
    if (messages.size() < 3) return messages;
    EXPECT_EQ(Strings(messages.begin(), messages.begin() + 2), head);
    EXPECT_EQ(messages.back(), "Bye from faxserver");
    return Strings(messages.begin() + 2, messages.end() - 1);
  }
};

TEST_F(EventRoutingTest, InterleavedJobsEachSeeTheirOwnEvents) {
  JobResult a, b;
  RunBoth({On(FEI_DIALING, JobA, 1), On(FEI_DIALING, JobB, 2), PageOf(JobB, 2, 1, 1), PageOf(JobA, 1, 1, 2),
           On(FEI_BUSY, OtherClientsJob, 3), On(FEI_COMPLETED, JobB, 2), On(FEI_DISCONNECTED, JobA, 1)},
          a, b);
  EXPECT_EQ(a.messages, (Strings{"JobId in queue...", "Calling fax number: 5550001...", "Page 1 of 2 is sent...",
                                 "No answer(9)..."}));
  EXPECT_EQ(a.faxError, 23);
  EXPECT_EQ(b.messages, (Strings{"JobId in queue...", "Calling fax number: 5550002...", "Page 1 of 1 is sent...",
                                 "Document sent successfully!"}));
  EXPECT_EQ(b.faxError, 0);
}

TEST_F(EventRoutingTest, DeviceEventsReachOnlyTheJobOnThatLine) {
  JobResult a, b;
  ScriptedEvent idleOne = OfJob(Event(FEI_IDLE, 1), NoFaxJob);
  ScriptedEvent offTwo = OfJob(Event(FEI_MODEM_POWERED_OFF, 2), NoFaxJob);
  RunBoth({On(FEI_DIALING, JobA, 1), On(FEI_DIALING, JobB, 2), idleOne, offTwo, On(FEI_COMPLETED, JobA, 1)}, a, b);
  EXPECT_EQ(a.messages, (Strings{"JobId in queue...", "Calling fax number: 5550001...", "",
                                 "Document sent successfully!"}));
  EXPECT_EQ(a.faxError, 0);
  EXPECT_EQ(b.messages, (Strings{"JobId in queue...", "Calling fax number: 5550002...", "Modem turned off!"}));
  EXPECT_EQ(b.faxError, 27);
}

TEST_F(EventRoutingTest, ServiceEndEndsEveryWaitingJob) {
  JobResult a, b;
  RunBoth({On(FEI_DIALING, JobA, 1), OfJob(Event(FEI_FAXSVC_ENDED, 0), NoFaxJob)}, a, b);
  EXPECT_EQ(a.messages, (Strings{"JobId in queue...", "Calling fax number: 5550001...", "Fax service ended!"}));
  EXPECT_EQ(b.messages, (Strings{"JobId in queue...", "Fax service ended!"}));
  EXPECT_EQ(a.faxError, 26);
  EXPECT_EQ(b.faxError, 26);
}

TEST_F(EventRoutingTest, JobSubmittedAfterTheServiceEndedDoesNotWaitForEver) {
  // Whether the router takes the end before or after the job starts
  // waiting, the job sees it: the service sends nothing after its end.
  Service().Post({OfJob(Event(FEI_FAXSVC_ENDED, 0), NoFaxJob)});
  std::string document = drive_.PutDocument("late.report.tif");
  FaxJob job(document.c_str(), "555", "late");
  EXPECT_NE(job.Send(), FALSE);
  EXPECT_EQ(job.GetFaxError(), 26);
  EXPECT_EQ(drive_.LoggedMessages("late").back(), "Fax service ended!");
}

}  // namespace
