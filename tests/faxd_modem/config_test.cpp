/*
 * Hands argument lists to ParseCommandLine and compares what comes out: settings, defaults, or the
 * words of an error. Modem settings are kept in the Config's kind_settings, so they are read back
 * through modem_options_of, which gives one ModemSettings per --modem. One test goes past parsing
 * and drives a LineCall through init, step, result and release, in that order; another searches
 * the usage text.
 */
#include <gtest/gtest.h>
#include <spandsp.h>

#include <string>
#include <vector>

#include "faxd/config.h"
#include "faxd/modem/modem_options.h"

namespace tormalin::faxd {
namespace {

TEST(ModemOptions, OneLinePerModemWithTheSharedSettings) {
  Config config;
  std::string error;
  // --modem is written both ways, with a separate value and with =, and each occurrence adds a
  // modem. The shared options come after both modems, yet the loop below expects them in each
  // ModemSettings. --modem-init adds up as well, and its strings keep the order given.
  ASSERT_EQ(ParseCommandLine({"--line", "modem", "--modem", "/dev/ttyACM0", "--modem=/dev/ttyUSB1", "--modem-speed",
                              "57600", "--modem-flow", "xon", "--modem-init", "ATS7=45", "--modem-init", "AT&K4",
                              "--dial-prefix", "9,", "--answer-rings", "0", "--lock-dir", "/run/lock"},
                             &config, &error),
            ParseResult::Run)
      << error;
  EXPECT_TRUE((config.line_kind == LineKind{&kModemLine}));
  EXPECT_EQ(config.line_kind.ops, &kModemLine);
  EXPECT_EQ(config.lines, 2u) << "--lines follows the modems";
  ASSERT_EQ(modem_options_of(config.kind_settings).modems.size(), 2u);
  EXPECT_EQ(modem_options_of(config.kind_settings).modems[0].device, "/dev/ttyACM0");
  EXPECT_EQ(modem_options_of(config.kind_settings).modems[1].device, "/dev/ttyUSB1");
  for (const ModemSettings& m : modem_options_of(config.kind_settings).modems) {
    EXPECT_EQ(m.speed, 57600u);
    EXPECT_EQ(m.flow, ModemFlow::Xon);
    EXPECT_EQ(m.init, (std::vector<std::string>{"ATS7=45", "AT&K4"}));
    EXPECT_EQ(m.dial_prefix, "9,");
    EXPECT_EQ(m.answer_rings, 0u);
    EXPECT_EQ(m.lock_dir, "/run/lock");
  }

  Config defaults;
  ASSERT_EQ(ParseCommandLine({"--modem", "/dev/ttyACM0", "--lines", "1", "--line", "modem"}, &defaults, &error),
            ParseResult::Run)
      << error;
  ASSERT_EQ(modem_options_of(defaults.kind_settings).modems.size(), 1u);
  EXPECT_EQ(modem_options_of(defaults.kind_settings).modems[0].speed, 115200u);
  EXPECT_EQ(modem_options_of(defaults.kind_settings).modems[0].flow, ModemFlow::Rts);
  EXPECT_TRUE(modem_options_of(defaults.kind_settings).modems[0].init.empty());
  EXPECT_EQ(modem_options_of(defaults.kind_settings).modems[0].dial_prefix, "");
  EXPECT_EQ(modem_options_of(defaults.kind_settings).modems[0].answer_rings, 2u);
  EXPECT_EQ(modem_options_of(defaults.kind_settings).modems[0].lock_dir, "/var/lock");
  EXPECT_TRUE(modem_options_of(defaults.kind_settings).modems[0].ecm);
  // Masking leaves the value unchanged only if no bit outside the three flags is set. 0 passes
  // too, the setting that stands for all the modem has.
  EXPECT_EQ(modem_options_of(defaults.kind_settings).modems[0].modulations & (T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER),
            modem_options_of(defaults.kind_settings).modems[0].modulations)
      << "every modulation the modem has";

  Config other;
  ASSERT_EQ(ParseCommandLine({"--line", "t30"}, &other, &error), ParseResult::Run) << error;
  EXPECT_FALSE((other.line_kind == LineKind{&kModemLine}));
  EXPECT_TRUE(modem_options_of(other.kind_settings).modems.empty());
}

TEST(ModemOptions, EcmAndModulations) {
  // modulations is 0 where a case gives no list, and the value is then not compared. v27 and
  // v27ter set the same flag, and the order within a list makes no difference: "v27,v17" gives
  // V.27ter | V.17.
  struct Case {
    std::vector<std::string> args;
    bool ecm;
    int modulations;
  } cases[] = {
      {{"--modem-ecm", "off"}, false, 0},
      {{"--modem-ecm=on", "--modem-modulations", "v29,v27ter"}, true, T30_SUPPORT_V29 | T30_SUPPORT_V27TER},
      {{"--modem-modulations", "v27ter"}, true, T30_SUPPORT_V27TER},
      {{"--modem-modulations", "v27,v17"}, true, T30_SUPPORT_V27TER | T30_SUPPORT_V17},
      {{"--modem-modulations", "v17,v29,v27ter"}, true, T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--line", "modem", "--modem", "/dev/a", "--modem", "/dev/b"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Config config;
    std::string error;
    ASSERT_EQ(ParseCommandLine(args, &config, &error), ParseResult::Run) << error;
    for (const ModemSettings& m : modem_options_of(config.kind_settings).modems) {
      EXPECT_EQ(m.ecm, c.ecm) << c.args[1];
      if (c.modulations) {
        EXPECT_EQ(m.modulations, c.modulations) << c.args.back();
      }
    }
  }
  EXPECT_EQ(ModemModulationsName(T30_SUPPORT_V29 | T30_SUPPORT_V27TER), "V.29, V.27ter");
}

// The modem line as the service's line interface sees it: found by its
// name, and a call on it without the line's settings fails with words.
TEST(ModemLineKind, AnEntryOfTheTableOfKinds) {
  // Addresses are compared, so the table must hold kModemLine itself and not a copy with the same
  // contents.
  ASSERT_EQ(line_kind_find("modem"), &kModemLine);
  CallControl control(1);
  LineCall call;
  // An empty CallRequest carries no ModemLine, whereas RunModemCall in modem_line_support.h sets
  // request.line before it starts a call. The failure has to come out as a result after stepping,
  // not as a crash.
  line_call_init(&call, LineKind{&kModemLine}, CallRequest{}, CallHooks{}, &control);
  while (line_call_step(&call)) {
  }
  EXPECT_EQ(line_call_result(&call).outcome, CallOutcome::FatalError);
  EXPECT_EQ(line_call_result(&call).text, "the line has no modem");
  line_call_release(&call);
}

// A bad value must be reported even when the line kind does not fit: "--modem-speed 14400" names
// no --line modem, yet the error is about the speed. For a list, the error quotes the item and
// then the whole list, so "v17," gives '' in 'v17,' because the trailing comma leaves an empty
// item. Names are matched exactly: V.17 is refused where v17 is taken.
TEST(ModemOptions, MistakesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    // A part of the error, searched for anywhere in it, so the words around it may change.
    const char* message;
  } cases[] = {
      {{"--line", "modem"}, "--line: 'modem' needs at least one --modem"},
      {{"--modem", "/dev/ttyACM0"}, "--modem needs --line modem"},
      {{"--line", "modem", "--modem", "/dev/a", "--modem", "/dev/b", "--lines", "3"},
       "--lines: '3' does not match the 2 modem"},
      {{"--line", "modem", "--modem", "/dev/a", "--modem", "/dev/a"}, "--modem: '/dev/a' is given twice"},
      {{"--line", "modem", "--modem", ""}, "--modem: ''"},
      {{"--modem-speed", "14400"}, "--modem-speed: '14400'"},
      {{"--modem-speed", "fast"}, "--modem-speed: 'fast'"},
      {{"--modem-flow", "cts"}, "--modem-flow: 'cts'"},
      {{"--modem-init", "ATZ\r"}, "--modem-init"},
      {{"--modem-init", "S7=30"}, "--modem-init: 'S7=30'"},
      {{"--dial-prefix", "9;"}, "--dial-prefix: '9;'"},
      {{"--answer-rings", "21"}, "--answer-rings: '21'"},
      {{"--answer-rings", "-1"}, "--answer-rings: '-1'"},
      {{"--lock-dir", ""}, "--lock-dir: ''"},
      {{"--line", "fax"}, "t30, scripted, modem or sip"},
      {{"--modem-ecm", "yes"}, "--modem-ecm: 'yes' is not on or off"},
      {{"--modem-modulations", "v17,v34"}, "--modem-modulations: 'v34' in 'v17,v34'"},
      {{"--modem-modulations", "v29,v29"}, "--modem-modulations: 'v29' in 'v29,v29'"},
      {{"--modem-modulations", "V.17"}, "--modem-modulations: 'V.17'"},
      {{"--modem-modulations", "v17,"}, "--modem-modulations: '' in 'v17,'"},
      {{"--modem-modulations", ""}, "--modem-modulations: '' in ''"},
      {{"--modem-modulations", "14400"}, "not one of v17, v29, v27ter"},
  };
  for (const Case& c : cases) {
    // Modems add up within a Config, so one shared by the cases would see /dev/a again and report
    // it as given twice.
    Config fresh;
    std::string error;
    EXPECT_EQ(ParseCommandLine(c.args, &fresh, &error), ParseResult::Error) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(ModemOptions, HelpListsThemWithTheirDefaults) {
  const std::string help = UsageText();
  // The defaults are written out here a second time. A changed default has to be changed here, in
  // the usage text and in the first test together.
  for (const char* text : {"--line t30|scripted|modem", "--modem DEVICE", "--modem-speed BAUD", "(default 115200)",
                           "--modem-flow rts|xon|none", "(default rts)", "--modem-init AT...", "--dial-prefix TEXT",
                           "--answer-rings N", "answers (default 2)", "--lock-dir DIR", "(default /var/lock)",
                           "--modem-ecm on|off", "(default on)", "--modem-modulations LIST", "v17,v29,v27ter)",
                           "real time only"})
    EXPECT_NE(help.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace tormalin::faxd
