// The pages of a TIFF file as the tests look at them: size, coding and
// resolution of each directory, in order.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tormalin::testsupport {

struct TiffPage {
  std::uint32_t width = 0, length = 0;
  std::uint16_t bits = 0, compression = 0;
  float xres = 0, yres = 0;
};

// No pages when the file does not open as a TIFF.
inline std::vector<TiffPage> ReadTiffPages(const std::string& path) {
  std::vector<TiffPage> pages;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return pages;
  do {
    TiffPage p;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.length);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &p.compression);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &p.xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &p.yres);
    pages.push_back(p);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return pages;
}

// Rows of bits, white = 0.
using PagePixels = std::vector<std::vector<unsigned char>>;

// Every page decoded to rows, whatever the file's coding and photometric,
// so that files of different codings compare by pixels.
inline std::vector<PagePixels> DecodePages(const std::string& path) {
  std::vector<PagePixels> pages;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return pages;
  do {
    std::uint32_t length = 0;
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    PagePixels rows;
    std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    for (std::uint32_t y = 0; y < length; ++y) {
      if (TIFFReadScanline(tif, row.data(), y, 0) < 0) break;
      if (photometric == PHOTOMETRIC_MINISBLACK)
        for (auto& byte : row) byte = static_cast<unsigned char>(~byte);
      rows.push_back(row);
    }
    pages.push_back(std::move(rows));
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return pages;
}

}  // namespace tormalin::testsupport
