// The fax service on lines that reach other fax machines, as a client sees
// it: a Class 1 modem line against the virtual modem (another program on a
// pty), and SIP lines between two services on loopback. Real time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/faxapi.h"
#include "tests/support/port_block.h"
#include "tests/faxd/faxd_harness.h"
#include "tests/sip/sip_test_support.h"
#include "tests/support/tiff_pages.h"

namespace tormalin::faxd_test {
namespace {

namespace fs = std::filesystem;

// Runs complete faxes between a service and a far end, and judges each by what it leaves behind:
// the events the client reads, the TIFF filed in the receiver's inbox, and the accounting log. The
// far end is started first, then the service under test, then the client. WaitFor and UntilEndOf
// both draw from the client's single event stream, so an event read by one is gone for the next,
// and the order of calls in a test matters.
std::vector<std::string> ReceivedFaxes(const std::string& folder) {
  std::vector<std::string> faxes;
  // With an error code, a folder that does not exist yet gives an empty list and no exception, so
  // callers can poll.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".tif") faxes.push_back(entry.path().string());
  return faxes;
}

// Events until one with `event` came (true) or none came for `seconds`.
bool WaitFor(FaxClient& client, DWORD event, std::vector<DWORD>* seen, DWORD seconds = 60) {
  SeenEvent e;
  // The time limit starts afresh with every event, so it bounds the silence and not the whole
  // wait.
  while (client.Next(&e, seconds * 1000)) {
    seen->push_back(e.event);
    if (e.event == event) return true;
  }
  return false;
}

// The events of `job` until its end; real lines leave many seconds between
// events (training, a page).
std::vector<SeenEvent> UntilEndOf(FaxClient& client, DWORD job, DWORD seconds = 120) {
  std::vector<SeenEvent> mine;
  SeenEvent e;
  while (client.Next(&e, seconds * 1000)) {
    // Events of other jobs are dropped for good, though they too restart the wait.
    if (e.job != job) continue;
    mine.push_back(e);
    // The ending event is kept as the last element; a list that ends otherwise means the wait ran
    // out.
    if (IsTerminal(e.event)) break;
  }
  return mine;
}

using testsip::FreeUdpPort;

// The lines of a tab-separated log whose second field is the job.
std::vector<std::string> LinesOfJob(const std::string& log, DWORD job) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("\t" + std::to_string(job) + "\t") != std::string::npos) lines.push_back(line);
  return lines;
}

// Keeps the modem program running as a child process for as long as the object lives.
class VirtualModem {
 public:
  explicit VirtualModem(const std::vector<std::string>& options) {
    std::vector<std::string> args = {TORMALIN_VIRTUAL_MODEM_PATH};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      // The pointers lead into args, which must stay unchanged until execv has replaced the
      // process.
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit leaves without running the test program's exit
      // handlers or flushing its copied buffers a second time.
      _exit(127);
    }
  }
  ~VirtualModem() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Reaps the child, and makes sure it has ended before the temporary folder, declared earlier
    // in the test, is removed.
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Gives up silently after 500 looks 10 ms apart, about five seconds; the caller's later checks
// then fail.
void WaitForPath(const std::string& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(FaxdOnModemLine, ReceivesACallAndSendsAFaxThroughTheModem) {
  TempFolder folder;
  const std::string device = folder.path() + "/ttyFAX0";
  WriteTiff(folder.path() + "/incoming.tif", 2);
  WriteTiff(folder.path() + "/c/docs/two.tif", 2);
  fs::create_directories(folder.path() + "/locks");
  fs::create_directories(folder.path() + "/modem-inbox");
  VirtualModem modem({"--device", device, "--inbox", folder.path() + "/modem-inbox", "--call-in",
                      "fax-send:" + folder.path() + "/incoming.tif", "--call-in-delay", "3"});
  // The modem creates the device path, which has to exist before the service is told to use it.
  WaitForPath(device);
  FaxService service(folder, {"--line", "modem", "--modem", device, "--answer-rings", "1", "--lock-dir",
                              folder.path() + "/locks", "--page-header", ""});
  FaxClient client;

  std::vector<DWORD> seen;
  // Nothing has been sent yet, so this completion belongs to the incoming call.
  ASSERT_TRUE(WaitFor(client, FEI_COMPLETED, &seen)) << "events seen: " << seen.size();
  auto receive = std::find(seen.begin(), seen.end(), static_cast<DWORD>(FEI_RINGING));
  ASSERT_NE(receive, seen.end());
  std::vector<DWORD> order(receive, seen.end());
  // Only neighbouring repeats are merged: RECEIVING, RECEIVING becomes one, while an event that
  // came back later would still show up and fail the comparison.
  order.erase(std::unique(order.begin(), order.end()), order.end());
  EXPECT_EQ(order, (std::vector<DWORD>{FEI_RINGING, FEI_ANSWERED, FEI_RECEIVING, FEI_COMPLETED}));
  auto faxes = ReceivedFaxes(folder.path() + "/spool/inbox/received");
  ASSERT_EQ(faxes.size(), 1u);
  EXPECT_EQ(testsupport::ReadTiffPages(faxes[0]).size(), 2u);

  DWORD job = client.Send("C:\\docs\\two.tif", "5551000");
  ASSERT_NE(job, 0u);
  auto events = UntilEndOf(client, job);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, static_cast<DWORD>(FEI_COMPLETED));
  // This is the modem's own inbox, so it holds what the far end received and not the earlier
  // incoming fax.
  auto arrived = ReceivedFaxes(folder.path() + "/modem-inbox");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(testsupport::ReadTiffPages(arrived[0]).size(), 2u);
  std::string accounting = ReadFile(folder.path() + "/spool/accounting.log");
  EXPECT_NE(accounting.find(device), std::string::npos) << accounting;
}

// A modem that hangs in the call (it stops answering at its first V.17
// 14400 command, the training) takes the job with its line: the job log says the line failed, not
// that the far end refused.
TEST(FaxdOnModemLine, AModemThatHangsInACallEndsTheJobLineOff) {
  TempFolder folder;
  const std::string device = folder.path() + "/ttyFAX0";
  fs::copy_file(std::string(TORMALIN_FIXTURES) + "/dense-text.tif", folder.path() + "/c/docs/dense-text.tif");
  fs::create_directories(folder.path() + "/locks");
  VirtualModem modem({"--device", device, "--silent-on", "AT+FTM=14"});
  WaitForPath(device);
  FaxService service(folder, {"--line", "modem", "--modem", device, "--answer-rings", "0", "--lock-dir",
                              folder.path() + "/locks", "--page-header", ""});
  FaxClient client;
  DWORD job = client.Send("C:\\docs\\dense-text.tif", "5551000");
  ASSERT_NE(job, 0u);
  std::vector<DWORD> seen;
  ASSERT_TRUE(WaitFor(client, FEI_MODEM_POWERED_OFF, &seen, 120)) << "events seen: " << seen.size();
  std::string jobs = ReadFile(folder.path() + "/spool/jobs.log");
  EXPECT_NE(jobs.find("\t" + std::to_string(job) + "\tline-off\t"), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("\tthe line failed: "), std::string::npos) << jobs;
}

// On the modem and SIP lines the service draws the page header into a copy
// of the document before the call: the copy is made in <spool>/tmp, not in
// the system's temporary folder, and a service killed in the call leaves
// it there for its next start to remove.
TEST(FaxdOnModemLine, AKilledServiceLeavesItsPageHeaderCopyInTheSpoolForTheNextStart) {
  TempFolder folder;
  const std::string device = folder.path() + "/ttyFAX0";
  const std::string system_temp = folder.path() + "/system-temp";
  fs::create_directories(system_temp);
  const char* saved = std::getenv("TMPDIR");
  std::string saved_tmpdir = saved ? saved : "";
  setenv("TMPDIR", system_temp.c_str(), 1);
  fs::copy_file(std::string(TORMALIN_FIXTURES) + "/dense-text.tif", folder.path() + "/c/docs/dense-text.tif");
  fs::create_directories(folder.path() + "/locks");
  fs::create_directories(folder.path() + "/modem-inbox");
  VirtualModem modem({"--device", device, "--inbox", folder.path() + "/modem-inbox"});
  WaitForPath(device);
  const std::vector<std::string> options = {"--line", "modem", "--modem", device, "--answer-rings", "0",
                                            "--lock-dir", folder.path() + "/locks"};
  const std::string spool_temp = folder.path() + "/spool/tmp";
  {
    FaxService service(folder, options);
    FaxClient client;
    DWORD job = client.Send("C:\\docs\\dense-text.tif", "5551000");
    ASSERT_NE(job, 0u);
    std::vector<DWORD> seen;
    ASSERT_TRUE(WaitFor(client, FEI_SENDING, &seen, 120)) << "events seen: " << seen.size();
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(spool_temp)) copies.push_back(entry.path().filename().string());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].rfind("tormalin-headed-", 0), 0u) << copies[0];
    service.Signal(SIGKILL);
  }
  EXPECT_TRUE(fs::is_empty(system_temp));
  {
    FaxService again(folder, options);
    EXPECT_TRUE(fs::is_empty(spool_temp));
  }
  EXPECT_TRUE(fs::is_empty(system_temp));
  if (saved) setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  else unsetenv("TMPDIR");
}

// A modem whose device goes away in the call (its program ends: the pty
// is gone, the driver hangs the port up) is our line failing, told at
// once, never a far end that refused or did not answer: the job ends with
// its line.
TEST(FaxdOnModemLine, AModemWhoseDeviceVanishesInACallEndsTheJobLineOff) {
  TempFolder folder;
  const std::string device = folder.path() + "/ttyFAX0";
  WriteTiff(folder.path() + "/c/docs/two.tif", 2);
  fs::create_directories(folder.path() + "/locks");
  auto modem = std::make_unique<VirtualModem>(std::vector<std::string>{"--device", device});
  WaitForPath(device);
  FaxService service(folder, {"--line", "modem", "--modem", device, "--answer-rings", "0", "--lock-dir",
                              folder.path() + "/locks", "--page-header", ""});
  FaxClient client;
  DWORD job = client.Send("C:\\docs\\two.tif", "5551000");
  ASSERT_NE(job, 0u);
  std::vector<DWORD> seen;
  ASSERT_TRUE(WaitFor(client, FEI_DIALING, &seen, 30)) << "events seen: " << seen.size();
  modem.reset();
  ASSERT_TRUE(WaitFor(client, FEI_MODEM_POWERED_OFF, &seen, 120)) << "events seen: " << seen.size();
  auto ends = LinesOfJob(ReadFile(folder.path() + "/spool/jobs.log"), job);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].find("\t" + std::to_string(job) + "\tline-off\t"), std::string::npos) << ends[0];
  EXPECT_NE(ends[0].find("\tthe line failed: the modem's device " + device + " failed"), std::string::npos) << ends[0];
  EXPECT_EQ(ends[0].find("no fax machine answered"), std::string::npos) << ends[0];
}

// The SIP line runs at real time in the service (its receiving lines
// always do), so these calls take their true 90-odd seconds: two dense A4
// pages, through which a T.38 receiver sends nothing.
class FaxdOnSipLine : public ::testing::TestWithParam<const char*> {};

TEST_P(FaxdOnSipLine, TwoServicesFaxEachOther) {
  const std::string t38 = GetParam();
  TempFolder receiving, sending;
  unsigned rx_port = FreeUdpPort(), tx_port = FreeUdpPort();
  unsigned rtp = testsupport::ReservePortBlock(21000, 35999, 100) + (t38 == "off" ? 50 : 0);
  FaxService receiver(receiving, {"--line", "sip", "--lines", "1", "--sip-listen",
                                  "127.0.0.1:" + std::to_string(rx_port), "--rtp-ports",
                                  std::to_string(rtp) + "-" + std::to_string(rtp + 19), "--t38", t38});
  const std::string dense = std::string(TORMALIN_FIXTURES) + "/dense-text.tif";
  fs::create_directories(sending.path() + "/c/docs");
  fs::copy_file(dense, sending.path() + "/c/docs/dense.tif");
  // The last service started is the one the client finds.
  FaxService sender(sending, {"--line", "sip", "--lines", "1", "--sip-listen", "127.0.0.1:" + std::to_string(tx_port),
                              "--sip-proxy", "sip:127.0.0.1:" + std::to_string(rx_port), "--rtp-ports",
                              std::to_string(rtp + 20) + "-" + std::to_string(rtp + 39), "--t38", t38,
                              "--page-header", ""});
  FaxClient client;
  DWORD job = client.Send("C:\\docs\\dense.tif", "5550100");
  ASSERT_NE(job, 0u);
  auto events = UntilEndOf(client, job, 180);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, static_cast<DWORD>(FEI_COMPLETED)) << ReadFile(sending.path() + "/spool/accounting.log");
  std::vector<std::string> faxes;
  for (int i = 0; i < 100 && faxes.empty(); ++i) {
    faxes = ReceivedFaxes(receiving.path() + "/spool/inbox/received");
    if (faxes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(faxes.size(), 1u);
  auto pages = testsupport::ReadTiffPages(faxes[0]);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].width, 1728u);
  EXPECT_TRUE(testsupport::DecodePages(faxes[0]) == testsupport::DecodePages(dense))
      << "the filed pages differ from the sent ones";
  std::string accounting = ReadFile(sending.path() + "/spool/accounting.log");
  EXPECT_NE(accounting.find(t38 == "off" ? "G.711" : "T.38"), std::string::npos) << accounting;
}

INSTANTIATE_TEST_SUITE_P(Media, FaxdOnSipLine, ::testing::Values("prefer", "off"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           // Test names may hold only letters, digits and underscores, hence G711
                           // without the dot.
                           return std::string(row.param) == "off" ? "G711" : "T38";
                         });

// The receiving service cannot file what arrives (its inbox's received
// folder is replaced by a file while the pages come): the caller is not
// told that the last page arrived (no MCF; the call ends) and its job does
// not end sent, the reception is not counted as received, nothing of the
// fax stays in the inbox, hidden or not, and the calling station
// identifier (separators in the sender's TSID) reaches the logs made
// plain.
TEST(FaxdOnSipLineOutcomes, AFaxThatCannotBeFiledIsNotReceived) {
  TempFolder receiving, sending;
  unsigned rx_port = FreeUdpPort(), tx_port = FreeUdpPort();
  unsigned rtp = testsupport::ReservePortBlock(21000, 35999, 100) + 70;
  FaxService receiver(receiving, {"--line", "sip", "--lines", "1", "--sip-listen",
                                  "127.0.0.1:" + std::to_string(rx_port), "--rtp-ports",
                                  std::to_string(rtp) + "-" + std::to_string(rtp + 9)});
  fs::create_directories(sending.path() + "/c/docs");
  fs::copy_file(std::string(TORMALIN_FIXTURES) + "/dense-text.tif", sending.path() + "/c/docs/dense.tif");
  FaxService sender(sending, {"--line", "sip", "--lines", "1", "--sip-listen", "127.0.0.1:" + std::to_string(tx_port),
                              "--sip-proxy", "sip:127.0.0.1:" + std::to_string(rx_port), "--rtp-ports",
                              std::to_string(rtp + 10) + "-" + std::to_string(rtp + 19), "--page-header", "",
                              "--tsid", "a/b\\c"});
  FaxClient client;
  DWORD job = client.Send("C:\\docs\\dense.tif", "5550100");
  ASSERT_NE(job, 0u);
  std::vector<DWORD> seen;
  ASSERT_TRUE(WaitFor(client, FEI_SENDING, &seen, 60)) << "events seen: " << seen.size();
  const std::string inbox = receiving.path() + "/spool/inbox";
  fs::rename(inbox + "/received", inbox + "/received.away");
  WriteFile(inbox + "/received", "not a folder");
  auto events = UntilEndOf(client, job, 180);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().event, static_cast<DWORD>(FEI_COMPLETED));
  auto ends = LinesOfJob(ReadFile(sending.path() + "/spool/jobs.log"), job);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].find("\tsent\t"), std::string::npos) << ends[0];
  std::string accounting;
  for (int i = 0; i < 100; ++i) {
    accounting = ReadFile(receiving.path() + "/spool/accounting.log");
    if (!accounting.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(accounting.find("\tfatal-error\t0\t"), std::string::npos) << accounting;
  EXPECT_NE(accounting.find("received but not filed"), std::string::npos) << accounting;
  EXPECT_NE(accounting.find("not confirmed to the caller"), std::string::npos) << accounting;
  EXPECT_NE(accounting.find("a?b?c"), std::string::npos) << "the caller's TSID made plain: " << accounting;
  std::vector<std::string> left;
  for (const char* folder : {"/received.away", "/.receiving"})
    for (const auto& entry : fs::directory_iterator(inbox + folder)) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
  std::string index = ReadFile(inbox + "/.index");
  EXPECT_EQ(index.find("F\t"), std::string::npos) << index;
}

// A SIP trunk that cannot be reached (nothing listens at the proxy's port:
// our own stack answers itself) is a passing outage: the service tries
// again, as often as --outage-retries says, and the job's end says the
// network was out of reach, not that the far end refused.
TEST(FaxdOnSipLineOutcomes, AnUnreachableTrunkIsRetriedAsAnOutage) {
  TempFolder folder;
  unsigned trunk = FreeUdpPort();
  unsigned rtp = testsupport::ReservePortBlock(21000, 35999, 100) + 40;
  fs::create_directories(folder.path() + "/c/docs");
  fs::copy_file(std::string(TORMALIN_FIXTURES) + "/dense-text.tif", folder.path() + "/c/docs/dense.tif");
  FaxService service(folder, {"--line", "sip", "--lines", "1", "--sip-listen", "127.0.0.1:" + std::to_string(FreeUdpPort()),
                              "--sip-proxy", "sip:127.0.0.1:" + std::to_string(trunk), "--rtp-ports",
                              std::to_string(rtp) + "-" + std::to_string(rtp + 9), "--outage-retries", "2",
                              "--outage-retry-delay", "1"});
  FaxClient client;
  DWORD job = client.Send("C:\\docs\\dense.tif", "5550100");
  ASSERT_NE(job, 0u);
  auto events = UntilEndOf(client, job, 60);
  ASSERT_FALSE(events.empty());
  auto attempts = LinesOfJob(ReadFile(folder.path() + "/spool/accounting.log"), job);
  EXPECT_EQ(attempts.size(), 3u) << "the first attempt and two retries";
  for (const auto& line : attempts) EXPECT_NE(line.find("our own SIP stack"), std::string::npos) << line;
  auto ends = LinesOfJob(ReadFile(folder.path() + "/spool/jobs.log"), job);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].find("\trefused\t"), std::string::npos) << ends[0];
}

// Another program holds every port of --rtp-ports: the call cannot have
// media, and the job says that the fault is ours (local-fault), not that
// the far end refused.
TEST(FaxdOnSipLineOutcomes, NoFreeMediaPortIsOurFault) {
  TempFolder folder;
  unsigned rtp = testsupport::ReservePortBlock(21000, 35999, 100) + 60;
  std::vector<int> held;
  for (unsigned port = rtp; port <= rtp + 9; ++port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "port " << port;
    held.push_back(fd);
  }
  fs::create_directories(folder.path() + "/c/docs");
  fs::copy_file(std::string(TORMALIN_FIXTURES) + "/dense-text.tif", folder.path() + "/c/docs/dense.tif");
  FaxService service(folder, {"--line", "sip", "--lines", "1", "--sip-listen", "127.0.0.1:" + std::to_string(FreeUdpPort()),
                              "--sip-proxy", "sip:127.0.0.1:" + std::to_string(FreeUdpPort()), "--rtp-ports",
                              std::to_string(rtp) + "-" + std::to_string(rtp + 9), "--outage-retries", "0"});
  FaxClient client;
  DWORD job = client.Send("C:\\docs\\dense.tif", "5550100");
  ASSERT_NE(job, 0u);
  auto events = UntilEndOf(client, job, 60);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, static_cast<DWORD>(FEI_FATAL_ERROR));
  auto ends = LinesOfJob(ReadFile(folder.path() + "/spool/jobs.log"), job);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].find("\t" + std::to_string(job) + "\tlocal-fault\t"), std::string::npos) << ends[0];
  EXPECT_NE(ends[0].find("media port"), std::string::npos) << ends[0];
  for (int fd : held) close(fd);
}

// A far end of another make (sipp) that answers and sends no media: the
// job ends answered by no fax machine, not cut off.
TEST(FaxdOnSipLineOutcomes, AFarEndWithoutMediaIsNoFaxMachine) {
  if (!testsip::HaveSipp()) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  TempFolder folder;
  unsigned sipp_port = FreeUdpPort();
  unsigned rtp = testsupport::ReservePortBlock(21000, 35999, 100) + 40;
  // The SIP tests' scenarios, beside the fixtures.
  const std::string scenarios = std::string(TORMALIN_FIXTURES) + "/../../sip/scenarios";
  testsip::SippRun sipp;
  ASSERT_TRUE(sipp.Start(scenarios + "/answer-without-media.xml", sipp_port, rtp + 10, folder.path(), {}, {}))
      << "sipp did not start";
  fs::create_directories(folder.path() + "/c/docs");
  fs::copy_file(std::string(TORMALIN_FIXTURES) + "/dense-text.tif", folder.path() + "/c/docs/dense.tif");
  FaxService service(folder, {"--line", "sip", "--lines", "1", "--sip-listen", "127.0.0.1:" + std::to_string(FreeUdpPort()),
                              "--sip-proxy", "sip:127.0.0.1:" + std::to_string(sipp_port), "--rtp-ports",
                              std::to_string(rtp) + "-" + std::to_string(rtp + 9), "--t38", "off"});
  FaxClient client;
  DWORD job = client.Send("C:\\docs\\dense.tif", "5550100");
  ASSERT_NE(job, 0u);
  auto events = UntilEndOf(client, job, 60);
  ASSERT_FALSE(events.empty());
  auto ends = LinesOfJob(ReadFile(folder.path() + "/spool/jobs.log"), job);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].find("\t" + std::to_string(job) + "\tnot-fax\t"), std::string::npos) << ends[0];
  EXPECT_EQ(sipp.Wait(), 0) << "sipp's scenario failed; see " << folder.path() << "/sipp-errors.log";
}

}  // namespace
}  // namespace tormalin::faxd_test
