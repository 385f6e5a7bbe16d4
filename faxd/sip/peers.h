// Who may call the SIP line, and whose media address the line believes.
//
// Incoming calls: an INVITE is taken only from a source address (the
// datagram's own, never the Via or From text, which the sender writes) on
// the allow-list, --sip-allow: addresses and networks (IPv4, IPv6, CIDR),
// the word `proxy` for the --sip-proxy's addresses (its host resolved once,
// at start), or `any`. Without --sip-allow the list is `proxy` when a proxy
// is configured, else the loopback addresses (127.0.0.0/8 and ::1): a
// stand-alone service takes calls only from its own host until told whom
// else. Every other INVITE is answered 403 before a line or a media port is
// given to it.
//
// Media: the address in a peer's SDP is taken only from the peer whose own
// source it is, or from a configured proxy (a trunk vouches for the media
// of the calls it carries, which leave from elsewhere); any other peer's
// media goes to its own source address, at the port its SDP names
// (symmetric media then learns the port from the peer's first packets,
// fax_media.h). So no INVITE makes the line send media to a third party.
//
// Refusals are logged without letting a flood fill the log
// (RefusalLog): a source at most once a minute, at most kRefusalSources
// sources a minute, the rest counted into one line a minute.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tormalin::faxd::sip {

// An address or a network: `prefix` leading bits of `bytes` (4 for IPv4,
// 16 for IPv6) count.
struct IpNet {
  int family = AF_UNSPEC;
  std::uint8_t bytes[16] = {};
  unsigned prefix = 0;
};

// "192.0.2.7", "192.0.2.0/24", "::1", "2001:db8::/32" ("[::1]" too). False
// for anything else, a prefix past the family's length, or host bits set
// past the prefix.
bool ip_net_parse(const std::string& text, IpNet* out);
// As parsed: the address, with "/prefix" unless it is a single address.
std::string ip_net_text(const IpNet& net);
// Whether the address (any port) lies in the network. An IPv4-mapped IPv6
// address (::ffff:a.b.c.d, as a dual-stack socket gives) counts as IPv4.
bool ip_net_contains(const IpNet& net, const sockaddr* address);

// The numeric host of an address ("192.0.2.7", "2001:db8::1"); "" for
// none. IPv4-mapped IPv6 is shown as IPv4.
std::string address_host(const sockaddr* address);
// Whether two addresses are the same host, whatever their ports.
bool same_host(const sockaddr* a, const sockaddr* b);

// One item of --sip-allow's comma-separated list: an address, a network,
// `proxy` or `any`. False (with *error naming the item) for anything else.
bool sip_allow_item_valid(const std::string& item, std::string* error);

struct SipPeers {
  bool any = false;              // `any`: every source may call
  std::vector<IpNet> allowed;    // may call
  std::vector<IpNet> trunk;      // the proxy's addresses: may call when `proxy` is listed, and vouch for media
  std::string described;         // the list in words, for the log at start
};

// The allow-list from --sip-allow's items (empty: the default above) and
// the proxy's host ("" for none; a name is resolved here, once). *note
// gets a line for the log when the proxy's host does not resolve.
SipPeers sip_peers_make(const std::vector<std::string>& items, const std::string& proxy_host, std::string* note);
bool sip_peer_allowed(const SipPeers& peers, const sockaddr* source);
bool sip_peer_vouches(const SipPeers& peers, const sockaddr* source);

inline constexpr std::size_t kRefusalSources = 32;

// Which refusals to log (see the header). Not thread-safe: the agent's
// thread only.
struct RefusalLog {
  using Clock = std::chrono::steady_clock;
  std::map<std::string, Clock::time_point> last;  // each logged source, when
  Clock::time_point window_start{};
  std::uint64_t unlogged = 0;   // refusals counted, not logged, since window_start
};

// True when this refusal of `source` is to be logged now.
bool refusal_log_take(RefusalLog* log, const std::string& source, RefusalLog::Clock::time_point now);
// Once a minute: the count of refusals not logged, "" when there were none
// or the minute has not passed.
std::string refusal_log_summary(RefusalLog* log, RefusalLog::Clock::time_point now, const std::string& what);

}  // namespace tormalin::faxd::sip
