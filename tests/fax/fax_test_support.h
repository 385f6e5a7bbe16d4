// Shared fixture of the fax job's tests: a temporary drive C with the
// working directory in it, the virtual clock, and readers for the session
// status file and the activity log.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fax/fax_job.h"
#include "platform/testing.h"
#include "tests/fax/scripted_fax_service.h"
#include "tests/support/temp_folder.h"

namespace faxtest {

class DriveC {
 public:
  DriveC();  // winnt/temp inside
  DriveC(const DriveC&) = delete;
  DriveC& operator=(const DriveC&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path WorkingFile(const std::string& name) const;
  // Creates a document in the working directory; returns its c:\ path.
  std::string PutDocument(const std::string& name, const std::string& content = "a document") const;
  bool Exists(const std::string& name) const;
  // The bytes of a file of the working directory; "<missing>" when absent.
  std::string Read(const std::string& name) const;
  // The messages of the activity log's lines for one session, in order.
  std::vector<std::string> LoggedMessages(const std::string& sessionId) const;

 private:
  tormalin::testsupport::TempDriveC drive_{"tormalin-fax-"};
  std::filesystem::path root_;
};

// The bytes of a file; "<missing>" when absent.
std::string ReadBytes(const std::filesystem::path& path);
// The messages of an activity log's lines for one session, in order.
std::vector<std::string> SessionMessages(const std::string& log, const std::string& sessionId);

// Turns \r and \n into visible escapes, for readable failure output.
std::string Visible(const std::string& text);

namespace tt = tormalin::testing;
using Strings = std::vector<std::string>;

// Names the instances of a table-driven test after their rows.
struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};

inline ScriptedFaxService& Service() { return ScriptedFaxService::Get(); }

inline ScriptedEvent Event(DWORD eventId, DWORD deviceId = 1) {
  ScriptedEvent e;
  e.EventId = eventId;
  e.DeviceId = deviceId;
  return e;
}
inline ScriptedEvent Page(DWORD current, DWORD total, DWORD deviceId = 1) {
  ScriptedEvent e = Event(FEI_SENDING, deviceId);
  e.CurrentPage = current;
  e.TotalPages = total;
  return e;
}
inline ScriptedEvent OfJob(ScriptedEvent e, DWORD jobId) {
  e.JobId = jobId;
  return e;
}

inline std::string SystemText(DWORD error) {
  LPSTR text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error,
                 MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string result = text ? text : "";
  LocalFree(text);
  return result;
}

class FaxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Service().Reset();
    tt::ClearFaults();
    tt::UseVirtualClock(true);
  }
  void TearDown() override {
    tormalin::CloseFaxSession();
    EXPECT_EQ(Service().OutstandingBuffers(), 0u) << "fax client buffers not released";
    EXPECT_EQ(Service().OpenPorts(), 0u) << "device ports left open";
    EXPECT_EQ(Service().Faults(), Strings{});
    tt::UseVirtualClock(false);
    tt::ClearFaults();
  }
  DriveC drive_;
};


}  // namespace faxtest
