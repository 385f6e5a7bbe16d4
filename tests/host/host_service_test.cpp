// The fax service ending under the host, and the host's own stop: the
// service is reaped, logged and restarted, the extension recycled with no
// request inside it; a stop lets running requests finish.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "tests/host/host_harness.h"
#include "tests/host/probe_host.h"

namespace tormalin::hosttest {
namespace {

using namespace std::chrono_literals;

// A stand-in for the fax service: appends its pid to <path>.pids (so the
// line count is the run's number, $run), defines `ready` (tells the host it
// listens) and then runs body. It has no socket, so it answers no ping:
// hosts started with it probe it only where a test says so (StandInHost).
std::string ServiceStandIn(const std::string& folder, const std::string& body) {
  std::string path = folder + "/faxd";
  std::ofstream(path) << "#!/bin/bash\n"
                         "echo $$ >> \"$0.pids\"\n"
                         "run=$(wc -l < \"$0.pids\")\n"
                         "fd=\nwhile [ $# -gt 0 ]; do [ \"$1\" = --ready-fd ] && fd=$2; shift; done\n"
                         "ready() { eval \"echo ready >&$fd\"; eval \"exec $fd>&-\"; }\n"
                      << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

std::vector<pid_t> Runs(const std::string& standIn) {
  std::vector<pid_t> pids;
  std::istringstream lines(ReadFile(standIn + ".pids"));
  for (std::string line; std::getline(lines, line);) pids.push_back(static_cast<pid_t>(std::atoi(line.c_str())));
  return pids;
}

bool AwaitLog(const HostProcess& host, const std::string& text) {
  for (int i = 0; i < 1500; ++i) {
    if (host.ErrorOutput().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Where each of texts first appears in the notes, in order; npos for those
// missing.
std::vector<size_t> Positions(const std::string& notes, std::vector<std::string> texts) {
  std::vector<size_t> at;
  size_t from = 0;
  for (const std::string& t : texts) {
    size_t p = notes.find(t, from);
    at.push_back(p);
    if (p != std::string::npos) from = p + t.size();
  }
  return at;
}

// The host's options for a stand-in that is not to be probed.
std::vector<std::string> StandInHost(const std::string& standIn, std::vector<std::string> more = {}) {
  std::vector<std::string> options = {"--faxd=" + standIn, "--faxd-ping-interval", "off"};
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(HostTest, EndedServiceIsRestartedAndTheExtensionRecycledWhenNobodyIsInside) {
  // The second run listens only once the test lets it.
  std::string standIn = ServiceStandIn(
      folder.path(), "if [ $run -ge 2 ]; then while [ ! -e \"$0.go\" ]; do sleep 0.02; done; fi\nready\nexec sleep 600");
  auto host = Start(StandInHost(standIn));
  ASSERT_TRUE(AwaitNote("version"));
  auto held = std::async(std::launch::async, [&] {
    return Talk(host->port(), "GET /fax?mode=hold&ms=1500 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  });
  ASSERT_TRUE(AwaitNote("call hold"));
  pid_t first = Runs(standIn).at(0);
  kill(first, SIGKILL);
  ASSERT_TRUE(AwaitLog(*host, "the fax service (pid " + std::to_string(first) +
                                  ") ended: it was killed by signal 9 (Killed), from outside"))
      << host->ErrorOutput();
  EXPECT_TRUE(ProcessGone(first)) << "reaped, no zombie";
  // A request now waits for the recycle, its body unread.
  int fd = ConnectLoopback(host->port());
  std::string request = "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Notes().find("call echo"), std::string::npos) << "let in while the service was down";
  std::ofstream(standIn + ".go") << "";
  std::string response;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(n));
  close(fd);
  EXPECT_NE(response.find("received=5 "), std::string::npos) << response;
  EXPECT_EQ(held.get().response.substr(0, 23), "HTTP/1.0 301 Redirected");
  // The recycle came after the call that was inside, and before the one
  // that waited.
  std::vector<size_t> order = Positions(Notes(), {"version", "call hold", "done hold", "terminate", "version", "call echo"});
  for (size_t p : order) EXPECT_NE(p, std::string::npos) << Notes();
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << Notes();
  EXPECT_NE(host->ErrorOutput().find("the fax service is back (pid " + std::to_string(Runs(standIn).at(1)) + ")"),
            std::string::npos) << host->ErrorOutput();
  EXPECT_NE(host->ErrorOutput().find("the extension is recycled"), std::string::npos);
  EXPECT_EQ(host->Stop(), 0) << host->ErrorOutput();
  EXPECT_TRUE(ProcessGone(Runs(standIn).at(1)));
}

TEST_F(HostTest, ServiceThatKeepsEndingIsRestartedAfterLongerPauses) {
  std::string standIn = ServiceStandIn(folder.path(), "ready\nif [ $run -le 3 ]; then sleep 0.1; exit 3; fi\nexec sleep 600");
  auto host = Start(StandInHost(standIn));
  for (int i = 0; i < 1000 && Runs(standIn).size() < 4; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Runs(standIn).size(), 4u) << host->ErrorOutput();
  ASSERT_TRUE(AwaitLog(*host, "the fax service is back (pid " + std::to_string(Runs(standIn)[3]) + ")"))
      << host->ErrorOutput();
  std::vector<pid_t> runs = Runs(standIn);
  std::string log = host->ErrorOutput();
  std::vector<std::string> lines;
  for (size_t i = 0; i < 3; ++i)
    lines.push_back("the fax service (pid " + std::to_string(runs[i]) + ") ended: it exited with status 3; starting it again in " +
                    (i == 0 ? "0.5 s" : i == 1 ? "1.0 s" : "2.0 s"));
  std::vector<size_t> order = Positions(log, lines);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(order[i], std::string::npos) << lines[i] << "\n" << log;
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << log;
  EXPECT_EQ(Get(host->port(), "/index.html").status, 200);
  EXPECT_EQ(host->Stop(), 0) << host->ErrorOutput();
}

TEST_F(HostTest, FaxRequestWaitsForTheRecycleOnlyAsLongAsAllowed) {
  std::string standIn = ServiceStandIn(
      folder.path(), "if [ $run -ge 2 ]; then while [ ! -e \"$0.go\" ]; do sleep 0.02; done; fi\nready\nexec sleep 600");
  auto host = Start(StandInHost(standIn, {"--recycle-wait", "1"}));
  pid_t first = Runs(standIn).at(0);
  kill(first, SIGTERM);
  ASSERT_TRUE(AwaitLog(*host, "ended: it was killed by signal 15 (Terminated); starting it again in 0.5 s"))
      << host->ErrorOutput();
  Exchange refused = Talk(host->port(), "GET /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(refused.response.substr(0, 12), "HTTP/1.1 503") << refused.response;
  EXPECT_NE(refused.response.find("restarting"), std::string::npos);
  EXPECT_NE(refused.response.find("Retry-After:"), std::string::npos);
  EXPECT_EQ(Get(host->port(), "/status?Session=none").status, 404) << "pages do not wait";
  EXPECT_EQ(Notes().find("call echo"), std::string::npos);
  std::ofstream(standIn + ".go") << "";
  ASSERT_TRUE(AwaitLog(*host, "the extension is recycled"));
  Exchange served = Talk(host->port(), "GET /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(served.response.substr(0, 12), "HTTP/1.0 200") << served.response;
}

TEST_F(HostTest, StopLetsRequestsInProgressFinishAndAcceptsNoMore) {
  auto host = Start();
  constexpr size_t Total = 60000, First = 50000;
  int upload = ConnectLoopback(host->port());
  std::string head = "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(Total) +
                     "\r\n\r\n" + std::string(First, 'x');
  send(upload, head.data(), head.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(AwaitNote("call echo"));
  auto held = std::async(std::launch::async, [&] {
    return Talk(host->port(), "GET /fax?mode=hold&ms=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  });
  ASSERT_TRUE(AwaitNote("call hold"));
  host->Signal(SIGTERM);
  ASSERT_TRUE(AwaitLog(*host, "no longer accepting; 2 requests in progress may finish within 60 s"))
      << host->ErrorOutput();
  EXPECT_LT(ConnectLoopback(host->port()), 0) << "a new connection is refused";
  // The upload goes on after the signal and gets its whole answer.
  std::string rest(Total - First, 'x');
  send(upload, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[4096];
  for (ssize_t n; (n = recv(upload, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(n));
  close(upload);
  EXPECT_NE(response.find("received=60000 sum="), std::string::npos) << response;
  EXPECT_NE(response.find("failures=0"), std::string::npos) << response;
  EXPECT_EQ(held.get().response.substr(0, 23), "HTTP/1.0 301 Redirected");
  EXPECT_EQ(host->Wait(), 0) << host->ErrorOutput();
  std::vector<size_t> order = Positions(Notes(), {"result total=60000", "terminate"});
  EXPECT_TRUE(order[1] != std::string::npos && order[0] < order[1]) << Notes();
  EXPECT_NE(Positions(Notes(), {"done hold", "terminate"})[1], std::string::npos) << Notes();
}

TEST_F(HostTest, SecondSignalOrTheStopTimeoutStopsAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool secondSignal;
    const char* logged;
  } cases[] = {
      {"second signal", {}, true, "a second stop signal: stopping at once, cutting 1 requests"},
      {"stop time-out", {"--stop-timeout", "1"}, false,
       "the stop time-out has passed with 1 requests still running: stopping at once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(notes());
    auto host = Start(c.options);
    auto held = std::async(std::launch::async, [&] {
      return Talk(host->port(), "GET /fax?mode=hold&ms=60000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    });
    ASSERT_TRUE(AwaitNote("call hold"));
    host->Signal(SIGTERM);
    ASSERT_TRUE(AwaitLog(*host, "no longer accepting"));
    if (c.secondSignal) host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait(), 1);
    EXPECT_NE(host->ErrorOutput().find(c.logged), std::string::npos) << host->ErrorOutput();
    EXPECT_EQ(Notes().find("done hold"), std::string::npos) << "ended before the request";
    held.get();
    std::filesystem::remove(folder.path() + "/host.err");
  }
}

TEST(HostWithTheRealService, KilledServiceComesBackAndFaxesGoOutAgain) {
  TempFolder folder;
  HostProcess host(folder.path(), {"--", "--speed", "fast"});
  ASSERT_TRUE(host.serving()) << host.ErrorOutput();
  std::string log = host.ErrorOutput();
  size_t at = log.find("the fax service runs (pid ");
  ASSERT_NE(at, std::string::npos) << log;
  pid_t service = static_cast<pid_t>(std::atoi(log.c_str() + at + 26));
  std::string tiff = ReadFile(SiteFolder() + "/../tests/fixtures/documents/fax-ready.tif");
  ASSERT_FALSE(tiff.empty());
  auto send = [&](const char* session) {
    return Talk(host.port(), MultipartRequest(std::string("/fax?Session=") + session + "&Faxno=555&Page=ready.asp",
                                              "fax-ready.tif", tiff)).response;
  };
  EXPECT_NE(send("before").find("&Error=0&FaxError=0&"), std::string::npos);
  kill(service, SIGKILL);
  ASSERT_TRUE(AwaitLog(host, "the extension is recycled")) << host.ErrorOutput();
  EXPECT_TRUE(ProcessGone(service));
  std::string after = send("after");
  EXPECT_NE(after.find("&Error=0&FaxError=0&"), std::string::npos) << after << host.ErrorOutput();
  EXPECT_EQ(host.Stop(), 0) << host.ErrorOutput();
}

}  // namespace
}  // namespace tormalin::hosttest
