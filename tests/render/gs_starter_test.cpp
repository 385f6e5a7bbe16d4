// The Ghostscript starter against the exec'd gs it stands in for: real gs,
// real files, the renderer as the fax service uses it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "faxd/render/gs_starter.h"
#include "faxd/render/render.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tiff_pages.h"

namespace tormalin::render {
namespace {

namespace fs = std::filesystem;

// Processes whose parent is this one, zombies included: the renderer's
// children are the starter and the documents' processes, and a document
// leaves none behind.
std::vector<int> Children() {
  std::vector<int> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
      children.push_back(std::stoi(name));
  }
  return children;
}

class GsStarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
    fs::create_directory(dir_ + "/scratch");
    options_.scratch_root = dir_ + "/scratch";
    options_.limits.wall_seconds = 60;
  }
  void TearDown() override {
    renderer_.Release();
    exec_.Release();
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string Fixture(const std::string& name) { return std::string(TORMALIN_FIXTURES) + "/" + name; }

  // Renders with renderer_ (started with options_ on the first call) into
  // <dir>/<out>.
  RenderResult Render(const std::string& input, const std::string& out = "out.tif") {
    if (!renderer_.starter) renderer_.Init(options_);
    return renderer_.Render(input, dir_ + "/" + out);
  }
  int Documents() { return renderer_.starter ? gs_starter_counts(renderer_.starter).documents : -1; }

  tormalin::testsupport::TempFolder folder_{"gs-starter-test-"};
  std::string dir_;
  RenderOptions options_;
  Renderer renderer_, exec_;
};

TEST_F(GsStarterTest, SamePagesAndRefusalsAsExecdGhostscript) {
  std::string two_pages = Fixture("two-pages.pdf");
  std::ifstream pdf_file(two_pages, std::ios::binary);
  std::string pdf((std::istreambuf_iterator<char>(pdf_file)), std::istreambuf_iterator<char>());
  const std::string scratch = options_.scratch_root;
  // What a document may open, written on its page: the same page both
  // ways means the same file rights (the starter's own temporary folder
  // included, which must grant nothing).
  // The job's own folder (where gs puts a temporary file) is open to it;
  // its name is random, so it is not written on the page.
  std::string probe =
      "%!PS\n/Helvetica findfont 24 scalefont setfont /y 760 def\n"
      "/say { 72 y moveto show /y y 40 sub def } def\n"
      "/probe { { file closefile } stopped { pop pop (denied) } { (allowed) } ifelse say } def\n"
      "/concat { 2 copy length exch length add string dup 0 4 index putinterval\n"
      "          dup 3 index length 3 index putinterval 3 1 roll pop pop } def\n"
      "{ null (w) .tempfile } stopped\n"
      "  { pop pop (no temporary file) say (/no-temporary-file/) }\n"
      "  { closefile dup length 9 sub 0 exch getinterval (a temporary file) say } ifelse\n"
      "/own exch def\n"
      "own (own.txt) concat (w) probe\n"
      "own (own.txt) concat (r) probe\n"
      "(" + scratch + "/neighbour.txt) (r) probe\n"
      "(" + scratch + "/planted.txt) (w) probe\n"
      "(/dev/null/planted.txt) (w) probe\n"
      "(/etc/hostname) (r) probe\n"
      "(document) (r) probe\n"
      "(stderr.txt) (w) probe\n"
      "showpage\n";
  Write("scratch/neighbour.txt", "a neighbour's document");
  struct Case {
    const char* name;
    std::string path;
    bool renders;
  } cases[] = {
      {"two-pages.pdf", two_pages, true},
      {"letter.ps", Fixture("letter.ps"), true},
      {"grey-page.ps", Fixture("grey-page.ps"), true},
      {"utf8.txt", Fixture("utf8.txt"), true},  // typeset, then Ghostscript on text.ps
      {"probe.ps", Write("probe.ps", probe), true},
      {"quits.ps", Write("quits.ps", "%!PS\n/Helvetica findfont 30 scalefont setfont 72 700 moveto (one) show\n"
                                     "showpage quit\n(never) show showpage\n"), true},
      {"error-after-a-page.ps",
       Write("error-after-a-page.ps", "%!PS\n/Helvetica findfont 30 scalefont setfont 72 700 moveto (one) show\n"
                                      "showpage\nno-such-operator\n"), false},
      {"truncated.pdf", Write("truncated.pdf", pdf.substr(0, 400)), false},
      // Cut later: Ghostscript repairs it, and the repair is the same.
      {"cut-late.pdf", Write("cut-late.pdf", pdf.substr(0, pdf.size() * 2 / 3)), true},
  };
  options_.gs_starter.clear();
  exec_.Init(options_);
  ASSERT_EQ(exec_.starter, nullptr);
  options_.gs_starter = "tormalin-gs-starter";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = Documents();
    RenderResult through_starter = Render(c.path, "starter.tif");
    RenderResult execd = exec_.Render(c.path, dir_ + "/exec.tif");
    EXPECT_GT(Documents(), before) << "the starter took the document";
    EXPECT_EQ(through_starter.error, execd.error);
    EXPECT_EQ(through_starter.text, execd.text);
    EXPECT_EQ(through_starter.pages, execd.pages);
    EXPECT_EQ(execd.ok(), c.renders) << execd.text;
    if (!execd.ok()) continue;
    auto starter_pages = testsupport::DecodePages(dir_ + "/starter.tif");
    auto exec_pages = testsupport::DecodePages(dir_ + "/exec.tif");
    ASSERT_EQ(starter_pages.size(), static_cast<std::size_t>(execd.pages));
    EXPECT_TRUE(starter_pages == exec_pages) << "pages differ";
    fs::remove(dir_ + "/starter.tif");
    fs::remove(dir_ + "/exec.tif");
  }
  EXPECT_FALSE(fs::exists(scratch + "/planted.txt"));
  EXPECT_EQ(gs_starter_counts(renderer_.starter).starts, 1) << "one start for every document";
}

TEST_F(GsStarterTest, LimitsHoldAndNothingIsLeftBehind) {
  struct Case {
    const char* name;
    const char* ps;
    double wall_seconds;
    int cpu_seconds;
    std::uint64_t memory;
    RenderStop stop;
    double figure;  // the limit the refusal names
  } cases[] = {
      {"endless.ps", "%!PS\n{ } loop\n", 1, 120, std::uint64_t{512} << 20, RenderStop::WallTime, 1},
      {"spin.ps", "%!PS\n{ 1 pop } loop\n", 60, 1, std::uint64_t{512} << 20, RenderStop::Cpu, 0},
      {"hog.ps", "%!PS\n/a 2000 array def 0 1 1999 { a exch 1000000 string put } for showpage\n", 60, 120,
       std::uint64_t{256} << 20, RenderStop::Memory, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_.limits.wall_seconds = c.wall_seconds;
    options_.limits.cpu_seconds = c.cpu_seconds;
    options_.limits.address_space_bytes = c.memory;
    renderer_.Release();
    int before = Documents();
    RenderResult r = Render(Write(c.name, c.ps));
    EXPECT_EQ(Documents(), 1) << "the starter took the document (" << before << " before)";
    EXPECT_EQ(r.error, kErrorInvalidData);
    EXPECT_EQ(r.stop, c.stop) << r.text;
    EXPECT_EQ(r.text, RefusalText(c.stop, DocumentType::PostScript, c.figure));
    EXPECT_FALSE(fs::exists(dir_ + "/out.tif"));
    EXPECT_TRUE(fs::is_empty(options_.scratch_root));
    EXPECT_EQ(Children(), std::vector<int>{gs_starter_counts(renderer_.starter).pid}) << "only the starter is left";
  }
}

TEST_F(GsStarterTest, CancelStopsTheDocumentsProcess) {
  std::atomic<bool> cancel{false};
  options_.limits.cancel = &cancel;
  renderer_.Init(options_);
  std::string endless = Write("endless.ps", "%!PS\n{ } loop\n");
  RenderResult r;
  std::thread render([&] { r = renderer_.Render(endless, dir_ + "/out.tif"); });
  // Cancelled once the document's process runs (or, should it never, after
  // a while, which the count below then reports).
  for (int i = 0; i < 6000 && Documents() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel = true;
  render.join();
  EXPECT_EQ(Documents(), 1) << "the starter took the document";
  EXPECT_EQ(r.error, kErrorInvalidData);
  EXPECT_EQ(r.stop, RenderStop::Cancelled) << r.text;
  EXPECT_EQ(Children(), std::vector<int>{gs_starter_counts(renderer_.starter).pid});
}

TEST_F(GsStarterTest, AStarterThatIsGoneOrBrokenCostsNoDocument) {
  std::string pdf = Fixture("two-pages.pdf");
  // Killed: the next document is exec'd while a new starter comes up, and
  // the one after goes through it.
  ASSERT_TRUE(Render(pdf).ok());
  GsStarterCounts first = gs_starter_counts(renderer_.starter);
  ASSERT_EQ(first.documents, 1);
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  RenderResult r = Render(pdf);
  EXPECT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.pages, 2);
  GsStarterCounts second = gs_starter_counts(renderer_.starter);
  EXPECT_EQ(second.documents, 1) << "exec'd";
  EXPECT_EQ(second.starts, 2);
  EXPECT_NE(second.pid, first.pid);
  EXPECT_TRUE(Render(pdf).ok());
  EXPECT_EQ(gs_starter_counts(renderer_.starter).documents, 2);

  // Released: the starter ends with the renderer, reaped.
  renderer_.Release();
  EXPECT_TRUE(Children().empty());

  // Missing, or a program that ends before it is up: every document is
  // exec'd, and a broken one is not started again for each.
  for (const char* program : {"/no/such/tormalin-gs-starter", "/bin/false"}) {
    SCOPED_TRACE(program);
    options_.gs_starter = program;
    renderer_.Init(options_);
    for (int i = 0; i < 3; ++i) {
      RenderResult again = Render(pdf);
      EXPECT_TRUE(again.ok()) << again.text;
      EXPECT_EQ(again.pages, 2);
    }
    if (renderer_.starter) {
      EXPECT_EQ(gs_starter_counts(renderer_.starter).starts, 1);
      EXPECT_EQ(gs_starter_counts(renderer_.starter).documents, 0);
    }
    renderer_.Release();
  }
}

}  // namespace
}  // namespace tormalin::render
