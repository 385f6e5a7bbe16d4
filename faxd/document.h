// Submission's look at a document: what it is (by its first bytes, never its
// name) and its fax pages in the spool.
//
// classify_and_prepare is the one place where a document becomes fax pages:
// a bilevel TIFF is copied into the spool as it is and its pages counted;
// every other type is refused with ERROR_INVALID_DATA until a renderer turns
// it into TIFF-F here. The copy is made first and checked, so the caller may
// delete its file as soon as submission returns.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

namespace tormalin::faxd {

enum class DocumentType { Missing, Tiff, Pdf, PostScript, Png, Jpeg, Gif, Other };

const char* DocumentTypeName(DocumentType type);
DocumentType ClassifyDocument(const std::string& path);

struct DocumentCheck {
  DWORD error = ERROR_SUCCESS;  // ERROR_FILE_NOT_FOUND, ERROR_INVALID_DATA, ...
  std::string why;              // for the log: what was wrong
  unsigned pages = 0;
  uint64_t size = 0;            // bytes of the fax pages
};

// `spool_file`: where the fax pages go (a TIFF). On failure nothing is left there.
DocumentCheck classify_and_prepare(const std::string& source, const std::string& spool_file);

// The pages of a bilevel TIFF, or 0 (with `why`) when it is not one.
unsigned CountBilevelPages(const std::string& path, std::string* why);

}  // namespace tormalin::faxd
