/*
 * Checks the fault plans with which a test makes chosen Win32 calls fail. A plan names a function,
 * or Call::Any, and picks its calls either by number (FailNthCall) or by the path they act on
 * (FailCallsOnPath). A call picked this way returns its normal failure value, sets the planned
 * last error and does none of its work, but is still counted by CallCount. A FaultScope opens each
 * test or round, and ClearFaults drops plans and counts in between.
 */
#include "tests/platform/temp_drive.h"

namespace {

using namespace tormalin::testing;

using Faults = TempDrive;

// Gives the outcome as one value, 0 or the last error, so that a check can compare it directly.
// The last error is read only after a failure, since it may be stale after a success.
DWORD WriteAll(HANDLE h, const char* text) {
  DWORD written = 0;
  return WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr) ? 0 : GetLastError();
}

TEST_F(Faults, NthCallFailsOnceOrFromThenOn) {
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent" : "once");
    // A new scope for each round: the second round again counts its writes from 1.
    FaultScope faults;
    HandleCloser h{Open("C:\\dir\\nth.txt", GENERIC_WRITE, 0, CREATE_ALWAYS)};
    FailNthCall(Call::WriteFile, 2, ERROR_DISK_FULL, persistent);
    EXPECT_EQ(WriteAll(h.handle, "a"), 0u);
    EXPECT_EQ(WriteAll(h.handle, "b"), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(WriteAll(h.handle, "c"), persistent ? static_cast<DWORD>(ERROR_DISK_FULL) : 0u);
    // The count includes failed calls, so it is 3 in both rounds.
    EXPECT_EQ(CallCount(Call::WriteFile), 3u);
    CloseHandle(h.handle);
    // The handle is already closed, so the closer must not keep its old value.
    h.handle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(Get("dir/nth.txt"), persistent ? "a" : "ac");  // a failed call does nothing
  }
}

TEST_F(Faults, EveryCallOnAPath) {
  FaultScope faults;
  Put("dir/target.txt", "t");
  Put("dir/other.txt", "o");
  // Opened before any plan exists, so that the writes below reach the file through a handle that
  // was given out normally.
  HandleCloser before{Open("C:\\dir\\target.txt", GENERIC_WRITE, FILE_SHARE_DELETE)};
  ASSERT_NE(before.handle, INVALID_HANDLE_VALUE);

  // The plan's spelling differs from the one used in the open below; both are matched as the same
  // file.
  FailCallsOnPath(Call::CreateFileA, "c:/dir/target.txt", ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open("C:\\dir\\target.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HandleCloser other{Open("C:\\dir\\other.txt", GENERIC_READ, 0)};
  EXPECT_NE(other.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteAll(before.handle, "x"), 0u);  // only CreateFileA was planned

  FailCallsOnPath(Call::Any, "C:\\dir\\target.txt", ERROR_NOT_READY);
  // WriteFile gets no path, so the plan is matched by the file the handle was opened on.
  EXPECT_EQ(WriteAll(before.handle, "x"), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_FALSE(DeleteFileA("C:\\dir\\target.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  // The handle held on other.txt shares nothing, so a sharing violation is a proper result here;
  // only the planned error would be wrong.
  EXPECT_TRUE(DeleteFileA("C:\\dir\\other.txt") || GetLastError() == ERROR_SHARING_VIOLATION);

  ClearFaults();
  EXPECT_EQ(WriteAll(before.handle, "y"), 0u);
}

TEST_F(Faults, FailedCallsReturnTheirFailureValue) {
  FaultScope faults;
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  HANDLE file = Open("C:\\dir\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ClearFaults();  // count from here
  constexpr DWORD Planned = 0x20001234;  // an application's own code
  struct Case {
    Call call;
    std::function<bool()> failed;  // the call, true when it returned its failure value
  };
  DWORD n = 0;
  char c = 0;
  ULONG_PTR key = 0;
  // Starts as a non-null value, so that the null check in the GetQueuedCompletionStatus case
  // proves the call wrote to it.
  LPOVERLAPPED overlapped = reinterpret_cast<LPOVERLAPPED>(1);
  LPSTR text = nullptr;
  // The order is free because a failed call changes nothing: file and port stay usable after their
  // own failures. The wait on the empty port is INFINITE, so a planned failure has to return
  // before any waiting starts, or the test hangs.
  const Case cases[] = {
      {Call::CreateFileA, [&] { return Open("C:\\dir\\g.txt", GENERIC_READ, 0, CREATE_ALWAYS) == INVALID_HANDLE_VALUE; }},
      {Call::ReadFile, [&] { return !ReadFile(file, &c, 1, &n, nullptr); }},
      {Call::WriteFile, [&] { return !WriteFile(file, &c, 1, &n, nullptr); }},
      {Call::SetFilePointer, [&] { return SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER; }},
      {Call::DeleteFileA, [&] { return !DeleteFileA("C:\\dir\\f.txt"); }},
      {Call::LocalAlloc, [&] { return LocalAlloc(LPTR, 8) == nullptr; }},
      {Call::FormatMessageA,
       [&] {
         return FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0,
                               reinterpret_cast<LPSTR>(&text), 0, nullptr) == 0 && text == nullptr;
       }},
      {Call::CreateIoCompletionPort, [&] { return CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0) == nullptr; }},
      {Call::PostQueuedCompletionStatus, [&] { return !PostQueuedCompletionStatus(port, 0, 0, nullptr); }},
      {Call::GetQueuedCompletionStatus,
       [&] { return !GetQueuedCompletionStatus(port, &n, &key, &overlapped, INFINITE) && overlapped == nullptr; }},
      {Call::CloseHandle, [&] { return !CloseHandle(file); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.call));
    FailNthCall(k.call, 1, Planned);
    // Cleared so that the planned code cannot be left over from the case before.
    SetLastError(0);
    EXPECT_TRUE(k.failed());
    EXPECT_EQ(GetLastError(), Planned);
    EXPECT_EQ(CallCount(k.call), 1u);
  }
  // One call for each case and no more: GetLastError and SetLastError are not counted, nor is
  // anything a function uses inside.
  EXPECT_EQ(CallCount(Call::Any), std::size(cases));
  // The failed CloseHandle left the handle open.
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(Faults, AnyCountsEveryFunction) {
  FaultScope faults;
  // The number runs across all functions together: the open is 1, the write 2, and the allocation
  // 3 fails.
  FailNthCall(Call::Any, 3, ERROR_GEN_FAILURE);
  HandleCloser h{Open("C:\\dir\\any.txt", GENERIC_WRITE, 0, CREATE_ALWAYS)};  // 1
  EXPECT_EQ(WriteAll(h.handle, "a"), 0u);                                    // 2
  void* block = LocalAlloc(LMEM_FIXED, 4);                                   // 3
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(CallCount(Call::Any), 3u);
  // ShouldFail is the question a function asks before it does its work. It takes a null error
  // pointer, and asking counts as a call even when the answer is false, which gives the 2 below.
  EXPECT_TRUE(ShouldFail(Call::FaxSendDocumentA, "C:\\doc.pdf", nullptr) == false);
  FailCallsOnPath(Call::FaxSendDocumentA, "c:\\doc.pdf", ERROR_INVALID_DATA);
  DWORD error = 0;
  EXPECT_TRUE(ShouldFail(Call::FaxSendDocumentA, "C:/doc.pdf", &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(CallCount(Call::FaxSendDocumentA), 2u);
}

}  // namespace
