// The virtual modem spoken to by hand, as a Class 1 program would: dial
// results, incoming calls, flow control of page data, hang-ups and a modem
// that stops answering.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "tests/modem/modem_test_support.h"

namespace tormalin::vmodem::testing {
namespace {

constexpr char kDle = 0x10, kEtx = 0x03, kXon = 0x11, kXoff = 0x13;

// Opens the port and puts the modem in fax class 1 with the given S7.
void Ready(Port* port, const std::string& path, int s7 = 60) {
  ASSERT_TRUE(port->Open(path)) << path;
  port->Command("ATE0");
  ASSERT_TRUE(port->Expect("OK", 2));
  port->Command("AT+FCLASS=1");
  ASSERT_TRUE(port->Expect("OK", 2));
  port->Command("ATS7=" + std::to_string(s7));
  ASSERT_TRUE(port->Expect("OK", 2));
}

using AtTest = ModemTest;

TEST_F(AtTest, DialResultsAsTheModemWordsThem) {
  struct Case {
    const char* far_end;
    const char* result;
    const char* outcome;
  } cases[] = {
      {"busy", "BUSY", "busy"},
      {"no-dialtone", "NO DIALTONE", "no dial tone"},
      {"no-answer,after=1", "NO ANSWER", "no answer"},
      // A voice answers but never a fax: the modem gives up after S7.
      {"voice:speech,answer-after=0.5", "NO CARRIER", "answered"},
      {"voice:silence,answer-after=0.5", "NO CARRIER", "answered"},
  };
  int number = 5551000;
  for (const auto& c : cases) Route(std::to_string(number++), c.far_end);
  StartModem();
  Port port;
  Ready(&port, options_.path, 3);
  number = 5551000;
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.far_end);
    port.Command("ATDT" + std::to_string(number++));
    ASSERT_TRUE(port.Expect(std::string("\r\n") + c.result + "\r\n", 10)) << port.seen();
    ASSERT_TRUE(WaitForCalls(modem_, ++calls, 5));
    CallRecord call = Calls(modem_).back();
    EXPECT_EQ(call.outcome, c.outcome);
    EXPECT_EQ(call.number, std::to_string(number - 1));
    EXPECT_EQ(port.ReadFor(0.3).find("CONNECT"), std::string::npos);
    port.Command("AT");
    EXPECT_TRUE(port.Expect("OK", 2)) << "the modem is back in command mode";
  }
}

TEST_F(AtTest, IncomingCallRingsWithCallerIdUntilAnswered) {
  options_.ring_interval = 1;
  StartModem();
  Port port;
  Ready(&port, options_.path);
  port.Command("AT+VCID=1");
  ASSERT_TRUE(port.Expect("OK", 2));
  ASSERT_TRUE(CallIn(modem_, 0, Far("fax-send:" + kFixture + ",caller=5557777")));
  ASSERT_TRUE(port.Expect("NMBR=5557777", 3)) << port.seen();
  ASSERT_TRUE(port.Expect("RING", 3));
  ASSERT_TRUE(port.Expect("RING", 3)) << "RING repeats while nobody answers";
  port.Command("ATA");
  // CED, then the answering side's first frame is the program's to send.
  ASSERT_TRUE(port.Expect("CONNECT", 8)) << port.seen();
  port.Close();
  ASSERT_TRUE(WaitForCalls(modem_, 1, 5));
  CallRecord call = Calls(modem_)[0];
  EXPECT_TRUE(call.incoming);
  EXPECT_EQ(call.number, "5557777");
  EXPECT_EQ(call.ended, "the program closed the port");
}

// Bits in the order the modem sends them (least significant first), so a
// stream received at any bit offset can be searched for what was sent.
bool HoldsAtSomeBitOffset(const std::string& received, const std::string& sent) {
  std::vector<int> bits;
  for (unsigned char c : received)
    for (int b = 0; b < 8; ++b) bits.push_back((c >> b) & 1);
  for (int offset = 0; offset < 8; ++offset) {
    std::string bytes;
    for (std::size_t i = offset; i + 8 <= bits.size(); i += 8) {
      int v = 0;
      for (int b = 0; b < 8; ++b) v |= bits[i + b] << b;
      bytes.push_back(static_cast<char>(v));
    }
    if (bytes.find(sent) != std::string::npos) return true;
  }
  return false;
}

std::string Unstuff(const std::string& data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == kDle && i + 1 < data.size()) {
      if (data[i + 1] == kEtx) break;
      out.push_back(data[++i]);
    } else {
      out.push_back(data[i]);
    }
  }
  return out;
}

struct FlowCase {
  const char* name;
  const char* setting;     // the AT command that picks the flow control
  bool xon_xoff_expected;  // the modem paces the program with XOFF/XON
};
void PrintTo(const FlowCase& row, std::ostream* out) { *out << row.name; }

class PageDataFlow : public ModemTest, public ::testing::WithParamInterface<FlowCase> {};

// The sending program floods the modem with more page data than T.31
// buffers; the modem holds it back and the other modem of the pair
// receives every byte.
TEST_P(PageDataFlow, FloodedPageDataArrivesWhole) {
  options_.pair_path = dir_ + "/ttyFAX1";
  StartModem();
  Port a, b;
  Ready(&a, options_.path);
  Ready(&b, options_.pair_path);
  a.Command(GetParam().setting);
  ASSERT_TRUE(a.Expect("OK", 2));

  a.Command("ATD5550002");
  ASSERT_TRUE(b.Expect("RING", 3));
  b.Command("ATA");
  ASSERT_TRUE(b.Expect("CONNECT", 8)) << b.seen();
  // The answering side's DIS-like final frame, so that both come to the
  // page-data exchange as a real session would.
  b.Send(std::string("\xff\x13\x80\x00\x46\x1f", 6) + kDle + kEtx);
  ASSERT_TRUE(b.Expect("OK", 5));
  b.Command("AT+FRM=145");
  ASSERT_TRUE(a.Expect("CONNECT", 5)) << a.seen();
  ASSERT_TRUE(a.Expect("OK", 5)) << a.seen();

  // 12 KB: three times T.31's buffer, about 7 s at 14400 bit/s (V.17 with
  // long training: the receiver has not trained on this carrier before).
  std::mt19937 random(7);
  std::string data(12000, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  std::string stuffed;
  for (char c : data) {
    if (c == kDle) stuffed.push_back(kDle);
    stuffed.push_back(c);
  }
  a.Command("AT+FTM=145");
  ASSERT_TRUE(a.Expect("CONNECT", 3));
  ASSERT_TRUE(b.Expect("CONNECT", 5)) << "the receiver trains on the page carrier";
  a.Send(stuffed + kDle + kEtx);
  std::string to_sender, to_receiver;
  ASSERT_TRUE(a.Expect("OK", 30, &to_sender)) << "the modem sent the data and said so";
  ASSERT_TRUE(b.Expect("NO CARRIER", 5, &to_receiver));

  EXPECT_EQ(to_sender.find(kXoff) != std::string::npos, GetParam().xon_xoff_expected);
  EXPECT_EQ(to_sender.find(kXon) != std::string::npos, GetParam().xon_xoff_expected);
  EXPECT_TRUE(HoldsAtSomeBitOffset(Unstuff(to_receiver), data)) << "page data was lost or changed on the way";
}

INSTANTIATE_TEST_SUITE_P(Modes, PageDataFlow,
                         ::testing::Values(FlowCase{"XonXoff", "AT&K4", true}, FlowCase{"RtsCts", "AT&K3", false}),
                         [](const ::testing::TestParamInfo<FlowCase>& row) { return std::string(row.param.name); });

void SetSpeed(Port* port, speed_t speed) {
  termios tio{};
  tcgetattr(port->fd(), &tio);
  cfsetospeed(&tio, speed);
  cfsetispeed(&tio, speed);
  tcsetattr(port->fd(), TCSANOW, &tio);
}

TEST_F(AtTest, EachWayOfHangingUpEndsTheCall) {
  struct Case {
    const char* name;
    void (*hang_up)(Port*);
    const char* ended;
  } cases[] = {
      {"ATH", [](Port* p) {
         p->Send("\x18");  // stops the modem waiting for the far end's frames
         ASSERT_TRUE(p->Expect("OK", 10));
         p->Command("ATH");
         ASSERT_TRUE(p->Expect("OK", 10));
       }, "the program hung up"},
      {"DTR", [](Port* p) {
         SetSpeed(p, B0);
         ASSERT_TRUE(p->Expect("NO CARRIER", 10)) << p->seen();
         SetSpeed(p, B19200);
         p->Command("AT");
         ASSERT_TRUE(p->Expect("OK", 10)) << "with AT&D2 the modem stays in command mode";
       }, "DTR dropped"},
      {"close", [](Port* p) { p->Close(); }, "the program closed the port"},
  };
  Route("5551000", "voice,answer-after=0.2");
  StartModem();
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Port port;
    Ready(&port, options_.path);
    port.Command("ATD5551000");
    // The voice has answered (after 0.2 s; more room on a loaded machine);
    // the modem listens for a fax that never comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    c.hang_up(&port);
    ASSERT_TRUE(WaitForCalls(modem_, ++calls, 15));
    EXPECT_EQ(Calls(modem_).back().ended, c.ended);
    EXPECT_EQ(Calls(modem_).back().outcome, "answered");
  }
}

TEST_F(AtTest, TheOtherModemHangingUpGivesNoCarrier) {
  options_.pair_path = dir_ + "/ttyFAX1";
  StartModem();
  Port a, b;
  Ready(&a, options_.path);
  Ready(&b, options_.pair_path);
  a.Command("ATD5550002");
  ASSERT_TRUE(b.Expect("RING", 3));
  b.Command("ATA");
  ASSERT_TRUE(b.Expect("CONNECT", 8));
  b.Close();
  ASSERT_TRUE(a.Expect("NO CARRIER", 4)) << a.seen();
  ASSERT_TRUE(WaitForCalls(modem_, 2, 3));
  auto calls = Calls(modem_);
  EXPECT_EQ(calls[0].port, 1);
  EXPECT_EQ(calls[0].ended, "the program closed the port");
  EXPECT_EQ(calls[1].port, 0);
  EXPECT_EQ(calls[1].ended, "the far end hung up");
  a.Command("AT");
  EXPECT_TRUE(a.Expect("OK", 2));
}

TEST_F(AtTest, SilentModemAnswersNothingUntilItComesBackReset) {
  struct Case {
    const char* name;
    int after_commands;
    const char* on;
    double seconds;       // 0: brought back by SetSilent
    const char* trigger;  // the command line it goes silent at
  } cases[] = {
      {"after two commands", 2, "", 0, "AT+FCLASS=1"},
      {"at a command, for 2 s", 0, "AT+FTH", 2, "AT+FTH=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = options_;
    options.silent_after_commands = c.after_commands;
    options.silent_on = c.on;
    options.silent_seconds = c.seconds;
    std::string error;
    Modem* modem = Init(options, &error);
    ASSERT_NE(modem, nullptr) << error;
    ASSERT_TRUE(Start(modem, &error));
    Port port;
    ASSERT_TRUE(port.Open(options.path));
    port.Command("ATE0");
    ASSERT_TRUE(port.Expect("OK\r\n", 2));
    port.Command("ATS0=0");
    ASSERT_TRUE(port.Expect("OK\r\n", 2));
    port.Command(c.trigger);
    EXPECT_EQ(port.ReadFor(1), "") << "a silent modem said something";
    port.Command("AT");
    EXPECT_EQ(port.ReadFor(0.5), "");
    if (c.seconds == 0) SetSilent(modem, 0, false);
    // Back from power-on: echo is on again.
    bool back = false;
    for (int i = 0; i < 10 && !back; ++i) {
      port.Command("AT");
      back = port.Expect("AT\r\r\nOK\r\n", 0.5);
    }
    EXPECT_TRUE(back) << "the modem did not come back reset: " << port.seen();
    port.Close();
    Release(modem);
  }
}

}  // namespace
}  // namespace tormalin::vmodem::testing
