#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "faxd/render/child.h"
#include "tests/support/temp_folder.h"

namespace tormalin::render {
namespace {

// What a child sees of its own terms: its scheduling policy (field 41 of
// /proc/self/stat: 0 normal, 5 idle) and its address-space limit in KiB.
TEST(RunChild, TheChildRunsUnderItsLimitsAndPriority) {
  struct Case {
    bool idle;
    const char* policy;
  } cases[] = {{false, "0"}, {true, "5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle ? "idle" : "normal");
    testsupport::TempFolder folder{"child-test-"};
    ChildLimits limits;
    limits.address_space_bytes = std::uint64_t{300} << 20;
    limits.idle_priority = c.idle;
    std::string out = folder.path() + "/out.txt";
    ChildResult r = RunChild({FindProgram("sh"), "-c", "cut -d' ' -f41 /proc/self/stat; ulimit -v"},
                             folder.path(), limits, out);
    ASSERT_TRUE(r.ok());
    std::ifstream in(out);
    std::string policy, kib;
    in >> policy >> kib;
    EXPECT_EQ(policy, c.policy);
    EXPECT_EQ(kib, std::to_string(300 * 1024));
  }
}

}  // namespace
}  // namespace tormalin::render
