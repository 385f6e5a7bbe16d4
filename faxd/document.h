// Submission's look at a document: the one place where what a user uploads
// becomes fax pages in the spool.
//
// The renderer (faxd/render/render.h) decides the type by the first bytes,
// runs the converters as limited child processes and checks the pages it
// got; a document that fails is refused here, at submission, so nothing
// half-rendered is ever queued. The pages are made before the call returns,
// so the caller may delete its file as soon as submission does.
#pragma once

#include <cstdint>
#include <string>

#include "faxd/render/render.h"
#include "platform/win32.h"

namespace tormalin::faxd {

struct DocumentCheck {
  DWORD error = ERROR_SUCCESS;  // ERROR_FILE_NOT_FOUND, ERROR_INVALID_DATA, ERROR_NO_ASSOCIATION
  render::RefusalKind refusal;  // the refused document's kind (file type, too many pages, ...)
  render::RenderStop stop = render::RenderStop::None;  // which limit or check refused it
  std::string why;              // for the log and the refusal: what was wrong, for people
  unsigned pages = 0;
  uint64_t size = 0;            // bytes of the fax pages
};

// `spool_file`: where the fax pages go (a TIFF-F). On failure nothing is left there.
DocumentCheck classify_and_prepare(const std::string& source, const std::string& spool_file,
                                   const render::Renderer& renderer);

}  // namespace tormalin::faxd
