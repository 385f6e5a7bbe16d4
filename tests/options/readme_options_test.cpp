// The READMEs' option tables held against the programs' option tables:
// every option --help lists is in its README's table with the same default
// (and the same value hint where the README gives one), and the README
// names no option the program lacks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "faxd/config.h"
#include "host/options.h"

namespace tormalin::options {
namespace {

struct ReadmeOption {
  std::string hint;  // "" where the README gives none
  std::string shown_default;
  int line = 0;
};

std::string Trim(std::string text) {
  const char* space = " \t";
  text.erase(0, text.find_first_not_of(space));
  text.erase(text.find_last_not_of(space) + 1);
  return text;
}

// A cell as plain text: no code marks, "\|" as "|".
std::string Plain(std::string cell) {
  std::string out;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '`') continue;
    if (cell[i] == '\\' && i + 1 < cell.size() && cell[i + 1] == '|') continue;
    out += cell[i];
  }
  return Trim(out);
}

// A table row's cells, split at the "|" that are not written "\|".
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|' && row[i - 1] != '\\') {
      cells.push_back(cell);
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return cells;
}

std::vector<std::string> SplitAt(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

// The options of every "| option | default | ..." table of a README. A
// row may name several options ("`--a N`, `--b S`"); its default cell then
// gives one default for each, comma-separated, or one for them all.
std::map<std::string, ReadmeOption> ReadmeOptions(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::map<std::string, ReadmeOption> found;
  std::string line;
  bool in_table = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.rfind("| option | default |", 0) == 0) {
      in_table = true;
      continue;
    }
    if (line.rfind("|", 0) != 0) {
      in_table = false;
      continue;
    }
    if (!in_table || line.rfind("|---", 0) == 0) continue;
    std::vector<std::string> cells = Cells(line);
    EXPECT_GE(cells.size(), 2u) << path << ":" << number;
    if (cells.size() < 2) continue;
    std::vector<std::string> names;
    for (const std::string& part : SplitAt(Trim(cells[0]), "`, `")) names.push_back(Plain(part));
    std::vector<std::string> defaults = SplitAt(Trim(cells[1]), ", ");
    if (names.size() == 1 || defaults.size() != names.size()) defaults.assign(names.size(), Trim(cells[1]));
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::size_t space = names[i].find(' ');
      std::string name = names[i].substr(0, space);
      EXPECT_EQ(name.rfind("--", 0), 0u) << path << ":" << number << ": '" << names[i] << "'";
      EXPECT_FALSE(found.count(name)) << path << ":" << number << ": " << name << " twice";
      found[name] = {space == std::string::npos ? "" : Trim(names[i].substr(space + 1)), Plain(defaults[i]), number};
    }
  }
  return found;
}

void HoldTogether(const std::vector<OptionText>& program, const std::map<std::string, ReadmeOption>& readme,
                  const std::string& path) {
  std::map<std::string, const OptionText*> by_name;
  for (const OptionText& text : program) {
    by_name[std::string(text.name)] = &text;
    auto it = readme.find(std::string(text.name));
    if (it == readme.end()) {
      ADD_FAILURE() << path << " has no row for " << text.name << " (default " << text.shown_default << ")";
      continue;
    }
    EXPECT_EQ(it->second.shown_default, text.shown_default) << path << ":" << it->second.line << ": " << text.name;
    if (!it->second.hint.empty()) {
      EXPECT_EQ(it->second.hint, text.hint) << path << ":" << it->second.line << ": " << text.name;
    }
  }
  for (const auto& [name, option] : readme)
    EXPECT_TRUE(by_name.count(name)) << path << ":" << option.line << ": " << name << " is no option of the program";
}

TEST(ReadmeOptionTables, TheHostsMatchItsOptionTable) {
  const std::string path = std::string(TORMALIN_SOURCE_DIR) + "/README.md";
  HoldTogether(host::HostOptionTexts(), ReadmeOptions(path), path);
}

TEST(ReadmeOptionTables, TheFaxServicesMatchItsOptionTable) {
  const std::string path = std::string(TORMALIN_SOURCE_DIR) + "/faxd/README.md";
  HoldTogether(faxd::CommandLineOptions(), ReadmeOptions(path), path);
}

// Every row of both tables shows a default, which --help prints.
TEST(ReadmeOptionTables, HelpShowsEveryDefault) {
  const std::string faxd_help = faxd::UsageText(), host_help = host::HelpText("tormalin-host");
  for (const OptionText& text : faxd::CommandLineOptions()) {
    EXPECT_FALSE(text.shown_default.empty()) << text.name;
    EXPECT_NE(faxd_help.find(std::string(text.name)), std::string::npos) << text.name;
  }
  for (const OptionText& text : host::HostOptionTexts()) {
    EXPECT_FALSE(text.shown_default.empty()) << text.name;
    EXPECT_NE(host_help.find(std::string(text.name)), std::string::npos) << text.name;
  }
}

}  // namespace
}  // namespace tormalin::options
