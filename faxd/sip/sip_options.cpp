/*
 * Turns the text of the SIP options into fields of SipSettings and settles what one option alone
 * cannot. Each table row pairs its help texts with a captureless function that checks one value
 * and stores it, returning an empty string on success or the message to show. SipOptionRows hands
 * the table out. Once the options are parsed, sip_options_finish compares fields with each other
 * and with the line count, and fills in the incoming-line default; run earlier, it would judge
 * half-filled settings.
 */
#include "faxd/sip/sip_options.h"

#include <fstream>

#include "faxd/sip/peers.h"

namespace tormalin::faxd {
namespace {

using Row = options::OptionRow<SipSettings>;
using options::NotA;
using options::ParseUnsigned;
using options::PrintableAscii;

constexpr Row kRows[] = {
    {{"--sip-listen", "HOST:PORT", "127.0.0.1:5060",
      "our SIP address, UDP (--line sip); --lines is the number of calls at once"},
     [](std::string_view v, SipSettings& s) -> std::string {
       std::string host;
       unsigned port = 0;
       // The parse only validates: host and port are discarded and the text is stored as given, so
       // whoever uses listen has to split it again.
       if (!ParseHostPort(std::string(v), &host, &port)) return NotA(v, "HOST:PORT");
       s.listen = v;
       return "";
     }},
    {{"--sip-proxy", "URI", "none",
      "where calls go: a trunk, a proxy or another fax server, sip:HOST[:PORT]; the call is to sip:NUMBER@HOST; "
      "without one calls out are refused"},
     [](std::string_view v, SipSettings& s) -> std::string {
       // rfind with position 0 tests the prefix only, and the size check demands at least one
       // character after "sip:".
       if (v.rfind("sip:", 0) != 0 || v.size() < 5 || !PrintableAscii(v)) return NotA(v, "a sip: URI");
       s.proxy = v;
       return "";
     }},
    {{"--sip-account", "URI", "none", "our account, sip:USER@DOMAIN, for From and digest authentication"},
     [](std::string_view v, SipSettings& s) -> std::string {
       if (v.rfind("sip:", 0) != 0 || v.find('@') == std::string_view::npos || !PrintableAscii(v))
         return NotA(v, "a sip:USER@DOMAIN URI");
       s.account = v;
       return "";
     }},
    {{"--sip-realm", "REALM", "the account's domain and the proxy's host",
      "a digest realm whose challenges get our credentials; repeat for more; others, and Basic, are never "
      "answered"},
     [](std::string_view v, SipSettings& s) -> std::string {
       // A realm travels as a quoted string in digest headers, so a quote inside it would end it
       // early.
       if (v.empty() || v.size() > 200 || !PrintableAscii(v) || v.find('"') != std::string_view::npos)
         return NotA(v, "a realm of printable characters without quotes");
       s.realms.emplace_back(v);
       return "";
     }},
    {{"--sip-password-file", "FILE", "none", "the account's password, its first line; never logged"},
     [](std::string_view v, SipSettings& s) -> std::string {
       std::ifstream file{std::string(v)};
       std::string password;
       // getline fails on an empty file, which is refused, but succeeds on a blank first line,
       // which gives an empty password.
       if (!file || !std::getline(file, password)) return std::string(v) + ": cannot read a password from it";
       // getline removes only the newline, so a file with CRLF line ends would otherwise leave a
       // carriage return in the password.
       if (!password.empty() && password.back() == '\r') password.pop_back();
       s.password = password;
       return "";
     }},
    {{"--sip-register", "", "off", "register the account with the proxy, refreshed before it expires"},
     [](std::string_view, SipSettings& s) -> std::string {
       s.register_account = true;
       return "";
     }},
    {{"--sip-keepalive", "SECONDS|off", "off",
      "keep the registration alive with an OPTIONS to our own contact this often, 10 to 3600, or off: no OPTIONS "
      "of ours at all, the refreshes keep a NAT open"},
     [](std::string_view v, SipSettings& s) -> std::string {
       unsigned& seconds = s.keepalive_seconds;
       // Zero stands for off, which is why numbers below 10, zero included, are refused.
       if (v == "off") seconds = 0;
       else if (!ParseUnsigned(v, 3600, &seconds) || seconds < 10)
         return NotA(v, "off or a number of seconds from 10 to 3600");
       return "";
     }},
    {{"--rtp-ports", "LOW-HIGH", "20000-20999", "UDP ports for the calls' media, RTP and UDPTL"},
     [](std::string_view v, SipSettings& s) -> std::string {
       std::size_t dash = v.find('-');
       unsigned low = 0, high = 0;
       // The range must hold at least two ports: 20000-20001 passes, 20000-20000 does not. The
       // 65535 limit on low keeps low + 1 from overflowing.
       if (dash == std::string_view::npos || !ParseUnsigned(v.substr(0, dash), 65535, &low) ||
           !ParseUnsigned(v.substr(dash + 1), 65535, &high) || low < 1024 || high < low + 1)
         return NotA(v, "a range LOW-HIGH of UDP ports from 1024 to 65535");
       s.rtp_low = low;
       s.rtp_high = high;
       return "";
     }},
    {{"--sip-allow", "ADDR|NET[,...]", "proxy, or 127.0.0.0/8,::1 without --sip-proxy",
      "who may call in: IPv4 or IPv6 addresses, networks ADDR/BITS, proxy (the --sip-proxy's addresses) or any; "
      "repeat for more; others get 403"},
     [](std::string_view v, SipSettings& s) -> std::string {
       std::string value(v);
       std::size_t start = 0;
       do {
         std::size_t comma = value.find(',', start);
         std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
         std::string why;
         if (!sip::sip_allow_item_valid(item, &why)) return why;
         s.allow.push_back(item);
         start = comma == std::string::npos ? std::string::npos : comma + 1;
       } while (start != std::string::npos);
       return "";
     }},
    {{"--sip-incoming-lines", "N", "all lines but one, or 1 with one line",
      "lines that calls in may hold at once, 0 to --lines; more get 486"},
     [](std::string_view v, SipSettings& s) -> std::string {
       unsigned n = 0;
       // Only a fixed ceiling of 64 applies here, since --lines may not have been read yet;
       // sip_options_finish makes the real comparison.
       if (!ParseUnsigned(v, 64, &n)) return NotA(v, "a number of lines from 0 to --lines");
       s.incoming_lines = static_cast<int>(n);
       return "";
     }},
    {{"--t38", "prefer|off", "prefer",
      "ask for T.38 once a call is up, or stay on G.711 audio; SIP lines run in real time only"},
     [](std::string_view v, SipSettings& s) -> std::string {
       if (v == "prefer") s.t38 = true;
       else if (v == "off") s.t38 = false;
       else return NotA(v, "prefer or off");
       return "";
     }},
};

}  // namespace

std::span<const options::OptionRow<SipSettings>> SipOptionRows() { return kRows; }

std::string sip_options_finish(SipSettings* settings, LineKindChoice* choice) {
  for (const std::string& item : settings->allow)
    if (item == "proxy" && settings->proxy.empty()) return "option --sip-allow: 'proxy' needs --sip-proxy";
  // The cast keeps the comparison signed, so a negative count, meaning not set, passes here and
  // gets its default below.
  if (settings->incoming_lines > static_cast<int>(choice->lines))
    return "option --sip-incoming-lines: '" + std::to_string(settings->incoming_lines) + "' is more than the " +
           std::to_string(choice->lines) + " line(s) of --lines";
  // With 4 lines calls in get 3, with 2 they get 1, and with 1 they get that one. An explicit 0 is
  // kept.
  if (settings->incoming_lines < 0)
    settings->incoming_lines = static_cast<int>(choice->lines >= 2 ? choice->lines - 1 : choice->lines);
  return "";
}

const SipSettings& sip_settings_of(const LineKindSettings& settings) { return settings.get<SipSettings>(&kSipLine); }

}  // namespace tormalin::faxd
