// The working directory's file names and the "upload" progress record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "status/status_files.h"

namespace {

const std::string Dir = "c:\\winnt\\temp\\";

TEST(FileNames, AreComposedInTheWorkingDirectory) {
  char path[255];
  ASSERT_TRUE(tormalin::ComposeStatusPath(path, "s17"));
  EXPECT_STREQ(path, (Dir + "s17.log").c_str());
  ASSERT_TRUE(tormalin::ComposeStatusPath(path, ""));
  EXPECT_STREQ(path, (Dir + ".log").c_str());
  ASSERT_TRUE(tormalin::ComposeDocumentPath(path, "s17", "report.doc"));
  EXPECT_STREQ(path, (Dir + "s17.report.doc").c_str());
  ASSERT_TRUE(tormalin::ComposeDocumentPath(path, "", "a"));
  EXPECT_STREQ(path, (Dir + ".a").c_str());
  tormalin::ComposeActivityLogPath(path);
  EXPECT_STREQ(path, (Dir + "Tormalin.log").c_str());
  EXPECT_EQ(std::strlen(path), 26u);
}

TEST(FileNames, ThatDoNotFitAreLeftEmptyNeverCut) {
  struct Case {
    std::size_t session, title;
    bool fits;
  };
  // A status name fits up to a 236-character session, a document name up to
  // 239 characters of session and title together.
  const Case cases[] = {{236, 0, true}, {237, 0, false}, {1200, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    char path[255];
    std::memset(path, 'x', sizeof(path));
    std::string session(c.session, 's');
    EXPECT_EQ(tormalin::ComposeStatusPath(path, session.c_str()), c.fits);
    EXPECT_STREQ(path, c.fits ? (Dir + session + ".log").c_str() : "");
  }
  const Case documents[] = {{100, 139, true}, {100, 140, false}, {0, 239, true}, {239, 1, false}, {0, 2000, false}};
  for (const Case& c : documents) {
    SCOPED_TRACE(std::to_string(c.session) + "+" + std::to_string(c.title));
    char path[255];
    std::memset(path, 'x', sizeof(path));
    std::string session(c.session, 's'), title(c.title, 't');
    EXPECT_EQ(tormalin::ComposeDocumentPath(path, session.c_str(), title.c_str()), c.fits);
    EXPECT_STREQ(path, c.fits ? (Dir + session + "." + title).c_str() : "");
  }
}

// A document's name is one that Windows can hold and never a status file
// (which is "<session>.log", also the activity log for session "Tormalin"):
// what the title holds beyond that stays as it came.
TEST(FileNames, DocumentNamesAreNoStatusFileAndHoldNoForbiddenByte) {
  struct Case {
    const char* session;
    const char* title;
    const char* stored;  // behind the working directory
  } cases[] = {
      {"s17", "report.doc", "s17.report.doc"},
      {"s17", "re: Q3.txt", "s17.re_ Q3.txt"},
      {"s17", "a?b*c<d>e|f\"g.pdf", "s17.a_b_c_d_e_f_g.pdf"},
      {"s17", "tab\there\x01\x1f.txt", "s17.tab_here__.txt"},
      {"s17", "x.txt::$DATA", "s17.x.txt__$DATA"},
      {"s17", "\xe9t\xe9 100%.pdf", "s17.\xe9t\xe9 100%.pdf"},  // 8-bit text is a name
      {"a", "x.log", "a.x_log"},  // else session a.x's status file
      {"a", "x.LoG", "a.x_LoG"},
      {"a", "log.log", "a.log_log"},
      {"a", "x.log.", "a.x_log."},  // Windows drops the trailing dots and spaces
      {"a", "x.log . .", "a.x_log . ."},
      {"a.log", "", "a_log."},  // an untitled part of session "a.log"
      {"", "Tormalin.log", ".Tormalin_log"},
      {"a", "catalog", "a.catalog"},
      {"a", "x.logs", "a.x.logs"},
      {"a", "x.lo", "a.x.lo"},
      {"a", "x.blog", "a.x.blog"},
      {"a", "", "a."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " + " + c.title);
    char path[255];
    ASSERT_TRUE(tormalin::ComposeDocumentPath(path, c.session, c.title));
    EXPECT_STREQ(path, (Dir + c.stored).c_str());
    // The mends keep the length: a title that fits stays whole.
    EXPECT_EQ(std::strlen(path), Dir.size() + std::strlen(c.session) + 1 + std::strlen(c.title));
  }
}

TEST(UploadRecord, IsAlways48BytesOfZeroPaddedUnsignedCounts) {
  struct Case {
    DWORD total, received;
    const char* record;
  };
  const Case cases[] = {
      {0, 0, "upload\n00000000000000000000\n00000000000000000000"},
      {900, 900, "upload\n00000000000000000900\n00000000000000000900"},
      {2147483647u, 1u, "upload\n00000000002147483647\n00000000000000000001"},
      {2147483648u, 4294967295u, "upload\n00000000002147483648\n00000000004294967295"},
  };
  for (const Case& c : cases) {
    char record[tormalin::UploadRecordLength + 1];
    std::memset(record, 'x', sizeof(record));
    tormalin::FormatUploadRecord(record, c.total, c.received);
    EXPECT_EQ(std::string(record, sizeof(record)), std::string(c.record) + '\0');
  }
}

}  // namespace
