// Page, Faxno and Session out of the query text, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "extension/extension.h"

namespace {

using tormalin::ParseRequestParameters;
using tormalin::RequestParameters;

// The query text in a buffer of exactly its size, so that ASan catches a
// walk that reads past its NUL.
struct QueryText {
  explicit QueryText(const std::string& text) : bytes(new char[text.size() + 1]) {
    std::memcpy(bytes.get(), text.c_str(), text.size() + 1);
  }
  std::unique_ptr<char[]> bytes;
};

struct QueryCase {
  const char* query;
  const char* page;
  const char* faxno;
  const char* session;
};
// Named in test listings by its query text, not as a byte dump.
void PrintTo(const QueryCase& c, std::ostream* out) { *out << '"' << c.query << '"'; }

class QueryTable : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryTable, GivesTheValuesOfThePieces) {
  const QueryCase& c = GetParam();
  QueryText text(c.query);
  RequestParameters p = ParseRequestParameters(text.bytes.get());
  EXPECT_STREQ(p.Page, c.page);
  EXPECT_STREQ(p.Faxno, c.faxno);
  EXPECT_STREQ(p.Session, c.session);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, QueryTable,
    testing::Values(QueryCase{"Session=42&Faxno=555&Page=done.asp", "done.asp", "555", "42"},
                    QueryCase{"Page=done.asp&Session=42&Faxno=555", "done.asp", "555", "42"},
                    QueryCase{"", "ready.asp", "", ""},
                    QueryCase{"page=done.asp&FAXNO=1&session=7", "done.asp", "1", "7"},
                    QueryCase{"Faxno=1&Faxno=2", "ready.asp", "2", ""},
                    QueryCase{"Faxno=&Page=done.asp", "ready.asp", "&Page", ""},
                    QueryCase{"Faxno==1", "ready.asp", "=1", ""},
                    QueryCase{"&Page=done.asp", "ready.asp", "", ""},
                    QueryCase{"Page=done.asp&", "done.asp", "", ""},
                    QueryCase{"Page=", "", "", ""},
                    QueryCase{"Page=a=b", "a", "", ""},
                    QueryCase{"Faxno=Session&Page=done.asp", "done.asp", "Session", "Page"},
                    QueryCase{"Faxno=%2B49+30", "ready.asp", "%2B49+30", ""},
                    // Only ASCII letters fold: a key with a byte above 127 or
                    // a longer or shorter name is no key.
                    QueryCase{"Pag\xC9=x&Pagee=y&Pag=z", "ready.asp", "", ""},
                    QueryCase{"&&==&", "ready.asp", "", ""},
                    // A key that ends the text has no value and keeps the one
                    // it had.
                    QueryCase{"Faxno=1&Session", "ready.asp", "1", ""},
                    QueryCase{"Session=5&Faxno=1&Session", "ready.asp", "1", "5"},
                    QueryCase{"Page", "ready.asp", "", ""}));

TEST(ParseRequestParameters, SplitsTheTextInPlace) {
  char text[] = "Faxno=555&&Page=done.asp";
  RequestParameters p = ParseRequestParameters(text);
  EXPECT_EQ(std::string(text, sizeof(text) - 1), std::string("Faxno\0" "555\0&Page\0done.asp", 24));
  EXPECT_EQ(p.Faxno, text + 6);
  EXPECT_STREQ(p.Page, "ready.asp");  // "&Page" is the item, not "Page"
}

struct AcceptCase {
  std::string session;
  std::string faxno;
  bool requestAcceptable;
};

// The session identifier's own cases are in tests/status.
TEST(RequestChecks, RefuseWhatCouldLeaveTheWorkingDirectoryOrBeCut) {
  const AcceptCase cases[] = {
      {"", "", true},
      {"..", "555", true},
      {"s17", "555", true},
      {"a/b", "555", false},
      {"c:x", "555", false},
      {"x\\", "555", false},
      {std::string(236, 's'), std::string(254, '5'), true},
      {std::string(237, 's'), "555", false},
      {"s17", std::string(255, '5'), false},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE("session of " + std::to_string(c.session.size()) + " bytes: " + c.session.substr(0, 8));
    RequestParameters p{"ready.asp", c.faxno.c_str(), c.session.c_str()};
    EXPECT_EQ(tormalin::RequestIsAcceptable(p), c.requestAcceptable);
  }
}

}  // namespace
