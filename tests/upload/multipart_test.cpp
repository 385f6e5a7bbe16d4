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

// The delimiter search tests many places at once for the delimiter's first
// and last byte; a place missed passes over a delimiter, a wrong tail cuts
// or keeps bytes at chunk ends. Each case is checked at every offset inside
// filler bytes that share letters with the delimiter, from the first places
// of a step through its last ones to the few places after the last step.
TEST(Multipart, DelimiterSearchFindsFirstWholeDelimiterAndHeldTail) {
  struct Case {
    std::string data;
    std::size_t found;  // npos: none
    std::size_t held;
  } cases[] = {
      {"\r\n--XyZ", 0, 0},
      {"ab\r\n--XyZ--", 2, 0},
      {"\r\n--Xy\r\n--XyZ", 6, 0},
      {"\r\r\n--XyZ", 1, 0},
      {"\r\n-+XyZ\r\n--XyZ", 7, 0},
      {"--XyZ\r\n--Xy", std::string::npos, 6},
      {"Z\r", std::string::npos, 1},
      {"\r\n-", std::string::npos, 3},
      {"\r\n--xyz", std::string::npos, 0},
      {"", std::string::npos, 0},
  };
  tormalin::DelimiterSearch search;
  search.Start("\r\n--XyZ");
  for (const auto& c : cases) {
    for (std::size_t lead = 0; lead < 200; ++lead) {
      const std::string data = std::string(lead, "Z-yX\n"[lead % 5]) + c.data;
      std::size_t held = 99;
      const std::size_t found = search.Find(reinterpret_cast<const BYTE*>(data.data()), data.size(), held);
      SCOPED_TRACE(testing::PrintToString(data));
      EXPECT_EQ(found, c.found == std::string::npos ? data.size() : lead + c.found);
      EXPECT_EQ(held, c.held);
    }
  }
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
