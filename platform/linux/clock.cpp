// GetTickCount, Sleep and GetSystemTime on the real or the virtual clock.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/linux/clock.h"
#include "platform/testing.h"

namespace tormalin::platform {
namespace {

using namespace std::chrono;

constexpr uint64_t VirtualStartTicks = 0x10000;

// State of the virtual clock. The wall time is not stored but derived as wall_at_base_ms + (ticks
// - ticks_at_base), so moving ticks moves both. The mutex guards the plain fields; on and listener
// are atomic so that they can be read without it.
struct Clock {
  std::mutex mutex;
  std::atomic<bool> on{false};
  uint64_t epoch = 0;
  uint64_t ticks = VirtualStartTicks;
  int64_t wall_at_base_ms = 0;  // Unix milliseconds at ticks_at_base
  uint64_t ticks_at_base = VirtualStartTicks;
  std::vector<DWORD> sleeps;
  std::atomic<void (*)()> listener{nullptr};
};

Clock& clock() {
  // Created on first use and never deleted, so calls made while static objects are destroyed at
  // exit still find it.
  static Clock* c = new Clock;
  return *c;
}

int64_t UnixMs(const SYSTEMTIME& t) {
  sys_days day = year{t.wYear} / month{t.wMonth} / std::chrono::day{t.wDay};
  return duration_cast<milliseconds>(day.time_since_epoch()).count() +
         ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * int64_t{1000} + t.wMilliseconds;
}

SYSTEMTIME FromUnixMs(int64_t ms) {
  sys_time<milliseconds> when{milliseconds{ms}};
  // Rounding down to the day keeps the time of day positive before 1970 too: -1 ms gives
  // 1969-12-31 and 23:59:59.999.
  sys_days day = floor<days>(when);
  year_month_day date{day};
  hh_mm_ss<milliseconds> time{when - day};
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(static_cast<int>(date.year()));
  t.wMonth = static_cast<WORD>(static_cast<unsigned>(date.month()));
  t.wDayOfWeek = static_cast<WORD>(weekday{day}.c_encoding());
  t.wDay = static_cast<WORD>(static_cast<unsigned>(date.day()));
  t.wHour = static_cast<WORD>(time.hours().count());
  t.wMinute = static_cast<WORD>(time.minutes().count());
  t.wSecond = static_cast<WORD>(time.seconds().count());
  t.wMilliseconds = static_cast<WORD>(time.subseconds().count());
  return t;
}

// Call this only after releasing the clock's mutex: a listener that calls CurrentVirtualTime locks
// that same non-recursive mutex.
void Notify() {
  if (auto listener = clock().listener.load()) listener();
}

}  // namespace

VirtualTime CurrentVirtualTime() {
  Clock& c = clock();
  std::lock_guard lock(c.mutex);
  return {c.on.load(), c.epoch, c.ticks};
}

void SetClockMovedListener(void (*listener)()) { clock().listener = listener; }

}  // namespace tormalin::platform

namespace tormalin::testing {

using platform::clock;

// Each call resets the clock, even if it is already on: ticks return to 0x10000, the wall time to
// the start of 2001, and the sleep list is emptied. The new epoch tells a holder of old ticks that
// they no longer compare with the new ones.
void UseVirtualClock(bool on) {
  {
    auto& c = clock();
    std::lock_guard lock(c.mutex);
    c.on = on;
    ++c.epoch;
    c.ticks = c.ticks_at_base = platform::VirtualStartTicks;
    c.wall_at_base_ms = platform::UnixMs({2001, 1, 1, 1, 0, 0, 0, 0});
    c.sleeps.clear();
  }
  platform::Notify();
}

bool VirtualClockOn() { return clock().on.load(); }

void AdvanceClock(DWORD ms) {
  {
    auto& c = clock();
    std::lock_guard lock(c.mutex);
    c.ticks += ms;
  }
  platform::Notify();
}

void SetVirtualTicks(DWORD ticks) {
  {
    auto& c = clock();
    std::lock_guard lock(c.mutex);
    // Moves forward to the next moment with these low 32 bits; the wall
    // time stays where it is.
    int64_t wall = c.wall_at_base_ms + static_cast<int64_t>(c.ticks - c.ticks_at_base);
    uint64_t next = (c.ticks & ~uint64_t{0xFFFFFFFF}) | ticks;
    // With ticks at 0x10000, a request for 5 gives 5 at first, which lies in the past, so the
    // result is 0x100000005. Callers see the 32-bit count wrap while the 64-bit count still grows.
    if (next < c.ticks) next += uint64_t{1} << 32;
    c.ticks = c.ticks_at_base = next;
    c.wall_at_base_ms = wall;
  }
  platform::Notify();
}

// No listener is called, because ticks stay where they are and only the base of the wall time
// changes.
void SetVirtualSystemTime(const SYSTEMTIME& utc) {
  auto& c = clock();
  std::lock_guard lock(c.mutex);
  c.ticks_at_base = c.ticks;
  c.wall_at_base_ms = platform::UnixMs(utc);
}

DWORD VirtualTicks() {
  auto& c = clock();
  std::lock_guard lock(c.mutex);
  return static_cast<DWORD>(c.ticks);
}

std::vector<DWORD> SleepCalls() {
  auto& c = clock();
  std::lock_guard lock(c.mutex);
  return c.sleeps;
}

}  // namespace tormalin::testing

extern "C" DWORD WINAPI GetTickCount(void) {
  auto& c = tormalin::platform::clock();
  if (c.on) {
    std::lock_guard lock(c.mutex);
    // Tested again under the lock, because the clock may have been switched off since the first
    // test, which only keeps the real clock's path free of the lock.
    if (c.on) return static_cast<DWORD>(c.ticks);
  }
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

extern "C" void WINAPI Sleep(DWORD dwMilliseconds) {
  auto& c = tormalin::platform::clock();
  if (c.on) {
    bool advanced = false;
    {
      std::lock_guard lock(c.mutex);
      if (c.on) {
        c.sleeps.push_back(dwMilliseconds);
        // An infinite sleep is recorded and returns at once without moving time; added as a
        // number, 0xFFFFFFFF would push the clock on by about 49.7 days.
        if (dwMilliseconds != INFINITE) c.ticks += dwMilliseconds;
        advanced = true;
      }
    }
    if (advanced) {
      tormalin::platform::Notify();
      return;
    }
  }
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

extern "C" void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (lpSystemTime == nullptr) return;
  auto& c = tormalin::platform::clock();
  if (c.on) {
    std::lock_guard lock(c.mutex);
    if (c.on) {
      *lpSystemTime = tormalin::platform::FromUnixMs(
          c.wall_at_base_ms + static_cast<int64_t>(c.ticks - c.ticks_at_base));
      return;
    }
  }
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  *lpSystemTime = tormalin::platform::FromUnixMs(now.time_since_epoch().count());
}
