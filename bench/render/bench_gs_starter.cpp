// Ghostscript through the starter against gs exec'd per document, side by
// side in one run: a burst of renders of one document, so many at once.
//
//   bench_gs_starter [renders] [at-once] [document]
//
// Defaults: 200 renders, 16 at once, tests/fixtures/documents/two-pages.pdf.
// Each way prints renders per second, CPU seconds per render (the
// renderer's own threads plus every process it started: the documents',
// and the starter with its one Ghostscript start), and the 50th and 99th
// percentile of one render's wall time. The two ways take turns, twice, so
// a change in the host's load hits both.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "faxd/render/gs_starter.h"
#include "faxd/render/render.h"

namespace {

namespace fs = std::filesystem;
using tormalin::render::Renderer;
using tormalin::render::RenderOptions;

double CpuSeconds() {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

struct Figures {
  double wall = 0, cpu = 0, p50 = 0, p99 = 0;
  int failed = 0, through_starter = 0;
};

Figures Burst(const std::string& document, const std::string& scratch, bool starter, int renders, int at_once) {
  RenderOptions options;
  options.scratch_root = scratch;
  options.limits.wall_seconds = 120;
  if (!starter) options.gs_starter.clear();
  Figures f;
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  Renderer renderer;
  renderer.Init(options);  // the starter's start counts: a service pays it once
  std::atomic<int> next{0}, failed{0};
  std::vector<double> times(static_cast<std::size_t>(renders));
  std::vector<std::thread> workers;
  for (int w = 0; w < at_once; ++w) {
    workers.emplace_back([&, w] {
      for (int i; (i = next++) < renders;) {
        auto start = std::chrono::steady_clock::now();
        std::string out = scratch + "/out-" + std::to_string(w) + ".tif";
        if (!renderer.Render(document, out).ok()) ++failed;
        times[static_cast<std::size_t>(i)] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fs::remove(out);
      }
    });
  }
  for (auto& t : workers) t.join();
  if (renderer.starter) f.through_starter = tormalin::render::gs_starter_counts(renderer.starter).documents;
  renderer.Release();  // reaps the starter, so its CPU is counted
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.cpu = CpuSeconds() - cpu0;
  f.failed = failed;
  std::sort(times.begin(), times.end());
  f.p50 = times[times.size() / 2];
  f.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int renders = argc > 1 ? std::atoi(argv[1]) : 200;
  int at_once = argc > 2 ? std::atoi(argv[2]) : 16;
  std::string document = argc > 3 ? argv[3] : std::string(TORMALIN_FIXTURES) + "/two-pages.pdf";
  if (renders < 1 || at_once < 1 || !fs::exists(document)) {
    std::fprintf(stderr, "usage: bench_gs_starter [renders >= 1] [at-once >= 1] [document]\n");
    return 2;
  }
  std::string scratch = (fs::temp_directory_path() / "bench-gs-starter-XXXXXX").string();
  if (!mkdtemp(scratch.data())) {
    std::perror(scratch.c_str());
    return 1;
  }
  std::printf("%d renders of %s, %d at once\n", renders, fs::path(document).filename().c_str(), at_once);
  std::printf("%-8s %5s %10s %12s %8s %8s %7s\n", "way", "round", "renders/s", "CPU/render", "p50", "p99", "failed");
  int status = 0;
  for (int round = 1; round <= 2; ++round) {
    for (bool starter : {false, true}) {
      Figures f = Burst(document, scratch, starter, renders, at_once);
      std::printf("%-8s %5d %10.1f %10.1fms %6.0fms %6.0fms %7d\n", starter ? "starter" : "exec", round,
                  renders / f.wall, 1000 * f.cpu / renders, 1000 * f.p50, 1000 * f.p99, f.failed);
      if (starter && f.through_starter != renders) {
        std::printf("  only %d of %d renders went through the starter\n", f.through_starter, renders);
        status = 1;
      }
      if (f.failed) status = 1;
    }
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return status;
}
