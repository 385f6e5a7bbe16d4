// The fax service ending or hanging under the host, and the host's own
// stop: the service is reaped, logged and restarted (killed first when it
// answers no ping), the extension recycled with no request inside it; a
// stop lets running requests finish, one that cannot wait answers them
// 503, and the next start removes what they left.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "faxd/line/network.h"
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
  // The pid is appended before the lines are counted, so the first run sees $run = 1. The loop
  // looks for --ready-fd and passes over other options; ready writes to that descriptor and closes
  // it, with eval because a shell takes no variable as the number in front of a redirection. The
  // unnamed stream is closed at the end of the statement, and it has to be: a script still open
  // for writing cannot be executed.
  std::ofstream(path) << "#!/bin/bash\n"
                         "echo $$ >> \"$0.pids\"\n"
                         "run=$(wc -l < \"$0.pids\")\n"
                         "fd=\nwhile [ $# -gt 0 ]; do [ \"$1\" = --ready-fd ] && fd=$2; shift; done\n"
                         "ready() { eval \"echo ready >&$fd\"; eval \"exec $fd>&-\"; }\n"
                      << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

// Oldest run first, so at(0) is the service the host started with and a restart adds the next
// entry. The number is that of the lasting process, as the bodies end in exec sleep, which keeps
// the shell's pid.
std::vector<pid_t> Runs(const std::string& standIn) {
  std::vector<pid_t> pids;
  std::istringstream lines(ReadFile(standIn + ".pids"));
  for (std::string line; std::getline(lines, line);) pids.push_back(static_cast<pid_t>(std::atoi(line.c_str())));
  return pids;
}

// Waits 1500 times 20 ms, 30 s at least, for text to show up. The whole error output is searched
// at every turn, so a text that was logged earlier matches at once; wait for words that have not
// been written yet.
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
  // Each search begins after the last hit, so a repeated text finds its next occurrence and the
  // positions found always rise. For the notes "a b" and the texts b, a the result is 2 and npos:
  // a wrong order shows as a missing text, which callers have to check for, since npos at the end
  // still passes is_sorted.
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

// Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody has
// waited for still exists, so a true result also proves that it was reaped; ESRCH keeps a refusal
// for lack of rights from counting as gone.
bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The test holds the service's second run back with a file, .go, so that it can look at the host
// in between: one call still inside the extension, one request waiting to get in, and no service.
TEST_F(HostTest, EndedServiceIsRestartedAndTheExtensionRecycledWhenNobodyIsInside) {
  // The second run listens only once the test lets it.
  std::string standIn = ServiceStandIn(
      folder.path(), "if [ $run -ge 2 ]; then while [ ! -e \"$0.go\" ]; do sleep 0.02; done; fi\nready\nexec sleep 600");
  auto host = Start(StandInHost(standIn));
  ASSERT_TRUE(AwaitNote("version"));
  // Talk returns once the server closes, so it runs in a thread of its own. The service is killed
  // after the note call hold, with the call inside for 1500 ms, or there would be nothing for the
  // recycle to wait for.
  auto held = std::async(std::launch::async, [&] {
    return Talk(host->port(), "POST /fax?mode=hold&ms=1500 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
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
  // Sent by hand and not through Talk, because the notes must be read while this request is still
  // unanswered. MSG_NOSIGNAL turns a closed connection into an error where SIGPIPE would end the
  // test program.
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

// Three runs end 0.1 s after they reported ready, and the fourth stays. The pauses double, 0.5 s,
// 1 s and 2 s, although each run had come up, so being ready for a moment does not set the pause
// back.
TEST_F(HostTest, ServiceThatKeepsEndingIsRestartedAfterLongerPauses) {
  std::string standIn = ServiceStandIn(folder.path(), "ready\nif [ $run -le 3 ]; then sleep 0.1; exit 3; fi\nexec sleep 600");
  auto host = Start(StandInHost(standIn));
  // The pauses alone take 3.5 s; the loop allows 20 s. A pid is written before ready is called, so
  // the fourth entry does not yet mean the host knows the service is back, which the next wait is
  // for.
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
  // Without .go the second run stays unready, so the 1 s of --recycle-wait is bound to run out and
  // the request gets its 503.
  auto host = Start(StandInHost(standIn, {"--recycle-wait", "1"}));
  pid_t first = Runs(standIn).at(0);
  kill(first, SIGTERM);
  ASSERT_TRUE(AwaitLog(*host, "ended: it was killed by signal 15 (Terminated); starting it again in 0.5 s"))
      << host->ErrorOutput();
  Exchange refused = Talk(host->port(), "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(refused.response.substr(0, 12), "HTTP/1.1 503") << refused.response;
  EXPECT_NE(refused.response.find("restarting"), std::string::npos);
  EXPECT_NE(refused.response.find("Retry-After:"), std::string::npos);
  EXPECT_EQ(Get(host->port(), "/status?Session=none").status, 404) << "pages do not wait";
  EXPECT_EQ(Notes().find("call echo"), std::string::npos);
  std::ofstream(standIn + ".go") << "";
  ASSERT_TRUE(AwaitLog(*host, "the extension is recycled"));
  Exchange served = Talk(host->port(), "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(served.response.substr(0, 12), "HTTP/1.0 200") << served.response;
}

TEST_F(HostTest, StopLetsRequestsInProgressFinishAndAcceptsNoMore) {
  auto host = Start();
  // Sending 50000 of the 60000 bytes announced keeps the upload open: the extension is called but
  // cannot finish until the test sends the other 10000 after the signal.
  constexpr size_t Total = 60000, First = 50000;
  int upload = ConnectLoopback(host->port());
  std::string head = "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(Total) +
                     "\r\n\r\n" + std::string(First, 'x');
  send(upload, head.data(), head.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(AwaitNote("call echo"));
  auto held = std::async(std::launch::async, [&] {
    return Talk(host->port(), "POST /fax?mode=hold&ms=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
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
  // A missing result note would be npos, which is not below any position, so this comparison fails
  // for a missing note as well as for a wrong order.
  EXPECT_TRUE(order[1] != std::string::npos && order[0] < order[1]) << Notes();
  EXPECT_NE(Positions(Notes(), {"done hold", "terminate"})[1], std::string::npos) << Notes();
}

// Both ways of cutting a request short end with status 1, where a stop that lets requests finish
// ends with 0. The held call would last 60 s, so it does not end by itself in the meantime.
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
    // The cases share the fixture's folder. A call hold left by the first would satisfy the wait
    // below before the second case's request is inside.
    std::filesystem::remove(notes());
    auto host = Start(c.options);
    auto held = std::async(std::launch::async, [&] {
      return Talk(host->port(), "POST /fax?mode=hold&ms=60000 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    });
    ASSERT_TRUE(AwaitNote("call hold"));
    host->Signal(SIGTERM);
    // The first signal must have been taken before the second is sent, because two pending
    // SIGTERMs merge into one.
    ASSERT_TRUE(AwaitLog(*host, "no longer accepting"));
    if (c.secondSignal) host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait(), 1);
    EXPECT_NE(host->ErrorOutput().find(c.logged), std::string::npos) << host->ErrorOutput();
    EXPECT_EQ(Notes().find("done hold"), std::string::npos) << "ended before the request";
    held.get();
    // Removed for the same reason as the notes: the first case's "no longer accepting" would end
    // the next wait too early.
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
  // The searched text is 26 characters long, so the number starts at at + 26, and atoi stops at
  // the first character that is no digit.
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

// What the server sent on fd until it closed the connection, or until
// the deadline.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds within) {
  std::string response;
  auto deadline = std::chrono::steady_clock::now() + within;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The time left is tested first because poll takes a negative time-out as no limit. A time-out
    // and an error both end the loop, and the caller gets what has come so far with nothing to
    // tell it from a complete answer.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  return response;
}

// The whole request, then the answer as far as it came within the time.
std::string TalkWithin(int port, const std::string& request, std::chrono::milliseconds within) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response = ReadUntilClosed(fd, within);
  close(fd);
  return response;
}

// The first match at or after from wins, so with two such lines in the log the older pid comes
// back. No match gives -1, which KillAtEnd leaves alone.
pid_t ServicePid(const std::string& log, size_t from = 0) {
  size_t at = log.find("the fax service runs (pid ", from);
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(log.c_str() + at + 26));
}

std::string FaxRequest(const std::string& session, const std::string& number) {
  static const std::string tiff = ReadFile(SiteFolder() + "/../tests/fixtures/documents/fax-ready.tif");
  return MultipartRequest("/fax?Session=" + session + "&Faxno=" + number + "&Page=ready.asp", "fax-ready.tif", tiff);
}

// Kills a service the test stopped, whatever the host did with it.
struct KillAtEnd {
  // SIGKILL ends even a process held by SIGSTOP, where SIGTERM would wait for it to go on. Zero
  // and negative numbers are left out because kill takes them as groups of processes, and -1 as
  // every process it may signal.
  pid_t pid;
  ~KillAtEnd() {
    if (pid > 0) kill(pid, SIGKILL);
  }
};

// /site-info asks the running service whether its line calls the virtual
// network: a kind whose far ends are the network file's lists the file's
// numbers of every behaviour; a real line lists none, whatever the file.
TEST(HostWithTheRealService, SiteInfoListsTheNetworkNumbersOnlyForAKindThatCallsTheVirtualNetwork) {
  TempFolder folder;
  std::string file;
  std::vector<std::string> numbers;
  // Builds one line per behaviour, so a row added to the table gets its number here too. The
  // behaviour's value is added to 10: value 0 gives 5550210. A word that takes an argument must
  // have one in the file, here 1 page or 9600.
  for (const faxd::BehaviourRow& row : faxd::kBehaviourRows) {
    numbers.push_back("55502" + std::to_string(10 + static_cast<int>(row.behaviour)));
    file += numbers.back() + " " + row.word;
    if (row.argument == faxd::BehaviourArgument::Pages) file += " 1";
    if (row.argument == faxd::BehaviourArgument::BitRate) file += " 9600";
    file += "\n";
  }
  std::ofstream(folder.path() + "/network") << file << "* answer\n";
  struct Case {
    std::vector<std::string> line;
    bool virtualNetwork;
  } cases[] = {
      {{"--line", "scripted", "--speed", "fast"}, true},
      {{"--line", "t30", "--speed", "fast"}, true},
      {{"--line", "modem", "--modem", folder.path() + "/no-such-modem", "--lock-dir", folder.path()}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = {"--"};
    options.insert(options.end(), c.line.begin(), c.line.end());
    options.insert(options.end(), {"--network", folder.path() + "/network"});
    // A data folder per case: the service of the case before may still be
    // ending (its host was killed) and answer at its socket.
    const std::string caseFolder = folder.path() + "/" + c.line[1];
    std::filesystem::create_directories(caseFolder);
    HostProcess host(caseFolder, options);
    ASSERT_TRUE(host.serving()) << c.line[1] << ": " << host.ErrorOutput();
    Reply info = Get(host.port(), "/site-info");
    ASSERT_EQ(info.status, 200) << c.line[1];
    EXPECT_NE(info.body.find(c.virtualNetwork ? "\"virtualLine\":true" : "\"virtualLine\":false"), std::string::npos)
        << c.line[1] << ": " << info.body;
    for (const std::string& number : numbers) {
      bool listed = info.body.find("{\"number\":\"" + number + "\",\"does\":\"") != std::string::npos;
      // Compared as equal and not just as found, so a modem line fails if it lists even one number
      // of the file it was given.
      EXPECT_EQ(listed, c.virtualNetwork) << c.line[1] << ", " << number << ": " << info.body;
    }
  }
}

TEST(HostWithTheRealService, HungServiceIsKilledAndRestartedAndTheWaitingFaxEndsAsAfterACrash) {
  TempFolder folder;
  std::ofstream(folder.path() + "/network") << "5550102 no-answer\n* answer\n";
  // 4 times real time: a call that is answered takes 7 s; the job to
  // 5550102 rings some 12 s a call, three times 15 s apart. The probe has
  // its defaults: a ping every 5 s, 10 s for the answer.
  HostProcess host(folder.path(), {"--", "--line", "scripted", "--speed", "4", "--network", folder.path() + "/network",
                                   "--no-answer-retries", "2"});
  ASSERT_TRUE(host.serving()) << host.ErrorOutput();
  pid_t service = ServicePid(host.ErrorOutput());
  ASSERT_GT(service, 0) << host.ErrorOutput();
  // Declared after host, so it runs before the host's own destructor if an assertion leaves the
  // test early with the service still stopped.
  KillAtEnd stopped{service};
  auto waiting = std::async(std::launch::async, [&] { return TalkWithin(host.port(), FaxRequest("hung", "5550102"), 40s); });
  ASSERT_TRUE(AwaitLog(host, "queued job")) << host.ErrorOutput();
  // A stopped process keeps its pid and its open sockets but answers nothing, which is what a hang
  // looks like from the host. The job has to be queued before, or the fax would not be in the
  // service's hands when it stops.
  ASSERT_EQ(kill(service, SIGSTOP), 0);
  // With a ping every 5 s and 10 s for the answer the kill is due some 15 s after the stop, well
  // within the 40 s this request is given.
  std::string answer = waiting.get();
  EXPECT_NE(answer.find("HTTP/1.0 301 Redirected\nLocation: ready.asp?Faxno=5550102&Title=fax-ready.tif&Error=0&FaxError=26&"),
            std::string::npos)
      << "the service-ended code, as after a crash: " << answer << host.ErrorOutput();
  std::string pid = std::to_string(service);
  ASSERT_TRUE(AwaitLog(host, "the extension is recycled")) << host.ErrorOutput();
  std::string log = host.ErrorOutput();
  EXPECT_NE(log.find("the fax service (pid " + pid + ") hangs: it answered no ping within 10 s; killing it"),
            std::string::npos) << log;
  EXPECT_NE(log.find("the fax service (pid " + pid + ") ended: the host killed it (signal 9), as it answered no "
                     "ping within 10 s; starting it again in 0.5 s"),
            std::string::npos) << log;
  EXPECT_TRUE(ProcessGone(service));
  std::string after = TalkWithin(host.port(), FaxRequest("after", "5550100"), 60s);
  EXPECT_NE(after.find("&Error=0&FaxError=0&"), std::string::npos) << after << host.ErrorOutput();
  EXPECT_EQ(host.Stop(), 0) << host.ErrorOutput();
}

TEST(HostWithTheRealService, ForcedStopAnswersEveryOpenRequestAndTheNextStartRemovesWhatTheyLeft) {
  TempFolder folder;
  std::ofstream(folder.path() + "/network") << "5550102 no-answer\n* answer\n";
  std::vector<std::string> options = {"--stop-timeout", "1", "--", "--line", "scripted", "--speed", "1",
                                      "--network", folder.path() + "/network"};
  auto host = std::make_unique<HostProcess>(folder.path(), options);
  ASSERT_TRUE(host->serving()) << host->ErrorOutput();
  pid_t service = ServicePid(host->ErrorOutput());
  KillAtEnd leftService{service};
  std::string temp = host->workingDirectory();
  // A fax that waits on the line (the far end rings 45 s), and an upload
  // that stops halfway.
  auto waiting = std::async(std::launch::async, [&] { return TalkWithin(host->port(), FaxRequest("waiting", "5550102"), 30s); });
  ASSERT_TRUE(AwaitLog(*host, "queued job")) << host->ErrorOutput();
  std::string upload = MultipartRequest("/fax?Session=halfway&Faxno=5550100&Page=ready.asp", "notes.txt",
                                        std::string(400000, 'x'));
  int halfway = ConnectLoopback(host->port());
  send(halfway, upload.data(), upload.size() / 2, MSG_NOSIGNAL);
  // Half of the body has no closing boundary, so the upload cannot complete. Its file is named
  // after the session and the sent name, and once it exists the request is known to be running;
  // the loop gives it 10 s.
  for (int i = 0; i < 500 && !FileExists(temp + "/halfway.notes.txt"); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(FileExists(temp + "/halfway.notes.txt")) << testing::PrintToString(FolderEntries(temp));

  host->Signal(SIGTERM);
  EXPECT_EQ(host->Wait(), 1);
  // Both answers are collected before the first is checked, and waiting.get() may be called just
  // once. The two requests were cut at different points, one waiting for the line and one still
  // sending its body, and get the same 503.
  for (const std::string& answer : {waiting.get(), ReadUntilClosed(halfway, 10s)}) {
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 503 ") << answer << host->ErrorOutput();
    EXPECT_NE(answer.find("\r\nRetry-After: 30\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  }
  close(halfway);
  EXPECT_NE(host->ErrorOutput().find("answered 2 requests with 503 (Retry-After: 30)"), std::string::npos)
      << host->ErrorOutput();
  // The host has ended, but its service may take longer. The next host uses the same data folder,
  // so the old service has to be gone first.
  for (int i = 0; i < 500 && !ProcessGone(service); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ProcessGone(service));

  // What the cut requests left, beside what is not theirs to remove.
  std::vector<std::string> left = FolderEntries(temp);
  for (const char* name : {"waiting.log", "waiting.fax-ready.tif", "halfway.log", "halfway.notes.txt", "Tormalin.log"})
    EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name << " in " << testing::PrintToString(left);
  std::string outside = folder.path() + "/outside.log";
  std::ofstream(outside) << "not the host's";
  // The name fits a session's log, but it is a link. Neither the link nor the file it points to
  // may go, and the dangling one below must stay though its target does not exist.
  std::filesystem::create_symlink(outside, temp + "/pointer.log");
  std::filesystem::create_symlink(folder.path() + "/gone", temp + "/dangling.log");
  std::filesystem::create_directory(temp + "/folder.d");
  std::ofstream(temp + "/folder.d/inside.log") << "kept";
  std::ofstream(temp + "/README") << "no session's name";
  std::ofstream(temp + "/.hidden.log") << "no session's name";
  std::ofstream(temp + "/tormalin.LOG.1") << "the activity log's name";
  std::vector<std::string> kept = {".hidden.log", "README", "Tormalin.log", "dangling.log", "folder.d", "pointer.log",
                                   "tormalin.LOG.1"};
  if (geteuid() == 0) {
    std::ofstream(temp + "/someone-else.log") << "another user's";
    ASSERT_EQ(chown((temp + "/someone-else.log").c_str(), 65534, 65534), 0);
    kept.push_back("someone-else.log");
  }
  // The names are compared in order with FolderEntries, and someone-else.log was put last although
  // it belongs between pointer.log and tormalin.LOG.1.
  std::sort(kept.begin(), kept.end());

  // Without this ServicePid would find the first host's line and hand KillAtEnd the old pid.
  std::filesystem::remove(folder.path() + "/host.err");
  host = std::make_unique<HostProcess>(folder.path(), options);
  ASSERT_TRUE(host->serving()) << host->ErrorOutput();
  leftService.pid = ServicePid(host->ErrorOutput());
  EXPECT_EQ(FolderEntries(temp), kept);
  EXPECT_EQ(ReadFile(outside), "not the host's");
  EXPECT_TRUE(FileExists(temp + "/folder.d/inside.log"));
  // The four are waiting.log, waiting.fax-ready.tif, halfway.log and halfway.notes.txt.
  EXPECT_NE(host->ErrorOutput().find("removed 4 file(s) that no running request owns from"), std::string::npos)
      << host->ErrorOutput();
  EXPECT_EQ(host->Stop(), 0) << host->ErrorOutput();
}

// Files in the working folder belong to a running request as long as
// another host serves from that folder: only the last host to go removes
// them, at its next start.
TEST_F(HostTest, FilesOfAnotherHostThatServesFromTheSameFolderAreKept) {
  auto first = Start();
  std::string temp = first->workingDirectory();
  // Written after the first host's start, which would otherwise have removed them as leftovers.
  std::ofstream(temp + "/running.log") << "phase";
  std::ofstream(temp + "/running.letter.pdf") << "%PDF";
  TempFolder other;
  // The hosts have separate data folders but share one drive-c, and so one working folder.
  std::vector<std::string> options = {"--no-faxd", "--extension", BinaryFolder() + "/probe-extension.so",
                                      "--drive-c", first->driveC()};
  {
    HostProcess second(other.path(), options);
    ASSERT_TRUE(second.serving()) << second.ErrorOutput();
    EXPECT_NE(second.ErrorOutput().find("another host serves from " + temp + ": the files there are left as they are"),
              std::string::npos)
        << second.ErrorOutput();
    EXPECT_EQ(FolderEntries(temp), (std::vector<std::string>{"running.letter.pdf", "running.log"}));
    EXPECT_EQ(second.Stop(), 0);
  }
  EXPECT_EQ(first->Stop(), 0);
  // With the first two hosts stopped nobody else serves from the folder, so the same two files
  // that the second start kept are now removed.
  HostProcess third(other.path(), options);
  ASSERT_TRUE(third.serving()) << third.ErrorOutput();
  EXPECT_TRUE(FolderEntries(temp).empty()) << testing::PrintToString(FolderEntries(temp));
  EXPECT_EQ(third.Stop(), 0);
}

}  // namespace
}  // namespace tormalin::hosttest
