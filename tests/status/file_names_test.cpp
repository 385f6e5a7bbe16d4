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
