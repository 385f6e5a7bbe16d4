// What the modem line's tests share: a virtual modem (tests/modem) in the
// test's own folder, the modem line's settings for it, an outgoing call
// run to its end with its events, and fax pages as pixels.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "faxd/modem/modem.h"
#include "tests/modem/virtual_modem.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tiff_pages.h"

namespace tormalin::faxd::testing {

using Page = testsupport::PagePixels;

using testsupport::DecodePages;

// A fax document (T.6, fine resolution) of the given pages.
inline bool WriteDocument(const std::string& path, const std::vector<Page>& pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  int number = 0;
  for (const Page& page : pages) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.empty() ? 0 : page[0].size() * 8));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.size()));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(page.size()));
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, number++, static_cast<int>(pages.size()));
    for (std::uint32_t y = 0; y < page.size(); ++y) {
      std::vector<unsigned char> row = page[y];
      if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
        TIFFClose(tif);
        return false;
      }
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return true;
}

// What a call told its hooks, in order.
struct Events {
  std::mutex mutex;
  std::vector<std::string> list;
  std::function<void(const std::string&)> then;  // runs after each event is noted
  void Add(const std::string& event) {
    {
      std::lock_guard lock(mutex);
      list.push_back(event);
    }
    if (then) then(event);
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex);
    return list;
  }
};

struct CallRun {
  CallResult result;
  bool modem_silent = false;
  std::string modulation;
};

// One outgoing call on the modem line, run on this thread to its end.
inline CallRun RunModemCall(const ModemSettings& settings, const std::string& number, const std::string& document,
                            unsigned pages, CallControl* control, Events* events, CallFallback fallback = {}) {
  CallRequest request;
  request.fallback = fallback;
  request.job_id = 1;
  request.device_id = 1;
  request.number = number;
  request.document = document;
  request.pages = pages;
  request.tsid = "+1 555 0199";
  ModemLine line;
  line.settings = settings;
  request.line = &line;
  CallHooks hooks;
  hooks.user = events;
  hooks.dialing = [](void* user) { static_cast<Events*>(user)->Add("dialing"); };
  hooks.page_started = [](void* user, unsigned page, unsigned total) {
    static_cast<Events*>(user)->Add("page " + std::to_string(page) + "/" + std::to_string(total));
  };
  ModemCall call;
  modem_call_init(&call, request, hooks, control);
  while (modem_call_step(&call)) {
  }
  CallRun run;
  run.result = modem_call_result(&call);
  run.modem_silent = call.modem_silent;
  run.modulation = call.modulation;
  modem_call_release(&call);
  return run;
}

// A virtual modem in a folder of its own, and the modem line's settings for
// it. Benches share nothing, so that calls on several run side by side.
class ModemBench {
 public:
  ModemBench() {
    dir_ = folder_.path();
    options_.path = dir_ + "/ttyFAX0";
    options_.inbox = dir_ + "/far-inbox";
    options_.ring_interval = 1;
    options_.trace = std::getenv("TORMALIN_MODEM_TRACE") != nullptr;
    options_.spandsp_log = std::getenv("TORMALIN_MODEM_SPANDSP_LOG") != nullptr;
    settings_.device = options_.path;
    settings_.lock_dir = dir_;
    std::error_code ec;
    std::filesystem::create_directories(options_.inbox, ec);
  }
  ~ModemBench() {
    if (modem_) vmodem::Release(modem_);
  }
  ModemBench(const ModemBench&) = delete;
  ModemBench& operator=(const ModemBench&) = delete;

  // false, with the reason, when the modem cannot be started.
  bool StartModem(std::string* error) {
    if (dir_.empty()) {
      *error = "no temporary folder";
      return false;
    }
    modem_ = vmodem::Init(options_, error);
    return modem_ && vmodem::Start(modem_, error);
  }
  vmodem::FarEnd Far(const std::string& text) {
    vmodem::FarEnd far_end;
    std::string error;
    EXPECT_TRUE(vmodem::ParseFarEnd(text, &far_end, &error)) << error;
    return far_end;
  }
  void Route(const std::string& number, const std::string& far_end) {
    options_.numbers.push_back({number, Far(far_end)});
  }
  // A document of n pages: the fixture's two pages over and over. Dense
  // pages start with rows of noise, which no coding shrinks: each takes
  // several seconds of image data even at 9600 bit/s.
  std::string Document(unsigned n, bool dense = false) {
    std::vector<Page> fixture = DecodePages(kFixture);
    std::vector<Page> pages;
    std::uint32_t noise = 12345;
    for (unsigned i = 0; i < n && !fixture.empty(); ++i) {
      pages.push_back(fixture[i % fixture.size()]);
      if (!dense) continue;
      for (std::size_t row = 0; row < 16 && row < pages.back().size(); ++row)
        for (auto& byte : pages.back()[row]) {
          noise = noise * 1103515245u + 12345u;
          byte = static_cast<unsigned char>(noise >> 24);
        }
    }
    std::string path = dir_ + "/document-" + std::to_string(n) + (dense ? "-dense" : "") + ".tif";
    EXPECT_TRUE(WriteDocument(path, pages));
    return path;
  }
  vmodem::CallRecord LastCall() {
    EXPECT_TRUE(vmodem::WaitForCalls(modem_, 1, 10));
    std::vector<vmodem::CallRecord> calls = vmodem::Calls(modem_);
    return calls.empty() ? vmodem::CallRecord{} : calls.back();
  }

  const std::string kFixture = std::string(TORMALIN_FIXTURES) + "/fax-ready.tif";
  tormalin::testsupport::TempFolder folder_{"modem-line-test-"};
  std::string dir_;
  vmodem::Options options_;
  vmodem::Modem* modem_ = nullptr;
  ModemSettings settings_;
};

// Runs body(case) for every case at once, each on a thread of its own
// (with the case's name in its failures): real-time calls wait on the line,
// so side by side they take as long as the longest.
template <class Case, class Body>
void SideBySide(const std::vector<Case>& cases, Body body) {
  std::vector<std::thread> threads;
  for (const Case& c : cases)
    threads.emplace_back([&body, &c] {
      SCOPED_TRACE(c.name);
      body(c);
    });
  for (std::thread& thread : threads) thread.join();
}

// A test on one bench.
class ModemLineTest : public ::testing::Test, public ModemBench {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void StartModem() {
    std::string error;
    ASSERT_TRUE(ModemBench::StartModem(&error)) << error;
  }
};

}  // namespace tormalin::faxd::testing
