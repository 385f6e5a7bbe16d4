// Counts of things in progress per client address (open connections,
// uploads), each with a limit.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace tormalin::host {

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
