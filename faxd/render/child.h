// Converters run as child processes: a document is untrusted input, and a
// converter that a document crashes, loops or bloats must take down nothing
// but itself. Each child gets its own empty scratch folder as cwd, HOME and
// TMPDIR, resource limits, its own process group (killed whole on time-out
// and after exit, so helpers it spawned die with it) and no inherited
// descriptors beyond stdin (/dev/null), stdout and stderr (files).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tormalin::render {

struct ChildLimits {
  int cpu_seconds = 120;
  std::uint64_t address_space_bytes = std::uint64_t{512} << 20;
  std::uint64_t file_size_bytes = std::uint64_t{256} << 20;
  double wall_seconds = 120;  // the whole run
  // A converter that writes its pages one by one into one file (Ghostscript)
  // may take at most page_seconds from its start to the file's first growth
  // and from each growth to the next: a document stuck on a page is stopped
  // then, well before wall_seconds. 0 or no file: no page watch.
  double page_seconds = 0;
  std::string pages_file{};  // full path
  // Work nobody waits for (pictures to look at later) runs only on CPU
  // that the rest leaves over (SCHED_IDLE).
  bool idle_priority = false;
  // Set from another thread when the work is no longer wanted (the service
  // stops): the child is killed within a tenth of a second.
  const std::atomic<bool>* cancel = nullptr;
};

// PageTimedOut: page_seconds passed without the pages file growing.
enum class ChildEnd { Exited, Signalled, TimedOut, PageTimedOut, Cancelled, CouldNotStart };

struct ChildResult {
  ChildEnd end = ChildEnd::CouldNotStart;
  int status = 0;  // exit code, or the signal number
  bool ok() const { return end == ChildEnd::Exited && status == 0; }
};

// Full path of a program found on PATH (or the name itself when it holds a
// slash and is executable); empty when there is none.
std::string FindProgram(std::string_view name);

// Runs argv[0] (a full path) with argv in work_dir. stdout goes to
// stdout_path (empty: /dev/null), stderr to work_dir/stderr.txt.
ChildResult RunChild(const std::vector<std::string>& argv, const std::string& work_dir,
                     const ChildLimits& limits, const std::string& stdout_path = {});

// The parts of RunChild that a process started another way shares, so that
// it runs under the same terms (faxd/render/gs_starter.h):
// the environment a child gets ("NAME=value"; PATH is this process's own),
std::vector<std::string> ChildEnvironment(const std::string& work_dir);
// the limits it sets on itself (async-signal-safe),
void LimitThisProcess(const ChildLimits& limits);
// and the waiting: pid is this process's child, leader of its own process
// group; waits up to the wall time, the page watch or the cancel flag,
// kills the group whatever the end, reaps the child.
ChildResult WaitForChild(int pid, const ChildLimits& limits);

}  // namespace tormalin::render
