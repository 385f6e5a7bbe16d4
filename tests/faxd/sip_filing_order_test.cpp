// The order in which a fax received on the SIP line appears in the inbox,
// as a reader of the folder sees it (host/inbox_page.cpp): the hidden
// folder that says its pictures are coming stands before the fax does
// (faxd/inbox/page_pictures.h), so that the site never lists a fax as having all
// its pictures while they are still to be made. Two real services on
// loopback, in real time (some 90 s: two dense A4 pages); the folder is
// watched with inotify, whose events come in the order the changes were
// made.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/faxapi.h"
#include "tests/faxd/faxd_harness.h"
#include "tests/sip/sip_test_support.h"
#include "tests/support/port_block.h"

namespace tormalin::faxd_test {
namespace {

namespace fs = std::filesystem;

// What appeared in a folder, in order: "+name" for a name created or moved
// in, "+name/" for a folder.
std::vector<std::string> Appeared(int fd) {
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[64 * 1024];
  for (int reads = 0; reads < 1000; ++reads) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && (event->mask & (IN_CREATE | IN_MOVED_TO)))
        names.push_back(std::string("+") + event->name + ((event->mask & IN_ISDIR) ? "/" : ""));
      at += sizeof(inotify_event) + event->len;
    }
  }
  return names;
}

TEST(FaxdOnSipLineFiling, TheFaxAppearsAfterItsPicturesFolder) {
  TempFolder receiving, sending;
  unsigned rx_port = testsip::FreeUdpPort(), tx_port = testsip::FreeUdpPort();
  unsigned rtp = testsupport::ReservePortBlock(21000, 35999, 100);  // as the other tests of the range claim it
  FaxService receiver(receiving, {"--line", "sip", "--lines", "1", "--sip-listen",
                                  "127.0.0.1:" + std::to_string(rx_port), "--rtp-ports",
                                  std::to_string(rtp) + "-" + std::to_string(rtp + 9)});
  const std::string received = receiving.path() + "/spool/inbox/received";
  fs::create_directories(received);
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(watch, received.c_str(), IN_CREATE | IN_MOVED_TO), 0) << std::strerror(errno);

  fs::create_directories(sending.path() + "/c/docs");
  fs::copy_file(std::string(TORMALIN_FIXTURES) + "/dense-text.tif", sending.path() + "/c/docs/dense.tif");
  FaxService sender(sending, {"--line", "sip", "--lines", "1", "--sip-listen", "127.0.0.1:" + std::to_string(tx_port),
                              "--sip-proxy", "sip:127.0.0.1:" + std::to_string(rx_port), "--rtp-ports",
                              std::to_string(rtp + 10) + "-" + std::to_string(rtp + 19), "--page-header", ""});
  FaxClient client;
  DWORD job = client.Send("C:\\docs\\dense.tif", "5550100");
  ASSERT_NE(job, 0u);
  SeenEvent e;
  bool ended = false;
  while (!ended && client.Next(&e, 180 * 1000)) ended = e.job == job && IsTerminal(e.event);
  ASSERT_TRUE(ended);
  EXPECT_EQ(e.event, static_cast<DWORD>(FEI_COMPLETED));

  // The fax is filed once the call has ended at the receiving end too.
  std::vector<std::string> appeared;
  std::string fax;
  for (int i = 0; i < 100 && fax.empty(); ++i) {
    for (const std::string& name : Appeared(watch)) appeared.push_back(name);
    for (const std::string& name : appeared)
      if (name.ends_with(".tif")) fax = name.substr(1);
    if (fax.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(watch);
  ASSERT_FALSE(fax.empty()) << testing::PrintToString(appeared);
  const std::string stem = fax.substr(0, fax.size() - 4);
  auto at = [&](const std::string& name) {
    return std::find(appeared.begin(), appeared.end(), name) - appeared.begin();
  };
  const auto folder = at("+." + stem + ".pictures/");
  ASSERT_LT(folder, static_cast<std::ptrdiff_t>(appeared.size()))
      << "the fax never had a pictures folder: " << testing::PrintToString(appeared);
  EXPECT_LT(folder, at("+" + fax)) << "the fax stood in the inbox before its pictures folder: "
                                   << testing::PrintToString(appeared);
}

}  // namespace
}  // namespace tormalin::faxd_test
