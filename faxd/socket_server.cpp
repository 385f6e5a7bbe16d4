#include "faxd/socket_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include <poll.h>
#include <sys/mman.h>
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

using Clock = std::chrono::steady_clock;

// How long Close waits for clients to take what is queued for them.
constexpr std::chrono::seconds DrainTime{1};
// One log line per kind at most this often; the rest are counted.
constexpr std::chrono::seconds LogQuietTime{10};

enum class FrameRead { Frame, Ended, TooLong, Stalled, Malformed };

// Milliseconds left until deadline, for poll: 0 once it has passed.
int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

// Fills [data, data + size) from fd by deadline; a short count when the
// stream ended, failed or the deadline passed (then *stalled).
std::size_t ReadBefore(int fd, char* data, std::size_t size, Clock::time_point deadline, bool* stalled) {
  std::size_t have = 0;
  while (have < size) {
    pollfd ready{fd, POLLIN, 0};
    int n = ::poll(&ready, 1, MillisecondsUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      *stalled = true;
      return have;
    }
    if (n < 0) return have;
    ssize_t got = ::recv(fd, data + have, size - have, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return have;
    have += static_cast<std::size_t>(got);
  }
  return have;
}

// The bytes of one frame's body. A long one is a mapping of its own: its
// pages are taken as the bytes arrive and go back to the system with it,
// where heap blocks of that size would stay with the allocator after many
// clients' frames.
class FrameBody {
 public:
  static constexpr std::size_t MappedFrom = 16u << 10;
  explicit FrameBody(std::size_t size) : size_(size) {
    if (size < MappedFrom) {
      heap_.resize(size);
      data_ = heap_.data();
      return;
    }
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    data_ = static_cast<char*>(map);
    mapped_ = true;
  }
  ~FrameBody() {
    if (mapped_) ::munmap(data_, size_);
  }
  FrameBody(const FrameBody&) = delete;
  FrameBody& operator=(const FrameBody&) = delete;
  char* data() { return data_; }  // null when no memory could be had

 private:
  std::size_t size_;
  std::string heap_;
  char* data_ = nullptr;
  bool mapped_ = false;
};

// One request frame. Waits as long as it takes for a frame's first byte;
// from then on the whole frame must arrive within `deadline`, and its
// length may not pass faxwire::MaxRequestFrame. A long frame takes memory
// only as its bytes arrive, so a client that stalls holds little more than
// it sent.
FrameRead ReadRequest(int fd, std::chrono::milliseconds deadline, faxwire::Message* message, uint32_t* length) {
  unsigned char header[4];
  ssize_t first;
  do first = ::recv(fd, header, sizeof header, 0);
  while (first < 0 && errno == EINTR);
  if (first <= 0) return FrameRead::Ended;
  Clock::time_point by = Clock::now() + deadline;
  bool stalled = false;
  std::size_t have = static_cast<std::size_t>(first);
  have += ReadBefore(fd, reinterpret_cast<char*>(header) + have, sizeof header - have, by, &stalled);
  if (have < sizeof header) return stalled ? FrameRead::Stalled : FrameRead::Ended;
  *length = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
            (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
  if (*length == 0) return FrameRead::Malformed;
  if (*length > faxwire::MaxRequestFrame) return FrameRead::TooLong;
  FrameBody body(*length);
  if (!body.data()) return FrameRead::Ended;
  if (ReadBefore(fd, body.data(), *length, by, &stalled) < *length)
    return stalled ? FrameRead::Stalled : FrameRead::Ended;
  return faxwire::Message::Decode(std::string_view(body.data(), *length), message) ? FrameRead::Frame
                                                                                 : FrameRead::Malformed;
}

}  // namespace

// Lines of one kind: the first at once, then at most one every
// LogQuietTime, each saying how many were held back since the last.
struct SocketServer::LimitedLog {
  std::mutex mutex;
  Clock::time_point last{};
  bool logged_once = false;
  unsigned held = 0;
  std::string held_words;  // what was held back, e.g. "more connections refused at the client limit"

  void Note(Log* log, const std::string& line) {
    std::lock_guard lock(mutex);
    auto now = Clock::now();
    if (logged_once && now - last < LogQuietTime) {
      ++held;
      return;
    }
    log->Write(held ? line + " (" + std::to_string(held) + " " + held_words + " since the last such line)" : line);
    held = 0;
    last = now;
    logged_once = true;
  }
  // Says what was held back once the quiet time has passed with no line.
  void Flush(Log* log) {
    std::lock_guard lock(mutex);
    auto now = Clock::now();
    if (!held || now - last < LogQuietTime) return;
    log->Write(std::to_string(held) + " " + held_words + " in the last " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - last).count()) + " s");
    held = 0;
    last = now;
  }
};

SocketServer::SocketServer(Log* log, const SocketServerLimits& limits, const SocketServerHooks& hooks)
    : log_(log), limits_(limits), hooks_(hooks), refused_log_(std::make_unique<LimitedLog>()),
      dropped_log_(std::make_unique<LimitedLog>()) {
  if (limits_.backlog == 0) limits_.backlog = 1;
  if (limits_.max_clients == 0) limits_.max_clients = 1;
  refused_log_->held_words = "more connections refused at the client limit";
  dropped_log_->held_words = "more clients disconnected for their frames";
}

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
    int n = ::poll(fds, 2, 500);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) Accept();
    Reap(false);
    refused_log_->Flush(log_);
    dropped_log_->Flush(log_);
  }
}

void SocketServer::Accept() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  Reap(false);  // a client that has just gone leaves room
  std::size_t connected;
  {
    std::lock_guard lock(clients_mutex_);
    connected = clients_.size();
  }
  if (connected >= limits_.max_clients) {
    ::close(fd);
    refused_log_->Note(log_, "refused a connection: " + std::to_string(connected) +
                                 " clients are connected, the most allowed (--max-clients)");
    return;
  }
  auto client = std::make_shared<Client>();
  client->fd = fd;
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
  uint32_t length = 0;
  FrameRead read;
  while ((read = ReadRequest(client->fd, limits_.frame_deadline, &request, &length)) == FrameRead::Frame) {
    if (request.Op() == faxwire::op::Ping) {
      faxwire::Message pong(faxwire::op::Reply);
      pong.Set(faxwire::key::Ok, "1");
      pong.Set(faxwire::key::Request, request.Get(faxwire::key::Request));
      Send(self, pong);
    } else {
      hooks_.request(hooks_.user, self, request);
    }
    request = faxwire::Message();
  }
  std::string who = "client " + std::to_string(client->id);
  if (read == FrameRead::TooLong)
    dropped_log_->Note(log_, who + " sent a frame of " + std::to_string(length) + " bytes, longer than any request (" +
                                 std::to_string(faxwire::MaxRequestFrame) + "): disconnected");
  else if (read == FrameRead::Stalled)
    dropped_log_->Note(log_, who + " left a frame unfinished for " +
                                 std::to_string(limits_.frame_deadline.count()) + " ms: disconnected");
  else if (read == FrameRead::Malformed)
    dropped_log_->Note(log_, who + " sent a malformed frame: disconnected");
  std::lock_guard lock(client->mutex);
  client->reader_done = true;
  client->subscribed = false;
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
  if (client->queue.size() >= limits_.backlog) {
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
