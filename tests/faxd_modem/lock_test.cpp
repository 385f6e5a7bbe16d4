/*
 * Tests the lock file that keeps two programs off one serial device: how it is named, taken,
 * refused, taken over when stale, and removed. The fixture puts the device and its lock in one
 * temporary folder, away from the system's lock folder. Locks of other programs are written by
 * hand, and forked children provide a dead process id and a real second process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "faxd/modem/lock.h"
#include "tests/support/temp_folder.h"

namespace tormalin::faxd::modem {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, just like an empty one, so tests for removal ask
// fs::exists instead.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any earlier content, and the stream closes on return, so the text is in the file before
// the lock is tried.
void WriteLock(const std::string& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
}

// The id is right-aligned in ten columns with a newline after it: 1234 becomes six blanks, the
// digits and the newline, 11 bytes in all.
std::string PidText(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// A process id that no process has: a child that has been reaped.
pid_t DeadPid() {
  pid_t child = fork();
  // _exit leaves the child without running the exit handlers it inherited from the test program.
  if (child == 0) _exit(0);
  // Until it is waited for, an ended child still occupies its process id and would look alive to
  // the lock code.
  waitpid(child, nullptr, 0);
  return child;
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty folder path, the names below would point into the root folder, as "/ttyFAX9".
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
    // A device under the test's folder: its lock is named after the file.
    device_ = dir_ + "/ttyFAX9";
    std::ofstream(device_).put('\n');
    lock_path_ = dir_ + "/LCK..ttyFAX9";
  }

  tormalin::testsupport::TempFolder folder_{"modem-lock-test-"};
  std::string dir_, device_, lock_path_;
};

// The /dev/ prefix goes and further slashes become underscores, so pts/3 gives pts_3; for a path
// outside /dev only the last part counts.
TEST(LockFileName, NamedAfterTheRealDevice) {
  EXPECT_EQ(LockFileName("/dev/ttyUSB0"), "LCK..ttyUSB0");
  EXPECT_EQ(LockFileName("/dev/pts/3"), "LCK..pts_3");
  EXPECT_EQ(LockFileName("/somewhere/ttyFAX0"), "LCK..ttyFAX0");
}

// Programs that open the device under different names must still meet at the same lock file.
TEST_F(LockTest, SymlinksShareTheDevicesLock) {
  fs::create_symlink(device_, dir_ + "/modem");
  EXPECT_EQ(LockFileName(dir_ + "/modem"), "LCK..ttyFAX9");
}

TEST_F(LockTest, TakenInTheUsualFormAndRemovedOnRelease) {
  ModemLock lock;
  std::string error;
  ASSERT_TRUE(modem_lock_take(&lock, device_, dir_, &error)) << error;
  EXPECT_EQ(lock.path, lock_path_);
  EXPECT_EQ(Read(lock_path_), PidText(getpid()));
  // No temporary file is left beside it.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) files += entry.path().filename().string().rfind("LTMP.", 0) == 0;
  EXPECT_EQ(files, 0u);
  modem_lock_release(&lock);
  EXPECT_FALSE(fs::exists(lock_path_));
}

// What an existing lock file means for a second program.
TEST_F(LockTest, ExistingLocks) {
  struct Case {
    const char* name;
    std::string content;
    bool taken;
    bool owned;             // the lock is then ours to remove
    const char* error_has;  // in the refusal
  };
  pid_t dead = DeadPid();
  pid_t parent = getppid();  // alive: it runs this test
  // The binary form is the raw bytes of a pid_t. An empty file may belong to a program that has
  // created its lock but not yet written its id, so a fresh one is refused, not treated as stale.
  Case cases[] = {
      {"stale: its process is gone", PidText(dead), true, true, ""},
      {"stale, binary form", std::string(reinterpret_cast<const char*>(&dead), sizeof dead), true, true, ""},
      {"live: another process", PidText(parent), false, false, "in use by process"},
      {"our own: held already", PidText(getpid()), true, false, ""},
      {"being written (empty, fresh)", "", false, false, "being locked"},
  };
  for (const Case& c : cases) {
    WriteLock(lock_path_, c.content);
    ModemLock lock;
    std::string error;
    bool taken = modem_lock_take(&lock, device_, dir_, &error);
    EXPECT_EQ(taken, c.taken) << c.name << ": " << error;
    EXPECT_EQ(lock.owned, c.owned) << c.name;
    if (!c.taken) {
      EXPECT_NE(error.find(device_), std::string::npos) << c.name << ": " << error;
      EXPECT_NE(error.find(c.error_has), std::string::npos) << c.name << ": " << error;
      EXPECT_EQ(Read(lock_path_), c.content) << c.name << ": a refused lock is left alone";
    }
    // Taking over a stale lock must replace the dead id with ours, or the next program would judge
    // it stale again.
    if (c.owned) {
      EXPECT_EQ(Read(lock_path_), PidText(getpid())) << c.name;
    }
    if (std::string(c.name).rfind("live", 0) == 0) {
      EXPECT_NE(error.find(std::to_string(parent)), std::string::npos) << "the refusal names the holder: " << error;
    }
    // Release is called after refusals too, where it must leave the other holder's file in place.
    modem_lock_release(&lock);
    EXPECT_EQ(fs::exists(lock_path_), !c.owned) << c.name << ": only a lock we made is removed";
    // Clears what the cases without ownership leave behind; for the others the file is already
    // gone, and remove then does nothing.
    fs::remove(lock_path_);
  }
}

TEST_F(LockTest, AnotherProcessIsRefusedWhileWeHoldIt) {
  ModemLock lock;
  std::string error;
  ASSERT_TRUE(modem_lock_take(&lock, device_, dir_, &error)) << error;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The child has its own process id, so the id in the lock file is that of another live process
  // to it.
  pid_t child = fork();
  if (child == 0) {
    ModemLock theirs;
    std::string their_error;
    bool taken = modem_lock_take(&theirs, device_, dir_, &their_error);
    std::string report = (taken ? "taken" : "refused: ") + their_error;
    ssize_t ignored = write(pipe_fds[1], report.data(), report.size());
    (void)ignored;
    _exit(0);
  }
  // With the parent's write end closed, the read below returns 0 if the child ends without
  // reporting, instead of waiting forever.
  close(pipe_fds[1]);
  char buffer[512] = {};
  ssize_t n = read(pipe_fds[0], buffer, sizeof buffer - 1);
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  // A failed or empty read gives an empty report, which then fails the check for "refused: ".
  std::string report(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(report.rfind("refused: ", 0), 0u) << report;
  EXPECT_NE(report.find(std::to_string(getpid())), std::string::npos) << report;
  modem_lock_release(&lock);
}

// The error must name the lock folder, since that is what the user has to correct, not the device.
TEST_F(LockTest, AnUnwritableLockFolderIsNamed) {
  ModemLock lock;
  std::string error;
  EXPECT_FALSE(modem_lock_take(&lock, device_, dir_ + "/missing", &error));
  EXPECT_NE(error.find(dir_ + "/missing"), std::string::npos) << error;
}

}  // namespace
}  // namespace tormalin::faxd::modem
