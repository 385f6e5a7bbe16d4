// The fax service starting on modems of which another program holds some:
// the real tormalin-faxd on the two modems of a virtual pair (tests/modem),
// with a lock file of a live process on one of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "faxd/modem/lock.h"
#include "platform/faxapi.h"
#include "tests/faxd/faxd_harness.h"
#include "tests/modem/virtual_modem.h"

namespace tormalin::faxd_test {
namespace {

namespace fs = std::filesystem;

// A process that lives until it is killed: the other program holding a modem.
class LockHolder {
 public:
  LockHolder() {
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~LockHolder() { Kill(); }
  pid_t pid() const { return pid_; }
  // Its lock file on `device` in `lock_dir`, in the usual form.
  std::string Lock(const std::string& device, const std::string& lock_dir) const {
    std::string path = lock_dir + "/" + faxd::modem::LockFileName(device);
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid_));
    std::ofstream(path) << text;
    return path;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class ModemLockAtStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    locks_ = folder_.path() + "/locks";
    fs::create_directories(locks_);
    vmodem::Options options;
    options.path = folder_.path() + "/ttyFAX0";
    options.pair_path = folder_.path() + "/ttyFAX1";
    std::string error;
    modem_ = vmodem::Init(options, &error);
    ASSERT_NE(modem_, nullptr) << error;
    ASSERT_TRUE(vmodem::Start(modem_, &error)) << error;
    devices_ = {options.path, options.pair_path};
  }
  void TearDown() override {
    if (modem_) vmodem::Release(modem_);
  }
  std::vector<std::string> Options() const {
    return {"--line", "modem", "--modem", devices_[0], "--modem", devices_[1], "--answer-rings", "0",
            "--lock-dir", locks_};
  }

  TempFolder folder_;
  std::string locks_;
  std::vector<std::string> devices_;
  vmodem::Modem* modem_ = nullptr;
};

std::string LockPid(const std::string& path) {
  std::string text = ReadFile(path);
  std::size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? "" : text.substr(start, text.find('\n') - start);
}

TEST_F(ModemLockAtStart, TheFreeModemServesAndTheLockedOneIsTakenWhenItsLockGoes) {
  LockHolder holder;
  const std::string lock = holder.Lock(devices_[1], locks_);
  FaxService service(folder_, Options());
  const std::string log = ReadFile(folder_.path() + "/faxd.log");
  EXPECT_NE(log.find("line 2 (Tormalin modem " + devices_[1] + ") is offline: " + devices_[1] +
                     " is in use by process " + std::to_string(holder.pid()) + " (lock file " + lock + ")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("with 2 line(s)"), std::string::npos) << log;
  EXPECT_EQ(LockPid(lock), std::to_string(holder.pid())) << "a live lock is left alone";
  const std::string free_lock = locks_ + "/" + faxd::modem::LockFileName(devices_[0]);
  std::string service_pid = LockPid(free_lock);
  EXPECT_FALSE(service_pid.empty()) << "the free modem is the service's";

  FaxClient client;
  // The ports as a client lists them: the locked line is offline.
  PFAX_PORT_INFOA ports = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(FaxEnumPortsA(client.server(), &ports, &count)) << GetLastError();
  ASSERT_EQ(count, 2u);
  EXPECT_NE(ports[0].State, static_cast<DWORD>(FPS_OFFLINE));
  EXPECT_EQ(ports[1].State, static_cast<DWORD>(FPS_OFFLINE));
  FaxFreeBuffer(ports);
  // A subscriber is told of the working line only.
  SeenEvent e;
  std::vector<DWORD> powered_on_at_start;
  while (client.Next(&e, 500))
    if (e.event == FEI_MODEM_POWERED_ON) powered_on_at_start.push_back(e.device);
  EXPECT_EQ(powered_on_at_start, std::vector<DWORD>{1});

  // The other program ends: its lock is stale, and the line's next check
  // takes the modem.
  holder.Kill();
  bool powered_on = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  while (!powered_on && std::chrono::steady_clock::now() < until)
    if (client.Next(&e, 5000)) powered_on = e.event == FEI_MODEM_POWERED_ON && e.device == 2;
  ASSERT_TRUE(powered_on) << ReadFile(folder_.path() + "/faxd.log");
  EXPECT_EQ(LockPid(lock), service_pid) << "the service holds the modem it took";
  ASSERT_TRUE(FaxEnumPortsA(client.server(), &ports, &count)) << GetLastError();
  ASSERT_EQ(count, 2u);
  EXPECT_NE(ports[1].State, static_cast<DWORD>(FPS_OFFLINE));
  FaxFreeBuffer(ports);
}

TEST_F(ModemLockAtStart, WithEveryModemLockedTheServiceDoesNotStartAndNamesThem) {
  LockHolder holder;
  const std::string lock0 = holder.Lock(devices_[0], locks_), lock1 = holder.Lock(devices_[1], locks_);
  std::vector<std::string> args = {TORMALIN_FAXD_PATH, "--socket", folder_.path() + "/faxd.sock", "--spool",
                                   folder_.path() + "/spool", "--log", folder_.path() + "/faxd.log"};
  for (const std::string& option : Options()) args.push_back(option);
  pid_t service = fork();
  if (service == 0) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ASSERT_GT(service, 0);
  int status = 0;
  ASSERT_EQ(waitpid(service, &status, 0), service);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  const std::string log = ReadFile(folder_.path() + "/faxd.log");
  EXPECT_NE(log.find("no modem can be had"), std::string::npos) << log;
  for (const std::string& lock : {lock0, lock1}) {
    EXPECT_NE(log.find("(lock file " + lock + ")"), std::string::npos) << log;
    EXPECT_EQ(LockPid(lock), std::to_string(holder.pid()));
  }
  for (const std::string& device : devices_) EXPECT_NE(log.find(device + " is in use by process"), std::string::npos);
}

}  // namespace
}  // namespace tormalin::faxd_test
