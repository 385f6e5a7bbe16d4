// What the real tormalin-faxd leaves on disk and who else may read it: its
// temporary copies stay inside the spool and go at the next start, every
// file and folder it makes is its user's alone whatever the umask, it
// refuses folders that another user owns or may write to, and on its
// defaults it and the fax client meet in the user's runtime folder.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/faxapi.h"
#include "tests/faxd/faxd_harness.h"
#include "tests/support/other_users.h"

namespace tormalin::faxd_test {
namespace {

using testsupport::kNobody;
using testsupport::kNogroup;
using testsupport::Umask;

namespace fs = std::filesystem;

std::string Fixture(const std::string& name) { return std::string(TORMALIN_FIXTURES) + "/" + name; }

// An environment variable set, or unset with nullptr, while the record lives.
class Variable {
 public:
  Variable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      saved_ = old;
      had_ = true;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~Variable() {
    if (had_) setenv(name_.c_str(), saved_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_, saved_;
  bool had_ = false;
};

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

// tormalin-faxd with `args` (and --ready-fd), its standard error in
// `err_file`, as `uid` when that is not ours. ready() once it listens.
class ServiceRun {
 public:
  ServiceRun(std::vector<std::string> args, const std::string& err_file, uid_t uid = geteuid()) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), TORMALIN_FAXD_PATH);
    args.insert(args.end(), {"--speed", "fast", "--ready-fd", std::to_string(ready[1])});
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      fcntl(ready[1], F_SETFD, 0);
      dup2(err, 2);
      if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(uid) != 0)) _exit(126);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(err);
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char line[16];
    ready_ = pid_ > 0 && poll(&p, 1, 60000) > 0 && read(ready[0], line, sizeof line) > 0;
    ::close(ready[0]);
    if (!ready_ && pid_ > 0) {
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
  }
  ~ServiceRun() { Signal(SIGTERM); }
  bool ready() const { return ready_; }
  int status() const { return status_; }
  pid_t pid() const { return pid_; }
  void Signal(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool ready_ = false;
};

class FaxdLocalFiles : public ::testing::Test {
 protected:
  TempFolder folder;
  std::string Path(const std::string& name) const { return folder.path() + "/" + name; }
  std::string Document(const std::string& fixture) {
    fs::copy_file(Fixture(fixture), Path("c/docs/" + fixture), fs::copy_options::overwrite_existing);
    return "C:\\docs\\" + fixture;
  }
};

// Killed while it sends, the service leaves its copies of the fax's page
// (the page header's, and the lower resolution's for a standard-only far
// end) in <spool>/tmp, never in the system's temporary folder, and the next
// start removes them.
TEST_F(FaxdLocalFiles, AKilledServiceLeavesNoCopyOutsideTheSpoolAndTheNextStartRemovesThem) {
  const std::string system_temp = Path("system-temp");
  fs::create_directory(system_temp);
  Variable tmpdir("TMPDIR", system_temp.c_str());
  WriteFile(Path("network"), "5550107 standard-only\n* answer\n");
  const std::vector<std::string> options = {"--line", "t30", "--speed", "10", "--network", Path("network")};
  const std::string spool_temp = Path("spool/tmp");
  {
    FaxService service(folder, options);
    FaxClient client;
    DWORD job = client.Send(Document("dense-text.tif"), "5550107");
    ASSERT_NE(job, 0u);
    SeenEvent event;
    bool sending = false;
    while (!sending && client.Next(&event, 60000)) sending = event.job == job && event.event == FEI_SENDING;
    ASSERT_TRUE(sending) << ReadFile(Path("faxd.log"));
    std::vector<std::string> copies = Entries(spool_temp);
    EXPECT_EQ(copies.size(), 2u) << "the page header's and the resolution's copy: " << Joined(copies);
    service.Signal(SIGKILL);
  }
  EXPECT_TRUE(Entries(system_temp).empty()) << Joined(Entries(system_temp));
  FaxService again(folder, options);
  EXPECT_TRUE(Entries(spool_temp).empty()) << Joined(Entries(spool_temp));
  EXPECT_NE(ReadFile(Path("faxd.log")).find("removed 2 temporary copies"), std::string::npos)
      << ReadFile(Path("faxd.log"));
  EXPECT_TRUE(Entries(system_temp).empty()) << Joined(Entries(system_temp));
}

// Under umask 022 (and 0) every file and folder the service makes in its
// spool and inbox, the socket and the logs, is its user's alone.
TEST_F(FaxdLocalFiles, WhatTheServiceMakesIsItsUsersAloneWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(Path("spool"));
    Umask umask_for_the_service(mask);
    {
      FaxService service(folder, {"--line", "t30"});
      FaxClient client;
      DWORD job = client.Send(Document("fax-ready.tif"), "5550100");
      ASSERT_NE(job, 0u);
      EXPECT_EQ(client.UntilEnd(job).back().event, static_cast<DWORD>(FEI_COMPLETED));
      struct stat socket_info {};
      ASSERT_EQ(lstat(Path("faxd.sock").c_str(), &socket_info), 0);
      EXPECT_EQ(socket_info.st_mode & 0777, 0600u);
    }
    std::vector<std::string> open_to_others;
    std::size_t files = 0;
    for (const std::string& top : {Path("spool"), Path("faxd.log")}) {
      struct stat info {};
      if (lstat(top.c_str(), &info) == 0 && (info.st_mode & 077)) open_to_others.push_back(top);
      std::error_code ec;
      if (!fs::is_directory(top)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(top, ec)) {
        ASSERT_EQ(lstat(entry.path().c_str(), &info), 0);
        files += S_ISREG(info.st_mode);
        if (info.st_mode & 077) open_to_others.push_back(entry.path().string());
      }
    }
    EXPECT_GE(files, 3u) << "accounting.log, jobs.log and the received fax at least";
    EXPECT_TRUE(open_to_others.empty()) << Joined(open_to_others);
  }
}

// A spool and inbox of ours that others may read (made under umask 022
// before) are closed at the start, and the log says so; the socket's
// folder, which may hold others' things too, is left as it is.
TEST_F(FaxdLocalFiles, ASpoolOfOursOpenToOthersIsClosedAtTheStart) {
  for (const char* name : {"spool", "spool/inbox", "run"}) {
    fs::create_directories(Path(name));
    ASSERT_EQ(chmod(Path(name).c_str(), 0755), 0);
  }
  WriteFile(Path("spool/accounting.log"), "");
  ASSERT_EQ(chmod(Path("spool/accounting.log").c_str(), 0644), 0);
  {
    ServiceRun service({"--socket", Path("run/faxd.sock"), "--spool", Path("spool"), "--log", Path("faxd.log")},
                       Path("faxd.err"));
    ASSERT_TRUE(service.ready()) << ReadFile(Path("faxd.err"));
  }
  struct stat info {};
  for (const char* name : {"spool", "spool/inbox"}) {
    ASSERT_EQ(lstat(Path(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << name;
  }
  ASSERT_EQ(lstat(Path("run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  std::string log = ReadFile(Path("faxd.log"));
  EXPECT_NE(log.find(Path("spool") + ": the spool folder was open to others (mode 0755): made 0700"),
            std::string::npos)
      << log;
}

// A folder another user owns, or may write to, or a symbolic link in a
// folder's place, is refused at the start, naming the folder and why.
TEST_F(FaxdLocalFiles, FoldersOthersOwnOrMayWriteToAreRefusedAtTheStart) {
  struct Case {
    const char* name;
    const char* folder;  // made beforehand, below the test's folder
    mode_t mode;
    bool owned_by_nobody;
    const char* refusal;
  };
  const Case cases[] = {
      {"spool of another user", "spool", 0700, true, "the spool folder belongs to nobody (uid 65534), not to "},
      {"spool writable by its group", "spool", 0770, false, "the spool folder is writable by its group (mode 0770)"},
      {"inbox writable by others", "inbox", 0703, false, "the inbox folder is writable by others (mode 0703)"},
      {"socket folder as /tmp", "run", 01777, false, "the socket's folder is writable by others (mode 1777)"},
      {"spool that is a symbolic link", "spool", 0700, false, "the spool folder is a symbolic link"},
      {"spool in another user's folder", "elsewhere/spool", 0700, true,
       "the spool folder lies in ELSEWHERE, which belongs to nobody (uid 65534)"},
      {"spool in a folder others may write to", "elsewhere/spool", 0700, false,
       "the spool folder lies in ELSEWHERE, which others may write to (mode 0777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owned_by_nobody && geteuid() != 0) {
      std::printf("skipped '%s': only root can give a folder to another user\n", c.name);
      continue;
    }
    for (const char* name : {"spool", "inbox", "run", "elsewhere"}) fs::remove_all(Path(name));
    std::string made = Path(c.folder);
    std::string refusal = c.refusal;
    if (std::size_t at = refusal.find("ELSEWHERE"); at != std::string::npos) refusal.replace(at, 9, Path("elsewhere"));
    bool in_elsewhere = std::string(c.folder).rfind("elsewhere/", 0) == 0;
    if (in_elsewhere) {
      // The spool itself is ours and private; the folder it lies in is not.
      fs::create_directory(Path("elsewhere"));
      fs::create_directory(made);
      ASSERT_EQ(chmod(made.c_str(), 0700), 0);
      ASSERT_EQ(chmod(Path("elsewhere").c_str(), c.owned_by_nobody ? 0755 : 0777), 0);
      if (c.owned_by_nobody) {
        ASSERT_EQ(chown(Path("elsewhere").c_str(), kNobody, kNogroup), 0);
      }
    } else if (std::string(c.name).find("symbolic") != std::string::npos) {
      fs::create_directory(Path("elsewhere"));
      chmod(Path("elsewhere").c_str(), 0700);
      fs::create_directory_symlink(Path("elsewhere"), made);
    } else {
      fs::create_directory(made);
      ASSERT_EQ(chmod(made.c_str(), c.mode), 0);
      if (c.owned_by_nobody) {
        ASSERT_EQ(chown(made.c_str(), kNobody, kNogroup), 0);
      }
    }
    std::string spool = in_elsewhere ? made : Path("spool");
    ServiceRun service({"--socket", Path("run/faxd.sock"), "--spool", spool, "--inbox", Path("inbox")},
                       Path("faxd.err"));
    EXPECT_FALSE(service.ready()) << "it started on " << made;
    EXPECT_TRUE(WIFEXITED(service.status()) && WEXITSTATUS(service.status()) == 1) << service.status();
    std::string said = ReadFile(Path("faxd.err"));
    EXPECT_NE(said.find(made + ": " + refusal), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(Path("run/faxd.sock")));
  }
}

// Run as an unprivileged user, the service refuses a spool that another
// user (here root) made beforehand open to everyone, and takes one of its own.
TEST_F(FaxdLocalFiles, AnUnprivilegedServiceRefusesASpoolAnotherUserMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the service as nobody";
  const std::string home = Path("nobody");
  fs::create_directory(home);
  ASSERT_EQ(chown(home.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(chmod(home.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.path().c_str(), 0711), 0);  // nobody may pass through to its folder
  const std::string planted = home + "/spool";
  fs::create_directory(planted);
  ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
  {
    ServiceRun service({"--socket", home + "/faxd.sock", "--spool", planted}, Path("faxd.err"), kNobody);
    EXPECT_FALSE(service.ready()) << "it took a spool root made";
    std::string said = ReadFile(Path("faxd.err"));
    EXPECT_NE(said.find(planted + ": the spool folder belongs to root (uid 0), not to nobody (uid 65534)"),
              std::string::npos)
        << said;
  }
  fs::remove(planted);
  ServiceRun service({"--socket", home + "/faxd.sock", "--spool", planted}, Path("faxd.err"), kNobody);
  EXPECT_TRUE(service.ready()) << ReadFile(Path("faxd.err"));
  struct stat info {};
  ASSERT_EQ(lstat(planted.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Without --socket and --spool the service listens in the user's runtime
// folder and spools in the data folder, and a fax client that is not told
// where (no TORMALIN_FAXD_SOCKET) finds it there; without a runtime folder
// both use the data folder.
TEST_F(FaxdLocalFiles, OnItsDefaultsTheServiceAndTheClientMeetOutsideTmp) {
  struct Case {
    const char* name;
    bool runtime_folder;
    const char* socket;  // below the test's folder
  };
  const Case cases[] = {
      {"with XDG_RUNTIME_DIR", true, "run/tormalin-faxd.sock"},
      {"without XDG_RUNTIME_DIR", false, "state/tormalin/faxd.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("run"));
    fs::remove_all(Path("state"));
    fs::create_directory(Path("run"));
    chmod(Path("run").c_str(), 0700);
    std::string runtime = Path("run"), state = Path("state");
    Variable runtime_variable("XDG_RUNTIME_DIR", c.runtime_folder ? runtime.c_str() : nullptr);
    Variable state_variable("XDG_STATE_HOME", state.c_str());
    Variable told("TORMALIN_FAXD_SOCKET", nullptr);
    Variable drive("TORMALIN_DRIVE_C", Path("c").c_str());
    ServiceRun service({"--line", "scripted"}, Path("faxd.err"));
    ASSERT_TRUE(service.ready()) << ReadFile(Path("faxd.err"));
    struct stat info {};
    EXPECT_EQ(lstat(Path(c.socket).c_str(), &info), 0) << ReadFile(Path("faxd.err"));
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_TRUE(fs::is_directory(Path("state/tormalin/spool/jobs")));
    FaxClient client;
    DWORD job = client.Send(Document("fax-ready.tif"), "5550100");
    ASSERT_NE(job, 0u);
    EXPECT_EQ(client.UntilEnd(job).back().event, static_cast<DWORD>(FEI_COMPLETED));
    EXPECT_FALSE(fs::is_empty(Path("state/tormalin/inbox"))) << "the data folder's inbox, as the host's";
  }
}

}  // namespace
}  // namespace tormalin::faxd_test
