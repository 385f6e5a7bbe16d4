// What /site-info tells the upload page about the virtual network's numbers:
// the service's own parser reads the file, and the site's words come by
// behaviour.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "faxd/line/network.h"
#include "host/site_info.h"
#include "tests/support/temp_folder.h"

namespace tormalin::host {
namespace {

TEST(SiteInfoWords, EveryBehaviourOfTheNetworkFileHasARowAndSiteWords) {
  for (int i = 0; i <= static_cast<int>(faxd::Behaviour::TrainsAtMost); ++i) {
    auto behaviour = static_cast<faxd::Behaviour>(i);
    const faxd::BehaviourRow& row = faxd::BehaviourRowOf(behaviour);
    EXPECT_EQ(row.behaviour, behaviour) << "behaviour " << i << " has no row";
    faxd::FarEnd far_end{behaviour, 2, 9600};
    EXPECT_FALSE(FarEndWords(far_end).empty()) << row.word << " has no words for the site";
  }
}

TEST(SiteInfoWords, NetworkFileListsItsExactNumbersOfEveryBehaviour) {
  testsupport::TempFolder folder("tormalin-site-info-");
  std::string path = folder.path() + "/network";
  std::string file;
  for (const faxd::BehaviourRow& row : faxd::kBehaviourRows) {
    file += "55501" + std::to_string(10 + static_cast<int>(row.behaviour)) + " " + row.word;
    if (row.argument == faxd::BehaviourArgument::Pages) file += " 2";
    if (row.argument == faxd::BehaviourArgument::BitRate) file += " 4800";
    file += "\n";
  }
  std::ofstream(path) << file << "777* busy\n* answer\n";
  std::vector<TryNumber> numbers = NetworkNumbers(path);
  ASSERT_EQ(numbers.size(), std::size(faxd::kBehaviourRows)) << "prefixes are left out";
  for (const faxd::BehaviourRow& row : faxd::kBehaviourRows) {
    const TryNumber& listed = numbers[static_cast<size_t>(row.behaviour)];
    EXPECT_EQ(listed.number, "55501" + std::to_string(10 + static_cast<int>(row.behaviour)));
    EXPECT_FALSE(listed.does.empty()) << row.word;
  }
  EXPECT_EQ(numbers[static_cast<size_t>(faxd::Behaviour::Busy)].does, "is busy");
  EXPECT_EQ(numbers[static_cast<size_t>(faxd::Behaviour::HangupAfter)].does,
            "hangs up after page 2: the fax is cut off");
  EXPECT_EQ(numbers[static_cast<size_t>(faxd::Behaviour::TrainsAtMost)].does, "takes the fax at 4800 bit/s at most");
}

TEST(SiteInfoWords, FileTheServiceRefusesListsNoNumbers) {
  testsupport::TempFolder folder("tormalin-site-info-");
  std::string path = folder.path() + "/network";
  std::ofstream(path) << "5550100 answer\n5550101 sings\n";
  EXPECT_TRUE(NetworkNumbers(path).empty());
  EXPECT_TRUE(NetworkNumbers(folder.path() + "/none").empty());
}

}  // namespace
}  // namespace tormalin::host
