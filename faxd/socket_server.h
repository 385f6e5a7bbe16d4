// The service's socket: accepts clients, reads their requests, and writes to
// each client through its own bounded queue and writer thread. Whoever posts
// an event or a reply only queues it, so a client that stops reading stalls
// nothing but itself; once it is more than `backlog` frames behind, it is
// disconnected and logged, and its jobs go on. Frames keep their order per
// client.
//
// What a client may cost is bounded too. A frame longer than the largest
// request (faxwire::MaxRequestFrame) is refused and the client dropped at
// its length; a frame begun and not finished within `frame_deadline` drops
// the client; a long frame takes memory only as its bytes arrive. At most
// `max_clients` clients are connected at once (each has two threads):
// beyond that a new connection is closed at once. Each of these is logged,
// at most one line per kind every 10 s with the count of those not logged.
// op=ping is answered on the client's reader thread itself, never handed
// to the service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "faxd/log/log.h"
#include "faxwire/faxwire.h"

namespace tormalin::faxd {

struct Client;
// A client stays reachable as long as a request of its own is under way; a
// reply to a client that has gone is dropped.
using ClientRef = std::shared_ptr<Client>;

struct SocketServerHooks {
  void* user = nullptr;
  // Called on the client's reader thread, one request after another; the
  // handler replies through SocketServer::Send, at once or later.
  void (*request)(void* user, const ClientRef& client, const faxwire::Message& request) = nullptr;
};

struct SocketServerLimits {
  std::size_t backlog = 65536;  // frames queued for one client at most
  unsigned max_clients = 128;
  std::chrono::milliseconds frame_deadline{5000};
};

class SocketServer {
 public:
  SocketServer(Log* log, const SocketServerLimits& limits, const SocketServerHooks& hooks);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Takes over a socket file left by a dead service; refuses a live one.
  bool Listen(const std::string& path, std::string* error);
  // Accepts clients until `stop_fd` becomes readable.
  void Serve(int stop_fd);

  void Send(const ClientRef& client, const faxwire::Message& message);
  // Queues `first` for the client and adds it to the subscribers, in one
  // step with respect to Broadcast: no event slips in between.
  void Subscribe(const ClientRef& client, std::span<const faxwire::Message> first);
  void Broadcast(const faxwire::Message& event);
  // Gives every client a moment to take what is queued, then closes them all
  // and the socket.
  void Close();

 private:
  struct LimitedLog;
  void Accept();
  void Reap(bool all);
  void Read(Client* client);
  void Write(Client* client);
  // Callers hold the client's mutex.
  bool Queue(Client* client, std::shared_ptr<const std::string> frame);

  Log* log_;
  SocketServerLimits limits_;
  SocketServerHooks hooks_;
  std::string path_;
  int listen_fd_ = -1;
  unsigned next_client_ = 1;

  std::mutex clients_mutex_;
  std::list<ClientRef> clients_;
  // Refused connections, and clients dropped for their frames.
  std::unique_ptr<LimitedLog> refused_log_, dropped_log_;
};

}  // namespace tormalin::faxd
