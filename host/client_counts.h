// Counts of things in progress per client address (open connections,
// uploads), each with a limit, and the address text they are kept by.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

class ClientCounts {
 public:
  // Counts one more for address unless it already has limit; false then.
  bool TryAdd(const std::string& address, unsigned limit) {
    std::lock_guard lock(mutex_);
    unsigned& n = counts_[address];
    if (n >= limit) return false;
    ++n;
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
