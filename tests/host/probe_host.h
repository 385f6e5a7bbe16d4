// The host started with the stand-in extension (probe_extension.cpp),
// whose notes tell what it was asked to do and in which order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_harness.h"

namespace tormalin::hosttest {

class HostTest : public ::testing::Test {
 protected:
  // Without the fax service unless extra names one (then without
  // --no-faxd: pass "--faxd=PROGRAM").
  std::unique_ptr<HostProcess> Start(std::vector<std::string> extra = {},
                                     std::vector<std::string> env = {}) {
    bool ownService = false;
    for (const std::string& a : extra) ownService = ownService || a.rfind("--faxd=", 0) == 0;
    std::vector<std::string> args = {"--extension", BinaryFolder() + "/probe-extension.so", "--max-body", "1M"};
    if (!ownService) args.insert(args.begin(), "--no-faxd");
    args.insert(args.end(), extra.begin(), extra.end());
    env.push_back("TORMALIN_PROBE_NOTES=" + notes());
    auto host = std::make_unique<HostProcess>(folder.path(), args, env);
    EXPECT_TRUE(host->serving()) << host->ErrorOutput();
    return host;
  }
  std::string notes() const { return folder.path() + "/notes"; }
  std::string Notes() const { return ReadFile(notes()); }
  // Waits until the notes hold text (the extension writes them as it works).
  bool AwaitNote(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (Notes().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static std::string Body(const Exchange& x) {
    size_t at = x.response.find("\n\n");
    return at == std::string::npos ? "" : x.response.substr(at + 2);
  }
  TempFolder folder;
};

}  // namespace tormalin::hosttest
