// Two SIP agents in one process, each with its own sofia-sip stack on a
// loopback port: one line calls the other, which answers and files the fax
// in its inbox. Real signalling, real sockets, media in line time (at
// `kSpeed` times real time on both ends, which keeps T.30's timing).
#include <gtest/gtest.h>
#include <spandsp.h>
#include <tiffio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faxd/sip/sip.h"
#include "tests/sip/sip_test_support.h"
#include "tests/support/temp_folder.h"

namespace tormalin::faxd {
namespace {

namespace fs = std::filesystem;
using testsip::DecodePages;
using testsip::FreeUdpPort;

constexpr double kSpeed = 4;
const std::string kTwoPages = std::string(TORMALIN_FIXTURES) + "/fax-ready.tif";

struct Events {
  std::mutex mutex;
  std::vector<std::string> list;
  void Add(const std::string& e) {
    std::lock_guard lock(mutex);
    list.push_back(e);
  }
};

void OnDialing(void* user) { static_cast<Events*>(user)->Add("dialing"); }
void OnPage(void* user, unsigned page, unsigned total) {
  static_cast<Events*>(user)->Add("sending " + std::to_string(page) + "/" + std::to_string(total));
}
void OnRinging(void* user) { static_cast<Events*>(user)->Add("ringing"); }
void OnAnswered(void* user) { static_cast<Events*>(user)->Add("answered"); }
void OnReceiving(void* user, unsigned page) { static_cast<Events*>(user)->Add("receiving " + std::to_string(page)); }

struct Case {
  const char* name;
  bool caller_t38, answerer_t38;
  const char* modulation;
};

class SipCallLoopback : public ::testing::TestWithParam<Case> {};

TEST_P(SipCallLoopback, TwoPagesAreFiledPixelIdentical) {
  const Case& c = GetParam();
  tormalin::testsupport::TempFolder folder("sip-call-");
  ASSERT_FALSE(folder.path().empty());
  unsigned a_port = FreeUdpPort(), b_port = FreeUdpPort();
  unsigned base = 40000 + (static_cast<unsigned>(::getpid()) % 100) * 200;

  SipSettings a, b;
  a.listen = "127.0.0.1:" + std::to_string(a_port);
  a.proxy = "sip:127.0.0.1:" + std::to_string(b_port);
  a.rtp_low = base;
  a.rtp_high = base + 99;
  a.t38 = c.caller_t38;
  a.speed = kSpeed;
  b.listen = "127.0.0.1:" + std::to_string(b_port);
  b.rtp_low = base + 100;
  b.rtp_high = base + 199;
  b.t38 = c.answerer_t38;
  b.speed = kSpeed;
  std::string error;
  SipAgent* caller = sip_agent_init(a, &error);
  ASSERT_NE(caller, nullptr) << error;
  SipAgent* answerer = sip_agent_init(b, &error);
  ASSERT_NE(answerer, nullptr) << error;

  Events received;
  CallControl answer_control(1);
  SipAnswer answer;
  sip_answer_init(&answer, answerer, folder.path() + "/inbox", "+1 555 0199",
                  SipAnswerHooks{&received, &OnRinging, &OnAnswered, &OnReceiving, nullptr}, &answer_control);
  std::thread answering([&] {
    while (sip_answer_step(&answer)) {
    }
  });

  Events sent;
  CallControl control(1);
  CallRequest request;
  request.job_id = 3;
  request.number = "555 0199";
  request.document = kTwoPages;
  request.pages = 2;
  request.tsid = "+1 555 0100";
  SipCall call;
  sip_call_init(&call, caller, request, CallHooks{&sent, &OnDialing, &OnPage}, &control);
  while (sip_call_step(&call)) {
  }
  CallResult result = sip_call_result(&call);
  sip_call_release(&call);
  answering.join();
  SipAnswerResult got = sip_answer_result(&answer);
  sip_answer_release(&answer);
  sip_agent_release(caller);
  sip_agent_release(answerer);

  EXPECT_EQ(result.outcome, CallOutcome::Completed) << result.text;
  EXPECT_EQ(result.pages_sent, 2u);
  EXPECT_EQ(result.remote_id, "+1 555 0199");
  EXPECT_NE(result.text.find(c.modulation), std::string::npos) << result.text;
  EXPECT_EQ(sent.list, (std::vector<std::string>{"dialing", "sending 1/2", "sending 2/2"}));
  EXPECT_EQ(received.list, (std::vector<std::string>{"ringing", "answered", "receiving 1", "receiving 2"}));
  EXPECT_EQ(got.outcome, CallOutcome::Completed) << got.text;
  EXPECT_EQ(got.caller_id, "tormalin");
  EXPECT_EQ(got.remote_id, "+1 555 0100");
  EXPECT_EQ(got.modulation.rfind(c.modulation, 0), 0u) << got.modulation;
  ASSERT_EQ(got.pages, 2u);
  ASSERT_FALSE(got.tiff.empty());
  EXPECT_EQ(fs::path(got.tiff).parent_path(), fs::path(folder.path()) / "inbox" / "received");
  auto pages = DecodePages(got.tiff);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_TRUE(pages == DecodePages(kTwoPages)) << "the filed pages differ from the sent ones";
  std::ifstream info(got.info);
  std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("remote_id: +1 555 0100\n"), std::string::npos) << text;
  EXPECT_NE(text.find("pages: 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("line: sip\n"), std::string::npos) << text;
  // Nothing is left half-filed.
  for (const auto& entry : fs::directory_iterator(fs::path(folder.path()) / "inbox" / "received"))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Cases, SipCallLoopback,
                         ::testing::Values(Case{"T38Preferred", true, true, "T.38"},
                                           Case{"T38Off", false, false, "G.711"},
                                           Case{"OnlyTheCallerPrefersT38", true, false, "G.711"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tormalin::faxd
