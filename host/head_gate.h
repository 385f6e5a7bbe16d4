// Connections reach civetweb only once their request head has arrived.
//
// civetweb 1.15 reads a request head on one of its worker threads, so a
// client that sends its head slowly holds a worker for as long as it
// likes; a few dozen such clients hold every worker, and the pages with
// them. civetweb has no hook between accepting a connection and reading
// its head, but it accepts through the C library's accept(), and the host
// program stands in for that call (accept_hook.cpp). A new connection is
// watched here, on one thread for all of them (epoll; the head is only
// peeked at, so civetweb reads it whole), until its head is complete; then
// civetweb's next accept() returns it. A connection from the gate to the
// listening socket itself wakes civetweb's accept loop for each one made
// ready.
//
// The gate also keeps the two limits that belong to connections: a head
// must arrive within the head time-out (else 408), and one client address
// holds at most so many open connections (else 503), counted from the
// accept until civetweb closes the connection.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/client_counts.h"

namespace tormalin::host {

struct HeadGateLimits {
  std::chrono::milliseconds headTimeout{10'000};
  unsigned maxConnectionsPerClient = 32;
  // civetweb's max_request_size: a longer head is handed on for civetweb
  // to refuse.
  size_t maxHeadBytes = 16384;
};

class HeadGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HeadGate(HeadGateLimits limits);
  ~HeadGate();
  HeadGate(const HeadGate&) = delete;
  HeadGate& operator=(const HeadGate&) = delete;

  // Starts the gate's thread and makes it the one that accept() goes
  // through; before civetweb starts, so that no connection passes uncounted.
  bool Open(std::string& error);
  // Learns civetweb's listening sockets once it listens (the process's
  // listening TCP sockets), for StopAccepting.
  void FindListeners();
  // Stops accepting: the listening sockets close under civetweb (new
  // connections are refused by the system), and connections still waiting
  // for their head or for civetweb are answered 503 and closed. What
  // civetweb holds goes on.
  void StopAccepting();

  // Connections handed to civetweb and not yet closed by it.
  unsigned InServer() const { return inServer_.load(); }
  // Open connections of one client address, the gate's and civetweb's.
  unsigned OpenFrom(const std::string& address) const { return open_.Of(address); }

  // civetweb's connection_close, with the connection's remote address.
  void Closed(const char* remoteAddress);

  // For the accept() stand-in: the open gate, or null.
  static HeadGate* Active();
  // accept() on one of civetweb's listening sockets: a connection whose
  // head has arrived, or -1 with errno EAGAIN when none is ready.
  int Accept(int listener, sockaddr* address, socklen_t* length);

 private:
  enum class Head { Complete, Partial, Gone };
  struct Waiting {
    std::string address;
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    uint64_t serial = 0;
  };
  struct Ready {
    int fd;
    std::string address;
    sockaddr_storage peer;
    socklen_t peerLength;
  };

  void Run();
  Head PeekHead(int fd, std::vector<char>& buffer) const;
  void Admit(int fd, const sockaddr_storage& peer, socklen_t peerLength);
  void MakeReady(int fd, Waiting waiting);  // mutex held
  void Refuse(int fd, const std::string& address, int status);  // counted connection
  // One connection to the listening socket per ready connection not yet
  // taken (mutex held).
  void WakeServer();
  bool IsWake(const sockaddr_storage& peer);  // mutex held
  void LearnListener(int listener);  // mutex held
  void ExpireHeads(Clock::time_point now);  // mutex held

  HeadGateLimits limits_;
  int epoll_ = -1;
  int wakeThread_ = -1;       // eventfd: a new deadline, or the end
  int idleRead_ = -1;         // a pipe that stays empty: stands in for a
  int idleWrite_ = -1;        // closed listening socket under civetweb
  std::thread thread_;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  bool quitting_ = false;
  std::vector<int> listeners_;
  sockaddr_storage wakeTarget_{};
  socklen_t wakeTargetLength = 0;
  std::unordered_set<uint16_t> wakePorts_;  // connects not yet accepted
  std::unordered_map<int, uint16_t> wakeSockets_;  // connects in progress, by socket
  std::unordered_map<int, Waiting> waiting_;
  std::deque<std::pair<Clock::time_point, std::pair<int, uint64_t>>> deadlines_;
  std::deque<Ready> ready_;
  uint64_t serial_ = 0;
  std::vector<char> acceptBuffer_, watchBuffer_;

  ClientCounts open_;
  std::atomic<unsigned> inServer_{0};
};

}  // namespace tormalin::host
