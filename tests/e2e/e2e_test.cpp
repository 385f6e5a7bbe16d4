// Tormalin end to end: the real host, the real extension and the real fax
// service with its virtual line at high speed, driven over HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "tests/host/host_harness.h"

namespace tormalin::hosttest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives whole fax requests over HTTP and checks the traces they leave: the redirect bytes, the
// phases shown at /status, the log lines, the files in the working directory and the inbox. Tests
// built on the fixture class get a new folder and host process apiece, which is why they can
// compare folder listings and log messages exactly. A watcher thread polls the status page while
// the test thread sends the request, and has to be stopped before its findings are read. What
// happens after a client has gone is awaited by polling with a bound.
std::string Fixture(const std::string& name) {
  return ReadFile(std::string(TORMALIN_TEST_FIXTURES) + "/" + name);
}

// What /status showed, in the order seen, without repeats.
class StatusWatcher {
 public:
  // The thread starts inside the initializer list, so polling has begun by the time the
  // constructor returns and the request can follow at once.
  StatusWatcher(int port, std::string session)
      : port_(port), session_(std::move(session)), thread_([this] { Run(); }) {}
  // A failed ASSERT leaves the test body early; joining here keeps a still running thread from
  // being destroyed, which would end the whole test program.
  ~StatusWatcher() { Stop(); }
  // May be called again, as the destructor does after an explicit call: the second call finds
  // nothing to join. Reading seen_ without a lock is sound because the join comes first.
  std::vector<std::string> Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }
  // When the first "quit" record was seen, from the watcher's start.
  std::chrono::milliseconds firstQuit() const { return firstQuit_; }

 private:
  void Run() {
    auto start = Clock::now();
    while (!done_) {
      Reply r = Get(port_, "/status?Session=" + session_);
      // A 404 means that the session has no status file at the moment. It is kept as a state of
      // its own, so that appearance and disappearance show up in the sequence.
      std::string what = r.status == 404 ? "none" : r.body;
      if (what.find("\"quit\"") != std::string::npos && firstQuit_.count() < 0)
        firstQuit_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      // Compared with the last entry alone, so a state that comes back later is recorded again.
      if (seen_.empty() || seen_.back() != what) seen_.push_back(what);
      // A state that lasts less than one polling round can go unseen.
      std::this_thread::sleep_for(5ms);
    }
  }
  int port_;
  std::string session_;
  // Shared by both threads while the watcher runs, hence atomic; seen_ and firstQuit_ are plain
  // and belong to the watcher's thread until Stop has joined it.
  std::atomic<bool> done_{false};
  std::vector<std::string> seen_;
  // -1 stands for "not seen yet" and also makes Run record the first sighting alone.
  std::chrono::milliseconds firstQuit_{-1};
  // Has to stay the last member: members are initialized in the order of declaration, and the
  // thread uses all the others as soon as it starts.
  std::thread thread_;
};

class EndToEnd : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running against a host that does not serve.
  void SetUp() override {
    host = std::make_unique<HostProcess>(folder.path(), std::vector<std::string>{"--", "--speed", "fast"});
    ASSERT_TRUE(host->serving()) << host->ErrorOutput();
  }
  std::string Log() { return ReadFile(host->workingDirectory() + "/Tormalin.log"); }
  std::vector<std::string> LogMessages(const std::string& session) {
    std::vector<std::string> messages;
    // Mirrors the format string in AppendLogLine: group 7 is the session, group 8 the message. The
    // session may hold no colon, which SessionIsAcceptable ensures; a message with a double quote
    // in it would not match and would be missing from the result.
    static const std::regex line(R"re((\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d) ([^:]*): "([^"]*)"\r\n)re");
    // The iterator and its matches point into this string, so it needs a name that outlives the
    // loop.
    std::string log = Log();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
      if ((*it)[7] == session) messages.push_back((*it)[8]);
    return messages;
  }
  // Declared before host, so that it is destroyed after the process object that works in it.
  TempFolder folder;
  std::unique_ptr<HostProcess> host;
};

TEST_F(EndToEnd, FaxSentRedirectFirstThenTheCleanUp) {
  // Taken before the watcher exists, because firstByte counts from the start of Talk and firstQuit
  // from the start of the watcher's thread; the difference to `start` brings both to nearly the
  // same origin.
  auto watcherStart = Clock::now();
  StatusWatcher watcher(host->port(), "ok1");
  auto start = Clock::now();
  Exchange x = Talk(host->port(), MultipartRequest("/fax?Session=ok1&Faxno=555&Page=ready.asp",
                                                   "fax-ready.tif", Fixture("fax-ready.tif")));
  std::vector<std::string> seen = watcher.Stop();
  EXPECT_EQ(Get(host->port(), "/status?Session=ok1").status, 404) << "the status file outlived the call";

  EXPECT_EQ(x.response,
            "HTTP/1.0 301 Redirected\nLocation: ready.asp?Faxno=555&Title=fax-ready.tif&Error=0&FaxError=0&"
            "ErrorText=\n\n");
  // The call goes on after the redirect: the final record and the pause.
  EXPECT_GE(x.closed - x.firstByte, 2900ms);
  ASSERT_GE(watcher.firstQuit().count(), 0);
  auto redirectAt = x.firstByte + std::chrono::duration_cast<std::chrono::milliseconds>(start - watcherStart);
  // Both moments are observed from outside, by threads that a loaded machine
  // may delay; the fault this catches (the final record and its pause before
  // the redirect) would be three seconds early.
  EXPECT_GE(watcher.firstQuit() + 1000ms, redirectAt) << "the quit record came before the redirect";

  // The status file's life: fax messages, the quit record, then nothing.
  std::vector<std::string> phases;
  for (const std::string& s : seen) {
    // A record being rewritten (CREATE_ALWAYS, then the write) reads empty
    // for a moment; a real call takes long enough for the watcher to see it.
    if (s == "{\"phase\":\"\"}") continue;
    // The phase begins at index 10, behind the ten characters {"phase":". With "sendfax" the
    // closing quote is at 17, which gives a length of 7.
    std::string phase = s == "none" ? "none" : s.substr(10, s.find('"', 10) - 10);
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  while (!phases.empty() && phases.front() == "none") phases.erase(phases.begin());
  // Absence before and after the call is expected and trimmed; a "none" between two phases stays
  // and fails the comparison.
  if (!phases.empty() && phases.back() == "none") phases.pop_back();
  EXPECT_EQ(phases, (std::vector<std::string>{"sendfax", "quit"})) << ::testing::PrintToString(seen);

  std::vector<std::string> messages = LogMessages("ok1");
  // Fatal, because the fixed positions used below would lie outside a shorter list.
  ASSERT_GE(messages.size(), 5u) << Log();
  EXPECT_EQ(messages.front(), "Sending document...");
  EXPECT_NE(messages[1].find("in queue(JobID = "), std::string::npos) << messages[1];
  // The fixture has two pages: one message for each.
  for (const char* page : {"Page 1 of 2 is sent...", "Page 2 of 2 is sent..."})
    EXPECT_NE(std::find(messages.begin(), messages.end(), page), messages.end()) << page;
  EXPECT_EQ(messages[messages.size() - 2], "Document sent successfully!");
  EXPECT_EQ(messages.back(), "Bye from faxserver");

  EXPECT_EQ(FolderEntries(host->workingDirectory()), std::vector<std::string>{"Tormalin.log"});
  Reply inbox = Get(host->port(), "/inbox/list");
  EXPECT_NE(inbox.body.find("\"number\":\"555\""), std::string::npos) << inbox.body;
  // The pictures of the pages are made after the call.
  for (auto until = Clock::now() + 30s;
       inbox.body.find("\"preparing\":false") == std::string::npos && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    inbox = Get(host->port(), "/inbox/list");
  }
  std::smatch page;
  // The match refers to inbox.body, which therefore must not be assigned again before page[1] has
  // been used.
  ASSERT_TRUE(std::regex_search(inbox.body, page, std::regex(R"re("(/inbox/files/[^"]+\.png)")re"))) << inbox.body;
  Reply image = Get(host->port(), page[1]);
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body.substr(0, 4), "\x89PNG");
}

TEST_F(EndToEnd, RefusedSessionGetsOnlyTheRedirect) {
  // One identifier for each forbidden character: slash, colon and backslash. In the last, the
  // literal backslash at the end is enough for the refusal, whether or not %5C is decoded.
  for (const char* session : {"a/b", "c:x", "a%5Cb\\"}) {
    Exchange x = Talk(host->port(), MultipartRequest(std::string("/fax?Faxno=555&Session=") + session,
                                                     "fax-ready.tif", Fixture("fax-ready.tif")));
    EXPECT_EQ(x.response,
              "HTTP/1.0 301 Redirected\nLocation: ready.asp?Faxno=555&Title=&Error=3&FaxError=0&ErrorText=\n\n")
        << session;
    EXPECT_LT(x.closed, 2500ms) << "no pause for a refused request";
  }
  // Not even the activity log exists: a refused request writes no closing line either.
  EXPECT_EQ(FolderEntries(host->workingDirectory()), std::vector<std::string>{});
}

TEST_F(EndToEnd, FailedUploadsSendNoFaxAndCleanUp) {
  // "nb" declares no boundary in its Content-Type, though its 74-byte body is otherwise a form
  // part. "nh" declares one, but its ten bytes hold neither a boundary nor a part header.
  struct Case {
    const char* session;
    std::string request;
    const char* error;
  } cases[] = {
      {"nb", "POST /fax?Session=nb&Faxno=555 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data\r\n"
             "Content-Length: 74\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"d\"; filename=\"x.txt\"\r\n\r\nhello\r\n",
       "Error=5"},
      {"nh", "POST /fax?Session=nh&Faxno=555 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
             "Content-Length: 10\r\n\r\n0123456789",
       "Error=4"},
  };
  std::vector<std::future<Exchange>> calls;
  // std::async cannot supply Talk's default argument, so npos is spelled out.
  for (const Case& c : cases) calls.push_back(std::async(std::launch::async, Talk, host->port(), c.request, std::string::npos));
  for (size_t i = 0; i < calls.size(); ++i) {
    Exchange x = calls[i].get();
    EXPECT_NE(x.response.find(std::string("&") + cases[i].error + "&FaxError=0&ErrorText=\n\n"), std::string::npos)
        << x.response;
    std::vector<std::string> messages = LogMessages(cases[i].session);
    EXPECT_EQ(messages, std::vector<std::string>{"Bye from faxserver"}) << Log();
  }
  // Looked at after both calls have been collected, since they run at the same time and one could
  // still have files here while the other is checked.
  EXPECT_EQ(FolderEntries(host->workingDirectory()), std::vector<std::string>{"Tormalin.log"});
  EXPECT_EQ(Get(host->port(), "/inbox/list").body, R"({"total":0,"offset":0,"faxes":[]})");
}

TEST_F(EndToEnd, ClientGoneMidUploadSendsNoFax) {
  // With 400000 bytes of content, the limit of 150000 passed to Talk falls in the middle of the
  // document.
  std::string request = MultipartRequest("/fax?Session=gone&Faxno=555", "big.tif", std::string(400000, 'x'));
  Talk(host->port(), request, 150000);
  // The request still runs its clean-up; its last log line marks the end.
  for (int i = 0; i < 1500 && LogMessages("gone").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(LogMessages("gone"), std::vector<std::string>{"Bye from faxserver"}) << Log();
  // Waits separately from the log line, for up to 15 seconds, as files may still be there when the
  // line appears. The log itself remains, hence "more than 1".
  for (int i = 0; i < 1500 && FolderEntries(host->workingDirectory()).size() > 1; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(FolderEntries(host->workingDirectory()), std::vector<std::string>{"Tormalin.log"});
  EXPECT_EQ(Get(host->port(), "/index.html").status, 200);
}

TEST_F(EndToEnd, LimitsAnsweredBeforeTheExtension) {
  // The extension's redirect starts with HTTP/1.0, so the HTTP/1.1 status line shows that the host
  // itself answered.
  EXPECT_EQ(Talk(host->port(), "POST /fax?Session=l1 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                .response.substr(0, 12),
            "HTTP/1.1 411");
  // The length is 50 MiB (52428800) plus one byte. No body follows, so the answer must come from
  // the header alone.
  EXPECT_EQ(Talk(host->port(), "POST /fax?Session=l2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 52428801\r\n\r\n")
                .response.substr(0, 12),
            "HTTP/1.1 413");
  EXPECT_EQ(FolderEntries(host->workingDirectory()), std::vector<std::string>{});
}

TEST(EndToEndBusy, AboveTheThreadLimitItIs503) {
  TempFolder folder;
  HostProcess host(folder.path(), {"--threads", "1", "--", "--speed", "fast"});
  ASSERT_TRUE(host.serving()) << host.ErrorOutput();
  auto first = std::async(std::launch::async, Talk, host.port(),
                          MultipartRequest("/fax?Session=b1&Faxno=555", "fax-ready.tif", Fixture("fax-ready.tif")),
                          std::string::npos);
  // The first call holds its slot for at least the pause after its redirect.
  for (int i = 0; i < 1000 && Get(host.port(), "/status?Session=b1").status != 200; ++i)
    std::this_thread::sleep_for(5ms);
  // Sent once b1 has a status file, which proves that the first call occupies the single thread;
  // sent earlier, it might take the slot itself.
  Exchange second = Talk(host.port(), MultipartRequest("/fax?Session=b2&Faxno=555", "fax-ready.tif", "x"));
  EXPECT_EQ(second.response.substr(0, 12), "HTTP/1.1 503");
  EXPECT_EQ(Get(host.port(), "/status?Session=b1").status, 200) << "status stays served";
  EXPECT_NE(first.get().response.find("Error=0&FaxError=0"), std::string::npos);
}

}  // namespace
}  // namespace tormalin::hosttest
