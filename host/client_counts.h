// Counts of things in progress per client address (open connections,
// uploads), each with a limit, the address text they are kept by, and the
// share of the extension's slot pool that one address may hold.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tormalin::host {

// A peer's numeric address as civetweb writes it ("127.0.0.1", "::1");
// empty for other families.
inline std::string ClientAddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  else if (address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  return text;
}

// The extension's slots (one per call, --threads of them) are the pool that
// uploads hold a place of while their body arrives. Uploads from one
// address are limited to perClient; while the pool is under pressure (half
// its slots or more in use) and more than one address uploads, an address
// may hold at most its fair part: the pool divided among the addresses
// uploading and one more, so that an address not yet among them still
// finds a slot. addresses counts the address asking. Alone, an address
// keeps perClient, however large (a proxy's address stands for everyone).
inline unsigned UploadShare(unsigned pool, unsigned inUse, unsigned addresses, unsigned perClient) {
  if (addresses < 2 || inUse * 2 < pool) return perClient;
  return std::min(perClient, std::max(1u, pool / (addresses + 1)));
}

// Fewer than an eighth of the pool's slots are free (none, in a pool of
// fewer than 16): the upload watchdog then cuts the slowest uploads first.
inline bool PoolNearlyFull(unsigned pool, unsigned inUse) {
  unsigned free = inUse < pool ? pool - inUse : 0;
  return free < std::max(1u, pool / 8);
}

class ClientCounts {
 public:
  // Counts one more for address unless it already has limit; false then.
  bool TryAdd(const std::string& address, unsigned limit) {
    return TryAddWithin(address, [limit](unsigned) { return limit; });
  }
  // The same with a limit that depends on how many addresses are counted,
  // this one included: limitFor(addresses).
  template <class LimitFor>
  bool TryAddWithin(const std::string& address, LimitFor limitFor) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(address);
    unsigned held = it == counts_.end() ? 0 : it->second;
    unsigned addresses = static_cast<unsigned>(counts_.size()) + (it == counts_.end() ? 1 : 0);
    if (held >= limitFor(addresses)) return false;
    if (it == counts_.end()) counts_.emplace(address, 1);
    else ++it->second;
    return true;
  }
  void Remove(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(address);
    if (it == counts_.end()) return;
    if (--it->second == 0) counts_.erase(it);
  }
  unsigned Of(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(address);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, unsigned> counts_;
};

}  // namespace tormalin::host
