/*
 * Turns the kernel's UDP socket tables into a sentence naming who holds a range's even ports.
 * ReadTable collects the matching sockets from the IPv4 and IPv6 tables into one list, which is
 * then sorted, cut to the caller's limit and handed to FindProcesses. That step matches socket
 * inodes against the open descriptors under /proc and fills in pid and command where it can.
 * Nothing is kept between calls, and whatever cannot be read simply leaves its part of the answer
 * out.
 */
#include "faxd/sip/port_holders.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace tormalin::faxd::sip {

namespace {

struct Holder {
  unsigned port = 0;
  unsigned long uid = 0;
  unsigned long inode = 0;
  // Stays -1 until FindProcesses meets the socket; the final text tells visible owners from hidden
  // ones by this sign.
  long pid = -1;
  std::string command;
};

// /proc/net/udp's address: the in_addr's words as the kernel's u32s in hex.
bool AddressBytes(const std::string& hex, std::uint8_t* bytes, std::size_t* size) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  *size = hex.size() / 2;
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    std::uint32_t value = static_cast<std::uint32_t>(std::strtoul(hex.substr(word * 8, 8).c_str(), nullptr, 16));
    std::memcpy(bytes + 4 * word, &value, 4);
  }
  return true;
}

void ReadTable(const char* path, const std::uint8_t* ours, std::size_t ours_size, unsigned low, unsigned high,
               std::vector<Holder>* out) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the heading
  // Bounded: a table of this many sockets is more than any host has.
  for (unsigned n = 0; n < 200000 && std::getline(in, line); ++n) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits;
    Holder h;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> h.uid)) continue;
    std::string timeout;
    if (!(fields >> timeout >> h.inode)) continue;
    std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    h.port = static_cast<unsigned>(std::strtoul(local.substr(colon + 1).c_str(), nullptr, 16));
    if (h.port < low || h.port > high || (h.port & 1u)) continue;
    std::uint8_t bytes[16];
    std::size_t size;
    if (!AddressBytes(local.substr(0, colon), bytes, &size)) continue;
    // All zeros in either family counts, so a socket bound to :: is listed for an IPv4 host too.
    const bool wildcard = std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
    // An IPv4 address on an IPv6 socket shows as ::ffff:a.b.c.d.
    const bool mapped = size == 16 && ours_size == 4 && std::all_of(bytes, bytes + 10, [](std::uint8_t b) { return b == 0; }) &&
                        bytes[10] == 0xFF && bytes[11] == 0xFF && std::memcmp(bytes + 12, ours, 4) == 0;
    const bool same = size == ours_size && std::memcmp(bytes, ours, size) == 0;
    if (wildcard || same || mapped) out->push_back(h);
  }
}

// The processes that have the sockets open, as far as /proc lets us see.
void FindProcesses(std::vector<Holder>* holders) {
  std::map<unsigned long, std::vector<Holder*>> by_inode;
  // These pointers go into the caller's vector, which must not grow, shrink or be reordered during
  // the search.
  for (Holder& h : *holders) by_inode[h.inode].push_back(&h);
  std::size_t left = by_inode.size();
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  unsigned processes = 0;
  while (dirent* e = ::readdir(proc)) {
    if (left == 0 || ++processes > 100000) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // another user's, to a service that is not root
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      // "socket:[" is 8 characters, so shorter targets cannot match; this also drops readlink's -1
      // before it is used as an index.
      if (n <= 8) continue;
      target[n] = '\0';
      if (std::strncmp(target, "socket:[", 8) != 0) continue;
      auto it = by_inode.find(std::strtoul(target + 8, nullptr, 10));
      // The first process found with a socket is the one named, even if others share it, so `left`
      // falls once per inode.
      if (it == by_inode.end() || it->second.front()->pid >= 0) continue;
      std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
      std::string command;
      std::getline(comm, command);
      // A process names itself: no line ends or other controls in our log.
      for (char& c : command)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
      for (Holder* h : it->second) {
        h->pid = std::strtol(e->d_name, nullptr, 10);
        h->command = command;
      }
      --left;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
}

}  // namespace

std::string udp_port_holders(const std::string& host, unsigned low, unsigned high, std::size_t most) {
  std::uint8_t ours[16] = {};
  std::size_t ours_size = 0;
  // A host name fails both parses and gives "", as nothing is resolved here.
  if (inet_pton(AF_INET, host.c_str(), ours) == 1) ours_size = 4;
  else if (inet_pton(AF_INET6, host.c_str(), ours) == 1) ours_size = 16;
  else return "";
  std::vector<Holder> holders;
  ReadTable("/proc/net/udp", ours, ours_size, low, high, &holders);
  ReadTable("/proc/net/udp6", ours, ours_size, low, high, &holders);
  if (holders.empty()) return "";
  std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) { return a.port < b.port; });
  const std::size_t all = holders.size();
  // Cutting after the sort keeps the lowest ports, and before the search spares looking up sockets
  // that won't be named. With 5 found and `most` 3, the text ends "and 2 more".
  if (holders.size() > most) holders.resize(most);
  FindProcesses(&holders);
  std::string text;
  for (const Holder& h : holders) {
    text += text.empty() ? "" : ", ";
    text += "port " + std::to_string(h.port) + " by ";
    if (h.pid >= 0) text += "pid " + std::to_string(h.pid) + " (" + h.command + ") of ";
    text += "uid " + std::to_string(h.uid);
    if (h.pid < 0) text += " (its process not visible)";
  }
  if (all > holders.size()) text += ", and " + std::to_string(all - holders.size()) + " more";
  return text;
}

}  // namespace tormalin::faxd::sip
