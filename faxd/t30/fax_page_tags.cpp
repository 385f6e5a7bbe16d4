/*
 * Copies a fax page's size, resolution and fill order from one TIFF directory to another through a
 * FaxPageTags, while the writer fixes the pixel format and compression itself.
 */
#include "faxd/t30/fax_page_tags.h"

namespace tormalin::t30 {

FaxPageTags fax_page_tags_read(TIFF* in) {
  FaxPageTags t;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &t.width);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &t.length);
  // The Defaulted calls supply the TIFF default for an absent tag; the plain ones leave the
  // struct's own value.
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &t.bits);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
  TIFFGetFieldDefaulted(in, TIFFTAG_PHOTOMETRIC, &t.photometric);
  TIFFGetFieldDefaulted(in, TIFFTAG_RESOLUTIONUNIT, &t.unit);
  TIFFGetFieldDefaulted(in, TIFFTAG_FILLORDER, &t.fill);
  TIFFGetField(in, TIFFTAG_XRESOLUTION, &t.xres);
  TIFFGetField(in, TIFFTAG_YRESOLUTION, &t.yres);
  return t;
}

void fax_page_tags_write(TIFF* out, const FaxPageTags& tags, int page, int pages) {
  TIFFSetField(out, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, tags.width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, tags.length);
  // One bit is written whatever tags.bits says, so the caller must supply bilevel rows.
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(out, TIFFTAG_FILLORDER, tags.fill);
  TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, tags.unit);
  TIFFSetField(out, TIFFTAG_XRESOLUTION, tags.xres);
  TIFFSetField(out, TIFFTAG_YRESOLUTION, tags.yres);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, tags.length);
  // TIFF counts pages from 0: page 1 of 3 is stored as 0 and 3.
  TIFFSetField(out, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(page - 1), static_cast<std::uint16_t>(pages));
}

}  // namespace tormalin::t30
