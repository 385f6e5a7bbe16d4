#include "faxd/page_pictures.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tormalin::faxd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTiff = ".tif";

// Strictly longer, so a bare ".tif" is no fax; the match is case-sensitive.
bool IsFax(const std::string& path) {
  return path.size() > kTiff.size() && path.compare(path.size() - kTiff.size(), kTiff.size(), kTiff) == 0;
}

// Empties the hidden folder without removing it: while it stands, the site
// shows the fax's pictures as coming.
void Empty(const fs::path& folder) {
  std::error_code ec;
  // Collected first, because removing entries while a directory_iterator walks them leaves
  // unspecified what it still sees.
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
  render::ChildResult r = render::RunChild(
      {s.converter, "tiff:" + tiff, "-scene", "1", "png:" + (folder / "page-%d.png").string()}, folder.string(),
      limits);
  if (r.end == render::ChildEnd::Cancelled) {
    // Abandoned as the rest of the queue: it waits for the next start.
    Empty(folder);
    return;
  }
  if (r.ok()) {
    std::string base = tiff.substr(0, tiff.size() - kTiff.size());
    std::vector<std::string> placed;
    for (int page = 1;; ++page) {
      fs::path made = folder / ("page-" + std::to_string(page) + ".png");
      if (!fs::is_regular_file(made, ec)) break;
      std::string target = base + "-" + std::to_string(page) + ".png";
      fs::rename(made, target, ec);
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
    // With releasing set, Abandon leaves at once, while the other setting keeps taking faxes until
    // the queue is empty.
    if (s->waiting.empty() || (s->releasing && s->options.on_release == PicturesOnRelease::Abandon)) return;
    std::string tiff = std::move(s->waiting.front());
    s->waiting.pop_front();
    // Released before the slow conversion, so queueing and the other workers go on meanwhile.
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
      // ".0412.pictures" gives "0412.tif" in the same directory. A folder whose fax is gone is
      // deleted.
      fs::path tiff = number.path() / (name.substr(1, name.size() - 1 - kEnd.size()) + std::string(kTiff));
      if (fs::is_regular_file(tiff, ec)) found.push_back(tiff.string());
      else fs::remove_all(entry.path(), ec);
    }
  }
  // Compares file names, not whole paths; otherwise the per-number directory would decide the
  // order.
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
  return (tiff.parent_path() / ("." + stem + ".pictures")).string();
}

bool page_pictures_init(PagePictures* s, const PagePicturesOptions& options) {
  // Joins the workers of an earlier init, so options and converter can be replaced with no thread
  // reading them.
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
      // New workers block on the mutex until init returns. Fewer threads than asked for still
      // count as success; only none gives false.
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
  // Made before the fax is queued: a worker could otherwise finish first, and the folder created
  // afterwards would stay behind.
  fs::create_directory(folder, ec);
  if (!ec) {
    std::lock_guard lock(s->mutex);
    if (s->running && !s->releasing && s->waiting.size() < s->options.queue_limit) {
      s->waiting.push_back(tiff_path);
      s->wake.notify_one();
      return true;
    }
  }
  // Not queued, so the folder must not go on promising pictures.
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
  // Joined without the mutex, which the workers need to wake and leave. Unless abandoning, this
  // waits for the whole queue to be converted.
  for (std::thread& worker : s->workers)
    if (worker.joinable()) worker.join();
  std::lock_guard lock(s->mutex);
  s->workers.clear();
  // Only the list in memory goes; abandoned faxes keep their hidden folders for TakeUp.
  s->waiting.clear();
  s->running = false;
}

}  // namespace tormalin::faxd
