// Pictures of received faxes for the site: one PNG per page beside the fax
// in the inbox (<stem>.tif gets <stem>-1.png, <stem>-2.png, ...), made by a
// converter run as a limited child process (faxd/render/child.h), one run a
// page, at idle priority. The lines file their TIFF and hand it over here;
// the call's result does not wait for the pictures.
//
// Every picture is on the fine grid, 204 x 196 dots per inch, so that it
// shows its page in the page's proportions whatever resolution the page
// came at: each page is scaled from its own XResolution, YResolution and
// ResolutionUnit (inch or centimetre), a fine page stays as it is, a
// standard one (204 x 98) has its rows drawn twice, a superfine one
// (204 x 391 or 408 x 391) is halved. A resolution that is missing, zero or
// beyond belief counts as fine. A scale within a few per cent of a power of
// two is that power of two (a resolution's metric and inch forms differ so
// much), so a fax's 1728 pels give a picture 1728 pixels wide.
//
// From the hand-over until the pictures are in place a hidden folder
// .<stem>.pictures sits beside the fax. It is the converter's working folder
// and receives its output; the pages are renamed from it into place, every
// page before the folder goes, so the site never serves half a PNG and a fax
// without that folder has all the pictures it will get (host/inbox_page.cpp).
// A TIFF the converter cannot read gets no pictures at all. A folder left by
// a service that stopped with work queued is taken up by the next init over
// the same inbox.
//
// State record in SpanDSP's shape: page_pictures_init starts the workers,
// page_pictures_queue hands a fax over (from any thread, without waiting for
// a converter), page_pictures_release ends the workers. The fields are the
// module's own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faxd/render/child.h"

namespace tormalin::faxd {

// What release does with faxes still waiting for a worker.
enum class PicturesOnRelease {
  Abandon,  // they, and the one being converted, keep their hidden folder and no
            // pictures, for the next init over the inbox
  Finish,   // every one is converted first
};

struct PagePicturesOptions {
  std::string inbox;                 // taken up at init: faxes a previous run left waiting ("" = none)
  unsigned workers = 1;              // converters at a time
  std::size_t queue_limit = 1000;    // faxes waiting; a fax beyond it gets no pictures
  render::ChildLimits limits{.wall_seconds = 60};  // per converter run; `cancel` is the record's own
  PicturesOnRelease on_release = PicturesOnRelease::Abandon;
};

struct PagePictures {
  PagePicturesOptions options;
  std::string converter;  // full path, empty when not installed
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> waiting;  // TIFF paths
  std::vector<std::thread> workers;
  bool releasing = false;
  bool running = false;
  std::atomic<bool> abandoning{false};  // stops the converter under way
};

// False (and nothing running) when no worker thread could be started.
bool page_pictures_init(PagePictures* s, const PagePicturesOptions& options);
// `tiff_path` names a fax filed as <stem>.tif. Its hidden folder may stand
// already: one who files a fax where a reader may look makes it
// (page_pictures_folder) before the fax appears. False when the fax gets no
// pictures: the record is not running or being released, the queue is full,
// or the folder cannot be made; the folder is gone then.
bool page_pictures_queue(PagePictures* s, const std::string& tiff_path);
// Finishes or abandons what is queued (options.on_release; abandoning stops
// the converters under way at once) and joins the workers. Safe to call
// twice, and on a record that was never started.
void page_pictures_release(PagePictures* s);

// The hidden folder of a fax while its pictures are being made.
std::string page_pictures_folder(const std::string& tiff_path);

}  // namespace tormalin::faxd
