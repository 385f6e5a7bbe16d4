// Line speed and rendering speed of the fax service's real line.
//
//   bench_faxd [max-lines]
//
// Line speed: seconds of simulated call per CPU second for dense fine pages
// at V.17 (one call on one core), then N calls in parallel and how close
// their throughput comes to N times one call; each on audio and on T.38,
// side by side. Rendering: pages per second
// for a 20-page PDF, 20 pages of text and one picture, against the airtime
// of a page.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "faxd/render/render.h"
#include "faxd/t30/t30_call.h"

namespace {

namespace fs = std::filesystem;
using tormalin::render::Renderer;
using tormalin::render::RenderOptions;
using tormalin::render::RenderResult;
using namespace tormalin::t30;
using tormalin::faxd::CallOutcome;
using tormalin::faxd::CallResult;
using tormalin::faxd::T30Medium;

// Turns generated text into fax TIFFs once, then plays those through simulated calls and divides
// the line time by the CPU or wall time spent. DenseText feeds Render, whose TIFF path and page
// count go to OneCall; LineSpeed and ParallelLines both build on OneCall. Rendering is timed
// afterwards on its own inputs. All files share one scratch folder, which must be filled before
// the calls start and is removed at the end.
const char* MediumName(T30Medium medium) { return medium == T30Medium::Audio ? "audio" : "T.38"; }

// Counts the calling thread alone, so both readings of a difference must come from the thread that
// does the work.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Dense text: 50 lines of 90 characters a page, like a typed letter.
std::string DenseText(int pages) {
  std::string text;
  // The fixed seed gives the same text in every run, so results stay comparable.
  unsigned seed = 12345;
  const char* words[] = {"fax", "gateway", "document", "transmission", "page", "receiver", "line",
                         "Tormalin", "header", "protocol", "modem", "resolution", "quarterly", "report"};
  for (int p = 0; p < pages; ++p) {
    for (int line = 0; line < 50; ++line) {
      std::string l;
      // A line stops growing at 70 characters or more; the longest word adds 13 with its space, so
      // lines end up 70 to 82 long.
      while (l.size() < 70) {
        // Unsigned overflow wraps by definition. The word comes from the upper bits because the
        // low bits of such a generator repeat quickly: the first step gives 3554416254, shifted
        // 54236, modulo 14 is 0, "fax".
        seed = seed * 1103515245 + 12345;
        l += words[(seed >> 16) % 14];
        l += ' ';
      }
      text += l + "\n";
    }
    // The form feed only separates pages; one after the last could start an empty page.
    if (p + 1 < pages) text += "\f";
  }
  return text;
}

// Times the Render call alone, leaving out the renderer's setup. A failure is only reported on
// stderr; the path is returned regardless.
std::string Render(const std::string& dir, const std::string& input, const std::string& name, int* pages,
                   double* seconds) {
  RenderOptions o;
  o.scratch_root = dir;
  Renderer r;
  r.Init(o);
  std::string out = dir + "/" + name + ".tif";
  double t0 = WallSeconds();
  RenderResult res = r.Render(input, out);
  *seconds = WallSeconds() - t0;
  *pages = res.pages;
  if (!res.ok()) std::fprintf(stderr, "render %s: %s\n", input.c_str(), res.text.c_str());
  return out;
}

struct LineRun {
  double sim = 0, cpu = 0;
  bool ok = false;
};

LineRun OneCall(const std::string& doc, int pages, T30Medium medium) {
  CallParams p;
  p.medium = medium;
  p.document = doc;
  p.total_pages = pages;
  p.number = "5550100";
  p.station_id = "bench";
  p.answer_after_seconds = 0;
  double c0 = ThreadCpuSeconds();
  CallResult r = RunCall(p);
  LineRun run;
  run.cpu = ThreadCpuSeconds() - c0;
  run.sim = r.line_seconds;
  // A call that completes at a lower rate counts as failed, since its line time would not be
  // comparable with the others.
  run.ok = r.outcome == CallOutcome::Completed && r.bit_rate == 14400;
  return run;
}

void LineSpeed(const std::string& doc, int pages, T30Medium medium) {
  std::vector<double> ratios;
  double sim = 0;
  bool ok = true;
  for (int i = 0; i < 5; ++i) {
    LineRun r = OneCall(doc, pages, medium);
    ok = ok && r.ok;
    sim = r.sim;
    // For example, 40 s of line time for 0.02 s of CPU is 2000 times real time.
    ratios.push_back(r.sim / r.cpu);
  }
  std::sort(ratios.begin(), ratios.end());
  // After sorting five ratios, index 2 is the median and the ends are the range. The simulated
  // time is that of the last call, while one bad call is enough to mark the row.
  std::printf("%-5s %2d page(s): %7.1f s simulated, %6.0f x real time per CPU second (range %.0f-%.0f)%s\n",
              MediumName(medium), pages, sim, ratios[2], ratios.front(), ratios.back(), ok ? "" : "  [CALL FAILED]");
}

void ParallelLines(const std::string& doc, int pages, T30Medium medium, int max_lines) {
  std::printf("== parallel lines on %s (1-page calls, 4 per line; throughput = simulated s per wall s)\n",
              MediumName(medium));
  double base = 0;
  for (int n = 1; n <= max_lines; n *= 2) {
    std::vector<std::thread> threads;
    std::vector<double> sims(static_cast<std::size_t>(n));
    double t0 = WallSeconds();
    // Each thread adds only to its own slot of sims, so no lock is needed; the joins come before
    // the sum and before the captured locals go away. The index is captured by value because the
    // loop changes it.
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        for (int k = 0; k < 4; ++k) sims[static_cast<std::size_t>(i)] += OneCall(doc, pages, medium).sim;
      });
    for (auto& t : threads) t.join();
    double wall = WallSeconds() - t0, total = 0;
    for (double sim : sims) total += sim;
    double throughput = total / wall;
    // The one-line pass comes first and sets the base for the later ones: with a base of 2000,
    // four lines reaching 7200 are at 90 % of linear.
    if (n == 1) base = throughput;
    std::printf("%2d lines: %8.0f x real time in all, %5.1f %% of linear\n", n, throughput,
                100 * throughput / (n * base));
    if (n * 2 > max_lines && n != max_lines) n = max_lines / 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int max_lines = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(std::thread::hardware_concurrency());
  // mkdtemp writes the final name into this array, so it must be writable.
  char templ[] = "/tmp/bench-faxd-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  std::string dir = templ;
  // Each temporary stream closes at the end of its statement, so the text is on disk before Render
  // reads it.
  for (int pages : {1, 10, 20}) std::ofstream(dir + "/text" + std::to_string(pages) + ".txt") << DenseText(pages);

  int one_pages = 0, ten_pages = 0;
  double secs = 0;
  std::string one = Render(dir, dir + "/text1.txt", "one", &one_pages, &secs);
  std::string ten = Render(dir, dir + "/text10.txt", "ten", &ten_pages, &secs);

  constexpr T30Medium kMedia[] = {T30Medium::Audio, T30Medium::T38};
  std::printf("== line speed (V.17 14400, ECM, fine, dense text pages; median of 5, one core)\n");
  for (T30Medium medium : kMedia) {
    LineSpeed(one, one_pages, medium);
    LineSpeed(ten, ten_pages, medium);
  }
  for (T30Medium medium : kMedia) ParallelLines(one, one_pages, medium, max_lines);

  std::printf("== rendering (pages per second; a fine page at 14400 bit/s takes about 36 s of airtime)\n");
  std::string ps = dir + "/text20.ps";
  // Ghostscript runs only if paps succeeds.
  std::system(("paps --font='DejaVu Sans Mono 10' " + dir + "/text20.txt > " + ps + " 2>/dev/null && gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o " + dir + "/doc20.pdf " + ps).c_str());
  std::system(("convert -size 1240x1754 plasma:fractal -blur 0x2 png:" + dir + "/photo.png").c_str());
  struct Item {
    const char* name;
    std::string path;
  } items[] = {{"20-page PDF", dir + "/doc20.pdf"}, {"20 pages of text", dir + "/text20.txt"},
               {"picture (1240x1754 PNG)", dir + "/photo.png"}};
  for (const auto& item : items) {
    std::vector<double> times;
    int pages = 0;
    for (int i = 0; i < 3; ++i) {
      Render(dir, item.path, "r", &pages, &secs);
      times.push_back(secs);
    }
    std::sort(times.begin(), times.end());
    // The middle of three sorted times is the median; 20 pages in 2.5 s would print 8.0 pages/s
    // and 0.125 s a page.
    std::printf("%-24s %2d pages in %.2f s: %6.1f pages/s, %.3f s a page\n", item.name, pages, times[1],
                pages / times[1], times[1] / pages);
  }
  fs::remove_all(dir);
  return 0;
}
