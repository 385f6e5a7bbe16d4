#include "faxd/line/network.h"

#include "faxwire/fax_number.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace tormalin::faxd {

const char* BehaviourName(Behaviour behaviour) {
  switch (behaviour) {
    case Behaviour::Answer: return "answer";
    case Behaviour::Busy: return "busy";
    case Behaviour::NoAnswer: return "no-answer";
    case Behaviour::HangupAfter: return "hangup-after";
    case Behaviour::NotFax: return "not-fax";
    case Behaviour::Refuse: return "refuse";
    case Behaviour::NoDialTone: return "no-dial-tone";
    case Behaviour::StandardOnly: return "standard-only";
    case Behaviour::NotInService: return "not-in-service";
    case Behaviour::Outage: return "outage";
    case Behaviour::DropsWithEcm: return "drops-with-ecm";
    case Behaviour::TrainsAtMost: return "trains-at-most";
  }
  return "unknown";
}

bool Network::Load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot read the network file";
    return false;
  }
  static constexpr struct {
    const char* name;
    Behaviour behaviour;
  } kNames[] = {{"answer", Behaviour::Answer},         {"busy", Behaviour::Busy},
                {"no-answer", Behaviour::NoAnswer},    {"hangup-after", Behaviour::HangupAfter},
                {"not-fax", Behaviour::NotFax},        {"refuse", Behaviour::Refuse},
                {"no-dial-tone", Behaviour::NoDialTone}, {"standard-only", Behaviour::StandardOnly},
                {"not-in-service", Behaviour::NotInService}, {"outage", Behaviour::Outage},
                {"drops-with-ecm", Behaviour::DropsWithEcm}, {"trains-at-most", Behaviour::TrainsAtMost}};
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
    bool known = false;
    for (const auto& entry : kNames) {
      if (behaviour == entry.name) {
        rule.far_end.behaviour = entry.behaviour;
        known = true;
      }
    }
    if (!known) {
      *error = where + "unknown behaviour '" + behaviour + "'";
      return false;
    }
    if (rule.far_end.behaviour == Behaviour::HangupAfter) {
      std::string pages;
      if (!(words >> pages) || pages.find_first_not_of("0123456789") != std::string::npos || pages.size() > 4) {
        *error = where + "hangup-after needs a page count";
        return false;
      }
      rule.far_end.hangup_after = static_cast<unsigned>(std::stoul(pages));
    }
    if (rule.far_end.behaviour == Behaviour::TrainsAtMost) {
      std::string rate;
      if (!(words >> rate) || (rate != "2400" && rate != "4800" && rate != "7200" && rate != "9600" &&
                               rate != "12000" && rate != "14400")) {
        *error = where + "trains-at-most needs a bit rate: 2400, 4800, 7200, 9600, 12000 or 14400";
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
  loaded_ = true;
  return true;
}

FarEnd Network::Lookup(std::string_view number) const {
  if (!loaded_) return FarEnd{};
  std::string digits = faxwire::FaxNumberDigits(number);
  for (const Rule& rule : rules_) {
    bool match = rule.prefix ? digits.compare(0, rule.pattern.size(), rule.pattern) == 0 : digits == rule.pattern;
    if (match) return rule.far_end;
  }
  return FarEnd{Behaviour::NotInService, 0};
}

}  // namespace tormalin::faxd
