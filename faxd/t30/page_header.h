// The header line of each sent page: date and time, the header text, our
// station identifier and "page n of m", drawn over the page's top margin
// rather than added above it, so that a received page keeps the size of its
// sheet (2292 rows for A4, 2156 for Letter at fine resolution).
//
// SpanDSP's own header line is fixed to "p.n" and, by default, makes every
// page taller; the sender stamps a copy of the document instead and sends
// that without SpanDSP's line. The band under the header is cleared first:
// a document whose ink reaches the sheet's top edge loses that strip.
//
// The text is set in DejaVu Sans Mono (fonts-dejavu-core) through FreeType,
// unhinted pixels with no grey: a fax has none.
#pragma once

#include <ctime>
#include <string>

namespace tormalin::t30 {

// Rows the header band takes at the top of each page: 4 mm at 196 lines per inch.
inline constexpr int kPageHeaderRows = 32;

struct PageHeader {
  std::string text;        // the --page-header text
  std::string station_id;  // our TSI
  std::time_t when = 0;    // shown in local time
};

// The line of page `page` of `pages`, as it is drawn: the left part
// ("18.12.2026 20:09  Tormalin  Fax +49 30 5550100") from the left margin,
// the right one ("page 1 of 2") up to the right margin.
struct PageHeaderLine {
  std::string left, right;
};
PageHeaderLine page_header_line(const PageHeader& header, int page, int pages);

// Writes `headed`, a copy of the TIFF `document` with each page's header
// line drawn over its first kPageHeaderRows rows. False, with *error saying
// why, when the document cannot be read, the font cannot be loaded, or the
// copy cannot be written; `headed` is then removed.
bool page_header_stamp(const std::string& document, const std::string& headed, const PageHeader& header,
                       std::string* error);

// Stamps a copy in `folder` (the service's <spool>/tmp, which it empties at
// start, so that a killed service leaves no fax page behind; "" = the
// system's temporary folder); its path, or "" when it could not be made.
// The caller removes it.
std::string page_header_copy(const std::string& document, const PageHeader& header, const std::string& folder);

}  // namespace tormalin::t30
