/*
 * Reads a network file into an ordered list of rules and answers, for a dialled number, what its
 * far end does. Load checks each line as it parses it and stops at the first bad one, with the
 * path and line number in the error. Lookup reduces the number to its dialled characters and takes
 * the first rule that matches, so a narrow rule must stand above a wider one. Both behaviour
 * lookups and the parser work from the same table of rows.
 */
#include "faxd/line/network.h"

#include "faxwire/fax_number.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace tormalin::faxd {

const BehaviourRow& BehaviourRowOf(Behaviour behaviour) {
  for (const BehaviourRow& row : kBehaviourRows)
    if (row.behaviour == behaviour) return row;
  return kBehaviourRows[0];
}

const char* BehaviourName(Behaviour behaviour) {
  for (const BehaviourRow& row : kBehaviourRows)
    if (row.behaviour == behaviour) return row.word;
  return "unknown";
}

bool Network::Load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot read the network file";
    return false;
  }
  // Rules gather in a local list, so a load that fails halfway leaves the rules of an earlier load
  // in force.
  std::vector<Rule> rules;
  std::string line;
  for (unsigned number = 1; std::getline(in, line); ++number) {
    std::string where = path + ":" + std::to_string(number) + ": ";
    if (std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string pattern, behaviour, extra;
    if (!(words >> pattern)) continue;
    if (!(words >> behaviour)) {
      *error = where + "rule '" + pattern + "' has no behaviour";
      return false;
    }
    Rule rule;
    rule.written = pattern;
    // The star is stripped before the pattern is stored: "555*" becomes the prefix "555", and a
    // lone "*" an empty prefix, which matches every number.
    if (pattern.back() == '*') {
      rule.prefix = true;
      pattern.pop_back();
    }
    if (pattern.find('*') != std::string::npos) {
      *error = where + "'*' may only end a pattern";
      return false;
    }
    rule.pattern = faxwire::FaxNumberDigits(pattern);
    if (rule.pattern.size() != pattern.size()) {
      *error = where + "pattern '" + pattern + "' holds characters other than digits and '+'";
      return false;
    }
    const BehaviourRow* row = nullptr;
    for (const BehaviourRow& entry : kBehaviourRows) {
      if (behaviour == entry.word) {
        rule.far_end.behaviour = entry.behaviour;
        row = &entry;
      }
    }
    if (row == nullptr) {
      *error = where + "unknown behaviour '" + behaviour + "'";
      return false;
    }
    if (row->argument == BehaviourArgument::Pages) {
      std::string pages;
      // Checking for digits first turns away "-1", and the four-character limit keeps the value at
      // 9999 or less, so stoul can neither throw nor overflow.
      if (!(words >> pages) || pages.find_first_not_of("0123456789") != std::string::npos || pages.size() > 4) {
        *error = where + row->word + " needs a page count";
        return false;
      }
      rule.far_end.hangup_after = static_cast<unsigned>(std::stoul(pages));
    }
    if (row->argument == BehaviourArgument::BitRate) {
      std::string rate;
      if (!(words >> rate) || (rate != "2400" && rate != "4800" && rate != "7200" && rate != "9600" &&
                               rate != "12000" && rate != "14400")) {
        *error = where + row->word + " needs a bit rate: 2400, 4800, 7200, 9600, 12000 or 14400";
        return false;
      }
      rule.far_end.trains_at_most = static_cast<unsigned>(std::stoul(rate));
    }
    if (words >> extra) {
      *error = where + "unexpected '" + extra + "'";
      return false;
    }
    rules.push_back(std::move(rule));
  }
  rules_ = std::move(rules);
  // Kept apart from the rules because a file with comments alone loads no rules, yet then no
  // number is in service.
  loaded_ = true;
  return true;
}

FarEnd Network::Lookup(std::string_view number) const {
  if (!loaded_) return FarEnd{};
  std::string digits = faxwire::FaxNumberDigits(number);
  for (const Rule& rule : rules_) {
    // A number shorter than the prefix does not match: "55" against "555*" compares "55" with
    // "555".
    bool match = rule.prefix ? digits.compare(0, rule.pattern.size(), rule.pattern) == 0 : digits == rule.pattern;
    if (match) return rule.far_end;
  }
  return FarEnd{Behaviour::NotInService, 0};
}

}  // namespace tormalin::faxd
