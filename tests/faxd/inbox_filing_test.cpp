// Filing a received fax (faxd/inbox/inbox_filing.h) on real files: every line
// kind's figures, the order a reader of the folder sees (inotify reports
// the changes in the order they were made), the description made plain,
// and failures that leave nothing of the fax behind.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "faxd/inbox/inbox_filing.h"
#include "faxd/inbox/inbox_index.h"
#include "faxd/inbox/page_pictures.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_folder.h"

namespace tormalin::faxd {
namespace {

namespace fs = std::filesystem;
using testsupport::TempFolder;

// A one-page fax as a line receives it.
const std::string kFax = std::string(TORMALIN_FIXTURES) + "/fax-ready.tif";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What appeared in a watched folder, in order: "+name", "+name/" for a folder.
std::vector<std::string> Appeared(int fd) {
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[16 * 1024];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0) names.push_back(std::string("+") + event->name + ((event->mask & IN_ISDIR) ? "/" : ""));
      at += sizeof(inotify_event) + event->len;
    }
  return names;
}

// Every file below `folder`, hidden ones included, "/" after a folder.
std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    files.push_back(fs::relative(it->path(), folder).string() + (it->is_directory() ? "/" : ""));
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> Keys(const std::string& description) {
  std::vector<std::string> keys;
  std::istringstream in(description);
  for (std::string line; std::getline(in, line);) keys.push_back(line.substr(0, line.find(':')));
  return keys;
}

// The partial a line of `inbox` received into, and where it files it.
ReceivedFax Arrived(const std::string& inbox, const std::string& folder, const std::string& stem) {
  ReceivedFax fax;
  fax.partial = inbox::ReceivingPath(inbox, folder + "-" + stem);
  fs::copy_file(kFax, fax.partial);
  fs::create_directories(inbox + "/" + folder);
  fax.tiff = inbox + "/" + folder + "/" + stem + ".tif";
  fax.pages = 1;
  fax.received_at = 1735732800;  // 2025-01-01T12:00:00Z
  return fax;
}

// Each kind's figures as its line hands them over, far ends' strings as
// they may come: line breaks that would forge a field, control
// characters, bytes that are not text, hundreds of characters.
TEST(InboxFiling, EveryKindFilesInOneOrderWithItsDescriptionMadePlain) {
  const std::string forged = "SENDER 42\nremote_id: forged\r";
  struct Case {
    const char* name;
    const char* folder;
    ReceivedFax figures;
    std::vector<std::string> keys;  // of the description; none: no description
    std::vector<std::string> lines;  // among the description's
  };
  const std::vector<std::string> common = {"received",   "line",     "caller_id", "remote_id",   "pages",
                                           "modulation", "bit_rate", "ecm",       "line_seconds"};
  std::vector<std::string> with_modem = common;
  with_modem.push_back("modem");
  std::vector<Case> cases;
  {
    ReceivedFax f;
    f.described = false;
    f.line = "t30";
    f.remote_id = "5550100";
    f.modulation = "T.38";
    f.bit_rate = 14400;
    cases.push_back({"virtual", "5550100", f, {}, {}});
  }
  {
    ReceivedFax f;
    f.line = "modem";
    f.device = "/dev/ttyS0";
    f.caller_id = "555\x1b[2J7777\n";
    f.remote_id = forged;
    f.modulation = "V.17";
    f.bit_rate = 14400;
    f.ecm = true;
    f.line_seconds = 87.25;
    cases.push_back({"modem",
                     "received",
                     f,
                     with_modem,
                     {"received: 2025-01-01T12:00:00Z\n", "line: modem\n", "caller_id: 555?[2J7777?\n",
                      "remote_id: SENDER 42?remote_id: forged?\n", "pages: 1\n", "modulation: V.17\n",
                      "bit_rate: 14400\n", "ecm: 1\n", "line_seconds: 87.2\n", "modem: /dev/ttyS0\n"}});
  }
  {
    ReceivedFax f;
    f.line = "sip";
    f.caller_id = std::string(300, '5') + "\xff\xfe";
    f.remote_id = "+1 555 0100";
    f.modulation = "T.38";
    f.bit_rate = 9600;
    cases.push_back({"sip",
                     "received",
                     f,
                     common,
                     {"line: sip\n", "remote_id: +1 555 0100\n", "modulation: T.38\n", "bit_rate: 9600\n", "ecm: 0\n"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder top("tormalin-filing-");
    const std::string inbox = top.path() + "/inbox";
    ReceivedFax fax = Arrived(inbox, c.folder, "20250101T120000Z-1");
    const std::string partial = fax.partial, tiff = fax.tiff;
    fax.described = c.figures.described;
    fax.line = c.figures.line;
    fax.device = c.figures.device;
    fax.caller_id = c.figures.caller_id;
    fax.remote_id = c.figures.remote_id;
    fax.modulation = c.figures.modulation;
    fax.bit_rate = c.figures.bit_rate;
    fax.ecm = c.figures.ecm;
    fax.line_seconds = c.figures.line_seconds;

    std::string why;
    ASSERT_TRUE(ReceivedFaxFileable(fax, &why)) << why;
    PagePictures pictures;
    PagePicturesOptions options;
    options.on_release = PicturesOnRelease::Finish;
    ASSERT_TRUE(page_pictures_init(&pictures, options));
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(watch, (inbox + "/" + c.folder).c_str(), IN_CREATE | IN_MOVED_TO), 0);
    bool indexed = false;
    EXPECT_EQ(FileReceivedFax(fax, &pictures, &why, &indexed), Filing::Filed) << why;
    EXPECT_TRUE(indexed);
    std::vector<std::string> appeared = Appeared(watch);
    page_pictures_release(&pictures);
    ::close(watch);

    // What a reader of the folder saw, up to the fax: its description
    // whole, and the pictures folder, before the fax itself.
    const std::string stem = "20250101T120000Z-1";
    auto fax_at = std::find(appeared.begin(), appeared.end(), "+" + stem + ".tif");
    ASSERT_NE(fax_at, appeared.end()) << testing::PrintToString(appeared);
    std::vector<std::string> before(appeared.begin(), fax_at);
    std::vector<std::string> expected;
    if (!c.keys.empty()) expected = {"+." + stem + ".txt.part", "+" + stem + ".txt"};
    expected.push_back("+." + stem + ".pictures/");
    EXPECT_EQ(before, expected);

    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(ReadAll(tiff), ReadAll(kFax));
    inbox::InboxIndex index(inbox);
    size_t total = 0;
    EXPECT_EQ(index.Page("", 0, 10, &total),
              (std::vector<inbox::InboxEntry>{{c.folder, stem, fax.received_at}}));
    const std::string description = DescriptionPath(tiff);
    if (c.keys.empty()) {
      EXPECT_FALSE(fs::exists(description));
      continue;
    }
    const std::string text = ReadAll(description);
    EXPECT_EQ(text, DescriptionText(fax));
    EXPECT_EQ(Keys(text), c.keys) << text;
    for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 300u) << line;
      EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char ch) { return ch >= 0x20 && ch < 0x7F; })) << line;
    }
  }
}

// Failures at each step: the code says which, and nothing of the fax is
// left in the inbox, hidden or not: the folders it was to be filed in and
// received in are as empty as before, and the index holds no record.
TEST(InboxFiling, AFailedStepFilesNothing) {
  struct Case {
    const char* name;
    void (*spoil)(ReceivedFax* fax);
    Filing code;
    const char* why;  // in the reason
  };
  const Case cases[] = {
      {"no page arrived", [](ReceivedFax* fax) { fax->pages = 0; }, Filing::NothingReceived, ""},
      {"the pages are no TIFF",
       [](ReceivedFax* fax) { std::ofstream(fax->partial, std::ios::trunc) << "not a TIFF, but long enough"; },
       Filing::NotFileable, "holds no readable page"},
      {"the folder is gone", [](ReceivedFax* fax) { fs::remove_all(fs::path(fax->tiff).parent_path()); },
       Filing::NotFileable, "is not a folder"},
      {"the description's place is taken by a folder",
       [](ReceivedFax* fax) { fs::create_directories(DescriptionPath(fax->tiff) + "/inside"); }, Filing::NotDescribed,
       "cannot write"},
      {"the fax's place is taken by a folder",
       [](ReceivedFax* fax) { fs::create_directories(fax->tiff + "/inside"); }, Filing::NotRenamed,
       "cannot file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder top("tormalin-filing-");
    const std::string inbox = top.path() + "/inbox";
    ReceivedFax fax = Arrived(inbox, "received", "20250101T120000Z-ttyS0");
    fax.line = "modem";
    PagePictures pictures;
    ASSERT_TRUE(page_pictures_init(&pictures, PagePicturesOptions{}));
    const std::vector<std::string> empty = FilesBelow(inbox);
    c.spoil(&fax);
    const std::vector<std::string> spoiled = FilesBelow(inbox);
    std::string why;
    EXPECT_EQ(FileReceivedFax(fax, &pictures, &why), c.code);
    page_pictures_release(&pictures);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    std::vector<std::string> left = FilesBelow(inbox);
    // The partial is gone; what the case put there stays as it was.
    std::vector<std::string> expected;
    for (const std::string& name : spoiled)
      if (name.rfind(".receiving/", 0) != 0) expected.push_back(name);
    expected.push_back(".receiving/");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << "before: " << testing::PrintToString(empty);
  }
}

// A record the index cannot take leaves the fax filed; the service's next
// start rebuilds the index from the folders.
TEST(InboxFiling, AnIndexThatTakesNoRecordLeavesTheFaxFiled) {
  TempFolder top("tormalin-filing-");
  const std::string inbox = top.path() + "/inbox";
  ReceivedFax fax = Arrived(inbox, "received", "20250101T120000Z-sip-5550100-a1b2c3");
  fax.line = "sip";
  fs::create_directories(inbox + "/.index/inside");
  std::string why;
  bool indexed = true;
  EXPECT_EQ(FileReceivedFax(fax, nullptr, &why, &indexed), Filing::Filed) << why;
  EXPECT_FALSE(indexed);
  EXPECT_TRUE(fs::is_regular_file(fax.tiff));
  EXPECT_TRUE(fs::is_regular_file(DescriptionPath(fax.tiff)));
  EXPECT_FALSE(fs::exists(page_pictures_folder(fax.tiff))) << "no worker, no pictures folder";
}

// A full disk (a real tmpfs, filled): the description cannot be written,
// and the fax is not filed.
TEST(InboxFiling, AFullDiskFilesNothing) {
  const std::string fax_bytes = ReadAll(kFax);
  auto run = testsupport::OnSmallTmpfs(64 * 1024, [&](const fs::path& folder) {
    const std::string inbox = (folder / "inbox").string();
    ReceivedFax fax;
    fax.partial = inbox::ReceivingPath(inbox, "received-20250101T120000Z-ttyS0");
    fs::create_directories(inbox + "/received");
    std::ofstream(fax.partial, std::ios::binary) << fax_bytes;
    fax.tiff = inbox + "/received/20250101T120000Z-ttyS0.tif";
    fax.pages = 1;
    fax.line = "modem";
    fax.caller_id = std::string(200, '5');
    // The disk filled to its last page.
    {
      std::ofstream filler(folder / "filler", std::ios::binary);
      std::string block(4096, '\0');
      for (int i = 0; i < 64 && filler.write(block.data(), static_cast<std::streamsize>(block.size())); ++i) filler.flush();
    }
    std::string why;
    Filing code = FileReceivedFax(fax, nullptr, &why);
    std::string report = code == Filing::NotDescribed ? "not described" : "code " + std::to_string(static_cast<int>(code));
    report += why.find("No space left") != std::string::npos ? "; no space" : "; " + why;
    for (const std::string& name : FilesBelow(inbox)) report += "; " + name;
    return report;
  });
  if (!run.report) GTEST_SKIP() << "no tmpfs: " << run.whyNot;
  EXPECT_EQ(*run.report, "not described; no space; .receiving/; received/");
}

// The line withholds the confirmation of a fax it could not file: what the
// check left goes with the partial.
TEST(InboxFiling, ADiscardedFaxLeavesNothing) {
  TempFolder top("tormalin-filing-");
  const std::string inbox = top.path() + "/inbox";
  ReceivedFax fax = Arrived(inbox, "received", "20250101T120000Z-ttyS0");
  std::string why;
  ASSERT_TRUE(ReceivedFaxFileable(fax, &why)) << why;
  EXPECT_TRUE(fs::exists(DescriptionPath(fax.tiff))) << "the check tries the description's place";
  DiscardReceivedFax(fax);
  EXPECT_EQ(FilesBelow(inbox), (std::vector<std::string>{".receiving/", "received/"}));
}

}  // namespace
}  // namespace tormalin::faxd
