// Slow and greedy clients against the real host: a head that does not
// arrive in time, too many connections or uploads from one address, pages
// served while slow heads are open, and fax requests served while slow
// uploads from several addresses hold the extension's slots.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_harness.h"
#include "tests/host/probe_host.h"

namespace tormalin::hosttest {
namespace {

using namespace std::chrono_literals;

void Send(int fd, const std::string& bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Everything until the server closes (or 30 s pass: a test that fails).
std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30'000) != 1) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// True when the body is as long as the response's Content-Length says.
bool LengthMatches(const std::string& response) {
  size_t at = response.find("\r\nContent-Length: "), end = response.find("\r\n\r\n");
  if (at == std::string::npos || end == std::string::npos) return false;
  return response.size() - end - 4 == std::stoul(response.substr(at + 18));
}

// True when the server has neither answered nor closed fd yet.
bool StillWaiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

// Sends request from the address and reads the whole response.
std::string ExchangeFrom(const char* from, int port, const std::string& request) {
  int fd = ConnectLoopback(port, from);
  if (fd < 0) return "no connection";
  Send(fd, request);
  std::string response = ReadAll(fd);
  close(fd);
  return response;
}

std::string Page(const char* from, int port, const char* path = "/index.html") {
  return ExchangeFrom(from, port, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").substr(0, 12);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Uploads whose body trickles at a set rate, `each` of them from every
// address; one the host answers or closes is opened again when `reopen`
// says so, as an attacker's would be. Bounded: it stops after 120 s.
class TricklingUploads {
 public:
  using Clock = std::chrono::steady_clock;

  TricklingUploads(int port, std::vector<std::string> addresses, unsigned each, size_t bytesPerSecond,
                   bool reopen)
      : port_(port), reopen_(reopen), rate_(bytesPerSecond) {
    for (unsigned i = 0; i < each; ++i)
      for (const std::string& a : addresses) uploads_.push_back(Upload{a, -1, {}, 0});
    std::lock_guard lock(mutex_);
    for (Upload& u : uploads_) Open(u);
    thread_ = std::thread([this] { Run(); });
  }
  ~TricklingUploads() {
    stop_ = true;
    thread_.join();
    for (Upload& u : uploads_)
      if (u.fd >= 0) close(u.fd);
  }
  // Uploads open for at least age that the host has not answered: those
  // holding a slot.
  unsigned Unanswered(std::chrono::milliseconds age) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    return static_cast<unsigned>(std::count_if(uploads_.begin(), uploads_.end(), [&](const Upload& u) {
      return u.fd >= 0 && now - u.opened >= age;
    }));
  }
  unsigned answered() const { return answered_.load(); }

 private:
  struct Upload {
    std::string address;
    int fd;
    Clock::time_point opened;
    size_t sent;  // of the body
  };
  void Open(Upload& u) {
    u.fd = ConnectLoopback(port_, u.address.c_str());
    u.opened = Clock::now();
    u.sent = 0;
    if (u.fd < 0) return;
    std::string head = "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n";
    send(u.fd, head.data(), head.size(), MSG_NOSIGNAL);
  }
  void Run() {
    std::string body(64 * 1024, 'x');
    auto end = Clock::now() + std::chrono::seconds(120);
    while (!stop_ && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard lock(mutex_);
      for (Upload& u : uploads_) {
        if (u.fd < 0) {
          if (reopen_) Open(u);
          continue;
        }
        char answer[512];
        pollfd p{u.fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && recv(u.fd, answer, sizeof answer, MSG_DONTWAIT) >= 0) {
          // An answer or the close: the slot is given back.
          ++answered_;
          close(u.fd);
          u.fd = -1;
          if (reopen_) Open(u);
          continue;
        }
        // What the rate owes since the open, however late this turn comes.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - u.opened).count();
        size_t due = rate_ * static_cast<size_t>(ms) / 1000;
        size_t owed = std::min(body.size(), due > u.sent ? due - u.sent : 0);
        ssize_t n = owed ? send(u.fd, body.data(), owed, MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
        if (n > 0) u.sent += static_cast<size_t>(n);
      }
    }
  }
  int port_;
  bool reopen_;
  size_t rate_;
  std::mutex mutex_;
  std::vector<Upload> uploads_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> answered_{0};
  std::thread thread_;
};

std::vector<std::string> Addresses(const char* prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::string SmallFax(const char* from, int port) {
  return ExchangeFrom(from, port, "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello");
}

TEST_F(HostTest, SlowUploadsFromEightAddressesLeaveSlotsForAnother) {
  // The defaults: 64 extension slots, 8 uploads per address. 64 uploads at
  // 5 KB/s, above --upload-min-rate, from 8 addresses, each one the host
  // refuses or cuts sent again.
  auto host = Start();
  TricklingUploads attack(host->port(), Addresses("127.0.3.", 8), 8, 5000, true);
  for (int i = 0; i < 200 && attack.Unanswered(1s) < 48; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(attack.Unanswered(1s), 48u) << "the uploads hold the slots";
  for (int round = 0; round < 5; ++round) {
    std::string answer = SmallFax("127.0.4.1", host->port());
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.0 200") << "round " << round << ": " << answer;
    EXPECT_NE(answer.find("received=5 "), std::string::npos) << answer;
    EXPECT_GE(attack.Unanswered(1s), 48u) << "while the uploads still held their slots";
    std::this_thread::sleep_for(500ms);
  }
}

// A request that answers at once and then keeps its slot for ms (the
// stand-in's hold): the status line of the answer.
std::string HoldASlot(const char* from, int port, int ms) {
  int fd = ConnectLoopback(port, from);
  if (fd < 0) return "no connection";
  Send(fd, "POST /fax?mode=hold&ms=" + std::to_string(ms) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  char answer[64] = "";
  pollfd p{fd, POLLIN, 0};
  ssize_t n = poll(&p, 1, 5000) == 1 ? recv(fd, answer, sizeof answer - 1, 0) : 0;
  close(fd);
  return std::string(answer, static_cast<size_t>(std::max<ssize_t>(n, 0))).substr(0, 12);
}

TEST_F(HostTest, UploadsBelowTheMinimumRateAreCutSoonerWhenThePoolIsNearlyFull) {
  // Eight slots, each held by an upload from its own address, four at
  // 1 KB/s and four at 5 KB/s: the pool is full, and no address holds more
  // than its one upload. Below --upload-min-rate (4096) the slow ones are
  // cut after the 20 s window anyway; with no free slot the slowest goes
  // after a quarter of it, each time another request needs the slot.
  auto host = Start({"--threads", "8", "--upload-rate-window", "20"});
  TricklingUploads slow(host->port(), Addresses("127.0.5.", 4), 1, 1000, false);
  TricklingUploads steady(host->port(), Addresses("127.0.6.", 4), 1, 5000, false);
  for (int i = 0; i < 200 && slow.Unanswered(500ms) + steady.Unanswered(500ms) < 8; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(slow.Unanswered(500ms) + steady.Unanswered(500ms), 8u);
  for (const char* from : {"127.0.4.1", "127.0.4.2"}) {
    auto start = std::chrono::steady_clock::now();
    std::string answer;
    while (answer != "HTTP/1.0 301" && std::chrono::steady_clock::now() - start < 15s) {
      answer = HoldASlot(from, host->port(), 8000);
      if (answer != "HTTP/1.0 301") std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(answer, "HTTP/1.0 301") << from << ": no slot within 15 s";
  }
  for (int i = 0; i < 100 && slow.answered() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(slow.answered(), 2u) << "a slow upload was cut for each";
  EXPECT_LE(slow.answered(), 3u) << "only as many as the pool needed";
  EXPECT_EQ(steady.answered(), 0u) << "uploads above the minimum rate are left alone";
}

TEST_F(HostTest, AddressesOverTheirShareGiveUpTheirSlowestUploadsWhenThePoolIsFull) {
  // Sixteen slots, taken one address after the other at 5 KB/s: the first
  // takes its 8 while it uploads alone, the next what the pool's pressure
  // leaves it, the third the rest, and each retries what it is refused.
  // The full pool takes back from those over their fair part.
  auto host = Start({"--threads", "16"});
  std::vector<std::unique_ptr<TricklingUploads>> attack;
  for (const char* from : {"127.0.6.1", "127.0.6.2", "127.0.6.3"}) {
    attack.push_back(std::make_unique<TricklingUploads>(host->port(), std::vector<std::string>{from}, 8, 5000, true));
    std::this_thread::sleep_for(300ms);
  }
  auto start = std::chrono::steady_clock::now();
  std::string answer;
  while (answer.substr(0, 12) != "HTTP/1.0 200" && std::chrono::steady_clock::now() - start < 15s) {
    answer = SmallFax("127.0.4.1", host->port());
    if (answer.substr(0, 12) != "HTTP/1.0 200") std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.0 200") << "no slot within 15 s: " << answer;
  unsigned held = 0;
  for (auto& a : attack) held += a->Unanswered(1s);
  EXPECT_GE(held, 12u) << "the uploads went on meanwhile";
  EXPECT_LE(attack[0]->Unanswered(1s), 6u) << "the first address kept more than its part";
}

TEST_F(HostTest, HeadMustArriveWithinTheHeadTimeout) {
  auto host = Start({"--header-timeout", "3"});
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other
    bool pauseBetween;                // 200 ms between the pieces
    const char* status;
  } cases[] = {
      {"whole head at once", {"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, false, "HTTP/1.1 200"},
      {"head in pieces in time", {"GET /index.html HT", "TP/1.1\r\nHost: 12", "7.0.0.1\r\n\r\n"}, true, "HTTP/1.1 200"},
      {"LF-only head", {"GET /index.html HTTP/1.0\n\n"}, false, "HTTP/1.1 200"},
      {"head never ends", {"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"}, false, "HTTP/1.1 408"},
      {"nothing sent", {}, false, "HTTP/1.1 408"},
  };
  for (const Case& c : cases) {
    int fd = ConnectLoopback(host->port());
    ASSERT_GE(fd, 0);
    for (const std::string& piece : c.pieces) {
      Send(fd, piece);
      if (c.pauseBetween) std::this_thread::sleep_for(200ms);
    }
    std::string response = ReadAll(fd);
    close(fd);
    EXPECT_EQ(response.substr(0, 12), c.status) << c.name << ": " << response;
    EXPECT_TRUE(LengthMatches(response)) << c.name << ": " << response;
  }
  EXPECT_EQ(Notes().find("call"), std::string::npos);
}

TEST_F(HostTest, OneAddressHoldsAtMostItsConnections) {
  auto host = Start({"--max-connections-per-client", "4"});
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(ConnectLoopback(host->port(), "127.0.0.2"));
  // Each of them holds a place from its accept: a page request after them
  // is the fifth and gets 503 once they are all in.
  std::string refused;
  for (int i = 0; i < 200 && refused.substr(0, 12) != "HTTP/1.1 503"; ++i) {
    refused = ExchangeFrom("127.0.0.2", host->port(), "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (refused.substr(0, 12) != "HTTP/1.1 503") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503");
  EXPECT_TRUE(LengthMatches(refused)) << refused;
  EXPECT_NE(refused.find("Retry-After: 10\r\n"), std::string::npos) << refused;
  EXPECT_EQ(Page("127.0.0.3", host->port()), "HTTP/1.1 200") << "another address is served";
  for (int fd : held) EXPECT_TRUE(StillWaiting(fd));
  for (int fd : held) close(fd);
  std::string served;
  for (int i = 0; i < 200 && served != "HTTP/1.1 200"; ++i) {
    served = Page("127.0.0.2", host->port());
    if (served != "HTTP/1.1 200") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(served, "HTTP/1.1 200") << "the places come back when the connections close";
  // Every way a connection ends gives its place back: after many of each,
  // four may be open at once again.
  for (int round = 0; round < 10; ++round) {
    Page("127.0.0.2", host->port(), "/missing.html");
    Page("127.0.0.2", host->port(), "/status?Session=a/b");
    ExchangeFrom("127.0.0.2", host->port(), "GARBAGE\r\n\r\n");
    ExchangeFrom("127.0.0.2", host->port(), "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    ExchangeFrom("127.0.0.2", host->port(), "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    close(ConnectLoopback(host->port(), "127.0.0.2"));  // gone before its head
  }
  for (int i = 0; i < 3; ++i) held[static_cast<size_t>(i)] = ConnectLoopback(host->port(), "127.0.0.2");
  // The last close may reach the count a moment after the client sees it.
  served.clear();
  for (int i = 0; i < 200 && served != "HTTP/1.1 200"; ++i) {
    served = Page("127.0.0.2", host->port());
    if (served != "HTTP/1.1 200") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(served, "HTTP/1.1 200") << "a place was lost";
  for (int i = 0; i < 3; ++i) close(held[static_cast<size_t>(i)]);
}

TEST_F(HostTest, OneAddressHasAtMostItsUploadsInProgress) {
  auto host = Start({"--max-uploads-per-client", "3"});
  // Past the host's read-ahead of the body, so that the extension is called
  // and then waits for the rest.
  constexpr size_t Total = 60000, First = 50000;
  std::string head = "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(Total) +
                     "\r\n\r\n";
  std::string whole = "received=" + std::to_string(Total) + " ";
  std::vector<int> uploads;
  for (int i = 0; i < 3; ++i) {
    int fd = ConnectLoopback(host->port(), "127.0.0.2");
    Send(fd, head + std::string(First, 'x'));
    uploads.push_back(fd);
  }
  for (int i = 0; i < 1000 && Count(Notes(), "call echo") < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Count(Notes(), "call echo"), 3u) << Notes();
  auto post = [&](const char* from) { return ExchangeFrom(from, host->port(), head + std::string(Total, 'y')); };
  EXPECT_EQ(post("127.0.0.2").substr(0, 12), "HTTP/1.1 503");
  EXPECT_NE(post("127.0.0.3").find(whole), std::string::npos) << "another address uploads";
  // An upload counts until its body has arrived.
  Send(uploads[0], std::string(Total - First, 'x'));
  EXPECT_NE(ReadAll(uploads[0]).find(whole), std::string::npos);
  EXPECT_NE(post("127.0.0.2").find(whole), std::string::npos);
  for (size_t i = 1; i < uploads.size(); ++i) {
    Send(uploads[i], std::string(Total - First, 'x'));
    EXPECT_NE(ReadAll(uploads[i]).find(whole), std::string::npos);
    close(uploads[i]);
  }
  close(uploads[0]);
}

TEST_F(HostTest, PagesAreServedWhileSlowHeadsHoldManyConnections) {
  // Fewer workers than slow clients: a worker that waited for a head would
  // leave none for the page.
  auto host = Start({"--threads", "2", "--page-threads", "2", "--header-timeout", "120"});
  std::vector<int> slow;
  for (int i = 0; i < 60; ++i) {
    std::string from = "127.0.2." + std::to_string(1 + i / 20);
    int fd = ConnectLoopback(host->port(), from.c_str());
    ASSERT_GE(fd, 0);
    Send(fd, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    slow.push_back(fd);
  }
  for (const char* path : {"/index.html", "/status?Session=none", "/inbox/list"}) {
    std::string status = Page("127.0.0.1", host->port(), path);
    EXPECT_TRUE(status == "HTTP/1.1 200" || status == "HTTP/1.1 404") << path << ": " << status;
  }
  Exchange call = Talk(host->port(), "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(call.response.substr(0, 12), "HTTP/1.0 200");
  // All of this while every slow head was still open and unanswered.
  for (int fd : slow) EXPECT_TRUE(StillWaiting(fd));
  // A slow head that ends is served like any other.
  Send(slow[0], "1\r\n\r\n");
  EXPECT_EQ(ReadAll(slow[0]).substr(0, 12), "HTTP/1.1 200");
  for (int fd : slow) close(fd);
}

}  // namespace
}  // namespace tormalin::hosttest
