/*
 * Lays out the --help text and offers small checks for option values. OptionHelp has AddEntry
 * write each row; AddEntry joins help and default, lets Words split them, and fills lines up to
 * the layout's width. Between those two the byte \x01 marks a space at which no line may break.
 * OnOff and ParseUnsigned write to *out only when they accept the value.
 */
#include "options/option_table.h"

#include <cstdlib>

namespace tormalin::options {
namespace {

// Words of `text`, split at spaces; a space written as '\x01' joins.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t space = text.find(' ', start);
    if (space == std::string::npos) space = text.size();
    // Runs of spaces give no empty words.
    if (space > start) words.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  // Done after the splitting, so a joined group is measured and placed as one word.
  for (std::string& word : words)
    for (char& c : word)
      if (c == '\x01') c = ' ';
  return words;
}

void AddEntry(std::string* out, const OptionText& text, const HelpLayout& layout) {
  std::string head = "  " + std::string(text.name);
  if (!text.hint.empty()) head += layout.value_separator + std::string(text.hint);
  std::string body(text.help);
  if (!text.shown_default.empty()) {
    // "(default" stays with the default's first word, and a short default
    // on the line of the word before it.
    std::string shown(text.shown_default);
    bool short_default = shown.size() <= 16;
    std::size_t first_space = shown.find(' ');
    // Only the first space is joined: "none set here" becomes the words "(default none", "set" and
    // "here)".
    if (first_space != std::string::npos) shown[first_space] = '\x01';
    body += std::string(short_default ? "\x01" : " ") + "(default\x01" + shown + ")";
  }
  std::vector<std::string> words = Words(body);
  std::string line = head;
  std::size_t column = layout.help_column;
  bool line_has_words = false;
  // A head that leaves no room for a space before the help column, 25 characters or more by
  // default, gets a line to itself.
  if (line.size() + 1 > column) {
    *out += line + "\n";
    line.clear();
  }
  for (const std::string& word : words) {
    std::size_t indent_to = line.size() < column ? column : line.size() + 1;
    // Breaks only after a word, so one longer than the width still gets placed.
    if (line_has_words && line.size() + 1 + word.size() > layout.width) {
      *out += line + "\n";
      line.clear();
      line_has_words = false;
      indent_to = column;
    }
    if (line_has_words) line += ' ';
    else line.resize(indent_to, ' ');
    line += word;
    line_has_words = true;
  }
  *out += line + "\n";
}

}  // namespace

std::string NotA(std::string_view value, std::string_view what) {
  return "'" + std::string(value) + "' is not " + std::string(what);
}

std::string OnOff(std::string_view v, bool* out) {
  if (v == "on") *out = true;
  else if (v == "off") *out = false;
  else return NotA(v, "on or off");
  return "";
}

bool ParseUnsigned(std::string_view text, unsigned max, unsigned* out) {
  // Six digits cannot overflow strtoul; leading zeros count, so "0000001" is refused.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos || text.size() > 6) return false;
  unsigned long value = std::strtoul(std::string(text).c_str(), nullptr, 10);
  if (value > max) return false;
  *out = static_cast<unsigned>(value);
  return true;
}

bool PrintableAscii(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string OptionHelp(const std::vector<OptionText>& texts, const HelpLayout& layout) {
  std::string out;
  for (const OptionText& text : texts) AddEntry(&out, text, layout);
  AddEntry(&out, OptionText{"--help", "", "", "show this text and exit"}, layout);
  return out;
}

}  // namespace tormalin::options
