// The inbox beyond its listing: the two lines kept apart, a cut-off fax
// marked, pages of the list, and deleting one fax with all that is its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/inbox_delete.h"
#include "host/inbox_page.h"
#include "tests/support/temp_folder.h"

namespace tormalin::host {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a file dated ageSeconds back, making its folders first. The time is set last because the
// write itself would renew it.
void Touch(const std::string& path, int ageSeconds = 0, const std::string& text = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
}

TEST(InboxJson, LinesApartCutOffMarkedAndPaged) {
  testsupport::TempFolder inbox("tormalin-inbox-");
  const std::string& in = inbox.path();
  Touch(in + "/5550103/20261218T100000Z-3.tif", 30);
  Touch(in + "/5550103/.20261218T100000Z-3.cut-off", 30, "1 2\n");
  Touch(in + "/5550100/20261218T100100Z-4.tif", 20);
  Touch(in + "/received/20261218T100200Z-5550199.tif", 10);  // came in on a real line
  inbox::InboxIndex index(in);
  index.Rebuild();
  std::string all = InboxJson(index, in);
  EXPECT_EQ(all.find("{\"total\":3,\"offset\":0,"), 0u) << all;
  EXPECT_NE(all.find(R"({"line":"received","cutOff":null,"number":"received")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"({"line":"virtual","cutOff":{"pagesSent":1,"pages":2},"number":"5550103")"), std::string::npos)
      << all;
  EXPECT_NE(all.find(R"({"line":"virtual","cutOff":null,"number":"5550100")"), std::string::npos) << all;
  EXPECT_EQ(all.find(".cut-off"), std::string::npos) << "a mark is no fax: " << all;

  InboxQuery virtualOnly{"virtual", 0, 10};
  std::string v = InboxJson(index, in, virtualOnly);
  EXPECT_EQ(v.find(R"("number":"received")"), std::string::npos) << v;
  EXPECT_EQ(v.find("{\"total\":2,"), 0u) << v;
  InboxQuery second{"virtual", 1, 1};  // the older of the two
  std::string page = InboxJson(index, in, second);
  EXPECT_EQ(page.find("{\"total\":2,\"offset\":1,\"faxes\":[{\"line\":\"virtual\",\"cutOff\":{"), 0u) << page;
  EXPECT_EQ(page.find("5550100"), std::string::npos) << page;
  InboxQuery beyond{"", 9, 5};
  EXPECT_EQ(InboxJson(index, in, beyond), R"({"total":3,"offset":3,"faxes":[]})");
}

// The index as both programs use it: faxes filed by the service, deleted by
// the host, pages read from the end across many chunks of the file.
TEST(InboxIndex, PagesFromTheEndWithDeletionsAndLines) {
  testsupport::TempFolder inbox("tormalin-inbox-");
  inbox::InboxIndex service(inbox.path()), host(inbox.path());
  constexpr int kFaxes = 16000;  // some 600 KiB of records: many chunks
  for (int i = 0; i < kFaxes; ++i)
    ASSERT_TRUE(service.Filed({i % 4 == 0 ? "received" : "5550100", "stem-" + std::to_string(i), 1000 + i}));
  size_t total = 0;
  std::vector<inbox::InboxEntry> page = host.Page("", 0, 3, &total);
  EXPECT_EQ(total, 16000u);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].folder, "5550100");
  EXPECT_EQ(page[0].stem, "stem-15999");
  EXPECT_EQ(page[0].received, 1000 + 15999);
  EXPECT_EQ(page[2].stem, "stem-15997");
  // Deleted faxes leave the pages and the totals; the line's own count.
  ASSERT_TRUE(host.Deleted("5550100", "stem-15998"));
  ASSERT_TRUE(host.Deleted("received", "stem-4"));
  page = host.Page("", 0, 3, &total);
  EXPECT_EQ(total, 15998u);
  EXPECT_EQ(page[1].stem, "stem-15997");
  page = host.Page("received", 3998, 5, &total);
  EXPECT_EQ(total, 3999u);
  ASSERT_EQ(page.size(), 1u) << "the oldest received fax, stem-4 being gone";
  EXPECT_EQ(page[0].stem, "stem-0");
  page = host.Page("virtual", 11990, 100, &total);
  EXPECT_EQ(total, 11999u);
  ASSERT_EQ(page.size(), 9u);
  EXPECT_EQ(page.back().stem, "stem-1");
  EXPECT_TRUE(host.Page("fax", 0, 10, &total).empty());
  EXPECT_EQ(total, 0u) << "no line of that name";
  // A record of the service after the host's: still seen.
  ASSERT_TRUE(service.Filed({"received", "stem-late", 99999}));
  page = host.Page("received", 0, 1, &total);
  EXPECT_EQ(total, 4000u);
  EXPECT_EQ(page[0].stem, "stem-late");
  // Names that are not plain are never recorded.
  EXPECT_FALSE(service.Filed({"../x", "a", 1}));
  EXPECT_FALSE(service.Filed({"received", "a\tb", 1}));
  EXPECT_FALSE(host.Deleted(".hidden", "a"));
}

// At the service's start: partial files of receptions that never ended go,
// and an index that no longer matches the folders (a fax removed by hand,
// deletions noted) is written anew; the host reads the rebuilt file afresh.
TEST(InboxIndex, RebuiltFromTheFoldersWhenItDoesNotMatch) {
  testsupport::TempFolder inbox("tormalin-inbox-");
  const std::string& in = inbox.path();
  Touch(in + "/5550103/20261218T100000Z-3.tif", 30);
  Touch(in + "/5550103/.20261218T100000Z-3.cut-off", 30, "1 2\n");
  Touch(in + "/5550103/.20261218T100500Z-9.part", 5);
  Touch(in + "/received/20261218T100200Z-sip-5550199-abcdef.tif", 10);
  Touch(in + "/received/.20261218T100300Z-sip-5550111-123456.partial.tif", 5);
  inbox::InboxIndex index(in);
  inbox::RebuildReport first = index.Rebuild();
  EXPECT_TRUE(first.rebuilt) << "no index yet";
  EXPECT_EQ(first.faxes, 2u);
  EXPECT_EQ(first.partialsRemoved, 2u);
  EXPECT_FALSE(fs::exists(in + "/5550103/.20261218T100500Z-9.part"));
  EXPECT_TRUE(fs::exists(in + "/5550103/.20261218T100000Z-3.cut-off")) << "a mark is no partial fax";
  EXPECT_FALSE(index.Rebuild().rebuilt) << "it matches";

  inbox::InboxIndex host(in);
  size_t total = 0;
  EXPECT_EQ(host.Page("", 0, 10, &total).size(), 2u);
  fs::remove(in + "/received/20261218T100200Z-sip-5550199-abcdef.tif");  // by hand
  EXPECT_TRUE(index.Rebuild().rebuilt);
  std::vector<inbox::InboxEntry> page = host.Page("", 0, 10, &total);
  EXPECT_EQ(total, 1u);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].stem, "20261218T100000Z-3");

  ASSERT_TRUE(index.Filed({"received", "20261218T100400Z-sip-1-000001", 5}));
  ASSERT_TRUE(host.Deleted("received", "20261218T100400Z-sip-1-000001"));
  EXPECT_TRUE(index.Rebuild().rebuilt) << "deletions are written out";
  EXPECT_EQ(ReadText(index.path()).find("D\t"), std::string::npos);
}

TEST(DeleteInboxFax, TheFaxItsPicturesAndItsMarkOnly) {
  testsupport::TempFolder inbox("tormalin-inbox-");
  const std::string& in = inbox.path();
  for (const char* f : {"/555/20261218T100000Z-5.tif", "/555/20261218T100000Z-5-1.png", "/555/20261218T100000Z-5-12.png",
                        "/555/.20261218T100000Z-5.cut-off", "/555/20261218T100000Z-50.tif",
                        "/555/20261218T100000Z-50-1.png", "/555/20261218T100000Z-5-x.png", "/556/20261218T100000Z-7.tif"})
    Touch(in + f);
  fs::create_directories(in + "/556/.20261218T100000Z-7.pictures");
  fs::create_symlink(in + "/555", in + "/link");
  std::string json;
  struct Case {
    const char* folder;
    const char* stem;
    int status;
  } refused[] = {
      {"555", "../556/20261218T100000Z-7", 400}, {"..", "555", 400},   {"555", ".20261218T100000Z-5", 400},
      {"555", "nothing", 404},                   {"link", "20261218T100000Z-5", 404},
      {"556", "20261218T100000Z-7", 409},  // its pictures are still being made
  };
  for (const Case& c : refused) EXPECT_EQ(DeleteInboxFax(in, c.folder, c.stem, &json), c.status) << c.folder << " " << c.stem;
  inbox::InboxIndex index(in);
  index.Rebuild();
  size_t total = 0;
  index.Page("", 0, 1, &total);
  ASSERT_EQ(total, 3u);
  ASSERT_EQ(DeleteInboxFax(in, "555", "20261218T100000Z-5", &json, &index), 200);
  EXPECT_EQ(json, R"({"deleted":4})");
  index.Page("", 0, 1, &total);
  EXPECT_EQ(total, 2u) << "the deletion is noted in the index";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(in + "/555")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"20261218T100000Z-5-x.png", "20261218T100000Z-50-1.png",
                                            "20261218T100000Z-50.tif"}));
  EXPECT_TRUE(fs::exists(in + "/556/20261218T100000Z-7.tif"));
}

}  // namespace
}  // namespace tormalin::host
