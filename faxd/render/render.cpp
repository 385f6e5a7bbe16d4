#include "faxd/render/render.h"

#include <signal.h>
#include <stdlib.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "faxd/render/gs_starter.h"
#include "faxd/render/text.h"

namespace tormalin::render {

namespace fs = std::filesystem;

// At the 196 lines per inch the converters are given, the 11 inches of Letter make 2156 lines; A4
// makes 297 / 25.4 x 196, rounded to 2292.
int PageLength(PageSize size) { return size == PageSize::Letter ? 2156 : 2292; }

std::string RefusalText(RenderStop stop, DocumentType type, double figure) {
  const std::string what = std::string("the ") + DocumentTypeName(type) + " document";
  char number[32];
  std::snprintf(number, sizeof number, "%g", figure);
  switch (stop) {
    case RenderStop::None: break;
    case RenderStop::Unreadable: return "the document cannot be read";
    case RenderStop::Empty: return "the document is empty";
    case RenderStop::UnknownType:
      return "the document is of a type the fax service does not render (it takes PDF, PostScript, "
             "TIFF, PNG, JPEG, GIF, plain text and office documents)";
    case RenderStop::NoOfficeSuite:
      return "No application is associated with this file type for this action: office documents "
             "need LibreOffice, which is not installed";
    case RenderStop::NoScratch: return "no scratch folder for rendering";
    case RenderStop::NotText: return "the document is not plain text";
    case RenderStop::NoRoomForRuns: return "no room to typeset the text";
    case RenderStop::PageCap:
      return std::string("the document has more than ") + number + " pages, the most the service sends";
    case RenderStop::WallTime: return "rendering " + what + " took longer than " + number + " s and was stopped";
    case RenderStop::PageTime:
      return "rendering a page of " + what + " took longer than " + number + " s and was stopped";
    case RenderStop::Cpu: return "rendering " + what + " used up its CPU time and was stopped";
    case RenderStop::OutputSize: return "rendering " + what + " produced too much output and was stopped";
    case RenderStop::Memory:
      return "rendering " + what + " needed more than " + number + " MiB of memory and was stopped";
    case RenderStop::Crashed: return "the converter crashed on " + what + " (signal " + number + ")";
    case RenderStop::Cancelled: return "the fax service stopped while rendering " + what;
    case RenderStop::CouldNotStart: return "the converter for " + what + " could not be started";
    case RenderStop::ConverterFailed:
      return what + " could not be rendered: it is damaged or uses features the converter refuses";
    case RenderStop::OfficeNotConverted: return "the office document could not be converted";
    case RenderStop::NoPages: return "rendering " + what + " gave no pages: it is damaged or truncated";
    case RenderStop::PagesDoNotFit: return "rendering gave pages that do not fit a fax";
    case RenderStop::CannotStore: return "the rendered pages cannot be stored";
  }
  return {};
}

std::string PageCapText(int page_cap) { return RefusalText(RenderStop::PageCap, DocumentType::Unknown, page_cap); }

namespace {

constexpr std::size_t kHeadBytes = 4096;

// An empty folder of the job's own, removed with everything in it.
struct Scratch {
  // Stays empty when mkdtemp fails; Render checks for that, and the destructor then removes
  // nothing.
  std::string dir;
  explicit Scratch(const std::string& root) {
    std::string templ = root + "/render-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) dir = buf.data();
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// At most `limit` bytes of the file, never more memory than the file has.
bool ReadFile(const std::string& path, std::vector<unsigned char>* bytes, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (!ec && size < limit) limit = static_cast<std::size_t>(size);
  bytes->resize(limit);
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(limit));
  bytes->resize(static_cast<std::size_t>(in.gcount()));
  return true;
}

// No page of ordinary text holds this many bytes (66 lines of 86 cells,
// each at most 4 bytes of UTF-8, with room to spare): a longer text is
// refused as over the page cap before the service reads it whole.
constexpr std::uintmax_t kMostTextBytesPerPage = 64 * 1024;

// The typesetter's sheet with its font, DejaVu Sans Mono 10 pt (a cell
// 6.02 pt, a line 11.64 pt) inside its margins of 36 pt: as many cells and
// lines as it sets on one page without breaking a line or a page itself.
TextSheet TextSheetOf(PageSize size) {
  return size == PageSize::Letter ? TextSheet{89, 61} : TextSheet{86, 66};
}

// Pages the typesetter sets in one run, and the address space a run may
// use: a run of ten pages peaks at 12-20 MB resident. Below some 160 MiB of
// address space the typesetter's libraries fall back to ways that take
// twice the resident memory, so the limit is not lower.
constexpr int kTextPagesPerRun = 10;
constexpr std::uint64_t kTypesetterMemory = std::uint64_t{192} << 20;

// Converters say so on stderr when an allocation fails under the memory limit.
bool RanOutOfMemory(const std::string& work_dir) {
  std::ifstream in(work_dir + "/stderr.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Lower case first, because the signs below are lower case: VMerror in the report matches
  // vmerror. A missing stderr.txt reads as empty text and gives false.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* sign : {"vmerror", "out of memory", "cannot allocate memory", "memory allocation failed",
                           "bad_alloc", "memoryallocationfailed"})
    if (text.find(sign) != std::string::npos) return true;
  return false;
}

// The one place a refusal is made: its words come from its stop.
RenderResult Refuse(RenderResult r, std::uint32_t code, RefusalKind kind, RenderStop stop, double figure = 0) {
  r.error = code;
  r.refusal = kind;
  r.stop = stop;
  r.text = RefusalText(stop, r.type, figure);
  r.pages = 0;
  return r;
}

RenderResult RefuseDamaged(RenderResult r, RenderStop stop) {
  return Refuse(std::move(r), kErrorInvalidData, {Refusal::Damaged}, stop);
}

RenderResult RefuseOverCap(RenderResult r, int page_cap) {
  return Refuse(std::move(r), kErrorInvalidData, {Refusal::TooManyPages, static_cast<unsigned>(page_cap)},
                RenderStop::PageCap, page_cap);
}

void SilenceTiffWarnings() {
  // The handlers are global to libtiff, so they are replaced once per process; the initialiser of
  // a local static runs a single time even when several threads arrive together.
  static const bool once = [] {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    return true;
  }();
  (void)once;
}

// A TIFF may give dots per centimetre: 80.3 becomes about 204 and 77.2 about 196. Other units are
// read as inches.
double DotsPerInch(float value, std::uint16_t unit) {
  return unit == RESUNIT_CENTIMETER ? value * 2.54 : value;
}

// Pages of a TIFF, and whether every one is a fax page of the given kind.
struct TiffPages {
  int pages = 0;
  bool fax_ready = true;
};

// One page that fails the test clears fax_ready for the whole file, but counting goes on, since
// Render needs the total for the page cap. A file libtiff cannot open gives 0 pages and not ready.
TiffPages InspectTiff(const std::string& path, bool require_fine) {
  SilenceTiffWarnings();
  TiffPages r;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return {0, false};
  do {
    std::uint32_t width = 0, length = 0;
    std::uint16_t bits = 1, samples = 1, unit = RESUNIT_INCH;
    float xres = 0, yres = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    // Bits, samples and unit may be left out of a TIFF and then take their defaults; a missing
    // resolution is not excused, because has_res fails the page.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    bool has_res = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
    double x = DotsPerInch(xres, unit), y = DotsPerInch(yres, unit);
    // Fine accepts 193 to 199 lines per inch and standard 96 to 100, ends excluded, so a rounded
    // value such as 195.58 still passes.
    bool fine = std::fabs(y - 196) < 3, standard = std::fabs(y - 98) < 2;
    bool ok = width == static_cast<std::uint32_t>(kFaxWidth) && length > 0 && length <= 2 * 2292 &&
              bits == 1 && samples == 1 && has_res && std::fabs(x - 204) < 3 &&
              (fine || (!require_fine && standard));
    if (!ok) r.fax_ready = false;
    ++r.pages;
  } while (TIFFReadDirectory(tif) && r.pages < 100000);
  TIFFClose(tif);
  return r;
}

std::string GsPaper(PageSize size) { return size == PageSize::Letter ? "letter" : "a4"; }

// Ghostscript for PDF and PostScript: fixed sheet, every page fitted to
// it, grey by Ghostscript's own halftone screen, stopping at the first
// error and after one page more than the cap (so "over the cap" is known
// without rendering the rest). The starter starts with the same switches.
std::vector<std::string> GhostscriptSettings(const RenderOptions& o) {
  // -sstdout: the interpreter's own error report goes to stderr, where the
  // refusal looks for an allocation that failed.
  return {"-q", "-sstdout=%stderr", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dPDFSTOPONERROR",
          "-dFirstPage=1", "-dLastPage=" + std::to_string(o.page_cap + 1),
          "-sDEVICE=tiffg4", "-r204x196", "-sPAPERSIZE=" + GsPaper(o.page_size),
          "-dFIXEDMEDIA", "-dPDFFitPage", "-dPSFitPage", "-sOutputFile=out.tif"};
}

std::vector<std::string> GhostscriptArgs(const std::string& gs, const RenderOptions& o,
                                         const std::string& input) {
  std::vector<std::string> args = {gs};
  for (std::string& s : GhostscriptSettings(o)) args.push_back(std::move(s));
  args.insert(args.end(), {"-f", input});
  return args;
}

// The starter beside the running program (the service's build and install
// folder), else on PATH.
std::string FindStarter(const std::string& name) {
  if (name.find('/') == std::string::npos) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      std::string beside = (self.parent_path() / name).string();
      if (!FindProgram(beside).empty()) return beside;
    }
  }
  return FindProgram(name);
}

// ImageMagick for pictures and TIFFs that are not fax pages yet. The coder
// is named from the sniffed type, so the picture is never read as anything
// else; landscape pages turn upright; the picture is fitted to the sheet and
// its greys diffused into black and white (Floyd-Steinberg onto a palette of
// black and white; about 1 s a page).
std::vector<std::string> ConvertArgs(const std::string& convert, const RenderOptions& o,
                                     const std::string& coder_input) {
  std::string sheet = std::to_string(kFaxWidth) + "x" + std::to_string(PageLength(o.page_size));
  // -resize keeps the proportions, so one side may fall short of the sheet; -extent then pads it
  // with the white background to the exact width InspectTiff demands. The density written at the
  // end is what the resolution test there reads.
  return {convert, "-limit", "memory", "256MiB", "-limit", "map", "512MiB", "-limit", "disk", "1GiB",
          coder_input, "-auto-orient", "-background", "white", "-alpha", "remove", "-alpha", "off",
          "-colorspace", "Gray", "-rotate", "90>", "-resize", sheet, "-gravity", "center",
          "-extent", sheet, "-dither", "FloydSteinberg", "-remap", "pattern:gray50", "-units", "PixelsPerInch",
          "-density", "204x196", "-compress", "Group4", "tiff:out.tif"};
}

const char* OfficeExtension(std::span<const unsigned char> head) {
  if (head.size() > 4 && head[0] == '{') return ".rtf";
  if (head.size() > 4 && head[0] == 0xD0) return ".doc";
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  // In an OpenDocument zip the first entry is named mimetype and stored uncompressed, so its name
  // and its content stand side by side in the raw bytes.
  if (text.find("mimetypeapplication/vnd.oasis.opendocument") != std::string_view::npos) return ".odt";
  return ".docx";
}

// A converter stopped by a limit: the document asked too much of it. One
// that failed otherwise failed on the document.
Refusal KindOfFailure(const ChildResult& run) {
  switch (run.end) {
    case ChildEnd::TimedOut:
    case ChildEnd::PageTimedOut: return Refusal::TooComplex;
    case ChildEnd::Signalled:
      return run.status == SIGXCPU || run.status == SIGXFSZ ? Refusal::TooComplex : Refusal::Damaged;
    default: return Refusal::Damaged;
  }
}

// Which stop a failed converter run is, and the figure its words name.
RenderStop StopOfFailure(const ChildResult& run) {
  switch (run.end) {
    case ChildEnd::TimedOut: return RenderStop::WallTime;
    case ChildEnd::PageTimedOut: return RenderStop::PageTime;
    case ChildEnd::Signalled:
      if (run.status == SIGXCPU) return RenderStop::Cpu;
      if (run.status == SIGXFSZ) return RenderStop::OutputSize;
      return RenderStop::Crashed;
    case ChildEnd::Cancelled: return RenderStop::Cancelled;
    case ChildEnd::CouldNotStart: return RenderStop::CouldNotStart;
    case ChildEnd::Exited: break;
  }
  return RenderStop::ConverterFailed;
}

double FigureOfFailure(const ChildResult& run, const ChildLimits& limits) {
  switch (run.end) {
    case ChildEnd::TimedOut: return limits.wall_seconds;
    case ChildEnd::PageTimedOut: return limits.page_seconds;
    case ChildEnd::Signalled: return run.status;
    default: return 0;
  }
}

}  // namespace

// All or nothing: a file with four fax pages and one of another width gives 0. Standard resolution
// counts as ready here.
int CountFaxReadyPages(const std::string& path) {
  TiffPages t = InspectTiff(path, false);
  return t.fax_ready ? t.pages : 0;
}

void Renderer::Init(const RenderOptions& opts) {
  Release();
  options = opts;
  if (options.gs_starter.empty()) return;
  std::string program = FindStarter(options.gs_starter);
  if (!program.empty()) starter = gs_starter_init(program, GhostscriptSettings(options));
}

void Renderer::Release() {
  gs_starter_release(starter);
  starter = nullptr;
}

RenderResult Renderer::Render(const std::string& input, const std::string& output) const {
  RenderResult r;
  std::vector<unsigned char> head;
  if (!ReadFile(input, &head, kHeadBytes)) return RefuseDamaged(r, RenderStop::Unreadable);
  r.type = SniffType(head);

  const std::string gs = FindProgram("gs"), convert = FindProgram("convert");
  switch (r.type) {
    case DocumentType::Empty: return RefuseDamaged(r, RenderStop::Empty);
    case DocumentType::Unknown:
      return Refuse(r, kErrorInvalidData, {Refusal::FileType}, RenderStop::UnknownType);
    case DocumentType::Office:
      if (FindProgram(options.office_program).empty())
        return Refuse(r, kErrorNoAssociation, {Refusal::FileType}, RenderStop::NoOfficeSuite);
      break;
    default: break;
  }

  Scratch scratch(options.scratch_root);
  if (scratch.dir.empty()) return RefuseDamaged(r, RenderStop::NoScratch);
  const std::string& dir = scratch.dir;
  std::error_code ec;
  std::string doc = dir + "/document";
  if (r.type == DocumentType::Office) doc += OfficeExtension(head);
  if (!fs::copy_file(input, doc, ec)) return RefuseDamaged(r, RenderStop::Unreadable);
  const std::string out = dir + "/out.tif";

  auto judge = [&](const ChildResult& res, const ChildLimits& limits) -> bool {
    if (res.ok()) return true;
    if ((res.end == ChildEnd::Exited || res.end == ChildEnd::Signalled) && RanOutOfMemory(dir)) {
      r = Refuse(r, kErrorInvalidData, {Refusal::TooComplex}, RenderStop::Memory,
                 static_cast<double>(limits.address_space_bytes >> 20));
      return false;
    }
    r = Refuse(r, kErrorInvalidData, {KindOfFailure(res)}, StopOfFailure(res), FigureOfFailure(res, limits));
    return false;
  };
  auto run = [&](const std::vector<std::string>& argv, const ChildLimits& limits,
                 const std::string& stdout_path = {}) -> bool {
    return judge(RunChild(argv, dir, limits, stdout_path), limits);
  };
  // Through the starter when it takes the document; exec'd when it cannot,
  // or when its process says the document never ran.
  // The page watch follows out.tif, which Ghostscript writes page by page.
  ChildLimits gs_limits = options.limits;
  gs_limits.page_seconds = options.page_seconds;
  gs_limits.pages_file = out;
  auto run_ghostscript = [&](const std::string& file) -> bool {
    int pid = starter ? gs_starter_run(starter, dir, file, gs_limits) : -1;
    ChildResult res;
    if (pid > 0) res = WaitForChild(pid, gs_limits);
    if (pid <= 0 || res.end == ChildEnd::CouldNotStart) res = RunChild(GhostscriptArgs(gs, options, file), dir, gs_limits);
    return judge(res, gs_limits);
  };

  bool require_fine = true;
  switch (r.type) {
    case DocumentType::Pdf:
    case DocumentType::PostScript:
      if (!run_ghostscript("document")) return r;
      break;
    case DocumentType::Text: {
      if (fs::file_size(doc, ec) > kMostTextBytesPerPage * static_cast<std::uintmax_t>(options.page_cap))
        return RefuseOverCap(r, options.page_cap);
      std::string utf8;
      {
        std::vector<unsigned char> all;
        ReadFile(doc, &all, static_cast<std::size_t>(options.limits.file_size_bytes));
        if (!TextToUtf8(all, &utf8)) return RefuseDamaged(r, RenderStop::NotText);
      }
      // Laid out here and set kTextPagesPerRun pages a run: the typesetter's
      // memory is that of a few pages, under a limit of its own, and a text
      // over the cap is refused before anything is typeset.
      int runs = 0, pages_in_run = 0;
      std::size_t handed = 0;
      bool stored = true;
      std::ofstream run_text;
      auto run_name = [](int i) { return "text-" + std::to_string(i); };
      std::size_t pages = PaginateText(utf8, TextSheetOf(options.page_size), [&](const std::string& page) {
        if (++handed > static_cast<std::size_t>(options.page_cap)) return false;
        if (pages_in_run == kTextPagesPerRun) {
          run_text.close();
          stored = stored && run_text;
          pages_in_run = 0;
        }
        if (pages_in_run++ == 0) run_text.open(dir + "/" + run_name(runs++) + ".txt", std::ios::binary);
        else run_text << '\f';
        run_text << page;
        return true;
      });
      run_text.close();
      stored = stored && run_text;
      if (pages > static_cast<std::size_t>(options.page_cap))
        return RefuseOverCap(r, options.page_cap);
      if (!stored) return RefuseDamaged(r, RenderStop::NoRoomForRuns);
      std::string().swap(utf8);

      ChildLimits typesetter = options.limits;
      typesetter.address_space_bytes = std::min(typesetter.address_space_bytes, kTypesetterMemory);
      const auto typeset_until =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(options.limits.wall_seconds));
      const std::string paps = FindProgram("paps");
      std::ofstream ps(dir + "/text.ps", std::ios::binary);
      for (int i = 0; i < runs; ++i) {
        // The runs share the document's time.
        typesetter.wall_seconds =
            std::chrono::duration<double>(typeset_until - std::chrono::steady_clock::now()).count();
        // A refusal names the limits of the whole.
        ChildLimits whole = typesetter;
        whole.wall_seconds = options.limits.wall_seconds;
        if (typesetter.wall_seconds <= 0)
          return Refuse(r, kErrorInvalidData, {Refusal::TooComplex}, RenderStop::WallTime, whole.wall_seconds);
        const std::string name = run_name(i);
        std::vector<std::string> typeset = {paps, "--paper=" + GsPaper(options.page_size),
                                            "--font=DejaVu Sans Mono 10", name + ".txt"};
        if (!judge(RunChild(typeset, dir, typesetter, dir + "/" + name + ".ps"), whole)) return r;
        {
          std::ifstream set(dir + "/" + name + ".ps", std::ios::binary);
          ps << set.rdbuf();
        }
        fs::remove(dir + "/" + name + ".txt", ec);
        fs::remove(dir + "/" + name + ".ps", ec);
      }
      ps.close();
      if (!ps) return RefuseDamaged(r, RenderStop::NoRoomForRuns);
      if (!run_ghostscript("text.ps")) return r;
      break;
    }
    case DocumentType::Png:
    case DocumentType::Jpeg:
    case DocumentType::Gif: {
      std::string coder = r.type == DocumentType::Png ? "png:document" : r.type == DocumentType::Jpeg
                                                                             ? "jpeg:document"
                                                                             : "gif:document[0]";
      if (!run(ConvertArgs(convert, options, coder), options.limits)) return r;
      break;
    }
    case DocumentType::Tiff: {
      TiffPages t = InspectTiff(doc, false);
      if (t.pages > options.page_cap)
        return RefuseOverCap(r, options.page_cap);
      if (t.pages > 0 && t.fax_ready) {
        // Already fax pages: only re-encoded, the pixels stay as they are.
        require_fine = false;
        if (!run({FindProgram("tiffcp"), "-c", "g4", "document", "out.tif"}, options.limits)) return r;
      } else {
        if (!run(ConvertArgs(convert, options, "tiff:document"), options.limits)) return r;
      }
      break;
    }
    case DocumentType::Office: {
      ChildLimits office = options.limits;
      office.address_space_bytes *= 4;  // the office suite maps far more than it uses
      std::string name = fs::path(doc).filename().string();
      std::vector<std::string> argv = {FindProgram(options.office_program), "--headless", "--norestore",
                                       "--nologo", "--nolockcheck", "--nodefault",
                                       "-env:UserInstallation=file://" + dir + "/profile",
                                       "--convert-to", "pdf", "--outdir", dir + "/pdf", name};
      if (!run(argv, office)) return r;
      if (!fs::exists(dir + "/pdf/document.pdf"))
        return RefuseDamaged(r, RenderStop::OfficeNotConverted);
      if (!run_ghostscript("pdf/document.pdf")) return r;
      break;
    }
    default: break;
  }

  TiffPages pages = fs::exists(out) ? InspectTiff(out, require_fine) : TiffPages{0, false};
  if (pages.pages == 0)
    return RefuseDamaged(r, RenderStop::NoPages);
  if (pages.pages > options.page_cap)
    return RefuseOverCap(r, options.page_cap);
  if (!pages.fax_ready)
    return RefuseDamaged(r, RenderStop::PagesDoNotFit);
  fs::rename(out, output, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(out, output, fs::copy_options::overwrite_existing, ec);
    if (ec) return RefuseDamaged(r, RenderStop::CannotStore);
  }
  r.pages = pages.pages;
  return r;
}

}  // namespace tormalin::render
