// The boundary of a content type, and the names the document is stored under.
#include <gtest/gtest.h>

#include <string>

#include "upload/multipart.h"

namespace {

TEST(Multipart, BoundaryOfTheContentType) {
  struct Case {
    const char* contentType;
    const char* boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk"},
      {"multipart/form-data; boundary=abc; charset=utf-8", "abc"},
      {"multipart/form-data;boundary=abc", "abc"},
      {"multipart/form-data; Boundary=abc", "abc"},
      {"multipart/form-data; charset=x; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data; boundary=abc def", "abc"},
      {"multipart/form-data; name=\"boundary=no\"; boundary=yes", "yes"},
      {"multipart/form-data; xboundary=abc", ""},
      {"multipart/form-data; boundary", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"abc", ""},
      {"multipart/form-data", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tormalin::FindBoundary(c.contentType), c.boundary) << c.contentType;
  EXPECT_EQ(tormalin::FindBoundary(nullptr), "");
}

TEST(Multipart, DocumentTitleFitsAndNeverNamesTheStatusFile) {
  struct Case {
    std::string title;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"report.doc", 254, "report.doc"},
      {"report.doc", 8, "repo.doc"},
      {"report.doc", 4, "repo"},  // no room for the stem: the extension goes
      {"archive.tar.gz", 10, "archive.gz"},
      {".profile", 4, ".pro"},
      {"log", 254, "_log"},
      {"LoG", 254, "_LoG"},
      {"log", 3, "_lo"},
      {"logbook", 3, "_og"},
      {"log.log", 254, "log.log"},
      {"", 10, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    char out[tormalin::TextFieldSize];
    tormalin::MakeDocumentTitle(c.title, c.limit, out);
    EXPECT_EQ(std::string(out), c.expected) << c.title << " in " << c.limit;
  }
}

}  // namespace
