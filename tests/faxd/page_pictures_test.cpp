// The site's pictures of received faxes (faxd/inbox/page_pictures.h), with the
// real converter on real files in a temporary inbox.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "faxd/inbox/page_pictures.h"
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

// A page of a fax as a test writes it: its size in pixels, its resolution
// tags, and a black square one inch a side, its corner half an inch from the
// page's, drawn on the grid the page is at.
struct PageSpec {
  std::uint32_t width = 1728, rows = 392;
  float xres = 204, yres = 196;
  std::uint16_t unit = RESUNIT_INCH;
  bool tagged = true;                          // false: no resolution tags at all
  double grid_x = 204, grid_y = 196;           // dots per inch the square is drawn at
};

bool WritePages(const std::string& path, const std::vector<PageSpec>& pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  int number = 0;
  for (const PageSpec& page : pages) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.rows);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.rows);
    if (page.tagged) {
      TIFFSetField(tif, TIFFTAG_XRESOLUTION, page.xres);
      TIFFSetField(tif, TIFFTAG_YRESOLUTION, page.yres);
      TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, page.unit);
    }
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, number++, static_cast<int>(pages.size()));
    auto left = static_cast<std::uint32_t>(std::lround(0.5 * page.grid_x));
    auto right = static_cast<std::uint32_t>(std::lround(1.5 * page.grid_x));
    auto top = static_cast<std::uint32_t>(std::lround(0.5 * page.grid_y));
    auto bottom = static_cast<std::uint32_t>(std::lround(1.5 * page.grid_y));
    std::vector<unsigned char> row((page.width + 7) / 8);
    for (std::uint32_t y = 0; y < page.rows; ++y) {
      std::fill(row.begin(), row.end(), 0);
      if (y >= top && y < bottom)
        for (std::uint32_t x = left; x < right && x < page.width; ++x)
          row[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
      if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
        TIFFClose(tif);
        return false;
      }
    }
    if (!TIFFWriteDirectory(tif)) {
      TIFFClose(tif);
      return false;
    }
  }
  TIFFClose(tif);
  return true;
}

// What a picture shows: its size, and the box around its dark pixels.
struct Seen {
  unsigned width = 0, height = 0;
  unsigned dark_width = 0, dark_height = 0;
  bool read = false;
};

Seen Look(const std::string& png) {
  Seen seen;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png.c_str())) return seen;
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return seen;
  seen.read = true;
  seen.width = image.width;
  seen.height = image.height;
  unsigned left = image.width, right = 0, top = image.height, bottom = 0;
  for (unsigned y = 0; y < image.height; ++y)
    for (unsigned x = 0; x < image.width; ++x)
      if (pixels[static_cast<std::size_t>(y) * image.width + x] < 128) {
        left = std::min(left, x), right = std::max(right, x + 1);
        top = std::min(top, y), bottom = std::max(bottom, y + 1);
      }
  if (right > left) seen.dark_width = right - left;
  if (bottom > top) seen.dark_height = bottom - top;
  return seen;
}

// Every picture is on the fine grid, 204 x 196 dots per inch: there the
// square inch is 204 x 196 pixels, within the few per cent by which a
// fax resolution's metric and inch forms differ.
void ExpectTheSquareInch(const Seen& seen) {
  EXPECT_NEAR(seen.dark_width, 204.0, 204 * 0.03) << "the square's width";
  EXPECT_NEAR(seen.dark_height, 196.0, 196 * 0.03) << "the square's height";
}

// Two pages whose first directory points past the end of the file for the
// second: page 1 reads, the fax does not.
std::string SecondDirectoryLost(const std::string& scratch) {
  if (!WritePages(scratch, {PageSpec{}, PageSpec{}})) return {};
  std::string bytes = ReadAll(scratch);
  auto u16 = [&](std::size_t i) {
    auto byte = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])); };
    return byte(i) | byte(i + 1) << 8;
  };
  if (bytes.compare(0, 2, "II") != 0) return {};
  std::size_t first = u16(4) | u16(6) << 16;
  std::size_t next = first + 2 + 12 * u16(first);
  if (next + 4 > bytes.size()) return {};
  std::uint32_t past = static_cast<std::uint32_t>(bytes.size() + 4096);
  for (int i = 0; i < 4; ++i) bytes[next + i] = static_cast<char>(past >> (8 * i) & 0xFF);
  return bytes;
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
      {"second-directory-lost", SecondDirectoryLost(folder_.path() + "/two-pages.tif")},
  };
  ASSERT_FALSE(cases[std::size(cases) - 1].bytes.empty());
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

// Whatever the resolution a page comes at, its picture shows it in its
// proportions: on the fine grid, a standard page's rows drawn twice, a
// superfine one's halved.
TEST_F(PagePicturesTest, EachResolutionIsPicturedInItsTrueProportions) {
  constexpr float kCm = 1 / 2.54f;  // a dot per centimetre in dots per inch
  struct Case {
    const char* name;
    PageSpec page;
    unsigned width, height;  // the picture's
  } cases[] = {
      {"standard 204x98", {.rows = 196, .xres = 204, .yres = 98, .grid_y = 98}, 1728, 392},
      {"standard 8x3.85 /mm",
       {.rows = 196, .xres = 80, .yres = 38.5f, .unit = RESUNIT_CENTIMETER, .grid_x = 80 / kCm, .grid_y = 38.5 / kCm},
       1728, 392},
      {"inch-based 200x100", {.rows = 200, .xres = 200, .yres = 100, .grid_x = 200, .grid_y = 100}, 1728, 400},
      {"fine 204x196", {.rows = 392}, 1728, 392},
      {"fine 8x7.7 /mm",
       {.rows = 391, .xres = 80, .yres = 77, .unit = RESUNIT_CENTIMETER, .grid_x = 80 / kCm, .grid_y = 77 / kCm},
       1728, 391},
      {"superfine 204x391", {.rows = 782, .xres = 204, .yres = 391, .grid_y = 391}, 1728, 391},
      {"R8 8x15.4 /mm",
       {.rows = 782, .xres = 80, .yres = 154, .unit = RESUNIT_CENTIMETER, .grid_x = 80 / kCm, .grid_y = 154 / kCm},
       1728, 391},
      {"superfine 408x391",
       {.width = 3456, .rows = 782, .xres = 408, .yres = 391, .grid_x = 408, .grid_y = 391},
       1728, 391},
      {"R16 16x15.4 /mm",
       {.width = 3456, .rows = 782, .xres = 160, .yres = 154, .unit = RESUNIT_CENTIMETER, .grid_x = 160 / kCm,
        .grid_y = 154 / kCm},
       1728, 391},
      {"300x300", {.width = 2592, .rows = 600, .xres = 300, .yres = 300, .grid_x = 300, .grid_y = 300}, 1763, 392},
      {"no resolution", {.tagged = false}, 1728, 392},
      {"zero resolution", {.xres = 0, .yres = 0}, 1728, 392},
      {"absurd resolution", {.xres = 3, .yres = 40000}, 1728, 392},
  };
  ASSERT_TRUE(Start(PicturesOnRelease::Finish));
  std::vector<std::string> faxes;
  for (const Case& c : cases) {
    std::string name = c.name;
    auto odd = [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); };
    std::replace_if(name.begin(), name.end(), odd, '-');
    faxes.push_back(inbox_ + "/555/20260101T000000Z-" + name + ".tif");
    ASSERT_TRUE(WritePages(faxes.back(), {c.page})) << c.name;
    ASSERT_TRUE(page_pictures_queue(&pictures_, faxes.back())) << c.name;
  }
  page_pictures_release(&pictures_);
  for (std::size_t i = 0; i < faxes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::string> pictures = Pictures(faxes[i]);
    ASSERT_EQ(pictures.size(), 1u);
    Seen seen = Look(pictures[0]);
    ASSERT_TRUE(seen.read);
    EXPECT_EQ(seen.width, cases[i].width);
    EXPECT_EQ(seen.height, cases[i].height);
    ExpectTheSquareInch(seen);
  }
}

// A fax whose pages came at different resolutions: each page's picture
// follows its own.
TEST_F(PagePicturesTest, EachPageOfAMixedFaxFollowsItsOwnResolution) {
  std::vector<PageSpec> pages = {
      {.rows = 392},
      {.rows = 196, .xres = 204, .yres = 98, .grid_y = 98},
      {.width = 3456, .rows = 782, .xres = 408, .yres = 391, .grid_x = 408, .grid_y = 391},
      {.rows = 196, .xres = 204, .yres = 98, .grid_y = 98},
      {.rows = 782, .xres = 204, .yres = 391, .grid_y = 391},
  };
  std::string tiff = inbox_ + "/555/20260101T000000Z-mixed.tif";
  ASSERT_TRUE(WritePages(tiff, pages));
  ASSERT_TRUE(Start(PicturesOnRelease::Finish));
  ASSERT_TRUE(page_pictures_queue(&pictures_, tiff));
  page_pictures_release(&pictures_);
  std::vector<std::string> pictures = Pictures(tiff);
  ASSERT_EQ(pictures.size(), pages.size());
  const unsigned heights[] = {392, 392, 391, 392, 391};
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    Seen seen = Look(pictures[i]);
    ASSERT_TRUE(seen.read);
    EXPECT_EQ(seen.width, 1728u);
    EXPECT_EQ(seen.height, heights[i]);
    ExpectTheSquareInch(seen);
  }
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
