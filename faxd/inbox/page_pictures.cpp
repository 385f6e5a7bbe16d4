#include "faxd/inbox/page_pictures.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "faxwire/inbox_layout.h"

namespace tormalin::faxd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTiff = ".tif";

bool IsFax(const std::string& path) {
  return path.size() > kTiff.size() && path.compare(path.size() - kTiff.size(), kTiff.size(), kTiff) == 0;
}

// The grid every picture is drawn on: fine resolution, at which most faxes
// come and the site's pictures have always been.
constexpr double kGridX = 204, kGridY = 196;
constexpr const char* kGridDensity = "204x196";  // what the pictures say they are at
// Dots per inch a fax page may be at (T.30 goes from 100 to 1200); a tag
// beyond them is taken for missing.
constexpr double kLowestDpi = 50, kHighestDpi = 1200;
// A fax resolution's metric and inch forms (8 pels/mm or 204 dpi, 3.85
// lines/mm or 98, ...) and its inch-based sibling (200 dpi) differ by up
// to some 2 %: a scale within this of a power of two is that power of two,
// so that a fax's 1728 pels stay 1728 and standard's rows are drawn twice.
constexpr double kNominalSlack = 0.03;
constexpr std::size_t kPageLimit = 10000;  // directories read before a fax counts as unreadable

struct PictureSize {
  std::uint32_t width = 0, height = 0;
};

// Other units than the centimetre are read as the inch: TIFF's default, and
// a unitless tag's numbers are a fax's dots per inch in practice.
double TrustedDpi(bool tagged, float value, std::uint16_t unit, double fallback) {
  double dpi = unit == RESUNIT_CENTIMETER ? value * 2.54 : value;
  return tagged && dpi >= kLowestDpi && dpi <= kHighestDpi ? dpi : fallback;
}

// Pixels of a page at `dpi` redrawn at `grid` dots per inch.
std::uint32_t OnGrid(std::uint32_t pixels, double dpi, double grid) {
  double scale = grid / dpi;
  double power = std::exp2(std::round(std::log2(scale)));
  if (std::fabs(scale / power - 1) <= kNominalSlack) scale = power;
  return static_cast<std::uint32_t>(std::max(1.0, std::round(pixels * scale)));
}

int NoteTiffTrouble(TIFF*, void* user, const char*, const char*, va_list) {
  if (user) *static_cast<bool*>(user) = true;
  return 1;  // handled: not for the process's stderr
}

// The picture size of each page, from the page's own resolution tags
// (missing or beyond belief: fine resolution); nothing when the file does
// not read as a TIFF to its last directory, so that no fax passes for whole
// with pictures of some pages.
std::optional<std::vector<PictureSize>> PictureSizes(const std::string& tiff) {
  bool failed = false, warned = false;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return std::nullopt;
  TIFFOpenOptionsSetErrorHandlerExtR(options, NoteTiffTrouble, &failed);
  TIFFOpenOptionsSetWarningHandlerExtR(options, NoteTiffTrouble, &warned);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, 16 << 20);  // directories only: none is near that
  TIFF* tif = TIFFOpenExt(tiff.c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  if (!tif) return std::nullopt;
  std::vector<PictureSize> sizes;
  do {
    std::uint32_t width = 0, rows = 0;
    std::uint16_t unit = RESUNIT_INCH;
    float xres = 0, yres = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &rows);
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    bool x_tagged = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) == 1;
    bool y_tagged = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) == 1;
    if (width == 0 || rows == 0 || sizes.size() >= kPageLimit) failed = true;
    if (failed) break;
    sizes.push_back({OnGrid(width, TrustedDpi(x_tagged, xres, unit, kGridX), kGridX),
                     OnGrid(rows, TrustedDpi(y_tagged, yres, unit, kGridY), kGridY)});
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  if (failed || sizes.empty()) return std::nullopt;
  return sizes;
}

// Empties the hidden folder without removing it: while it stands, the site
// shows the fax's pictures as coming.
void Empty(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
  for (const fs::path& entry : entries) fs::remove_all(entry, ec);
}

void Convert(const PagePictures& s, const std::string& tiff) {
  std::error_code ec;
  fs::path folder = page_pictures_folder(tiff);
  if (!fs::is_regular_file(tiff, ec) || s.converter.empty()) {
    fs::remove_all(folder, ec);
    return;
  }
  // What a run cut short by a stop left behind goes first.
  Empty(folder);
  fs::create_directory(folder, ec);
  render::ChildLimits limits = s.options.limits;
  limits.cancel = &s.abandoning;
  // Pictures are for looking at later: their converter gets only the CPU
  // that sending and rendering leave over. The worker thread keeps its
  // priority, as the lines wait on the queue's lock it takes.
  limits.idle_priority = true;
  // One run a page, each to its own size: the pages of a fax may differ in
  // resolution, and a run holds one page in memory, not the whole fax.
  std::optional<std::vector<PictureSize>> sizes = PictureSizes(tiff);
  bool made = sizes.has_value();
  for (std::size_t i = 0; made && i < sizes->size(); ++i) {
    const PictureSize& size = (*sizes)[i];
    std::vector<std::string> argv = {s.converter, "tiff:" + tiff + "[" + std::to_string(i) + "]"};
    // Box averaging: rows drawn twice stay crisp black and white, and a
    // halved superfine page keeps its thin lines as grey.
    argv.insert(argv.end(), {"-scale", std::to_string(size.width) + "x" + std::to_string(size.height) + "!",
                             "-units", "PixelsPerInch", "-density", kGridDensity,
                             "png:" + (folder / ("page-" + std::to_string(i + 1) + ".png")).string()});
    render::ChildResult r = s.abandoning ? render::ChildResult{render::ChildEnd::Cancelled}
                                         : render::RunChild(argv, folder.string(), limits);
    if (r.end == render::ChildEnd::Cancelled) {
      // Abandoned as the rest of the queue: it waits for the next start.
      Empty(folder);
      return;
    }
    made = r.ok();
  }
  if (made) {
    const fs::path fax(tiff);
    const std::string stem = fax.filename().string().substr(0, fax.filename().string().size() - kTiff.size());
    std::vector<std::string> placed;
    for (std::size_t page = 1; page <= sizes->size(); ++page) {
      fs::path picture = folder / ("page-" + std::to_string(page) + ".png");
      std::string target =
          (fax.parent_path() / faxwire::inbox_layout::PictureName(stem, static_cast<unsigned>(page))).string();
      if (fs::is_regular_file(picture, ec)) fs::rename(picture, target, ec);
      else ec = std::make_error_code(std::errc::no_such_file_or_directory);
      if (ec) {
        // A fax with some of its pictures would pass for whole: none, then.
        for (const std::string& done : placed) fs::remove(done, ec);
        break;
      }
      placed.push_back(target);
    }
  }
  fs::remove_all(folder, ec);
}

void Work(PagePictures* s) {
  for (;;) {
    std::unique_lock lock(s->mutex);
    s->wake.wait(lock, [s] { return s->releasing || !s->waiting.empty(); });
    if (s->waiting.empty() || (s->releasing && s->options.on_release == PicturesOnRelease::Abandon)) return;
    std::string tiff = std::move(s->waiting.front());
    s->waiting.pop_front();
    lock.unlock();
    Convert(*s, tiff);
  }
}

// Faxes whose hidden folder a previous run left, oldest first (their names
// start with the time they arrived).
void TakeUp(PagePictures* s) {
  std::error_code ec;
  std::vector<std::string> found;
  for (const fs::directory_entry& number : fs::directory_iterator(s->options.inbox, ec)) {
    if (!number.is_directory(ec)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(number.path(), ec)) {
      std::string name = entry.path().filename().string();
      constexpr std::string_view kEnd = ".pictures";
      if (name.size() <= 1 + kEnd.size() || name[0] != '.' || !name.ends_with(kEnd) || !entry.is_directory(ec))
        continue;
      fs::path tiff = number.path() / (name.substr(1, name.size() - 1 - kEnd.size()) + std::string(kTiff));
      if (fs::is_regular_file(tiff, ec)) found.push_back(tiff.string());
      else fs::remove_all(entry.path(), ec);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return fs::path(a).filename() < fs::path(b).filename(); });
  for (std::string& tiff : found) {
    if (s->waiting.size() >= s->options.queue_limit) break;  // the rest wait for a later start
    s->waiting.push_back(std::move(tiff));
  }
}

}  // namespace

std::string page_pictures_folder(const std::string& tiff_path) {
  fs::path tiff(tiff_path);
  std::string stem = tiff.filename().string();
  if (IsFax(stem)) stem.resize(stem.size() - kTiff.size());
  return (tiff.parent_path() / faxwire::inbox_layout::PicturesFolderName(stem)).string();
}

bool page_pictures_init(PagePictures* s, const PagePicturesOptions& options) {
  page_pictures_release(s);
  std::lock_guard lock(s->mutex);
  s->options = options;
  s->converter = render::FindProgram("convert");
  s->waiting.clear();
  s->releasing = false;
  s->abandoning = false;
  if (!options.inbox.empty()) TakeUp(s);
  unsigned workers = std::max(1u, options.workers);
  for (unsigned i = 0; i < workers; ++i) {
    // std::thread reports a thread it cannot start by throwing; the service
    // takes failures as results.
    try {
      s->workers.emplace_back(Work, s);
    } catch (const std::system_error&) {
      break;
    }
  }
  s->running = !s->workers.empty();
  return s->running;
}

bool page_pictures_queue(PagePictures* s, const std::string& tiff_path) {
  if (!s || !IsFax(tiff_path)) return false;
  std::error_code ec;
  std::string folder = page_pictures_folder(tiff_path);
  fs::create_directory(folder, ec);
  if (!ec) {
    std::lock_guard lock(s->mutex);
    if (s->running && !s->releasing && s->waiting.size() < s->options.queue_limit) {
      s->waiting.push_back(tiff_path);
      s->wake.notify_one();
      return true;
    }
  }
  fs::remove_all(folder, ec);
  return false;
}

void page_pictures_release(PagePictures* s) {
  {
    std::lock_guard lock(s->mutex);
    s->releasing = true;
    if (s->options.on_release == PicturesOnRelease::Abandon) s->abandoning = true;
    s->wake.notify_all();
  }
  for (std::thread& worker : s->workers)
    if (worker.joinable()) worker.join();
  std::lock_guard lock(s->mutex);
  s->workers.clear();
  s->waiting.clear();
  s->running = false;
}

}  // namespace tormalin::faxd
