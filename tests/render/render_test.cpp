#include <gtest/gtest.h>
#include <stdlib.h>
#include <tiffio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "faxd/render/render.h"
#include "faxd/render/text.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tiff_pages.h"

namespace tormalin::render {
namespace {

namespace fs = std::filesystem;

using Page = testsupport::TiffPage;
constexpr auto ReadPages = testsupport::ReadTiffPages;

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
    fs::create_directory(dir_ + "/scratch");
    options_.scratch_root = dir_ + "/scratch";
    options_.limits.wall_seconds = 60;
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string Fixture(const std::string& name) { return std::string(TORMALIN_FIXTURES) + "/" + name; }
  static std::string Slurp(const std::string& path) {
    std::string bytes(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  RenderResult Render(const std::string& input) {
    fs::remove(out());
    Renderer renderer;
    renderer.Init(options_);
    RenderResult r = renderer.Render(input, out());
    renderer.Release();
    // Whatever happened, the job's scratch folder is gone again.
    EXPECT_TRUE(fs::is_empty(options_.scratch_root));
    if (!r.ok()) {
      EXPECT_FALSE(fs::exists(out())) << "a refused document left pages behind";
    }
    return r;
  }
  std::string out() const { return dir_ + "/out.tif"; }

  tormalin::testsupport::TempFolder folder_{"render-test-"};
  std::string dir_;
  RenderOptions options_;
};

TEST_F(RenderTest, EveryTypeBecomesFaxPages) {
  struct Case {
    const char* fixture;
    DocumentType type;
    int pages;
    bool sheet_length;  // pages are exactly one sheet long
  } cases[] = {
      {"two-pages.pdf", DocumentType::Pdf, 2, true},
      {"letter.ps", DocumentType::PostScript, 2, true},
      {"fax-ready.tif", DocumentType::Tiff, 2, true},
      {"gray-scan.tif", DocumentType::Tiff, 1, true},
      {"picture.png", DocumentType::Png, 1, true},
      {"landscape.jpg", DocumentType::Jpeg, 1, true},
      {"picture.gif", DocumentType::Gif, 1, true},
      {"utf8.txt", DocumentType::Text, 2, true},  // the form feed starts page 2
      {"latin1.txt", DocumentType::Text, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    RenderResult r = Render(Fixture(c.fixture));
    ASSERT_TRUE(r.ok()) << r.text;
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.pages, c.pages);
    auto pages = ReadPages(out());
    ASSERT_EQ(static_cast<int>(pages.size()), c.pages);
    for (const Page& p : pages) {
      EXPECT_EQ(p.width, 1728u);
      if (c.sheet_length) {
        EXPECT_EQ(p.length, 2292u);
      }
      EXPECT_EQ(p.bits, 1);
      EXPECT_EQ(p.compression, COMPRESSION_CCITTFAX4);
      EXPECT_NEAR(p.xres, 204, 1);
      EXPECT_NEAR(p.yres, 196, 1);
    }
    fs::remove(out());
  }
}

TEST_F(RenderTest, LetterSheetsAreShorter) {
  options_.page_size = PageSize::Letter;
  for (const char* fixture : {"two-pages.pdf", "picture.png", "utf8.txt"}) {
    SCOPED_TRACE(fixture);
    ASSERT_TRUE(Render(Fixture(fixture)).ok());
    for (const Page& p : ReadPages(out())) EXPECT_EQ(p.length, 2156u);
    fs::remove(out());
  }
}

// Share of black pixels in a box of a decoded page (x, y, width, height in pixels).
double Blackness(const testsupport::PagePixels& page, int x, int y, int w, int h) {
  long black = 0;
  for (int row = y; row < y + h; ++row)
    for (int col = x; col < x + w; ++col) black += (page[static_cast<size_t>(row)][static_cast<size_t>(col) / 8] >> (7 - col % 8)) & 1;
  return static_cast<double>(black) / (static_cast<double>(w) * h);
}

TEST_F(RenderTest, GreyIsDitheredBlackStaysSolid) {
  // A page in points (72 to the inch; the sheet is fitted, so the boxes are
  // looked at well inside each area): solid black, 50 % grey, and grey text
  // of 75 % white, the kind a threshold turns into black or into nothing.
  std::string ps = Write("greys.ps",
                         "%!PS\n"
                         "0 setgray 72 600 150 150 rectfill\n"
                         "0.5 setgray 300 600 150 150 rectfill\n"
                         "0.75 setgray /Helvetica-Bold findfont 48 scalefont setfont 72 400 moveto (GREY TEXT) show\n"
                         "showpage\n");
  ASSERT_TRUE(Render(ps).ok());
  std::vector<testsupport::PagePixels> pages = testsupport::DecodePages(out());
  ASSERT_EQ(pages.size(), 1u);
  // A4 fitted at 204 x 196 dpi: about 2.83 pixels a point across, 2.72 down,
  // with y from the top.
  auto at = [&](double px, double py, double pw, double ph) {
    int x = static_cast<int>(px * 204 / 72), w = static_cast<int>(pw * 204 / 72);
    int y = static_cast<int>((842 - py - ph) * 196 / 72), h = static_cast<int>(ph * 196 / 72);
    return Blackness(pages[0], x + w / 4, y + h / 4, w / 2, h / 2);
  };
  EXPECT_GT(at(72, 600, 150, 150), 0.99) << "black stays solid";
  double grey = at(300, 600, 150, 150);
  EXPECT_GT(grey, 0.35) << "the grey square is dithered, not dropped";
  EXPECT_LT(grey, 0.65) << "the grey square is dithered, not filled";
  EXPECT_GT(at(72, 400, 300, 34), 0.02) << "light grey text is still there";

  // A picture: flat grey becomes a pattern of about its darkness, a white
  // border stays white, and black stays black.
  std::string picture = dir_ + "/greys.png";
  ASSERT_EQ(std::system(("convert -size 1200x1600 xc:white -fill gray60 -draw 'rectangle 100,100 1099,699' "
                         "-fill black -draw 'rectangle 100,900 1099,1499' png:" + picture).c_str()),
            0);
  ASSERT_TRUE(Render(picture).ok());
  pages = testsupport::DecodePages(out());
  ASSERT_EQ(pages.size(), 1u);
  // Fitted to 1728 wide: 1.44 pixels a picture pixel, centred down the sheet.
  double scale = 1728.0 / 1200, top = (2292 - 1600 * scale) / 2;
  auto in = [&](int x, int y, int w, int h) {
    return Blackness(pages[0], static_cast<int>(x * scale), static_cast<int>(top + y * scale),
                     static_cast<int>(w * scale), static_cast<int>(h * scale));
  };
  double dithered = in(300, 200, 600, 400);
  EXPECT_GT(dithered, 0.35);
  EXPECT_LT(dithered, 0.45);
  EXPECT_GT(in(300, 1000, 600, 400), 0.99);
  EXPECT_LT(in(20, 750, 1100, 100), 0.01);
}

TEST_F(RenderTest, BrokenAndHostileDocumentsAreRefused) {
  std::string pdf = Slurp(Fixture("two-pages.pdf"));
  std::string loop = "%!PS\n{ 1 pop } loop\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t error;
    RenderStop stop;
    DocumentType type;
    double wall_seconds;
    Refusal kind = Refusal::Damaged;
  } cases[] = {
      // Cut before the page objects: Ghostscript repairs what it can, and
      // here nothing is left to repair.
      {"truncated.pdf", pdf.substr(0, 400), kErrorInvalidData, RenderStop::ConverterFailed, DocumentType::Pdf, 60},
      {"endless.ps", loop, kErrorInvalidData, RenderStop::WallTime, DocumentType::PostScript, 1,
       Refusal::TooComplex},
      // run as what it is, under the limits
      {"claims-to-be.pdf", loop, kErrorInvalidData, RenderStop::WallTime, DocumentType::PostScript, 1,
       Refusal::TooComplex},
      {"binary.bin", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10), kErrorInvalidData, RenderStop::UnknownType,
       DocumentType::Unknown, 60, Refusal::FileType},
      {"empty.pdf", "", kErrorInvalidData, RenderStop::Empty, DocumentType::Empty, 60},
      {"zip.docx", "PK\x03\x04 not really an office document", kErrorNoAssociation, RenderStop::NoOfficeSuite,
       DocumentType::Office, 60, Refusal::FileType},
  };
  options_.office_program = "no-such-office-suite";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_.limits.wall_seconds = c.wall_seconds;
    RenderResult r = Render(Write(c.name, c.bytes));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.stop, c.stop) << r.text;
    EXPECT_EQ(r.type, c.type) << r.text;
    EXPECT_EQ(r.refusal.refusal, c.kind) << r.text;
  }
}

// Ghostscript's pages each get the page limit, the document the whole one:
// a document stuck on a page is cut at the page limit, one whose every page
// comes in time may take longer than that in all.
TEST_F(RenderTest, EachPageOfGhostscriptGetsThePageTimeOut) {
  options_.limits.wall_seconds = 60;
  options_.page_seconds = 4;
  const std::string page = "72 700 moveto (page) show showpage\n";
  // Each page spins 0.6 s of CPU first: ten of them take 6 s and more.
  std::string slow = "%!PS\n/Helvetica findfont 20 scalefont setfont\n"
                     "10 { /t usertime def { usertime t sub 600 ge { exit } if } loop " + page + "} repeat\n";
  struct Case {
    const char* name;
    std::string bytes;
    int pages;  // 0: refused at a page's time
  } cases[] = {
      {"stuck-on-page-2.ps", "%!PS\n/Helvetica findfont 20 scalefont setfont\n" + page + "{ } loop\n", 0},
      {"stuck-on-page-1.ps", "%!PS\n{ } loop", 0},
      {"ten-slow-pages.ps", slow, 10},
  };
  for (const char* starter : {"tormalin-gs-starter", ""}) {
    options_.gs_starter = starter;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (*starter ? " through the starter" : " exec'd"));
      auto start = std::chrono::steady_clock::now();
      RenderResult r = Render(Write(c.name, c.bytes));
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (c.pages) {
        EXPECT_TRUE(r.ok()) << r.text;
        EXPECT_EQ(r.pages, c.pages);
        EXPECT_GT(took, options_.page_seconds) << "the document as a whole took less than a page's limit";
      } else {
        EXPECT_EQ(r.error, kErrorInvalidData);
        EXPECT_EQ(r.stop, RenderStop::PageTime) << r.text;
        EXPECT_EQ(r.type, DocumentType::PostScript);
        EXPECT_EQ(r.text, RefusalText(RenderStop::PageTime, DocumentType::PostScript, options_.page_seconds))
            << "the page's limit, not the document's";
      }
    }
  }
}

// Text is laid out by the renderer and typeset a few pages a run: pages
// exactly as full as the typesetter's sheet, a paragraph of many pages
// without a line end, and a text over the cap by its lines alone (3 MB of
// one-letter lines: more than a gigabyte for a typesetter given all of it
// at once) refused before anything is typeset.
TEST_F(RenderTest, TextIsTypesetAFewPagesARunWithinItsCap) {
  auto full_pages = [](int pages, int lines, int columns) {
    std::string text;
    for (int p = 0; p < pages * lines; ++p) text += std::string(static_cast<std::size_t>(columns - 1), 'x') + "y\n";
    return text;
  };
  std::string paragraph;
  for (int i = 0; i < 24000; ++i) paragraph += i % 7 ? "fax " : "service ";
  std::string one_letter_lines;
  for (int i = 0; i < 1600000; ++i) one_letter_lines += "a\n";
  std::size_t paragraph_pages = PaginateText(paragraph, TextSheet{86, 66}, [](const std::string&) { return true; });
  ASSERT_GE(paragraph_pages, 20u);
  ASSERT_LE(paragraph_pages, 50u);
  struct Case {
    const char* name;
    PageSize sheet;
    std::string text;
    int pages;  // 0: refused
  } cases[] = {
      {"fifty-full-a4-pages.txt", PageSize::A4, full_pages(50, 66, 86), 50},
      {"ten-full-letter-pages.txt", PageSize::Letter, full_pages(10, 61, 89), 10},
      {"one-paragraph.txt", PageSize::A4, paragraph, static_cast<int>(paragraph_pages)},
      {"one-letter-lines.txt", PageSize::A4, one_letter_lines, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_.page_size = c.sheet;
    RenderResult r = Render(Write(c.name, c.text));
    if (c.pages) {
      ASSERT_TRUE(r.ok()) << r.text;
      EXPECT_EQ(r.pages, c.pages);
    } else {
      EXPECT_EQ(r.error, kErrorInvalidData);
      EXPECT_NE(r.text.find(PageCapText(50)), std::string::npos) << r.text;
      EXPECT_EQ(r.stop, RenderStop::PageCap) << r.text;
    }
  }
}

// The text's runs are stored in the scratch folder before they are typeset:
// a folder with room for the document but not for them refuses the text,
// saying so, and keeps nothing.
TEST_F(RenderTest, TextWithoutRoomForItsRunsIsRefused) {
  std::string text;
  for (int i = 0; i < 50 * 66; ++i) text += std::string(85, 'x') + "\n";  // 284 KB, 50 pages
  std::string input = Write("fifty.txt", text);
  testsupport::TmpfsRun run = testsupport::OnSmallTmpfs(400 * 1024, [&](const fs::path& scratch) {
    RenderOptions options = options_;
    options.scratch_root = scratch.string();
    options.gs_starter.clear();
    Renderer renderer;
    renderer.Init(options);
    RenderResult r = renderer.Render(input, out());
    renderer.Release();
    return std::string(r.stop == RenderStop::NoRoomForRuns ? "no room for the runs" : "refused otherwise: " + r.text) +
           (fs::is_empty(scratch) ? "" : " (the scratch folder kept something)") +
           (fs::exists(out()) ? " (pages were left)" : "");
  });
  if (!run.report) GTEST_SKIP() << "no small tmpfs: " << run.whyNot;
  EXPECT_EQ(*run.report, "no room for the runs");
}

TEST_F(RenderTest, RunawayPostScriptHitsTheCpuLimit) {
  options_.limits.cpu_seconds = 1;
  RenderResult r = Render(Write("spin.ps", "%!PS\n{ 1 pop } loop\n"));
  EXPECT_EQ(r.error, kErrorInvalidData);
  EXPECT_EQ(r.stop, RenderStop::Cpu) << r.text;
  EXPECT_EQ(r.refusal.refusal, Refusal::TooComplex);
}

TEST_F(RenderTest, DocumentsPastTheMemoryOrPageLimitsAreRefusedWithTheLimit) {
  options_.limits.address_space_bytes = std::uint64_t{256} << 20;
  options_.page_cap = 2;
  // About 2 GB of strings; a real text of three pages; a text too long for
  // two pages whatever its lines (refused before it is typeset).
  std::string hog = "%!PS\n/a 2000 array def 0 1 1999 { a exch 1000000 string put } for showpage\n";
  std::string three_pages;
  for (int line = 0; line < 200; ++line) three_pages += "line " + std::to_string(line) + "\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string says;  // names the limit
    RenderStop stop;
    RefusalKind kind;
  } cases[] = {
      {"hog.ps", hog, RefusalText(RenderStop::Memory, DocumentType::PostScript, 256), RenderStop::Memory,
       {Refusal::TooComplex}},
      {"three-pages.txt", three_pages, PageCapText(2), RenderStop::PageCap, {Refusal::TooManyPages, 2}},
      {"huge.txt", std::string(3 * 64 * 1024, 'x'), PageCapText(2), RenderStop::PageCap,
       {Refusal::TooManyPages, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderResult r = Render(Write(c.name, c.bytes));
    EXPECT_EQ(r.error, kErrorInvalidData);
    EXPECT_EQ(r.stop, c.stop) << r.text;
    EXPECT_EQ(r.text, c.says);
    EXPECT_EQ(r.refusal, c.kind) << r.text;
  }
}

TEST_F(RenderTest, PostScriptCannotReachBeyondItsScratchFolder) {
  // SAFER still lets a job use the temporary folder: that folder must be
  // the job's own, so the neighbour's file stays unread and unwritten.
  Write("scratch/secret.txt", "secret");
  std::string ps =
      "%!PS\n"
      "{ (" + dir_ + "/scratch/secret.txt) (r) file 100 string readstring pop pop } stopped pop\n"
      "{ (" + dir_ + "/scratch/planted.txt) (w) file (x) writestring } stopped pop\n"
      "{ (planted-in-cwd.txt) (w) file closefile } stopped pop\n"
      "/Helvetica findfont 20 scalefont setfont 72 700 moveto (done) show showpage\n";
  RenderResult r;
  {
    Renderer renderer;
    renderer.Init(options_);
    r = renderer.Render(Write("probe.ps", ps), out());
    renderer.Release();
  }
  EXPECT_TRUE(r.ok()) << r.text;
  EXPECT_FALSE(fs::exists(dir_ + "/scratch/planted.txt"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(options_.scratch_root)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"secret.txt"});
}

// The wording table: the refusals' sentences as people read them in the
// service's log, the job log and the result page's quote. They are for
// people only: the kind says which refusal it is, so no other test and no
// reader holds these words.
TEST_F(RenderTest, RefusalsInWords) {
  options_.office_program = "no-such-office-suite";
  options_.page_cap = 2;
  std::string three_pages;
  for (int line = 0; line < 200; ++line) three_pages += "line " + std::to_string(line) + "\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* words;
  } cases[] = {
      {"empty.pdf", "", "the document is empty"},
      {"binary.bin", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10),
       "the document is of a type the fax service does not render (it takes PDF, PostScript, TIFF, PNG, JPEG, GIF, "
       "plain text and office documents)"},
      {"zip.docx", "PK\x03\x04 not really an office document",
       "No application is associated with this file type for this action: office documents need LibreOffice, which "
       "is not installed"},
      {"three-pages.txt", three_pages, "the document has more than 2 pages, the most the service sends"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(Write(c.name, c.bytes)).text, c.words);
  }

  // The sentence of each stop, with the figure it names.
  struct Words {
    RenderStop stop;
    DocumentType type;
    double figure;
    const char* words;
  } stops[] = {
      {RenderStop::Unreadable, DocumentType::Unknown, 0, "the document cannot be read"},
      {RenderStop::Empty, DocumentType::Empty, 0, "the document is empty"},
      {RenderStop::UnknownType, DocumentType::Unknown, 0,
       "the document is of a type the fax service does not render (it takes PDF, PostScript, TIFF, PNG, JPEG, GIF, "
       "plain text and office documents)"},
      {RenderStop::NoOfficeSuite, DocumentType::Office, 0,
       "No application is associated with this file type for this action: office documents need LibreOffice, which "
       "is not installed"},
      {RenderStop::NoScratch, DocumentType::Pdf, 0, "no scratch folder for rendering"},
      {RenderStop::NotText, DocumentType::Text, 0, "the document is not plain text"},
      {RenderStop::NoRoomForRuns, DocumentType::Text, 0, "no room to typeset the text"},
      {RenderStop::PageCap, DocumentType::Pdf, 50, "the document has more than 50 pages, the most the service sends"},
      {RenderStop::WallTime, DocumentType::PostScript, 1.5,
       "rendering the PostScript document took longer than 1.5 s and was stopped"},
      {RenderStop::PageTime, DocumentType::Pdf, 4,
       "rendering a page of the PDF document took longer than 4 s and was stopped"},
      {RenderStop::Cpu, DocumentType::PostScript, 0,
       "rendering the PostScript document used up its CPU time and was stopped"},
      {RenderStop::OutputSize, DocumentType::Png, 0,
       "rendering the PNG document produced too much output and was stopped"},
      {RenderStop::Memory, DocumentType::PostScript, 256,
       "rendering the PostScript document needed more than 256 MiB of memory and was stopped"},
      {RenderStop::Crashed, DocumentType::Jpeg, 11, "the converter crashed on the JPEG document (signal 11)"},
      {RenderStop::Cancelled, DocumentType::PostScript, 0,
       "the fax service stopped while rendering the PostScript document"},
      {RenderStop::CouldNotStart, DocumentType::Gif, 0, "the converter for the GIF document could not be started"},
      {RenderStop::ConverterFailed, DocumentType::Pdf, 0,
       "the PDF document could not be rendered: it is damaged or uses features the converter refuses"},
      {RenderStop::OfficeNotConverted, DocumentType::Office, 0, "the office document could not be converted"},
      {RenderStop::NoPages, DocumentType::Pdf, 0,
       "rendering the PDF document gave no pages: it is damaged or truncated"},
      {RenderStop::PagesDoNotFit, DocumentType::Tiff, 0, "rendering gave pages that do not fit a fax"},
      {RenderStop::CannotStore, DocumentType::Pdf, 0, "the rendered pages cannot be stored"},
  };
  for (const auto& w : stops) {
    SCOPED_TRACE(w.words);
    EXPECT_EQ(RefusalText(w.stop, w.type, w.figure), w.words);
  }
  EXPECT_EQ(RefusalText(RenderStop::None, DocumentType::Pdf), "") << "a rendered document has no refusal";
}

TEST_F(RenderTest, PageCapRefusesTheWholeDocument) {
  // A real 60-page PDF, made by the test.
  std::string ps = Write("sixty.ps", "%!PS\n/Helvetica findfont 40 scalefont setfont\n"
                                     "1 1 60 { 72 700 moveto 3 string cvs show showpage } for\n");
  std::string pdf = dir_ + "/sixty.pdf";
  ASSERT_EQ(std::system(("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o " + pdf + " " + ps).c_str()), 0);

  for (const std::string& doc : {pdf, ps}) {
    SCOPED_TRACE(doc);
    RenderResult r = Render(doc);
    EXPECT_EQ(r.error, kErrorInvalidData);
    EXPECT_NE(r.text.find(PageCapText(50)), std::string::npos) << r.text;
    EXPECT_EQ(r.stop, RenderStop::PageCap) << r.text;
    EXPECT_EQ(r.refusal, (RefusalKind{Refusal::TooManyPages, 50}));
  }
  options_.page_cap = 60;
  RenderResult r = Render(pdf);
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.pages, 60);
}

TEST_F(RenderTest, OfficeDocumentsWhenLibreOfficeIsInstalled) {
  if (FindProgram(options_.office_program).empty()) GTEST_SKIP() << "LibreOffice is not installed";
  options_.limits.wall_seconds = 120;
  RenderResult r = Render(Fixture("letter.rtf"));
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.type, DocumentType::Office);
  EXPECT_EQ(r.pages, 1);
}

}  // namespace
}  // namespace tormalin::render
