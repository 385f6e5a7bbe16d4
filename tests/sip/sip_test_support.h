// What the SIP line's tests share: pages decoded for a pixel comparison,
// a free loopback UDP port, a call stepped to its end, sipp as a far end
// of another make, and dumpcap and tshark as a protocol analyser of
// another make.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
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

// A file's whole text ("" when it cannot be read).
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The call as a protocol analyser of another make sees it: dumpcap on
// the loopback device for the test's ports, tshark decoding afterwards
// (SIP on the SIP ports, the media as the SDP announced it).
struct Capture {
  // A port, or the ports from `low` to `high`.
  struct Ports {
    Ports(unsigned port) : low(port), high(port) {}
    Ports(unsigned low_port, unsigned high_port) : low(low_port), high(high_port) {}
    unsigned low, high;
  };
  pid_t pid = -1;
  bool dumpcap_ended = false;  // dumpcap ended by itself: it may not capture here
  std::string pcap, log, decode;

  // True once dumpcap captures; false where dumpcap or tshark is missing,
  // dumpcap ends, or it does not capture within five seconds.
  bool Start(const std::string& folder, const std::vector<unsigned>& sip_ports, const std::vector<Ports>& media,
             const std::string& decode_options = "") {
    if (std::system("command -v dumpcap >/dev/null 2>&1 && command -v tshark >/dev/null 2>&1") != 0) return false;
    pcap = folder + "/call.pcapng";
    log = folder + "/dumpcap.log";
    std::string filter = "udp and (";
    decode = "tshark -n -r " + pcap + " " + decode_options;
    for (unsigned port : sip_ports) {
      filter += (filter.back() == '(' ? "port " : " or port ") + std::to_string(port);
      decode += " -d udp.port==" + std::to_string(port) + ",sip";
    }
    for (const Ports& ports : media)
      filter += ports.low == ports.high
                    ? " or port " + std::to_string(ports.low)
                    : " or portrange " + std::to_string(ports.low) + "-" + std::to_string(ports.high);
    filter += ")";
    pid = ::fork();
    if (pid == 0) {
      if (!std::freopen(log.c_str(), "w", stderr)) _exit(126);
      ::execlp("dumpcap", "dumpcap", "-q", "-i", "lo", "-f", filter.c_str(), "-w", pcap.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (ReadAll(log).find("Capturing on") != std::string::npos) return true;
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        dumpcap_ended = true;
        break;
      }
    }
    Stop();
    return false;
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // The packets a display filter picks, one summary line each.
  std::string Packets(const std::string& display_filter) const {
    return Output(decode + " -Y '" + display_filter + "' 2>/dev/null");
  }
  // What tshark says of each packet it finds at fault.
  std::string Faults(const std::string& display_filter) const {
    return Output(decode + " -Y '" + display_filter +
                  "' -T fields -e frame.number -e _ws.expert.message -e _ws.malformed 2>/dev/null");
  }
  long Count(const std::string& display_filter) const {
    std::string text = Packets(display_filter);
    return std::count(text.begin(), text.end(), '\n');
  }
  ~Capture() { Stop(); }

 private:
  static std::string Output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
      ::pclose(pipe);
    }
    return text;
  }
};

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
