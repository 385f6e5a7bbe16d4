/*
 * Copies a fax TIFF page by page and draws a line of text into the top rows of each page. A page
 * is read whole into a bitmap with black as 1, its band is cleared, the left and right texts are
 * rendered into it glyph by glyph, and the bitmap is written out with the page's tags. One font is
 * opened per document and shared by the measuring and drawing steps. One bad page fails the whole
 * copy, so no partly stamped document is left behind.
 */
#include "faxd/t30/page_header.h"

#include "faxd/t30/fax_page_tags.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <tiffio.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace tormalin::t30 {
namespace {

constexpr const char* kFonts[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
                                  "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"};
constexpr int kMargin = 48;     // pixels from each side, about 6 mm
constexpr int kTextPixels = 22; // the font's size in pixels
constexpr int kBaseline = 24;   // the text's baseline, in rows from the top

// Owns both FreeType handles and is passed by reference, since a copy would free them twice. The
// face goes before the library, because FT_Done_FreeType destroys the faces that are still open in
// it.
struct Font {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~Font() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
  bool Open() {
    if (FT_Init_FreeType(&library)) return false;
    // The first font file that opens is used, and setting its pixel size then decides the result.
    for (const char* path : kFonts)
      if (!FT_New_Face(library, path, 0, &face)) return !FT_Set_Pixel_Sizes(face, 0, kTextPixels);
    return false;
  }
};

// Bits of one page, 1 = black, rows of `stride` bytes.
struct Bits {
  int width = 0, length = 0, stride = 0;
  std::vector<unsigned char> data;
  // Pixels outside the page are dropped, so glyphs may overhang an edge. The leftmost pixel is a
  // byte's highest bit: x = 10 is byte 1 of the row, mask 0x20.
  void Set(int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= length) return;
    data[static_cast<size_t>(y) * stride + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
  }
};

// Advances come in 1/64 pixel, so the shift by 6 gives whole pixels: 832 becomes 13. A character
// that cannot be loaded adds no width, just as Draw skips it without moving on.
int TextWidth(Font& font, const std::string& text) {
  int width = 0;
  for (unsigned char c : text)
    if (!FT_Load_Char(font.face, c, FT_LOAD_DEFAULT)) width += static_cast<int>(font.face->glyph->advance.x >> 6);
  return width;
}

void Draw(Font& font, Bits& bits, int x, const std::string& text) {
  for (unsigned char c : text) {
    if (FT_Load_Char(font.face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME)) continue;
    FT_GlyphSlot g = font.face->glyph;
    const FT_Bitmap& b = g->bitmap;
    // The glyph's bitmap is placed relative to the baseline: with a bitmap_top of 16, its first
    // row lands on page row 24 - 16 = 8. Only set bits are drawn, so overlapping glyph boxes do
    // not erase each other.
    for (unsigned row = 0; row < b.rows; ++row)
      for (unsigned col = 0; col < b.width; ++col)
        if (b.buffer[row * static_cast<unsigned>(b.pitch) + col / 8] & (0x80 >> (col % 8)))
          bits.Set(x + g->bitmap_left + static_cast<int>(col), kBaseline - g->bitmap_top + static_cast<int>(row));
    x += static_cast<int>(g->advance.x >> 6);
  }
}

bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

}  // namespace

PageHeaderLine page_header_line(const PageHeader& header, int page, int pages) {
  std::tm local{};
  localtime_r(&header.when, &local);
  char when[32];
  std::strftime(when, sizeof when, "%d.%m.%Y %H:%M", &local);
  PageHeaderLine line;
  line.left = when;
  // An empty text or identifier is left out together with the two spaces before it, so no gap
  // shows.
  if (!header.text.empty()) line.left += "  " + header.text;
  if (!header.station_id.empty()) line.left += "  Fax " + header.station_id;
  line.right = "page " + std::to_string(page) + " of " + std::to_string(pages);
  return line;
}

bool page_header_stamp(const std::string& document, const std::string& headed, const PageHeader& header,
                       std::string* error) {
  Font font;
  if (!font.Open()) return Fail(error, "no DejaVu Sans Mono font for the page header (fonts-dejavu-core)");
  TIFFSetWarningHandler(nullptr);
  TIFF* in = TIFFOpen(document.c_str(), "r");
  if (!in) return Fail(error, document + ": cannot read the document for its page headers");
  int pages = TIFFNumberOfDirectories(in);
  TIFF* out = TIFFOpen(headed.c_str(), "w");
  if (!out) {
    TIFFClose(in);
    return Fail(error, headed + ": cannot write the document with its page headers");
  }
  bool ok = true;
  for (int page = 1; ok && page <= pages; ++page) {
    // Pages count from 1 in the header text, TIFF directories from 0.
    if (!TIFFSetDirectory(in, static_cast<tdir_t>(page - 1))) {
      ok = false;
      break;
    }
    uint32_t width = 0, length = 0;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE, bits = 1;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetFieldDefaulted(in, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bits);
    // Drawing works on one bit per pixel only. A page of 32 rows or fewer is refused too, as the
    // band would take all of it.
    if (bits != 1 || width == 0 || length <= static_cast<uint32_t>(kPageHeaderRows)) {
      ok = false;
      break;
    }
    Bits page_bits;
    page_bits.width = static_cast<int>(width);
    page_bits.length = static_cast<int>(length);
    page_bits.stride = static_cast<int>(TIFFScanlineSize(in));
    page_bits.data.assign(static_cast<size_t>(page_bits.stride) * length, 0);
    for (uint32_t y = 0; ok && y < length; ++y) {
      unsigned char* row = page_bits.data.data() + static_cast<size_t>(y) * page_bits.stride;
      if (TIFFReadScanline(in, row, y, 0) < 0) ok = false;
      // Black is 0 in such a file, so its rows are turned to the bitmap's black-is-1. Without
      // this, clearing the band would make it black.
      if (photometric == PHOTOMETRIC_MINISBLACK)
        for (int i = 0; i < page_bits.stride; ++i) row[i] = static_cast<unsigned char>(~row[i]);
    }
    if (!ok) break;
    // The band is cleared, then the line drawn into it.
    std::fill(page_bits.data.begin(), page_bits.data.begin() + static_cast<long>(page_bits.stride) * kPageHeaderRows, 0);
    PageHeaderLine line = page_header_line(header, page, pages);
    Draw(font, page_bits, kMargin, line.left);
    // Set flush right by its measured width: on a page 1728 wide, a text of 143 pixels starts at
    // 1728 - 48 - 143 = 1537.
    Draw(font, page_bits, page_bits.width - kMargin - TextWidth(font, line.right), line.right);
    // The tags have to be in place before the first row, as libtiff lays out and encodes the rows
    // by them.
    fax_page_tags_write(out, fax_page_tags_read(in), page, pages);
    for (uint32_t y = 0; ok && y < length; ++y)
      ok = TIFFWriteScanline(out, page_bits.data.data() + static_cast<size_t>(y) * page_bits.stride, y, 0) >= 0;
    ok = ok && TIFFWriteDirectory(out);
  }
  TIFFClose(in);
  TIFFClose(out);
  // Both files are closed by now, whichever step failed. A document without pages counts as a
  // failure too.
  if (!ok || pages == 0) {
    std::remove(headed.c_str());
    return Fail(error, document + ": a page could not be given its header");
  }
  return true;
}

std::string page_header_copy(const std::string& document, const PageHeader& header, const std::string& folder) {
  std::error_code ec;
  std::filesystem::path where = folder.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(folder);
  if (ec) return "";
  std::string path = (where / "tormalin-headed-XXXXXX.tif").string();
  // The 4 is the length of ".tif", which follows the X's. The call creates the file, which
  // reserves the name until the stamping opens it again by path.
  int fd = mkstemps(path.data(), 4);
  if (fd < 0) return "";
  ::close(fd);
  if (page_header_stamp(document, path, header, nullptr)) return path;
  // The stamping can fail before it opens its output, for want of a font for example, and then
  // leaves the empty file made above.
  std::remove(path.c_str());
  return "";
}

}  // namespace tormalin::t30
