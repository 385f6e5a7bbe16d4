// The modem line sending to a fax program of another make: efax, waiting
// for calls on the other modem of a virtual pair, in real time.
#include <spandsp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/faxd_modem/modem_line_support.h"
#include "tests/modem/modem_test_support.h"

namespace tormalin::faxd::testing {
namespace {

using vmodem::testing::ReadText;
using vmodem::testing::RunProgram;

constexpr double kEfaxSeconds = 240;

// The pages as a machine of standard resolution gets them from a fine
// document: each pair of rows ORed into one.
std::vector<Page> RowPairsOred(const std::vector<Page>& pages) {
  std::vector<Page> out;
  for (const Page& page : pages) {
    Page combined;
    for (std::size_t y = 0; y < page.size(); y += 2) {
      std::vector<unsigned char> row = page[y];
      if (y + 1 < page.size())
        for (std::size_t i = 0; i < row.size(); ++i) row[i] |= page[y + 1][i];
      combined.push_back(row);
    }
    out.push_back(combined);
  }
  return out;
}

class EfaxReceives : public ModemLineTest {
 protected:
  void SetUp() override {
    ModemLineTest::SetUp();
    options_.pair_path = dir_ + "/ttyFAX1";
    StartModem();
  }
  // efax answers on the pair's other modem at the first RING, with the
  // capabilities `caps` (efax's -c: vr,br,wd,ln,df,ec,bf,st).
  pid_t StartEfax(const std::string& caps) {
    pid_t efax = fork();
    if (efax == 0) {
      _exit(RunProgram({"efax", "-d", options_.pair_path, "-o1", "-l", "EFAX RECEIVER", "-c", caps, "-w", "-iS0=1",
                        "-v", "ewinchr", "-r", dir_ + "/received"},
                       dir_ + "/efax.log", kEfaxSeconds));
    }
    // The port is open before the other modem dials.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return efax;
  }
  int EndOfEfax(pid_t efax) {
    int status = 0;
    waitpid(efax, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// efax told to take 98 lines per inch only (vertical resolution 0) gets
// the dense document in one call at standard resolution, its pages whole.
TEST_F(EfaxReceives, AtStandardResolutionOnlyTheDenseDocumentArrivesWhole) {
  const std::string dense = std::string(TORMALIN_FIXTURES) + "/dense-text.tif";
  pid_t efax = StartEfax("0,5,0,2,0,0,0,0");
  ASSERT_GT(efax, 0);
  CallControl control(1);
  Events events;
  CallRun run = RunModemCall(settings_, "5550002", dense, 2, &control, &events);
  int efax_exit = EndOfEfax(efax);
  const std::string log = ReadText(dir_ + "/efax.log");
  ASSERT_EQ(run.result.outcome, CallOutcome::Completed) << run.result.text << "\n" << log;
  EXPECT_EQ(efax_exit, 0) << log;
  EXPECT_EQ(run.result.pages_sent, 2u);
  EXPECT_EQ(run.result.remote_id, "EFAX RECEIVER");
  EXPECT_NE(run.result.text.find(", standard resolution]"), std::string::npos) << run.result.text;
  EXPECT_EQ(events.Get(), (std::vector<std::string>{"dialing", "page 1/2", "page 2/2"}));
  std::vector<Page> expected = RowPairsOred(DecodePages(dense));
  for (int page = 1; page <= 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    const std::string file = dir_ + "/received.00" + std::to_string(page);
    auto filed = testsupport::ReadTiffPages(file);
    ASSERT_EQ(filed.size(), 1u) << log;
    EXPECT_NEAR(filed[0].yres, 98, 1);
    EXPECT_EQ(filed[0].length, 1146u) << "2292 rows at fine, half at standard";
    auto received = DecodePages(file);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0] == expected[static_cast<std::size_t>(page - 1)])
        << "other pixels than the document's row pairs ORed";
  }
}

// --modem-modulations v27ter: efax, which could take V.17, is sent to at
// 4800 bit/s, and says so.
TEST_F(EfaxReceives, OnlyTheModulationsTheLineOffersAreUsed) {
  pid_t efax = StartEfax("1,5,0,2,0,0,0,0");
  ASSERT_GT(efax, 0);
  settings_.modulations = T30_SUPPORT_V27TER;
  CallControl control(1);
  Events events;
  CallRun run = RunModemCall(settings_, "5550002", Document(1), 1, &control, &events);
  int efax_exit = EndOfEfax(efax);
  const std::string log = ReadText(dir_ + "/efax.log");
  ASSERT_EQ(run.result.outcome, CallOutcome::Completed) << run.result.text << "\n" << log;
  EXPECT_EQ(efax_exit, 0) << log;
  EXPECT_EQ(run.modulation, "V.27ter 4800");
  EXPECT_NE(log.find("4800"), std::string::npos) << log;
  EXPECT_EQ(log.find("14400"), std::string::npos) << log;
}

}  // namespace
}  // namespace tormalin::faxd::testing
