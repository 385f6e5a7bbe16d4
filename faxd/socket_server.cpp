/*
 * Serves stream clients on a Unix socket, with a reader thread and a writer thread for each. Serve
 * accepts and reaps on its caller's thread; requests go from Read to the hook, while replies and
 * events pass through Queue to the client's own Write thread. clients_mutex_ guards the list, and
 * a client's mutex guards its queue and flags; where both are held, clients_mutex_ is taken first.
 * Listen has to succeed before Serve is of use, and Close drains, shuts down and joins the clients
 * in the list.
 */
#include "faxd/socket_server.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tormalin::faxd {

// Shared by the list, the reader and whoever holds a ClientRef, so the record can outlive its
// connection. fd stays open until both threads are joined, which keeps either from touching a
// reused descriptor.
struct Client {
  int fd = -1;
  unsigned id = 0;
  std::thread reader, writer;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<const std::string>> queue;
  bool subscribed = false;
  bool closing = false;   // the writer stops once the queue is empty
  bool dropped = false;   // fell too far behind: nothing more is queued
  // Reap(false) joins only when both are set, so its joins wait for no more than the threads' last
  // few steps.
  bool reader_done = false, writer_done = false;
};

namespace {

// How long Close waits for clients to take what is queued for them.
constexpr std::chrono::seconds DrainTime{1};

}  // namespace

// A backlog of 0 becomes 1; with 0, Queue would drop each client at its first frame.
SocketServer::SocketServer(Log* log, std::size_t backlog, const SocketServerHooks& hooks)
    : log_(log), backlog_(backlog ? backlog : 1), hooks_(hooks) {}

SocketServer::~SocketServer() { Close(); }

bool SocketServer::Listen(const std::string& path, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte is kept for the closing zero: where sun_path has 108 bytes, 107 characters fit and
  // 108 are refused.
  if (path.size() >= sizeof(address.sun_path)) {
    *error = path + ": socket path too long";
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    // A connection succeeds only while some process still listens on the path; a leftover socket
    // file refuses it.
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (live) {
      *error = path + ": another fax service is listening there";
      return false;
    }
  }
  struct stat existing {};
  // lstat does not follow a symbolic link, and only a socket is removed. Any other file stays and
  // makes bind fail.
  if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(path.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    *error = path + ": cannot listen: " + std::strerror(errno);
    return false;
  }
  ::chmod(path.c_str(), 0600);  // the service's own user only
  path_ = path;
  return true;
}

void SocketServer::Serve(int stop_fd) {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // The timeout lets Reap run about twice a second even when nobody connects. After EINTR both
    // revents are still 0, so that pass only reaps.
    int n = ::poll(fds, 2, 500);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) Accept();
    Reap(false);
  }
}

void SocketServer::Accept() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  auto client = std::make_shared<Client>();
  client->fd = fd;
  // Held until both threads are stored. Read takes the same lock first, so no request is handled,
  // and no join tried, on a half-filled client.
  std::lock_guard lock(clients_mutex_);
  client->id = next_client_++;
  Client* raw = client.get();
  clients_.push_back(client);
  raw->reader = std::thread([this, raw] { Read(raw); });
  raw->writer = std::thread([this, raw] { Write(raw); });
}

void SocketServer::Read(Client* client) {
  ClientRef self;
  {
    std::lock_guard lock(clients_mutex_);
    for (auto& c : clients_)
      if (c.get() == client) self = c;
  }
  faxwire::Message request;
  while (faxwire::ReadMessage(client->fd, &request)) {
    hooks_.request(hooks_.user, self, request);
    // Starts the next read from an empty message, so no field of the last request carries over.
    request = faxwire::Message();
  }
  std::lock_guard lock(client->mutex);
  client->reader_done = true;
  client->subscribed = false;
  // The writer still sends the replies already queued, then stops. Without the wake-up an idle
  // writer would sleep on and the client would never be reaped.
  client->closing = true;
  client->wake.notify_all();
}

void SocketServer::Write(Client* client) {
  std::unique_lock lock(client->mutex);
  while (true) {
    client->wake.wait(lock, [&] { return !client->queue.empty() || client->closing || client->dropped; });
    // Queued frames are sent before closing takes effect, but dropped abandons them at once.
    if (client->dropped || client->queue.empty()) break;
    std::shared_ptr<const std::string> frame = std::move(client->queue.front());
    client->queue.pop_front();
    // The write can block for as long as the client does not read, so it runs unlocked and Queue
    // can go on meanwhile. The popped frame no longer counts against backlog_.
    lock.unlock();
    bool written = faxwire::WriteAll(client->fd, frame->data(), frame->size());
    lock.lock();
    if (!written) break;
  }
  client->queue.clear();
  client->writer_done = true;
  // Wakes Close, which waits on the same condition for writer_done.
  client->wake.notify_all();
  lock.unlock();
  // The reader may be waiting for a request that will never come.
  ::shutdown(client->fd, SHUT_RDWR);
}

bool SocketServer::Queue(Client* client, std::shared_ptr<const std::string> frame) {
  if (client->dropped || client->writer_done || client->closing) return false;
  // With a backlog of 3, a fourth frame that finds three waiting drops the client and is itself
  // not queued.
  if (client->queue.size() >= backlog_) {
    client->dropped = true;
    client->subscribed = false;
    client->wake.notify_all();
    log_->Write("client " + std::to_string(client->id) + " stopped reading: disconnected with " +
                std::to_string(client->queue.size()) + " messages waiting");
    ::shutdown(client->fd, SHUT_RDWR);  // also wakes its writer from a blocked send
    return false;
  }
  client->queue.push_back(std::move(frame));
  client->wake.notify_all();
  return true;
}

void SocketServer::Send(const ClientRef& client, const faxwire::Message& message) {
  std::string frame = faxwire::EncodeFrame(message);
  if (frame.empty() || !client) return;
  std::lock_guard lock(client->mutex);
  Queue(client.get(), std::make_shared<const std::string>(std::move(frame)));
}

void SocketServer::Subscribe(const ClientRef& client, std::span<const faxwire::Message> first) {
  // Broadcast needs this lock too, so an event comes either before the client subscribes or after
  // all of `first`. A client dropped on the way stays unsubscribed.
  std::lock_guard all(clients_mutex_);
  std::lock_guard lock(client->mutex);
  for (const auto& message : first) {
    std::string frame = faxwire::EncodeFrame(message);
    if (!frame.empty() && !Queue(client.get(), std::make_shared<const std::string>(std::move(frame)))) return;
  }
  client->subscribed = true;
}

void SocketServer::Broadcast(const faxwire::Message& event) {
  // Encoded once; the subscribers' queues share the one immutable frame.
  auto frame = std::make_shared<const std::string>(faxwire::EncodeFrame(event));
  if (frame->empty()) return;
  std::lock_guard all(clients_mutex_);
  for (auto& client : clients_) {
    std::lock_guard lock(client->mutex);
    if (client->subscribed) Queue(client.get(), frame);
  }
}

void SocketServer::Reap(bool all) {
  std::list<ClientRef> finished;
  {
    std::lock_guard lock(clients_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      bool done;
      {
        std::lock_guard client_lock((*it)->mutex);
        done = (*it)->reader_done && (*it)->writer_done;
      }
      if (all || done) {
        finished.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined after clients_mutex_ is released, because a reader may itself need that lock, at its
  // start or when its handler calls Subscribe or Broadcast.
  for (auto& client : finished) {
    if (client->reader.joinable()) client->reader.join();
    if (client->writer.joinable()) client->writer.join();
    ::close(client->fd);
    client->fd = -1;
  }
}

void SocketServer::Close() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    // Lets a second Close, such as the destructor's after an explicit one, skip the socket.
    listen_fd_ = -1;
  }
  std::list<ClientRef> clients;
  {
    std::lock_guard lock(clients_mutex_);
    clients = clients_;
  }
  // One deadline for all clients: three stalled ones cost one second together, not three.
  auto deadline = std::chrono::steady_clock::now() + DrainTime;
  for (auto& client : clients) {
    std::unique_lock lock(client->mutex);
    client->closing = true;
    client->wake.notify_all();
    client->wake.wait_until(lock, deadline, [&] { return client->writer_done; });
  }
  // Unblocks readers waiting for a request and writers stuck in a send; otherwise the joins in
  // Reap could wait forever.
  for (auto& client : clients) ::shutdown(client->fd, SHUT_RDWR);
  Reap(true);
}

}  // namespace tormalin::faxd
