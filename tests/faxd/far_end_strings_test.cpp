// What a far end says of itself, bounded and made plain before it names a
// file or goes into a log, the job log, a description or the inbox index.
#include <gtest/gtest.h>

#include <string>

#include "faxd/line/far_end_strings.h"

namespace tormalin::faxd {
namespace {

TEST(FarEndText, BoundedAndPlain) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t most;
    std::string out;
  } cases[] = {
      {"a plain identifier", "+49 30 1234567", kFarEndIdentMax, "+49 30 1234567"},
      {"a 300-character TSI", std::string(300, '7'), kFarEndIdentMax, std::string(20, '7')},
      {"a 300-character phrase", std::string(300, 'x'), kFarEndTextMax, std::string(64, 'x')},
      {"line breaks and tabs", "ACME\nremote_id: x\tz\r", kFarEndTextMax, "ACME?remote_id: x?z?"},
      {"escape sequences", "\x1b[31mred", kFarEndTextMax, "?[31mred"},
      {"path separators", "../../etc/passwd\\x", kFarEndTextMax, "..?..?etc?passwd?x"},
      {"bytes that are not text", "caf\xc3\xa9\x7f\x01", kFarEndTextMax, "caf????"},
      {"a NUL inside", std::string("ab\0cd", 5), kFarEndTextMax, "ab?cd"},
      {"nothing", "", kFarEndTextMax, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FarEndText(c.in, c.most), c.out) << c.name;
}

}  // namespace
}  // namespace tormalin::faxd
