// An idle modem line answering calls and filing what it receives.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "faxd/inbox/page_pictures.h"
#include "tests/faxd_modem/modem_line_support.h"

namespace tormalin::faxd::testing {
namespace {

namespace fs = std::filesystem;

struct Watch {
  ModemAnswerResult result;
  Events events;
};

// The lambdas capture nothing and reach the Events through user alone, so that object must outlive
// the watch. The strings built here are also what the tests' then callbacks wait for, such as
// "ring 3" or "receiving 2"; a change of wording would keep those callbacks from acting.
ModemAnswerHooks HooksFor(Events* events) {
  ModemAnswerHooks hooks;
  hooks.user = events;
  hooks.ringing = [](void* user, unsigned ring) { static_cast<Events*>(user)->Add("ring " + std::to_string(ring)); };
  hooks.answered = [](void* user) { static_cast<Events*>(user)->Add("answered"); };
  hooks.receiving = [](void* user, unsigned page) {
    static_cast<Events*>(user)->Add("receiving " + std::to_string(page));
  };
  return hooks;
}

// The watch run on this thread until it ends by itself.
ModemAnswerResult RunWatch(const ModemSettings& settings, const std::string& inbox, CallControl* control,
                           Events* events, PagePictures* pictures = nullptr) {
  ModemAnswer answer;
  modem_answer_init(&answer, settings, inbox, pictures, "TORMALIN RX", HooksFor(events), control);
  while (modem_answer_step(&answer)) {
  }
  // Copied into a local before the release, so that the caller's result does not depend on the
  // answer object.
  ModemAnswerResult result = modem_answer_result(&answer);
  modem_answer_release(&answer);
  return result;
}

// A file that cannot be opened gives an empty string and no error, so it shows up as failed
// searches in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using ReceiveTest = ModemLineTest;

// SideBySide reads name to label the failures of each thread, so a case type used with it must
// have that field.
struct ReceiveCase {
  const char* name;
  bool ecm;  // offered in our DIS: without it the caller sends plain T.4 pages
};

// A plain TEST, because each case needs a bench of its own to run beside the other. An ASSERT
// inside the lambda returns from that lambda only, so the other case still runs to its end.
TEST(AnsweredFax, AnsweredAfterTheRingsAndFiledInTheInbox) {
  SideBySide(std::vector<ReceiveCase>{{"ECM", true}, {"no ECM", false}}, [](const ReceiveCase& c) {
    ModemBench bench;
    std::string error;
    ASSERT_TRUE(bench.StartModem(&error)) << error;
    std::string document = bench.Document(2);
    // Arranged before the watch starts, since RunWatch holds this thread until the call is over.
    // The caller and station given here are expected back as caller_id and remote_id.
    vmodem::CallInWhenOpened(bench.modem_, 0, bench.Far("fax-send:" + document + ",caller=5557777,station=SENDER 42"),
                             0.5);
    bench.settings_.answer_rings = 2;
    bench.settings_.ecm = c.ecm;
    CallControl control(1);
    Events events;
    PagePictures pictures;
    PagePicturesOptions picture_options;
    // The PNG checks below rely on this: the release has to finish the pictures, and so it comes
    // before those checks.
    picture_options.on_release = PicturesOnRelease::Finish;
    ASSERT_TRUE(page_pictures_init(&pictures, picture_options));
    ModemAnswerResult r = RunWatch(bench.settings_, bench.dir_ + "/inbox", &control, &events, &pictures);
    page_pictures_release(&pictures);  // the pictures are made by now

    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.outcome, CallOutcome::Completed) << r.text;
    EXPECT_FALSE(r.modem_silent);
    EXPECT_EQ(r.pages, 2u);
    EXPECT_EQ(r.caller_id, "5557777");
    EXPECT_EQ(r.remote_id, "SENDER 42");
    EXPECT_GT(r.received_at, 0);
    // The whole list is compared, so an extra ring or a page announced twice fails. Two rings come
    // before "answered" because answer_rings is 2.
    EXPECT_EQ(events.Get(),
              (std::vector<std::string>{"ring 1", "ring 2", "answered", "receiving 1", "receiving 2"}));

    ASSERT_FALSE(r.tiff.empty()) << r.text;
    EXPECT_EQ(fs::path(r.tiff).parent_path(), fs::path(bench.dir_) / "inbox" / "received");
    EXPECT_TRUE(DecodePages(document) == DecodePages(r.tiff)) << "the filed pages differ from the ones sent";
    // Cuts the four characters of the extension. The names of the pictures and the description are
    // built from the rest: x.tif goes with x-1.png, x-2.png and x.txt.
    std::string stem = r.tiff.substr(0, r.tiff.size() - 4);
    for (const char* page : {"-1.png", "-2.png"}) EXPECT_GT(fs::file_size(stem + page), 0u) << stem << page;
    EXPECT_EQ(fs::path(r.info), fs::path(stem + ".txt"));
    std::string info = ReadFile(r.info);
    EXPECT_EQ(r.ecm, c.ecm);
    for (const char* line : {"caller_id: 5557777\n", "remote_id: SENDER 42\n", "pages: 2\n"})
      EXPECT_NE(info.find(line), std::string::npos) << line << " in\n" << info;
    EXPECT_NE(info.find(c.ecm ? "ecm: 1\n" : "ecm: 0\n"), std::string::npos) << info;
    // The rest of the value depends on when the test runs, so only its start is matched.
    EXPECT_NE(info.find("received: 20"), std::string::npos) << info;
    EXPECT_NE(info.find("modem: " + bench.settings_.device), std::string::npos) << info;
    // Only the fax, its pages and its description are left there.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(bench.dir_ + "/inbox/received")) {
      ++entries;
      EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    }
    // For two pages: one TIFF, two PNGs and one text file, 1 + 2 + 1 = 4. The iterator also
    // returns names with a leading dot, so a leftover partial file would raise the count.
    EXPECT_EQ(entries, 4u);

    // The far end keeps its own record of the call, so it is waited for. The ASSERT also guards
    // back(), which must not be called on an empty list.
    ASSERT_TRUE(vmodem::WaitForCalls(bench.modem_, 1, 10));
    vmodem::CallRecord far = vmodem::Calls(bench.modem_).back();
    EXPECT_TRUE(far.incoming);
    EXPECT_EQ(far.remote_id, "TORMALIN RX");
    EXPECT_EQ(far.pages, 2);
  });
}

// A caller that speaks and sends no fax: answered, no T.30 frame comes,
// and the call ends as no fax, nothing filed.
TEST_F(ReceiveTest, AVoiceCallerIsToldApartFromAFaxMachine) {
  StartModem();
  vmodem::CallInWhenOpened(modem_, 0, Far("voice:speech,caller=5556666"), 0.5);
  settings_.answer_rings = 1;
  CallControl control(1);
  Events events;
  ModemAnswerResult r = RunWatch(settings_, dir_ + "/inbox", &control, &events);
  ASSERT_TRUE(r.answered);
  EXPECT_TRUE(r.not_fax) << r.text;
  // The outcome is NoAnswer although answered is true, so the outcome alone does not tell that the
  // line was picked up; answered and not_fax have to be read with it.
  EXPECT_EQ(r.outcome, CallOutcome::NoAnswer) << r.text;
  EXPECT_NE(r.text.find("the caller sent no fax"), std::string::npos) << r.text;
  EXPECT_FALSE(r.modem_silent);
  EXPECT_EQ(r.pages, 0u);
  EXPECT_EQ(r.caller_id, "5556666");
  EXPECT_TRUE(r.remote_id.empty());
  EXPECT_TRUE(r.tiff.empty());
  EXPECT_EQ(events.Get(), (std::vector<std::string>{"ring 1", "answered"}));
  ReceivedCall seen = ReceivedCallOf(r);
  EXPECT_TRUE(seen.not_fax) << "the service reads it so";
}

TEST_F(ReceiveTest, WithNoRingsToAnswerTheCallRingsOnAndTheWatchStopsAtOnce) {
  StartModem();
  vmodem::CallInWhenOpened(modem_, 0, Far("fax-send:" + Document(1) + ",caller=5558888"), 0.5);
  // 0 turns answering off rather than meaning "answer at once": rings are still reported, and the
  // callback below ends the watch at the third.
  settings_.answer_rings = 0;
  CallControl control(1);
  Events events;
  events.then = [&](const std::string& event) {
    if (event == "ring 3") control.Stop();
  };
  ModemAnswerResult r = RunWatch(settings_, dir_ + "/inbox", &control, &events);
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(r.outcome, CallOutcome::Stopped) << r.text;
  // "ring 3" is in the list because Events notes an event before it runs then. A fourth ring would
  // mean that the watch went on after the stop.
  EXPECT_EQ(events.Get(), (std::vector<std::string>{"ring 1", "ring 2", "ring 3"}));
  EXPECT_FALSE(fs::exists(dir_ + "/inbox/received")) << "nothing was answered, nothing filed";
}

TEST_F(ReceiveTest, AStopDuringAReceiveHangsUpAndKeepsNoHalfFax) {
  StartModem();
  vmodem::CallInWhenOpened(modem_, 0, Far("fax-send:" + Document(3) + ",caller=5559999"), 0.5);
  settings_.answer_rings = 1;
  CallControl control(1);
  Events events;
  events.then = [&](const std::string& event) {
    // With three pages, the start of page 2 is a moment when one page is complete, one is
    // unfinished and the call is still going on.
    if (event == "receiving 2") control.Stop();
  };
  ModemAnswerResult r = RunWatch(settings_, dir_ + "/inbox", &control, &events);
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.outcome, CallOutcome::Stopped) << r.text;
  ASSERT_TRUE(vmodem::WaitForCalls(modem_, 1, 10));
  vmodem::CallRecord far = vmodem::Calls(modem_).back();
  // The far end may see the call end in either of two ways, and both count as our side hanging up.
  EXPECT_TRUE(far.ended == "the program hung up" || far.ended == "DTR dropped") << far.ended;
  // What arrived before the stop (page 1) is kept; no partial file is left.
  for (const auto& entry : fs::directory_iterator(dir_ + "/inbox/received"))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// A fax that cannot be filed (the received folder is replaced by a file
// while page 2 comes): the caller's last page is not confirmed, so the
// calling fax machine does not end as sent; the reception ends as a fatal
// error with no pages, and nothing of the fax is kept.
TEST_F(ReceiveTest, AFaxThatCannotBeFiledIsNotConfirmedToTheCaller) {
  StartModem();
  vmodem::CallInWhenOpened(modem_, 0, Far("fax-send:" + Document(2) + ",caller=5557777"), 0.5);
  settings_.answer_rings = 1;
  CallControl control(1);
  Events events;
  const std::string inbox = dir_ + "/inbox";
  // The swap waits for page 2 because fs::rename throws if the received folder does not exist yet.
  // A plain file under the folder's name blocks filing for root too, which a change of permissions
  // would not. The temporary ofstream is closed at the end of its statement, so the file is in
  // place when the callback returns.
  events.then = [&](const std::string& event) {
    if (event != "receiving 2") return;
    fs::rename(inbox + "/received", inbox + "/received.away");
    std::ofstream(inbox + "/received") << "not a folder";
  };
  ModemAnswerResult r = RunWatch(settings_, inbox, &control, &events);
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.outcome, CallOutcome::FatalError) << r.text;
  // Both pages were sent, but the count is of pages kept, so a fax that could not be filed reports
  // 0.
  EXPECT_EQ(r.pages, 0u) << r.text;
  EXPECT_TRUE(r.tiff.empty());
  EXPECT_NE(r.text.find("not confirmed to the caller"), std::string::npos) << r.text;
  ASSERT_TRUE(vmodem::WaitForCalls(modem_, 1, 10));
  vmodem::CallRecord far = vmodem::Calls(modem_).back();
  EXPECT_NE(far.outcome, "completed") << "the caller was told its fax arrived (" << far.t30_code << ")";
  // received.away is the real folder under its new name. Both folders must exist, since
  // directory_iterator throws on one that does not, and each entry found in them is reported as a
  // failure of its own.
  for (const char* folder : {"/received.away", "/.receiving"})
    for (const auto& entry : fs::directory_iterator(inbox + folder)) ADD_FAILURE() << entry.path();
}

}  // namespace
}  // namespace tormalin::faxd::testing
