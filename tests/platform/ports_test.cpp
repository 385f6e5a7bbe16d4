/*
 * Tests completion ports: packets posted and taken on one or many threads, and waits that end by a
 * packet, a close, a timeout or a change of clock. Wait packs each outcome into a Result that a
 * thread can hand back, and AwaitWaiters holds the test until its threads are blocked on the port.
 * Timed cases run on the virtual clock, so their deadlines pass without real waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/testing.h"
#include "platform/win32.h"

namespace {

using namespace tormalin::testing;

struct Result {
  BOOL ok = TRUE;
  DWORD error = 0;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED overlapped = reinterpret_cast<LPOVERLAPPED>(1);  // must be overwritten
};

// The error is read at once and on the waiting thread, because the last error is kept per thread;
// a caller that joins the thread could not read it later.
Result Wait(HANDLE port, DWORD ms) {
  Result r;
  r.ok = GetQueuedCompletionStatus(port, &r.bytes, &r.key, &r.overlapped, ms);
  r.error = r.ok ? 0 : GetLastError();
  return r;
}

// Spins without a time limit, so a test that starts fewer than n waiters hangs here.
void AwaitWaiters(HANDLE port, unsigned n) {
  while (PortWaiters(port) < n) std::this_thread::yield();
}

HANDLE NewPort() { return CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0); }

TEST(CompletionPort, PacketsComeBackUnchangedInOrder) {
  HANDLE port = NewPort();
  ASSERT_NE(port, nullptr);
  // The elements only lend distinct addresses to serve as overlapped pointers.
  int marker[3];
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 10u + i, 0xC0FFEE + i, reinterpret_cast<LPOVERLAPPED>(&marker[i])));
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 0, nullptr));
  for (int i = 0; i < 3; ++i) {
    Result r = Wait(port, INFINITE);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 10u + i);
    EXPECT_EQ(r.key, 0xC0FFEEu + i);
    EXPECT_EQ(r.overlapped, reinterpret_cast<LPOVERLAPPED>(&marker[i]));
  }
  // A packet with a null overlapped pointer is still a success. The empty poll below also yields a
  // null pointer, so only the return value tells the two apart.
  Result null_packet = Wait(port, 0);
  EXPECT_TRUE(null_packet.ok);
  EXPECT_EQ(null_packet.overlapped, nullptr);

  Result poll = Wait(port, 0);
  EXPECT_FALSE(poll.ok);
  EXPECT_EQ(poll.error, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(poll.overlapped, nullptr);
  EXPECT_TRUE(CloseHandle(port));
}

TEST(CompletionPort, ClosingWakesEveryWaiter) {
  HANDLE port = NewPort();
  constexpr unsigned Waiters = 6;
  std::vector<Result> results(Waiters);
  std::vector<std::thread> threads;
  // Half the threads wait without limit and half with a long timeout, since closing must end both
  // kinds. Each writes its own slot of a vector sized beforehand, so no lock is needed.
  for (unsigned i = 0; i < Waiters; ++i)
    threads.emplace_back([&, i] { results[i] = Wait(port, i % 2 ? INFINITE : 600000); });
  // Without this, a thread that came to the port after the close would get ERROR_INVALID_HANDLE
  // instead of ERROR_ABANDONED_WAIT_0.
  AwaitWaiters(port, Waiters);
  EXPECT_TRUE(CloseHandle(port));
  for (auto& t : threads) t.join();
  for (const Result& r : results) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
    EXPECT_EQ(r.overlapped, nullptr);
  }
  // The handle is gone now.
  Result after = Wait(port, 0);
  EXPECT_EQ(after.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(after.overlapped, nullptr);
  EXPECT_FALSE(PostQueuedCompletionStatus(port, 0, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(port));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(CompletionPort, ManyPostersAndWaitersLoseNothing) {
  HANDLE port = NewPort();
  constexpr int Posters = 4, PerPoster = 500, Takers = 4;
  std::atomic<long long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Takers; ++t)
    threads.emplace_back([&] {
      for (;;) {
        Result r = Wait(port, INFINITE);
        if (!r.ok) return;  // closed
        sum += static_cast<long long>(r.key);
        // The atomic increment gives the value 2000 to exactly one taker. That one closes the
        // port, which ends the endless waits of the others and then its own loop.
        if (++taken == Posters * PerPoster) CloseHandle(port);
      }
    });
  for (int p = 0; p < Posters; ++p)
    threads.emplace_back([&] {
      for (int i = 1; i <= PerPoster; ++i) PostQueuedCompletionStatus(port, 0, static_cast<ULONG_PTR>(i), nullptr);
    });
  // A lost packet shows as a hang here, not as a failed check: the count never reaches 2000 and
  // the port stays open.
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), Posters * PerPoster);
  // Each poster sends the keys 1 to 500, which add up to 125250, so four give 501000. The sum
  // catches a changed key that the count alone would miss.
  EXPECT_EQ(sum.load(), static_cast<long long>(Posters) * PerPoster * (PerPoster + 1) / 2);
}

TEST(CompletionPort, TimeOutsRunOnTheVirtualClock) {
  VirtualClockScope clock;
  HANDLE port = NewPort();

  // A packet that arrives before the deadline is delivered...
  Result early;
  std::thread waiter([&] { early = Wait(port, 5000); });
  AwaitWaiters(port, 1);
  // One millisecond short of the 5000 deadline. The waiter must already be blocked, or its
  // deadline would be counted from the advanced time.
  AdvanceClock(4999);
  PostQueuedCompletionStatus(port, 7, 0, nullptr);
  waiter.join();
  EXPECT_TRUE(early.ok);
  EXPECT_EQ(early.bytes, 7u);

  // ...and without one the wait ends when virtual time passes the deadline.
  Result late;
  // Read before the thread starts, so the measured span covers the whole wait. The plain variables
  // late and ended are read only after the join.
  DWORD started = VirtualTicks(), ended = 0;
  std::atomic<bool> done{false};
  std::thread sleeper_waiter([&] {
    late = Wait(port, 1000);
    ended = VirtualTicks();
    done = true;
  });
  AwaitWaiters(port, 1);
  while (!done) Sleep(10);  // each virtual Sleep moves time on
  sleeper_waiter.join();
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(late.overlapped, nullptr);
  EXPECT_GE(ended - started, 1000u);

  // Switching the clock back ends a virtual wait instead of leaving it stranded.
  Result stranded;
  std::thread stranded_waiter([&] { stranded = Wait(port, 100000); });
  AwaitWaiters(port, 1);
  // Nothing moves virtual time towards the 100000 ms deadline, so it is this switch that ends the
  // wait, and the waiter sees an ordinary timeout.
  UseVirtualClock(false);
  stranded_waiter.join();
  EXPECT_EQ(stranded.error, static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(port);
}

// Naming a file handle in the first argument must fail with a null port and
// ERROR_INVALID_PARAMETER.
TEST(CompletionPort, OnlyUnassociatedPorts) {
  EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(0x1000), nullptr, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
