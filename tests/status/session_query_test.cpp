// The session identifier: the query reader the extension and the host's
// status page share, and the check both apply before naming a file.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "status/status_files.h"

namespace {

using tormalin::QueryField;
using tormalin::ReadQueryFields;

// The query text in a buffer of exactly its size, so that ASan catches a
// walk that reads past its NUL.
std::unique_ptr<char[]> QueryText(const std::string& text) {
  std::unique_ptr<char[]> bytes(new char[text.size() + 1]);
  std::memcpy(bytes.get(), text.c_str(), text.size() + 1);
  return bytes;
}

// The host reads only Session where the extension reads Page, Faxno and
// Session; both must find the same identifier, or the host would show
// another session's status (or none). The queries are those where a key
// stands as a value, a key ends the text, or delimiters pile up.
TEST(ReadQueryFields, FewerKeysFindTheSameValues) {
  const char* queries[] = {
      "Session=42&Faxno=555&Page=done.asp", "Faxno=Session&Page=done.asp", "Page=Session&Session=s",
      "Session=Faxno&Faxno=Session",        "Session=5&Faxno=1&Session",  "Faxno=&Session=x",
      "&&Session==7&&",                      "session=a&SESSION=b",        "Faxno=1&Session",
      "",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    const char* page = "ready.asp";
    const char* faxno = "";
    const char* allSession = "";
    const QueryField all[] = {{"Page", &page}, {"Faxno", &faxno}, {"Session", &allSession}};
    auto first = QueryText(query);
    ReadQueryFields(first.get(), all, 3);

    const char* onlySession = "";
    const QueryField one[] = {{"Session", &onlySession}};
    auto second = QueryText(query);
    ReadQueryFields(second.get(), one, 1);
    EXPECT_STREQ(onlySession, allSession);
  }
  const char* untouched = "default";
  const QueryField one[] = {{"Session", &untouched}};
  ReadQueryFields(nullptr, one, 1);
  EXPECT_STREQ(untouched, "default");
}

// An accepted identifier always has a status file name, and a refused one
// could not name a file of its own: the length bound and the name's rule are
// one.
TEST(SessionIsAcceptable, AcceptsWhatNamesItsOwnStatusFile) {
  struct Case {
    std::string session;
    bool acceptable;
  } cases[] = {
      {"", true},
      {"..", true},
      {"s17", true},
      {"a/b", false},
      {"c:x", false},
      {"x\\", false},
      // The activity log's stem in any case: its status file would be the log.
      {"Tormalin", false},
      {"tormalin", false},
      {"TORMALIN", false},
      {"tORMALIn", false},
      {"Tormalin.", true},
      {"Tormalin2", true},
      {"xTormalin", true},
      {"Tormali", true},
      {std::string(236, 's'), true},
      {std::string(237, 's'), false},
      {std::string(1200, 's'), false},
  };
  EXPECT_EQ(tormalin::MaxSessionLength, 236u);
  for (const Case& c : cases) {
    SCOPED_TRACE("session of " + std::to_string(c.session.size()) + " bytes: " + c.session.substr(0, 8));
    EXPECT_EQ(tormalin::SessionIsAcceptable(c.session.c_str()), c.acceptable);
    char path[255];
    bool named = tormalin::ComposeStatusPath(path, c.session.c_str());
    if (c.acceptable) {
      EXPECT_TRUE(named);
    }
    if (c.session.size() > tormalin::MaxSessionLength) {
      EXPECT_FALSE(named);
    }
  }
}

}  // namespace
