// Two SIP agents in one process, each with its own sofia-sip stack on a
// loopback port: one line calls the other, which answers and files the fax
// in its inbox. Real signalling, real sockets, media in line time (at
// `kSpeed` times real time on both ends, which keeps T.30's timing).
// ctest runs them side by side.
#include <gtest/gtest.h>
#include <spandsp.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faxd/sip/sip.h"
#include "tests/support/port_block.h"
#include "tests/sip/sip_test_support.h"
#include "tests/support/temp_folder.h"

namespace tormalin::faxd {
namespace {

namespace fs = std::filesystem;
using testsip::DecodePages;
using testsip::FreeUdpPort;

// Three times real time: T.30 keeps its timing in line time (the T.38
// terminal paces its packets by line time too: a page still takes its
// 40-odd line seconds), and two dense pages take some 35 s.
constexpr double kSpeed = 3;
// Two dense A4 pages, 40-45 line seconds each at 14,400 bit/s: through a
// whole page a T.38 receiver sends nothing.
const std::string kTwoPages = std::string(TORMALIN_FIXTURES) + "/dense-text.tif";

struct Events {
  std::mutex mutex;
  std::vector<std::string> list;
  void Add(const std::string& e) {
    std::lock_guard lock(mutex);
    list.push_back(e);
  }
  bool Has(const std::string& e) {
    std::lock_guard lock(mutex);
    return std::find(list.begin(), list.end(), e) != list.end();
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

struct Ports {
  unsigned caller_sip = FreeUdpPort(), answerer_sip = FreeUdpPort();
  // 200 ports, 100 a side, in 40000-49999 (the SIP line's other tests keep
  // to other ranges, and the capture has 62000-62199 to itself).
  unsigned media_base = testsupport::ReservePortBlock(40000, 49999, 200);
};

struct Outcome {
  CallResult result;
  SipAnswerResult got;
  std::vector<std::string> sent, received;
};

// Which end stops dead five line seconds into the first page: its line is
// no longer stepped (no packet, no BYE: a cable pulled), until the other
// end has come to its end.
enum class Vanish { None, Caller, Answerer };

// Line seconds, in real time at kSpeed.
std::chrono::steady_clock::duration LineTime(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds / kSpeed));
}

// One call from a line of the caller's agent to a waiting line of the
// answerer's, both run to their end.
Outcome RunCall(const Case& c, const std::string& folder, const Ports& ports, Vanish vanish = Vanish::None,
                const CallFallback& fallback = {}, const std::string& document = kTwoPages, unsigned pages = 2) {
  SipSettings a, b;
  a.listen = "127.0.0.1:" + std::to_string(ports.caller_sip);
  a.proxy = "sip:127.0.0.1:" + std::to_string(ports.answerer_sip);
  a.rtp_low = ports.media_base;
  a.rtp_high = ports.media_base + 99;
  a.t38 = c.caller_t38;
  a.speed = kSpeed;
  b.listen = "127.0.0.1:" + std::to_string(ports.answerer_sip);
  b.rtp_low = ports.media_base + 100;
  b.rtp_high = ports.media_base + 199;
  b.t38 = c.answerer_t38;
  b.speed = kSpeed;
  // 100 ms of playout delay: room for a loaded machine's scheduling.
  a.media.playout_frames = b.media.playout_frames = 5;
  Outcome out;
  std::string error;
  SipAgent* caller = sip_agent_init(a, &error);
  EXPECT_NE(caller, nullptr) << error;
  SipAgent* answerer = sip_agent_init(b, &error);
  EXPECT_NE(answerer, nullptr) << error;
  if (!caller || !answerer) {
    sip_agent_release(caller);
    sip_agent_release(answerer);
    return out;
  }
  Events received;
  CallControl answer_control(1);
  SipAnswer answer;
  sip_answer_init(&answer, answerer, folder + "/inbox", nullptr, "+1 555 0199",
                  SipAnswerHooks{&received, &OnRinging, &OnAnswered, &OnReceiving, nullptr}, &answer_control);
  std::atomic<bool> call_over{false}, answer_over{false};
  std::thread answering([&] {
    std::chrono::steady_clock::time_point gone{};
    while (sip_answer_step(&answer)) {
      if (vanish != Vanish::Answerer) continue;
      if (gone == std::chrono::steady_clock::time_point{} && received.Has("receiving 1"))
        gone = std::chrono::steady_clock::now() + LineTime(5);
      if (gone != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() >= gone) {
        for (int i = 0; i < 3000 && !call_over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        break;
      }
    }
    answer_over = true;
  });

  Events sent;
  CallControl control(1);
  CallRequest request;
  request.job_id = 3;
  request.number = "555 0199";
  request.document = document;
  request.pages = pages;
  request.tsid = "+1 555 0100";
  request.fallback = fallback;
  SipCall call;
  sip_call_init(&call, caller, request, CallHooks{&sent, &OnDialing, &OnPage}, &control);
  std::chrono::steady_clock::time_point gone{};
  while (sip_call_step(&call)) {
    if (vanish != Vanish::Caller) continue;
    if (gone == std::chrono::steady_clock::time_point{} && sent.Has("sending 1/2"))
      gone = std::chrono::steady_clock::now() + LineTime(5);
    if (gone != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() >= gone) {
      for (int i = 0; i < 3000 && !answer_over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      break;
    }
  }
  call_over = true;
  out.result = sip_call_result(&call);
  sip_call_release(&call);
  // The answering end follows the call to its end within moments; one the
  // call never reached (the caller failed before its INVITE) is stopped,
  // so that no test waits on it for ever.
  for (int i = 0; i < 600 && !answer_over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  answer_control.Stop();
  answering.join();
  out.got = sip_answer_result(&answer);
  sip_answer_release(&answer);
  sip_agent_release(caller);
  sip_agent_release(answerer);
  out.sent = sent.list;
  out.received = received.list;
  return out;
}

class SipCallLoopback : public ::testing::TestWithParam<Case> {};

TEST_P(SipCallLoopback, TwoPagesAreFiledPixelIdentical) {
  const Case& c = GetParam();
  tormalin::testsupport::TempFolder folder("sip-call-");
  ASSERT_FALSE(folder.path().empty());
  Outcome o = RunCall(c, folder.path(), Ports{});
  const CallResult& result = o.result;
  const SipAnswerResult& got = o.got;
  const auto& sent = o.sent;
  const auto& received = o.received;

  EXPECT_EQ(result.outcome, CallOutcome::Completed) << result.text;
  EXPECT_EQ(result.t30_code, T30_ERR_OK);
  EXPECT_EQ(result.pages_sent, 2u);
  // Two dense pages at 14,400 bit/s are 80 line seconds and more: a call
  // shorter than that ran its pages faster than the modems they stand for.
  EXPECT_GT(result.line_seconds, 80) << "T.38 or audio not paced in line time";
  EXPECT_EQ(result.remote_id, "+1 555 0199");
  EXPECT_NE(result.text.find(c.modulation), std::string::npos) << result.text;
  EXPECT_EQ(sent, (std::vector<std::string>{"dialing", "sending 1/2", "sending 2/2"}));
  EXPECT_EQ(received, (std::vector<std::string>{"ringing", "answered", "receiving 1", "receiving 2"}));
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

// A retry's fallback on the SIP line, between two agents that both prefer
// T.38: what it leaves out is left out (ECM, the faster modulations, T.38:
// the answering end's re-INVITE to T.38 is refused and the call stays on
// G.711), the dense page still arrives whole, and the result says what
// carried it. On a first attempt it says nothing.
struct FallbackCase {
  const char* name;
  CallFallback fallback;
  const char* words;
  unsigned bit_rate;
  const char* modulation;
};

class SipCallFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(SipCallFallback, CarriesTheDensePageAndSaysHow) {
  const FallbackCase& c = GetParam();
  tormalin::testsupport::TempFolder folder("sip-fallback-");
  ASSERT_FALSE(folder.path().empty());
  const std::string page = folder.path() + "/dense-page-1.tif";
  ASSERT_TRUE(testsip::WriteFirstPage(kTwoPages, page));
  Outcome o = RunCall(Case{c.name, true, true, c.modulation}, folder.path(), Ports{}, Vanish::None, c.fallback, page, 1);
  EXPECT_EQ(o.result.outcome, CallOutcome::Completed) << o.result.text;
  EXPECT_EQ(o.result.fallback, c.words);
  EXPECT_EQ(o.result.bit_rate, c.bit_rate);
  EXPECT_EQ(o.result.ecm, !c.fallback.ecm_off);
  EXPECT_NE(o.result.text.find(c.modulation), std::string::npos) << o.result.text;
  EXPECT_EQ(o.got.outcome, CallOutcome::Completed) << o.got.text;
  EXPECT_EQ(o.got.modulation.rfind(c.modulation, 0), 0u) << o.got.modulation;
  EXPECT_EQ(o.got.bit_rate, c.bit_rate);
  EXPECT_EQ(o.got.ecm, !c.fallback.ecm_off);
  ASSERT_EQ(o.got.pages, 1u);
  EXPECT_TRUE(DecodePages(o.got.tiff) == DecodePages(page)) << "the filed page differs from the sent one";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SipCallFallback,
    ::testing::Values(FallbackCase{"FirstAttempt", CallFallback{}, "", 14400, "T.38"},
                      FallbackCase{"EcmOff", CallFallback{true, 0, false}, "ECM off", 14400, "T.38"},
                      FallbackCase{"OneStepSlower", CallFallback{false, 1, false}, "V.29 9600", 9600, "T.38"},
                      FallbackCase{"FiveStepsSlower", CallFallback{false, 5, false}, "V.27ter 4800", 4800, "T.38"},
                      FallbackCase{"T38Off", CallFallback{false, 0, true}, "G.711", 14400, "G.711"},
                      FallbackCase{"AllThree", CallFallback{true, 4, true}, "ECM off, V.29 9600, G.711", 9600,
                                   "G.711"}),
    [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, SipCallLoopback,
                         ::testing::Values(Case{"T38Preferred", true, true, "T.38"},
                                           Case{"T38Off", false, false, "G.711"},
                                           Case{"OnlyTheCallerPrefersT38", true, false, "G.711"}),
                         [](const auto& row) { return std::string(row.param.name); });

// A far end that stops dead in the first page, with no BYE and no packet
// more: the end left comes to its end by itself, in its own time. The
// sender goes on through the receiver's silence to the end of its page
// and then T.30 gives up waiting for the page's confirmation; a receiver
// left hears silence (G.711) or nothing at all (T.38: after SpanDSP's
// mid-page time-out neither end sends anything) and ends.
struct VanishCase {
  const char* name;
  bool t38;
  Vanish vanish;
};

class SipCallFarEndGone : public ::testing::TestWithParam<VanishCase> {};

TEST_P(SipCallFarEndGone, TheEndLeftEndsTheCallCutOff) {
  const VanishCase& c = GetParam();
  tormalin::testsupport::TempFolder folder("sip-gone-");
  ASSERT_FALSE(folder.path().empty());
  Outcome o = RunCall(Case{c.name, c.t38, c.t38, c.t38 ? "T.38" : "G.711"}, folder.path(), Ports{}, c.vanish);
  if (c.vanish == Vanish::Answerer) {
    EXPECT_EQ(o.result.outcome, CallOutcome::Disconnected) << o.result.text;
    EXPECT_EQ(o.result.pages_sent, 0u);
    EXPECT_NE(o.result.text.find(c.t38 ? "(T.38)" : "(G.711"), std::string::npos) << o.result.text;
    // Through its whole first page (40 line seconds and more) and past it.
    EXPECT_GT(o.result.line_seconds, 50) << o.result.text;
    // T.30's own verdict, which the retry policy reads.
    EXPECT_EQ(o.result.t30_code, T30_ERR_TX_PHDDEAD) << o.result.text;
    EXPECT_EQ(o.got.pages, 0u);
  } else {
    EXPECT_EQ(o.got.outcome, CallOutcome::Disconnected) << o.got.text;
    // T.38: the quiet both ways; G.711: T.30 itself.
    EXPECT_EQ(o.got.text.find("the media stopped arriving") != std::string::npos, c.t38) << o.got.text;
    EXPECT_EQ(o.got.pages, 0u);
    EXPECT_TRUE(o.got.tiff.empty());
    EXPECT_EQ(o.result.pages_sent, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SipCallFarEndGone,
                         ::testing::Values(VanishCase{"T38Receiver", true, Vanish::Answerer},
                                           VanishCase{"T38Sender", true, Vanish::Caller},
                                           VanishCase{"G711Receiver", false, Vanish::Answerer},
                                           VanishCase{"G711Sender", false, Vanish::Caller}),
                         [](const auto& row) { return std::string(row.param.name); });

// How a final refusal of our INVITE ends the call: the far end's answers,
// and those our own stack makes when the network does not answer.
TEST(SipRefusal, EachStatusEndsAsItSays) {
  struct Row {
    int status;
    bool by_our_stack;
    CallOutcome outcome;
    bool outage;
  };
  const Row rows[] = {
      {486, false, CallOutcome::Busy, false},         {600, false, CallOutcome::Busy, false},
      {480, false, CallOutcome::NoAnswer, false},     {408, false, CallOutcome::NoAnswer, false},
      {487, false, CallOutcome::NoAnswer, false},     {404, false, CallOutcome::BadAddress, false},
      {484, false, CallOutcome::BadAddress, false},   {604, false, CallOutcome::BadAddress, false},
      {403, false, CallOutcome::FatalError, false},   {488, false, CallOutcome::FatalError, false},
      {500, false, CallOutcome::FatalError, false},   {503, false, CallOutcome::FatalError, true},
      {603, false, CallOutcome::FatalError, false},   {408, true, CallOutcome::FatalError, true},
      {503, true, CallOutcome::FatalError, true},     {500, true, CallOutcome::FatalError, true},
  };
  for (const Row& row : rows) {
    SipRefusal r = sip_refusal(row.status, "Phrase", row.by_our_stack);
    EXPECT_EQ(r.outcome, row.outcome) << row.status << (row.by_our_stack ? " (ours)" : "");
    EXPECT_EQ(r.network_outage, row.outage) << row.status << (row.by_our_stack ? " (ours)" : "");
    EXPECT_EQ(r.text.rfind("SIP " + std::to_string(row.status) + " Phrase", 0), 0u) << r.text;
    EXPECT_EQ(r.text.find("our own SIP stack") != std::string::npos, row.by_our_stack) << r.text;
  }
}

// How an answered call ends: a BYE, lost media or a stop that cut T.30
// short names the call's end; a T.30 that had already failed for a reason
// of its own keeps it, whatever followed (our DCN makes the far end hang up).
TEST(SipCallEnding, TheReasonIsT30sUnlessItWasCutShort) {
  struct Row {
    const char* name;
    SipCallEnding facts;
    CallOutcome outcome;
    const char* text;
  };
  const char* kDropped = "The call dropped prematurely";
  const Row rows[] = {
      {"sent", {.t30_code = T30_ERR_OK, .t30_text = "OK", .answered_as_fax = true}, CallOutcome::Completed, "OK"},
      {"BYE in a page",
       {.far_hung_up = true, .t30_code = T30_ERR_CALLDROPPED, .t30_text = kDropped, .answered_as_fax = true},
       CallOutcome::Disconnected, "the far end hung up (BYE)"},
      {"BYE after T.30 gave up",
       {.far_hung_up = true, .t30_code = T30_ERR_TX_PHDDEAD, .t30_text = "No response", .answered_as_fax = true},
       CallOutcome::Disconnected, "No response"},
      {"BYE after a failed training",
       {.far_hung_up = true, .t30_code = T30_ERR_CANNOT_TRAIN, .t30_text = "Cannot train", .answered_as_fax = true},
       CallOutcome::FatalError, "Cannot train"},
      {"BYE before any T.30", {.far_hung_up = true, .t30_code = T30_ERR_CALLDROPPED, .t30_text = kDropped},
       CallOutcome::NoAnswer, "the far end hung up (BYE)"},
      {"no media", {.no_media = true, .t30_code = T30_ERR_CALLDROPPED, .t30_text = kDropped}, CallOutcome::NoAnswer,
       "answered, but by no fax machine (no media came)"},
      {"media lost",
       {.media_lost = true, .t30_code = T30_ERR_CALLDROPPED, .t30_text = kDropped, .answered_as_fax = true},
       CallOutcome::Disconnected, "the media stopped arriving"},
      {"media without a DIS in T1",
       {.t30_code = T30_ERR_CALLDROPPED, .t30_text = kDropped, .no_signal_seconds = 35}, CallOutcome::NoAnswer,
       "answered, but by no fax machine (no DIS in 35 s of media, T.30's T1)"},
      {"stopped",
       {.stopped = true,
        .far_hung_up = true,
        .t30_code = T30_ERR_CALLDROPPED,
        .t30_text = kDropped,
        .answered_as_fax = true},
       CallOutcome::Stopped, "the call was stopped"},
  };
  for (const Row& row : rows) {
    SipCallEnd end = sip_call_ending(row.facts);
    EXPECT_EQ(end.outcome, row.outcome) << row.name;
    EXPECT_EQ(end.text, row.text) << row.name;
  }
}

// A trunk that cannot be reached: nothing listens at the proxy's port (the
// kernel says so), or something there never answers (our stack's own
// time-out, 32 s). Either is a passing outage, not a refusal.
struct UnreachableCase {
  const char* name;
  bool silent;  // a socket that takes the INVITEs and never answers
};

class SipUnreachableTrunk : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(SipUnreachableTrunk, IsAPassingOutage) {
  const UnreachableCase& c = GetParam();
  unsigned trunk = FreeUdpPort();
  int holder = -1;
  if (c.silent) {
    holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(trunk));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  }
  SipSettings s;
  s.listen = "127.0.0.1:" + std::to_string(FreeUdpPort());
  s.proxy = "sip:127.0.0.1:" + std::to_string(trunk);
  s.rtp_low = Ports{}.media_base;
  s.rtp_high = s.rtp_low + 99;
  std::string error;
  SipAgent* agent = sip_agent_init(s, &error);
  ASSERT_NE(agent, nullptr) << error;
  CallControl control(1);
  CallRequest request;
  request.number = "5550199";
  request.document = kTwoPages;
  request.pages = 2;
  CallResult result = testsip::CallToItsEnd(agent, request, &control);
  sip_agent_release(agent);
  if (holder >= 0) ::close(holder);
  EXPECT_TRUE(result.network_outage) << result.text;
  EXPECT_EQ(result.outcome, CallOutcome::FatalError) << result.text;
  EXPECT_NE(result.text.find("our own SIP stack"), std::string::npos) << result.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, SipUnreachableTrunk,
                         ::testing::Values(UnreachableCase{"NothingListens", false},
                                           UnreachableCase{"NothingAnswers", true}),
                         [](const auto& row) { return std::string(row.param.name); });

const std::string kScenarios = TORMALIN_SCENARIOS;

// sipp answers our call and sends no media at all: answered by no fax
// machine, and the line hangs up by itself after the media time-out.
TEST(SippFarEndWithoutMedia, EndsAsNoFaxMachine) {
  if (!testsip::HaveSipp()) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  tormalin::testsupport::TempFolder folder("sipp-no-media-");
  unsigned sipp_port = FreeUdpPort(), our_port = FreeUdpPort();
  Ports ports;
  testsip::SippRun sipp;
  ASSERT_TRUE(sipp.Start(kScenarios + "/answer-without-media.xml", sipp_port, ports.media_base + 150, folder.path(),
                         {}, {}))
      << "sipp did not start";
  SipSettings s;
  s.listen = "127.0.0.1:" + std::to_string(our_port);
  s.proxy = "sip:127.0.0.1:" + std::to_string(sipp_port);
  s.rtp_low = ports.media_base;
  s.rtp_high = ports.media_base + 99;
  s.t38 = false;
  std::string error;
  SipAgent* agent = sip_agent_init(s, &error);
  ASSERT_NE(agent, nullptr) << error;
  CallControl control(1);
  CallRequest request;
  request.number = "5550123";
  request.document = kTwoPages;
  request.pages = 2;
  CallResult result = testsip::CallToItsEnd(agent, request, &control);
  sip_agent_release(agent);

  EXPECT_EQ(result.outcome, CallOutcome::NoAnswer) << result.text;
  EXPECT_TRUE(result.not_fax) << result.text;
  EXPECT_FALSE(result.network_outage);
  EXPECT_NE(result.text.find("no fax machine (no media came)"), std::string::npos) << result.text;
  EXPECT_EQ(sipp.Wait(), 0) << "sipp's scenario failed; see " << folder.path() << "/sipp-errors.log";
}

// Five seconds of a voice's pitch and syllables in raw A-law, for sipp to
// loop.
std::string WriteVoice(const std::string& folder) {
  const std::string voice = folder + "/voice.pcma";
  std::ofstream out(voice, std::ios::binary);
  for (int i = 0; i < 5 * 8000; ++i) {
    double t = i / 8000.0;
    double syllables = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
    double pitch = 140 + 30 * std::sin(2 * M_PI * 0.7 * t);
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * pitch * h * t) / h;
    out.put(static_cast<char>(linear_to_alaw(static_cast<int>(4000 * syllables * v))));
  }
  return voice;
}

// sipp answers with one port in its SDP and sends its audio from another,
// as a far end behind a NAT without SIP help does. The call takes that
// audio in (it does not end for want of media), and the service's log
// says once where the media comes from. Stopped once the media time-out
// has long passed: the audio is no fax.
TEST(SippFarEndMediaElsewhere, IsTakenFromWhereItComes) {
  if (!testsip::HaveSipp()) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  tormalin::testsupport::TempFolder folder("sipp-elsewhere-");
  const std::string voice = WriteVoice(folder.path());
  unsigned sipp_port = FreeUdpPort(), our_port = FreeUdpPort(), announced = FreeUdpPort();
  Ports ports;
  const unsigned sipp_media = ports.media_base + 150;
  testsip::SippRun sipp;
  ASSERT_TRUE(sipp.Start(kScenarios + "/answer-media-elsewhere.xml", sipp_port, sipp_media, folder.path(),
                         {{"ANNOUNCED", std::to_string(announced)}, {"VOICE", voice}}, {}))
      << "sipp did not start";
  Log log;
  ASSERT_TRUE(log.Open(folder.path() + "/faxd.log"));
  SipSettings s;
  s.listen = "127.0.0.1:" + std::to_string(our_port);
  s.proxy = "sip:127.0.0.1:" + std::to_string(sipp_port);
  s.rtp_low = ports.media_base;
  s.rtp_high = ports.media_base + 99;
  s.t38 = false;
  s.log = &log;
  std::string error;
  SipAgent* agent = sip_agent_init(s, &error);
  ASSERT_NE(agent, nullptr) << error;
  CallControl control(1);
  CallRequest request;
  request.job_id = 12;
  request.number = "5550123";
  request.document = kTwoPages;
  request.pages = 2;
  auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  CallResult result =
      testsip::CallToItsEnd(agent, request, &control, [&] { return std::chrono::steady_clock::now() >= stop_at; });
  sip_agent_release(agent);

  EXPECT_EQ(result.outcome, CallOutcome::Stopped) << result.text;
  EXPECT_EQ(sipp.Wait(), 0) << "sipp's scenario failed; see " << folder.path() << "/sipp-errors.log";
  std::ifstream in(folder.path() + "/faxd.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string line = "SIP job 12 to 5550123: the far end's RTP comes from 127.0.0.1:" +
                           std::to_string(sipp_media) + ", not 127.0.0.1:" + std::to_string(announced) +
                           " as its SDP said: ours goes there\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << "said more than once: " << text;
}

// A voice caller (sipp playing speech-like audio, never a fax signal)
// calls a waiting line: no fax came, and the answer says so.
TEST(SippVoiceCaller, IsNoFax) {
  if (!testsip::HaveSipp()) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  tormalin::testsupport::TempFolder folder("sipp-voice-");
  const std::string voice = WriteVoice(folder.path());
  unsigned sipp_port = FreeUdpPort(), our_port = FreeUdpPort();
  Ports ports;
  SipSettings s;
  s.listen = "127.0.0.1:" + std::to_string(our_port);
  s.rtp_low = ports.media_base;
  s.rtp_high = ports.media_base + 99;
  s.t38 = false;
  std::string error;
  SipAgent* agent = sip_agent_init(s, &error);
  ASSERT_NE(agent, nullptr) << error;
  Events events;
  CallControl control(1);
  SipAnswer answer;
  sip_answer_init(&answer, agent, folder.path() + "/inbox", nullptr, "+1 555 0199",
                  SipAnswerHooks{&events, &OnRinging, &OnAnswered, &OnReceiving, nullptr}, &control);
  testsip::SippRun sipp;
  ASSERT_TRUE(sipp.Start(kScenarios + "/voice-caller.xml", sipp_port, ports.media_base + 150, folder.path(),
                         {{"VOICE", voice}}, {"-s", "5550199", "127.0.0.1:" + std::to_string(our_port)}))
      << "sipp did not start";
  while (sip_answer_step(&answer)) {
  }
  SipAnswerResult got = sip_answer_result(&answer);
  sip_answer_release(&answer);
  sip_agent_release(agent);

  EXPECT_TRUE(got.answered);
  EXPECT_TRUE(got.not_fax) << got.text;
  EXPECT_EQ(got.outcome, CallOutcome::NoAnswer) << got.text;
  EXPECT_NE(got.text.find("the caller sent no fax: "), std::string::npos) << got.text;
  EXPECT_EQ(got.text.find("no media"), std::string::npos) << got.text;
  EXPECT_EQ(got.caller_id, "5550123");
  EXPECT_EQ(got.pages, 0u);
  EXPECT_TRUE(got.tiff.empty());
  EXPECT_EQ(events.list, (std::vector<std::string>{"ringing", "answered"}));
  EXPECT_EQ(sipp.Wait(), 0) << "sipp's scenario failed; see " << folder.path() << "/sipp-errors.log";
}

// A T.38 call as a protocol analyser of another make sees it: captured on
// the loopback device (dumpcap) and decoded by tshark, SIP on the agents'
// ports and UDPTL as the SDP announced it. Every packet must decode, and
// the T.38 ones must be there. Skipped where capturing is not allowed.
TEST(SipCapture, AT38CallDecodesWithoutAMalformedPacket) {
  if (std::system("command -v dumpcap >/dev/null 2>&1 && command -v tshark >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tshark is not installed";
  tormalin::testsupport::TempFolder folder("sip-capture-");
  Ports ports;
  ports.media_base = 62000;
  testsip::Capture capture;
  if (!capture.Start(folder.path(), {ports.caller_sip, ports.answerer_sip},
                     {{ports.media_base, ports.media_base + 199}})) {
    if (capture.dumpcap_ended) GTEST_SKIP() << "dumpcap cannot capture here: " << testsip::ReadAll(capture.log);
    FAIL() << "dumpcap did not begin capturing";
  }
  Outcome o = RunCall(Case{"T38", true, true, "T.38"}, folder.path(), ports);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.Stop();
  ASSERT_EQ(o.result.outcome, CallOutcome::Completed) << o.result.text;
  EXPECT_GT(capture.Count("sip.Method == \"INVITE\""), 1) << "the INVITE and the re-INVITE";
  EXPECT_GT(capture.Count("sdp.media.media == \"image\""), 1);
  EXPECT_GT(capture.Count("t38"), 100) << "UDPTL packets decoded as T.38";
  EXPECT_EQ(capture.Packets("_ws.malformed || _ws.expert.severity >= \"error\""), "");
  EXPECT_EQ(capture.Packets("udptl && !t38"), "") << "UDPTL whose payload is not T.38";
}

}  // namespace
}  // namespace tormalin::faxd
