// The SIP line against a far end of another make: sipp (SIPp) runs a UAS
// scenario on loopback and our line calls it. Each scenario must end the
// call with the right outcome, and sipp must be satisfied with what we
// sent (its exit status).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "faxd/sip/sip.h"
#include "tests/sip/sip_test_support.h"
#include "tests/support/temp_folder.h"

namespace tormalin::faxd {
namespace {

// Runs a `sipp` child process as the called side and places one fax call to it through `SipAgent`
// and `SipCall`, once for each table row. `Sipp::Start` forks the child and returns when its UDP
// port is bound, so the call is made only to a listening far end. The test then steps the call to
// its end, releases it and its agent, and compares the outcome and text with the row. `Sipp::Wait`
// comes last, because it blocks until the child has exited.
const std::string kScenarios = std::string(TORMALIN_SCENARIOS);
const std::string kTwoPages = std::string(TORMALIN_FIXTURES) + "/fax-ready.tif";

// True once something holds the UDP port (sipp has bound it).
bool PortTaken(unsigned port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The probe tries to bind the port itself; a refused bind is how it learns that sipp is there.
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return taken;
}

struct Sipp {
  // Above 0 only while there is a child still to be reaped; `Wait` and the destructor both test
  // for that.
  pid_t pid = -1;
  // Starts sipp on 127.0.0.1:port with `scenario` (a copy with STATUS and
  // PHRASE filled in when status is set), for one call.
  bool Start(const std::string& scenario, unsigned port, const std::string& folder, int status, const std::string& phrase) {
    std::string file = kScenarios + "/" + scenario;
    if (status) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      std::string xml = text.str();
      // The placeholder is 13 characters long and becomes, for example, `486 Busy Here`. A
      // scenario run with a status must contain it, since `replace` throws when `find` comes back
      // with npos.
      xml.replace(xml.find("STATUS PHRASE"), 13, std::to_string(status) + " " + phrase);
      file = folder + "/" + scenario;
      // The temporary stream closes at the end of this statement, so the copy is complete on disk
      // before sipp opens it.
      std::ofstream(file) << xml;
    }
    std::vector<std::string> args = {"sipp", "-sf", file, "-i", "127.0.0.1", "-p",
                                     std::to_string(port), "-m", "1", "-nostdin", "-timeout", "40s",
                                     "-trace_err", "-error_file", folder + "/sipp-errors.log"};
    pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // `_exit` leaves without running the exit handlers or flushing the buffers copied from the
      // test process.
      if (!std::freopen("/dev/null", "w", stdout)) _exit(126);
      ::execvp("sipp", argv.data());
      _exit(127);
    }
    // Up to 200 tries 20 ms apart, so about 4 s. A failed fork leaves pid at -1, which skips the
    // loop and reports false.
    for (int i = 0; i < 200 && pid > 0; ++i) {
      if (PortTaken(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // sipp's exit status (0: its call went as the scenario says).
  int Wait() {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
      pid = -1;
      // A child ended by a signal gives 128 plus its number, so SIGTERM (15) reads as 143 and
      // can't pass for the 0 of success.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return -1;
  }
  // Covers the paths that never reach `Wait`, such as a failed ASSERT: the child is stopped and
  // reaped, not left running.
  ~Sipp() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct Case {
  const char* name;
  const char* scenario;
  int status;                     // refuse.xml: the final answer
  const char* phrase;
  CallOutcome outcome;
  const char* text;               // found in the result's text
};

class SippFarEnd : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v sipp >/dev/null 2>&1") != 0) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  }
};

TEST_P(SippFarEnd, EndsWithTheRightOutcome) {
  const Case& c = GetParam();
  tormalin::testsupport::TempFolder folder("sipp-");
  unsigned sipp_port = testsip::FreeUdpPort(), our_port = testsip::FreeUdpPort();
  Sipp sipp;
  ASSERT_TRUE(sipp.Start(c.scenario, sipp_port, folder.path(), c.status, c.phrase)) << "sipp did not start";

  SipSettings s;
  s.listen = "127.0.0.1:" + std::to_string(our_port);
  s.proxy = "sip:127.0.0.1:" + std::to_string(sipp_port);
  s.account = "sip:fax@tormalin.test";
  s.password = "s3cret";
  // Processes whose pids differ modulo 100 get separate blocks of 100 ports. Pid 1234 gives 53400
  // to 53499; the highest block ends at 59999.
  unsigned base = 50000 + (static_cast<unsigned>(::getpid()) % 100) * 100;
  s.rtp_low = base;
  s.rtp_high = base + 99;
  s.ring_seconds = 3;
  std::string error;
  SipAgent* agent = sip_agent_init(s, &error);
  ASSERT_NE(agent, nullptr) << error;
  CallControl control(1);
  CallRequest request;
  request.job_id = 1;
  request.number = "+1 (555) 0123";
  request.document = kTwoPages;
  request.pages = 2;
  request.tsid = "Tormalin";
  SipCall call;
  sip_call_init(&call, agent, request, CallHooks{}, &control);
  while (sip_call_step(&call)) {
  }
  // The result is taken before the call is released, and the call is released before the agent it
  // was set up with.
  CallResult result = sip_call_result(&call);
  sip_call_release(&call);
  sip_agent_release(agent);

  EXPECT_EQ(static_cast<int>(result.outcome), static_cast<int>(c.outcome)) << result.text;
  EXPECT_NE(result.text.find(c.text), std::string::npos) << result.text;
  EXPECT_EQ(sipp.Wait(), 0) << "sipp's scenario failed; see " << folder.path() << "/sipp-errors.log";
}

// The first five rows share `refuse.xml` and differ in the status filled into it. The last three
// pass 0, so their scenario runs as it stands on disk. `DigestChallenge` expects the text of a
// 486, so the call must end on that answer and not on the challenge.
INSTANTIATE_TEST_SUITE_P(
    Cases, SippFarEnd,
    ::testing::Values(
        Case{"Busy486", "refuse.xml", 486, "Busy Here", CallOutcome::Busy,
             "SIP 486"},
        Case{"Busy600", "refuse.xml", 600, "Busy Everywhere",
             CallOutcome::Busy, "SIP 600"},
        Case{"NotFound404", "refuse.xml", 404, "Not Found",
             CallOutcome::BadAddress, "SIP 404"},
        Case{"Unavailable480", "refuse.xml", 480, "Temporarily Unavailable",
             CallOutcome::NoAnswer, "SIP 480"},
        Case{"ServerError503", "refuse.xml", 503, "Service Unavailable",
             CallOutcome::FatalError, "SIP 503"},
        Case{"RingingWithoutAnswer", "ring-forever.xml", 0, "", CallOutcome::NoAnswer, "CANCEL"},
        Case{"DigestChallenge", "challenge.xml", 0, "", CallOutcome::Busy, "SIP 486"},
        Case{"T38ReinviteFromTheFarEnd", "t38-reinvite.xml", 0, "", CallOutcome::NoAnswer, "(T.38)"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tormalin::faxd
