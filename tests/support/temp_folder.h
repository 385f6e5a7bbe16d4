// A test's own temporary folder, and the same folder standing as drive C.
// ctest runs test processes side by side, so each one works in a folder
// nobody else knows.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tormalin::testsupport {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the record goes (kept when TORMALIN_KEEP_TEST_FOLDERS is set, to
// look at after a failure). path() is empty when the folder could not be made.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty() && !std::getenv("TORMALIN_KEEP_TEST_FOLDERS")) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A temporary folder that is drive C (TORMALIN_DRIVE_C) while it lives.
class TempDriveC : public TempFolder {
 public:
  explicit TempDriveC(std::string_view prefix) : TempFolder(prefix) {
    if (!path().empty()) setenv("TORMALIN_DRIVE_C", path().c_str(), 1);
  }
  ~TempDriveC() { unsetenv("TORMALIN_DRIVE_C"); }
  TempDriveC(const TempDriveC&) = delete;
  TempDriveC& operator=(const TempDriveC&) = delete;
};

}  // namespace tormalin::testsupport
