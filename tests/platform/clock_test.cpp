/*
 * Checks GetTickCount, Sleep and GetSystemTime against a virtual clock, and GetSystemTime once
 * against the real one. A VirtualClockScope at the top of a test puts tick count and wall time
 * under the test's control: Sleep and AdvanceClock move both together, and SleepCalls returns what
 * was slept. The last test creates no such scope and so reads the system's own time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/testing.h"
#include "platform/win32.h"

namespace {

using namespace tormalin::testing;

bool operator==(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
         a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond &&
         a.wMilliseconds == b.wMilliseconds;
}

SYSTEMTIME Now() {
  SYSTEMTIME t{};
  GetSystemTime(&t);
  return t;
}

TEST(VirtualClock, SleepAdvancesAtOnceAndIsRecorded) {
  VirtualClockScope clock;
  DWORD start = GetTickCount();
  EXPECT_EQ(start, VirtualTicks());
  // The virtual wall clock begins at midnight on Monday, 1 January 2001; the third field is the
  // weekday.
  EXPECT_TRUE((Now() == SYSTEMTIME{2001, 1, 1, 1, 0, 0, 0, 0}));
  Sleep(250);
  Sleep(0);
  Sleep(60000);
  EXPECT_EQ(GetTickCount() - start, 60250u);
  EXPECT_EQ(SleepCalls(), (std::vector<DWORD>{250, 0, 60000}));
  // 60250 ms is one minute and 250 ms: the wall clock moved exactly as far as the ticks.
  EXPECT_TRUE((Now() == SYSTEMTIME{2001, 1, 1, 1, 0, 1, 0, 250}));
  AdvanceClock(999);
  EXPECT_EQ(GetTickCount() - start, 61249u);
}

TEST(VirtualClock, WallTimeFollowsTheTicks) {
  VirtualClockScope clock;
  struct Case {
    SYSTEMTIME set;
    DWORD advance;
    SYSTEMTIME expected;
  };
  // The weekday in the set time is 0 throughout, yet the leap day case must give 4: the weekday
  // comes from the date, not from the value passed in.
  const Case cases[] = {
      {{2024, 2, 0, 28, 23, 59, 59, 500}, 1000, {2024, 2, 4, 29, 0, 0, 0, 500}},  // leap day, a Thursday
      {{2023, 12, 0, 31, 23, 59, 59, 999}, 1, {2024, 1, 1, 1, 0, 0, 0, 0}},
      {{2100, 2, 0, 28, 12, 0, 0, 0}, 86400000, {2100, 3, 1, 1, 12, 0, 0, 0}},  // no leap day in 2100
  };
  for (const Case& c : cases) {
    SetVirtualSystemTime(c.set);
    AdvanceClock(c.advance);
    SYSTEMTIME now = Now();
    EXPECT_TRUE(now == c.expected) << now.wYear << "-" << now.wMonth << "-" << now.wDay << " dow " << now.wDayOfWeek
                                   << " " << now.wHour << ":" << now.wMinute << ":" << now.wSecond << "."
                                   << now.wMilliseconds;
  }
}

TEST(VirtualClock, TicksWrapAt32Bits) {
  VirtualClockScope clock;
  SetVirtualTicks(0xFFFFFF00u);
  DWORD before = GetTickCount();
  Sleep(0x200);
  DWORD after = GetTickCount();
  // 0xFFFFFF00 + 0x200 is 0x100000100, of which 32 bits keep 0x100.
  EXPECT_EQ(after, 0x100u);
  EXPECT_EQ(after - before, 0x200u);  // unsigned subtraction spans the wrap
}

TEST(VirtualClock, ConcurrentSleepersEachAdvanceTime) {
  VirtualClockScope clock;
  DWORD start = GetTickCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) Sleep(3);
    });
  for (auto& t : threads) t.join();
  // Two sleepers that read the same tick before adding would lose 3 ms, so the sum must be exactly
  // 4800.
  EXPECT_EQ(GetTickCount() - start, 16u * 100u * 3u);
  EXPECT_EQ(SleepCalls().size(), 1600u);
}

TEST(RealClock, SystemTimeIsUtcNow) {
  SYSTEMTIME t = Now();
  auto now = std::chrono::system_clock::now();
  std::chrono::sys_days day = std::chrono::year{t.wYear} / std::chrono::month{t.wMonth} / std::chrono::day{t.wDay};
  auto reported = day + std::chrono::hours{t.wHour} + std::chrono::minutes{t.wMinute} +
                  std::chrono::seconds{t.wSecond} + std::chrono::milliseconds{t.wMilliseconds};
  auto difference = now - reported;
  EXPECT_LT(std::chrono::abs(difference), std::chrono::seconds(5));
  // Both sides count weekdays from Sunday as 0.
  EXPECT_EQ(t.wDayOfWeek, std::chrono::weekday{day}.c_encoding());
}

}  // namespace
