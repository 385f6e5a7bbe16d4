// A document whose converter never ends, among ordinary ones, end to end:
// the real host, extension and fax service. The host's requests share one
// connection to the fax service, so a converter that holds that connection
// would hold every fax behind it until the render time-out.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <thread>

#include "faxwire/job_log_format.h"
#include "tests/host/host_harness.h"

namespace tormalin::hosttest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(TORMALIN_TEST_FIXTURES) + "/" + name);
}

// A request, and when its redirect (the first byte of the answer) came.
struct Call {
  Exchange exchange;
  Clock::time_point redirected;
};

Call Post(int port, const std::string& target, const std::string& name, const std::string& content) {
  Call c;
  auto start = Clock::now();
  c.exchange = Talk(port, MultipartRequest(target, name, content));
  c.redirected = start + c.exchange.firstByte;
  return c;
}

TEST(HostileDocument, ALoopingPostScriptDelaysNoOrdinaryFax) {
  TempFolder folder;
  // Twenty uploads at once from one address: above the host's default limit.
  HostProcess host(folder.path(), {"--max-uploads-per-client", "32", "--", "--speed", "fast", "--lines", "8",
                                   "--render-timeout", "20", "--render-workers", "4"});
  ASSERT_TRUE(host.serving()) << host.ErrorOutput();

  // PostScript is a program; this one runs until the time-out stops it.
  auto loop = std::async(std::launch::async, Post, host.port(), "/fax?Session=loop&Faxno=5559999", "loop.ps",
                         std::string("%!PS\n{ } loop"));
  // Each document gets a folder of its own below the spool's render folder
  // while it is rendered: the ordinary ones go once the loop's converter runs.
  const std::string rendering = folder.path() + "/data/spool/render";
  for (auto until = Clock::now() + 30s; FolderEntries(rendering).empty() && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(FolderEntries(rendering).empty()) << "the loop was never rendered\n" << host.ErrorOutput();

  const std::string pdf = Fixture("two-pages.pdf");
  std::vector<std::future<Call>> ordinary;
  for (int i = 0; i < 19; ++i) {
    // A number each: one far end takes one call at a time.
    std::string number = "55500" + std::to_string(10 + i);
    ordinary.push_back(std::async(std::launch::async, Post, host.port(),
                                  "/fax?Session=o" + std::to_string(i) + "&Faxno=" + number, "two-pages.pdf", pdf));
  }
  std::vector<Call> calls;
  for (auto& c : ordinary) calls.push_back(c.get());
  Call refused = loop.get();

  EXPECT_EQ(refused.exchange.response,
            "HTTP/1.0 301 Redirected\nLocation: ready.asp?Faxno=5559999&Title=loop.ps&Error=0&FaxError=23&"
            "ErrorText=The%20data%20is%20invalid.\n\n");
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    EXPECT_NE(c.exchange.response.find("&Error=0&FaxError=0&ErrorText=\n\n"), std::string::npos)
        << "o" << i << ": " << c.exchange.response;
    EXPECT_TRUE(c.redirected < refused.redirected)
        << "o" << i << " was answered "
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.redirected - refused.redirected).count()
        << " ms after the loop was refused: it waited behind the loop";
  }
  // The service says why in its job log (faxwire/job_log_format.h): the
  // loop alone was refused, as too complex to render.
  namespace job_log = faxwire::job_log;
  std::string jobs = ReadFile(folder.path() + "/data/spool/jobs.log");
  std::vector<std::pair<std::string, job_log::RefusalKind>> refusals;
  for (size_t start = 0, end; (end = jobs.find('\n', start)) != std::string::npos; start = end + 1)
    if (std::optional<job_log::Line> line = job_log::ParseLine(std::string_view(jobs).substr(start, end - start));
        line && line->end == job_log::End::DocumentRefused)
      refusals.emplace_back(line->document, line->refusal);
  EXPECT_EQ(refusals, (std::vector<std::pair<std::string, job_log::RefusalKind>>{
                          {"loop.loop.ps", {job_log::Refusal::TooComplex}}}))
      << jobs << host.ErrorOutput();
}

// As Talk, from a loopback address of the test's choosing: another client.
Exchange TalkFrom(const char* from, int port, const std::string& request) {
  Exchange x;
  int fd = ConnectLoopback(port, from);
  if (fd < 0) return x;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buffer[16384];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) x.response.append(buffer, static_cast<size_t>(n));
  close(fd);
  return x;
}

// The service shares its render workers between the host's clients (their
// addresses): fifteen looping PostScript files from one address hold that
// address's share, and a fax from another address is rendered and sent
// while they still loop.
TEST(HostileDocument, AFloodFromOneAddressDelaysNoFaxFromAnother) {
  TempFolder folder;
  HostProcess host(folder.path(), {"--max-uploads-per-client", "32", "--stop-timeout", "1", "--", "--speed",
                                   "fast", "--lines", "8", "--render-timeout", "600", "--render-page-timeout",
                                   "600", "--render-workers", "4"});
  ASSERT_TRUE(host.serving()) << host.ErrorOutput();
  std::vector<std::future<Exchange>> flood;
  for (int i = 0; i < 15; ++i)
    flood.push_back(std::async(std::launch::async, TalkFrom, "127.0.0.1", host.port(),
                               MultipartRequest("/fax?Session=loop" + std::to_string(i) + "&Faxno=55599" +
                                                    std::to_string(10 + i),
                                                "loop.ps", "%!PS\n{ } loop")));
  const std::string rendering = folder.path() + "/data/spool/render";
  for (auto until = Clock::now() + 30s; FolderEntries(rendering).size() < 2 && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(FolderEntries(rendering).size(), 2u) << "the loops were never rendered\n" << host.ErrorOutput();

  auto other = std::async(std::launch::async, TalkFrom, "127.0.0.2", host.port(),
                          MultipartRequest("/fax?Session=other&Faxno=5550100", "two-pages.pdf",
                                           Fixture("two-pages.pdf")));
  bool answered = other.wait_for(60s) == std::future_status::ready;
  int loops_answered = 0;
  for (auto& f : flood) loops_answered += f.wait_for(0s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the fax from 127.0.0.2 waited behind the flood from 127.0.0.1";
  EXPECT_EQ(loops_answered, 0);
  host.Stop();
  if (answered) {
    std::string response = other.get().response;
    EXPECT_NE(response.find("&Error=0&FaxError=0&ErrorText=\n\n"), std::string::npos) << response;
  }
  for (auto& f : flood) f.get();
}

}  // namespace
}  // namespace tormalin::hosttest
