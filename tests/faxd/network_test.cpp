// The service's own rules: the network file, fax numbers, the command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "faxd/config.h"
#include "faxd/line/network.h"
#include "faxd/accounting.h"
#include "faxd/line_events.h"
#include "faxd/scripted/scripted_line.h"

namespace tormalin::faxd {
namespace {

// Checks how the service reads its network file, words the calls it received and parses its
// command line, mostly through tables of inputs and expected results. The network tests put their
// rules in a temporary file made here, load it into a Network and look numbers up, or compare the
// error that loading gives. The caller removes the file when it is done. The command line tests
// parse into a Config and check values given, values left at their defaults and the errors for bad
// ones.
std::string WriteNetwork(const std::string& text) {
  char path[] = "/tmp/tormalin-network-XXXXXX";
  // Fills in the X's in place, which is why the path is a writable array, and creates the file, so
  // tests running side by side get different names.
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // The unnamed stream closes at the end of this statement, so the text is on disk before the path
  // is returned and loaded.
  std::ofstream(path) << text;
  return path;
}

TEST(NetworkFile, FirstMatchingRuleDecides) {
  // The order of the rules is part of the test: 5550100 also fits 555010* and 555*, and must stop
  // at the first. With 555* at the top, every number starting with 555 would answer.
  std::string path = WriteNetwork(
      "# comment line\n"
      "\n"
      "5550100  busy        # exact\n"
      "555010*  no-answer\n"
      "+49*     hangup-after 2\n"
      "5551*    outage\n"
      "5552     drops-with-ecm\n"
      "5553     trains-at-most 9600\n"
      "555*     answer\n");
  Network network;
  std::string error;
  ASSERT_TRUE(network.Load(path, &error)) << error;
  // Dashes, spaces and brackets in a dialled number are ignored, so 555-0100 is busy like 5550100.
  // 55501 is too short for 555010* and falls through to 555*. The plus sign does count: 4930 does
  // not fit +49*, and a number that fits no rule is not in service.
  struct Case {
    const char* number;
    Behaviour behaviour;
  } cases[] = {
      {"5550100", Behaviour::Busy},          {"555-0100", Behaviour::Busy},
      {"(555) 0100", Behaviour::Busy},       {"5550109", Behaviour::NoAnswer},
      {"55501", Behaviour::Answer},          {"+49 30 1234", Behaviour::HangupAfter},
      {"4930", Behaviour::NotInService},     {"7770000", Behaviour::NotInService},
      {"5551 000", Behaviour::Outage},       {"5552", Behaviour::DropsWithEcm},
      {"5553", Behaviour::TrainsAtMost},
  };
  for (const Case& c : cases) EXPECT_EQ(network.Lookup(c.number).behaviour, c.behaviour) << c.number;
  // The figure written after a behaviour comes back with it: +4930 fits +49* and brings that
  // rule's page count.
  EXPECT_EQ(network.Lookup("+4930").hangup_after, 2u);
  EXPECT_EQ(network.Lookup("5553").trains_at_most, 9600u);
  // A network that never loaded a file differs from one whose rules do not match: here 123
  // answers, while 7770000 above is not in service.
  EXPECT_EQ(Network().Lookup("123").behaviour, Behaviour::Answer) << "without a file every number answers";
  std::remove(path.c_str());
}

TEST(NetworkFile, TheDemoNetworkHasANumberForEveryEnd) {
  Network network;
  std::string error;
  // Loads the demo file itself, so changing a number's behaviour there means changing the table
  // below too.
  ASSERT_TRUE(network.Load(TORMALIN_DEMO_NETWORK, &error)) << error;
  struct Case {
    const char* number;
    Behaviour behaviour;
  } cases[] = {
      {"5550100", Behaviour::Answer},       {"555 0101", Behaviour::Busy},   {"5550102", Behaviour::NoAnswer},
      {"5550103", Behaviour::HangupAfter},  {"5550104", Behaviour::NotFax},  {"5550105", Behaviour::Refuse},
      {"5550106", Behaviour::NotInService}, {"+49 30 1234567", Behaviour::Answer},
  };
  for (const Case& c : cases) EXPECT_EQ(network.Lookup(c.number).behaviour, c.behaviour) << c.number;
  EXPECT_EQ(network.Lookup("5550103").hangup_after, 1u);
}

TEST(NetworkFile, ErrorsNameTheFileAndLine) {
  // The first text has a good line before the bad one, which shows that lines are counted from 1.
  // 9601 is a number but no accepted rate, so it gets the same message as a missing one; with 9600
  // the rate is taken and the word after it is at fault.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"5550100 answer\n5550101 ringing\n", ":2: unknown behaviour 'ringing'"},
      {"5550100\n", ":1: rule '5550100' has no behaviour"},
      {"55*01 busy\n", ":1: '*' may only end a pattern"},
      {"555-0100 busy\n", ":1: pattern '555-0100' holds characters"},
      {"5550100 hangup-after\n", ":1: hangup-after needs a page count"},
      {"5550100 hangup-after x\n", ":1: hangup-after needs a page count"},
      {"5550100 busy now\n", ":1: unexpected 'now'"},
      {"5550100 trains-at-most\n", ":1: trains-at-most needs a bit rate"},
      {"5550100 trains-at-most 9601\n", ":1: trains-at-most needs a bit rate"},
      {"5550100 trains-at-most 9600 7200\n", ":1: unexpected '7200'"},
  };
  for (const Case& c : cases) {
    std::string path = WriteNetwork(c.text);
    Network network;
    std::string error;
    EXPECT_FALSE(network.Load(path, &error)) << c.text;
    // Searching backwards from position 0 can match only at the very start, so this asks that the
    // message begin with the file's path.
    EXPECT_EQ(error.rfind(path, 0), 0u) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    std::remove(path.c_str());
  }
  std::string error;
  // A file that cannot be opened has no line to name, but its path must still be in the message.
  EXPECT_FALSE(Network().Load("/nonexistent/network", &error));
  EXPECT_NE(error.find("/nonexistent/network"), std::string::npos);
}

TEST(ReceivedCallWords, AVoiceCallerIsNoFaxMachine) {
  ReceivedCall voice;
  voice.answered = true;
  voice.not_fax = true;
  voice.outcome = CallOutcome::NoAnswer;
  voice.caller_id = "5551234";
  voice.text = "no fax came";
  EXPECT_EQ(ReceivedCallWords(2, voice), "line 2 answered a call from 5551234 that sent no fax: no fax came");
  voice.caller_id.clear();
  voice.text.clear();
  // Without a caller's number the words say so, and without a text the colon goes as well.
  EXPECT_EQ(ReceivedCallWords(2, voice), "line 2 answered a call from an unknown number that sent no fax");
  // The flag wins over the outcome: this call's outcome is NoAnswer, yet it is reported as
  // not-fax.
  EXPECT_STREQ(ReceivedOutcome(voice.outcome, voice.not_fax), "not-fax");

  ReceivedCall fax;
  fax.answered = true;
  fax.outcome = CallOutcome::Completed;
  fax.pages = 2;
  fax.caller_id = "5550100";
  fax.tiff = "/inbox/received/x.tif";
  fax.text = "OK";
  // The machine gave no name of its own, so the caller's number stands in brackets to identify it.
  EXPECT_EQ(ReceivedCallWords(1, fax), "line 1 received 2 page(s) from an unnamed fax machine (5550100) into "
                                       "/inbox/received/x.tif: OK");
  fax.remote_id = "FAR END";
  fax.caller_id.clear();
  // With a name and no number, the name is quoted and the brackets disappear.
  EXPECT_EQ(ReceivedCallWords(1, fax), "line 1 received 2 page(s) from 'FAR END' into /inbox/received/x.tif: OK");
  EXPECT_STREQ(ReceivedOutcome(fax.outcome, fax.not_fax), "completed");
}

// Without --socket, --spool and --inbox the service is where the host on
// its defaults and the fax client look for it (faxwire/data_folders.h).
TEST(CommandLine, DefaultFoldersAreTheHostsAndTheClientsNeverTmp) {
  // Copied into strings because setting a variable may invalidate the pointer getenv gave. An
  // unset variable is kept as an empty string, which the end of the test turns back into unset.
  std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  std::string saved_state = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  setenv("XDG_STATE_HOME", "/home/fax/.state", 1);
  {
    Config config;
    std::string error;
    ASSERT_EQ(ParseCommandLine({}, &config, &error), ParseResult::Run) << error;
    EXPECT_EQ(config.socket_path, "/run/user/4242/tormalin-faxd.sock");
    EXPECT_EQ(config.spool_dir, "/home/fax/.state/tormalin/spool");
    EXPECT_EQ(config.inbox_dir, "/home/fax/.state/tormalin/inbox");
  }
  // Without a runtime folder the socket moves to the data folder, under a different file name.
  unsetenv("XDG_RUNTIME_DIR");
  {
    Config config;
    std::string error;
    ASSERT_EQ(ParseCommandLine({"--spool", "/s"}, &config, &error), ParseResult::Run) << error;
    EXPECT_EQ(config.socket_path, "/home/fax/.state/tormalin/faxd.sock");
    // Giving only the spool moves the inbox along with it, while the socket above stays in the
    // data folder.
    EXPECT_EQ(config.inbox_dir, "/s/inbox");
  }
  // The environment belongs to the whole process, so later tests would otherwise see these made-up
  // folders.
  if (saved_runtime.empty()) unsetenv("XDG_RUNTIME_DIR");
  else setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  if (saved_state.empty()) unsetenv("XDG_STATE_HOME");
  else setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
}

TEST(CommandLine, ValuesAndErrors) {
  Config config;
  std::string error;
  // Mixes both spellings, a value as the next argument and one after an equals sign; the parser
  // must take either.
  ASSERT_EQ(ParseCommandLine({"--lines", "3", "--speed=fast", "--spool", "/s", "--busy-retries", "2"}, &config, &error),
            ParseResult::Run)
      << error;
  EXPECT_EQ(config.lines, 3u);
  EXPECT_EQ(config.speed, FastSpeed);
  EXPECT_EQ(config.inbox_dir, "/s/inbox");
  EXPECT_EQ(config.busy_retries, 2u);
  EXPECT_EQ(config.line_kind, LineKind::T30);
  // A passing outage and a failed training or a drop are retried unless told not to.
  EXPECT_EQ(config.outage_retries, 3u);
  EXPECT_EQ(config.outage_retry_delay, 60);
  EXPECT_EQ(config.fallback_retries, 2u);
  EXPECT_EQ(config.fallback_retry_delay, 60);

  // A fresh Config, so nothing from the first parse can pass for a value read here. Zero is a
  // valid count of retries and a valid delay.
  Config retrying;
  ASSERT_EQ(ParseCommandLine({"--outage-retries", "0", "--outage-retry-delay", "5", "--fallback-retries=4",
                              "--fallback-retry-delay", "0"},
                             &retrying, &error),
            ParseResult::Run)
      << error;
  EXPECT_EQ(retrying.outage_retries, 0u);
  EXPECT_EQ(retrying.outage_retry_delay, 5);
  EXPECT_EQ(retrying.fallback_retries, 4u);
  EXPECT_EQ(retrying.fallback_retry_delay, 0);

  Config rendering;
  ASSERT_EQ(ParseCommandLine({"--line", "scripted", "--page-size", "letter", "--page-cap=3", "--page-header", "",
                              "--render-timeout", "2.5", "--render-share", "3", "--render-page-timeout", "0.5"},
                             &rendering, &error),
            ParseResult::Run)
      << error;
  EXPECT_EQ(rendering.line_kind, LineKind{&kScriptedLine});
  EXPECT_EQ(rendering.page_size, render::PageSize::Letter);
  EXPECT_EQ(rendering.page_cap, 3u);
  // An empty header is a value in its own right, not a missing one, so it must be accepted.
  EXPECT_EQ(rendering.page_header, "");
  EXPECT_EQ(rendering.render_timeout, 2.5);
  EXPECT_EQ(rendering.render_share, 3u);
  EXPECT_EQ(rendering.render_page_timeout, 0.5);
  // Looks at the first Config, where the option was not given. Zero stands for the default only
  // inside the Config; typed on the command line it is refused, as the table below shows.
  EXPECT_EQ(config.render_share, 0u) << "the default: half the workers";
  EXPECT_EQ(config.render_page_timeout, 30);

  // Most messages quote the refused value, even an empty one. An argument such as -1 after an
  // option is read as its value, not as another option. The control character, the tab and the
  // 51-character header are checked by option name alone.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--lines", "0"}, "--lines: '0'"},
      {{"--lines", "65"}, "--lines: '65'"},
      {{"--speed", "slow"}, "--speed: 'slow'"},
      {{"--speed", "-2"}, "--speed: '-2'"},
      {{"--tsid", "bad\x01"}, "--tsid"},
      {{"--socket"}, "--socket needs a value"},
      {{"--line", "modem"}, "--line: 'modem'"},
      {{"--page-size", "a3"}, "--page-size: 'a3'"},
      {{"--page-cap", "0"}, "--page-cap: '0'"},
      {{"--page-header", std::string(51, 'x')}, "--page-header"},
      {{"--page-header", "tab\there"}, "--page-header"},
      {{"--render-timeout", "0"}, "--render-timeout: '0'"},
      {{"--render-share", "0"}, "--render-share: '0'"},
      {{"--render-share", "257"}, "--render-share: '257'"},
      {{"--render-page-timeout", "0"}, "--render-page-timeout: '0'"},
      {{"--colour", "red"}, "unknown option --colour"},
      {{"--outage-retries", "101"}, "--outage-retries: '101'"},
      {{"--outage-retry-delay", "-1"}, "--outage-retry-delay: '-1'"},
      {{"--fallback-retries", "x"}, "--fallback-retries: 'x'"},
      {{"--fallback-retry-delay", ""}, "--fallback-retry-delay: ''"},
      {{"--max-clients", "1"}, "--max-clients: '1'"},
  };
  for (const Case& c : cases) {
    // Each row starts from an untouched Config, so one refused option cannot affect the next. The
    // error string is shared, so every failure has to replace what the last one wrote.
    Config fresh;
    EXPECT_EQ(ParseCommandLine(c.args, &fresh, &error), ParseResult::Error);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // Help has a result of its own, so a caller can tell it from both a normal start and a mistake.
  EXPECT_EQ(ParseCommandLine({"--help"}, &config, &error), ParseResult::Help);
  // This list is kept by hand: a new option needs adding here for its usage text to be checked.
  for (const char* option : {"--socket", "--spool", "--lines", "--speed", "--network", "--inbox", "--tsid",
                             "--busy-retries", "--busy-retry-delay", "--no-answer-retries", "--no-answer-retry-delay",
                             "--outage-retries", "--outage-retry-delay", "--fallback-retries", "--fallback-retry-delay",
                             "--line", "--page-size", "--page-cap", "--page-header", "--render-timeout", "--render-share",
                             "--render-page-timeout", "--log",
                             "--max-clients", "--help"})
    EXPECT_NE(UsageText().find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace tormalin::faxd
