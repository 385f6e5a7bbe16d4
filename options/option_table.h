// A program's command line as a table: one row per option, with its name,
// the hint of its value, its default as --help and the README show it, what
// it does, and the function that parses its value into the configuration.
// Parsing, the errors and --help all come from the rows; the README's option
// tables are held against them by a test (tests/options).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tormalin::options {

// What --help and the README say of one option.
struct OptionText {
  std::string_view name;           // "--lines"
  std::string_view hint;           // "N", "t30|scripted|modem|sip"; "" for a switch
  std::string_view shown_default;  // "2", "none"; "" for none shown
  std::string_view help;           // what it does, without its default
};

// One option of a program whose configuration, while it is parsed, is a
// `Draft`. `parse` takes the value ("" for a switch) and returns "" when it
// is taken, else what is wrong with it, to follow "option NAME: " (most
// often NotA(value, "...")).
template <typename Draft>
struct OptionRow {
  OptionText text;
  std::string (*parse)(std::string_view value, Draft& draft);
  bool takes_value() const { return !text.hint.empty(); }
};

// "'value' is not what": the usual error of a row.
std::string NotA(std::string_view value, std::string_view what);

// "on" or "off" into *out; else what is wrong.
std::string OnOff(std::string_view value, bool* out);
// Decimal digits alone, at most 6 of them, no greater than `max`.
bool ParseUnsigned(std::string_view text, unsigned max, unsigned* out);
// Printable ASCII alone (0x20-0x7E): texts that go onto a page, into a
// call's frames or a modem's command line.
bool PrintableAscii(std::string_view text);

// The row named `name` in the tables, in their order; null for none.
template <typename Draft>
const OptionRow<Draft>* FindOption(std::span<const std::span<const OptionRow<Draft>>> tables, std::string_view name) {
  for (std::span<const OptionRow<Draft>> table : tables)
    for (const OptionRow<Draft>& row : table)
      if (row.text.name == name) return &row;
  return nullptr;
}

// The texts of the tables' rows, in their order.
template <typename Draft>
std::vector<OptionText> OptionTexts(std::span<const std::span<const OptionRow<Draft>>> tables) {
  std::vector<OptionText> texts;
  for (std::span<const OptionRow<Draft>> table : tables)
    for (const OptionRow<Draft>& row : table) texts.push_back(row.text);
  return texts;
}

// How --help lays the rows out.
struct HelpLayout {
  char value_separator = ' ';  // "--lines N" or "--listen=ADDR:PORT"
  std::size_t help_column = 25;
  std::size_t width = 83;
};

// One entry per row: "  --name HINT" and its help with "(default X)",
// wrapped from the help column; "(default" is never split from the
// default's first word, nor a short default from the word before it. Ends
// with the --help line.
std::string OptionHelp(const std::vector<OptionText>& texts, const HelpLayout& layout);

}  // namespace tormalin::options
