/*
 * Runs tables of raw byte strings through SniffType and TextToUtf8, with no document files and no
 * rendering. The first table pins the type found for some leading bytes, the second the success
 * flag and the converted text. The rows share no state, and a failed EXPECT does not stop the
 * loop, so one run shows every row that broke.
 */
#include <gtest/gtest.h>

#include <string>

#include "faxd/render/render.h"
#include "faxd/render/text.h"

namespace tormalin::render {
namespace {

DocumentType Sniff(std::string_view bytes) {
  return SniffType({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

TEST(SniffType, ByFirstBytesNotName) {
  struct Case {
    // A std::string carries its length, so rows with a zero byte give it explicitly: "MM\0*" with
    // 4 stays four bytes, where the bare literal would end after two.
    std::string bytes;
    DocumentType type;
  } cases[] = {
      {"%PDF-1.7\n", DocumentType::Pdf},
      {"%!PS-Adobe-3.0\n", DocumentType::PostScript},
      {"\xC5\xD0\xD3\xC6 binary EPS", DocumentType::PostScript},
      {std::string("II*\0", 4), DocumentType::Tiff},
      {std::string("MM\0*", 4), DocumentType::Tiff},
      {"\x89PNG\r\n\x1A\n", DocumentType::Png},
      {"\xFF\xD8\xFF\xE0", DocumentType::Jpeg},
      {"GIF89a", DocumentType::Gif},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", DocumentType::Office},
      {"PK\x03\x04", DocumentType::Office},
      {"{\\rtf1\\ansi", DocumentType::Office},
      {"", DocumentType::Empty},
      {"plain\ttext\r\nwith a form feed\f", DocumentType::Text},
      {"\xEF\xBB\xBFUTF-8 with a mark, \xC3\xA9", DocumentType::Text},
      {"caf\xE9 au lait", DocumentType::Text},                 // Latin-1
      {"cut at the end \xE2\x82", DocumentType::Text},         // a head may split a sequence
      {std::string("nul\0byte", 8), DocumentType::Unknown},
      {"escape \x1B[31m", DocumentType::Unknown},
      {"\x7F" "ELF\x02\x01", DocumentType::Unknown},
      {" %PDF-1.4 not at the start", DocumentType::Text},      // no magic skipping: gs would read it as PS
  };
  for (const auto& c : cases) EXPECT_EQ(Sniff(c.bytes), c.type) << "bytes: " << c.bytes;
}

// In the widening rows one Latin-1 byte becomes two: E9 is 11 101001 in bits, so the top two go
// into C3 and the low six into A9.
TEST(TextToUtf8, KeepsUtf8AndWidensLatin1) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"\xEF\xBB\xBF\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"caf\xE9", true, "caf\xC3\xA9"},
      {"\x80 5", true, "\xE2\x82\xAC 5"},      // the Windows code page's euro
      {"\x81", true, "\xEF\xBF\xBD"},          // a hole in that code page
      {"\xC0\xAF", true, "\xC3\x80\xC2\xAF"},  // overlong UTF-8 is not UTF-8: read as Latin-1
      {"bell\a", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    bool ok = TextToUtf8({reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()}, &out);
    EXPECT_EQ(ok, c.ok) << c.in;
    // For a refused text only the return value is checked, not what is left in out.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace tormalin::render
