#include "host/memory_trim.h"

#include <malloc.h>

#include <algorithm>

namespace tormalin::host {

namespace {
constexpr std::chrono::milliseconds SettleTime{1000};
}  // namespace

bool LimitAllocatorArenas(unsigned arenas) {
  // 128 KiB is glibc's initial threshold; set, it no longer rises.
  return mallopt(M_ARENA_MAX, static_cast<int>(arenas)) == 1 && mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;
}

MemoryTrim::MemoryTrim(std::chrono::milliseconds interval, Load load, Trim trim)
    : interval_(interval), load_(std::move(load)), trim_(std::move(trim)) {
  if (!trim_) trim_ = [] { malloc_trim(0); };
  if (interval_.count() > 0) thread_ = std::thread([this] { Run(); });
}

MemoryTrim::~MemoryTrim() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MemoryTrim::Closed() {
  if (interval_.count() <= 0) return;
  unsigned inServer = load_();
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    watch_.Closed(inServer);
    // Once this connection has gone the load is one less.
    if (!woken_ && watch_.Due(inServer > 0 ? inServer - 1 : 0)) wake = woken_ = true;
  }
  if (wake) wake_.notify_one();
}

uint64_t MemoryTrim::trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

void MemoryTrim::Run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  Clock::time_point next = Clock::now();  // the earliest the next trim may run
  for (;;) {
    wake_.wait(lock, [&] { return woken_ || stopping_; });
    if (stopping_) return;
    // A load that falls falls by many connections in a row: the trim
    // comes a moment after the first that made it due, once they have gone.
    next = std::max(next, Clock::now() + std::min(interval_, SettleTime));
    if (wake_.wait_until(lock, next, [&] { return stopping_; })) return;
    woken_ = false;
    unsigned inServer = load_();
    if (!watch_.Due(inServer)) continue;  // the load rose again meanwhile
    lock.unlock();
    trim_();
    lock.lock();
    watch_.Trimmed(load_());
    ++trims_;
    next = Clock::now() + interval_;
  }
}

}  // namespace tormalin::host
