// Test hooks of the Linux platform layer: a virtual clock and fault
// injection. Tests switch them on; production code never does, and with
// nothing switched on the layer behaves exactly as without them. The layer
// is one shared library per process, so the host, the extension and the
// test all see the same clock and the same faults.
#pragma once

#ifdef _WIN32
#error "platform/testing.h belongs to the Linux platform layer"
#endif

#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace tormalin::testing {

// ---- Virtual clock ----------------------------------------------------------
//
// While on, GetTickCount, Sleep and GetSystemTime use virtual time, which
// moves only when some thread calls Sleep (it advances the clock by its
// argument and returns at once; Sleep(INFINITE) is recorded but neither
// advances nor blocks) or when the test calls AdvanceClock. Any number of
// threads may sleep at once. A GetQueuedCompletionStatus with a finite
// time-out started while the clock is virtual times out once the virtual
// ticks reach its deadline (as moved by Sleep or AdvanceClock), never on
// real time. Switching on starts the ticks at 0x10000 and the wall time at
// 2001-01-01 00:00:00.000 UTC (a Monday) and forgets recorded sleeps.
void UseVirtualClock(bool on);
bool VirtualClockOn();
void AdvanceClock(DWORD ms);
void SetVirtualTicks(DWORD ticks);               // e.g. just before the 32-bit wrap
void SetVirtualSystemTime(const SYSTEMTIME& utc);  // moves on with the virtual ticks
DWORD VirtualTicks();
// Every Sleep argument since the clock was switched on, in call order.
std::vector<DWORD> SleepCalls();

// ---- Fault injection ----------------------------------------------------
//
// Calls of the functions below are counted; a planned fault makes a call
// fail as the real function fails: it returns its failure value (FALSE,
// INVALID_HANDLE_VALUE, NULL, INVALID_SET_FILE_POINTER, 0) and sets the
// last error to the planned code, without doing anything else.
enum class Call {
  CreateFileA,
  ReadFile,
  WriteFile,
  SetFilePointer,
  FlushFileBuffers,
  CloseHandle,
  DeleteFileA,
  LocalAlloc,
  FormatMessageA,
  CreateIoCompletionPort,
  PostQueuedCompletionStatus,
  GetQueuedCompletionStatus,
  // The fax client.
  FaxConnectFaxServerA,
  FaxClose,
  FaxInitializeEventQueue,
  FaxCompleteJobParamsA,
  FaxSendDocumentA,
  FaxOpenPort,
  FaxGetDeviceStatusA,
  FaxAbort,
  FaxEnumJobsA,
  FaxGetJobA,
  FaxSetJobA,
  FaxEnumPortsA,
  FaxPrintCoverPageA,
  // Steps of the file functions on a handle whose writes are gathered (see
  // win32.h), matched by the handle's path and never counted in Call::Any: a
  // planned fault is the disk's answer. ReserveSpace takes the disk space of
  // bytes a WriteFile accepts (ERROR_DISK_FULL: the disk is full; a larger
  // reservation is then followed by one of exactly the bytes asked, so a
  // fault for the Nth call alone stands for a nearly full disk);
  // ERROR_NOT_SUPPORTED: the file system cannot, and the handle writes
  // directly). WriteOut writes gathered bytes to the file.
  ReserveSpace,
  WriteOut,
  Any,  // keep last
};

// The nth call of `call` from now on (1-based) fails with `error`; with
// `persistent`, that call and every later one fail. Call::Any counts the
// calls of every function together.
void FailNthCall(Call call, unsigned n, DWORD error, bool persistent = false);

// Every call of `call` on the file `windowsPath` fails with `error`. The
// handle functions (ReadFile, WriteFile, SetFilePointer, CloseHandle) match
// the path the handle was opened with. Call::Any matches every function that
// works on that path. Paths compare after "/" becomes "\" and the drive
// letter is upper-cased; the rest is case-sensitive.
void FailCallsOnPath(Call call, std::string_view windowsPath, DWORD error);

// Removes every planned fault and zeroes the counters.
void ClearFaults();

// Calls of `call` since the last ClearFaults (Call::Any: of all functions).
unsigned CallCount(Call call);

// For implementations of the layer's functions (the fax client included):
// counts the call and tells whether it must fail, and with which code.
// `windowsPath` may be null for calls without a path.
bool ShouldFail(Call call, const char* windowsPath, DWORD* error);

// Clears the faults when it goes out of scope.
class FaultScope {
 public:
  FaultScope() { ClearFaults(); }
  ~FaultScope() { ClearFaults(); }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
};

// Runs the scope on the virtual clock and returns to real time after it.
class VirtualClockScope {
 public:
  VirtualClockScope() { UseVirtualClock(true); }
  ~VirtualClockScope() { UseVirtualClock(false); }
  VirtualClockScope(const VirtualClockScope&) = delete;
  VirtualClockScope& operator=(const VirtualClockScope&) = delete;
};

// Number of files with open handles in the sharing table (to find leaks).
unsigned OpenFileCount();

// Threads waiting inside GetQueuedCompletionStatus on `port` (0 for a
// handle that is no port), so a test knows its waiters have arrived.
unsigned PortWaiters(HANDLE port);

}  // namespace tormalin::testing
