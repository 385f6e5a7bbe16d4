/*
 * Checks how the Win32 layer reports errors and hands out local memory: message texts from
 * FormatMessageA, the last error kept per thread, and LocalAlloc with LocalFree. The parts meet in
 * FormatMessageA, which can allocate its text for the caller to free with LocalFree and which
 * tells why it failed through GetLastError.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/win32.h"

namespace {

constexpr DWORD SystemMessage = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM;

TEST(FormatMessageA, EveryCodeTheLayerRaisesHasAText) {
  const DWORD codes[] = {
      ERROR_SUCCESS, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
      ERROR_TOO_MANY_OPEN_FILES, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY,
      ERROR_INVALID_DATA, ERROR_OUTOFMEMORY, ERROR_BAD_UNIT, ERROR_NOT_READY, ERROR_GEN_FAILURE,
      ERROR_SHARING_VIOLATION, ERROR_HANDLE_EOF, ERROR_HANDLE_DISK_FULL, ERROR_NOT_SUPPORTED,
      ERROR_FILE_EXISTS, ERROR_INVALID_PARAMETER, ERROR_DISK_FULL, ERROR_INSUFFICIENT_BUFFER,
      ERROR_INVALID_NAME, ERROR_NEGATIVE_SEEK, ERROR_ALREADY_EXISTS, ERROR_FILENAME_EXCED_RANGE,
      ERROR_NO_DATA, ERROR_MORE_DATA, WAIT_TIMEOUT, ERROR_DELETE_PENDING, ERROR_MR_MID_NOT_FOUND,
      ERROR_ABANDONED_WAIT_0, ERROR_OPERATION_ABORTED, ERROR_IO_PENDING, ERROR_NO_ASSOCIATION,
      ERROR_INVALID_INDEX, ERROR_RESOURCE_LANG_NOT_FOUND, 7001, 7008, 7013,
  };
  for (DWORD code : codes) {
    SCOPED_TRACE(code);
    LPSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
    // hence the cast; the call stores the new block there and the caller owns it.
    DWORD n = FormatMessageA(SystemMessage, nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPSTR>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(n, std::strlen(text));
    // The line ending alone is two characters, so a longer result shows that there are words
    // before it.
    EXPECT_GT(n, 3u);
    EXPECT_EQ(std::string(text).substr(n - 2), "\r\n");
    EXPECT_EQ(LocalFree(text), nullptr);
  }
}

TEST(FormatMessageA, ExactTextsAndFailures) {
  LPSTR text = nullptr;
  // The count leaves out the NUL: 20 characters of text and the two of the line ending.
  EXPECT_EQ(FormatMessageA(SystemMessage, nullptr, ERROR_INVALID_DATA, 0, reinterpret_cast<LPSTR>(&text), 0,
                           nullptr),
            22u);
  EXPECT_STREQ(text, "The data is invalid.\r\n");
  LocalFree(text);

  struct Case {
    DWORD code, language, error;
  };
  // An unknown code fails as a missing message; a known code asked for in language 0x407 fails as
  // a missing language instead.
  const Case failures[] = {
      {0xDEAD, 0, ERROR_MR_MID_NOT_FOUND},
      {99999, 0x400, ERROR_MR_MID_NOT_FOUND},
      {ERROR_FILE_NOT_FOUND, 0x407, ERROR_RESOURCE_LANG_NOT_FOUND},
  };
  for (const Case& c : failures) {
    // The pointer still holds the block freed above, so it is cleared to make the untouched check
    // below mean something.
    text = nullptr;
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(SystemMessage, nullptr, c.code, c.language, reinterpret_cast<LPSTR>(&text), 0,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(text, nullptr) << "the buffer pointer stays untouched";
  }

  // Into the caller's buffer: nSize counts the NUL.
  char buffer[18];
  // The text is 17 characters and needs 18 with its NUL, so 18 just fits and 17 fails.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buffer, 18, nullptr),
            0u + std::strlen("File not found.\r\n"));
  EXPECT_STREQ(buffer, "File not found.\r\n");
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buffer, 17, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seen_in_thread = 0;
  // The join comes before the reads below, so seen_in_thread needs no lock.
  std::thread([&] {
    SetLastError(ERROR_DISK_FULL);
    seen_in_thread = GetLastError();
  }).join();
  EXPECT_EQ(seen_in_thread, static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(LocalAlloc, FixedAndZeroedBlocks) {
  auto* zeroed = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0);
  EXPECT_EQ(LocalFree(zeroed), nullptr);
  // A block of zero bytes is still a real block with an address, and it has to be freed.
  void* empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  LocalFree(empty);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  EXPECT_EQ(LocalAlloc(0x0002 /* movable */, 8), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
