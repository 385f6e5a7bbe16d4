// The SIP line's allow-list (faxd/sip/peers.h): the addresses and
// networks --sip-allow takes, which sources they hold, and how often a
// refusal reaches the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "faxd/config.h"
#include "faxd/sip/peers.h"
#include "faxd/sip/sip_options.h"

namespace tormalin::faxd::sip {
namespace {

// inet_pton returns 1 only for text of the family asked for, so IPv4 is tried first and IPv6 next.
// Text that is neither leaves the family at zero. The port stays 0, so the checks below rest on
// the address alone.
sockaddr_storage Address(const std::string& host) {
  sockaddr_storage a{};
  if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in&>(a).sin_addr) == 1) a.ss_family = AF_INET;
  else if (inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6&>(a).sin6_addr) == 1) a.ss_family = AF_INET6;
  return a;
}

// The pointer lasts no longer than its argument. A temporary Address passed here lives to the end
// of the full expression, which covers the call it is used in, but the result must not be kept
// beyond that.
const sockaddr* Of(const sockaddr_storage& a) { return reinterpret_cast<const sockaddr*>(&a); }

TEST(SipAllowItems, AddressesAndNetworksOnly) {
  struct Case {
    const char* text;
    bool valid;
    const char* as_parsed;
  } cases[] = {
      {"192.0.2.7", true, "192.0.2.7"},        {"192.0.2.0/24", true, "192.0.2.0/24"},
      {"0.0.0.0/0", true, "0.0.0.0/0"},        {"::1", true, "::1"},
      {"[2001:db8::]/32", true, "2001:db8::/32"}, {"2001:db8::/32", true, "2001:db8::/32"},
      {"192.0.2.7/24", false, ""},  // host bits past the prefix: a typing error
      {"192.0.2.0/33", false, ""},             {"192.0.2.0/", false, ""},
      {"192.0.2.0/-1", false, ""},             {"192.0.2", false, ""},
      {"fax.example.net", false, ""},          {"", false, ""},
      {"2001:db8::/129", false, ""},
  };
  for (const Case& c : cases) {
    IpNet net;
    EXPECT_EQ(ip_net_parse(c.text, &net), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(ip_net_text(net), c.as_parsed);
    }
    // Declared anew for each row, so that a message from an earlier row cannot pass for this
    // one's. The refused text must appear in single quotes, even when it is empty.
    std::string error;
    EXPECT_EQ(sip_allow_item_valid(c.text, &error), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_NE(error.find(std::string("'") + c.text + "'"), std::string::npos) << error;
    }
  }
  // These two are words, not networks, so they stay out of the table, which also runs
  // ip_net_parse. Here proxy passes by itself; whether a proxy is configured is checked when the
  // command line is parsed.
  std::string error;
  EXPECT_TRUE(sip_allow_item_valid("any", &error));
  EXPECT_TRUE(sip_allow_item_valid("proxy", &error));
}

TEST(SipAllowNetworks, WhichSourcesTheyHold) {
  struct Case {
    const char* net;
    const char* source;
    bool inside;
  } cases[] = {
      {"192.0.2.0/24", "192.0.2.200", true},  {"192.0.2.0/24", "192.0.3.1", false},
      {"192.0.2.128/25", "192.0.2.127", false}, {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},      {"0.0.0.0/0", "203.0.113.9", true},
      {"2001:db8::/32", "2001:db8:1::5", true}, {"2001:db8::/32", "2001:db9::5", false},
      // A dual-stack socket gives IPv4 sources as IPv4-mapped IPv6.
      {"192.0.2.0/24", "::ffff:192.0.2.9", true}, {"::1", "127.0.0.1", false},
      {"127.0.0.0/8", "::1", false},
  };
  for (const Case& c : cases) {
    IpNet net;
    // Ends the test on a failed parse, as the check below would otherwise judge a network that was
    // not filled in.
    ASSERT_TRUE(ip_net_parse(c.net, &net)) << c.net;
    sockaddr_storage source = Address(c.source);
    EXPECT_EQ(ip_net_contains(net, Of(source)), c.inside) << c.net << " " << c.source;
  }
}

// Being allowed and being vouched for are separate answers. With no list and no proxy, loopback is
// allowed but not vouched for; with a proxy, its address gets both and loopback is no longer
// allowed.
TEST(SipAllowDefaults, TheProxyOrLoopback) {
  std::string note;
  SipPeers alone = sip_peers_make({}, "", &note);
  EXPECT_TRUE(note.empty());
  EXPECT_TRUE(sip_peer_allowed(alone, Of(Address("127.0.0.2"))));
  EXPECT_TRUE(sip_peer_allowed(alone, Of(Address("::1"))));
  EXPECT_FALSE(sip_peer_allowed(alone, Of(Address("192.0.2.1"))));
  EXPECT_FALSE(sip_peer_vouches(alone, Of(Address("127.0.0.1"))));

  SipPeers trunk = sip_peers_make({}, "192.0.2.10:5070", &note);
  // The source has port 0 and the proxy was given as port 5070, yet it matches: the port plays no
  // part, and the description leaves it out.
  EXPECT_TRUE(sip_peer_allowed(trunk, Of(Address("192.0.2.10"))));
  EXPECT_TRUE(sip_peer_vouches(trunk, Of(Address("192.0.2.10"))));
  EXPECT_FALSE(sip_peer_allowed(trunk, Of(Address("127.0.0.1"))));
  EXPECT_EQ(trunk.described, "the proxy (192.0.2.10)");

  // A list replaces the default; the proxy still vouches for its media.
  SipPeers listed = sip_peers_make({"198.51.100.0/24"}, "[2001:db8::10]:5060", &note);
  EXPECT_FALSE(sip_peer_allowed(listed, Of(Address("2001:db8::10"))));
  EXPECT_TRUE(sip_peer_vouches(listed, Of(Address("2001:db8::10"))));
  EXPECT_TRUE(sip_peer_allowed(listed, Of(Address("198.51.100.77"))));

  SipPeers open = sip_peers_make({"any"}, "", &note);
  EXPECT_TRUE(sip_peer_allowed(open, Of(Address("203.0.113.5"))));
  EXPECT_EQ(open.described, "any source");

  SipPeers unresolved = sip_peers_make({}, "no-such-host.invalid", &note);
  EXPECT_NE(note.find("no-such-host.invalid does not resolve"), std::string::npos) << note;
  EXPECT_FALSE(sip_peer_allowed(unresolved, Of(Address("127.0.0.1"))));
}

// A flood of refusals: each source once a minute, kRefusalSources sources
// at most, everything else counted into one line a minute.
TEST(SipRefusalLog, AFloodCannotFillTheLog) {
  using Clock = RefusalLog::Clock;
  RefusalLog log;
  // Times are passed in as offsets from this one, so the test covers two minutes without waiting.
  const Clock::time_point t0 = Clock::now();
  unsigned logged = 0;
  for (int i = 0; i < 1000; ++i) logged += refusal_log_take(&log, "192.0.2.1", t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(logged, 1u);
  logged = 0;
  for (unsigned i = 0; i < 10 * kRefusalSources; ++i)
    logged += refusal_log_take(&log, "198.51.100." + std::to_string(i), t0 + std::chrono::seconds(1));
  EXPECT_EQ(logged, kRefusalSources - 1);
  // Nothing is reported before the minute is over, and asking early must not lose the count.
  EXPECT_EQ(refusal_log_summary(&log, t0 + std::chrono::seconds(30), "refusals"), "");
  const std::string summary = refusal_log_summary(&log, t0 + std::chrono::seconds(61), "refusals");
  // The first source adds 999 of its 1000 refusals. Of the 10 * kRefusalSources others,
  // kRefusalSources - 1 were logged, which leaves 9 * kRefusalSources + 1.
  EXPECT_EQ(summary, "SIP: " + std::to_string(999 + 9 * kRefusalSources + 1) +
                         " more refusals in the last minute, not logged one by one");
  // The summary before this one took the count with it, and with no refusal since then there is
  // nothing to report.
  EXPECT_EQ(refusal_log_summary(&log, t0 + std::chrono::seconds(125), "refusals"), "");
  // A minute on, a source is logged again.
  EXPECT_TRUE(refusal_log_take(&log, "192.0.2.1", t0 + std::chrono::seconds(61)));
}

// --sip-allow and --sip-incoming-lines as the command line gives them.
TEST(SipCommandLine, AllowListAndIncomingLines) {
  std::string error;
  Config two;
  ASSERT_EQ(ParseCommandLine({"--line", "sip", "--sip-proxy", "sip:192.0.2.10"}, &two, &error), ParseResult::Run)
      << error;
  // The parsed list stays empty when the option is absent; sip_peers_make is what turns an empty
  // list into the default.
  EXPECT_TRUE(sip_settings_of(two.kind_settings).allow.empty());
  EXPECT_EQ(sip_settings_of(two.kind_settings).incoming_lines, 1) << "of the default 2 lines, one is kept for faxes going out";
  Config one;
  ASSERT_EQ(ParseCommandLine({"--line", "sip", "--lines", "1"}, &one, &error), ParseResult::Run) << error;
  // Keeping a line for outgoing faxes would leave 0 of 1, so a single line still takes incoming
  // calls.
  EXPECT_EQ(sip_settings_of(one.kind_settings).incoming_lines, 1);
  Config listed;
  ASSERT_EQ(ParseCommandLine({"--line", "sip", "--lines", "4", "--sip-incoming-lines", "4", "--sip-proxy",
                              "sip:192.0.2.10", "--sip-allow", "proxy,198.51.100.0/24", "--sip-allow=2001:db8::/32"},
                             &listed, &error),
            ParseResult::Run)
      << error;
  // An explicit number may claim all 4 lines, with none kept for faxes going out.
  EXPECT_EQ(sip_settings_of(listed.kind_settings).incoming_lines, 4);
  // Items split at commas and a repeated option adds to the list, in the order given, whether the
  // value follows a space or an equals sign.
  EXPECT_EQ(sip_settings_of(listed.kind_settings).allow, (std::vector<std::string>{"proxy", "198.51.100.0/24", "2001:db8::/32"}));

  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--sip-allow", "192.0.2.7/24"}, "--sip-allow: '192.0.2.7/24' is not"},
      {{"--sip-allow", "192.0.2.1,,192.0.2.2"}, "--sip-allow: '' is not"},
      {{"--sip-allow", "fax.example.net"}, "--sip-allow: 'fax.example.net'"},
      {{"--sip-allow", "proxy"}, "--sip-allow: 'proxy' needs --sip-proxy"},
      {{"--sip-incoming-lines", "3"}, "--sip-incoming-lines: '3' is more than the 2 line(s)"},
      {{"--sip-incoming-lines", "-1"}, "--sip-incoming-lines: '-1'"},
  };
  // The rows pass no --lines, so 3 is measured against the default 2. An empty item between two
  // commas is refused, not skipped. The error string is shared between rows, which works because
  // each expected message differs from the others.
  for (const Case& c : cases) {
    Config fresh;
    EXPECT_EQ(ParseCommandLine(c.args, &fresh, &error), ParseResult::Error);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  for (const char* option : {"--sip-allow", "--sip-incoming-lines"})
    EXPECT_NE(UsageText().find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace tormalin::faxd::sip
