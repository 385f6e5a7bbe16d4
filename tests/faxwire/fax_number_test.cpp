// The fax number rule (faxwire/fax_number.h) as a table, the patterns the
// host serves the page held against it, and the host's words and
// /site-info carrying the same rule.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "faxwire/fax_number.h"
#include "host/outcome.h"
#include "host/site_info.h"

namespace tormalin::faxwire {
namespace {

struct Case {
  std::string number;
  bool valid;
  const char* digits;       // null: not looked at
  const char* sip_dial;    // PlusSign::Kept
  const char* modem_dial;  // PlusSign::Dropped
};

const Case kCases[] = {
    {"5550100", true, "5550100", "5550100", "5550100"},
    {"5", true, "5", "5", "5"},
    {"+1 (555) 010-0100", true, "+15550100100", "+15550100100", "15550100100"},
    {"+49 30 555-0100", true, "+49305550100", "+49305550100", "49305550100"},
    {"0049 30 5550100", true, "0049305550100", "0049305550100", "0049305550100"},
    {"49+30", true, "49+30", "49+30", "4930"},
    {std::string(40, '9'), true, nullptr, nullptr, nullptr},
    {"+" + std::string(39, '9'), true, nullptr, nullptr, nullptr},
    {std::string(41, '9'), false, nullptr, nullptr, nullptr},
    {"+" + std::string(40, '9'), false, nullptr, nullptr, nullptr},
    {"", false, "", "", ""},
    {"---", false, "", "", ""},
    {"+", false, "+", "+", ""},
    {"555,0100", false, "5550100", "5550100", "5550100"},
    {"555.0100", false, "5550100", "5550100", "5550100"},
    {"555/0100", false, "5550100", "5550100", "5550100"},
    {"555;ATH", false, "555", "555", "555"},
    {"555\n0100", false, "5550100", "5550100", "5550100"},
    {"555\t0100", false, "5550100", "5550100", "5550100"},
    {"*70 5550100", false, "705550100", "*705550100", "*705550100"},
    {"555#", false, "555", "555#", "555#"},
    {"555\xc2\xa0" "0100", false, "5550100", "5550100", "5550100"},
};

TEST(FaxNumber, ValidityDigitsAndDialStrings) {
  for (const Case& c : kCases) {
    SCOPED_TRACE("'" + c.number + "'");
    EXPECT_EQ(FaxNumberValid(c.number), c.valid);
    if (!c.digits) continue;  // the lengths alone
    EXPECT_EQ(FaxNumberDigits(c.number), c.digits);
    EXPECT_EQ(FaxNumberDialString(c.number, PlusSign::Kept), c.sip_dial);
    EXPECT_EQ(FaxNumberDialString(c.number, PlusSign::Dropped), c.modem_dial);
  }
  // The digits of a valid number are a valid number: what the page sends
  // is taken.
  for (const Case& c : kCases) {
    if (c.valid) {
      EXPECT_TRUE(FaxNumberValid(FaxNumberDigits(c.number))) << c.number;
    }
  }
}

// The page checks with the served pattern and sends what is left after the
// dropped pattern: both agree with the rule on the table and on every byte
// alone and between digits.
TEST(FaxNumber, ThePatternsThePageGetsAgreeWithTheRule) {
  const std::regex valid(std::string(FaxNumberPattern), std::regex::ECMAScript);
  const std::regex dropped(std::string(FaxNumberDroppedPattern), std::regex::ECMAScript);
  std::vector<std::string> numbers;
  for (const Case& c : kCases) numbers.push_back(c.number);
  for (int byte = 1; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    numbers.push_back(std::string(1, c));
    numbers.push_back("5" + std::string(1, c) + "5");
    numbers.push_back(std::string(1, c) + std::string(39, '5'));
    numbers.push_back(std::string(1, c) + std::string(40, '5'));
  }
  for (const std::string& number : numbers) {
    SCOPED_TRACE("'" + number + "'");
    EXPECT_EQ(std::regex_match(number, valid), FaxNumberValid(number));
    EXPECT_EQ(std::regex_replace(number, dropped, ""), FaxNumberDigits(number));
  }
}

TEST(FaxNumber, TheHostStatesTheRuleAndServesIt) {
  host::OutcomeFacts facts;
  facts.session.submitted = true;
  facts.session.refused = true;
  facts.session.refusalCode = 0x57;  // ERROR_INVALID_PARAMETER: the service's refusal of the number
  facts.session.refusalText = "the fax number must have " + std::string(FaxNumberRuleWords);
  host::Outcome outcome = host::DescribeOutcome(facts);
  EXPECT_EQ(outcome.kind, host::OutcomeKind::BadNumber);
  EXPECT_NE(outcome.detail.find(std::string(FaxNumberRuleWords)), std::string::npos) << outcome.detail;

  const std::string json = host::SiteInfoJson(host::SiteInfo{});
  EXPECT_NE(json.find(R"("faxNumber":{"pattern":"^(?=[^0-9]*[0-9])[0-9+ ()-]{1,40}$","dropped":"[^0-9+]",)"
                      R"("maxLength":40,"rule":"A fax number has )" +
                          std::string(FaxNumberRuleWords) + ".\"}"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace tormalin::faxwire
