/*
 * Compares the wsprintfA family and the bounded helpers FormatBounded, CopyBounded and FieldText
 * with tables of exact results. Buffers are filled with 'Z' before a call, so a missing NUL or a
 * write past the limit shows in the bytes themselves. The numeric and string tables go through the
 * Format wrapper, while the length tests call the functions directly to inspect the buffer behind
 * the text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/bounded_format.h"
#include "platform/text_field.h"
#include "platform/win32.h"

namespace {

// The buffer is larger than the 1024 bytes the formatter may fill. Because it starts as all 'Z',
// the check on buffer[n] proves that the call itself wrote the NUL. The result is cut by the
// returned count, not by the NUL, so a wrong count also fails the caller's comparison.
std::string Format(const char* format, ...) {
  char buffer[1100];
  std::memset(buffer, 'Z', sizeof buffer);
  va_list args;
  va_start(args, format);
  int n = wvsprintfA(buffer, format, args);
  va_end(args);
  EXPECT_EQ(buffer[n], '\0');
  return std::string(buffer, static_cast<std::size_t>(n));
}

TEST(WsprintfA, Numbers) {
  struct Case {
    const char* format;
    DWORD value;
    const char* expected;
  };
  // Padding counts the prefix: %#010x of 255 is "0x" plus eight digits. With %-05d the left
  // alignment wins over the zero. The h forms keep the low 16 bits, so 0x18000 becomes 0x8000,
  // which is -32768 signed and 32768 unsigned. An unknown letter consumes no argument: in "%y%d"
  // the 5 is still there for %d.
  const Case cases[] = {
      // `l` is 32 bits: a DWORD above 2^31 prints negative with %ld.
      {"%020ld", 0x80000000u, "-0000000002147483648"},
      {"%020ld", 3000000000u, "-0000000001294967296"},
      {"%020lu", 3000000000u, "00000000003000000000"},
      {"%lu", 0xFFFFFFFFu, "4294967295"},
      {"%ld", 0xFFFFFFFFu, "-1"},
      {"%d", 0x80000000u, "-2147483648"},
      {"%i", 42, "42"},
      {"%lx", 0xDEADBEEFu, "deadbeef"},
      {"%lX", 0xDEADBEEFu, "DEADBEEF"},
      {"%x", 0, "0"},
      {"%-5d|", 42, "42   |"},
      {"%-05d|", 42, "42   |"},
      {"%5d", static_cast<DWORD>(-42), "  -42"},
      {"%05d", static_cast<DWORD>(-42), "-0042"},
      {"%#x", 255, "0xff"},
      {"%#X", 255, "0XFF"},
      {"%#010x", 255, "0x000000ff"},
      {"%#x", 0, "0"},
      {"%.3d", 7, "007"},
      {"%.0d", 0, "0"},  // precision 0 still prints one digit
      {"%8.3u", 7, "     007"},
      {"%hd", 0x18000u, "-32768"},
      {"%hu", 0x18000u, "32768"},
      {"%hx", 0x12345u, "2345"},
      {"%c", 'A', "A"},
      {"%3c|", 'x', "  x|"},
      {"%-3c|", 'x', "x  |"},
      {"[%c]", 0, "[]"},  // a NUL character is skipped
      {"100%%", 0, "100%"},
      {"%y%d", 5, "y5"},  // no meaning: the character without the %
      {"%+d", 5, "+d"},
      {"end%", 0, "end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Format(c.format, c.value), c.expected);
  }
}

TEST(WsprintfA, Strings) {
  struct Case {
    const char* format;
    const char* value;
    const char* expected;
  };
  // Precision cuts before width pads: %6.2s of "abc" keeps "ab" and puts four spaces before it.
  const Case cases[] = {
      {"%s", "abc", "abc"},
      {"%.3s", "abcdef", "abc"},
      {"%.10s", "abc", "abc"},
      {"%6.2s|", "abc", "    ab|"},
      {"%-6s|", "ab", "ab    |"},
      {"%s", nullptr, "(null)"},
      {"%hs", "narrow", "narrow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Format(c.format, c.value), c.expected);
  }
  // Wide text comes out as narrow characters, and the accented letter in the second argument
  // becomes a single '?'.
  EXPECT_EQ(Format("%ls/%S/%lc", u"wide", u"w\u00e9", static_cast<int>(u'k')), "wide/w?/k");
  // 32-bit reads keep the arguments in step.
  EXPECT_EQ(Format("%lu %s %ld %c", 4000000000u, "x", 0xFFFFFFFEu, 'z'), "4000000000 x -2 z");
}

TEST(WsprintfA, StopsAt1024BytesWithTheNul) {
  char buffer[1100];
  // The lengths sit around the limit: 1023 characters and the NUL fill exactly 1024 bytes, 1022
  // leaves one byte spare, and 2000 must be cut.
  const std::string long_text(2000, 'a'), fits(1023, 'b'), short_one(1022, 'b');
  struct Case {
    std::string format;
    const char* argument;
    int expected;
  };
  // The limit holds whichever part produces the output: an argument, literal format text, or
  // padding. In the last row "x" and 1022 of the 1500 spaces fit. The row with long_text as format
  // has no % in it, so its null argument is not used.
  const Case cases[] = {
      {"%s", long_text.c_str(), 1023},
      {long_text, nullptr, 1023},
      {"%s", fits.c_str(), 1023},
      {"%s", short_one.c_str(), 1022},
      {"x%1500s", "", 1023},
  };
  for (const Case& c : cases) {
    std::memset(buffer, 'Z', sizeof buffer);
    int n = wsprintfA(buffer, c.format.c_str(), c.argument);
    EXPECT_EQ(n, c.expected);
    EXPECT_EQ(std::strlen(buffer), static_cast<std::size_t>(c.expected));
    for (std::size_t i = 1024; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 'Z') << "written past 1024 bytes";
  }
}

TEST(BoundedHelpers, FormatBoundedCutsAndTerminates) {
  struct Case {
    std::size_t size;
    const char* text;
    int expected_length;
    const char* expected;
  };
  const std::string long_text(1500, 'q');
  // A size of 8 leaves room for seven characters and the NUL. In the last row the buffer has 2000
  // bytes, yet the result still stops at 1023; its null expected text means that only the length
  // and the bounds are checked.
  const Case cases[] = {
      {8, "abcdefghij", 7, "abcdefg"},
      {8, "abcdefg", 7, "abcdefg"},  // exact fit
      {8, "abc", 3, "abc"},
      {1, "abc", 0, ""},
      {2000, long_text.c_str(), 1023, nullptr},
  };
  for (const Case& c : cases) {
    // Eight guard bytes follow the size given to the call, and they must still be 'Z' afterwards.
    std::string buffer(c.size + 8, 'Z');
    int n = tormalin::FormatBounded(buffer.data(), c.size, "%s", c.text);
    EXPECT_EQ(n, c.expected_length);
    EXPECT_EQ(buffer[static_cast<std::size_t>(n)], '\0');
    if (c.expected) {
      EXPECT_STREQ(buffer.c_str(), c.expected);
    }
    EXPECT_EQ(buffer.substr(c.size), std::string(8, 'Z'));
  }
  // With size 0 there is no room even for the NUL, so nothing may be written and the count is 0.
  char untouched = 'Z';
  EXPECT_EQ(tormalin::FormatBounded(&untouched, 0, "%s", "abc"), 0);
  EXPECT_EQ(untouched, 'Z');
}

TEST(BoundedHelpers, CopyBoundedNeverPassesTheField) {
  // The extra byte is a guard just past the field. The rows take 254 characters plus the NUL as
  // the exact fit.
  char field[tormalin::TextFieldSize + 1];
  struct Case {
    std::string text;
    bool fits;
  };
  const Case cases[] = {
      {"", true},
      {std::string(254, 'a'), true},  // exact fit
      {std::string(255, 'a'), false},
      {std::string(1000, 'a'), false},
  };
  for (const Case& c : cases) {
    std::memset(field, 'Z', sizeof field);
    // A false result still leaves a usable field: it holds the first 254 characters and the NUL.
    EXPECT_EQ(tormalin::CopyBounded(field, tormalin::TextFieldSize, c.text), c.fits);
    std::size_t kept = c.text.size() < 254 ? c.text.size() : 254;
    EXPECT_EQ(std::string(field), c.text.substr(0, kept));
    EXPECT_EQ(field[tormalin::TextFieldSize], 'Z');
  }
  // In a field of size 0 the empty text counts as fitting and "x" does not; neither call may touch
  // the byte.
  char none = 'Z';
  EXPECT_FALSE(tormalin::CopyBounded(&none, 0, "x"));
  EXPECT_TRUE(tormalin::CopyBounded(&none, 0, ""));
  EXPECT_EQ(none, 'Z');

  char small[4] = {'a', 'b', 'c', 'd'};  // no NUL: the view stops at the field's end
  EXPECT_EQ(tormalin::FieldText(small), "abcd");
  tormalin::CopyBounded(small, "xy");
  EXPECT_EQ(tormalin::FieldText(small), "xy");
}

}  // namespace
