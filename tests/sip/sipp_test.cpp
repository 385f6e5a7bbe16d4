// The SIP line against a far end of another make: sipp (SIPp) runs a UAS
// scenario on loopback and our line calls it. Each scenario must end the
// call with the right outcome, and sipp must be satisfied with what we
// sent (its exit status).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spandsp.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "faxd/log/log.h"
#include "faxd/sip/fax_media.h"
#include "faxd/sip/sip.h"
#include "tests/support/port_block.h"
#include "tests/sip/sip_test_support.h"
#include "tests/support/temp_folder.h"

namespace tormalin::faxd {
namespace {

using testsip::Capture;
using testsip::ReadAll;

const std::string kScenarios = std::string(TORMALIN_SCENARIOS);
const std::string kTwoPages = std::string(TORMALIN_FIXTURES) + "/fax-ready.tif";
// The line's test document: two dense A4 pages, 40-45 s each at 14,400 bit/s.
const std::string kDense = std::string(TORMALIN_FIXTURES) + "/dense-text.tif";

// A suite of cases with sipp as the far end, skipped where sipp is not
// installed.
template <typename Row>
class SippSuite : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    if (!testsip::HaveSipp()) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  }
};

struct Case {
  const char* name;
  const char* scenario;
  int status;                     // refuse.xml: the final answer
  const char* phrase;
  CallOutcome outcome;
  const char* text;               // found in the result's text
  const char* challenge = "";     // unanswered-challenge.xml: the challenge's header
};

class SippFarEnd : public SippSuite<Case> {};

TEST_P(SippFarEnd, EndsWithTheRightOutcome) {
  const Case& c = GetParam();
  tormalin::testsupport::TempFolder folder("sipp-");
  unsigned sipp_port = testsip::FreeUdpPort(), our_port = testsip::FreeUdpPort();
  testsip::SippRun sipp;
  sipp.timeout = "40s";
  std::vector<std::pair<std::string, std::string>> fill;
  if (c.status) fill.push_back({"STATUS PHRASE", std::to_string(c.status) + " " + c.phrase});
  if (*c.challenge) fill.push_back({"CHALLENGE", c.challenge});
  ASSERT_TRUE(sipp.Start(kScenarios + "/" + c.scenario, sipp_port, 0, folder.path(), fill, {}))
      << "sipp did not start";

  SipSettings s;
  s.listen = "127.0.0.1:" + std::to_string(our_port);
  s.proxy = "sip:127.0.0.1:" + std::to_string(sipp_port);
  s.account = "sip:fax@tormalin.test";
  s.password = "s3cret";
  unsigned base = testsupport::ReservePortBlock(50000, 59999, 100);
  s.rtp_low = base;
  s.rtp_high = base + 99;
  s.ring_seconds = 3;
  std::string error;
  SipAgent* agent = sip_agent_init(s, &error);
  ASSERT_NE(agent, nullptr) << error;
  CallControl control(1);
  CallRequest request;
  request.job_id = 1;
  request.number = "+1 (555) 0123";
  request.document = kTwoPages;
  request.pages = 2;
  request.tsid = "Tormalin";
  CallResult result = testsip::CallToItsEnd(agent, request, &control);
  sip_agent_release(agent);

  EXPECT_EQ(static_cast<int>(result.outcome), static_cast<int>(c.outcome)) << result.text;
  EXPECT_NE(result.text.find(c.text), std::string::npos) << result.text;
  EXPECT_EQ(sipp.Wait(), 0) << "sipp's scenario failed; see " << folder.path() << "/sipp-errors.log";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SippFarEnd,
    ::testing::Values(
        Case{"Busy486", "refuse.xml", 486, "Busy Here", CallOutcome::Busy,
             "SIP 486"},
        Case{"Busy600", "refuse.xml", 600, "Busy Everywhere",
             CallOutcome::Busy, "SIP 600"},
        Case{"NotFound404", "refuse.xml", 404, "Not Found",
             CallOutcome::BadAddress, "SIP 404"},
        Case{"Unavailable480", "refuse.xml", 480, "Temporarily Unavailable",
             CallOutcome::NoAnswer, "SIP 480"},
        Case{"ServerError503", "refuse.xml", 503, "Service Unavailable",
             CallOutcome::FatalError, "SIP 503"},
        Case{"RingingWithoutAnswer", "ring-forever.xml", 0, "", CallOutcome::NoAnswer, "CANCEL"},
        Case{"DigestChallenge", "challenge.xml", 0, "", CallOutcome::Busy, "SIP 486"},
        // Never the password in Base64, and no digest for a realm the
        // challenger picks (it could crack it offline): the call ends with
        // the challenge as its answer.
        Case{"BasicChallengeUnanswered", "unanswered-challenge.xml", 401, "Unauthorized", CallOutcome::FatalError,
             "SIP 401", "WWW-Authenticate: Basic realm=\"tormalin.test\""},
        Case{"BasicProxyChallengeUnanswered", "unanswered-challenge.xml", 407, "Proxy Authentication Required",
             CallOutcome::FatalError, "SIP 407", "Proxy-Authenticate: Basic realm=\"tormalin.test\""},
        Case{"DigestOfAForeignRealmUnanswered", "unanswered-challenge.xml", 401, "Unauthorized",
             CallOutcome::FatalError, "SIP 401",
             "WWW-Authenticate: Digest realm=\"collector.example\", nonce=\"4b1f2c3d5e6f\", algorithm=MD5"},
        Case{"T38ReinviteFromTheFarEnd", "t38-reinvite.xml", 0, "", CallOutcome::NoAnswer, "(T.38)"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Real faxes with sipp as the far end's signalling ----
//
// sipp speaks for the far end; its media is a SpanDSP fax terminal of the
// test's own (faxd/sip/fax_media.h) on the port the scenario's SDP names.
// The line has one media port (a range of one even port), so the scenario
// can check every description we send for it, and the terminal knows where
// to send. sipp tells the terminal when to start ([fax_go]) and when to
// move to T.38 ([fax_t38]) by creating those files.

bool Exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

struct FarEndTerminal {
  sip::FaxMedia fax;
  bool open = false;
  std::thread thread;
  std::atomic<bool> done{false}, stop{false};
  bool started = false, on_t38 = false;

  // The terminal on 127.0.0.1:port towards the line's 127.0.0.1:line_port.
  bool Open(unsigned port, const sip::FaxJob& job) {
    unsigned got = 0;
    int fd = sip::media_socket_open("127.0.0.1", port, port + 1, 0, &got);
    if (fd < 0 || got != port) return false;
    fax_media_init(&fax, job, sip::FaxEvents{}, sip::FaxMediaSettings{}, fd);
    open = true;
    return true;
  }
  // Ticks in real time until T.30 ends or `seconds` have passed: from when
  // `go_file` is there, on T.38 at once (t38_at_start) or on G.711
  // (payload_type), and on T.38 from when `t38_file` is there.
  void Run(unsigned line_port, bool t38_at_start, int payload_type, const std::string& go_file,
           const std::string& t38_file, double seconds) {
    thread = std::thread([=, this] {
      sockaddr_storage to;
      socklen_t to_len;
      sip::media_address("127.0.0.1", line_port, &to, &to_len);
      auto now = std::chrono::steady_clock::now();
      auto deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds));
      auto next = now;
      while (!stop && std::chrono::steady_clock::now() < deadline) {
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
        if (!started) {
          if (!Exists(go_file)) continue;
          started = true;
          on_t38 = t38_at_start;
          if (t38_at_start) sip::fax_media_start_t38(&fax, to, to_len, sip::T38Parameters{});
          else sip::fax_media_start_audio(&fax, to, to_len, payload_type);
          next = std::chrono::steady_clock::now();
        }
        if (!on_t38 && Exists(t38_file)) {
          on_t38 = true;
          sip::fax_media_start_t38(&fax, to, to_len, sip::T38Parameters{});
        }
        if (!sip::fax_media_tick(&fax)) break;
      }
      done = true;
    });
  }
  ~FarEndTerminal() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (open) sip::fax_media_release(&fax);
  }
};

struct FaxCase {
  const char* name;
  const char* scenario;
  bool line_calls;          // the line calls sipp; else sipp calls the line
  bool t38_at_start;        // the far end's terminal starts on T.38
  const char* modulation;   // the line's record of the call
  const char* refusal = "";       // refused-t38.xml: the answer to our re-INVITE
  const char* refusal_body = "";  // and what follows its first lines
  std::string caller = "";        // sipp calling: the user part of its From, instead of +15550111
};

// How far ends refuse our re-INVITE to T.38.
constexpr const char* kRefusedWith488 = "488 Not Acceptable Here";
constexpr const char* kNoBody = "Content-Length: 0\n";
constexpr const char* kImageAtPortZero =
    "Content-Type: application/sdp\nContent-Length: [len]\n\nv=0\no=pbx 21 2 IN IP4 [local_ip]\ns=-\n"
    "c=IN IP4 [local_ip]\nt=0 0\nm=image 0 udptl t38\n";

class SippFax : public SippSuite<FaxCase> {};

TEST_P(SippFax, TheDenseDocumentGoesThrough) {
  const FaxCase& c = GetParam();
  tormalin::testsupport::TempFolder folder("sipp-fax-");
  unsigned sipp_port = testsip::FreeUdpPort(), our_port = testsip::FreeUdpPort();
  // 60000-61999: the line's port and the terminal's, two even ports apart.
  unsigned line_port = testsupport::ReservePortBlock(60000, 61999, 4), far_port = line_port + 2;
  std::string go_file = folder.path() + "/fax-go", t38_file = folder.path() + "/fax-t38";

  SipSettings s;
  s.listen = "127.0.0.1:" + std::to_string(our_port);
  s.proxy = "sip:127.0.0.1:" + std::to_string(sipp_port);
  s.rtp_low = line_port;
  s.rtp_high = line_port + 1;
  std::string error;
  SipAgent* agent = sip_agent_init(s, &error);
  ASSERT_NE(agent, nullptr) << error;

  FarEndTerminal far;
  sip::FaxJob job;
  job.calling = !c.line_calls;
  job.station_id = "+1 555 0111";
  if (c.line_calls) job.rx_file = folder.path() + "/far-end.tif";
  else {
    job.document = kDense;
    job.total_pages = 2;
  }
  ASSERT_TRUE(far.Open(far_port, job)) << "port " << far_port << " is taken";
  far.Run(line_port, c.t38_at_start, 8, go_file, t38_file, 270);

  testsip::SippRun sipp;
  sipp.timeout = "280s";
  std::vector<std::string> keys = {"-key", "fax_port", std::to_string(far_port), "-key", "fax_go", go_file,
                                   "-key", "fax_t38", t38_file};
  if (!c.line_calls) keys.push_back("127.0.0.1:" + std::to_string(our_port));
  std::vector<std::pair<std::string, std::string>> fill = {{"LINE_PORT", std::to_string(line_port)},
                                                            {"T38_REFUSAL_BODY", c.refusal_body},
                                                            {"T38_REFUSAL", c.refusal}};
  if (!c.caller.empty()) fill.push_back({"sip:+15550111@", "sip:" + c.caller + "@"});
  Capture capture;
  // tshark takes a port to be T.38 from the offer that names it: on a
  // call whose T.38 re-INVITE was refused, the G.711 that goes on would
  // read as broken UDPTL. Such a call has no T.38 to decode.
  const bool on_t38 = std::string(c.modulation) == "T.38";
  const bool captured = capture.Start(folder.path(), {sipp_port, our_port}, {line_port, far_port},
                                      on_t38 ? "" : "--disable-protocol t38");
  // Every loop below ends: the call by itself, or stopped when no call
  // came in 20 s, or after 280 s in all.
  const auto began = std::chrono::steady_clock::now();
  auto waited = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };

  CallControl control(1);
  if (c.line_calls) {
    ASSERT_TRUE(sipp.Start(kScenarios + "/" + c.scenario, sipp_port, 0, folder.path(), fill, keys)) << "sipp did not start";
    CallRequest request;
    request.job_id = 1;
    request.number = "555 0111";
    request.document = kDense;
    request.pages = 2;
    request.tsid = "Tormalin";
    CallResult result = testsip::CallToItsEnd(agent, request, &control, [&] { return waited() > 280; });
    EXPECT_EQ(result.outcome, CallOutcome::Completed) << result.text;
    EXPECT_EQ(result.pages_sent, 2u) << result.text;
    EXPECT_NE(result.text.find(c.modulation), std::string::npos) << result.text;
  } else {
    SipAnswer answer;
    sip_answer_init(&answer, agent, folder.path() + "/inbox", nullptr, "+1 555 0199", SipAnswerHooks{}, &control);
    ASSERT_TRUE(sipp.Start(kScenarios + "/" + c.scenario, sipp_port, 0, folder.path(), fill, keys)) << "sipp did not start";
    while (sip_answer_step(&answer)) {
      if (waited() > 280 || (!sip_answer_in_call(&answer) && !sip_answer_result(&answer).answered && waited() > 20))
        control.Stop();
    }
    SipAnswerResult got = sip_answer_result(&answer);
    sip_answer_release(&answer);
    EXPECT_EQ(got.outcome, CallOutcome::Completed) << got.text;
    EXPECT_EQ(got.pages, 2u) << got.text;
    EXPECT_EQ(got.modulation.rfind(c.modulation, 0), 0u) << got.modulation;
    EXPECT_FALSE(got.tiff.empty());
    // What the far end says of itself is bounded before it names a file or
    // goes into one, and nothing half-received stays behind.
    EXPECT_LE(got.caller_id.size(), kSipCallerIdMax);
    if (!c.caller.empty()) {
      EXPECT_EQ(got.caller_id, c.caller.substr(0, kSipCallerIdMax));
    }
    EXPECT_LT(std::filesystem::path(got.tiff).filename().string().size(), 100u) << got.tiff;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() + "/inbox/received", ec))
      EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
  }
  sip_agent_release(agent);
  if (far.thread.joinable()) far.thread.join();
  const sip::FaxMediaResult& theirs = sip::fax_media_result(&far.fax);
  EXPECT_EQ(theirs.t30_code, T30_ERR_OK) << "the far end's terminal: " << theirs.text;
  EXPECT_EQ(c.line_calls ? theirs.pages_received : theirs.pages_sent, 2u);
  EXPECT_EQ(sipp.Wait(), 0) << "sipp's scenario failed: " << ReadAll(folder.path() + "/sipp-errors.log");
  if (!captured) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.Stop();
  EXPECT_GT(capture.Count("sip.Method == \"INVITE\""), 0);
  EXPECT_GT(capture.Count(on_t38 ? "t38" : "rtp"), 100) << "media decoded as such";
  // tshark starts a T.38 stream afresh at every description that names
  // it, a re-INVITE's too, and drops the HDLC frame it was putting
  // together: the end of that frame then reads as one without data. So
  // many of those may follow the in-dialog INVITEs with SDP; nothing else.
  const std::string cut_by_tshark =
      "t38 && _ws.expert.message == \"[RECEIVED END OF FRAGMENT W/OUT ANY FRAGMENT DATA]\"";
  const std::string faulty = "(_ws.malformed || _ws.expert.severity >= \"error\") && !(" + cut_by_tshark + ")";
  EXPECT_EQ(capture.Packets(faulty), "") << capture.Faults(faulty);
  EXPECT_LE(capture.Count(cut_by_tshark), capture.Count("sip.Method == \"INVITE\" && sdp && sip.to.tag"))
      << capture.Packets(cut_by_tshark);
  if (on_t38) {
    EXPECT_EQ(capture.Packets("udptl && !t38"), "") << "UDPTL whose payload is not T.38";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SippFax,
    ::testing::Values(FaxCase{"OfferOfAudioAndImage", "offer-audio-and-image.xml", false, true, "T.38"},
                      FaxCase{"DelayedOffer", "delayed-offer.xml", false, false, "T.38"},
                      FaxCase{"OfferWithARefusedImageLine", "offer-with-refused-image.xml", false, false, "T.38"},
                      FaxCase{"SessionRefreshDuringAPage", "session-refresh.xml", false, true, "T.38"},
                      FaxCase{"T38ReinviteRefusedWith488", "refused-t38.xml", true, false, "G.711 PCMA",
                              kRefusedWith488, kNoBody},
                      FaxCase{"T38ReinviteAnsweredWithImageAtPortZero", "refused-t38.xml", true, false,
                              "G.711 PCMA", "200 OK", kImageAtPortZero},
                      FaxCase{"ACallerIdOf300Digits", "offer-audio-and-image.xml", false, true, "T.38", "", "",
                               std::string(300, '5')},
                      FaxCase{"T38ReinviteCrossedByTheFarEnds", "glare-t38.xml", true, false, "G.711 PCMA",
                              kRefusedWith488, kNoBody}),
    [](const auto& row) { return std::string(row.param.name); });

// A delayed offer left unanswered (no SDP in the ACK either): no media
// can start, and the line ends the call at once with a BYE.
TEST(SippDelayedOffer, UnansweredInTheAckEndsTheCall) {
  if (!testsip::HaveSipp()) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  tormalin::testsupport::TempFolder folder("sipp-delayed-");
  unsigned sipp_port = testsip::FreeUdpPort(), our_port = testsip::FreeUdpPort();
  SipSettings s;
  s.listen = "127.0.0.1:" + std::to_string(our_port);
  unsigned base = testsupport::ReservePortBlock(50000, 59999, 100);
  s.rtp_low = base;
  s.rtp_high = base + 99;
  std::string error;
  SipAgent* agent = sip_agent_init(s, &error);
  ASSERT_NE(agent, nullptr) << error;
  CallControl control(1);
  SipAnswer answer;
  sip_answer_init(&answer, agent, folder.path() + "/inbox", nullptr, "+1 555 0199", SipAnswerHooks{}, &control);
  testsip::SippRun sipp;
  sipp.timeout = "40s";
  ASSERT_TRUE(sipp.Start(kScenarios + "/delayed-offer-unanswered.xml", sipp_port, 0, folder.path(), {},
                         {"127.0.0.1:" + std::to_string(our_port)}))
      << "sipp did not start";
  const auto began = std::chrono::steady_clock::now();
  while (sip_answer_step(&answer)) {
    if (std::chrono::steady_clock::now() - began > std::chrono::seconds(20)) control.Stop();
  }
  SipAnswerResult got = sip_answer_result(&answer);
  sip_answer_release(&answer);
  sip_agent_release(agent);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_TRUE(got.answered);
  EXPECT_NE(got.outcome, CallOutcome::Completed) << got.text;
  EXPECT_NE(got.outcome, CallOutcome::Stopped) << got.text;
  EXPECT_EQ(got.pages, 0u);
  EXPECT_EQ(sipp.Wait(), 0) << "sipp's scenario failed: " << ReadAll(folder.path() + "/sipp-errors.log");
}

// ---- Registration ----

// A registrar (sipp) that refuses the first REGISTER and takes the next.
// The operator must read both in the service's log, and sofia-sip's own
// messages must come there too, as the log's lines. The account's domain
// is a socket of the test's: whatever the stack sends to our own address
// of record (its OPTIONS checks and keep-alives) arrives there, and must
// not unless keep-alives are asked for.
struct RegistrationCase {
  const char* name;
  unsigned keepalive_seconds;
  bool options_expected;
};

class SippRegistrar : public SippSuite<RegistrationCase> {};

TEST_P(SippRegistrar, FailuresAndRecoveryAreLogged) {
  const RegistrationCase& c = GetParam();
  tormalin::testsupport::TempFolder folder("sipp-register-");
  unsigned sipp_port = testsip::FreeUdpPort(), our_port = testsip::FreeUdpPort();
  int domain = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t a_len = sizeof a;
  ASSERT_EQ(::bind(domain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(domain, reinterpret_cast<sockaddr*>(&a), &a_len), 0);
  unsigned domain_port = ntohs(a.sin_port);

  testsip::SippRun sipp;
  sipp.timeout = "40s";
  sipp.calls = 2;  // the refused REGISTER and the retry, each with a Call-ID of its own
  ASSERT_TRUE(sipp.Start(kScenarios + "/register-refused.xml", sipp_port, 0, folder.path(), {}, {}))
      << "sipp did not start";
  std::string log_path = folder.path() + "/faxd.log";
  // sofia-sip then writes every message it sends or receives to its log,
  // the REGISTER with our credentials among them.
  ::setenv("TPORT_LOG", "1", 1);
  {
    Log log;
    ASSERT_TRUE(log.Open(log_path));
    SipSettings s;
    s.listen = "127.0.0.1:" + std::to_string(our_port);
    s.proxy = "sip:127.0.0.1:" + std::to_string(sipp_port);
    s.account = "sip:fax@127.0.0.1:" + std::to_string(domain_port);
    s.password = "s3cret-pass";
    s.realms = {"tormalin.test"};  // the registrar's realm, which is not the account's domain
    s.register_account = true;
    s.keepalive_seconds = c.keepalive_seconds;
    s.log = &log;
    std::string error;
    SipAgent* agent = sip_agent_init(s, &error);
    ASSERT_NE(agent, nullptr) << error;
    EXPECT_EQ(sipp.Wait(), 0) << "sipp's scenario failed: " << ReadAll(folder.path() + "/sipp-errors.log");
    EXPECT_EQ(sip_agent_registration(agent), "registered");
    // sipp is gone: the REGISTER that ends the registration meets a closed
    // port, which sofia-sip reports in messages of its own.
    sip_agent_release(agent);
  }
  std::string log = ReadAll(log_path);
  const std::string who = "SIP registration of sip:fax@127.0.0.1:" + std::to_string(domain_port) +
                          " with sip:127.0.0.1:" + std::to_string(sipp_port);
  EXPECT_NE(log.find(who + " failed: 403 Forbidden; next try in 5 s"), std::string::npos) << log;
  std::size_t registered = log.find(who + ": registered");
  EXPECT_NE(registered, std::string::npos) << log;
  EXPECT_EQ(log.find(who + ": registered", registered + 1), std::string::npos) << "logged once: " << log;
  EXPECT_NE(log.find("tormalin-faxd: sofia-sip"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret-pass"), std::string::npos) << log;
  // The messages are there, each a line, but no credentials of ours.
  EXPECT_NE(log.find("REGISTER sip:127.0.0.1:" + std::to_string(sipp_port)), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: (hidden)"), std::string::npos) << log;
  EXPECT_EQ(log.find("response="), std::string::npos) << log;
  EXPECT_EQ(log.find("Digest username"), std::string::npos) << log;
  // Every line is the log's own: a time stamp and the service's name.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_EQ(line.find("Z tormalin-faxd: "), 19u) << line;

  unsigned options = 0, others = 0;
  for (pollfd p{domain, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
    char datagram[4096];
    ssize_t n = ::recv(domain, datagram, sizeof datagram, 0);
    if (n <= 0) break;
    (std::string(datagram, static_cast<std::size_t>(n)).rfind("OPTIONS ", 0) == 0 ? options : others)++;
  }
  ::close(domain);
  EXPECT_EQ(others, 0u);
  if (c.options_expected) {
    EXPECT_GT(options, 0u) << "keep-alives were asked for";
  } else {
    EXPECT_EQ(options, 0u) << "OPTIONS to our own address of record, which nobody asked for";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SippRegistrar,
                         ::testing::Values(RegistrationCase{"NoKeepalive", 0, false},
                                           RegistrationCase{"KeepaliveEvery10Seconds", 10, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tormalin::faxd
