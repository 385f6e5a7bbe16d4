// One whole request through the extension's entry points, in process: the
// web server's side (the body served from memory, the query text, the
// response taken from WriteClient), the scripted fax client in place of the
// fax service, real files on a temporary drive C and the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/isapi.h"
#include "platform/testing.h"
#include "tests/fax/fax_test_support.h"
#include "tests/fax/scripted_fax_service.h"
#include "tests/upload/fake_host.h"

namespace requesttest {

namespace fs = std::filesystem;
namespace tt = tormalin::testing;
using faxtest::Strings;

// The web server as far as one request meets it.
struct RequestHost : tt::FakeHost {
  std::string query;
  std::vector<char> queryText;  // split in place by the extension
  std::string response;
  int writes = 0;

  EXTENSION_CONTROL_BLOCK& Prepare() {
    EXTENSION_CONTROL_BLOCK& request = Request();
    queryText.assign(query.begin(), query.end());
    queryText.push_back('\0');
    request.lpszQueryString = queryText.data();
    request.lpszMethod = method;
    request.WriteClient = &Write;
    response.clear();
    writes = 0;
    return request;
  }

  static BOOL WINAPI Write(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD) {
    auto& host = static_cast<RequestHost&>(*static_cast<tt::FakeHost*>(conn));
    host.response.append(static_cast<const char*>(buffer), *bytes);
    ++host.writes;
    return TRUE;
  }

  char method[5] = "POST";
};

// The redirect's fields; parsed is false when the response is not one.
struct Redirect {
  bool parsed = false;
  std::string page, faxno, title, errorText;
  long error = -1, faxError = -1;
};

inline Redirect ParseRedirect(const std::string& response) {
  Redirect r;
  const std::string head = "HTTP/1.0 301 Redirected\nLocation: ";
  if (response.rfind(head, 0) != 0 || response.size() < head.size() + 2 ||
      response.compare(response.size() - 2, 2, "\n\n") != 0)
    return r;
  std::string location = response.substr(head.size(), response.size() - head.size() - 2);
  if (location.find('\n') != std::string::npos) return r;
  std::size_t question = location.find('?');
  if (question == std::string::npos) return r;
  r.page = location.substr(0, question);
  const char* keys[] = {"Faxno=", "&Title=", "&Error=", "&FaxError=", "&ErrorText="};
  std::string* texts[] = {&r.faxno, &r.title, nullptr, nullptr, &r.errorText};
  std::size_t at = question + 1;
  for (int k = 0; k < 5; ++k) {
    std::string key = keys[k];
    if (location.compare(at, key.size(), key) != 0) return r;
    at += key.size();
    std::size_t end = k + 1 < 5 ? location.find(keys[k + 1], at) : location.size();
    if (end == std::string::npos) return r;
    std::string value = location.substr(at, end - at);
    if (texts[k]) {
      *texts[k] = value;
    } else {
      char* rest = nullptr;
      long number = std::strtol(value.c_str(), &rest, 10);
      if (value.empty() || *rest) return r;
      (k == 2 ? r.error : r.faxError) = number;
    }
    at = end;
  }
  r.parsed = true;
  return r;
}

// Drive C with the working directory, the scripted fax service and the
// virtual clock; the extension is loaded (GetExtensionVersion) for each test
// and unloaded after it, with the fax client's records checked.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faxtest::Service().Reset();
    tt::ClearFaults();
    tt::UseVirtualClock(true);
    HSE_VERSION_INFO version{};
    ASSERT_TRUE(GetExtensionVersion(&version));
  }
  void TearDown() override {
    tt::ClearFaults();
    EXPECT_TRUE(TerminateExtension(HSE_TERM_MUST_UNLOAD));
    EXPECT_EQ(faxtest::Service().OutstandingBuffers(), 0u) << "fax client buffers not released";
    EXPECT_EQ(faxtest::Service().OpenPorts(), 0u) << "device ports left open";
    EXPECT_EQ(faxtest::Service().Faults(), Strings{});
    tt::UseVirtualClock(false);
  }

  // Serves one request; its redirect.
  Redirect Serve(RequestHost& host) {
    DWORD result = HttpExtensionProc(&host.Prepare());
    EXPECT_EQ(result, static_cast<DWORD>(HSE_STATUS_SUCCESS));
    EXPECT_EQ(host.writes, 1) << host.response;
    return ParseRedirect(host.response);
  }

  // The files of the working directory, by name.
  Strings WorkingFiles() const {
    Strings names;
    for (const auto& entry : fs::directory_iterator(drive_.Root() / "winnt" / "temp"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  faxtest::DriveC drive_;
};

}  // namespace requesttest
