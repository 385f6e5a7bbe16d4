// What the host's allocator keeps after a burst of requests goes back to
// the system.
//
// glibc's malloc gives each thread that allocates an arena of its own, up
// to eight per core, and an arena keeps what its threads freed. The host
// runs a civetweb worker per connection in the server and a thread per
// extension call (64 and more at once under a burst of uploads or slow
// documents): with glibc's own limit every worker and call of a burst gets
// an arena, each holding some 100 KiB afterwards that nothing uses again
// (a soak with attacks takes the host from 9 to 26 MiB so). At the start,
// LimitAllocatorArenas lets the threads share a few arenas, and keeps
// large buffers (a document's 256 KiB of gathered writes) mapped on their
// own, returned whole when freed, instead of the threshold rising after
// the first such free and the buffers staying in the arenas.
//
// MemoryTrim gives back what the arenas hold free (malloc_trim) once the
// load has fallen: when connections have closed since the last trim and
// no more than half as many are in the server as at the most since then
// (none at all, after a single request). It trims on a thread of its own,
// a second after the trim became due (the rest of a falling load closes
// meanwhile) and at most once per interval; a connection's close only
// counts and, when a trim is due, wakes that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tormalin::host {

// Before the first thread: at most `arenas` arenas, the main one included
// (M_ARENA_MAX), and the mapping threshold fixed at glibc's default
// (M_MMAP_THRESHOLD). False when the allocator refused either.
bool LimitAllocatorArenas(unsigned arenas);

// The rule, apart from the thread and the clock.
struct TrimWatch {
  uint64_t closed = 0;  // connections closed since the last trim
  unsigned peak = 0;    // the most in the server at once since then

  // A connection closes; inServer counts it still.
  void Closed(unsigned inServer) {
    ++closed;
    if (inServer > peak) peak = inServer;
  }
  bool Due(unsigned inServer) const { return closed > 0 && inServer * 2 <= peak; }
  void Trimmed(unsigned inServer) {
    closed = 0;
    peak = inServer;
  }
};

class MemoryTrim {
 public:
  using Load = std::function<unsigned()>;  // connections in the server now
  using Trim = std::function<void()>;

  // interval zero: never trims. trim defaults to malloc_trim(0).
  MemoryTrim(std::chrono::milliseconds interval, Load load, Trim trim = {});
  ~MemoryTrim();
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

  // civetweb's connection_close, before the connection stops counting in
  // the load.
  void Closed();
  uint64_t trims() const;

 private:
  void Run();

  std::chrono::milliseconds interval_;
  Load load_;
  Trim trim_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  TrimWatch watch_;
  bool woken_ = false;
  bool stopping_ = false;
  uint64_t trims_ = 0;
  std::thread thread_;
};

}  // namespace tormalin::host
