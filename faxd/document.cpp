#include "faxd/document.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <tiffio.h>

namespace tormalin::faxd {

const char* DocumentTypeName(DocumentType type) {
  switch (type) {
    case DocumentType::Missing: return "missing";
    case DocumentType::Tiff: return "TIFF";
    case DocumentType::Pdf: return "PDF";
    case DocumentType::PostScript: return "PostScript";
    case DocumentType::Png: return "PNG";
    case DocumentType::Jpeg: return "JPEG";
    case DocumentType::Gif: return "GIF";
    case DocumentType::Other: return "unknown";
  }
  return "unknown";
}

DocumentType ClassifyDocument(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return DocumentType::Missing;
  char head[8] = {};
  in.read(head, sizeof head);
  std::size_t n = static_cast<std::size_t>(in.gcount());
  auto starts = [&](const char* magic, std::size_t size) { return n >= size && std::memcmp(head, magic, size) == 0; };
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return DocumentType::Tiff;
  if (starts("%PDF", 4)) return DocumentType::Pdf;
  if (starts("%!", 2)) return DocumentType::PostScript;
  if (starts("\x89PNG", 4)) return DocumentType::Png;
  if (starts("\xFF\xD8\xFF", 3)) return DocumentType::Jpeg;
  if (starts("GIF8", 4)) return DocumentType::Gif;
  return DocumentType::Other;
}

unsigned CountBilevelPages(const std::string& path, std::string* why) {
  // libtiff would print its complaints to stderr; the caller logs `why`.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) {
    *why = "not a readable TIFF";
    return 0;
  }
  unsigned pages = 0;
  do {
    uint16_t bits = 1, samples = 1;
    uint32_t width = 0, height = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    ++pages;
    if (bits != 1 || samples != 1) {
      *why = "page " + std::to_string(pages) + " is not bilevel";
      TIFFClose(tiff);
      return 0;
    }
    if (width == 0 || height == 0) {
      *why = "page " + std::to_string(pages) + " has no pixels";
      TIFFClose(tiff);
      return 0;
    }
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return pages;
}

DocumentCheck classify_and_prepare(const std::string& source, const std::string& spool_file) {
  DocumentCheck check;
  DocumentType type = ClassifyDocument(source);
  if (type == DocumentType::Missing) {
    check.error = ERROR_FILE_NOT_FOUND;
    check.why = "cannot read the document";
    return check;
  }
  if (type != DocumentType::Tiff) {
    check.error = ERROR_INVALID_DATA;
    check.why = std::string("documents of type ") + DocumentTypeName(type) + " are not accepted";
    return check;
  }
  std::error_code ec;
  std::filesystem::copy_file(source, spool_file, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    check.error = ERROR_FILE_NOT_FOUND;
    check.why = "cannot copy the document into the spool: " + ec.message();
    return check;
  }
  check.pages = CountBilevelPages(spool_file, &check.why);
  if (check.pages == 0) {
    std::filesystem::remove(spool_file, ec);
    check.error = ERROR_INVALID_DATA;
    return check;
  }
  check.size = std::filesystem::file_size(spool_file, ec);
  return check;
}

}  // namespace tormalin::faxd
