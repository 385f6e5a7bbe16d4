// The virtual modem against a Class 1 program of another make: efax, as
// Debian ships it, sends and receives through it in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/modem/modem_test_support.h"

namespace tormalin::vmodem::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kEfaxTimeout = 150;
const char kEfaxId[] = "+1 555 0199";

// What efax says it sent of each page: "sent 20+2321 lines": blank rows
// for its header line, and the image's rows as its TIFF reader made them
// (past the end of a strip it keeps decoding: more rows than the file has).
std::vector<std::pair<std::size_t, std::size_t>> EfaxPageRows(const std::string& log) {
  // Gives one (header rows, image rows) pair for each match in the log, in log order, so index i
  // stands for the i-th page efax reported. A log without such a line gives an empty vector, which
  // callers must check before indexing.
  std::vector<std::pair<std::size_t, std::size_t>> rows;
  static const std::regex sent(R"(sent (\d+)\+(\d+) lines)");
  // The iterators point into log, so the string has to outlive the loop. Group 0 would be the
  // whole match; groups 1 and 2 are the numbers, so "sent 20+2321 lines" becomes {20, 2321}.
  for (auto it = std::sregex_iterator(log.begin(), log.end(), sent); it != std::sregex_iterator(); ++it)
    rows.emplace_back(std::stoul((*it)[1]), std::stoul((*it)[2]));
  return rows;
}

// A page as efax sent it arrives row for row: the header rows, then the
// page, whose first rows may carry the header's text over them (efax draws
// its 24-row font into the image), then whatever else efax read.
void ExpectEfaxPage(const Page& sent, const Page& received, std::pair<std::size_t, std::size_t> efax_rows, int page) {
  // The ASSERT macros below return from this helper only, not from the test that called it. The
  // trace puts the page number into each failure message, since the row number alone would not
  // tell which page differed.
  SCOPED_TRACE("page " + std::to_string(page));
  const auto [header, image] = efax_rows;
  // With {20, 2321} the received page must have exactly 2341 rows. The count covers the surplus
  // rows at the end too, though their pixels are not compared.
  ASSERT_EQ(received.size(), header + image) << "rows were lost or added on the way";
  // Keeps the index in the loop within bounds: header + k stays below header + image, which was
  // just found to be the size of received.
  ASSERT_GE(image, sent.size());
  for (std::size_t k = 0; k < sent.size(); ++k) {
    // The first rows of received are efax's own header and have no counterpart in sent, so row k
    // of the page is found header rows further down.
    const auto& got = received[header + k];
    if (got == sent[k]) continue;
    // Only the first 24 rows may differ, and only by added bits: every bit set in the sent row
    // must still be set. Sent 0x0C and got 0x1C passes, as 0x1C & 0x0C is 0x0C; got 0x08 fails,
    // because a sent pixel is gone.
    bool only_header_added = k < 24;
    for (std::size_t i = 0; only_header_added && i < got.size(); ++i)
      only_header_added = (got[i] & sent[k][i]) == sent[k][i];
    ASSERT_TRUE(only_header_added) << "row " << k << " of the page arrived with other pixels than were sent";
  }
}

// One run of the sending test. The name becomes the suffix of the test's name, so it must be
// unique and hold only characters GoogleTest allows there.
struct SendCase {
  const char* name;
  std::vector<int> fixture_pages;  // which pages of the fixture, in order
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const SendCase& row, std::ostream* out) { *out << row.name; }

class EfaxSends : public ModemTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(EfaxSends, PagesArriveAtTheFaxTerminalPixelForPixel) {
  // The route is keyed by the bare digits, while efax is told to dial "T555-1000"; the record
  // further down has to show the number as "5551000".
  Route("5551000", "fax-receive,answer-after=1,station=VIRTUAL FAX");
  StartModem();
  auto fixture = DecodePages(kFixture);
  ASSERT_EQ(fixture.size(), 2u);
  std::vector<Page> sent;
  // The expected pages are put in the same order as in the document written below. {0, 1, 0} gives
  // three pages, the first and last alike, so a lost or swapped middle page shows up.
  for (int i : GetParam().fixture_pages) sent.push_back(fixture[static_cast<std::size_t>(i)]);
  const std::string document = dir_ + "/document.tif";
  ASSERT_TRUE(WriteG3(document, kFixture, GetParam().fixture_pages, dir_ + "/tiffcp.log"));

  int rc = RunProgram({"efax", "-d", options_.path, "-o1", "-l", kEfaxId, "-v", "ewinchr", "-t", "T555-1000", document},
                      dir_ + "/efax.log", kEfaxTimeout);
  ASSERT_EQ(rc, 0) << ReadText(dir_ + "/efax.log");
  // A record must exist before element 0 is read below, so the test ends here if none comes.
  ASSERT_TRUE(WaitForCalls(modem_, 1, 10));

  CallRecord call = Calls(modem_)[0];
  EXPECT_FALSE(call.incoming);
  EXPECT_EQ(call.number, "5551000");
  EXPECT_EQ(call.outcome, "completed");
  // 0 is T30_ERR_OK, the one code that FarEndLine::Release turns into "completed".
  EXPECT_EQ(call.t30_code, 0);
  EXPECT_EQ(call.pages, static_cast<int>(sent.size()));
  EXPECT_EQ(call.remote_id, kEfaxId);
  // efax learns the terminal's identifier from its CSI.
  EXPECT_NE(ReadText(dir_ + "/efax.log").find("VIRTUAL FAX"), std::string::npos);

  // A finished fax is renamed from its hidden .part name to .tif, so exactly one .tif means it was
  // filed once.
  auto filed = Inbox(".tif");
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].string(), call.file);
  auto received = DecodePages(call.file);
  auto rows = EfaxPageRows(ReadText(dir_ + "/efax.log"));
  ASSERT_EQ(received.size(), sent.size());
  // efax must have logged one pair for each page; without this check rows[i] could run past the
  // end.
  ASSERT_EQ(rows.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ExpectEfaxPage(sent[i], received[i], rows[i], static_cast<int>(i + 1));
  // The note shares the fax's name: the four characters ".tif" are cut off and ".txt" added, as in
  // FarEndLine::Release. The "\n" in the searches keeps "pages=1" from matching a count such as
  // 10.
  std::string note = ReadText(call.file.substr(0, call.file.size() - 4) + ".txt");
  EXPECT_NE(note.find(std::string("remote_id=") + kEfaxId + "\n"), std::string::npos) << note;
  EXPECT_NE(note.find("pages=" + std::to_string(sent.size()) + "\n"), std::string::npos) << note;
}

INSTANTIATE_TEST_SUITE_P(Documents, EfaxSends,
                         ::testing::Values(SendCase{"OnePage", {0}}, SendCase{"ThreePages", {0, 1, 0}}),
                         [](const ::testing::TestParamInfo<SendCase>& row) { return std::string(row.param.name); });

using EfaxTest = ModemTest;

TEST_F(EfaxTest, ReceivesWhatAFaxTerminalCallingInSends) {
  // Set before StartModem, so that the modem starts with it. A shorter wait between RINGs keeps
  // this real-time test short.
  options_.ring_interval = 2;
  StartModem();
  // The call is only arranged here; it comes in once efax has opened the port, so efax can be
  // started afterwards without missing it.
  CallInWhenOpened(modem_, 0, Far("fax-send:" + kFixture + ",caller=5557777,station=CALLING FAX"), 1);
  // Auto-answer on the first RING, as efax is run to wait for calls.
  int rc = RunProgram({"efax", "-d", options_.path, "-o1", "-l", kEfaxId, "-w", "-iS0=1", "-v", "ewinchr", "-r",
                       dir_ + "/received"},
                      dir_ + "/efax.log", kEfaxTimeout);
  std::string log = ReadText(dir_ + "/efax.log");
  ASSERT_EQ(rc, 0) << log;
  EXPECT_NE(log.find("CALLING FAX"), std::string::npos) << "efax did not see the caller's TSI";
  ASSERT_TRUE(WaitForCalls(modem_, 1, 10));

  CallRecord call = Calls(modem_)[0];
  EXPECT_TRUE(call.incoming);
  EXPECT_EQ(call.number, "5557777");
  EXPECT_EQ(call.kind, FarEndKind::FaxSend);
  EXPECT_EQ(call.outcome, "completed");
  EXPECT_EQ(call.pages, 2);
  // The far terminal reports the identifier it received, so this checks the way from efax to the
  // caller; the search for "CALLING FAX" checked the other way.
  EXPECT_EQ(call.remote_id, kEfaxId);

  auto fixture = DecodePages(kFixture);
  for (int page = 1; page <= 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    // efax writes each page to a file of its own, received.001 and received.002, so each must
    // decode to exactly one page.
    auto received = DecodePages(dir_ + "/received.00" + std::to_string(page));
    ASSERT_EQ(received.size(), 1u);
    // The far end adds no header line, so the whole page must be equal, with no allowance as in
    // ExpectEfaxPage. EXPECT_TRUE on the comparison keeps a failure from printing every row of two
    // pages.
    EXPECT_TRUE(received[0] == fixture[static_cast<std::size_t>(page - 1)]) << "other pixels than were sent";
  }
  // A third file would mean that efax took the end of the fax for another page.
  EXPECT_FALSE(fs::exists(dir_ + "/received.003"));
}

TEST_F(EfaxTest, TwoEfaxesFaxEachOtherThroughAPair) {
  options_.pair_path = dir_ + "/ttyFAX1";
  // The number the first modem shows as its caller ID; the record of the second modem is checked
  // against it at the end.
  options_.own_number[0] = "5550001";
  StartModem();
  auto fixture = DecodePages(kFixture);
  const std::string document = dir_ + "/document.tif";
  ASSERT_TRUE(WriteG3(document, kFixture, {1}, dir_ + "/tiffcp.log"));

  // RunProgram blocks until its program ends, so the receiving efax needs a process of its own
  // while this one runs the sender.
  pid_t receiver = fork();
  if (receiver == 0) {
    // _exit rather than return or exit: the child is a copy of the test process and must not run
    // the fixture's teardown, the remaining tests or the exit handlers. RunProgram's result
    // becomes the child's exit status.
    _exit(RunProgram({"efax", "-d", options_.pair_path, "-o1", "-l", "RECEIVER 2", "-w", "-iS0=1", "-v", "ewinchr",
                      "-r", dir_ + "/received"},
                     dir_ + "/efax-b.log", kEfaxTimeout));
  }
  ASSERT_GT(receiver, 0);
  // The receiving side has the port open before the other dials.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int rc = RunProgram({"efax", "-d", options_.path, "-o1", "-l", "SENDER 1", "-v", "ewinchr", "-t", "5550002", document},
                      dir_ + "/efax-a.log", kEfaxTimeout);
  int status = 0;
  // The child is waited for before the results are asserted, because a failing ASSERT returns at
  // once and would leave the receiver running or unreaped.
  waitpid(receiver, &status, 0);
  ASSERT_EQ(rc, 0) << ReadText(dir_ + "/efax-a.log");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(dir_ + "/efax-b.log");
  // Each side's log must name the other, which shows that the identifiers crossed the line both
  // ways.
  EXPECT_NE(ReadText(dir_ + "/efax-b.log").find("SENDER 1"), std::string::npos);
  EXPECT_NE(ReadText(dir_ + "/efax-a.log").find("RECEIVER 2"), std::string::npos);

  auto received = DecodePages(dir_ + "/received.001");
  auto rows = EfaxPageRows(ReadText(dir_ + "/efax-a.log"));
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(rows.size(), 1u);
  ExpectEfaxPage(fixture[1], received[0], rows[0], 1);
  EXPECT_FALSE(fs::exists(dir_ + "/received.002"));

  // A call through a pair leaves two records, one for each modem.
  ASSERT_TRUE(WaitForCalls(modem_, 2, 10));
  auto calls = Calls(modem_);
  // The record is picked by its port, so the test does not depend on which side's record comes
  // first. Port 1 is the modem at pair_path.
  auto b = std::find_if(calls.begin(), calls.end(), [](const CallRecord& c) { return c.port == 1; });
  ASSERT_NE(b, calls.end());
  EXPECT_TRUE(b->incoming);
  EXPECT_EQ(b->number, "5550001") << "the caller ID of the dialling modem";
}

// efax tells BUSY apart (exit 1) but folds NO DIALTONE into a failed dial
// (exit 2); the modem's own words are checked by the AT tests.
TEST_F(EfaxTest, DialResultsEndEfaxAsItDocuments) {
  Route("5551001", "busy");
  Route("5551002", "no-dialtone");
  StartModem();
  const std::string document = dir_ + "/document.tif";
  ASSERT_TRUE(WriteG3(document, kFixture, {0}, dir_ + "/tiffcp.log"));
  struct Case {
    const char* number;
    int exit_code;
    const char* says;
  } cases[] = {{"5551001", 1, "number is busy"}, {"5551002", 2, "dial command failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // Each number gets its own log, so the text searched for cannot come from the other run.
    std::string log = dir_ + "/efax-" + c.number + ".log";
    EXPECT_EQ(RunProgram({"efax", "-d", options_.path, "-o1", "-v", "ewinc", "-t", c.number, document}, log, 60),
              c.exit_code)
        << ReadText(log);
    EXPECT_NE(ReadText(log).find(c.says), std::string::npos) << ReadText(log);
  }
  ASSERT_TRUE(WaitForCalls(modem_, 2, 5));
  auto calls = Calls(modem_);
  // The runs follow one another, so the records are taken in the order of the dialling.
  EXPECT_EQ(calls[0].outcome, "busy");
  EXPECT_EQ(calls[1].outcome, "no dial tone");
}

TEST_F(EfaxTest, LineCutInTheSecondPageKeepsTheFirst) {
  // drop-after=1 lets one page through and cuts the line once image data has flowed long enough in
  // the next one (see FarEndLine::Step). The document's three pages leave efax with more to send
  // at that moment.
  Route("5551003", "fax-receive,answer-after=1,drop-after=1");
  StartModem();
  auto fixture = DecodePages(kFixture);
  const std::string document = dir_ + "/document.tif";
  ASSERT_TRUE(WriteG3(document, kFixture, {0, 1, 0}, dir_ + "/tiffcp.log"));
  int rc = RunProgram({"efax", "-d", options_.path, "-o1", "-l", kEfaxId, "-v", "ewinchr", "-t", "5551003", document},
                      dir_ + "/efax.log", kEfaxTimeout);
  EXPECT_NE(rc, 0) << "efax did not notice the line going dead";
  ASSERT_TRUE(WaitForCalls(modem_, 1, 30));
  CallRecord call = Calls(modem_)[0];
  // The number is the count of finished pages plus one: 1 + 1 = 2.
  EXPECT_EQ(call.outcome, "line cut in page 2");
  EXPECT_EQ(call.pages, 1);
  auto received = DecodePages(call.file);
  auto rows = EfaxPageRows(ReadText(dir_ + "/efax.log"));
  ASSERT_EQ(received.size(), 1u) << "the page before the cut is filed, and nothing of the one cut";
  // At least one, not exactly one: efax may also have logged rows for the page that was cut. Only
  // the first pair is used.
  ASSERT_GE(rows.size(), 1u);
  ExpectEfaxPage(fixture[0], received[0], rows[0], 1);
}

}  // namespace
}  // namespace tormalin::vmodem::testing
