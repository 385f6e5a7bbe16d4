// Outgoing calls on the modem line that do not end in a delivered fax:
// dial results, a line that goes dead mid-page, an abort, a modem that
// goes silent and comes back, a device another program holds.
#include <signal.h>
#include <spandsp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "faxd/modem/lock.h"
#include "tests/faxd_modem/modem_line_support.h"

namespace tormalin::faxd::testing {
namespace {

using CallTest = ModemLineTest;

TEST_F(CallTest, DialResultsMapOntoTheServicesOutcomes) {
  struct Case {
    const char* number;
    const char* far_end;
    CallOutcome outcome;
    const char* words;  // in the result text
  } cases[] = {
      {"5550201", "busy", CallOutcome::Busy, "BUSY"},
      {"5550202", "no-answer,after=2", CallOutcome::NoAnswer, "NO ANSWER"},
      {"5550203", "no-dialtone", CallOutcome::NoDialTone, "NO DIALTONE"},
      // Answered, but by no fax machine: the modem hears no fax tone within
      // its S7 and gives up.
      {"5550204", "voice:silence,answer-after=0.5", CallOutcome::NoAnswer, "no fax machine answered"},
      {"5550205", "voice:speech,answer-after=0.5", CallOutcome::NoAnswer, "no fax machine answered"},
  };
  for (const Case& c : cases) Route(c.number, c.far_end);
  StartModem();
  settings_.init = {"ATS7=5"};
  std::string document = Document(1);
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.far_end);
    CallControl control(1);
    Events events;
    CallRun run = RunModemCall(settings_, c.number, document, 1, &control, &events);
    EXPECT_EQ(run.result.outcome, c.outcome) << run.result.text;
    EXPECT_NE(run.result.text.find(c.words), std::string::npos) << run.result.text;
    EXPECT_FALSE(run.modem_silent);
    EXPECT_EQ(run.result.pages_sent, 0u);
    EXPECT_EQ(events.Get(), std::vector<std::string>{"dialing"});
    ASSERT_TRUE(vmodem::WaitForCalls(modem_, ++calls, 10));
    EXPECT_EQ(vmodem::Calls(modem_).back().number, c.number);
  }
}

struct DropCase {
  const char* name;
  bool ecm;
};

TEST(CarrierLost, MidPageTheCallIsDisconnectedWithTheConfirmedPagesCounted) {
  SideBySide(std::vector<DropCase>{{"ECM", true}, {"no ECM", false}}, [](const DropCase& c) {
    ModemBench bench;
    bench.Route("5550300", "fax-receive,answer-after=1,drop-after=1");
    std::string error;
    ASSERT_TRUE(bench.StartModem(&error)) << error;
    bench.settings_.ecm = c.ecm;
    bench.settings_.modulations = T30_SUPPORT_V29;  // slow enough that page 2 is under way when the line goes
    CallControl control(1);
    Events events;
    CallRun run = RunModemCall(bench.settings_, "5550300", bench.Document(3, true), 3, &control, &events);
    EXPECT_EQ(run.result.outcome, CallOutcome::Disconnected) << run.result.text;
    EXPECT_EQ(run.result.pages_sent, 1u) << run.result.text;
    EXPECT_FALSE(run.modem_silent);
    EXPECT_EQ(events.Get(), (std::vector<std::string>{"dialing", "page 1/3", "page 2/3"}));
    EXPECT_EQ(bench.LastCall().pages, 1);
  });
}

TEST_F(CallTest, AnAbortHangsUpAtOnce) {
  Route("5550400", "fax-receive,answer-after=1");
  StartModem();
  CallControl control(1);
  Events events;
  events.then = [&](const std::string& event) {
    if (event == "page 2/3") control.Stop();
  };
  CallRun run = RunModemCall(settings_, "5550400", Document(3), 3, &control, &events);
  EXPECT_EQ(run.result.outcome, CallOutcome::Stopped) << run.result.text;
  EXPECT_FALSE(run.modem_silent);
  // The far end heard the line go before the page it was in ended.
  ASSERT_TRUE(vmodem::WaitForCalls(modem_, 1, 5));
  vmodem::CallRecord far = vmodem::Calls(modem_).back();
  EXPECT_LE(far.pages, 1) << far.outcome;
  EXPECT_NE(far.outcome, "completed");
  EXPECT_TRUE(far.ended == "the program hung up" || far.ended == "DTR dropped") << far.ended;
}

struct SilentCase {
  const char* name;
  bool mid_page;     // the modem goes silent as page 1 begins; else before the call
  const char* words; // in the result text
};

TEST(SilentModem, TheCallEndsSilentAndTheModemIsFoundAgain) {
  SideBySide(std::vector<SilentCase>{{"before the call", false, "does not answer AT"},
                                     {"mid-page", true, "stopped answering"}},
             [](const SilentCase& c) {
               ModemBench bench;
               bench.Route("5550500", "fax-receive,answer-after=1");
               std::string error;
               ASSERT_TRUE(bench.StartModem(&error)) << error;
               CallControl control(1);
               Events events;
               if (c.mid_page) {
                 events.then = [&](const std::string& event) {
                   if (event == "page 1/2") vmodem::SetSilent(bench.modem_, 0, true);
                 };
               } else {
                 vmodem::SetSilent(bench.modem_, 0, true);
               }
               std::string document = bench.Document(2);
               CallRun run = RunModemCall(bench.settings_, "5550500", document, 2, &control, &events);
               EXPECT_EQ(run.result.outcome, CallOutcome::FatalError) << run.result.text;
               EXPECT_TRUE(run.modem_silent) << run.result.text;
               EXPECT_NE(run.result.text.find(c.words), std::string::npos) << run.result.text;

               // The line's health check: silent now, answering again once
               // the modem is back.
               EXPECT_FALSE(modem_check(bench.settings_, 2, &error));
               EXPECT_NE(error.find("does not answer AT"), std::string::npos) << error;
               vmodem::SetSilent(bench.modem_, 0, false);
               bool back = false;
               for (int attempt = 0; attempt < 10 && !back; ++attempt) back = modem_check(bench.settings_, 1, &error);
               ASSERT_TRUE(back) << error;

               Events again;
               CallRun second = RunModemCall(bench.settings_, "5550500", document, 2, &control, &again);
               EXPECT_EQ(second.result.outcome, CallOutcome::Completed) << second.result.text;
               EXPECT_FALSE(second.modem_silent);
             });
}

TEST_F(CallTest, ADeviceAnotherProgramHoldsIsRefused) {
  Route("5550600", "fax-receive,answer-after=1");
  StartModem();
  // The other program: it holds the device's lock until it is killed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t other = fork();
  if (other == 0) {
    modem::ModemLock lock;
    std::string their_error;
    char ok = modem_line_lock(&lock, settings_, &their_error) ? '1' : '0';
    ssize_t ignored = write(ready[1], &ok, 1);
    (void)ignored;
    for (;;) pause();
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  CallControl control(1);
  Events events;
  CallRun run = RunModemCall(settings_, "5550600", Document(1), 1, &control, &events);
  EXPECT_EQ(run.result.outcome, CallOutcome::FatalError);
  EXPECT_FALSE(run.modem_silent) << "a modem in use is not a silent one";
  EXPECT_NE(run.result.text.find(settings_.device), std::string::npos) << run.result.text;
  EXPECT_NE(run.result.text.find("process " + std::to_string(other)), std::string::npos) << run.result.text;
  EXPECT_TRUE(events.Get().empty()) << "nothing was dialled";
  modem::ModemLock lock;
  std::string error;
  EXPECT_FALSE(modem_line_lock(&lock, settings_, &error));
  EXPECT_FALSE(modem_check(settings_, 2, &error));
  EXPECT_NE(error.find("in use by process " + std::to_string(other)), std::string::npos) << error;

  // Once the other program is gone its lock is stale, and taken over.
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(modem_check(settings_, 2, &error)) << error;
  EXPECT_TRUE(vmodem::Calls(modem_).empty());
}

}  // namespace
}  // namespace tormalin::faxd::testing
