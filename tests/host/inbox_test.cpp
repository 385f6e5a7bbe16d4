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
  // The mark is a hidden file beside the fax, named after its stem. Its "1 2" comes back as
  // pagesSent 1 and pages 2.
  Touch(in + "/5550103/.20261218T100000Z-3.cut-off", 30, "1 2\n");
  Touch(in + "/5550100/20261218T100100Z-4.tif", 20);
  Touch(in + "/received/20261218T100200Z-5550199.tif", 10);  // came in on a real line
  std::string all = InboxJson(in);
  // Position 0 is asked for, so the text has to open the JSON and not merely occur in it.
  EXPECT_EQ(all.find("{\"total\":3,\"offset\":0,"), 0u) << all;
  EXPECT_NE(all.find(R"({"line":"received","cutOff":null,"number":"received")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"({"line":"virtual","cutOff":{"pagesSent":1,"pages":2},"number":"5550103")"), std::string::npos)
      << all;
  EXPECT_NE(all.find(R"({"line":"virtual","cutOff":null,"number":"5550100")"), std::string::npos) << all;
  EXPECT_EQ(all.find(".cut-off"), std::string::npos) << "a mark is no fax: " << all;

  // The fields are line, offset and limit. The total counts what the line filter leaves, before
  // the list is cut into pages, hence 2 here and still 2 for the one-fax page below.
  InboxQuery virtualOnly{"virtual", 0, 10};
  std::string v = InboxJson(in, virtualOnly);
  EXPECT_EQ(v.find(R"("number":"received")"), std::string::npos) << v;
  EXPECT_EQ(v.find("{\"total\":2,"), 0u) << v;
  InboxQuery second{"virtual", 1, 1};  // the older of the two
  std::string page = InboxJson(in, second);
  // Offset 1 skips 5550100, 20 seconds old, and gives 5550103, 30 seconds old, the one with a
  // cut-off mark.
  EXPECT_EQ(page.find("{\"total\":2,\"offset\":1,\"faxes\":[{\"line\":\"virtual\",\"cutOff\":{"), 0u) << page;
  EXPECT_EQ(page.find("5550100"), std::string::npos) << page;
  // An empty line means no filter. An offset past the end is brought back to the total, so 9 is
  // answered as 3.
  InboxQuery beyond{"", 9, 5};
  EXPECT_EQ(InboxJson(in, beyond), R"({"total":3,"offset":3,"faxes":[]})");
}

// Stem 5 must take its own files and leave those of stem 50, and also "5-x.png", whose ending is
// no page number.
TEST(DeleteInboxFax, TheFaxItsPicturesAndItsMarkOnly) {
  testsupport::TempFolder inbox("tormalin-inbox-");
  const std::string& in = inbox.path();
  for (const char* f : {"/555/20261218T100000Z-5.tif", "/555/20261218T100000Z-5-1.png", "/555/20261218T100000Z-5-12.png",
                        "/555/.20261218T100000Z-5.cut-off", "/555/20261218T100000Z-50.tif",
                        "/555/20261218T100000Z-50-1.png", "/555/20261218T100000Z-5-x.png", "/556/20261218T100000Z-7.tif"})
    Touch(in + f);
  fs::create_directories(in + "/556/.20261218T100000Z-7.pictures");
  // Through the link the fax under 555 could be reached by a second name; a linked folder is
  // answered with 404 instead.
  fs::create_symlink(in + "/555", in + "/link");
  std::string json;
  // Names that could lead out of the folder or to a hidden file get 400, a fax that is not there
  // gets 404, and one whose pictures are being made gets 409.
  struct Case {
    const char* folder;
    const char* stem;
    int status;
  } refused[] = {
      {"555", "../556/20261218T100000Z-7", 400}, {"..", "555", 400},   {"555", ".20261218T100000Z-5", 400},
      {"555", "nothing", 404},                   {"link", "20261218T100000Z-5", 404},
      {"556", "20261218T100000Z-7", 409},  // its pictures are still being made
  };
  // The refusals run before the real deletion, so the count of 4 below also shows that none of
  // them removed a file.
  for (const Case& c : refused) EXPECT_EQ(DeleteInboxFax(in, c.folder, c.stem, &json), c.status) << c.folder << " " << c.stem;
  ASSERT_EQ(DeleteInboxFax(in, "555", "20261218T100000Z-5", &json), 200);
  // The four are the TIFF, pictures 1 and 12, and the hidden cut-off mark.
  EXPECT_EQ(json, R"({"deleted":4})");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(in + "/555")) left.push_back(e.path().filename());
  // A directory is read in no set order. Once sorted, "5-x" comes before "50" because "-" is lower
  // than "0" in ASCII.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"20261218T100000Z-5-x.png", "20261218T100000Z-50-1.png",
                                            "20261218T100000Z-50.tif"}));
  EXPECT_TRUE(fs::exists(in + "/556/20261218T100000Z-7.tif"));
}

}  // namespace
}  // namespace tormalin::host
