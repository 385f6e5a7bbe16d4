// The site's pictures of received faxes (faxd/page_pictures.h), with the
// real converter on real files in a temporary inbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "faxd/page_pictures.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tiff_pages.h"

namespace tormalin::faxd {
namespace {

namespace fs = std::filesystem;

const std::string kTwoPages = std::string(TORMALIN_FIXTURES) + "/fax-ready.tif";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A whole PNG: the signature up front and the end chunk at the end.
bool WholePng(const std::string& bytes) {
  static const std::string end("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  return bytes.size() > 8 + 25 + 12 && bytes.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0 &&
         bytes.compare(bytes.size() - end.size(), end.size(), end) == 0;
}

unsigned PngWidth(const std::string& bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  return at(16) << 24 | at(17) << 16 | at(18) << 8 | at(19);
}

class PagePicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    inbox_ = folder_.path() + "/inbox";
    fs::create_directories(inbox_ + "/555");
  }
  void TearDown() override { page_pictures_release(&pictures_); }

  // inbox/555/<stem>.tif, a copy of `source` or these bytes.
  std::string Fax(const std::string& stem, const std::string& source = kTwoPages) {
    std::string path = inbox_ + "/555/" + stem + ".tif";
    fs::copy_file(source, path);
    return path;
  }
  std::string FaxOfBytes(const std::string& stem, const std::string& bytes) {
    std::string path = inbox_ + "/555/" + stem + ".tif";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The pictures of a fax that are in place.
  static std::vector<std::string> Pictures(const std::string& tiff) {
    std::vector<std::string> found;
    std::string base = tiff.substr(0, tiff.size() - 4);
    for (int page = 1; fs::exists(base + "-" + std::to_string(page) + ".png"); ++page)
      found.push_back(base + "-" + std::to_string(page) + ".png");
    return found;
  }
  static bool Waiting(const std::string& tiff) { return fs::exists(page_pictures_folder(tiff)); }
  std::size_t FilesIn555() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(inbox_ + "/555"), fs::directory_iterator()));
  }
  bool Start(PicturesOnRelease on_release, std::size_t queue_limit = 1000, std::string inbox = {}) {
    PagePicturesOptions options;
    options.on_release = on_release;
    options.queue_limit = queue_limit;
    options.inbox = std::move(inbox);
    return page_pictures_init(&pictures_, options);
  }

  testsupport::TempFolder folder_{"page-pictures-test-"};
  std::string inbox_;
  PagePictures pictures_;
};

TEST_F(PagePicturesTest, EachPageOfTheFaxBecomesAPictureBesideIt) {
  ASSERT_TRUE(Start(PicturesOnRelease::Finish));
  std::string tiff = Fax("20260101T000000Z-1");
  ASSERT_TRUE(page_pictures_queue(&pictures_, tiff));
  page_pictures_release(&pictures_);
  std::vector<std::string> pictures = Pictures(tiff);
  ASSERT_EQ(pictures.size(), testsupport::ReadTiffPages(tiff).size());
  for (const std::string& png : pictures) {
    std::string bytes = ReadAll(png);
    EXPECT_TRUE(WholePng(bytes)) << png;
    EXPECT_EQ(PngWidth(bytes), 1728u) << png;
  }
  EXPECT_FALSE(Waiting(tiff));
  EXPECT_EQ(FilesIn555(), 1 + pictures.size()) << "only the fax and its pictures";
}

// A fax the converter cannot read gets no picture, and the worker goes on
// with the next one.
TEST_F(PagePicturesTest, AFaxThatDoesNotConvertGetsNoPictureAndTheNextStillDoes) {
  std::string whole = ReadAll(kTwoPages);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not-a-tiff", "this is no TIFF at all, only text"},
      {"empty", ""},
      {"header-only", whole.substr(0, 8)},
      {"cut-short", whole.substr(0, whole.size() / 3)},
  };
  ASSERT_TRUE(Start(PicturesOnRelease::Finish));
  std::vector<std::string> bad;
  for (const Case& c : cases) {
    bad.push_back(FaxOfBytes(std::string("20260101T000000Z-") + c.name, c.bytes));
    ASSERT_TRUE(page_pictures_queue(&pictures_, bad.back())) << c.name;
  }
  std::string vanished = Fax("20260101T000000Z-vanished");
  ASSERT_TRUE(page_pictures_queue(&pictures_, vanished));
  fs::remove(vanished);
  std::string good = Fax("20260101T000001Z-good");
  ASSERT_TRUE(page_pictures_queue(&pictures_, good));
  page_pictures_release(&pictures_);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(Pictures(bad[i]).empty());
    EXPECT_FALSE(Waiting(bad[i]));
  }
  EXPECT_FALSE(Waiting(vanished));
  EXPECT_EQ(Pictures(good).size(), 2u);
  EXPECT_EQ(FilesIn555(), bad.size() + 1 + 2) << "the faxes and the good one's pictures, nothing else";
}

// What a reader of the inbox may see at any moment: a picture is whole or
// not there, and a fax whose hidden folder is gone has all its pictures.
TEST_F(PagePicturesTest, AReaderSeesWholePicturesAndAllOfThemOnceTheFaxIsNoLongerWaiting) {
  ASSERT_TRUE(Start(PicturesOnRelease::Finish));
  std::vector<std::string> faxes;
  for (int i = 0; i < 3; ++i) faxes.push_back(Fax("20260101T00000" + std::to_string(i) + "Z-" + std::to_string(i)));
  std::atomic<bool> done{false};
  std::vector<std::string> faults;
  std::size_t looks = 0;
  std::thread reader([&] {
    while (!done && faults.size() < 5) {
      for (const std::string& tiff : faxes) {
        bool waiting = Waiting(tiff);
        std::vector<std::string> pictures = Pictures(tiff);
        for (const std::string& png : pictures) {
          std::error_code ec;
          std::string bytes = ReadAll(png);
          if (!WholePng(bytes) && fs::exists(png, ec)) faults.push_back("half a picture: " + png);
        }
        // The folder is looked at first: when it was already gone, every
        // picture was in place.
        if (!waiting && !pictures.empty() && pictures.size() != 2)
          faults.push_back("done with " + std::to_string(pictures.size()) + " pictures: " + tiff);
        ++looks;
      }
    }
  });
  for (const std::string& tiff : faxes) ASSERT_TRUE(page_pictures_queue(&pictures_, tiff));
  page_pictures_release(&pictures_);
  done = true;
  reader.join();
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  EXPECT_GT(looks, faxes.size());
  for (const std::string& tiff : faxes) EXPECT_EQ(Pictures(tiff).size(), 2u) << tiff;
}

// Releasing with faxes queued abandons them whole: each has all its
// pictures or none and still its hidden folder, which the next start takes
// up; a folder whose fax is gone is cleared away.
TEST_F(PagePicturesTest, ReleaseWithWorkQueuedLeavesItWholeForTheNextStart) {
  ASSERT_TRUE(Start(PicturesOnRelease::Abandon));
  std::vector<std::string> faxes;
  for (int i = 0; i < 4; ++i) faxes.push_back(Fax("20260101T00000" + std::to_string(i) + "Z-" + std::to_string(i)));
  for (const std::string& tiff : faxes) ASSERT_TRUE(page_pictures_queue(&pictures_, tiff));
  page_pictures_release(&pictures_);
  std::string late = Fax("20260101T000009Z-late");
  EXPECT_FALSE(page_pictures_queue(&pictures_, late)) << "a released record takes no work";
  EXPECT_FALSE(Waiting(late));
  std::size_t left = 0;
  for (const std::string& tiff : faxes) {
    SCOPED_TRACE(tiff);
    std::size_t pictures = Pictures(tiff).size();
    if (Waiting(tiff)) {
      ++left;
      EXPECT_EQ(pictures, 0u);
      EXPECT_TRUE(fs::is_empty(page_pictures_folder(tiff)));
    } else {
      EXPECT_EQ(pictures, 2u);
    }
  }
  ASSERT_GT(left, 0u) << "one worker converted four faxes before the release";
  fs::create_directory(inbox_ + "/555/.20250101T000000Z-99.pictures");  // its fax is gone

  ASSERT_TRUE(Start(PicturesOnRelease::Finish, 1000, inbox_));
  page_pictures_release(&pictures_);
  for (const std::string& tiff : faxes) {
    EXPECT_EQ(Pictures(tiff).size(), 2u) << tiff;
    EXPECT_FALSE(Waiting(tiff)) << tiff;
  }
  EXPECT_EQ(FilesIn555(), faxes.size() * 3 + 1);
}

TEST_F(PagePicturesTest, QueueRefusesWhatItCannotTakeAndLeavesNoFolder) {
  std::string early = Fax("20260101T000000Z-early");
  EXPECT_FALSE(page_pictures_queue(&pictures_, early)) << "not started";
  EXPECT_FALSE(page_pictures_queue(nullptr, early));
  ASSERT_TRUE(Start(PicturesOnRelease::Finish, 1));
  EXPECT_FALSE(page_pictures_queue(&pictures_, inbox_ + "/555/20260101T000000Z-x.png")) << "not a fax";
  EXPECT_FALSE(page_pictures_queue(&pictures_, inbox_ + "/absent/20260101T000000Z-x.tif")) << "no folder";
  // With room for one waiting fax, hand-overs in a row outrun the one
  // converter: some are refused, and those get neither folder nor pictures.
  std::vector<std::string> faxes;
  std::vector<bool> taken;
  for (int i = 0; i < 10; ++i) {
    faxes.push_back(Fax("20260101T000001Z-" + std::to_string(i)));
    taken.push_back(page_pictures_queue(&pictures_, faxes.back()));
    if (!taken.back()) {
      EXPECT_FALSE(Waiting(faxes.back()));
    }
  }
  EXPECT_TRUE(taken[0]);
  EXPECT_NE(std::count(taken.begin(), taken.end(), false), 0) << "ten faxes converted as fast as handed over";
  page_pictures_release(&pictures_);
  for (std::size_t i = 0; i < faxes.size(); ++i) EXPECT_EQ(Pictures(faxes[i]).size(), taken[i] ? 2u : 0u) << i;
  EXPECT_FALSE(Waiting(early));
}

}  // namespace
}  // namespace tormalin::faxd
