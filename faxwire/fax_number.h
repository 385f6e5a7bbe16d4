// A fax number: one rule for every program that reads one. The service
// refuses a job whose number is not valid; its lines dial the dial string;
// the service and the host compare numbers by their digits; the host serves
// the rule to the site's page (GET /site-info: the patterns below and the
// words), so the page checks a number before it is sent without a copy of
// the rule.
//
//   valid        1 to 40 characters, each a digit, "+", space, "-", "(" or
//                ")", at least one of them a digit
//   digits       the number's digits and "+", in order: what numbers are
//                compared by (one call to a number at a time, the virtual
//                network's patterns, the received faxes' folders, the host's
//                queue places) and what the page sends
//   dial string  the number's digits (and "*" and "#", which a valid number
//                never holds); "+" stays where the line carries it (a SIP
//                request URI's user part) and is dropped where it cannot be
//                dialled (a modem, which dials "+49 30 1234" as 49301234: a
//                modem line reaches abroad through the number's own 00 or
//                the --dial-prefix)
#pragma once

#include <string>
#include <string_view>

namespace tormalin::faxwire {

inline constexpr std::size_t MaxFaxNumberLength = 40;

// The rule in words, to follow "has" or "must have".
inline constexpr std::string_view FaxNumberRuleWords =
    "at least one digit and at most 40 characters, each a digit, +, space, dash or bracket";

// The rule as an ECMAScript pattern, for the page: the whole number must
// match it.
inline constexpr std::string_view FaxNumberPattern = "^(?=[^0-9]*[0-9])[0-9+ ()-]{1,40}$";
// The characters a number's digits leave out, as an ECMAScript character
// class: the page removes every match to send the digits.
inline constexpr std::string_view FaxNumberDroppedPattern = "[^0-9+]";

inline bool FaxNumberValid(std::string_view number) {
  if (number.empty() || number.size() > MaxFaxNumberLength) return false;
  bool digit = false;
  for (char c : number) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '+' && c != ' ' && c != '-' && c != '(' && c != ')') return false;
  }
  return digit;
}

inline std::string FaxNumberDigits(std::string_view number) {
  std::string digits;
  for (char c : number)
    if ((c >= '0' && c <= '9') || c == '+') digits += c;
  return digits;
}

// What becomes of the number's "+" on a line.
enum class PlusSign { Kept, Dropped };

inline std::string FaxNumberDialString(std::string_view number, PlusSign plus) {
  std::string dial;
  for (char c : number)
    if ((c >= '0' && c <= '9') || c == '*' || c == '#' || (c == '+' && plus == PlusSign::Kept)) dial += c;
  return dial;
}

}  // namespace tormalin::faxwire
