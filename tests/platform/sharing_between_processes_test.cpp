// The sharing rules between processes: another process (share_holder.cpp)
// holds or tries handles of the same file on the same drive C.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/platform/sharing_table.h"
#include "tests/platform/temp_drive.h"

extern char** environ;

namespace {

// The other process, driven line by line over pipes.
class OtherProcess {
 public:
  explicit OtherProcess(const char* windowsPath) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(TORMALIN_SHARE_HOLDER), const_cast<char*>(windowsPath), nullptr};
    if (posix_spawn(&pid_, TORMALIN_SHARE_HOLDER, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~OtherProcess() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  bool Running() const { return pid_ > 0 && to_ && from_; }
  // Sends one command; its answer ("ok", "error N").
  std::string Do(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    char line[64] = "";
    if (!std::fgets(line, sizeof line, from_)) return "no answer";
    std::string answer(line);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  std::string Open(const char* how, Mode mode, DWORD disposition = OPEN_EXISTING) {
    return Do(std::string(how) + " " + std::to_string(mode.access) + " " + std::to_string(mode.share) + " " +
              std::to_string(disposition));
  }
  // Ends it at once, as a crash does: its handles are never closed.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

std::string Outcome(HANDLE h) {
  return h != INVALID_HANDLE_VALUE ? "ok" : "error " + std::to_string(GetLastError());
}

const std::string Refused = "error " + std::to_string(ERROR_SHARING_VIOLATION);

using SharingBetweenProcesses = TempDrive;

// Every pair of the nine modes, the first handle held by one process and the
// second opened by the other, both ways round.
TEST_F(SharingBetweenProcesses, FollowTheRuleTable) {
  Put("dir/shared.txt", "x");
  const char* path = "C:\\dir\\shared.txt";
  OtherProcess other(path);
  ASSERT_TRUE(other.Running());
  for (const auto& [first, allowed] : AllowedSecondOpens) {
    for (const auto& entry : AllowedSecondOpens) {
      const Mode second = entry.first;
      const std::string expected =
          std::find(allowed.begin(), allowed.end(), second) != allowed.end() ? "ok" : Refused;
      SCOPED_TRACE(testing::Message() << std::hex << "first " << first.access << "/" << first.share << " second "
                                      << second.access << "/" << second.share);
      ASSERT_EQ(other.Open("hold", first), "ok");
      {
        HandleCloser mine{Open(path, second.access, second.share)};
        EXPECT_EQ(Outcome(mine.handle), expected) << "held by the other process";
      }
      ASSERT_EQ(other.Do("release"), "ok");
      {
        HandleCloser mine{Open(path, first.access, first.share)};
        ASSERT_NE(mine.handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(other.Open("try", second), expected) << "held by this process";
      }
    }
  }
}

// What a refused open or delete leaves alone, and what ends a hold.
TEST_F(SharingBetweenProcesses, RefusedOpensTouchNothingAndHoldsEndWithTheirHandles) {
  const char* path = "C:\\dir\\record.log";
  {  // A status file being written: another writer may not empty it.
    Put("dir/record.log", "upload record");
    OtherProcess other(path);
    ASSERT_TRUE(other.Running());
    ASSERT_EQ(other.Open("hold", {W, sR}), "ok");
    HandleCloser mine{Open(path, W, sR, CREATE_ALWAYS)};
    EXPECT_EQ(Outcome(mine.handle), Refused);
    EXPECT_EQ(Get("dir/record.log"), "upload record");
    HandleCloser reader{Open(path, R, sRW | FILE_SHARE_DELETE)};
    EXPECT_NE(reader.handle, INVALID_HANDLE_VALUE) << "readers are let in";
  }
  {  // Deleting needs every holder's FILE_SHARE_DELETE.
    struct Case {
      Mode held;
      const char* deleted;
    } cases[] = {{{R, sRW}, "error 32"}, {{W, sR}, "error 32"}, {{R, sRW | FILE_SHARE_DELETE}, "ok"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.held.access << "/" << c.held.share);
      Put("dir/record.log", "x");
      OtherProcess other(path);
      ASSERT_TRUE(other.Running());
      ASSERT_EQ(other.Open("hold", c.held), "ok");
      BOOL deleted = DeleteFileA(path);
      EXPECT_EQ(deleted ? std::string("ok") : "error " + std::to_string(GetLastError()), c.deleted);
      EXPECT_EQ(std::filesystem::exists(Linux("dir/record.log")), std::string(c.deleted) != "ok");
      std::filesystem::remove(Linux("dir/record.log"));
    }
  }
  {  // The other way round: this process holds, the other deletes.
    Put("dir/record.log", "x");
    HandleCloser mine{Open(path, W, sR)};
    OtherProcess other(path);
    ASSERT_TRUE(other.Running());
    EXPECT_EQ(other.Do("delete"), Refused);
    EXPECT_TRUE(std::filesystem::exists(Linux("dir/record.log")));
  }
  {  // A new file is held from its creation.
    std::filesystem::remove(Linux("dir/record.log"));
    HandleCloser mine{Open(path, W, 0, CREATE_NEW)};
    ASSERT_NE(mine.handle, INVALID_HANDLE_VALUE);
    OtherProcess other(path);
    ASSERT_TRUE(other.Running());
    EXPECT_EQ(other.Open("try", {R, sRW}), Refused);
  }
  {  // A process that ends without closing gives its holds back.
    Put("dir/record.log", "x");
    OtherProcess other(path);
    ASSERT_TRUE(other.Running());
    ASSERT_EQ(other.Open("hold", {RW, 0}), "ok");
    HandleCloser refused{Open(path, R, sRW)};
    EXPECT_EQ(Outcome(refused.handle), Refused);
    other.Kill();
    HandleCloser mine{Open(path, RW, 0)};
    EXPECT_EQ(Outcome(mine.handle), "ok");
  }
  {  // A closed handle gives its hold back at once, in this process too.
    Put("dir/record.log", "x");
    HANDLE first = Open(path, W, 0);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    OtherProcess other(path);
    ASSERT_TRUE(other.Running());
    EXPECT_EQ(other.Open("try", {R, sRW}), Refused);
    CloseHandle(first);
    EXPECT_EQ(other.Open("try", {R, sRW}), "ok");
  }
}

}  // namespace
