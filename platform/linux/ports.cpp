// I/O completion ports, unassociated: a queue of posted packets and its waiters.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/linux/clock.h"
#include "platform/linux/handles.h"
#include "platform/testing.h"

namespace tormalin::platform {
namespace {

using testing::Call;

struct Packet {
  DWORD bytes;
  ULONG_PTR key;
  LPOVERLAPPED overlapped;
};

// The mutex guards queue, closed and waiters; a new packet or a close is recorded under it before
// ready is notified.
class Port : public HandleObject {
 public:
  // Closing wakes every waiter; packets still queued are dropped, as the
  // platform drops them.
  void OnClose() override {
    std::lock_guard lock(mutex);
    closed = true;
    ready.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mutex);
    ready.notify_all();
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Packet> queue;
  bool closed = false;
  unsigned waiters = 0;
};

// Clock moves reach blocked waiters this way: those with a virtual deadline compare it with the
// clock and wait again if it has not come.
void WakeVirtualWaiters() {
  for (auto& object : AllHandles())
    if (auto port = std::dynamic_pointer_cast<Port>(object)) port->Wake();
}

// The initializer registers the listener as a side effect; the value itself is just true.
const bool listening = (SetClockMovedListener(&WakeVirtualWaiters), true);

}  // namespace
}  // namespace tormalin::platform

unsigned tormalin::testing::PortWaiters(HANDLE port) {
  auto object = tormalin::platform::FindHandleOf<tormalin::platform::Port>(port);
  if (!object) return 0;
  std::lock_guard lock(object->mutex);
  return object->waiters;
}

using namespace tormalin::platform;

extern "C" HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR,
                                                DWORD) {
  DWORD error = 0;
  if (tormalin::testing::ShouldFail(Call::CreateIoCompletionPort, nullptr, &error)) {
    SetLastError(error);
    return nullptr;
  }
  if (FileHandle != INVALID_HANDLE_VALUE || ExistingCompletionPort != nullptr) {
    // Only ports of their own: no file I/O completes through them here.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  (void)listening;
  return AddHandle(std::make_shared<Port>());
}

extern "C" BOOL WINAPI PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                                  ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped) {
  DWORD error = 0;
  if (tormalin::testing::ShouldFail(Call::PostQueuedCompletionStatus, nullptr, &error)) {
    SetLastError(error);
    return FALSE;
  }
  auto port = FindHandleOf<Port>(CompletionPort);
  if (!port) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard lock(port->mutex);
  // The port may be closed between the lookup and the lock, so the flag is checked under the
  // mutex.
  if (port->closed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  port->queue.push_back({dwNumberOfBytesTransferred, dwCompletionKey, lpOverlapped});
  port->ready.notify_one();
  return TRUE;
}

extern "C" BOOL WINAPI GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                                                 PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                                                 DWORD dwMilliseconds) {
  // A null *lpOverlapped tells the caller that no packet was taken. The pointer is tested because
  // this also runs before the argument check.
  auto fail = [&](DWORD code) {
    if (lpOverlapped) *lpOverlapped = nullptr;
    SetLastError(code);
    return FALSE;
  };
  DWORD error = 0;
  if (tormalin::testing::ShouldFail(Call::GetQueuedCompletionStatus, nullptr, &error)) return fail(error);
  if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr || lpCompletionKey == nullptr)
    return fail(ERROR_INVALID_PARAMETER);
  auto port = FindHandleOf<Port>(CompletionPort);
  if (!port) return fail(ERROR_INVALID_HANDLE);

  // A finite wait that starts on the virtual clock ends on virtual time
  // only, or when the clock is switched.
  const VirtualTime start = CurrentVirtualTime();
  const bool timed = dwMilliseconds != INFINITE;
  // A zero time-out is a poll and goes to the real-time branch, where the deadline has already
  // been reached.
  const bool virtual_wait = timed && start.on && dwMilliseconds != 0;
  const uint64_t virtual_deadline = start.ticks + dwMilliseconds;
  const auto real_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timed ? dwMilliseconds : 0);

  std::unique_lock lock(port->mutex);
  // A waiter gives up the mutex only inside a wait or on leaving, so PortWaiters counts threads
  // that have reached their wait.
  ++port->waiters;
  struct Leave {
    unsigned& waiters;
    ~Leave() { --waiters; }  // runs with the lock still held
  } leave{port->waiters};
  for (;;) {
    // Looked at before closed and the virtual deadline, so a packet already queued wins over both.
    if (!port->queue.empty()) {
      Packet packet = port->queue.front();
      port->queue.pop_front();
      *lpNumberOfBytesTransferred = packet.bytes;
      *lpCompletionKey = packet.key;
      *lpOverlapped = packet.overlapped;
      return TRUE;
    }
    if (port->closed) return fail(ERROR_ABANDONED_WAIT_0);
    if (!timed) {
      port->ready.wait(lock);
    } else if (virtual_wait) {
      VirtualTime now = CurrentVirtualTime();
      // With start.ticks at 65536 and a time-out of 500 the deadline is 66036: a move to 66035
      // wakes the waiter, which waits again, and one more tick ends it. Wake needs the mutex held
      // here, so its notification cannot fall between this check and the wait.
      if (now.epoch != start.epoch || now.ticks >= virtual_deadline) return fail(WAIT_TIMEOUT);
      port->ready.wait(lock);
    } else {
      // The deadline is a fixed point in time, so early wake-ups do not lengthen the wait. After a
      // time-out a packet or a close may have come in before the mutex was retaken; the loop then
      // handles it.
      if (port->ready.wait_until(lock, real_deadline) == std::cv_status::timeout && port->queue.empty() &&
          !port->closed)
        return fail(WAIT_TIMEOUT);
    }
  }
}
