// The memory of typesetting text, two ways side by side in one run: the
// typesetter (paps) given the whole text in one run, and the renderer's way
// (faxd/render/text.h: laid out by the renderer, ten pages a run, a text
// over the cap refused before anything is typeset).
//
//   bench_text_memory [at-once]
//
// For each of four texts (50 full A4 pages; 50 pages of letters with five
// combining accents each; 3 MB of full lines, some 600 pages; 3 MB of
// one-letter lines, 24,000 pages), each way, one document and `at-once`
// (default 15) at once, it prints the peak resident memory of one
// typesetter and of one converter of any kind (the typesetter or
// Ghostscript), the peak of all converters together (proportional set
// size: a process forked from the Ghostscript starter shares its pages),
// the wall time and the first document's outcome. Memory is sampled every
// 2 ms or so from /proc (each process this one started, the Ghostscript
// starter itself left out: it is shared, not a document's), so a peak
// shorter than that may be missed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "faxd/render/child.h"
#include "faxd/render/gs_starter.h"
#include "faxd/render/render.h"

namespace {

namespace fs = std::filesystem;
using namespace tormalin::render;

// Memory of this process's children (but `skip`), in KiB: the largest
// resident typesetter and the largest resident converter of any kind, and
// the proportional sum of all (a process forked from the Ghostscript
// starter shares its pages with it, which its resident size counts whole).
struct Resident {
  long typesetter = 0, largest = 0, sum = 0;
};

// A /proc file's text; empty when the process is gone (reading it then
// fails, which a stream would throw for).
std::string ProcFile(int pid, const char* name) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

Resident SampleChildren(int skip) {
  Resident r;
  const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
  const int self = getpid();
  DIR* proc = opendir("/proc");
  if (!proc) return r;
  while (dirent* e = readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == skip) continue;
    std::string stat = ProcFile(pid, "stat");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2 || ppid != self) continue;
    bool typesetter = stat.find("(paps)") != std::string::npos;
    long size = 0, resident = 0;
    if (std::sscanf(ProcFile(pid, "statm").c_str(), "%ld %ld", &size, &resident) != 2) continue;
    long kib = resident * page_kib;
    if (typesetter) r.typesetter = std::max(r.typesetter, kib);
    r.largest = std::max(r.largest, kib);
    std::string rollup = ProcFile(pid, "smaps_rollup");
    auto pss = rollup.find("\nPss:");
    r.sum += pss == std::string::npos ? kib : std::atol(rollup.c_str() + pss + 5);
  }
  closedir(proc);
  return r;
}

class Sampler {
 public:
  explicit Sampler(int skip) : skip_(skip), thread_([this] { Run(); }) {}
  ~Sampler() { Stop(); }
  Resident Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void Run() {
    while (!stop_) {
      Resident now = SampleChildren(skip_);
      peak_.typesetter = std::max(peak_.typesetter, now.typesetter);
      peak_.largest = std::max(peak_.largest, now.largest);
      peak_.sum = std::max(peak_.sum, now.sum);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  int skip_;
  std::atomic<bool> stop_{false};
  Resident peak_;
  std::thread thread_;
};

// The whole text to the typesetter in one run, then Ghostscript on what it
// set, each under the converters' default limits: a typesetter's memory
// when nothing lays the text out for it.
std::string WholeText(const std::string& text_file, const std::string& scratch, int n) {
  std::string dir = scratch + "/whole-" + std::to_string(n);
  fs::create_directories(dir);
  fs::copy_file(text_file, dir + "/text.txt", fs::copy_options::overwrite_existing);
  ChildLimits limits;
  std::string outcome = "ok";
  ChildResult paps = RunChild({FindProgram("paps"), "--paper=a4", "--font=DejaVu Sans Mono 10", "text.txt"}, dir,
                              limits, dir + "/text.ps");
  if (!paps.ok()) {
    outcome = "typesetter failed (memory limit)";
  } else {
    ChildResult gs = RunChild({FindProgram("gs"), "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dFirstPage=1",
                               "-dLastPage=51", "-sDEVICE=tiffg4", "-r204x196", "-sPAPERSIZE=a4", "-dFIXEDMEDIA",
                               "-dPSFitPage", "-sOutputFile=out.tif", "-f", "text.ps"},
                              dir, limits);
    if (!gs.ok()) outcome = "Ghostscript failed";
    else if (CountFaxReadyPages(dir + "/out.tif") > 50) outcome = "refused: over the cap";
    else outcome = "ok, " + std::to_string(CountFaxReadyPages(dir + "/out.tif")) + " pages";
  }
  fs::remove_all(dir);
  return outcome;
}

struct Text {
  const char* name;
  std::string bytes;
};

std::vector<Text> Texts() {
  std::string full_line = std::string(85, 'x') + "\n";
  std::string fifty, lines, letters;
  for (int i = 0; i < 50 * 66; ++i) fifty += full_line;
  while (lines.size() + 80 <= 3200000) lines += std::string(79, 'x') + "\n";
  while (letters.size() + 2 <= 3200000) letters += "a\n";
  // Every letter with five combining accents: 62 KB a page.
  std::string accented_line;
  for (int i = 0; i < 86; ++i) accented_line += "e\u0301\u0300\u0302\u0308\u0303";
  std::string accented;
  for (int p = 0; p < 50; ++p) {
    for (int i = 0; i < 66; ++i) accented += accented_line + (i < 65 ? "\n" : "");
    if (p < 49) accented += "\f";
  }
  return {{"50 full A4 pages (284 KB)", fifty},
          {"50 pages of accented letters (3.1 MB)", accented},
          {"3 MB of full lines (620 pages)", lines},
          {"3 MB of one-letter lines (24,000 pages)", letters}};
}

}  // namespace

int main(int argc, char** argv) {
  const int at_once = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::string scratch = fs::temp_directory_path() / ("bench-text-memory-" + std::to_string(getpid()));
  fs::create_directories(scratch + "/render");

  RenderOptions options;
  options.scratch_root = scratch + "/render";
  Renderer renderer;
  renderer.Init(options);
  int starter_pid = renderer.starter ? gs_starter_counts(renderer.starter).pid : 0;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the starter's start is not a document's

  std::printf("%-40s %-11s %4s %10s %10s %12s %7s  %s\n", "text", "way", "n", "paps (MB)", "any (MB)",
              "all (MB PSS)", "wall s", "outcome");
  for (const Text& text : Texts()) {
    std::string file = scratch + "/text.txt";
    std::ofstream(file, std::ios::binary) << text.bytes;
    for (int way = 0; way < 2; ++way) {
      for (int n : {1, at_once}) {
        std::vector<std::string> outcomes(static_cast<std::size_t>(n));
        auto t0 = std::chrono::steady_clock::now();
        Sampler sampler(starter_pid);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
          threads.emplace_back([&, i] {
            if (way == 0) {
              outcomes[static_cast<std::size_t>(i)] = WholeText(file, scratch, i);
            } else {
              std::string out = scratch + "/out-" + std::to_string(i) + ".tif";
              RenderResult r = renderer.Render(file, out);
              outcomes[static_cast<std::size_t>(i)] = r.ok() ? "ok, " + std::to_string(r.pages) + " pages" : "refused: " + r.text;
              fs::remove(out);
            }
          });
        }
        for (auto& t : threads) t.join();
        Resident peak = sampler.Stop();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-40s %-11s %4d %10.1f %10.1f %12.1f %7.2f  %s\n", text.name,
                    way == 0 ? "whole text" : "ten a run", n, peak.typesetter / 1024.0, peak.largest / 1024.0,
                    peak.sum / 1024.0, wall, outcomes[0].c_str());
        std::fflush(stdout);
      }
    }
  }
  renderer.Release();
  fs::remove_all(scratch);
  return 0;
}
