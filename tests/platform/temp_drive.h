// A fresh folder as drive C for one test process, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing.h"
#include "platform/win32.h"
#include "tests/support/temp_folder.h"

// Locals of a test body, such as a HandleCloser, are destroyed before TearDown runs, and drive_
// only after it. So the handle count is taken once the scoped handles are closed and while the
// folder still exists.
class TempDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(drive_.path().empty());
    root_ = drive_.path();
    std::filesystem::create_directory(root_ / "dir");
  }
  void TearDown() override {
    EXPECT_EQ(tormalin::testing::OpenFileCount(), 0u) << "a test left a handle open";
    tormalin::testing::ClearFaults();
  }

  std::filesystem::path Linux(const std::string& relative) const { return root_ / relative; }

  void Put(const std::string& relative, const std::string& content) const {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the next call opens or reads the file. Existing content is replaced.
    std::ofstream(Linux(relative), std::ios::binary) << content;
  }

  std::string Get(const std::string& relative) const {
    std::string content(std::filesystem::file_size(Linux(relative)), '\0');
    std::ifstream(Linux(relative), std::ios::binary).read(content.data(), static_cast<std::streamsize>(content.size()));
    return content;
  }

  static HANDLE Open(const char* path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
    return CreateFileA(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  tormalin::testsupport::TempDriveC drive_{"tormalin-platform-"};
  std::filesystem::path root_;
};

// Closes a handle at the end of the scope.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    // A refused CreateFileA gives INVALID_HANDLE_VALUE, so a failed open may be kept here too;
    // nothing is closed then.
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
  }
};
