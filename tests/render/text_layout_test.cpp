// The renderer's own layout of text into the typesetter's pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faxd/render/text.h"

namespace tormalin::render {
namespace {

// A small sheet, so that the cases show every break.
constexpr TextSheet kSheet{10, 3};

// The callback returns true each time, so pagination runs to the end of the text. The count
// PaginateText returns is checked against the pages it handed over, so the cases that use this
// helper test both.
std::vector<std::string> Pages(const std::string& text, const TextSheet& sheet = kSheet) {
  std::vector<std::string> pages;
  std::size_t n = PaginateText(text, sheet, [&](const std::string& page) {
    pages.push_back(page);
    return true;
  });
  EXPECT_EQ(n, pages.size());
  return pages;
}

// Each text is laid out on 10 cells by 3 lines and compared page by page. In the tab row, a takes
// cell 0 and the tab leads to cell 8, where b goes; the next stop, 16, lies past the 10 cells, so
// c opens a new line. The tabs themselves stay in the output.
TEST(PaginateText, LinesAndPagesAsTheTypesetterSetsThem) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pages;
  } cases[] = {
      {"empty: one blank page", "", {""}},
      {"lines fill a page, then the next", "1\n2\n3\n4\n", {"1\n2\n3", "4"}},
      {"CRLF and CR end lines", "1\r\n2\r3", {"1\n2\n3"}},
      {"a form feed ends the page", "1\f2", {"1", "2"}},
      {"two in a row: a blank page between", "1\f\f2", {"1", "", "2"}},
      {"a form feed after a full page: no blank page", "1\n2\n3\n\f4", {"1\n2\n3", "4"}},
      {"nothing after the last form feed: no page", "1\f\n", {"1"}},
      {"a long line breaks after its last space", "aaaa bbbb cccc", {"aaaa bbbb\ncccc"}},
      {"the break falls on a space", "aaaaaaaaaa bb", {"aaaaaaaaaa\nbb"}},
      {"a word longer than a line breaks in it", "aaaaaaaaaaaa", {"aaaaaaaaaa\naa"}},
      {"tabs go to the next multiple of 8 cells", "a\tb\tc", {"a\tb\nc"}},
      {"wide characters take two cells", "\u4e00\u4e00\u4e00\u4e00\u4e00\u4e00", {"\u4e00\u4e00\u4e00\u4e00\u4e00\n\u4e00"}},
      {"combining marks none", "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301",
       {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"}},
      {"and a line holds 8 code points a cell at most", std::string(85, '\x01') , {}},
  };
  // Zero-width marks alone: 80 on the first line, the rest on the next.
  cases[13].text.clear();
  // Index 13 must stay that of the zero-width row: a row added above it shifts the index here and
  // where its pages are set.
  for (int i = 0; i < 85; ++i) cases[13].text += "\u200b";
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\u200b";
  std::string five;
  for (int i = 0; i < 5; ++i) five += "\u200b";
  // 10 cells at 8 code points each make 80, so the 81st mark opens the second line and 5 end up
  // there.
  cases[13].pages = {eighty + "\n" + five};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pages(c.text), c.pages);
  }
}

TEST(PaginateText, StopsWhenToldAndCountsWhatItHandedOn) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "line\n";
  int handed = 0;
  // The callback answers true for four pages and false for the fifth. The 100 lines would fill 34
  // pages, so ending at 5 shows that the false was obeyed.
  std::size_t n = PaginateText(text, kSheet, [&](const std::string&) { return ++handed < 5; });
  EXPECT_EQ(handed, 5);
  // The page whose callback said stop is counted too, since it was handed on.
  EXPECT_EQ(n, 5u);
  // A line never breaks into more than the sheet holds.
  for (const std::string& page : Pages(std::string(10000, 'x'), TextSheet{86, 66}))
    EXPECT_LE(page.size(), 66u * 86 + 65);
}

}  // namespace
}  // namespace tormalin::render
