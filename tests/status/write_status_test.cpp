// WriteStatus against real files in a drive C of the test's own.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing.h"
#include "platform/win32.h"
#include "status/status_files.h"
#include "tests/support/temp_folder.h"

// POSIX leaves the declaration of environ to the program. The two-process test passes it to
// posix_spawn so that the children inherit TORMALIN_DRIVE_C, which driveC has set, and write into
// the same folder.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tormalin::WriteStatusRecord;

// Fields without a parameter, such as the milliseconds, stay zero through the value
// initialisation.
SYSTEMTIME Utc(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  return t;
}

class WriteStatus : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without its own drive.
  // The working directory is made here because WriteStatusRecord does not create it.
  void SetUp() override {
    ASSERT_FALSE(driveC.path().empty());
    drive = driveC.path();
    fs::create_directories(WorkingDirectory());
    tormalin::ComposeStatusPath(statusPath, "s17");
  }

  fs::path WorkingDirectory() const { return fs::path(drive) / "winnt" / "temp"; }
  // A missing file reads as "" just like an empty one, so comparing with "" shows that nothing was
  // written but not that the file exists.
  std::string Read(const std::string& name) const {
    std::string bytes;
    if (FILE* in = std::fopen((WorkingDirectory() / name).c_str(), "rb")) {
      char chunk[4096];
      for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), in)) > 0;) bytes.append(chunk, n);
      std::fclose(in);
    }
    return bytes;
  }
  bool Exists(const std::string& name) const { return fs::exists(WorkingDirectory() / name); }

  // Members go in reverse order: the drive C folder is removed and its variable unset while the
  // clock and fault scopes still stand.
  tormalin::testing::VirtualClockScope clock;
  tormalin::testing::FaultScope faults;
  tormalin::testsupport::TempDriveC driveC{"tormalin-status-"};
  std::string drive;
  char statusPath[255];
};

TEST_F(WriteStatus, ReplacesTheRecordAndAppendsOneUtcLinePerMessage) {
  struct Case {
    SYSTEMTIME utc;
    const char* message;
    const char* phase;
    std::string record, line;
  };
  const Case cases[] = {
      {Utc(2003, 2, 1, 4, 5, 6), "Sending document...", "sendfax\n", "sendfax\nSending document...",
       "01.02.2003 04:05:06 s17: \"Sending document...\"\r\n"},
      // An empty message: the record is the phase line alone.
      {Utc(1999, 12, 31, 23, 59, 59), "", "sendfax\n", "sendfax\n", "31.12.1999 23:59:59 s17: \"\"\r\n"},
      // Quotes and line breaks go into both files unchanged.
      {Utc(2024, 10, 9, 0, 0, 0), "say \"hi\"\r\nnext\n", "sendfax\n", "sendfax\nsay \"hi\"\r\nnext\n",
       "09.10.2024 00:00:00 s17: \"say \"hi\"\r\nnext\n\"\r\n"},
      // A shorter record replaces a longer one whole.
      {Utc(2024, 10, 9, 0, 0, 3), "Bye from faxserver", "quit\n", "quit\nBye from faxserver",
       "09.10.2024 00:00:03 s17: \"Bye from faxserver\"\r\n"},
  };
  // Grows by one line per case, because the log must hold all messages so far while the status
  // file holds the latest one alone. After the second case s17.log is just "sendfax\n", yet
  // Tormalin.log has two lines.
  std::string log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    tormalin::testing::SetVirtualSystemTime(c.utc);
    EXPECT_EQ(WriteStatusRecord(statusPath, "s17", c.message, c.phase), TRUE);
    log += c.line;
    EXPECT_EQ(Read("s17.log"), c.record);
    EXPECT_EQ(Read("Tormalin.log"), log);
  }
  // A handle left open by one of the calls would show up here.
  EXPECT_EQ(tormalin::testing::OpenFileCount(), 0u);
}

// The blank before the colon is the one that follows the time; the empty session adds nothing
// after it.
TEST_F(WriteStatus, AnEmptySessionNamesDotLogAndLeavesNothingBeforeTheColon) {
  char path[255];
  tormalin::ComposeStatusPath(path, "");
  tormalin::testing::SetVirtualSystemTime(Utc(2001, 1, 1, 0, 0, 0));
  WriteStatusRecord(path, "", "m", "sendfax\n");
  EXPECT_EQ(Read(".log"), "sendfax\nm");
  EXPECT_EQ(Read("Tormalin.log"), "01.01.2001 00:00:00 : \"m\"\r\n");
}

// The old line is put there through stdio, so the log exists before the first WriteStatusRecord
// and must be extended, not recreated.
TEST_F(WriteStatus, KeepsTheLinesOfAnExistingLog) {
  FILE* old = std::fopen((WorkingDirectory() / "Tormalin.log").c_str(), "wb");
  ASSERT_NE(old, nullptr);
  std::fputs("older line\r\n", old);
  std::fclose(old);
  tormalin::testing::SetVirtualSystemTime(Utc(2001, 1, 1, 0, 0, 0));
  WriteStatusRecord(statusPath, "s17", "m", "sendfax\n");
  EXPECT_EQ(Read("Tormalin.log"), "older line\r\n01.01.2001 00:00:00 s17: \"m\"\r\n");
}

TEST_F(WriteStatus, WritesEachHalfWhenTheOtherCannotBeOpened) {
  // A status file held by another writer loses the record, not the line.
  HANDLE holder = CreateFileA(statusPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteStatusRecord(statusPath, "s17", "one", "sendfax\n"), TRUE);
  CloseHandle(holder);
  // The holder created the file and wrote nothing, so an empty file means that the record was
  // dropped.
  EXPECT_EQ(Read("s17.log"), "");
  EXPECT_NE(Read("Tormalin.log").find("s17: \"one\"\r\n"), std::string::npos);

  // A log that cannot be opened loses the line, not the record.
  char logPath[255];
  tormalin::ComposeActivityLogPath(logPath);
  // The fault is tied to the log's path, so the status file still opens through the same API
  // function.
  tormalin::testing::FailCallsOnPath(tormalin::testing::Call::CreateFileA, logPath, ERROR_ACCESS_DENIED);
  EXPECT_EQ(WriteStatusRecord(statusPath, "s17", "two", "sendfax\n"), TRUE);
  EXPECT_EQ(Read("s17.log"), "sendfax\ntwo");
  EXPECT_EQ(Read("Tormalin.log").find("two"), std::string::npos);
}

TEST_F(WriteStatus, LosesTheLineRatherThanOverwriteTheLogWhenItsSeekFails) {
  tormalin::testing::SetVirtualSystemTime(Utc(2001, 1, 1, 0, 0, 0));
  WriteStatusRecord(statusPath, "s17", "first", "sendfax\n");
  // A freshly opened file stands at offset 0, so a write after a failed seek would land on top of
  // "first". The fault hits one call only: "2nd" is dropped and "third" is appended normally.
  tormalin::testing::FailNthCall(tormalin::testing::Call::SetFilePointer, 1, ERROR_NEGATIVE_SEEK);
  WriteStatusRecord(statusPath, "s17", "2nd", "sendfax\n");
  WriteStatusRecord(statusPath, "s17", "third", "sendfax\n");
  EXPECT_EQ(Read("Tormalin.log"),
            "01.01.2001 00:00:00 s17: \"first\"\r\n01.01.2001 00:00:00 s17: \"third\"\r\n");
  EXPECT_EQ(Read("s17.log"), "sendfax\nthird");
}

TEST_F(WriteStatus, WaitsForALogThatAnotherWriterHoldsBriefly) {
  // The log's open is the second CreateFileA of the call.
  tormalin::testing::FailNthCall(tormalin::testing::Call::CreateFileA, 2, ERROR_SHARING_VIOLATION);
  tormalin::testing::SetVirtualSystemTime(Utc(2001, 1, 1, 0, 0, 0));
  WriteStatusRecord(statusPath, "s17", "m", "sendfax\n");
  // The line is there although its first open failed, so the writer must have tried again after
  // the sharing violation.
  EXPECT_EQ(Read("Tormalin.log"), "01.01.2001 00:00:00 s17: \"m\"\r\n");
}

TEST_F(WriteStatus, GivesUpOnALogHeldForGood) {
  char logPath[255];
  tormalin::ComposeActivityLogPath(logPath);
  HANDLE holder = CreateFileA(logPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  DWORD start = GetTickCount();
  EXPECT_EQ(WriteStatusRecord(statusPath, "s17", "m", "sendfax\n"), TRUE);
  // The unsigned difference stays right even if the tick count wraps between the two readings.
  EXPECT_LE(GetTickCount() - start, 2000u) << "a request must not stall on a held log";
  CloseHandle(holder);
  // OPEN_ALWAYS made the log empty for the holder, so "" means that the line was given up, while
  // the record below was still written.
  EXPECT_EQ(Read("Tormalin.log"), "");
  EXPECT_EQ(Read("s17.log"), "sendfax\nm");
}

TEST_F(WriteStatus, WritesNothingWithoutTheWorkingDirectory) {
  fs::remove_all(WorkingDirectory());
  // TRUE comes back even though neither file could be written, so callers cannot read success from
  // it.
  EXPECT_EQ(WriteStatusRecord(statusPath, "s17", "m", "sendfax\n"), TRUE);
  EXPECT_FALSE(fs::exists(WorkingDirectory()));
}

TEST_F(WriteStatus, KeepsAnOverlongLineWholeAndTheRecordUncut) {
  // The path decides which file is written and the session only appears in the log line, so a
  // session too long for a status name can still be used with s17's path.
  const std::string session(300, 's'), message(3000, 'm');
  WriteStatusRecord(statusPath, session.c_str(), message.c_str(), "sendfax\n");
  EXPECT_EQ(Read("s17.log"), "sendfax\n" + message);
  std::string line = Read("Tormalin.log");
  // Uncut, the line would have 19 + 1 + 300 + 3 + 3000 + 3 = 3326 bytes. The message is shortened
  // instead of the ending, so the closing quote and line break survive.
  EXPECT_LE(line.size(), 1023u);
  EXPECT_GE(line.size(), 1020u);
  EXPECT_EQ(line.substr(line.size() - 3), "\"\r\n");
  EXPECT_EQ(line.find('\r'), line.size() - 2);
}

TEST_F(WriteStatus, LosesNoLineWhenManyRequestsWriteAtOnce) {
  constexpr int Threads = 64, LinesEach = 8;
  std::vector<std::thread> writers;
  for (int t = 0; t < Threads; ++t)
    writers.emplace_back([t] {
      char path[255];
      std::string session = "t" + std::to_string(t);
      tormalin::ComposeStatusPath(path, session.c_str());
      for (int n = 0; n < LinesEach; ++n) {
        std::string message = "line " + std::to_string(n) + " of " + session;
        WriteStatusRecord(path, session.c_str(), message.c_str(), "sendfax\n");
      }
    });
  for (std::thread& w : writers) w.join();

  std::string log = Read("Tormalin.log");
  // The \1 demands the same session before the colon and inside the message, so a line pieced
  // together from two writers does not match.
  const std::regex line(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d (t\d+): "line \d+ of \1")");
  std::set<std::string> seen;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    std::string text = log.substr(at, end - at);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    // The first 20 characters are the date, the time and a blank. Without them a message written
    // twice at different seconds still counts as a duplicate.
    EXPECT_TRUE(seen.insert(text.substr(20)).second) << "twice: " << text;
    at = end + 2;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(Threads * LinesEach));
  for (int t = 0; t < Threads; ++t) EXPECT_EQ(Read("t" + std::to_string(t) + ".log"), "sendfax\nline 7 of t" + std::to_string(t));
}

// Two hosts sharing one drive C: the sharing rules hold between processes,
// so neither ever writes the log at the place the other writes it.
TEST_F(WriteStatus, TwoProcessesSharingTheDriveLoseNoLineAndTearNone) {
  constexpr int Writers = 32, LinesEach = 60;
  struct Process {
    pid_t pid = -1;
    // The write end of the child's standard input; the child waits in fgets until a line comes
    // through it.
    int go = -1;
  };
  std::vector<Process> processes;
  for (const char* tag : {"p", "q"}) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    std::string writers = std::to_string(Writers), lines = std::to_string(LinesEach);
    // The order is TAG WRITERS LINES, as the program expects. The strings behind the pointers must
    // live until posix_spawn returns.
    char* argv[] = {const_cast<char*>(TORMALIN_LOG_WRITERS), const_cast<char*>(tag), writers.data(), lines.data(),
                    nullptr};
    Process p;
    ASSERT_EQ(posix_spawn(&p.pid, TORMALIN_LOG_WRITERS, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    p.go = in[1];
    processes.push_back(p);
  }
  // Writing only after both spawns keeps the first process from finishing before the second
  // exists, which would leave nothing to collide.
  for (Process& p : processes) {  // both start together
    EXPECT_EQ(write(p.go, "go\n", 3), 3);
    close(p.go);
  }
  for (Process& p : processes) {
    int status = 0;
    ASSERT_EQ(waitpid(p.pid, &status, 0), p.pid);
    // The writer program exits with 1 when no start line arrives and with 2 on a wrong argument
    // count.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const std::string log = Read("Tormalin.log");
  // The padding is 160 copies of one letter: one captured, then 159 repeats. A foreign byte within
  // it makes the line count as torn.
  const std::regex line(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d ([pq]-\d+): "line \d+ of \1 ([a-z])\2{159}")");
  std::set<std::string> seen;
  std::size_t torn = 0, lines = 0;
  for (std::size_t at = 0; at < log.size(); ++lines) {
    std::size_t end = log.find("\r\n", at);
    // An unfinished tail is taken as a line up to the end of the log, so the loop ends and the
    // tail is still judged.
    if (end == std::string::npos) end = log.size();
    std::string text = log.substr(at, end - at);
    if (std::regex_match(text, line))
      seen.insert(text.substr(20));
    else
      ++torn;
    at = end + 2;
  }
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(lines, static_cast<std::size_t>(2 * Writers * LinesEach));
  // 2 processes x 32 writers x 60 lines make 3840. The line total alone could hide one lost and
  // one doubled line; the set of distinct texts cannot.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * Writers * LinesEach)) << "lines lost or written twice";
}

}  // namespace
