/*
 * Makes a coarser copy of a document when the receiver cannot take its vertical resolution. Each
 * incoming DIS frame records the far end's limit; phase B then compares the document's pages with
 * it and, if one is too fine, writes a copy with rows merged and points the T.30 engine at it. The
 * frame must therefore be seen before phase B acts. The copy is kept for later sessions of the
 * call until release deletes it.
 */
#include "faxd/t30/resolution_fallback.h"

#include "faxd/t30/fax_page_tags.h"

#include <spandsp.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tormalin::t30 {
namespace {

// The DIS/DTC bits of the vertical resolutions above standard (T.30
// Table 2: bit 15, 200 x 200 pels/25.4 mm; bit 41, 200 x 400).
constexpr int kFineBit = 15;
constexpr int kSuperfineBit = 41;

// Bits count from 1, after the frame's three leading bytes, lowest bit first: bit 15 is byte 4,
// mask 0x40, and bit 41 is byte 8, mask 0x01. A bit beyond a short frame's end reads as not set.
bool FrameBit(const std::uint8_t* frame, int len, int bit) {
  int at = 3 + (bit - 1) / 8;
  return at < len && (frame[at] & (1 << ((bit - 1) % 8))) != 0;
}

double LinesPerInch(TIFF* tif) {
  float yres = 0;
  uint16_t unit = RESUNIT_INCH;
  // A page without a usable resolution is taken as fine.
  if (!TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) || yres <= 0) return kFineLinesPerInch;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  // 77 lines per centimetre come to about 196 per inch.
  return unit == RESUNIT_CENTIMETER ? yres * 2.54 : yres;
}

// Rows of the page combined into one so that it is at most `max` lines per inch.
int RowsPerRow(double lines_per_inch, int max) {
  // Doubles until the page fits, with 5 percent to spare for nominal differences: for a max of
  // 196, a page at 200 passes as it is. For a max of 98, 391 gives 195.5, then 97.75, so the
  // factor is 4. The max must be above 0 for the loop to end.
  int factor = 1;
  while (lines_per_inch / factor > max * 1.05) factor *= 2;
  return factor;
}

bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// Expects `in` to stand on the page already. Fewer rows at a proportionally lower resolution keep
// the sheet's printed height.
bool CopyPage(TIFF* in, TIFF* out, int page, int pages, int factor, std::string* error) {
  FaxPageTags tags = fax_page_tags_read(in);
  const uint32_t length = tags.length;
  if (tags.bits != 1 || tags.samples != 1 || tags.width == 0 || length == 0)
    return Fail(error, "page " + std::to_string(page) + " is not a bilevel fax page");
  // Rounded up so that the last rows are kept: 2291 rows by 2 give 1146, the last of them made
  // from one row alone.
  tags.length = (length + static_cast<uint32_t>(factor) - 1) / static_cast<uint32_t>(factor);
  tags.yres /= static_cast<float>(factor);
  fax_page_tags_write(out, tags, page, pages);
  const tmsize_t stride = TIFFScanlineSize(in);
  std::vector<unsigned char> row(static_cast<std::size_t>(stride)), combined(static_cast<std::size_t>(stride));
  for (uint32_t y = 0, out_row = 0; y < length; ++out_row) {
    std::fill(combined.begin(), combined.end(), 0);
    // The inner loop moves y on, so the input rows are read strictly in order, as compressed TIFF
    // data needs. Merging with OR keeps thin horizontal lines that dropping rows would lose.
    for (int k = 0; k < factor && y < length; ++k, ++y) {
      if (TIFFReadScanline(in, row.data(), y, 0) < 0)
        return Fail(error, "page " + std::to_string(page) + ": row " + std::to_string(y) + " cannot be read");
      // Black is 1 in the copy: a row of black-is-0 is turned first, so
      // that OR keeps black either way.
      if (tags.photometric == PHOTOMETRIC_MINISBLACK)
        for (auto& byte : row) byte = static_cast<unsigned char>(~byte);
      for (std::size_t i = 0; i < row.size(); ++i) combined[i] |= row[i];
    }
    if (TIFFWriteScanline(out, combined.data(), out_row, 0) < 0)
      return Fail(error, "page " + std::to_string(page) + " cannot be written");
  }
  return TIFFWriteDirectory(out) ? true : Fail(error, "page " + std::to_string(page) + " cannot be written");
}

}  // namespace

// The superfine bit counts only beside the fine one; a frame with bit 41 but not 15 is read as
// standard.
int dis_lines_per_inch(const std::uint8_t* frame, int len) {
  if (!FrameBit(frame, len, kFineBit)) return kStandardLinesPerInch;
  return FrameBit(frame, len, kSuperfineBit) ? kSuperfineLinesPerInch : kFineLinesPerInch;
}

ResolutionCopy resolution_copy(const std::string& document, const std::string& copy, int max_lines_per_inch,
                               std::string* error) {
  TIFFSetWarningHandler(nullptr);
  TIFF* in = TIFFOpen(document.c_str(), "r");
  if (!in) {
    Fail(error, document + ": cannot be read");
    return ResolutionCopy::Failed;
  }
  // The directories alone tell whether any page needs it.
  std::vector<int> factors;
  do {
    // TIFFOpen has already read the first directory, so it is measured before moving on.
    factors.push_back(RowsPerRow(LinesPerInch(in), max_lines_per_inch));
  } while (TIFFReadDirectory(in));
  bool needed = false;
  for (int factor : factors) needed |= factor > 1;
  // Returns before `copy` is opened, so the caller's file is left as it was.
  if (!needed) {
    TIFFClose(in);
    return ResolutionCopy::Unneeded;
  }
  TIFF* out = TIFFOpen(copy.c_str(), "w");
  if (!out) {
    TIFFClose(in);
    Fail(error, copy + ": cannot be written");
    return ResolutionCopy::Failed;
  }
  const int pages = static_cast<int>(factors.size());
  bool ok = true;
  for (int page = 1; ok && page <= pages; ++page) {
    // Pages that already fit have factor 1 and are copied row for row, so the copy holds the whole
    // document in its order.
    ok = TIFFSetDirectory(in, static_cast<tdir_t>(page - 1)) ? CopyPage(in, out, page, pages, factors[page - 1], error)
                                                             : Fail(error, "page " + std::to_string(page) + " is lost");
  }
  TIFFClose(in);
  TIFFClose(out);
  if (!ok) {
    std::remove(copy.c_str());
    if (error) *error = document + ": " + *error;
    return ResolutionCopy::Failed;
  }
  return ResolutionCopy::Made;
}

void resolution_fallback_init(ResolutionFallback* f, const std::string& document, const std::string& temp_folder) {
  *f = ResolutionFallback{};
  f->document = document;
  f->temp_folder = temp_folder;
}

void resolution_fallback_frame(ResolutionFallback* f, int incoming, const std::uint8_t* msg, int len) {
  // The mask ignores the lowest bit of the frame type, which T.30 uses to tell the two stations
  // apart. A later DIS replaces the limit of an earlier one.
  if (!incoming || len < 6 || (msg[2] & 0xFE) != T30_DIS) return;
  f->far_lines_per_inch = dis_lines_per_inch(msg, len);
}

int resolution_fallback_phase_b(ResolutionFallback* f, t30_state_s* t30) {
  // 0 means that no DIS has been seen. A superfine receiver needs no copy.
  if (f->far_lines_per_inch == 0 || f->far_lines_per_inch >= kSuperfineLinesPerInch || f->document.empty())
    return T30_ERR_OK;
  // A repeated DIS, or a new T.30 session of the same call (a SIP call
  // moving from G.711 to T.38 starts one), finds the copy made.
  if (!f->copy.empty()) {
    if (f->far_lines_per_inch == f->sent_lines_per_inch) t30_set_tx_file(t30, f->copy.c_str(), -1, -1);
    return T30_ERR_OK;
  }
  std::error_code ec;
  std::filesystem::path folder = f->temp_folder;
  if (folder.empty()) folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  std::string path = (folder / "tormalin-resolution-XXXXXX.tif").string();
  // The file exists from here on, so each way out below either keeps its name in f->copy or
  // removes it.
  int fd = mkstemps(path.data(), 4);
  if (fd < 0) {
    f->error = "no temporary file for the copy at " + std::to_string(f->far_lines_per_inch) + " lines per inch";
    return T30_ERR_OK;
  }
  ::close(fd);
  switch (resolution_copy(f->document, path, f->far_lines_per_inch, &f->error)) {
    case ResolutionCopy::Made:
      f->copy = path;
      f->sent_lines_per_inch = f->far_lines_per_inch;
      // The two -1 values select all pages, first to last.
      t30_set_tx_file(t30, f->copy.c_str(), -1, -1);
      break;
    case ResolutionCopy::Unneeded:
    case ResolutionCopy::Failed:
      // The call goes on with the document as it is; after a failure f->error holds the reason.
      // With f->copy still empty, a later phase B tries again.
      std::remove(path.c_str());
      break;
  }
  return T30_ERR_OK;
}

void resolution_fallback_release(ResolutionFallback* f) {
  // To be called once no session needs the copy any more. Clearing the name makes a second release
  // do nothing.
  if (!f->copy.empty()) std::remove(f->copy.c_str());
  f->copy.clear();
}

}  // namespace tormalin::t30
