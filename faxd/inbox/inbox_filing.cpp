/*
 * Files a received fax by renames, so that it appears in its folder whole. A line can ask
 * ReceivedFaxFileable first and must then go on to FileReceivedFax or DiscardReceivedFax, because
 * the check can leave an empty description behind. FileReceivedFax stops at the first of its
 * checks, writes and renames that fails and has DiscardReceivedFax clear up.
 */
#include "faxd/inbox/inbox_filing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "faxd/inbox/filing_check.h"
#include "faxd/inbox/inbox_index.h"
#include "faxd/inbox/page_pictures.h"

namespace tormalin::faxd {

namespace {

namespace fs = std::filesystem;

// The longest value of a description line: above any identifier a line
// keeps (T.30's 20, a SIP caller's 64), below anything that makes the file
// more than a few lines.
constexpr std::size_t DescriptionValueMost = 256;

// One line of printable ASCII, bounded: whatever a far end sent.
std::string Plain(std::string_view text) {
  // A newline becomes '?' too, so a far end's identifier cannot add a line of its own to the
  // description. Longer values are cut at the limit.
  std::string plain;
  for (char c : text) {
    if (plain.size() >= DescriptionValueMost) break;
    const auto u = static_cast<unsigned char>(c);
    plain += u >= 0x20 && u < 0x7F ? c : '?';
  }
  return plain;
}

std::string IsoStamp(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string Folder(const std::string& tiff) { return fs::path(tiff).parent_path().string(); }

// .<stem>.txt.part beside the description: hidden from every reader, and
// removed by the index's rebuild when a stop left it (faxd/inbox/inbox_index.h).
std::string HiddenPart(const std::string& description) {
  // /in/a.txt gives /in/.a.txt.part: the same folder, so the later rename stays on one file
  // system.
  fs::path path(description);
  return (path.parent_path() / ("." + path.filename().string() + ".part")).string();
}

// Repeats short writes until all the text is out. A failure can leave part of the file, which the
// caller removes.
bool WriteWhole(const std::string& path, const std::string& text, std::string* why) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as a full disk.
    if (n <= 0) {
      *why = "cannot write " + path + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void Remove(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace

// Only the last extension is replaced: a.b.tif gives a.b.txt.
std::string DescriptionPath(const std::string& tiff) {
  fs::path path(tiff);
  return (path.parent_path() / (path.stem().string() + ".txt")).string();
}

std::string DescriptionText(const ReceivedFax& fax) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", fax.line_seconds);
  std::string text = "received: " + IsoStamp(fax.received_at) + "\n" +
                     "line: " + Plain(fax.line) + "\n" +
                     "caller_id: " + Plain(fax.caller_id) + "\n" +
                     "remote_id: " + Plain(fax.remote_id) + "\n" +
                     "pages: " + std::to_string(fax.pages) + "\n" +
                     "modulation: " + Plain(fax.modulation) + "\n" +
                     "bit_rate: " + std::to_string(fax.bit_rate) + "\n" +
                     "ecm: " + (fax.ecm ? "1" : "0") + "\n" +
                     "line_seconds: " + seconds + "\n";
  if (!fax.device.empty()) text += "modem: " + Plain(fax.device) + "\n";
  return text;
}

// For a line that describes, success leaves an empty <stem>.txt under its final name;
// FileReceivedFax later renames the full one over it.
bool ReceivedFaxFileable(const ReceivedFax& fax, std::string* why) {
  return CanFileReceived(fax.partial, Folder(fax.tiff), fax.described ? DescriptionPath(fax.tiff) : "", why);
}

void DiscardReceivedFax(const ReceivedFax& fax) {
  Remove(fax.partial);
  if (fax.described && !fax.tiff.empty()) Remove(DescriptionPath(fax.tiff));
}

Filing FileReceivedFax(const ReceivedFax& fax, PagePictures* pictures, std::string* why, bool* indexed) {
  std::string whyNot;
  if (indexed) *indexed = false;
  struct stat file {};
  // Having no page is an ordinary end of a call, so it has its own code and goes before the checks
  // that give a reason.
  if (fax.pages == 0 || fax.tiff.empty() || ::stat(fax.partial.c_str(), &file) != 0 || file.st_size <= 8) {
    DiscardReceivedFax(fax);
    return Filing::NothingReceived;
  }
  // The helpers write their reason without testing the pointer, so they get whyNot; the caller's
  // why may be null.
  auto fail = [&](Filing code) {
    DiscardReceivedFax(fax);
    if (why) *why = whyNot;
    return code;
  };
  // 1. The pages and the folder.
  if (!CanFileReceived(fax.partial, Folder(fax.tiff), "", &whyNot)) return fail(Filing::NotFileable);
  // 2. The description, whole before it has its name.
  const std::string description = fax.described ? DescriptionPath(fax.tiff) : "";
  // The check above was given no description, so it created none. The text goes to the hidden name
  // first, and the rename replaces an empty file left by an earlier check.
  if (fax.described) {
    const std::string part = HiddenPart(description);
    if (!WriteWhole(part, DescriptionText(fax), &whyNot)) {
      Remove(part);
      return fail(Filing::NotDescribed);
    }
    if (::rename(part.c_str(), description.c_str()) != 0) {
      whyNot = "cannot write " + description + ": " + std::strerror(errno);
      Remove(part);
      return fail(Filing::NotDescribed);
    }
  }
  // 3. The sign that pictures are coming, before the fax.
  std::string waiting;
  if (pictures) {
    // From here a non-empty waiting means that the folder exists: it is what a failed filing
    // removes and what lets the fax be queued for pictures.
    waiting = page_pictures_folder(fax.tiff);
    if (::mkdir(waiting.c_str(), 0777) != 0 && errno != EEXIST) waiting.clear();  // the fax gets no pictures
  }
  // 4. The fax.
  if (::rename(fax.partial.c_str(), fax.tiff.c_str()) != 0) {
    whyNot = "cannot file " + fax.tiff + ": " + std::strerror(errno);
    // Without its fax the folder would announce pictures that never come.
    if (!waiting.empty()) {
      std::error_code ec;
      fs::remove_all(waiting, ec);
    }
    return fail(Filing::NotRenamed);
  }
  // 5. The index, 6. the pictures.
  const bool recorded = inbox::RecordFiled(fax.tiff, fax.received_at);
  if (indexed) *indexed = recorded;
  // Queued last, once the fax has the name the worker is given.
  if (!waiting.empty()) page_pictures_queue(pictures, fax.tiff);
  return Filing::Filed;
}

}  // namespace tormalin::faxd
