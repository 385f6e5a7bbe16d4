// Many SIP fax calls at once, at real time: one agent calls, another
// answers and files, on loopback, each call on its own pair of line
// threads as in the service. Prints how many completed, the wall time and
// the CPU time per call.
//
//   sip_calls CALLS t38|g711 DOCUMENT
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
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

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sip_calls CALLS t38|g711 DOCUMENT\n");
    return 2;
  }
  const unsigned calls = static_cast<unsigned>(std::stoul(argv[1]));
  // Any second argument other than exactly "t38" selects g711.
  const bool t38 = std::string(argv[2]) == "t38";
  const std::string document = argv[3];
  // The process id keeps the inboxes of simultaneous runs apart.
  std::string inbox = (std::filesystem::temp_directory_path() / ("sip-bench-" + std::to_string(::getpid()))).string();

  SipSettings a, b;
  a.listen = "127.0.0.1:35061";
  // The caller's proxy is the address the answerer listens on, so calls go straight from one agent
  // to the other. The two RTP port ranges don't overlap, since both agents share one host.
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
  // The second agent is set up only if the first succeeded, so error still holds the first
  // failure.
  SipAgent* answerer = caller ? sip_agent_init(b, &error) : nullptr;
  if (!caller || !answerer) {
    std::fprintf(stderr, "sip_calls: %s\n", error.c_str());
    return 1;
  }
  std::atomic<unsigned> sent{0}, filed{0};
  CallControl control(1);
  std::vector<std::thread> threads;
  // Sized once and never grown: the threads use pointers to these elements, which a reallocation
  // would break.
  std::vector<SipAnswer> answers(calls);
  // Every answer is set up before the first caller thread starts, and before the clocks are read,
  // so this work is not in the figures.
  for (unsigned i = 0; i < calls; ++i) sip_answer_init(&answers[i], answerer, inbox, "+1 555 0199", {}, &control);
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < calls; ++i) {
    threads.emplace_back([&, i] {
      while (sip_answer_step(&answers[i])) {
      }
      // The 2 matches request.pages below; the two must change together, and DOCUMENT is expected
      // to have two pages.
      if (sip_answer_result(&answers[i]).pages == 2) ++filed;
    });
    threads.emplace_back([&, i] {
      CallRequest request;
      request.job_id = i + 1;
      // Gives each call its own number: call 0 dials 5550100, call 25 dials 5550125.
      request.number = "5550" + std::to_string(100 + i);
      request.document = document;
      request.pages = 2;
      request.tsid = "+1 555 0100";
      // The call lives in its thread's frame, so it is released there, after its result has been
      // read.
      SipCall call;
      sip_call_init(&call, caller, request, CallHooks{}, &control);
      while (sip_call_step(&call)) {
      }
      if (sip_call_result(&call).outcome == CallOutcome::Completed) ++sent;
      sip_call_release(&call);
    });
  }
  // All threads must end before the clocks are read and before anything they use is released; the
  // answers then go before the agents they were set up with.
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  for (auto& answer : answers) sip_answer_release(&answer);
  sip_agent_release(caller);
  sip_agent_release(answerer);
  std::error_code ec;
  std::filesystem::remove_all(inbox, ec);
  std::printf("%s calls=%u completed=%u filed=%u wall=%.1fs cpu=%.2fs cpu_per_call=%.3fs (both ends)\n",
              t38 ? "t38" : "g711", calls, sent.load(), filed.load(), wall, cpu, cpu / calls);
  // Success needs every call both completed by the caller and filed by the answerer, so a script
  // can rely on the exit status.
  return sent == calls && filed == calls ? 0 : 1;
}
