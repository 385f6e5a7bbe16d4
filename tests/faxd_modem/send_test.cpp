// Faxes sent over the modem line to the virtual modem's fax terminal, in
// real time. Each case runs on a virtual modem of its own, and all of them
// at once: a call spends its time waiting on the line, not on the CPU.
#include <spandsp.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/faxd_modem/modem_line_support.h"

namespace tormalin::faxd::testing {
namespace {

struct SendCase {
  const char* name;
  int modulations;  // offered by our side: the far end takes the best of them
  bool ecm;
  unsigned pages;
  ModemFlow flow;
  const char* modulation;  // the last image modulation the call used
  unsigned bit_rate;
};

const SendCase kCases[] = {
    {"V.17, ECM, 1 page", T30_SUPPORT_V17, true, 1, ModemFlow::Rts, "V.17 14400", 14400},
    {"V.17, ECM, 3 pages", T30_SUPPORT_V17, true, 3, ModemFlow::Rts, "V.17 14400", 14400},
    {"V.17, no ECM, 1 page", T30_SUPPORT_V17, false, 1, ModemFlow::Rts, "V.17 14400", 14400},
    {"V.17, no ECM, 3 pages", T30_SUPPORT_V17, false, 3, ModemFlow::Rts, "V.17 14400", 14400},
    {"V.29, ECM, 1 page", T30_SUPPORT_V29, true, 1, ModemFlow::Rts, "V.29 9600", 9600},
    {"V.29, ECM, 3 pages", T30_SUPPORT_V29, true, 3, ModemFlow::Rts, "V.29 9600", 9600},
    {"V.29, no ECM, 1 page", T30_SUPPORT_V29, false, 1, ModemFlow::Rts, "V.29 9600", 9600},
    {"V.29, no ECM, 3 pages", T30_SUPPORT_V29, false, 3, ModemFlow::Rts, "V.29 9600", 9600},
    {"V.27ter, ECM, 1 page", T30_SUPPORT_V27TER, true, 1, ModemFlow::Rts, "V.27ter 4800", 4800},
    {"V.27ter, ECM, 3 pages", T30_SUPPORT_V27TER, true, 3, ModemFlow::Rts, "V.27ter 4800", 4800},
    {"V.27ter, no ECM, 1 page", T30_SUPPORT_V27TER, false, 1, ModemFlow::Rts, "V.27ter 4800", 4800},
    {"V.27ter, no ECM, 3 pages", T30_SUPPORT_V27TER, false, 3, ModemFlow::Rts, "V.27ter 4800", 4800},
    // The modem's XOFF, and no flow control at all (the line's rate paces
    // us), must lose no byte either.
    {"V.17, no ECM, 3 pages, XON/XOFF", T30_SUPPORT_V17, false, 3, ModemFlow::Xon, "V.17 14400", 14400},
    {"V.17, ECM, 3 pages, XON/XOFF", T30_SUPPORT_V17, true, 3, ModemFlow::Xon, "V.17 14400", 14400},
    {"V.29, no ECM, 3 pages, no flow control", T30_SUPPORT_V29, false, 3, ModemFlow::None, "V.29 9600", 9600},
};

struct SendOutcome {
  std::string start_error;  // the bench could not be set up
  CallRun run;
  std::string device;
  std::vector<std::string> events;
  vmodem::CallRecord far;
  std::size_t pages_filed = 0;
  bool pixels_equal = false;
};

SendOutcome Send(const SendCase& c) {
  ModemBench bench;
  bench.Route("5550100", "fax-receive,answer-after=1,station=FAR END 1");
  SendOutcome out;
  if (!bench.StartModem(&out.start_error)) return out;
  bench.settings_.modulations = c.modulations;
  bench.settings_.ecm = c.ecm;
  bench.settings_.flow = c.flow;
  std::string document = bench.Document(c.pages);
  CallControl control(1);
  Events events;
  out.run = RunModemCall(bench.settings_, "555-0100", document, c.pages, &control, &events);
  out.device = bench.settings_.device;
  out.events = events.Get();
  out.far = bench.LastCall();
  if (!out.far.file.empty()) {
    std::vector<Page> sent = DecodePages(document), received = DecodePages(out.far.file);
    out.pages_filed = received.size();
    out.pixels_equal = sent == received;
  }
  return out;
}

TEST(SendOverTheModemLine, PagesArrivePixelIdenticalAtEachModulationWithAndWithoutEcm) {
  std::vector<SendOutcome> outcomes(std::size(kCases));
  std::vector<std::thread> calls;
  for (std::size_t i = 0; i < std::size(kCases); ++i) calls.emplace_back([&, i] { outcomes[i] = Send(kCases[i]); });
  for (std::thread& call : calls) call.join();

  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const SendCase& c = kCases[i];
    const SendOutcome& o = outcomes[i];
    const CallResult& r = o.run.result;
    SCOPED_TRACE(c.name);
    if (!o.start_error.empty()) {
      ADD_FAILURE() << o.start_error;
      continue;
    }
    EXPECT_EQ(r.outcome, CallOutcome::Completed) << r.text;
    EXPECT_FALSE(o.run.modem_silent);
    EXPECT_EQ(r.pages_sent, c.pages);
    EXPECT_EQ(r.remote_id, "FAR END 1");
    EXPECT_EQ(r.bit_rate, c.bit_rate);
    EXPECT_EQ(r.ecm, c.ecm);
    EXPECT_EQ(o.run.modulation, c.modulation);
    // The accounting line's words name the modem, the modulation and ECM.
    EXPECT_NE(r.text.find("[" + o.device + ", " + c.modulation + (c.ecm ? ", ECM]" : ", no ECM]")),
              std::string::npos)
        << r.text;
    std::vector<std::string> expected = {"dialing"};
    for (unsigned p = 1; p <= c.pages; ++p)
      expected.push_back("page " + std::to_string(p) + "/" + std::to_string(c.pages));
    EXPECT_EQ(o.events, expected);

    EXPECT_EQ(o.far.number, "5550100");
    EXPECT_EQ(o.far.outcome, "completed");
    EXPECT_EQ(o.far.remote_id, "+1 555 0199");
    EXPECT_EQ(o.pages_filed, c.pages) << "pages the far end filed";
    EXPECT_TRUE(o.pixels_equal) << "the pages the far end filed differ from the ones sent";
  }
}

// A retry's fallback on top of the line's settings: the far end's DCS
// shows what was offered, and the result says it in words.
struct FallbackCase {
  const char* name;
  CallFallback fallback;
  int modulations;  // the line's own setting (0: all the modem has)
  bool far_ecm;
  int far_bit_rate;
  const char* words;
};

TEST(SendOverTheModemLine, ARetrysFallbackIsOfferedAndNamed) {
  SideBySide(std::vector<FallbackCase>{
                 {"ECM off, one step", {true, 1, false}, 0, false, 9600, "ECM off, V.29 9600"},
                 {"six steps", {false, 6, false}, 0, true, 4800, "V.27ter 4800"},
                 {"one step from V.29 and V.27ter", {false, 1, false}, T30_SUPPORT_V29 | T30_SUPPORT_V27TER, true,
                  4800, "V.27ter 4800"},
                 {"a first attempt", {}, 0, true, 14400, ""},
             },
             [](const FallbackCase& c) {
               ModemBench bench;
               bench.Route("5550110", "fax-receive,answer-after=1");
               std::string error;
               ASSERT_TRUE(bench.StartModem(&error)) << error;
               bench.settings_.modulations = c.modulations;
               CallControl control(1);
               Events events;
               CallRun run = RunModemCall(bench.settings_, "5550110", bench.Document(1), 1, &control, &events,
                                          c.fallback);
               EXPECT_EQ(run.result.outcome, CallOutcome::Completed) << run.result.text;
               EXPECT_EQ(run.result.fallback, c.words);
               vmodem::CallRecord far = bench.LastCall();
               EXPECT_EQ(far.outcome, "completed");
               EXPECT_EQ(far.ecm, c.far_ecm) << "ECM as the DCS set it";
               EXPECT_EQ(far.bit_rate, c.far_bit_rate) << "the rate the DCS set";
             });
}

}  // namespace
}  // namespace tormalin::faxd::testing
