/*
 * Turns a submitted document into fax pages through the renderer and gives the outcome as one
 * DocumentCheck. A source that cannot be opened is sorted out before the renderer runs; a failed
 * rendering has its error, refusal, stop and text copied over.
 */
#include "faxd/document.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace tormalin::faxd {

// rendered.error goes into check.error unconverted, so the render module's own copies of these
// codes have to agree with the platform's.
static_assert(render::kErrorInvalidData == ERROR_INVALID_DATA);
static_assert(render::kErrorNoAssociation == ERROR_NO_ASSOCIATION);

DocumentCheck classify_and_prepare(const std::string& source, const std::string& spool_file,
                                   const render::Renderer& renderer) {
  DocumentCheck check;
  // A file the service cannot open is the caller's mistake, not a bad document.
  if (!std::ifstream(source, std::ios::binary)) {
    check.error = ERROR_FILE_NOT_FOUND;
    check.refusal = {render::Refusal::Damaged};
    check.stop = render::RenderStop::Unreadable;
    check.why = "cannot read the document";
    return check;
  }
  render::RenderResult rendered = renderer.Render(source, spool_file);
  std::error_code ec;
  if (!rendered.ok()) {
    // Clears whatever the failed run wrote; ec keeps a failed removal from throwing.
    std::filesystem::remove(spool_file, ec);
    check.error = rendered.error;
    check.refusal = rendered.refusal;
    check.stop = rendered.stop;
    check.why = rendered.text;
    return check;
  }
  check.pages = static_cast<unsigned>(rendered.pages);
  check.size = std::filesystem::file_size(spool_file, ec);
  return check;
}

}  // namespace tormalin::faxd
