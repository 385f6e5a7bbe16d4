// tormalin-host as a real program, serving a stand-in extension
// (probe_extension.cpp), mostly without the fax service; the start of the
// fax service is tested with the real tormalin-faxd and with stand-ins that
// fail in its place.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/host/host_harness.h"
#include "tests/host/probe_host.h"

namespace tormalin::hosttest {
namespace {

using namespace std::chrono_literals;

// Covers requests the host has to turn down by itself, from the request line and headers. The
// method is judged before the body: a chunked PUT gets 405, while the same body in a POST gets
// 411.
TEST_F(HostTest, RequestsRefusedBeforeTheExtensionIsCalled) {
  auto host = Start();
  // One byte over 1 MiB. Only its size is used, as the Content-Length of the 413 case, which sends
  // no body at all, so the refusal has to come from the announced length.
  std::string big(1024 * 1024 + 1, 'x');
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"chunked body", "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 411"},
      {"post without length", "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 411"},
      {"over --max-body", "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n", "HTTP/1.1 413"},
      {"longer path", "GET /faxother?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      {"path below", "GET /fax/more?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      // Only a POST reaches the extension, whatever the body.
      {"get", "GET /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405"},
      {"head", "HEAD /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405"},
      {"options", "OPTIONS /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405"},
      {"get with a body", "GET /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 405"},
      {"put with a body", "PUT /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 405"},
      {"delete with a body", "DELETE /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 405"},
      {"patch with a body", "PATCH /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 405"},
      {"chunked put", "PUT /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 405"},
  };
  for (const Case& c : cases) {
    Exchange x = Talk(host->port(), c.request);
    // Twelve characters cover the protocol version, a space and the three-digit status, so the
    // reason phrase is left open.
    EXPECT_EQ(x.response.substr(0, 12), c.status) << c.name << ": " << x.response;
    if (std::string(c.status) == "HTTP/1.1 405") {
      // HTTP requires a 405 to name the allowed methods. The line ends on both sides make this a
      // match of the whole header line, so a longer list of methods would fail.
      EXPECT_NE(x.response.find("\r\nAllow: POST\r\n"), std::string::npos) << c.name << ": " << x.response;
    }
  }
  // Checked once after the loop, so a single call noted by the extension in any of the cases fails
  // the test.
  EXPECT_EQ(Notes().find("call"), std::string::npos) << Notes();
}

// The sizes sit around the preload limit of 49152 bytes: empty, below, exactly at it, one byte
// past it and far beyond.
TEST_F(HostTest, BodyArrivesWholeWithThePlatformsPreload) {
  auto host = Start();
  // The larger bodies pass through the host's read-ahead several times over.
  for (size_t size : {size_t{0}, size_t{1000}, size_t{49152}, size_t{49153}, size_t{300000}, size_t{1000000}}) {
    std::string body;
    unsigned long long sum = 0;
    for (size_t i = 0; i < size; ++i) {
      // Without the i / 977 term the bytes would repeat every 251, and a block lost or swapped at
      // such a distance would go unseen. The first values are 0, 131 and 11 (262 % 251).
      body += static_cast<char>((i * 131 + i / 977) % 251);
      // Multiplying by 31 makes the sum depend on the order of the bytes as well as their values.
      // It may wrap, which is well defined for unsigned types. The cast keeps bytes above 127 from
      // being added as negative numbers where char is signed.
      sum = sum * 31 + static_cast<unsigned char>(body.back());
    }
    Exchange x = Talk(host->port(), "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                                        std::to_string(size) + "\r\n\r\n" + body);
    char expected[200];
    // Only the preloaded part counts as available: 300000 bytes give total=300000 available=49152
    // received=300000, while 1000 bytes give 1000 for all three.
    std::snprintf(expected, sizeof expected,
                  "total=%zu available=%zu received=%zu sum=%llu failures=0 type=text/plain method=POST", size,
                  std::min<size_t>(size, 49152), size, sum);
    EXPECT_EQ(Body(x), expected) << size;
    // The extension's bytes go out as they are, and the connection ends
    // with the call: nothing is added.
    EXPECT_EQ(x.response.substr(0, 42), "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n");
  }
}

// Works on a bare socket, because the interim answer has to be seen before the body is sent.
TEST_F(HostTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  auto host = Start();
  int fd = ConnectLoopback(host->port());
  ASSERT_GE(fd, 0);
  std::string head = "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  send(fd, head.data(), head.size(), 0);
  char buffer[512];
  pollfd p{fd, POLLIN, 0};
  // Nothing more is sent until the host speaks, so a host that waited for the body first would let
  // these ten seconds run out.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  // recv gives -1 on error, which as a size_t would be a huge length, hence the floor of 0.
  // Comparing the whole text also shows that no part of the final answer came along with the
  // interim one.
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), "HTTP/1.1 100 Continue\r\n\r\n");
  send(fd, "hello", 5, 0);
  // Reads until the host closes the connection; the end of the stream is the only sign that the
  // answer is complete.
  std::string rest;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) rest.append(buffer, static_cast<size_t>(n));
  close(fd);
  // The blank after the 5 keeps a count such as 50 from matching.
  EXPECT_NE(rest.find("received=5 "), std::string::npos) << rest;
}

// A stack overflow would take down the whole process and not just one request, so a page is
// fetched afterwards to show that the host still runs.
TEST_F(HostTest, ExtensionRunsOnAFullSizeStack) {
  auto host = Start();
  Exchange x = Talk(host->port(), "POST /fax?mode=stack HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Body(x), "stack 1");
  EXPECT_EQ(Get(host->port(), "/index.html").status, 200) << "the host survived";
}

// One thread means one slot for extension calls. While the held call occupies it, another call has
// to be refused at once instead of queued, and pages and status queries have to be answered
// without that slot.
TEST_F(HostTest, BusyExtensionSlotsGive503WhilePagesStayServed) {
  auto host = Start({"--threads", "1"});
  // The async policy matters: a deferred task would only run at get(), and the slot would never be
  // taken.
  auto held = std::async(std::launch::async, [&] {
    return Talk(host->port(), "POST /fax?mode=hold&ms=1500 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  });
  // Waiting for the extension's own note, not for a fixed time, makes sure the slot is taken
  // before the next request goes out.
  ASSERT_TRUE(AwaitNote("call hold"));
  Exchange refused = Talk(host->port(), "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(refused.response.substr(0, 12), "HTTP/1.1 503");
  EXPECT_NE(refused.response.find("Retry-After:"), std::string::npos);
  EXPECT_EQ(Get(host->port(), "/index.html").status, 200);
  EXPECT_EQ(Get(host->port(), "/status?Session=nobody").status, 404);
  // Has to stay behind the checks above: if the held call has not ended by now, it had not ended
  // during any of them.
  EXPECT_EQ(Notes().find("done hold"), std::string::npos) << "checked while the slot was taken";
  EXPECT_EQ(held.get().response.substr(0, 23), "HTTP/1.0 301 Redirected");
}

// The client is slow but never silent, so a time-out on silence alone would not catch it. It sends
// about 10 bytes a second where 2000 are demanded over a window of one second.
TEST_F(HostTest, TricklingUploadIsCutAndEveryFurtherReadFailsAtOnce) {
  auto host = Start({"--upload-min-rate", "2000", "--upload-rate-window", "1"});
  int fd = ConnectLoopback(host->port());
  ASSERT_GE(fd, 0);
  std::string head = "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n";
  // The host may close its end while the client is still sending. Without MSG_NOSIGNAL that would
  // raise SIGPIPE and end the test program.
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string response;
  // At most 300 rounds of up to 100 ms, about 30 seconds. The announced 100000 bytes would take
  // some 10000 seconds at this pace, so an answer within the loop cannot come from a finished
  // upload.
  for (int i = 0; i < 300 && response.empty(); ++i) {
    send(fd, "x", 1, MSG_NOSIGNAL);  // 10 bytes a second
    pollfd p{fd, POLLIN, 0};
    // The poll also sets the pace: as long as no answer comes it waits its full 100 ms before the
    // next byte.
    if (poll(&p, 1, 100) == 1) {
      char buffer[512];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  // The count is 2 because a read after the failed one has to fail as well.
  EXPECT_NE(response.find("failures=2"), std::string::npos) << response;
}

TEST_F(HostTest, ClientGoingAwayMidUploadEndsTheReads) {
  auto host = Start();
  std::string request = "POST /fax?mode=echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000\r\n\r\n" +
                        std::string(200000, 'y');
  Talk(host->port(), request, 120000);
  // The outcome is taken from the extension's notes, not from a response, and is waited for
  // because the extension may still be at work when Talk returns.
  ASSERT_TRUE(AwaitNote("result")) << Notes();
  EXPECT_NE(Notes().find("failures=2"), std::string::npos) << Notes();
}

TEST_F(HostTest, StaticSiteServesFilesOnly) {
  std::string site = folder.path() + "/site";
  std::filesystem::create_directories(site + "/sub");
  std::ofstream(site + "/index.html") << "<p>index</p>";
  std::ofstream(site + "/ready.asp") << "<p>ready</p>";
  std::ofstream(site + "/run.cgi") << "#!/bin/sh\necho Content-Type: text/plain\necho\necho EXECUTED\n";
  // Made executable so that missing permission cannot be the reason why the script is not run.
  std::filesystem::permissions(site + "/run.cgi", std::filesystem::perms::owner_all);
  std::ofstream(site + "/sub/inner.txt") << "inner";
  auto host = Start({"--site", site});
  Exchange asp = Talk(host->port(), "GET /ready.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(asp.response.find("Content-Type: text/html"), std::string::npos) << asp.response;
  Reply cgi = Get(host->port(), "/run.cgi");
  // Only the source contains the word echo before EXECUTED; the output of a script that ran would
  // not match.
  EXPECT_NE(cgi.body.find("echo EXECUTED"), std::string::npos) << "served as a file, not run";
  Reply listing = Get(host->port(), "/sub/");
  // The folder has no index page, the case in which a web server might list its files. Only the
  // missing name is checked, not the status.
  EXPECT_EQ(listing.body.find("inner.txt"), std::string::npos) << listing.body;
}

// One thread keeps reading a session's status while the extension opens and deletes that record. A
// 404 is fine, since the record may not exist at that moment.
TEST_F(HostTest, StatusReaderNeverDisturbsTheWriter) {
  auto host = Start();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, unexpected{0};
  std::thread reader([&] {
    while (!done) {
      Reply r = Get(host->port(), "/status?Session=probe");
      ++reads;
      if (r.status != 200 && r.status != 404) ++unexpected;
    }
  });
  Exchange x = Talk(host->port(), "POST /fax?mode=status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  // Has to come before the join, which would otherwise wait forever. The join in turn comes before
  // the checks, so that the counters are final.
  done = true;
  reader.join();
  EXPECT_EQ(Body(x), "open-failures=0 delete-failures=0");
  // Without at least one read alongside the writer the other checks would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
}

// The activity log holds every session's numbers and documents: no spelling
// of its name reads it as a session's status.
TEST_F(HostTest, StatusServesNoSessionNamedAfterTheActivityLog) {
  auto host = Start();
  std::filesystem::create_directories(host->workingDirectory());
  // Three spellings are laid down because file names may be case-sensitive. Each holds a
  // well-formed sendfax record, so a host that did look it up would have something to show.
  for (const char* name : {"Tormalin.log", "tormalin.log", "TORMALIN.log"})
    std::ofstream(host->workingDirectory() + "/" + name) << "sendfax\nsecret 5550100";
  for (const char* session : {"Tormalin", "tormalin", "TORMALIN", "ToRmAlIn"}) {
    Reply r = Get(host->port(), std::string("/status?Session=") + session);
    // A 400 and not a 404: the name itself is refused, also for ToRmAlIn, which has no file of
    // that spelling.
    EXPECT_EQ(r.status, 400) << session;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << session << ": " << r.body;
  }
}

TEST_F(HostTest, ExtensionThatIsNotReadyStopsTheStart) {
  // Built directly, since this start is expected to fail: the host never serves and ends with exit
  // status 1.
  HostProcess host(folder.path(),
                   {"--no-faxd", "--extension", BinaryFolder() + "/probe-extension.so"},
                   {"TORMALIN_PROBE_REFUSE=1"});
  EXPECT_FALSE(host.serving());
  EXPECT_EQ(host.Wait(), 1);
  EXPECT_NE(host.ErrorOutput().find("GetExtensionVersion failed"), std::string::npos)
      << host.ErrorOutput();
}

// Only connects and sends nothing. False means that the socket file is missing or that nobody
// listens on it any more.
bool SocketAnswers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // std::string::copy adds no terminator. The zeroed structure and the byte held back provide it,
  // and a path too long for the field is cut.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return up;
}

// A stand-in for the fax service: a shell script that records its pid in
// <path>.pid and then does what body says.
std::string StandIn(const std::string& folder, const std::string& name, const std::string& body) {
  std::string path = folder + "/" + name;
  // The stream is a temporary, so the file is written and closed at the end of this statement;
  // Linux refuses to execute a file still open for writing. $0 and $$ are expanded only when the
  // script runs.
  std::ofstream(path) << "#!/bin/bash\necho $$ > \"$0.pid\"\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

bool ProcessIsGone(const std::string& pidFile) {
  // A missing or empty pid file gives 0, which counts as not gone. kill would take 0 as the
  // caller's whole process group.
  pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str()));
  // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
  // but was not yet waited for still exists in this sense.
  return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

TEST_F(HostTest, StartsTheRealFaxServiceAndStopsItWithItself) {
  // No --faxd is given, so the host has to find the service program itself. What follows the lone
  // -- is meant for the service.
  HostProcess host(folder.path(),
                   {"--extension", BinaryFolder() + "/probe-extension.so", "--", "--speed", "fast",
                    "--line", "scripted"});
  ASSERT_TRUE(host.serving()) << host.ErrorOutput();
  std::string socket = folder.path() + "/data/faxd.sock";
  // Told by the service that it listens, so it answers at once.
  EXPECT_TRUE(SocketAnswers(socket));
  EXPECT_EQ(host.Stop(), 0) << host.ErrorOutput();
  // The socket going quiet shows that the service ended along with the host.
  EXPECT_FALSE(SocketAnswers(socket));
}

// A fax service that ends before it listens stops the start, named with its
// exit status, as soon as it has ended.
TEST_F(HostTest, FaxServiceThatEndsFirstIsReportedWithItsExitStatus) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> faxdArguments;
    const char* ending;
  } cases[] = {
      {"refused-option", BinaryFolder() + "/tormalin-faxd", {"--lines", "0"}, "(exit status 2)"},
      {"exit-7", StandIn(folder.path(), "exits", "exit 7"), {}, "(exit status 7)"},
      {"killed", StandIn(folder.path(), "kills-itself", "kill -KILL $$"), {}, "(signal 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps the socket and data of one start from influencing the next.
    std::string caseFolder = folder.path() + "/" + c.name;
    std::filesystem::create_directories(caseFolder);
    std::vector<std::string> args = {"--faxd=" + c.program, "--extension",
                                     BinaryFolder() + "/probe-extension.so", "--"};
    args.insert(args.end(), c.faxdArguments.begin(), c.faxdArguments.end());
    HostProcess host(caseFolder, args);
    EXPECT_FALSE(host.serving());
    EXPECT_EQ(host.Wait(), 1);
    // Program, socket path and ending are matched as one text; the second case, for example, has
    // to end in "faxd.sock appeared (exit status 7)".
    std::string expected = "the fax service " + c.program + " ended before its socket " + caseFolder +
                           "/data/faxd.sock appeared " + c.ending;
    EXPECT_NE(host.ErrorOutput().find(expected), std::string::npos) << host.ErrorOutput();
  }
}

// A service that never says it listens is given up after the time-out and
// stopped, also when it closed the ready descriptor but went on running.
TEST_F(HostTest, FaxServiceThatNeverListensIsStoppedAfterTheTimeout) {
  // The second script looks through its arguments for --ready-fd and closes the descriptor named
  // after it. It needs eval because bash wants a literal number there: with 5 it runs "exec 5>&-".
  // Both scripts end in exec, so sleep keeps the recorded pid, and its 30 seconds outlast the
  // time-out of one.
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"silent", "exec sleep 30"},
      {"closes", "while [ $# -gt 0 ]; do [ \"$1\" = --ready-fd ] && eval \"exec $2>&-\"; shift; done\n"
                 "exec sleep 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string caseFolder = folder.path() + "/" + c.name;
    std::filesystem::create_directories(caseFolder);
    std::string program = StandIn(caseFolder, "faxd", c.body);
    HostProcess host(caseFolder, {"--faxd=" + program, "--faxd-start-timeout=1", "--extension",
                                  BinaryFolder() + "/probe-extension.so"});
    EXPECT_FALSE(host.serving());
    EXPECT_EQ(host.Wait(), 1);
    EXPECT_NE(host.ErrorOutput().find("the fax service did not open its socket " + caseFolder +
                                      "/data/faxd.sock within 1 s"),
              std::string::npos)
        << host.ErrorOutput();
    // Checked after the host has exited: the service must not be left running behind it.
    EXPECT_TRUE(ProcessIsGone(program + ".pid"));
  }
}

TEST_F(HostTest, StopLetsRunningRequestsFinishThenUnloads) {
  auto host = Start();
  auto held = std::async(std::launch::async, [&] {
    return Talk(host->port(), "POST /fax?mode=hold&ms=1500 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  });
  ASSERT_TRUE(AwaitNote("call hold"));
  // Called while the held request is still running; the host has to finish that request and still
  // exit with 0.
  EXPECT_EQ(host->Stop(), 0) << host->ErrorOutput();
  EXPECT_EQ(held.get().response.substr(0, 23), "HTTP/1.0 301 Redirected");
  std::string notes = Notes();
  // Positions in the notes stand for order in time. If the held call never finished, find gives
  // npos, the largest value, and the check fails.
  EXPECT_LT(notes.find("done hold"), notes.find("terminate")) << notes;
}

}  // namespace
}  // namespace tormalin::hosttest
