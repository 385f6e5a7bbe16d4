#include <gtest/gtest.h>
#include <spandsp.h>
#include <stdlib.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faxd/inbox/page_pictures.h"
#include "faxd/t30/t30_call.h"
#include "faxd/t30/call_fallback.h"
#include "faxd/t30/page_header.h"
#include "faxd/t30/resolution_fallback.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tiff_pages.h"

namespace tormalin::t30 {
namespace {

namespace fs = std::filesystem;
using faxd::Behaviour;
using faxd::CallOutcome;
using faxd::CallResult;

using testsupport::DecodePages;

// Notes the progress reports as text, in the order they come. Tests read events without the lock,
// which is fine only after RunCall has returned.
struct Recorder : CallObserver {
  std::mutex mutex;
  std::vector<std::string> events;
  // Null for a plain recording. Otherwise the flag is raised from inside the progress report,
  // while the page is still on its way.
  std::atomic<bool>* abort_on_first_page = nullptr;
  void OnDialing() override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("dialing");
  }
  void OnSending(int page, int total) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("sending " + std::to_string(page) + "/" + std::to_string(total));
    if (abort_on_first_page) abort_on_first_page->store(true);
  }
};

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
  }

  CallParams Params(Behaviour kind, unsigned pages = 0) const {
    CallParams p;
    p.medium = medium_;
    p.document = kTwoPages;
    p.total_pages = 2;
    p.number = "555 0100";
    p.job_id = 7;
    p.station_id = "+1 555 0199";
    p.inbox = dir_ + "/inbox";
    p.far_end = {kind, pages};
    return p;
  }

  const std::string kTwoPages = std::string(TORMALIN_FIXTURES) + "/fax-ready.tif";
  tormalin::testsupport::TempFolder folder_{"t30-test-"};
  std::string dir_;
  faxd::T30Medium medium_ = faxd::T30Medium::T38;
};

// What the far end gets and how the call ends must not depend on how the
// line carries T.30.
class CallOnEitherMedium : public CallTest, public ::testing::WithParamInterface<faxd::T30Medium> {
 protected:
  void SetUp() override {
    CallTest::SetUp();
    medium_ = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Media, CallOnEitherMedium,
                         ::testing::Values(faxd::T30Medium::T38, faxd::T30Medium::Audio),
                         [](const auto& medium) { return medium.param == faxd::T30Medium::T38 ? "T38" : "Audio"; });

// Every file below `folder`, relative to it, hidden ones included.
std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    files.push_back(fs::relative(it->path(), folder).string() + (it->is_directory() ? "/" : ""));
  // Directory iteration has no fixed order, so the list is sorted to be comparable.
  std::sort(files.begin(), files.end());
  return files;
}

TEST_P(CallOnEitherMedium, TwoPagesArrivePixelIdentical) {
  Recorder events;
  CallResult r = RunCall(Params(Behaviour::Answer), &events);
  ASSERT_EQ(r.outcome, CallOutcome::Completed) << r.text;
  EXPECT_EQ(r.t30_code, 0);
  EXPECT_EQ(r.pages_sent, 2u);
  EXPECT_EQ(r.remote_id, "555 0100");
  EXPECT_EQ(r.bit_rate, 14400u);
  EXPECT_TRUE(r.ecm);
  EXPECT_EQ(events.events, (std::vector<std::string>{"dialing", "sending 1/2", "sending 2/2"}));

  ASSERT_EQ(fs::path(r.received_tiff).parent_path(), fs::path(dir_) / "inbox" / "5550100");
  EXPECT_TRUE(fs::path(r.received_tiff).filename().string().ends_with("-7.tif"));
  auto sent = DecodePages(kTwoPages), received = DecodePages(r.received_tiff);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(sent == received) << "the received pages differ from the sent ones";
  // Without a pictures record the call makes no pictures and leaves nothing
  // but the fax and its record in the index (an empty folder it was received in).
  EXPECT_EQ(FilesBelow(dir_ + "/inbox"),
            (std::vector<std::string>{".index", ".receiving/", "5550100/",
                                      "5550100/" + fs::path(r.received_tiff).filename().string()}));
}

// The call hands the filed fax over and returns; the pictures come from the
// record's own worker, once the fax is complete in the inbox.
TEST_F(CallTest, PicturesOfTheFiledFaxAreMadeAfterTheCall) {
  faxd::PagePictures pictures;
  faxd::PagePicturesOptions options;
  options.on_release = faxd::PicturesOnRelease::Finish;
  ASSERT_TRUE(faxd::page_pictures_init(&pictures, options));
  CallParams p = Params(Behaviour::Answer);
  p.pictures = &pictures;
  CallResult r = RunCall(p);
  ASSERT_EQ(r.outcome, CallOutcome::Completed) << r.text;
  ASSERT_EQ(DecodePages(r.received_tiff).size(), 2u);
  faxd::page_pictures_release(&pictures);
  std::string stem = fs::path(r.received_tiff).stem().string();
  EXPECT_EQ(FilesBelow(dir_ + "/inbox"),
            (std::vector<std::string>{".index", ".receiving/", "5550100/", "5550100/" + stem + "-1.png",
                                      "5550100/" + stem + "-2.png", "5550100/" + stem + ".tif"}));
}

TEST_P(CallOnEitherMedium, EveryFarEndBehaviourEndsAsItShould) {
  struct Case {
    const char* name;
    Behaviour kind;
    unsigned pages;
    CallOutcome outcome;
    int t30_code;         // -1: T.30 did not finish on its own
    unsigned pages_sent;
    std::size_t pages_filed;  // in the inbox
    std::vector<std::string> events;
  } cases[] = {
      {"busy", Behaviour::Busy, 0, CallOutcome::Busy, -2, 0, 0, {"dialing"}},
      {"no-answer", Behaviour::NoAnswer, 0, CallOutcome::NoAnswer, -1, 0, 0, {"dialing"}},
      {"not-fax", Behaviour::NotFax, 0, CallOutcome::NoAnswer, 2, 0, 0, {"dialing"}},
      {"hangup-after 1", Behaviour::HangupAfter, 1, CallOutcome::Disconnected, 49, 1, 1, {"dialing", "sending 1/2"}},
      {"refuse", Behaviour::Refuse, 0, CallOutcome::FatalError, 9, 0, 0, {"dialing"}},
      // Sent at standard resolution, which T.30 makes every machine take.
      {"standard only", Behaviour::StandardOnly, 0, CallOutcome::Completed, 0, 2, 2,
       {"dialing", "sending 1/2", "sending 2/2"}},
      {"no-dial-tone", Behaviour::NoDialTone, 0, CallOutcome::NoDialTone, -1, 0, 0, {}},
      {"not in service", Behaviour::NotInService, 0, CallOutcome::BadAddress, -1, 0, 0, {"dialing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder events;
    CallResult r = RunCall(Params(c.kind, c.pages), &events);
    EXPECT_EQ(r.outcome, c.outcome) << r.text;
    if (c.t30_code != -2) {
      EXPECT_EQ(r.t30_code, c.t30_code) << r.text;
    }
    EXPECT_FALSE(r.text.empty());
    EXPECT_EQ(r.pages_sent, c.pages_sent);
    EXPECT_EQ(events.events, c.events);
    EXPECT_EQ(r.received_tiff.empty() ? 0u : DecodePages(r.received_tiff).size(), c.pages_filed);
  }
}

// The pages as a machine of `lines_per_inch` gets them from a fine
// document: each run of rows ORed into one.
std::vector<testsupport::PagePixels> Combined(const std::vector<testsupport::PagePixels>& pages, std::size_t rows) {
  std::vector<testsupport::PagePixels> out;
  for (const auto& page : pages) {
    testsupport::PagePixels combined;
    for (std::size_t y = 0; y < page.size(); y += rows) {
      std::vector<unsigned char> row(page[y].size(), 0);
      for (std::size_t k = y; k < y + rows && k < page.size(); ++k)
        for (std::size_t i = 0; i < row.size(); ++i) row[i] |= page[k][i];
      combined.push_back(row);
    }
    out.push_back(combined);
  }
  return out;
}

// A machine that takes standard resolution only gets the dense document at
// 98 lines per inch in the same call: whole pages, every stroke kept.
TEST_P(CallOnEitherMedium, AStandardOnlyMachineGetsTheDocumentAtStandardResolution) {
  const std::string dense = std::string(TORMALIN_FIXTURES) + "/dense-text.tif";
  CallParams p = Params(Behaviour::StandardOnly);
  p.document = dense;
  // The copy is made in the temporary folder: this test's own.
  const std::string temporary = dir_ + "/tmp";
  fs::create_directories(temporary);
  setenv("TMPDIR", temporary.c_str(), 1);
  Recorder events;
  CallResult r = RunCall(p, &events);
  unsetenv("TMPDIR");
  ASSERT_EQ(r.outcome, CallOutcome::Completed) << r.text;
  EXPECT_EQ(r.pages_sent, 2u);
  EXPECT_NE(r.text.find("standard resolution"), std::string::npos) << r.text;
  EXPECT_EQ(r.fallback, "") << "a first attempt applies no retry fallback";
  EXPECT_EQ(events.events, (std::vector<std::string>{"dialing", "sending 1/2", "sending 2/2"}));
  auto filed = testsupport::ReadTiffPages(r.received_tiff);
  ASSERT_EQ(filed.size(), 2u);
  for (const auto& page : filed) {
    EXPECT_EQ(page.width, 1728u);
    EXPECT_EQ(page.length, 1146u) << "2292 rows at fine, half at standard";
    EXPECT_NEAR(page.yres, 98, 1);
  }
  EXPECT_TRUE(DecodePages(r.received_tiff) == Combined(DecodePages(dense), 2))
      << "the pages differ from the document's row pairs ORed";
  // The copy sent is gone with the call.
  EXPECT_TRUE(fs::is_empty(temporary)) << FilesBelow(temporary).front();
}

TEST(ResolutionCopy, RowsAreCombinedDownToTheResolutionAsked) {
  tormalin::testsupport::TempFolder folder{"resolution-copy-"};
  const std::string fine = std::string(TORMALIN_FIXTURES) + "/fax-ready.tif";
  const std::string copy = folder.path() + "/copy.tif";
  std::string error;
  // Asked for what the document has: nothing to do, nothing written.
  EXPECT_EQ(resolution_copy(fine, copy, kFineLinesPerInch, &error), ResolutionCopy::Unneeded) << error;
  EXPECT_FALSE(fs::exists(copy));
  ASSERT_EQ(resolution_copy(fine, copy, kStandardLinesPerInch, &error), ResolutionCopy::Made) << error;
  auto sent = DecodePages(fine);
  EXPECT_TRUE(DecodePages(copy) == Combined(sent, 2));
  for (const auto& page : testsupport::ReadTiffPages(copy)) EXPECT_NEAR(page.yres, 98, 1);
  // The standard copy needs no further step down.
  EXPECT_EQ(resolution_copy(copy, folder.path() + "/again.tif", kStandardLinesPerInch, &error),
            ResolutionCopy::Unneeded);
  EXPECT_EQ(resolution_copy(folder.path() + "/missing.tif", copy, kStandardLinesPerInch, &error),
            ResolutionCopy::Failed);
  EXPECT_NE(error.find("missing.tif"), std::string::npos) << error;
}

TEST(ResolutionCopy, TheDisSaysWhichResolution) {
  // Address, control, DIS, then the capability bits: bit 15 is fine
  // (the fifth octet's 0x40), bit 41 superfine (the ninth octet's 0x01).
  const std::uint8_t standard[] = {0xFF, 0x13, 0x80, 0x00, 0x8E, 0x00};
  const std::uint8_t fine[] = {0xFF, 0x13, 0x80, 0x00, 0xCE, 0x00};
  const std::uint8_t superfine[] = {0xFF, 0x13, 0x80, 0x00, 0xCE, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(dis_lines_per_inch(standard, sizeof standard), kStandardLinesPerInch);
  EXPECT_EQ(dis_lines_per_inch(fine, sizeof fine), kFineLinesPerInch);
  EXPECT_EQ(dis_lines_per_inch(superfine, sizeof superfine), kSuperfineLinesPerInch);
  EXPECT_EQ(dis_lines_per_inch(superfine, 8), kFineLinesPerInch) << "a DIS that ends before bit 41";
}

// Slower steps go by family: a family stays while none of its rates is left out.
TEST(CallFallbackSteps, FamiliesLeftOutFromTheFastestDown) {
  constexpr int kAll = T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER;
  constexpr int kSlower = T30_SUPPORT_V29 | T30_SUPPORT_V27TER;
  struct Case {
    int modems;
    unsigned steps;
    int offered;
    const char* fastest;
  } cases[] = {
      {kAll, 0, kAll, "V.17 14400"},
      {kAll, 1, kSlower, "V.29 9600"},
      {kAll, 4, kSlower, "V.29 9600"},
      {kAll, 5, T30_SUPPORT_V27TER, "V.27ter 4800"},
      {kAll, 8, T30_SUPPORT_V27TER, "V.27ter 4800"},
      {kSlower, 1, T30_SUPPORT_V27TER, "V.27ter 4800"},
      {T30_SUPPORT_V17, 3, T30_SUPPORT_V17, "V.17 14400"},  // the only family stays
      {T30_SUPPORT_V17 | T30_SUPPORT_V27TER, 4, T30_SUPPORT_V27TER, "V.27ter 4800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.modems) + " less " + std::to_string(c.steps));
    EXPECT_EQ(fallback_modems(c.modems, c.steps), c.offered);
    EXPECT_EQ(fastest_modulation(fallback_modems(c.modems, c.steps)), c.fastest);
  }
  EXPECT_EQ(modulation_of(kAll, 9600), "V.17 9600");
  EXPECT_EQ(modulation_of(kSlower, 9600), "V.29 9600");
  EXPECT_EQ(fallback_words({}, "V.17 14400"), "");
  EXPECT_EQ(fallback_words({true, 0, false}, "V.17 14400"), "ECM off");
  EXPECT_EQ(fallback_words({true, 2, true}, "V.29 7200"), "ECM off, V.29 7200");
}

// A retry's fallback: ECM off and slower modulations, as the DCS and the
// call's figures show, and said in words.
TEST_P(CallOnEitherMedium, ARetrysFallbackIsAppliedAndNamed) {
  struct Case {
    const char* name;
    faxd::CallFallback fallback;
    bool ecm;
    unsigned bit_rate;
    const char* words;
  } cases[] = {
      {"ECM off", {true, 0, false}, false, 14400, "ECM off"},
      {"one step: V.17 is left out", {false, 1, false}, true, 9600, "V.29 9600"},
      {"ECM off, five steps", {true, 5, false}, false, 4800, "ECM off, V.27ter 4800"},
      {"more steps than there are", {false, 20, false}, true, 4800, "V.27ter 4800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallParams p = Params(Behaviour::Answer);
    p.fallback = c.fallback;
    CallResult r = RunCall(p);
    ASSERT_EQ(r.outcome, CallOutcome::Completed) << r.text;
    EXPECT_EQ(r.ecm, c.ecm);
    EXPECT_EQ(r.bit_rate, c.bit_rate);
    EXPECT_EQ(r.fallback, c.words);
    EXPECT_TRUE(DecodePages(kTwoPages) == DecodePages(r.received_tiff));
  }
}

TEST_F(CallTest, BusyIsHeardWithinSecondsAndNoAnswerRingsOut) {
  CallResult busy = RunCall(Params(Behaviour::Busy));
  EXPECT_LT(busy.line_seconds, 5);  // two cadences, not T.30's 60 s timer
  CallParams p = Params(Behaviour::NoAnswer);
  p.ring_seconds = 30;
  CallResult ringing = RunCall(p);
  EXPECT_NEAR(ringing.line_seconds, 30, 0.1);
}

TEST_F(CallTest, WatchdogEndsACallThatOutlivesItsBudget) {
  CallParams p = Params(Behaviour::Answer);
  p.budget_seconds = 20;  // a live call, but past its first page's budget
  CallResult r = RunCall(p);
  EXPECT_EQ(r.outcome, CallOutcome::Disconnected);
  // A far end that hangs up also gives Disconnected, so only the text shows that the watchdog
  // ended this call.
  EXPECT_NE(r.text.find("watchdog"), std::string::npos) << r.text;
  EXPECT_NEAR(r.line_seconds, 20, 1);
}

TEST_P(CallOnEitherMedium, AbortEndsTheCall) {
  std::atomic<bool> abort{false};
  Recorder events;
  events.abort_on_first_page = &abort;
  CallParams p = Params(Behaviour::Answer);
  p.abort = &abort;
  CallResult r = RunCall(p, &events);
  EXPECT_EQ(r.outcome, CallOutcome::Stopped);
  EXPECT_EQ(r.pages_sent, 0u);
}

TEST_P(CallOnEitherMedium, PageHeaderLiesOverTheTopMarginAndCountsThePages) {
  CallParams p = Params(Behaviour::Answer);
  p.page_header = "Tormalin test";
  CallResult r = RunCall(p);
  ASSERT_EQ(r.outcome, CallOutcome::Completed) << r.text;
  auto sent = DecodePages(kTwoPages), received = DecodePages(r.received_tiff);
  ASSERT_EQ(received.size(), 2u);
  auto band = [](const testsupport::PagePixels& page) {
    return testsupport::PagePixels(page.begin(), page.begin() + kPageHeaderRows);
  };
  for (std::size_t page = 0; page < 2; ++page) {
    SCOPED_TRACE(page + 1);
    // The sheet keeps its size; the header is in its top rows, the rest is the page as it was.
    ASSERT_EQ(received[page].size(), sent[page].size());
    bool inked = false;
    for (const auto& row : band(received[page]))
      for (unsigned char byte : row) inked |= byte != 0;
    EXPECT_TRUE(inked) << "the header rows are blank";
    EXPECT_TRUE(std::equal(sent[page].begin() + kPageHeaderRows, sent[page].end(),
                           received[page].begin() + kPageHeaderRows));
  }
  // "page 1 of 2" and "page 2 of 2" differ at the right end only.
  auto first = band(received[0]), second = band(received[1]);
  EXPECT_NE(first, second);
  for (std::size_t y = 0; y < first.size(); ++y)
    EXPECT_TRUE(std::equal(first[y].begin(), first[y].begin() + 150, second[y].begin())) << "row " << y;
}

// T.38 packets are paced at the modem's bit rate: the call takes the line
// time it takes on audio, not the time the CPU takes.
TEST_F(CallTest, LineTimeIsTheSameOnEitherMedium) {
  CallParams p = Params(Behaviour::Answer);
  p.medium = faxd::T30Medium::Audio;
  CallResult audio = RunCall(p);
  p.medium = faxd::T30Medium::T38;
  CallResult packets = RunCall(p);
  ASSERT_EQ(audio.outcome, CallOutcome::Completed) << audio.text;
  ASSERT_EQ(packets.outcome, CallOutcome::Completed) << packets.text;
  EXPECT_NEAR(packets.line_seconds, audio.line_seconds, 0.15 * audio.line_seconds)
      << "audio " << audio.line_seconds << " s, T.38 " << packets.line_seconds << " s";
}

TEST(PageHeaderLine, DateTextStationAndPageOfPages) {
  PageHeader h{"Tormalin", "+49 30 5550100", 0};
  // The date is printed in local time, so the zone is pinned to make time 0 read 01.01.1970 00:00.
  // tzset makes the C library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  PageHeaderLine line = page_header_line(h, 2, 3);
  EXPECT_EQ(line.left, "01.01.1970 00:00  Tormalin  Fax +49 30 5550100");
  EXPECT_EQ(line.right, "page 2 of 3");
  // An empty text and station vanish together with the blanks and the "Fax" that would go with
  // them.
  EXPECT_EQ(page_header_line({"", "", 0}, 1, 1).left, "01.01.1970 00:00");
}

TEST_F(CallTest, SixteenCallsAtOnceAllArrive) {
  constexpr int kCalls = 16;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is moved meanwhile.
  std::vector<CallResult> results(kCalls);
  std::vector<std::thread> lines;
  for (int i = 0; i < kCalls; ++i) {
    lines.emplace_back([&, i] {
      CallParams p = Params(Behaviour::Answer);
      // Numbers run from 555 0110 to 555 0125 and jobs from 100 to 115, so no two calls share an
      // inbox folder or a job.
      p.number = "555 01" + std::to_string(10 + i);
      p.job_id = static_cast<std::uint32_t>(100 + i);
      results[static_cast<std::size_t>(i)] = RunCall(p);
    });
  }
  for (auto& t : lines) t.join();
  auto sent = DecodePages(kTwoPages);
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    const CallResult& r = results[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.outcome, CallOutcome::Completed) << r.text;
    EXPECT_TRUE(DecodePages(r.received_tiff) == sent);
  }
}

}  // namespace
}  // namespace tormalin::t30
