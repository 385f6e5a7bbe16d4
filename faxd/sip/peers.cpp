/*
 * Turns the configured allow list and the proxy's host name into networks, and judges source
 * addresses against them. sip_peers_make resolves the proxy once and fills two sets, allowed for
 * who may call and trunk for who may vouch for media; sip_peer_allowed and sip_peer_vouches only
 * read them. Addresses are first brought to one form by BytesOf, so the checks agree on them.
 * Separately, refusal_log_take and refusal_log_summary thin out the log of refusals; they share
 * one RefusalLog and take no lock, so their callers must take turns.
 */
#include "faxd/sip/peers.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

namespace tormalin::faxd::sip {

namespace {

constexpr auto kMinute = std::chrono::seconds(60);

// The address's family and bytes, IPv4-mapped IPv6 as IPv4; false for
// another family.
bool BytesOf(const sockaddr* a, int* family, std::uint8_t bytes[16]) {
  if (!a) return false;
  if (a->sa_family == AF_INET) {
    *family = AF_INET;
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, 4);
    return true;
  }
  if (a->sa_family != AF_INET6) return false;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    *family = AF_INET;
    std::memcpy(bytes, v6.s6_addr + 12, 4);
  } else {
    *family = AF_INET6;
    std::memcpy(bytes, v6.s6_addr, 16);
  }
  return true;
}

IpNet Single(int family, const std::uint8_t* bytes) {
  IpNet net;
  net.family = family;
  std::memcpy(net.bytes, bytes, family == AF_INET ? 4 : 16);
  net.prefix = family == AF_INET ? 32 : 128;
  return net;
}

// The host of --sip-proxy's HOST[:PORT] ("[v6]:port", a bare IPv6 too).
std::string ProxyHostName(const std::string& host_port) {
  if (!host_port.empty() && host_port.front() == '[') return host_port.substr(1, host_port.find(']') - 1);
  // Exactly one colon sets off a port; more than one means a bare IPv6 address, kept whole.
  if (std::count(host_port.begin(), host_port.end(), ':') == 1) return host_port.substr(0, host_port.find(':'));
  return host_port;
}

std::string Join(const std::vector<IpNet>& nets) {
  std::string text;
  for (const IpNet& n : nets) text += (text.empty() ? "" : ", ") + ip_net_text(n);
  return text;
}

}  // namespace

bool ip_net_parse(const std::string& input, IpNet* out) {
  std::string text = input, prefix;
  if (std::size_t slash = text.find('/'); slash != std::string::npos) {
    prefix = text.substr(slash + 1);
    text = text.substr(0, slash);
    // With one to three digits, stoul below can neither throw nor overflow; 999 gets past here and
    // fails against the family's bits.
    if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string::npos)
      return false;
  }
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  IpNet net;
  if (inet_pton(AF_INET, text.c_str(), net.bytes) == 1) net.family = AF_INET;
  else if (inet_pton(AF_INET6, text.c_str(), net.bytes) == 1) net.family = AF_INET6;
  else return false;
  const unsigned bits = net.family == AF_INET ? 32 : 128;
  net.prefix = prefix.empty() ? bits : static_cast<unsigned>(std::stoul(prefix));
  if (net.prefix > bits) return false;
  // Bits past the prefix must be 0: "192.0.2.7/24" is a typing error, not
  // a network.
  for (unsigned bit = net.prefix; bit < bits; ++bit)
    if (net.bytes[bit / 8] & (0x80u >> (bit % 8))) return false;
  *out = net;
  return true;
}

std::string ip_net_text(const IpNet& net) {
  char host[INET6_ADDRSTRLEN] = "?";
  inet_ntop(net.family, net.bytes, host, sizeof host);
  const unsigned bits = net.family == AF_INET ? 32 : 128;
  return net.prefix == bits ? std::string(host) : std::string(host) + "/" + std::to_string(net.prefix);
}

bool ip_net_contains(const IpNet& net, const sockaddr* address) {
  int family;
  std::uint8_t bytes[16];
  if (!BytesOf(address, &family, bytes) || family != net.family) return false;
  unsigned whole = net.prefix / 8, rest = net.prefix % 8;
  if (std::memcmp(bytes, net.bytes, whole) != 0) return false;
  // Needed before the last comparison: with a /128, whole is 16 and bytes[whole] would lie past
  // the array.
  if (rest == 0) return true;
  // For a /20, whole is 2 and rest is 4: 0xFF00 >> 4 is 0x0FF0, cut to 0xF0, the third byte's
  // upper half.
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> rest);
  return (bytes[whole] & mask) == (net.bytes[whole] & mask);
}

std::string address_host(const sockaddr* address) {
  int family;
  std::uint8_t bytes[16];
  if (!BytesOf(address, &family, bytes)) return "";
  char host[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, bytes, host, sizeof host);
  return host;
}

// Ports are not compared, and an IPv4-mapped address equals its plain IPv4 form.
bool same_host(const sockaddr* a, const sockaddr* b) {
  int fa, fb;
  std::uint8_t x[16], y[16];
  if (!BytesOf(a, &fa, x) || !BytesOf(b, &fb, y) || fa != fb) return false;
  return std::memcmp(x, y, fa == AF_INET ? 4 : 16) == 0;
}

bool sip_allow_item_valid(const std::string& item, std::string* error) {
  IpNet net;
  if (item == "any" || item == "proxy" || ip_net_parse(item, &net)) return true;
  *error = "'" + item + "' is not an IPv4 or IPv6 address, a network ADDRESS/BITS (host bits 0), proxy or any";
  return false;
}

SipPeers sip_peers_make(const std::vector<std::string>& items, const std::string& proxy_host, std::string* note) {
  SipPeers peers;
  // The trunk is filled even when the list does not name the proxy, since sip_peer_vouches needs
  // it too, and before the list is read, since "proxy" copies from it.
  if (!proxy_host.empty()) {
    const std::string name = ProxyHostName(proxy_host);
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
      for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int family;
        std::uint8_t bytes[16];
        if (!BytesOf(ai->ai_addr, &family, bytes)) continue;
        IpNet net = Single(family, bytes);
        bool seen = std::any_of(peers.trunk.begin(), peers.trunk.end(), [&](const IpNet& n) {
          return n.family == net.family && std::memcmp(n.bytes, net.bytes, 16) == 0;
        });
        if (!seen) peers.trunk.push_back(net);
      }
      freeaddrinfo(found);
    }
    if (peers.trunk.empty())
      *note = "SIP: the proxy's host " + name +
              " does not resolve now: no call is taken from it, nor media elsewhere vouched for (resolved at start "
              "only)";
  }
  std::vector<std::string> list = items;
  // An empty list means the proxy alone, or without a proxy this machine alone.
  if (list.empty()) list = proxy_host.empty() ? std::vector<std::string>{"127.0.0.0/8", "::1"}
                                              : std::vector<std::string>{"proxy"};
  std::string described;
  for (const std::string& item : list) {
    std::string words = item;
    IpNet net;
    if (item == "any") {
      peers.any = true;
    } else if (item == "proxy") {
      peers.allowed.insert(peers.allowed.end(), peers.trunk.begin(), peers.trunk.end());
      words = "the proxy (" + (peers.trunk.empty() ? std::string("unresolved") : Join(peers.trunk)) + ")";
    } else if (ip_net_parse(item, &net)) {
      peers.allowed.push_back(net);
      words = ip_net_text(net);
    } else {
      // An item that does not parse is passed over without a word here; sip_allow_item_valid is
      // what reports it.
      continue;
    }
    described += (described.empty() ? "" : ", ") + words;
  }
  peers.described = peers.any ? "any source" : described.empty() ? "no source" : described;
  return peers;
}

bool sip_peer_allowed(const SipPeers& peers, const sockaddr* source) {
  if (peers.any) return true;
  return std::any_of(peers.allowed.begin(), peers.allowed.end(),
                     [source](const IpNet& net) { return ip_net_contains(net, source); });
}

// Looks at the trunk alone: a source let in by "any" or by its own list entry does not vouch
// unless it is also the proxy.
bool sip_peer_vouches(const SipPeers& peers, const sockaddr* source) {
  return std::any_of(peers.trunk.begin(), peers.trunk.end(),
                     [source](const IpNet& net) { return ip_net_contains(net, source); });
}

bool refusal_log_take(RefusalLog* log, const std::string& source, RefusalLog::Clock::time_point now) {
  if (log->window_start == RefusalLog::Clock::time_point{}) log->window_start = now;
  auto it = log->last.find(source);
  // The stored time is that of the last logged refusal and is not moved by those held back: after
  // one at 0 s, a refusal at 59 s is counted and one at 60 s is logged again.
  if (it != log->last.end() && now - it->second < kMinute) {
    ++log->unlogged;
    return false;
  }
  // Bounds the map when refusals come from many sources. Only a new source meeting a full map
  // triggers the sweep of expired entries; if none has expired, it is counted and not remembered.
  if (it == log->last.end() && log->last.size() >= kRefusalSources) {
    std::erase_if(log->last, [now](const auto& entry) { return now - entry.second >= kMinute; });
    if (log->last.size() >= kRefusalSources) {
      ++log->unlogged;
      return false;
    }
  }
  log->last[source] = now;
  return true;
}

std::string refusal_log_summary(RefusalLog* log, RefusalLog::Clock::time_point now, const std::string& what) {
  // Empty before the first refusal or within a minute of the window's start. Past that the window
  // restarts even with nothing to report.
  if (log->window_start == RefusalLog::Clock::time_point{} || now - log->window_start < kMinute) return "";
  log->window_start = now;
  if (log->unlogged == 0) return "";
  std::string line = "SIP: " + std::to_string(log->unlogged) + " more " + what +
                     " in the last minute, not logged one by one";
  log->unlogged = 0;
  return line;
}

}  // namespace tormalin::faxd::sip
