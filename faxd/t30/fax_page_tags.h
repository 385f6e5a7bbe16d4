// The directory tags a bilevel fax page carries, as the line's copies of a
// document (a page header stamped in, a resolution lowered) read them from
// the original and write them for the copy: one T.6 strip, black is 1.
#pragma once

#include <tiffio.h>

#include <cstdint>

namespace tormalin::t30 {

struct FaxPageTags {
  std::uint32_t width = 0, length = 0;
  std::uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE;
  std::uint16_t unit = RESUNIT_INCH, fill = FILLORDER_MSB2LSB;
  float xres = 204, yres = 196;
};

// The current directory's tags; a tag the page lacks keeps its default.
FaxPageTags fax_page_tags_read(TIFF* in);

// Sets the copy's tags for page `page` of `pages`: the size, fill order,
// resolution and unit of `tags`, one bit a pixel, min-is-white, T.6.
void fax_page_tags_write(TIFF* out, const FaxPageTags& tags, int page, int pages);

}  // namespace tormalin::t30
