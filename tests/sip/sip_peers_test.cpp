// The SIP line's doors, against the real service (tormalin-faxd on SIP
// lines): peers of the test's own, written as raw SIP over UDP from other
// loopback addresses (127.0.0.2, 127.0.0.3, ...), so that the datagrams'
// source is what the service judges. Who may call (--sip-allow), how many
// lines calls in may take (--sip-incoming-lines), how long media that is
// no fax holds a line, where our media goes when an SDP names a third
// host, and what a media port range that others hold does to a call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faxd/faxd_harness.h"
#include "tests/sip/sip_test_support.h"
#include "tests/support/port_block.h"

namespace tormalin::faxd_test {
namespace {

using Clock = std::chrono::steady_clock;
using testsip::FreeUdpPort;
namespace fs = std::filesystem;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A UDP socket on `host`, on `port` (0: the kernel's choice); -1 when it
// cannot be bound.
int BoundSocket(const std::string& host, unsigned port, unsigned* bound = nullptr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

void SendTo(int fd, const std::string& host, unsigned port, const void* data, std::size_t length) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  (void)::sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A header's value in a SIP message ("" when it has none).
std::string Header(const std::string& message, const std::string& name) {
  std::istringstream lines(message);
  const std::string wanted = name + ":";
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line.size() > wanted.size() && strncasecmp(line.c_str(), wanted.c_str(), wanted.size()) == 0) {
      std::string value = line.substr(wanted.size());
      return value.substr(value.find_first_not_of(' '));
    }
  }
  return "";
}

std::string Body(const std::string& message) {
  std::size_t at = message.find("\r\n\r\n");
  return at == std::string::npos ? "" : message.substr(at + 4);
}

// The port of the SDP's first m= line.
unsigned MediaPortOf(const std::string& sdp) {
  std::size_t at = sdp.find("m=audio ");
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(sdp.substr(at + 8)));
}

std::string Sdp(const std::string& host, unsigned port, unsigned version) {
  return "v=0\r\no=peer 7 " + std::to_string(version) + " IN IP4 " + host + "\r\ns=-\r\nc=IN IP4 " + host +
         "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
}

// A SIP peer of the test's own on one loopback address: it places calls
// to the service (INVITE, ACK, re-INVITE, BYE), answers the service's
// requests in a call (BYE, and its INVITE as `answer_invites` says), and
// records what came. Every wait is bounded.
class RawPeer {
 public:
  RawPeer(const std::string& host, unsigned port = 0) : host_(host) { fd_ = BoundSocket(host, port, &port_); }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  unsigned port() const { return port_; }
  const std::string& host() const { return host_; }

  // What a call of ours keeps: its identifiers and the service's answer.
  struct Call {
    std::string call_id, from_tag, to, contact, branch;
    unsigned cseq = 1;
    std::string final_response;  // the INVITE's final answer
    int status = 0;
  };

  // Sends an INVITE to the service with an SDP for `sdp_host`:`media_port`
  // and waits (up to `seconds`) for its final answer; 1xx are skipped, a
  // non-2xx is acknowledged.
  Call Invite(unsigned service_port, const std::string& sdp_host, unsigned media_port, double seconds = 5) {
    Call c;
    c.call_id = std::to_string(++counter_) + "-" + std::to_string(::getpid()) + "@" + host_;
    c.from_tag = "t" + std::to_string(counter_);
    c.to = "<sip:5550199@127.0.0.1:" + std::to_string(service_port) + ">";
    service_port_ = service_port;
    SendInvite(&c, "sip:5550199@127.0.0.1:" + std::to_string(service_port), Sdp(sdp_host, media_port, 1));
    Finish(&c, seconds);
    return c;
  }
  // The first call to a service just started: its lines may not wait for
  // calls yet (486), so it is asked again for up to 5 s.
  Call FirstInvite(unsigned service_port, const std::string& sdp_host, unsigned media_port) {
    Call c;
    for (int i = 0; i < 25; ++i) {
      c = Invite(service_port, sdp_host, media_port);
      if (c.status != 486) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return c;
  }
  // A re-INVITE in the call with a new SDP; its final status.
  int Reinvite(Call* c, const std::string& sdp_host, unsigned media_port, double seconds = 5) {
    ++c->cseq;
    SendInvite(c, RequestUri(*c), Sdp(sdp_host, media_port, 2));
    Finish(c, seconds);
    return c->status;
  }
  void Bye(Call* c) {
    ++c->cseq;
    SendRequest("BYE", RequestUri(*c), *c, "");
  }

  // The service's requests and our calls' answers come through here: each
  // datagram read within `seconds` until `done` says so. Requests are
  // answered as they come.
  template <typename Done>
  bool Until(double seconds, Done done) {
    const auto began = Clock::now();
    while (SecondsSince(began) < seconds) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[8192];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      std::string message(buf, static_cast<std::size_t>(n));
      if (message.rfind("SIP/2.0 ", 0) != 0) Answer(message, ntohs(from.sin_port));
      if (done(message)) return true;
    }
    return false;
  }

  unsigned byes = 0;            // BYEs the service sent us
  unsigned invites = 0;         // INVITEs the service sent us
  int answer_invites_with = 486;  // how an INVITE from the service (a call out) is answered
  std::string last_invite;      // the last INVITE the service sent
  unsigned registers = 0;       // REGISTERs the service sent us, retransmissions included
  std::string register_challenge;  // a WWW-Authenticate that every REGISTER gets with 401 ("": 200)

 private:
  std::string Via(const std::string& branch) const {
    return "SIP/2.0/UDP " + host_ + ":" + std::to_string(port_) + ";branch=" + branch + ";rport";
  }
  static std::string RequestUri(const RawPeer::Call& c) {
    std::string uri = c.contact;
    std::size_t open = uri.find('<'), close = uri.find('>');
    if (open != std::string::npos && close != std::string::npos) uri = uri.substr(open + 1, close - open - 1);
    return uri;
  }
  void SendRequest(const std::string& method, const std::string& uri, RawPeer::Call& c, const std::string& sdp,
                   const std::string& branch = "") {
    if (branch.empty()) c.branch = "z9hG4bK-" + std::to_string(++counter_) + "-" + std::to_string(::getpid());
    std::string text = method + " " + uri + " SIP/2.0\r\nVia: " + Via(branch.empty() ? c.branch : branch) +
                       "\r\nFrom: <sip:5550123@" + host_ + ":" + std::to_string(port_) + ">;tag=" + c.from_tag +
                       "\r\nTo: " + c.to + "\r\nCall-ID: " + c.call_id + "\r\nCSeq: " + std::to_string(c.cseq) + " " +
                       (method == "ACK" ? std::string("ACK") : method) + "\r\nContact: <sip:5550123@" + host_ + ":" +
                       std::to_string(port_) + ">\r\nMax-Forwards: 70\r\n";
    if (!sdp.empty()) text += "Content-Type: application/sdp\r\n";
    text += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    SendTo(fd_, "127.0.0.1", service_port_, text.data(), text.size());
  }
  void SendInvite(RawPeer::Call* c, const std::string& uri, const std::string& sdp) {
    SendRequest("INVITE", uri, *c, sdp);
  }
  // Waits for the final answer to the INVITE just sent, and ACKs it.
  void Finish(RawPeer::Call* c, double seconds) {
    c->status = 0;
    const std::string cseq = std::to_string(c->cseq) + " INVITE";
    Until(seconds, [&](const std::string& m) {
      if (m.rfind("SIP/2.0 ", 0) != 0 || Header(m, "Call-ID") != c->call_id || Header(m, "CSeq") != cseq) return false;
      int status = std::stoi(m.substr(8, 3));
      if (status < 200) return false;
      c->status = status;
      c->final_response = m;
      c->to = Header(m, "To");
      if (!Header(m, "Contact").empty()) c->contact = Header(m, "Contact");
      return true;
    });
    if (c->status == 0) return;
    if (c->status >= 300) SendRequest("ACK", "sip:5550199@127.0.0.1:" + std::to_string(service_port_), *c, "", c->branch);
    else SendRequest("ACK", RequestUri(*c), *c, "");
  }
  // A response to a request of the service's, from its own headers.
  void Answer(const std::string& request, unsigned from_port) {
    const std::string method = request.substr(0, request.find(' '));
    if (method == "ACK") return;
    int status = 200;
    std::string extra, body;
    if (method == "BYE") ++byes;
    if (method == "INVITE") {
      ++invites;
      last_invite = request;
      status = answer_invites_with;
    }
    if (method == "REGISTER") {
      ++registers;
      if (!register_challenge.empty()) {
        status = 401;
        extra = "WWW-Authenticate: " + register_challenge + "\r\n";
      }
    }
    if (method == "INVITE" && status == 200) {
      body = Sdp(answer_sdp_host.empty() ? host_ : answer_sdp_host, media_port_for_calls, 1);
      extra = "Contact: <sip:far@" + host_ + ":" + std::to_string(port_) + ">\r\nContent-Type: application/sdp\r\n";
    }
    std::string to = Header(request, "To");
    if (method == "INVITE" && to.find("tag=") == std::string::npos) to += ";tag=far" + std::to_string(++counter_);
    std::string text = "SIP/2.0 " + std::to_string(status) + (status == 200 ? " OK" : status == 401 ? " Unauthorized" : " Busy Here") +
                       "\r\nVia: " + Header(request, "Via") + "\r\nFrom: " + Header(request, "From") + "\r\nTo: " + to +
                       "\r\nCall-ID: " + Header(request, "Call-ID") + "\r\nCSeq: " + Header(request, "CSeq") + "\r\n" +
                       extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const bool elsewhere = method == "INVITE" && status == 200 && answer_from >= 0;
    SendTo(elsewhere ? answer_from : fd_, "127.0.0.1", from_port, text.data(), text.size());
  }

 public:
  unsigned media_port_for_calls = 0;  // the port our SDP names when we answer the service's INVITE
  std::string answer_sdp_host;        // ... and its address ("" = ours)
  int answer_from = -1;               // a socket the 200 to its INVITE leaves from (-1 = ours)

 private:
  std::string host_;
  int fd_ = -1;
  unsigned port_ = 0, service_port_ = 0;
  unsigned counter_ = 0;
};

// PCMA packets of random bytes every 20 ms from `fd` to the service's
// media port, in a thread of its own, until stopped (at most `seconds`):
// media that passes every RTP check and is no fax, which a fax
// terminal's modems hear as a carrier.
class RandomRtp {
 public:
  RandomRtp(int fd, unsigned to_port, double seconds) {
    thread_ = std::thread([this, fd, to_port, seconds] {
      std::mt19937 random(7);
      std::uint8_t packet[172] = {0x80, 8};
      const auto began = Clock::now();
      auto next = began;
      for (std::uint32_t seq = 0; !stop_ && SecondsSince(began) < seconds; ++seq) {
        packet[2] = static_cast<std::uint8_t>(seq >> 8);
        packet[3] = static_cast<std::uint8_t>(seq);
        const std::uint32_t ts = seq * 160;
        for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
        packet[8] = 0x12;
        for (std::size_t i = 12; i < sizeof packet; ++i) packet[i] = static_cast<std::uint8_t>(random());
        SendTo(fd, "127.0.0.1", to_port, packet, sizeof packet);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~RandomRtp() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Datagrams that arrive on a socket within `seconds`.
unsigned CountArrivals(int fd, double seconds) {
  unsigned count = 0;
  const auto began = Clock::now();
  while (SecondsSince(began) < seconds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[2048];
    if (::recv(fd, buf, sizeof buf, 0) > 0) ++count;
  }
  return count;
}

unsigned Occurrences(const std::string& text, const std::string& what) {
  unsigned n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The test's media ports for the service: a block of its own.
unsigned MediaBlock() { return testsupport::ReservePortBlock(62200, 62999, 20); }

std::vector<std::string> SipOptions(unsigned sip_port, unsigned rtp_low, unsigned rtp_high,
                                    const std::string& proxy = "") {
  std::vector<std::string> options = {"--line",   "sip", "--sip-listen", "127.0.0.1:" + std::to_string(sip_port),
                                      "--rtp-ports", std::to_string(rtp_low) + "-" + std::to_string(rtp_high),
                                      "--t38",    "off"};
  if (!proxy.empty()) options.insert(options.end(), {"--sip-proxy", proxy});
  return options;
}

// ---- Who may call ----

struct AllowCase {
  const char* name;
  std::vector<std::string> options;  // besides the proxy at 127.0.0.1
  const char* from;                  // the peer's address
  int status;                        // the INVITE's answer
};

void PrintTo(const AllowCase& c, std::ostream* os) { *os << c.name; }

class SipAllowList : public ::testing::TestWithParam<AllowCase> {};

// A stranger's INVITE gets 403 before anything is given to it (no line
// rings, no media port is bound) and is logged once however often it
// comes; an allowed one is taken. The proxy at 127.0.0.1 is where calls
// out would go.
TEST_P(SipAllowList, OnlyAllowedSourcesAreTaken) {
  const AllowCase& c = GetParam();
  TempFolder folder;
  const unsigned sip_port = FreeUdpPort(), rtp = MediaBlock();
  std::vector<std::string> options = SipOptions(sip_port, rtp, rtp + 3, "sip:127.0.0.1:" + std::to_string(FreeUdpPort()));
  options.insert(options.end(), c.options.begin(), c.options.end());
  {
    FaxService service(folder, options);
    RawPeer peer(c.from);
    ASSERT_GT(peer.port(), 0u) << "cannot bind " << c.from;
    const unsigned tries = c.status == 403 ? 5 : 1;
    for (unsigned i = 0; i < tries; ++i) {
      RawPeer::Call call = i == 0 ? peer.FirstInvite(sip_port, c.from, 40000) : peer.Invite(sip_port, c.from, 40000);
      EXPECT_EQ(call.status, c.status) << call.final_response;
      if (call.status == 200) {
        peer.Bye(&call);
        peer.Until(2, [](const std::string& m) { return m.find("CSeq: 2 BYE") != std::string::npos; });
      }
      if (c.status == 403) {
        // Nothing was bound for it.
        EXPECT_FALSE(testsip::UdpPortTaken(rtp));
        EXPECT_FALSE(testsip::UdpPortTaken(rtp + 2));
      }
    }
  }
  const std::string log = ReadFile(folder.path() + "/faxd.log");
  const std::string refused = std::string("SIP: an INVITE from ") + c.from + " refused (403)";
  EXPECT_EQ(Occurrences(log, refused), c.status == 403 ? 1u : 0u) << log;
  if (c.status == 403) {
    EXPECT_EQ(log.find("answered a call"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SipAllowList,
    ::testing::Values(AllowCase{"AStrangerOfAServiceWithAProxy", {}, "127.0.0.2", 403},
                      AllowCase{"TheProxysOwnAddress", {}, "127.0.0.1", 200},
                      AllowCase{"InAnAllowedNetwork", {"--sip-allow", "127.0.0.2/31,proxy"}, "127.0.0.3", 200},
                      AllowCase{"OutsideTheAllowedNetwork", {"--sip-allow", "127.0.0.2/31"}, "127.0.0.4", 403},
                      AllowCase{"TheProxyLeftOutOfTheList", {"--sip-allow", "127.0.0.2"}, "127.0.0.1", 403},
                      AllowCase{"AnyOnlyWhenTold", {"--sip-allow", "any"}, "127.0.0.5", 200}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- How many lines calls in take ----

// Two lines: a call in holds one, a second INVITE gets 486, and a fax
// submitted meanwhile gets the other line at once (its call goes to the
// proxy, the test's peer, which answers busy).
TEST(SipIncomingLines, BeyondTheLimitGet486WhileAFaxGoesOut) {
  TempFolder folder;
  const unsigned sip_port = FreeUdpPort(), rtp = MediaBlock();
  RawPeer proxy("127.0.0.1");
  FaxService service(folder, SipOptions(sip_port, rtp, rtp + 9, "sip:127.0.0.1:" + std::to_string(proxy.port())));
  RawPeer::Call first = proxy.FirstInvite(sip_port, "127.0.0.1", 40000);
  ASSERT_EQ(first.status, 200) << first.final_response;
  // Media keeps the call in up while the rest happens.
  unsigned media_port = 0;
  const int media = BoundSocket("127.0.0.1", 0, &media_port);
  RandomRtp noise(media, MediaPortOf(Body(first.final_response)), 20);
  RawPeer::Call second = proxy.Invite(sip_port, "127.0.0.1", 40002);
  EXPECT_EQ(second.status, 486) << second.final_response;

  WriteTiff(folder.path() + "/c/docs/page.tif", 1);
  FaxClient client;
  const auto submitted = Clock::now();
  DWORD job = client.Send("C:\\docs\\page.tif", "5550100");
  ASSERT_NE(job, 0u);
  // The fax's call reaches the proxy while the call in is still up.
  EXPECT_TRUE(proxy.Until(10, [&](const std::string&) { return proxy.invites > 0; }))
      << "no line for the fax in 10 s: " << ReadFile(folder.path() + "/faxd.log");
  EXPECT_LT(SecondsSince(submitted), 10);
  EXPECT_EQ(proxy.byes, 0u) << "the call in ended first";
  proxy.Bye(&first);
  proxy.Until(2, [](const std::string& m) { return m.find("CSeq: 2 BYE") != std::string::npos; });
  ::close(media);
  const std::string log = ReadFile(folder.path() + "/faxd.log");
  EXPECT_NE(log.find("answered 486: calls in hold the 1 line(s) they may take"), std::string::npos) << log;
}

// ---- Registration ----

// A registrar whose challenge gets no answer (Basic never does) fails the
// registration; the service registers again after its backoff (5 s) with
// a request of its own, and never sends the password.
TEST(SipRegistration, AnUnansweredChallengeIsTriedAgainAfterTheBackoff) {
  TempFolder folder;
  const unsigned sip_port = FreeUdpPort(), rtp = MediaBlock();
  RawPeer registrar("127.0.0.1");
  registrar.register_challenge = "Basic realm=\"127.0.0.1\"";
  const std::string password_file = folder.path() + "/sip-password";
  {
    std::ofstream out(password_file);
    out << "s3cret-pass\n";
  }
  fs::permissions(password_file, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> options = SipOptions(sip_port, rtp, rtp + 9, "sip:127.0.0.1:" + std::to_string(registrar.port()));
  options.insert(options.end(), {"--sip-account", "sip:fax@127.0.0.1", "--sip-password-file", password_file,
                                 "--sip-register"});
  FaxService service(folder, options);
  std::set<std::string> requests;  // Call-ID and CSeq: a retransmission is the same request
  bool credentials_sent = false;
  registrar.Until(14, [&](const std::string& m) {
    if (m.rfind("REGISTER ", 0) != 0) return false;
    requests.insert(Header(m, "Call-ID") + " " + Header(m, "CSeq"));
    credentials_sent |= !Header(m, "Authorization").empty() || m.find("s3cret-pass") != std::string::npos;
    return requests.size() >= 2;
  });
  const std::string log = ReadFile(folder.path() + "/faxd.log");
  EXPECT_GE(requests.size(), 2u) << "REGISTERs received: " << registrar.registers << "\n" << log;
  EXPECT_FALSE(credentials_sent);
  EXPECT_NE(log.find("failed: 401 Unauthorized; next try in 5 s"), std::string::npos) << log;
}

// ---- Media that is no fax ----

// A peer that may call sends random RTP, which passes every check and
// which T.30 hears as a carrier: without a DIS or DCS within T.30's T1
// (35 s) the service hangs up, either way, and says why.
TEST(SipRandomMedia, AReceivedCallEndsWithinT1) {
  TempFolder folder;
  const unsigned sip_port = FreeUdpPort(), rtp = MediaBlock();
  std::vector<std::string> options = SipOptions(sip_port, rtp, rtp + 9);
  options.insert(options.end(), {"--sip-allow", "127.0.0.2"});
  FaxService service(folder, options);
  RawPeer stranger("127.0.0.2");
  unsigned media_port = 0;
  const int media = BoundSocket("127.0.0.2", 0, &media_port);
  RawPeer::Call call = stranger.FirstInvite(sip_port, "127.0.0.2", media_port);
  ASSERT_EQ(call.status, 200) << call.final_response;
  const auto answered = Clock::now();
  {
    RandomRtp noise(media, MediaPortOf(Body(call.final_response)), 70);
    EXPECT_TRUE(stranger.Until(60, [&](const std::string&) { return stranger.byes > 0; }))
        << "the line was still held after 60 s";
  }
  const double held = SecondsSince(answered);
  EXPECT_GT(held, 30);
  EXPECT_LT(held, 45);
  ::close(media);
  const std::string log = ReadFile(folder.path() + "/faxd.log");
  EXPECT_NE(log.find("no DIS or DCS from the far end in 35 s of media (T.30's T1)"), std::string::npos) << log;
  EXPECT_NE(log.find("that sent no fax: the caller sent no fax: no DIS or DCS in 35 s"), std::string::npos) << log;
}

TEST(SipRandomMedia, ASentCallEndsWithinT1) {
  TempFolder folder;
  const unsigned sip_port = FreeUdpPort(), rtp = MediaBlock();
  RawPeer far("127.0.0.1");
  unsigned media_port = 0;
  const int media = BoundSocket("127.0.0.1", 0, &media_port);
  far.media_port_for_calls = media_port;
  far.answer_invites_with = 200;
  FaxService service(folder, SipOptions(sip_port, rtp, rtp + 9, "sip:127.0.0.1:" + std::to_string(far.port())));
  WriteTiff(folder.path() + "/c/docs/page.tif", 1);
  FaxClient client;
  DWORD job = client.Send("C:\\docs\\page.tif", "5550100");
  ASSERT_NE(job, 0u);
  ASSERT_TRUE(far.Until(10, [&](const std::string&) { return far.invites > 0; })) << "no call came";
  const auto answered = Clock::now();
  {
    RandomRtp noise(media, MediaPortOf(Body(far.last_invite)), 70);
    EXPECT_TRUE(far.Until(60, [&](const std::string&) { return far.byes > 0; })) << "the line was still held after 60 s";
  }
  const double held = SecondsSince(answered);
  EXPECT_LT(held, 45);
  ::close(media);
  std::string jobs;
  for (int i = 0; i < 50 && jobs.empty(); ++i) {
    jobs = ReadFile(folder.path() + "/spool/jobs.log");
    if (jobs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(jobs.find("\tnot-fax\t"), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("no DIS in 35 s of media"), std::string::npos) << jobs;
}

// ---- Where our media goes ----

struct ReflectorCase {
  const char* name;
  const char* peer;     // the caller's address
  bool in_reinvite;     // the third address comes in a re-INVITE, not the INVITE
  bool third_gets_media;  // the peer is our proxy, which vouches for another address
};

void PrintTo(const ReflectorCase& c, std::ostream* os) { *os << c.name; }

class SipMediaReflector : public ::testing::TestWithParam<ReflectorCase> {};

// The SDP names a third address (127.0.0.3, where the test listens): no
// packet of ours reaches it unless the SDP came from our proxy. A caller
// that is not the proxy gets its media at its own address instead.
TEST_P(SipMediaReflector, AThirdAddressGetsMediaOnlyFromTheProxysWord) {
  const ReflectorCase& c = GetParam();
  TempFolder folder;
  const unsigned sip_port = FreeUdpPort(), rtp = MediaBlock();
  std::vector<std::string> options = SipOptions(sip_port, rtp, rtp + 9, "sip:127.0.0.1:" + std::to_string(FreeUdpPort()));
  options.insert(options.end(), {"--sip-allow", "proxy,127.0.0.2"});
  FaxService service(folder, options);
  unsigned port = 0;
  const int own = BoundSocket(c.peer, 0, &port);
  const int third = BoundSocket("127.0.0.3", port);
  ASSERT_GE(own, 0);
  ASSERT_GE(third, 0) << "port " << port << " is taken on 127.0.0.3";
  RawPeer peer(c.peer);
  RawPeer::Call call = peer.FirstInvite(sip_port, c.in_reinvite ? c.peer : "127.0.0.3", port);
  ASSERT_EQ(call.status, 200) << call.final_response;
  if (c.in_reinvite) {
    EXPECT_GT(CountArrivals(own, 1), 10u) << "no media at the caller's own address";
    EXPECT_EQ(peer.Reinvite(&call, "127.0.0.3", port), 200);
    CountArrivals(third, 0.2);  // what was under way
  }
  const unsigned at_third = CountArrivals(third, 2);
  const unsigned at_own = CountArrivals(own, 1);
  peer.Bye(&call);
  peer.Until(2, [](const std::string& m) { return m.find(" BYE") != std::string::npos && m.rfind("SIP/2.0 ", 0) == 0; });
  ::close(own);
  ::close(third);
  if (c.third_gets_media) {
    EXPECT_GT(at_third, 50u);
  } else {
    EXPECT_EQ(at_third, 0u) << "our media went to a third address";
    EXPECT_GT(at_own, 20u) << "the caller's media goes to its own address";
    const std::string log = ReadFile(folder.path() + "/faxd.log");
    EXPECT_NE(log.find(std::string("SIP: the SDP from ") + c.peer + " names 127.0.0.3 for its media"),
              std::string::npos)
        << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SipMediaReflector,
                         ::testing::Values(ReflectorCase{"InTheInvite", "127.0.0.2", false, false},
                                           ReflectorCase{"InAReinvite", "127.0.0.2", true, false},
                                           ReflectorCase{"FromTheProxy", "127.0.0.1", false, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A call out: the 200 to our INVITE comes from 127.0.0.2, which is not
// the proxy the INVITE went to, and its SDP names 127.0.0.3. Our media
// goes to the answer's own source address, none to the third.
TEST(SipMediaReflector, AnAnswerFromElsewhereGetsMediaAtItsOwnAddress) {
  TempFolder folder;
  const unsigned sip_port = FreeUdpPort(), rtp = MediaBlock();
  RawPeer proxy("127.0.0.1");
  unsigned port = 0;
  const int own = BoundSocket("127.0.0.2", 0, &port);
  const int third = BoundSocket("127.0.0.3", port);
  const int answerer = BoundSocket("127.0.0.2", 0);
  ASSERT_GE(third, 0) << "port " << port << " is taken on 127.0.0.3";
  ASSERT_GE(answerer, 0);
  proxy.answer_invites_with = 200;
  proxy.media_port_for_calls = port;
  proxy.answer_sdp_host = "127.0.0.3";
  proxy.answer_from = answerer;
  FaxService service(folder, SipOptions(sip_port, rtp, rtp + 9, "sip:127.0.0.1:" + std::to_string(proxy.port())));
  WriteTiff(folder.path() + "/c/docs/page.tif", 1);
  FaxClient client;
  ASSERT_NE(client.Send("C:\\docs\\page.tif", "5550100"), 0u);
  ASSERT_TRUE(proxy.Until(10, [&](const std::string&) { return proxy.invites > 0; })) << "no call came";
  const unsigned at_third = CountArrivals(third, 2);
  const unsigned at_own = CountArrivals(own, 1);
  ::close(own);
  ::close(third);
  ::close(answerer);
  EXPECT_EQ(at_third, 0u) << "our media went to a third address";
  EXPECT_GT(at_own, 20u) << "the answer's media goes to its own address";
}

// ---- Media ports that others hold ----

// Another process holds the first even port of --rtp-ports: the call
// takes the next one. Once it holds them all, a call in is answered 503
// and a fax going out ends as our own side's fault (the line could not
// place the call, not a far end that refused); the log names the range
// and who holds it.
TEST(SipMediaPorts, HeldPortsAreSkippedAndAFullRangeSaysWho) {
  TempFolder folder;
  const unsigned sip_port = FreeUdpPort(), rtp = MediaBlock();
  RawPeer proxy("127.0.0.1");
  FaxService service(folder, SipOptions(sip_port, rtp, rtp + 3, "sip:127.0.0.1:" + std::to_string(proxy.port())));
  const int first = BoundSocket("127.0.0.1", rtp);
  ASSERT_GE(first, 0);
  RawPeer::Call call = proxy.FirstInvite(sip_port, "127.0.0.1", 40000);
  ASSERT_EQ(call.status, 200) << call.final_response;
  EXPECT_EQ(MediaPortOf(Body(call.final_response)), rtp + 2);
  proxy.Bye(&call);
  proxy.Until(2, [](const std::string& m) { return m.find("CSeq: 2 BYE") != std::string::npos; });

  // The call's own socket goes as it ends.
  int second = -1;
  for (int i = 0; i < 50 && second < 0; ++i) {
    second = BoundSocket("127.0.0.1", rtp + 2);
    if (second < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(second, 0);
  RawPeer::Call refused = proxy.FirstInvite(sip_port, "127.0.0.1", 40000);
  EXPECT_EQ(refused.status, 503) << refused.final_response;

  WriteTiff(folder.path() + "/c/docs/page.tif", 1);
  FaxClient client;
  DWORD job = client.Send("C:\\docs\\page.tif", "5550100");
  ASSERT_NE(job, 0u);
  client.UntilEnd(job);
  ::close(first);
  ::close(second);
  const std::string jobs = ReadFile(folder.path() + "/spool/jobs.log");
  // Our side's fault: the line could not place the call, no far end
  // refused it.
  EXPECT_EQ(jobs.find("\trefused\t"), std::string::npos) << jobs;
  EXPECT_TRUE(jobs.find("\tno-dial-tone\t") != std::string::npos || jobs.find("\tlocal-fault\t") != std::string::npos)
      << jobs;
  EXPECT_EQ(proxy.invites, 0u) << "no call went out without media";
  const std::string range = "--rtp-ports " + std::to_string(rtp) + "-" + std::to_string(rtp + 3);
  EXPECT_NE(jobs.find(range), std::string::npos) << jobs;
  const std::string log = ReadFile(folder.path() + "/faxd.log");
  EXPECT_NE(log.find("SIP: no free media port on our side: every even port of " + range), std::string::npos) << log;
  EXPECT_NE(log.find("port " + std::to_string(rtp) + " by pid " + std::to_string(::getpid())), std::string::npos)
      << log;
}

}  // namespace
}  // namespace tormalin::faxd_test
