// What the SIP line's tests share: pages decoded for a pixel comparison,
// a free loopback UDP port, a call stepped to its end, and sipp as a far
// end of another make.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "faxd/sip/sip.h"
#include "faxd/t30/fax_page_tags.h"
#include "tests/support/tiff_pages.h"

namespace tormalin::testsip {

using testsupport::DecodePages;

// A UDP port on 127.0.0.1 that was free a moment ago (the kernel's choice).
inline unsigned FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The first page of a bilevel TIFF written alone as a T.6 TIFF-F at the
// same size and resolution; false when either file fails.
inline bool WriteFirstPage(const std::string& from, const std::string& to) {
  TIFF* in = TIFFOpen(from.c_str(), "r");
  if (!in) return false;
  t30::FaxPageTags tags = t30::fax_page_tags_read(in);
  TIFFClose(in);
  auto pages = DecodePages(from);
  TIFF* out = TIFFOpen(to.c_str(), "w");
  if (!out || pages.empty()) {
    if (out) TIFFClose(out);
    return false;
  }
  tags.length = static_cast<std::uint32_t>(pages[0].size());
  t30::fax_page_tags_write(out, tags, 1, 1);
  bool ok = true;
  for (std::uint32_t y = 0; y < pages[0].size() && ok; ++y)
    ok = TIFFWriteScanline(out, pages[0][y].data(), y, 0) >= 0;
  TIFFClose(out);
  return ok;
}

// Places `request` on `agent` and steps the call to its end; once
// `stop_when` (asked after every step) holds, `control` stops it.
inline faxd::CallResult CallToItsEnd(faxd::SipAgent* agent, const faxd::CallRequest& request,
                                     faxd::CallControl* control, const std::function<bool()>& stop_when = {}) {
  faxd::SipCall call;
  faxd::sip_call_init(&call, agent, request, faxd::CallHooks{}, control);
  while (faxd::sip_call_step(&call))
    if (stop_when && stop_when()) control->Stop();
  faxd::CallResult result = faxd::sip_call_result(&call);
  faxd::sip_call_release(&call);
  return result;
}

// Whether sipp (Debian's sip-tester) is installed: a test that needs it
// is skipped without it.
inline bool HaveSipp() { return std::system("command -v sipp >/dev/null 2>&1") == 0; }

// True once something holds the UDP port on 127.0.0.1.
inline bool UdpPortTaken(unsigned port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return taken;
}

// One sipp (Debian's sip-tester) running a scenario on 127.0.0.1:port,
// stopped at the end of the test if it has not ended.
struct SippRun {
  pid_t pid = -1;
  std::string timeout = "120s";  // sipp gives up after this
  unsigned calls = 1;            // sipp ends after this many
  // Starts sipp and waits until it holds its port. `scenario` is a path;
  // with `fill`, sipp runs a copy in `folder` with each (placeholder,
  // value) replaced. `media_port` is sipp's (0: sipp's own choice);
  // `extra` are more of sipp's arguments (-key NAME VALUE, a UAC's target,
  // -rtp_echo, ...).
  bool Start(const std::string& scenario, unsigned port, unsigned media_port, const std::string& folder,
             const std::vector<std::pair<std::string, std::string>>& fill, const std::vector<std::string>& extra) {
    std::string file = scenario;
    if (!fill.empty()) {
      std::ifstream in(scenario);
      std::stringstream text;
      text << in.rdbuf();
      std::string xml = text.str();
      for (const auto& [from, to] : fill)
        for (std::size_t at = xml.find(from); at != std::string::npos; at = xml.find(from, at + to.size()))
          xml.replace(at, from.size(), to);
      file = folder + "/" + scenario.substr(scenario.rfind('/') + 1);
      std::ofstream(file) << xml;
    }
    std::vector<std::string> args = {"sipp", "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (media_port) args.insert(args.end(), {"-mp", std::to_string(media_port)});
    args.insert(args.end(), {"-m", std::to_string(calls), "-nostdin", "-timeout", timeout, "-trace_err",
                             "-error_file", folder + "/sipp-errors.log"});
    args.insert(args.end(), extra.begin(), extra.end());
    pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (!std::freopen("/dev/null", "w", stdout)) _exit(126);
      ::execvp("sipp", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200 && pid > 0; ++i) {
      if (UdpPortTaken(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // sipp's exit status (0: its call went as the scenario says).
  int Wait() {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return -1;
  }
  ~SippRun() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace tormalin::testsip
