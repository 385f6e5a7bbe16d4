// Fault injection: counters per function and the planned faults.
#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "platform/linux/paths.h"
#include "platform/testing.h"

namespace tormalin::testing {
namespace {

constexpr std::size_t CallKinds = static_cast<std::size_t>(Call::Any) + 1;

struct NthFault {
  Call call;
  unsigned at;  // the counter value of the failing call
  DWORD error;
  bool persistent;
};

struct PathFault {
  Call call;
  std::string path;  // normalized
  DWORD error;
};

// Every call of the layer's functions counts, so the counters are atomic:
// with nothing planned (always, outside tests) a call takes no lock.
struct Faults {
  std::mutex mutex;
  std::array<std::atomic<unsigned>, CallKinds> counts{};
  std::vector<NthFault> nth;
  std::vector<PathFault> on_path;
  std::atomic<bool> any_planned{false};
};

Faults& faults() {
  static Faults* f = new Faults;  // used by handles closed during exit
  return *f;
}

std::string Normalized(std::string_view path) {
  auto normalized = platform::NormalizeWindowsPath(path);
  return normalized ? *normalized : std::string(path);
}

}  // namespace

void FailNthCall(Call call, unsigned n, DWORD error, bool persistent) {
  Faults& f = faults();
  std::lock_guard lock(f.mutex);
  unsigned now = f.counts[static_cast<std::size_t>(call)].load();
  f.nth.push_back({call, now + (n == 0 ? 1 : n), error, persistent});
  f.any_planned = true;
}

void FailCallsOnPath(Call call, std::string_view windowsPath, DWORD error) {
  Faults& f = faults();
  std::lock_guard lock(f.mutex);
  f.on_path.push_back({call, Normalized(windowsPath), error});
  f.any_planned = true;
}

void ClearFaults() {
  Faults& f = faults();
  std::lock_guard lock(f.mutex);
  for (auto& count : f.counts) count.store(0);
  f.nth.clear();
  f.on_path.clear();
  f.any_planned = false;
}

unsigned CallCount(Call call) {
  Faults& f = faults();
  return f.counts[static_cast<std::size_t>(call)].load();
}

bool ShouldFail(Call call, const char* windowsPath, DWORD* error) {
  Faults& f = faults();
  unsigned count = f.counts[static_cast<std::size_t>(call)].fetch_add(1, std::memory_order_relaxed) + 1;
  // The layer's own steps are no calls of a function.
  const bool step = call == Call::ReserveSpace || call == Call::WriteOut;
  unsigned any_count =
      step ? 0 : f.counts[static_cast<std::size_t>(Call::Any)].fetch_add(1, std::memory_order_relaxed) + 1;
  if (!f.any_planned.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(f.mutex);
  for (const NthFault& fault : f.nth) {
    unsigned counted = fault.call == Call::Any ? any_count : fault.call == call ? count : 0;
    if (counted == 0) continue;
    if (counted == fault.at || (fault.persistent && counted > fault.at)) {
      if (error) *error = fault.error;
      return true;
    }
  }
  if (windowsPath != nullptr && !f.on_path.empty()) {
    std::string path = Normalized(windowsPath);
    for (const PathFault& fault : f.on_path) {
      if ((fault.call == call || (fault.call == Call::Any && !step)) && fault.path == path) {
        if (error) *error = fault.error;
        return true;
      }
    }
  }
  return false;
}

}  // namespace tormalin::testing
