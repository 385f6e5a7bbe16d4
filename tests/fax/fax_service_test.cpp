// The fax job against the real tormalin-faxd on a scripted network: each job
// ends with its own outcome and writes its own messages, also with eight
// jobs at once on two lines. The pause of destruction runs on the virtual
// clock; the service runs at its fast speed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fax/fax_job.h"
#include "platform/testing.h"
#include "tests/fax/fax_test_support.h"
#include "tests/faxd/faxd_harness.h"

namespace {

using faxtest::Strings;
namespace tt = tormalin::testing;
namespace fs = std::filesystem;

const char* const Network =
    "# far ends of the fax job's tests\n"
    "5550102     no-answer\n"
    "5550103     hangup-after 1\n"
    "5551*       answer\n"
    "5552*       busy\n";

struct JobCase {
  const char* session;
  const char* number;
  unsigned pages;
  Strings messages;  // between the queue message and "Bye from faxserver"
  LONG faxError;
};
// Named in test listings by its session, not as a byte dump.
void PrintTo(const JobCase& job, std::ostream* out) { *out << job.session; }

Strings Answered(const std::string& number, unsigned pages) {
  Strings messages{"JobId in queue...", "Calling fax number: " + number + "..."};
  for (unsigned page = 1; page <= pages; ++page)
    messages.push_back("Page " + std::to_string(page) + " of " + std::to_string(pages) + " is sent...");
  messages.push_back("Document sent successfully!");
  return messages;
}

JobCase Answer(const char* session, const char* number, unsigned pages) {
  return {session, number, pages, Answered(number, pages), 0};
}
JobCase Busy(const char* session, const char* number) {
  return {session, number, 1, {"JobId in queue...", "Calling fax number: " + std::string(number) + "...",
                               "Status: 5...", "No answer(6)..."}, 23};
}
JobCase NoAnswer(const char* session) {
  return {session, "5550102", 1, {"JobId in queue...", "Calling fax number: 5550102...", "No answer(6)..."}, 23};
}
JobCase HangupAfterPage(const char* session) {
  // The far end hangs up once page 1 is through: page 2 never starts.
  return {session, "5550103", 2, {"JobId in queue...", "Calling fax number: 5550103...", "Page 1 of 2 is sent...",
                                  "No answer(9)..."}, 23};
}

class FaxServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string network = folder_.path() + "/network.txt";
    tormalin::faxd_test::WriteFile(network, Network);
    service_ = std::make_unique<tormalin::faxd_test::FaxService>(
        folder_, std::vector<std::string>{"--lines", "2", "--network", network});
    fs::create_directories(WorkingFile(""));
    tt::UseVirtualClock(true);
    tt::ClearFaults();
    ASSERT_TRUE(tormalin::OpenFaxSession());
    // The service greets a subscriber with an FEI_MODEM_POWERED_ON for each
    // of its two lines. A job submitted before the session has dropped them
    // would take them as a lone job's own, so the tests wait for the two
    // events' ports to be closed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tt::CallCount(tt::Call::FaxClose) < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(tt::CallCount(tt::Call::FaxClose), 2u) << "the service's greeting events were never taken";
  }
  void TearDown() override {
    tormalin::CloseFaxSession();
    tt::UseVirtualClock(false);
    service_.reset();
  }

  fs::path WorkingFile(const std::string& name) const { return fs::path(folder_.path()) / "c/winnt/temp" / name; }

  // One request's fax part, as the request flow runs it: construction, Send,
  // the code for the redirect, destruction.
  LONG Run(const JobCase& job) {
    std::string name = std::string(job.session) + ".report.tif";
    tormalin::faxd_test::WriteTiff(WorkingFile(name).string(), job.pages);
    std::string document = "c:\\winnt\\temp\\" + name;
    tormalin::FaxJob fax(document.c_str(), job.number, job.session);
    fax.Send();
    return fax.GetFaxError();
  }

  void ExpectOwnOutcome(const JobCase& job, LONG faxError) {
    SCOPED_TRACE(job.session);
    EXPECT_EQ(faxError, job.faxError);
    Strings logged = faxtest::SessionMessages(faxtest::ReadBytes(WorkingFile("Tormalin.log")), job.session);
    ASSERT_GE(logged.size(), 2u);
    // The job id is the service's to give; the rest of the queue message is fixed.
    std::string queued = "Document <c:\\winnt\\temp\\" + std::string(job.session) + ".report.tif> to " +
                         job.number + " in queue(JobID = ";
    EXPECT_EQ(logged[1].substr(0, queued.size()), queued);
    Strings expected{"Sending document...", logged[1]};
    expected.insert(expected.end(), job.messages.begin(), job.messages.end());
    expected.push_back("Bye from faxserver");
    EXPECT_EQ(logged, expected);
    // The document always goes; the status file only after a fax that went well.
    EXPECT_FALSE(fs::exists(WorkingFile(std::string(job.session) + ".report.tif")));
    EXPECT_EQ(fs::exists(WorkingFile(std::string(job.session) + ".log")), job.faxError != 0);
  }

  tormalin::faxd_test::TempFolder folder_;
  std::unique_ptr<tormalin::faxd_test::FaxService> service_;
};

class SingleJobTest : public FaxServiceTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(SingleJobTest, EndsWithItsOutcomeAndMessages) {
  const JobCase& job = GetParam();
  ExpectOwnOutcome(job, Run(job));
}

INSTANTIATE_TEST_SUITE_P(FarEnds, SingleJobTest,
                         ::testing::Values(Answer("answered", "5551000", 2), Busy("busy", "5552000"),
                                           NoAnswer("noanswer"), HangupAfterPage("hangup")),
                         [](const ::testing::TestParamInfo<JobCase>& row) { return std::string(row.param.session); });

TEST_F(FaxServiceTest, EightJobsAtOnceOnTwoLinesKeepTheirOwnEvents) {
  const std::vector<JobCase> jobs{Answer("j1", "5551001", 1), Answer("j2", "5551002", 2),
                                  Answer("j3", "5551003", 3), Answer("j4", "5551004", 1),
                                  Busy("j5", "5552001"),      Busy("j6", "5552002"),
                                  NoAnswer("j7"),             HangupAfterPage("j8")};
  std::vector<LONG> outcomes(jobs.size(), -1);
  std::vector<std::thread> requests;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    requests.emplace_back([&, i] { outcomes[i] = Run(jobs[i]); });
  for (std::thread& request : requests) request.join();
  for (std::size_t i = 0; i < jobs.size(); ++i) ExpectOwnOutcome(jobs[i], outcomes[i]);
}

}  // namespace
