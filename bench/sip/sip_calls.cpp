// Many SIP fax calls at once, at real time: one agent calls, another
// answers and files, on loopback, each call on its own pair of line
// threads as in the service. The threads are all up before the first call
// (a service's lines are), then the calls start together, or spread evenly
// over --ramp seconds as a trunk's calls arrive. Prints how many
// completed, the wall time, the CPU time per call, and how the others
// ended.
//
//   sip_calls [--ramp SECONDS] CALLS t38|g711 DOCUMENT
//
// DOCUMENT is a 2-page TIFF-F; run.sh gives it the line test document,
// two dense A4 pages (tests/fixtures/documents/README.md): a T.38
// receiver is silent through each of those 40-odd seconds, and tiny pages
// would hide that.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faxd/sip/sip.h"

using namespace tormalin::faxd;

namespace {

// User plus system time of the whole process, all threads included, so the calling and the
// answering side are both counted.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

constexpr const char* kUsage =
    "usage: sip_calls [--ramp SECONDS] CALLS t38|g711 DOCUMENT\n"
    "  --ramp SECONDS  start the calls evenly over SECONDS (default 0: all at once)\n"
    "  CALLS           simultaneous calls, each a 2-page fax of DOCUMENT\n"
    "  t38|g711        the media: T.38 (re-INVITE) or G.711 audio only\n";

int main(int argc, char** argv) {
  double ramp = 0;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--ramp" && i + 1 < argc) {
      char* end = nullptr;
      ramp = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(ramp >= 0)) {
        std::fprintf(stderr, "sip_calls: --ramp %s: not a number of seconds\n", argv[i]);
        return 2;
      }
      continue;
    }
    args.push_back(arg);
  }
  if (args.size() != 3 || args[0].find_first_not_of("0123456789") != std::string::npos || args[0].empty() ||
      (args[1] != "t38" && args[1] != "g711")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const unsigned calls = static_cast<unsigned>(std::stoul(args[0]));
  const bool t38 = args[1] == "t38";
  const std::string document = args[2];
  std::string inbox = (std::filesystem::temp_directory_path() / ("sip-bench-" + std::to_string(::getpid()))).string();

  SipSettings a, b;
  a.listen = "127.0.0.1:35061";
  a.proxy = "sip:127.0.0.1:35062";
  a.rtp_low = 20000;
  a.rtp_high = 29999;
  a.t38 = t38;
  a.ring_seconds = 30;
  b.listen = "127.0.0.1:35062";
  b.rtp_low = 40000;
  b.rtp_high = 49999;
  b.t38 = t38;
  std::string error;
  SipAgent* caller = sip_agent_init(a, &error);
  SipAgent* answerer = caller ? sip_agent_init(b, &error) : nullptr;
  if (!caller || !answerer) {
    std::fprintf(stderr, "sip_calls: %s\n", error.c_str());
    return 1;
  }
  std::atomic<unsigned> sent{0}, filed{0};
  // How the calls that fell short ended, at either end, with how many.
  std::mutex failures_mutex;
  std::map<std::string, unsigned> failures;
  auto note = [&](const std::string& text) {
    std::lock_guard lock(failures_mutex);
    ++failures[text];
  };
  CallControl control(1);
  std::vector<std::thread> threads;
  std::vector<SipAnswer> answers(calls);
  for (unsigned i = 0; i < calls; ++i) sip_answer_init(&answers[i], answerer, inbox, nullptr, "+1 555 0199", {}, &control);
  // The gate: every line's thread waits here until all are up.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  std::chrono::steady_clock::time_point t0;
  auto wait_for_gate = [&] {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open; });
  };
  for (unsigned i = 0; i < calls; ++i) {
    threads.emplace_back([&, i] {
      wait_for_gate();
      while (sip_answer_step(&answers[i])) {
      }
      const SipAnswerResult& r = sip_answer_result(&answers[i]);
      if (r.pages == 2) ++filed;
      else note("answering: " + (r.answered ? r.text : "no call came"));
    });
    threads.emplace_back([&, i] {
      wait_for_gate();
      std::this_thread::sleep_until(t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(ramp * i / calls)));
      CallRequest request;
      request.job_id = i + 1;
      request.number = "5550" + std::to_string(100 + i);
      request.document = document;
      request.pages = 2;
      request.tsid = "+1 555 0100";
      SipCall call;
      sip_call_init(&call, caller, request, CallHooks{}, &control);
      while (sip_call_step(&call)) {
      }
      if (sip_call_result(&call).outcome == CallOutcome::Completed) ++sent;
      else note("calling: " + sip_call_result(&call).text);
      sip_call_release(&call);
    });
  }
  double cpu0 = CpuSeconds();
  {
    std::lock_guard lock(gate_mutex);
    t0 = std::chrono::steady_clock::now();
    open = true;
  }
  gate_cv.notify_all();
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  for (auto& answer : answers) sip_answer_release(&answer);
  sip_agent_release(caller);
  sip_agent_release(answerer);
  std::error_code ec;
  std::filesystem::remove_all(inbox, ec);
  std::printf("%s calls=%u ramp=%.1fs completed=%u filed=%u wall=%.1fs cpu=%.2fs cpu_per_call=%.3fs (both ends)\n",
              t38 ? "t38" : "g711", calls, ramp, sent.load(), filed.load(), wall, cpu, cpu / calls);
  for (const auto& [text, count] : failures) std::printf("  %5u  %s\n", count, text.c_str());
  return sent == calls && filed == calls ? 0 : 1;
}
