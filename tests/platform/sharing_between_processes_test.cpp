// The sharing rules between processes: another process (share_holder.cpp)
// holds or tries handles of the same file on the same drive C.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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

// Whether /proc/locks shows a process waiting for a flock of the file
// whose inode field (":INODE ") is given. It allocates nothing: it runs in a
// forked child.
bool SomeoneWaitsForFlockOf(const char* inode_field) {
  char locks[16384];
  int fd = open("/proc/locks", O_RDONLY);
  if (fd < 0) return false;
  ssize_t n = read(fd, locks, sizeof locks - 1);
  close(fd);
  if (n <= 0) return false;
  locks[n] = '\0';
  for (char* line = locks; *line;) {
    char* end = std::strchr(line, '\n');
    if (end) *end = '\0';
    if (std::strstr(line, "-> FLOCK") && std::strstr(line, inode_field)) return true;
    if (!end) break;
    line = end + 1;
  }
  return false;
}

// Another process deletes the file between this open's look at it and its
// open: an open that takes whichever it finds creates it instead of failing.
// The other process holds the flock that this open's cross-process check
// waits for, and deletes the file once the open waits for it (/proc/locks
// shows the waiter), so the open always comes too late.
TEST_F(SharingBetweenProcesses, AFileDeletedWhileAnOpenLooksIsCreated) {
  const char* path = "C:\\dir\\record.log";
  for (DWORD disposition : {OPEN_ALWAYS, CREATE_ALWAYS}) {
    SCOPED_TRACE(disposition);
    Put("dir/record.log", "old");
    const std::string file = Linux("dir/record.log").string();
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    const std::string waiter_on_it = ":" + std::to_string(info.st_ino) + " ";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t deleter = fork();
    if (deleter == 0) {
      int fd = open(file.c_str(), O_RDONLY);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
      if (write(ready[1], "x", 1) != 1) _exit(2);
      for (int i = 0; i < 2000; ++i) {  // up to 10 s
        if (SomeoneWaitsForFlockOf(waiter_on_it.c_str())) _exit(unlink(file.c_str()) == 0 ? 0 : 3);
        usleep(5000);
      }
      _exit(4);
    }
    ASSERT_GT(deleter, 0);
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    HandleCloser mine{Open(path, W, sR, disposition)};
    int status = 0;
    ASSERT_EQ(waitpid(deleter, &status, 0), deleter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process did not delete it: " << status;
    ASSERT_EQ(Outcome(mine.handle), "ok");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "a new file";
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(mine.handle, "new", 3, &written, nullptr));
    CloseHandle(mine.handle);
    mine.handle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(Get("dir/record.log"), "new");
  }
}

}  // namespace
