// The upload receiver against real files in a drive C of the test's own, fed
// by a fake host in chosen chunk sizes, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "platform/win32.h"
#include "status/status_files.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_folder.h"
#include "tests/upload/fake_host.h"
#include "upload/upload_receiver.h"

namespace {

namespace fs = std::filesystem;
using tormalin::UploadReceiver;
using tormalin::testing::Call;
using tormalin::testing::FakeHost;
using tormalin::testing::FilePartHeader;
using tormalin::testing::FormBody;

std::string Record(DWORD total, DWORD received) {
  char record[tormalin::UploadRecordLength + 1];
  tormalin::FormatUploadRecord(record, total, received);
  return record;
}

// A file with every byte value, CR LF and near-delimiters in it (a sender
// chooses a boundary that its content does not hold).
std::string TrickyFile() {
  std::string file = "%PDF\r\n--XyQ-not-quite\r\n-\r\n--Xy\r\r\n--";
  for (int i = 0; i < 256; ++i) file += static_cast<char>(i);
  file += "\r\n\r\n\r\n--X";
  return file;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  LONG code = -1;
  std::string documentPath, title, uploadName;
  bool documentExists = false, statusExists = false;
  std::string document, status;
  unsigned records = 0;  // progress records written
};

class Upload : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(driveC.path().empty());
    drive = driveC.path();
    fs::create_directories(Dir());
  }

  fs::path Dir() const { return fs::path(drive) / "winnt" / "temp"; }
  static fs::path Local(const std::string& windowsPath, const fs::path& dir) {
    return dir / windowsPath.substr(sizeof(tormalin::WorkingDirectory) - 1);
  }

  // Runs one upload; reads the files before the receiver's destruction
  // removes the status file.
  Outcome Run(FakeHost& host, const char* session = "s17") {
    Outcome out;
    tormalin::testing::ClearFaults();
    UploadReceiver receiver(host.Request(), session);
    out.code = receiver.GetUploadError();
    out.documentPath = receiver.GetDocumentPath();
    out.title = receiver.GetTitle();
    out.uploadName = receiver.UploadName;
    out.records = tormalin::testing::CallCount(Call::SetFilePointer);
    if (!out.documentPath.empty()) {
      fs::path doc = Local(out.documentPath, Dir());
      out.documentExists = fs::exists(doc);
      if (out.documentExists) out.document = Slurp(doc);
    }
    fs::path status = Dir() / (std::string(session) + ".log");
    out.statusExists = fs::exists(status);
    if (out.statusExists) out.status = Slurp(status);
    return out;
  }

  tormalin::testing::VirtualClockScope clock;
  tormalin::testing::FaultScope faults;
  tormalin::testsupport::TempDriveC driveC{"tormalin-upload-"};
  std::string drive;
};

// The receiver's shape: how the body is read, what is written, what is
// recorded, for the body sizes and chunkings that matter.
TEST_F(Upload, ReadsWritesAndRecordsAsTheBodyArrives) {
  const std::string small = FormBody("XyZ", "report.doc", "hello fax");
  const std::string big = FormBody("XyZ", "big.bin", std::string(2 * 8192 + 100 - FormBody("XyZ", "big.bin", "").size(), 'b'));
  ASSERT_EQ(big.size(), 2u * 8192 + 100);
  const std::string header = FilePartHeader("XyZ", "report.doc");
  struct Case {
    const char* what;
    std::string body;
    DWORD preload;
    std::vector<DWORD> asked;
    unsigned records;
  } cases[] = {
      {"wholly preloaded", small, static_cast<DWORD>(small.size()), {}, 1},
      {"nothing preloaded", small, 0, {static_cast<DWORD>(small.size())}, 1},
      {"2 x 8192 + 100", big, 0, {8192, 8192, 100}, 3},
      {"preload past 8192", big, 9000, {static_cast<DWORD>(big.size() - 9000)}, 2},
      {"header ends the preload", small, static_cast<DWORD>(header.size()),
       {static_cast<DWORD>(small.size() - header.size())}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    host.body = c.body;
    host.preload = c.preload;
    Outcome out = Run(host);
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(host.asked, c.asked);
    EXPECT_EQ(out.records, c.records);
    const DWORD total = static_cast<DWORD>(c.body.size());
    EXPECT_EQ(out.status, Record(total, total));
    const std::string expected = c.body.substr(c.body.find("\r\n\r\n") + 4, c.body.rfind("\r\n--XyZ--") - c.body.find("\r\n\r\n") - 4);
    EXPECT_EQ(out.document, expected);
  }
}

// Every read asks for the body's rest, at most 8192 bytes, from the first
// byte behind the preload on, and the host's reads are taken as they come.
void ExpectReadsOfTheRestUpTo8192(const FakeHost& host) {
  std::size_t received = host.preload < host.body.size() ? host.preload : host.body.size();
  ASSERT_EQ(host.asked.size(), host.delivered.size());
  for (std::size_t i = 0; i < host.asked.size(); ++i) {
    ASSERT_EQ(host.asked[i], std::min<std::size_t>(host.body.size() - received, 8192)) << "read " << i;
    received += host.delivered[i];
  }
  EXPECT_EQ(received, host.body.size());
}

// Whatever the preload, the part's place and the bytes held back for the
// delimiter, reads are of the rest up to 8192 bytes, each chunk from the one
// where the first part header ends on gives one block and one record, and
// the document is the file.
TEST_F(Upload, ReadsAskForTheRestUpTo8192WhateverThePreload) {
  std::string lines;
  while (lines.size() < 40000) lines += "%PDF stream\r\n";  // a CR LF ends many chunks
  const std::string field = "--XyZ\r\nContent-Disposition: form-data; name=\"fax\"\r\n\r\n0123\r\n";
  const std::string document = std::string(2 * 8192 + 100, 'd');
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"binary", FormBody("XyZ", "a.bin", std::string(40000, 'b'))},
      {"text lines", FormBody("XyZ", "a.txt", lines)},
      {"behind a text field", field + FormBody("XyZ", "a.txt", lines)},
      {"document of 2 x 8192 + 100", FormBody("XyZ", "a.bin", document)},
  };
  for (const auto& c : cases) {
    for (DWORD preload : {0u, 100u, 5000u, 48u << 10}) {
      SCOPED_TRACE(std::string(c.what) + ", preload " + std::to_string(preload));
      FakeHost host;
      host.body = c.body;
      host.preload = preload;
      Outcome out = Run(host);
      ASSERT_EQ(out.code, 0);
      const std::size_t contentStart = c.body.find("\r\n\r\n", c.body.find("filename=")) + 4;
      const std::size_t contentEnd = c.body.rfind("\r\n--XyZ--");
      EXPECT_TRUE(out.document == c.body.substr(contentStart, contentEnd - contentStart));
      ExpectReadsOfTheRestUpTo8192(host);
      const std::size_t firstHeaderEnd = c.body.find("\r\n\r\n") + 4;
      std::size_t chunkEnd = std::min<std::size_t>(preload, c.body.size());
      unsigned blocks = chunkEnd >= firstHeaderEnd && preload > 0 ? 1 : 0;
      for (DWORD n : host.delivered) {
        chunkEnd += n;
        if (chunkEnd >= firstHeaderEnd) ++blocks;
      }
      EXPECT_EQ(out.records, blocks);
    }
  }
}

TEST_F(Upload, EmptyFilesAndEdgesOfTheHeader) {
  struct Case {
    const char* what;
    std::string body;
    DWORD preload;
    std::string document;
    unsigned records;
  } cases[] = {
      {"empty posted file, one record after the empty block", FormBody("XyZ", "e.txt", ""), 0, "", 1},
      {"tiny document all in the first chunk", FormBody("XyZ", "t.txt", "ab"), 1 << 20, "ab", 1},
      // The header closes the only chunk: the file is created empty, the
      // status file emptied, no record written.
      {"header end closes the body", FilePartHeader("XyZ", "h.txt"), 1 << 20, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    host.body = c.body;
    host.preload = c.preload;
    Outcome out = Run(host);
    EXPECT_EQ(out.code, 0);
    EXPECT_TRUE(out.documentExists);
    EXPECT_EQ(out.document, c.document);
    EXPECT_EQ(out.records, c.records);
    EXPECT_TRUE(out.statusExists);
    if (c.records == 0) {
      EXPECT_EQ(out.status, "");
    }
  }
}

TEST_F(Upload, FailuresEndWithTheirCodes) {
  const std::string body = FormBody("XyZ", "r.pdf", std::string(20000, 'x'));
  struct Case {
    const char* what;
    std::string body;
    std::string contentType;
    int failingRead, emptyRead;
    LONG code;
    bool pathsSet;
  } cases[] = {
      {"empty body", "", "multipart/form-data; boundary=XyZ", -1, -1, 4, false},
      {"no header end", "--XyZ\r\nContent-Disposition: form-data\r\n\r", "multipart/form-data; boundary=XyZ", -1, -1, 4,
       false},
      {"read fails in the header", body, "multipart/form-data; boundary=XyZ", 0, -1, 4, false},
      {"no boundary", body, "multipart/form-data", -1, -1, 5, true},
      {"empty boundary", body, "multipart/form-data; boundary=\"\"; x=1", -1, -1, 5, true},
      {"unclosed quote", body, "multipart/form-data; boundary=\"XyZ", -1, -1, 5, true},
      {"boundary only inside another parameter", body, "multipart/form-data; xboundary=XyZ", -1, -1, 5, true},
      {"read fails half-way", body, "multipart/form-data; boundary=XyZ", 1, -1, 6, true},
      {"client gone: empty read", body, "multipart/form-data; boundary=XyZ", -1, 1, 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    host.body = c.body;
    host.contentType = c.contentType;
    host.preload = c.failingRead == 0 ? 0 : 100;
    host.failingRead = c.failingRead;
    host.emptyRead = c.emptyRead;
    Outcome out = Run(host);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(!out.documentPath.empty(), c.pathsSet);
    if (c.code == 4 || c.code == 5) {
      EXPECT_FALSE(out.documentExists);
      EXPECT_FALSE(out.statusExists);
    }
    if (c.code == 6) {
      // The first read's block reached the file, and its record stands.
      EXPECT_EQ(host.asked.size(), 2u);
      const std::size_t headerEnd = body.find("\r\n\r\n") + 4;
      EXPECT_EQ(out.document, body.substr(headerEnd, 100 + 8192 - headerEnd));
      EXPECT_EQ(out.status, Record(static_cast<DWORD>(body.size()), 100 + 8192));
    }
  }
}

TEST_F(Upload, PlatformFailuresWhileSaving) {
  const std::string body = FormBody("XyZ", "r.pdf", std::string(20000, 'x'));
  FakeHost host;
  host.body = body;
  host.preload = 100;

  {  // The preloaded data cannot be copied.
    tormalin::testing::FailNthCall(Call::LocalAlloc, 1, ERROR_NOT_ENOUGH_MEMORY);
    UploadReceiver r(host.Request(), "s17");
    EXPECT_EQ(r.GetUploadError(), 1);
    EXPECT_STREQ(r.GetDocumentPath(), "");
    EXPECT_EQ(tormalin::testing::CallCount(Call::CreateFileA), 0u);
  }
  {  // No memory for the second chunk read while saving.
    tormalin::testing::ClearFaults();
    tormalin::testing::FailNthCall(Call::LocalAlloc, 3, ERROR_NOT_ENOUGH_MEMORY);
    UploadReceiver r(host.Request(), "s17");
    EXPECT_EQ(r.GetUploadError(), 1);
    EXPECT_EQ(Slurp(Dir() / "s17.r.pdf").size(), 100 + 8192 - (body.find("\r\n\r\n") + 4));
  }
  {  // A block cannot be written.
    tormalin::testing::ClearFaults();
    tormalin::testing::FailCallsOnPath(Call::WriteFile, "c:\\winnt\\temp\\s17.r.pdf", ERROR_DISK_FULL);
    UploadReceiver r(host.Request(), "s17");
    EXPECT_EQ(r.GetUploadError(), 2);
    EXPECT_EQ(host.asked.size(), 1u);  // saving stopped at the first block
    EXPECT_EQ(Slurp(Dir() / "s17.r.pdf"), "");
  }
  {  // The document file is held by another writer; the status file is left alone.
    tormalin::testing::ClearFaults();
    std::ofstream(Dir() / "s17.log") << "quit\nBye from faxserver";
    HANDLE other = CreateFileA("c:\\winnt\\temp\\s17.r.pdf", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    {
      UploadReceiver r(host.Request(), "s17");
      EXPECT_EQ(r.GetUploadError(), 3);
      EXPECT_EQ(Slurp(Dir() / "s17.log"), "quit\nBye from faxserver");
    }
    CloseHandle(other);
  }
  {  // The last gathered bytes cannot be written when the document closes:
     // the document is not whole.
    tormalin::testing::ClearFaults();
    tormalin::testing::FailCallsOnPath(Call::WriteOut, "c:\\winnt\\temp\\s17.r.pdf", ERROR_GEN_FAILURE);
    UploadReceiver r(host.Request(), "s17");
    EXPECT_EQ(r.GetUploadError(), 2);
    EXPECT_LT(Slurp(Dir() / "s17.r.pdf").size(), 20000u);
  }
  {  // A failed seek in the status file: no record lands behind the one before.
    tormalin::testing::ClearFaults();
    tormalin::testing::FailNthCall(Call::SetFilePointer, 2, ERROR_NEGATIVE_SEEK);
    UploadReceiver r(host.Request(), "s17");
    EXPECT_EQ(r.GetUploadError(), 0);
    EXPECT_EQ(Slurp(Dir() / "s17.log"), Record(static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size())));
  }
  {  // No status file: the document is written all the same.
    tormalin::testing::ClearFaults();
    tormalin::testing::FailCallsOnPath(Call::CreateFileA, "c:\\winnt\\temp\\s17.log", ERROR_ACCESS_DENIED);
    UploadReceiver r(host.Request(), "s17");
    EXPECT_EQ(r.GetUploadError(), 0);
    EXPECT_EQ(Slurp(Dir() / "s17.r.pdf"), std::string(20000, 'x'));
  }
}

// A disk that fills while the document is written: the WriteFile that does
// not fit fails, so the upload ends with code 2, the document file holds
// every block written before, whole, and the status file the record of the
// last of them. Once with the platform's fault injection, once on a real
// full disk (a tmpfs of 1 MiB).
std::string FullDiskReport(const std::string& body, LONG code, const fs::path& dir) {
  const std::string document = Slurp(dir / "s17.big.bin");
  const std::string status = Slurp(dir / "s17.log");
  const std::size_t contentStart = body.find("\r\n\r\n") + 4;
  const DWORD total = static_cast<DWORD>(body.size());
  std::string report = "code " + std::to_string(code);
  if (document.empty() || document.size() > (1u << 20)) report += ", document of " + std::to_string(document.size());
  if (document != body.substr(contentStart, document.size())) report += ", document is no prefix of the file";
  if (status != Record(total, static_cast<DWORD>(contentStart + document.size())))
    report += ", status " + status + " after " + std::to_string(document.size()) + " bytes";
  return report;
}

TEST_F(Upload, FullDiskEndsWithCode2KeepingEveryBlockBefore) {
  const std::string body = FormBody("XyZ", "big.bin", std::string(2 << 20, 'b'));
  {
    SCOPED_TRACE("injected: the second reservation finds the disk full");
    FakeHost host;
    host.body = body;
    tormalin::testing::ClearFaults();
    tormalin::testing::FailNthCall(Call::ReserveSpace, 2, ERROR_DISK_FULL, true);
    UploadReceiver receiver(host.Request(), "s17");
    EXPECT_EQ(FullDiskReport(body, receiver.GetUploadError(), Dir()), "code 2");
    EXPECT_LT(host.asked.size(), body.size() / 8192);
  }
  auto run = tormalin::testsupport::OnSmallTmpfs(1 << 20, [&](const fs::path& folder) {
    fs::create_directories(folder / "winnt" / "temp");
    setenv("TORMALIN_DRIVE_C", folder.c_str(), 1);
    FakeHost host;
    host.body = body;
    host.preload = 48 << 10;
    UploadReceiver receiver(host.Request(), "s17");
    return FullDiskReport(body, receiver.GetUploadError(), folder / "winnt" / "temp");
  });
  if (!run.report) GTEST_SKIP() << "no tmpfs here: " << run.whyNot;
  EXPECT_EQ(*run.report, "code 2");
}

// Every split of the body into a preloaded part and the rest, and a
// chunking into a few bytes at a time, for bodies whose ends are hard to
// find: the stored document is the file, byte for byte.
TEST_F(Upload, DocumentIsExactlyTheFileForEverySplit) {
  const std::string file = TrickyFile();
  const std::string header = FilePartHeader("XyZ", "doc.pdf");
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
  } cases[] = {
      {"closing line with CR LF", "multipart/form-data; boundary=XyZ", header + file + "\r\n--XyZ--\r\n"},
      {"closing line without CR LF", "multipart/form-data; boundary=XyZ", header + file + "\r\n--XyZ--"},
      {"epilogue", "multipart/form-data; boundary=XyZ", header + file + "\r\n--XyZ--\r\nepilogue\r\n--XyZ\r\n\r\n"},
      {"a further part", "multipart/form-data; boundary=XyZ",
       header + file + "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"; filename=\"b.txt\"\r\n\r\nBBB\r\n--XyZ--\r\n"},
      {"parameter behind the boundary", "multipart/form-data; boundary=XyZ; charset=utf-8",
       header + file + "\r\n--XyZ--\r\n"},
      {"quoted boundary, name in capitals", "multipart/form-data; BOUNDARY=\"XyZ\"", header + file + "\r\n--XyZ--\r\n"},
      {"no closing delimiter at all", "multipart/form-data; boundary=XyZ", header + file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (DWORD split = 0; split <= c.body.size(); ++split) {
      FakeHost host;
      host.body = c.body;
      host.contentType = c.contentType;
      host.preload = split;
      Outcome out = Run(host);
      ASSERT_EQ(out.code, 0) << "split " << split;
      ASSERT_EQ(out.document, file) << "split " << split;
      ASSERT_EQ(out.title, "doc.pdf");
      ExpectReadsOfTheRestUpTo8192(host);
    }
    for (DWORD step = 1; step <= 7; ++step) {
      FakeHost host;
      host.body = c.body;
      host.contentType = c.contentType;
      host.deliveries = {step};
      Outcome out = Run(host);
      ASSERT_EQ(out.document, file) << "step " << step;
      ExpectReadsOfTheRestUpTo8192(host);
      EXPECT_EQ(out.status, Record(static_cast<DWORD>(c.body.size()), static_cast<DWORD>(c.body.size())));
    }
  }
}

// Which part is the document, and the name it is stored under.
TEST_F(Upload, ChoosesTheFilePartAndItsName) {
  const std::string field = "--XyZ\r\nContent-Disposition: form-data; name=\"Faxno\"\r\n\r\n0123\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::string document, title, documentName;
    std::vector<std::string> absent;  // files that must not be left behind
  } cases[] = {
      {"text field in front of the file", field + FormBody("XyZ", "a.txt", "file!"), "file!", "a.txt", "s17.a.txt",
       {"s17."}},
      {"two text fields in front", field + field + FormBody("XyZ", "a.txt", "file!"), "file!", "a.txt", "s17.a.txt",
       {"s17."}},
      {"no part names a file: the first", field + "--XyZ\r\n\r\nsecond\r\n--XyZ--\r\n", "0123", "", "s17.", {}},
      {"folders with backslashes", FormBody("XyZ", "C:\\Docs\\report.doc", "r"), "r", "report.doc", "s17.report.doc", {}},
      {"folders with slashes", FormBody("XyZ", "docs/report.doc", "r"), "r", "report.doc", "s17.report.doc", {}},
      {"no filename", "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nr\r\n--XyZ--\r\n", "r", "", "s17.", {}},
      {"empty filename", FormBody("XyZ", "", "r"), "r", "", "s17.", {}},
      {"filename in the content is no name", "--XyZ\r\n\r\nfilename=\"x.txt\"\r\n--XyZ--", "filename=\"x.txt\"", "",
       "s17.", {}},
      {"unclosed quote", "--XyZ\r\nContent-Disposition: form-data; filename=\"a.txt\r\n\r\nr\r\n--XyZ--", "r", "",
       "s17.", {}},
      {"title log keeps apart from the status file", FormBody("XyZ", "x/LoG", "doc"), "doc", "LoG", "s17._LoG", {}},
      {"a title in .log is no other session's status file", FormBody("XyZ", "x.LOG", "doc"), "doc", "x.LOG",
       "s17.x_LOG", {"s17.x.LOG"}},
      {"a colon names no stream", FormBody("XyZ", "re: Q3.txt", "doc"), "doc", "re: Q3.txt", "s17.re_ Q3.txt",
       {"s17.re"}},
      {"bytes Windows names cannot hold", FormBody("XyZ", "a?b*<c>|\x01.pdf", "doc"), "doc", "a?b*<c>|\x01.pdf",
       "s17.a_b__c___.pdf", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (DWORD step : {1u, 5u, 8192u}) {
      FakeHost host;
      host.body = c.body;
      host.deliveries = {step};
      Outcome out = Run(host);
      EXPECT_EQ(out.code, 0);
      EXPECT_EQ(out.document, c.document);
      EXPECT_EQ(out.title, c.title);
      EXPECT_EQ(out.documentPath, std::string(tormalin::WorkingDirectory) + c.documentName);
      for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(Dir() / name)) << name;
      fs::remove(Local(out.documentPath, Dir()));
    }
  }
  // Session s17.x's status file is not the document of s17's "x.log".
  std::ofstream(Dir() / "s17.x.log") << "quit\nBye from faxserver";
  {
    FakeHost host;
    host.body = FormBody("XyZ", "x.log", "doc");
    Outcome out = Run(host);
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(Slurp(Dir() / "s17.x.log"), "quit\nBye from faxserver");
    fs::remove(Local(out.documentPath, Dir()));
    fs::remove(Dir() / "s17.x.log");
  }
  // "log": the progress records stay in the status file, apart from the document.
  FakeHost host;
  host.body = FormBody("XyZ", "log", std::string(9000, 'd'));
  Outcome out = Run(host);
  EXPECT_EQ(out.document, std::string(9000, 'd'));
  EXPECT_EQ(out.status, Record(static_cast<DWORD>(host.body.size()), static_cast<DWORD>(host.body.size())));
}

TEST_F(Upload, NamesThatDoNotFitAreShortenedKeepingTheExtension) {
  const std::string stem(300, 'n');
  struct Case {
    const char* what;
    std::string name, session;
    std::size_t titleLength;
  } cases[] = {
      {"client name of 300 characters", "C:\\folder\\" + stem + ".pdf", "s17", 254 - 14 - 3 - 1},
      {"title of 200 in a long folder name", std::string(100, 'f') + "\\" + std::string(196, 't') + ".pdf", "s17", 200},
      {"document path over 254", std::string(200, 't') + ".pdf", std::string(100, 'S'), 254 - 14 - 100 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    host.body = FormBody("XyZ", c.name, "content") ;
    host.deliveries = {7};
    Outcome out = Run(host, c.session.c_str());
    EXPECT_EQ(out.code, 0);
    EXPECT_LE(out.uploadName.size(), 254u);
    EXPECT_EQ(out.uploadName.substr(out.uploadName.size() - 4), ".pdf");
    EXPECT_LE(out.documentPath.size(), 254u);
    EXPECT_EQ(out.documentPath.substr(out.documentPath.size() - 4), ".pdf");
    EXPECT_EQ(out.documentPath.size() - 14 - c.session.size() - 1, c.titleLength);
    EXPECT_EQ(out.document, "content");
    fs::remove(Local(out.documentPath, Dir()));
  }
}

// Code 7 is recorded by destruction, after which nobody reads it: the test
// reads the record's storage once destruction has run.
template <class Before>
LONG CodeAfterDestruction(FakeHost& host, Before before) {
  alignas(UploadReceiver) unsigned char storage[sizeof(UploadReceiver)];
  auto* receiver = new (storage) UploadReceiver(host.Request(), "s17");
  const auto offset = reinterpret_cast<unsigned char*>(&receiver->UploadError) - storage;
  before(*receiver);
  receiver->~UploadReceiver();
  LONG code;
  std::memcpy(&code, storage + offset, sizeof(code));
  return code;
}

// Destruction on the virtual clock: what it waits for, and when it gives up.
TEST_F(Upload, DestructionDeletesTheStatusFileWithoutWaitingInVain) {
  namespace t = tormalin::testing;
  FakeHost host;
  host.body = FormBody("XyZ", "a.txt", "abc");
  FakeHost empty;  // no header: StatusPath stays empty
  HANDLE reader = INVALID_HANDLE_VALUE;
  struct Case {
    const char* what;
    FakeHost* host;
    std::function<void(UploadReceiver&)> before;
    LONG code;
    unsigned deletes;
  } cases[] = {
      {"deleted at the first attempt", &host, [](UploadReceiver&) {}, 0, 1},
      {"already gone (the fax job deleted it)", &host,
       [&](UploadReceiver&) { fs::remove(Dir() / "s17.log"); }, 0, 1},
      {"empty StatusPath: not tried", &empty, [](UploadReceiver& r) { EXPECT_STREQ(r.StatusPath, ""); }, 4, 0},
      {"held open without shared deletion: code 7 after 5000 ms", &host,
       [&](UploadReceiver&) {
         reader = CreateFileA("c:\\winnt\\temp\\s17.log", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
         ASSERT_NE(reader, INVALID_HANDLE_VALUE);
       },
       7, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    LONG code = CodeAfterDestruction(*c.host, [&](UploadReceiver& r) {
      c.before(r);
      t::ClearFaults();
      t::UseVirtualClock(true);  // forget earlier sleeps
    });
    EXPECT_EQ(code, c.code);
    const auto sleeps = t::SleepCalls();
    if (c.code == 7) {
      const DWORD waited = t::VirtualTicks() - 0x10000;  // the clock restarted just before
      EXPECT_GT(waited, 5000u);
      EXPECT_LE(waited, 5100u);
      EXPECT_GT(t::CallCount(Call::DeleteFileA), 40u);
      EXPECT_FALSE(sleeps.empty());
      for (DWORD s : sleeps) EXPECT_EQ(s, 100u);
      CloseHandle(reader);
      EXPECT_TRUE(fs::exists(Dir() / "s17.log"));
    } else {
      EXPECT_EQ(t::CallCount(Call::DeleteFileA), c.deletes);
      EXPECT_TRUE(sleeps.empty());
      EXPECT_FALSE(fs::exists(Dir() / "s17.log"));
    }
  }
}

}  // namespace
