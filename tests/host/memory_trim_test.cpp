// When the host gives its allocator's free memory back: the rule, and the
// thread that follows it. What the memory comes to is measured in bench/.
#include "host/memory_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tormalin::host {
namespace {

TEST(TrimWatch, DueOnceTheLoadHasFallenToHalfItsPeak) {
  struct Case {
    const char* what;
    std::vector<unsigned> closes;  // the load as each connection closes
    unsigned now;
    bool due;
  } cases[] = {
      {"nothing closed", {}, 0, false},
      {"a single request, then idle", {1}, 0, true},
      {"a burst of 64 fallen to 3", {64, 63, 40, 20, 4}, 3, true},
      {"fallen to exactly half", {64}, 32, true},
      {"still above half", {64, 60, 40}, 33, false},
      {"a steady load", {3, 3, 3}, 2, false},
  };
  for (const Case& c : cases) {
    TrimWatch watch;
    for (unsigned load : c.closes) watch.Closed(load);
    EXPECT_EQ(watch.Due(c.now), c.due) << c.what;
  }
  // After a trim the peak starts again from the load of then.
  TrimWatch watch;
  watch.Closed(64);
  watch.Trimmed(10);
  EXPECT_FALSE(watch.Due(5)) << "nothing closed since";
  watch.Closed(10);
  EXPECT_FALSE(watch.Due(6));
  EXPECT_TRUE(watch.Due(5));
}

template <typename Condition>
bool Within(std::chrono::milliseconds limit, Condition condition) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(MemoryTrim, TrimsAfterABurstAndNotWhileTheLoadHolds) {
  std::atomic<unsigned> load{0};
  std::atomic<int> trimmed{0};
  MemoryTrim trim(std::chrono::milliseconds(50), [&] { return load.load(); }, [&] { ++trimmed; });
  // A burst of 20 connections, closing one after another while 19 more
  // keep coming: the load holds, no trim.
  load = 20;
  for (int i = 0; i < 20; ++i) trim.Closed();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(trimmed.load(), 0);
  // The burst ends.
  for (unsigned left = 20; left > 0; --left) {
    load = left;
    trim.Closed();
    load = left - 1;
  }
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] { return trimmed.load() == 1; }));
  EXPECT_EQ(trim.trims(), 1u);
  // Idle: nothing more to give back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(trimmed.load(), 1);
  // One more request, then idle again: another trim.
  load = 1;
  trim.Closed();
  load = 0;
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] { return trimmed.load() == 2; }));
}

TEST(MemoryTrim, OffNeverTrims) {
  int trimmed = 0;
  {
    MemoryTrim trim(std::chrono::milliseconds(0), [] { return 0u; }, [&] { ++trimmed; });
    trim.Closed();
    trim.Closed();
  }
  EXPECT_EQ(trimmed, 0);
}

TEST(MemoryTrim, TheAllocatorTakesTheArenaLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's and has no arenas to limit";
#endif
  EXPECT_TRUE(LimitAllocatorArenas(4));
}

}  // namespace
}  // namespace tormalin::host
