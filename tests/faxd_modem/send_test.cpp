// Faxes sent over the modem line to the virtual modem's fax terminal, in
// real time: each case is a ctest test of its own, so they run side by
// side.
#include <spandsp.h>

#include <string>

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

std::ostream& operator<<(std::ostream& out, const SendCase& c) { return out << c.name; }

class SendTest : public ModemLineTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendTest, PagesArrivePixelIdentical) {
  const SendCase& c = GetParam();
  Route("5550100", "fax-receive,answer-after=1,station=FAR END 1");
  StartModem();
  settings_.modulations = c.modulations;
  settings_.ecm = c.ecm;
  settings_.flow = c.flow;
  std::string document = Document(c.pages);
  CallControl control(1);
  Events events;
  CallRun run = RunModemCall(settings_, "555-0100", document, c.pages, &control, &events);

  ASSERT_EQ(run.result.outcome, CallOutcome::Completed) << run.result.text;
  EXPECT_FALSE(run.modem_silent);
  EXPECT_EQ(run.result.pages_sent, c.pages);
  EXPECT_EQ(run.result.remote_id, "FAR END 1");
  EXPECT_EQ(run.result.bit_rate, c.bit_rate);
  EXPECT_EQ(run.result.ecm, c.ecm);
  EXPECT_EQ(run.modulation, c.modulation);
  // The accounting line's words name the modem, the modulation and ECM.
  EXPECT_NE(run.result.text.find(settings_.device), std::string::npos) << run.result.text;
  EXPECT_NE(run.result.text.find(c.modulation), std::string::npos) << run.result.text;
  EXPECT_NE(run.result.text.find(c.ecm ? ", ECM" : ", no ECM"), std::string::npos) << run.result.text;
  std::vector<std::string> expected = {"dialing"};
  for (unsigned p = 1; p <= c.pages; ++p) expected.push_back("page " + std::to_string(p) + "/" + std::to_string(c.pages));
  EXPECT_EQ(events.Get(), expected);

  vmodem::CallRecord far = LastCall();
  EXPECT_EQ(far.number, "5550100");
  EXPECT_EQ(far.outcome, "completed");
  EXPECT_EQ(far.remote_id, "+1 555 0199");
  ASSERT_FALSE(far.file.empty()) << "nothing was filed by the far end";
  std::vector<Page> sent = DecodePages(document), received = DecodePages(far.file);
  ASSERT_EQ(received.size(), c.pages);
  EXPECT_TRUE(sent == received) << "the pages the far end filed differ from the ones sent";
}

INSTANTIATE_TEST_SUITE_P(
    Modulations, SendTest,
    ::testing::Values(
        SendCase{"V17_Ecm_1", T30_SUPPORT_V17, true, 1, ModemFlow::Rts, "V.17 14400", 14400},
        SendCase{"V17_Ecm_3", T30_SUPPORT_V17, true, 3, ModemFlow::Rts, "V.17 14400", 14400},
        SendCase{"V17_NoEcm_1", T30_SUPPORT_V17, false, 1, ModemFlow::Rts, "V.17 14400", 14400},
        SendCase{"V17_NoEcm_3", T30_SUPPORT_V17, false, 3, ModemFlow::Rts, "V.17 14400", 14400},
        SendCase{"V29_Ecm_1", T30_SUPPORT_V29, true, 1, ModemFlow::Rts, "V.29 9600", 9600},
        SendCase{"V29_Ecm_3", T30_SUPPORT_V29, true, 3, ModemFlow::Rts, "V.29 9600", 9600},
        SendCase{"V29_NoEcm_1", T30_SUPPORT_V29, false, 1, ModemFlow::Rts, "V.29 9600", 9600},
        SendCase{"V29_NoEcm_3", T30_SUPPORT_V29, false, 3, ModemFlow::Rts, "V.29 9600", 9600},
        SendCase{"V27ter_Ecm_1", T30_SUPPORT_V27TER, true, 1, ModemFlow::Rts, "V.27ter 4800", 4800},
        SendCase{"V27ter_Ecm_3", T30_SUPPORT_V27TER, true, 3, ModemFlow::Rts, "V.27ter 4800", 4800},
        SendCase{"V27ter_NoEcm_1", T30_SUPPORT_V27TER, false, 1, ModemFlow::Rts, "V.27ter 4800", 4800},
        SendCase{"V27ter_NoEcm_3", T30_SUPPORT_V27TER, false, 3, ModemFlow::Rts, "V.27ter 4800", 4800},
        // The modem's XOFF, and no flow control at all (the line's rate
        // paces us), must lose no byte either.
        SendCase{"V17_NoEcm_3_XonXoff", T30_SUPPORT_V17, false, 3, ModemFlow::Xon, "V.17 14400", 14400},
        SendCase{"V17_Ecm_3_XonXoff", T30_SUPPORT_V17, true, 3, ModemFlow::Xon, "V.17 14400", 14400},
        SendCase{"V29_NoEcm_3_NoFlowControl", T30_SUPPORT_V29, false, 3, ModemFlow::None, "V.29 9600", 9600}),
    [](const ::testing::TestParamInfo<SendCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tormalin::faxd::testing
