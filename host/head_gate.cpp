/*
 * Accepts connections in civetweb's place and hands each one on once its request head is complete.
 * Accept takes a connection from the listener, and Admit counts it for its client and puts it into
 * ready_, or into waiting_ with a deadline. The thread in Run watches waiting_ through epoll,
 * moves completed heads to ready_ and refuses those that expire or whose client has gone.
 * WakeServer connects to the listener so that civetweb calls accept() again and receives the front
 * of ready_. mutex_ guards these queues, and a counted connection keeps its count until Refuse or
 * Closed gives it back.
 */
#include "host/head_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/open_sockets.h"

namespace tormalin::host {
namespace {

std::atomic<HeadGate*> activeGate{nullptr};

// The end of a head: an empty line, after any empty lines that lead.
bool HoldsHeadEnd(std::string_view bytes) {
  // Without this skip, leading breaks such as "\r\n\r\nGET" would pass for a finished head. In
  // "GET / HTTP/1.1\r\n\r\n" the first '\n' is at 15, and the "\r\n" at 16 and 17 ends the head.
  size_t start = bytes.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return false;
  for (size_t i = bytes.find('\n', start); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return true;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return true;
  }
  return false;
}

// A short answer to a connection that is not handed on, then the close.
// The unread part of its head is taken first, so that the close sends the
// answer and an end rather than a reset.
void AnswerAndClose(int fd, int status) {
  // Any other status, such as the 0 used for a client that has gone, sends no answer and only
  // closes.
  const char* body = status == 408   ? "The request head came too slowly.\n"
                     : status == 503 ? "Too many connections from this address; try again later.\n"
                                     : nullptr;
  if (body) {
    char text[512];
    int n = std::snprintf(text, sizeof text,
                          "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Content-Length: %zu\r\n%sConnection: close\r\n\r\n%s",
                          status, status == 408 ? "Request Timeout" : "Service Unavailable", std::strlen(body),
                          status == 503 ? "Retry-After: 10\r\n" : "", body);
    // snprintf returns the length it wanted, which may exceed the buffer, hence the cap. The flags
    // keep a closed peer from raising SIGPIPE and a full send buffer from blocking the caller.
    if (n > 0) send(fd, text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  shutdown(fd, SHUT_WR);
  char sink[4096];
  // At most 8 reads of 4096 bytes, 32768 in all, so a client that keeps sending can't hold the
  // thread here.
  for (int i = 0; i < 8 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  close(fd);
}

}  // namespace

// Two buffers, because Admit peeks without mutex_ on the accepting thread while Run peeks on its
// own. Accept must therefore not run on two threads at once.
HeadGate::HeadGate(HeadGateLimits limits)
    : limits_(limits), acceptBuffer_(limits.maxHeadBytes), watchBuffer_(limits.maxHeadBytes) {}

HeadGate::~HeadGate() {
  // The exchange clears activeGate only if it still points to this gate, and overwrites its first
  // argument on failure, hence the local copy.
  HeadGate* self = this;
  activeGate.compare_exchange_strong(self, nullptr);
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      quitting_ = true;
    }
    // The thread may sit in epoll_wait without a time-out; this write makes it return and see
    // quitting_.
    uint64_t one = 1;
    (void)!write(wakeThread_, &one, sizeof one);
    thread_.join();
  }
  for (auto& [fd, waiting] : waiting_) close(fd);
  for (Ready& r : ready_) close(r.fd);
  for (auto& [fd, port] : wakeSockets_) close(fd);
  for (int fd : {epoll_, wakeThread_, idleRead_, idleWrite_})
    if (fd >= 0) close(fd);
}

bool HeadGate::Open(std::string& error) {
  int idle[2];
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wakeThread_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Whatever was opened before a failure stays in its member, and the destructor closes it.
  if (epoll_ < 0 || wakeThread_ < 0 || pipe2(idle, O_CLOEXEC) != 0) {
    error = std::string("cannot watch connections: ") + std::strerror(errno);
    return false;
  }
  idleRead_ = idle[0];
  idleWrite_ = idle[1];
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = wakeThread_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeThread_, &e);
  thread_ = std::thread([this] { Run(); });
  // Published last, so that Accept never meets a gate without its epoll descriptor and thread.
  activeGate.store(this);
  return true;
}

HeadGate* HeadGate::Active() { return activeGate.load(); }

void HeadGate::FindListeners() {
  std::lock_guard lock(mutex_);
  VisitOpenSockets([this](int fd) {
    int listening = 0, domain = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) return false;
    size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || (domain != AF_INET && domain != AF_INET6))
      return false;
    LearnListener(fd);
    return false;
  });
}

void HeadGate::LearnListener(int listener) {
  for (int l : listeners_)
    if (l == listener) return;
  listeners_.push_back(listener);
  if (wakeTargetLength) return;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.ss_family != AF_INET)
    return;
  auto& in = reinterpret_cast<sockaddr_in&>(local);
  if (in.sin_addr.s_addr == htonl(INADDR_ANY)) in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  wakeTarget_ = local;
  wakeTargetLength = sizeof(sockaddr_in);
}

// Takes in at most one new connection and hands out at most one ready connection, which need not
// be the same one. If something is ready, it is returned even when accept4 failed.
int HeadGate::Accept(int listener, sockaddr* address, socklen_t* length) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      errno = EAGAIN;
      return -1;
    }
    LearnListener(listener);
  }
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  // Saved at once, because the calls that follow may change errno.
  int acceptError = errno;
  if (fd >= 0) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      wake = IsWake(peer);
    }
    if (wake) close(fd);
    else Admit(fd, peer, peerLength);
  } else if (acceptError == EMFILE || acceptError == ENFILE) {
    // The connection stays queued and civetweb polls again at once; a
    // pause keeps that from spinning until a descriptor is free.
    usleep(10'000);
  }
  std::lock_guard lock(mutex_);
  if (ready_.empty()) {
    // A wake, a refused connection or an incomplete head leaves nothing to hand out, which the
    // caller sees as EAGAIN; a real accept error is passed through.
    errno = fd < 0 ? acceptError : EAGAIN;
    return -1;
  }
  Ready r = std::move(ready_.front());
  ready_.pop_front();
  WakeServer();
  // The gate needed the socket non-blocking; the flag is cleared before civetweb gets it.
  int flags = fcntl(r.fd, F_GETFL);
  if (flags >= 0) fcntl(r.fd, F_SETFL, flags & ~O_NONBLOCK);
  if (address && length) {
    // As with accept(), the address is cut to the caller's space while the full length is
    // reported.
    socklen_t n = std::min(*length, r.peerLength);
    std::memcpy(address, &r.peer, n);
    *length = r.peerLength;
  }
  inServer_.fetch_add(1);
  return r.fd;
}

bool HeadGate::IsWake(const sockaddr_storage& peer) {
  if (peer.ss_family != AF_INET || wakeTarget_.ss_family != AF_INET) return false;
  const auto& from = reinterpret_cast<const sockaddr_in&>(peer);
  const auto& target = reinterpret_cast<const sockaddr_in&>(wakeTarget_);
  // WakeServer binds its sockets to the target's own address, so a wake comes from there. The port
  // must match too, and erasing it lets each recorded port count for one wake only.
  if (from.sin_addr.s_addr != target.sin_addr.s_addr) return false;
  return wakePorts_.erase(ntohs(from.sin_port)) > 0;
}

HeadGate::Head HeadGate::PeekHead(int fd, std::vector<char>& buffer) const {
  ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
  // Zero bytes means that the peer has ended its side with nothing left to read.
  if (n == 0) return Head::Gone;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Head::Partial : Head::Gone;
  if (static_cast<size_t>(n) >= buffer.size()) return Head::Complete;  // civetweb's to refuse
  return HoldsHeadEnd(std::string_view(buffer.data(), static_cast<size_t>(n))) ? Head::Complete
                                                                               : Head::Partial;
}

void HeadGate::Admit(int fd, const sockaddr_storage& peer, socklen_t peerLength) {
  Waiting w;
  w.address = ClientAddressText(peer);
  w.peer = peer;
  w.peerLength = peerLength;
  // From here on the connection is counted. A failed TryAdd has counted nothing, so that path uses
  // AnswerAndClose; Refuse would take away the count of another connection.
  if (!open_.TryAdd(w.address, limits_.maxConnectionsPerClient)) {
    AnswerAndClose(fd, 503);
    return;
  }
  // Most clients send the head with the connect: it is there already.
  Head head = PeekHead(fd, acceptBuffer_);
  if (head == Head::Gone) {
    Refuse(fd, w.address, 0);
    return;
  }
  std::lock_guard lock(mutex_);
  if (head == Head::Complete) {
    // Taken by this same accept() unless others are ready before it.
    ready_.push_back(Ready{fd, std::move(w.address), w.peer, w.peerLength});
    return;
  }
  // Deadline entries stay behind when a connection leaves waiting_, and descriptor numbers are
  // reused. If descriptor 12 with serial 5 is gone and a new connection gets 12 with serial 6, the
  // old entry no longer matches and ExpireHeads skips it.
  w.serial = ++serial_;
  bool first = deadlines_.empty();
  // All deadlines use the same time-out on a steady clock and are added under mutex_, so appending
  // keeps the earliest at the front.
  deadlines_.push_back({Clock::now() + limits_.headTimeout, {fd, w.serial}});
  waiting_.emplace(fd, std::move(w));
  epoll_event e{};
  // Edge-triggered, yet bytes that came between the peek and this registration are not lost:
  // adding a descriptor reports what is already there.
  e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  e.data.fd = fd;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  // With no earlier deadline the thread may be waiting without limit and must work out its
  // time-out again. Otherwise it wakes for the earlier one anyway.
  if (first) {
    uint64_t one = 1;
    (void)!write(wakeThread_, &one, sizeof one);
  }
}

void HeadGate::Refuse(int fd, const std::string& address, int status) {
  AnswerAndClose(fd, status);
  open_.Remove(address);
}

void HeadGate::MakeReady(int fd, Waiting waiting) {
  // Unwatched before it is handed on, so that civetweb's own traffic on the socket raises no
  // events here.
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  ready_.push_back(Ready{fd, std::move(waiting.address), waiting.peer, waiting.peerLength});
  WakeServer();
}

void HeadGate::WakeServer() {
  // Tops up the wakes to one per ready connection: with 3 ready and 1 port outstanding, two more
  // are made. After a failure the shortfall stays until a later call tries again.
  while (wakeTargetLength && wakePorts_.size() < ready_.size()) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    // Bound first, so that the port is known before civetweb can accept it.
    sockaddr_in local = reinterpret_cast<const sockaddr_in&>(wakeTarget_);
    local.sin_port = 0;
    socklen_t length = sizeof local;
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      close(s);
      return;
    }
    // mutex_ is held until the port is recorded below, and Accept takes it before IsWake, so even
    // a wake accepted at once is recognised.
    uint16_t port = ntohs(local.sin_port);
    if (connect(s, reinterpret_cast<const sockaddr*>(&wakeTarget_), wakeTargetLength) != 0 &&
        errno != EINPROGRESS) {
      close(s);
      return;
    }
    // Kept open until the accept has closed the other end: the side that
    // closes first waits out the TCP time-wait, and on this side that would
    // hold a local port for a minute per wake.
    wakePorts_.insert(port);
    wakeSockets_.emplace(s, port);
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLRDHUP | EPOLLET;
    e.data.fd = s;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, s, &e);
  }
}

void HeadGate::ExpireHeads(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    auto [fd, serial] = deadlines_.front().second;
    deadlines_.pop_front();
    auto it = waiting_.find(fd);
    if (it == waiting_.end() || it->second.serial != serial) continue;
    // Moved out before the erase destroys the entry, since Refuse needs it to give back the count.
    std::string address = std::move(it->second.address);
    waiting_.erase(it);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    Refuse(fd, address, 408);
  }
}

void HeadGate::Run() {
  epoll_event events[64];
  std::unique_lock lock(mutex_);
  while (!quitting_) {
    int timeout = -1;
    if (!deadlines_.empty()) {
      // Rounded up: 0.4 ms left becomes 1 ms, where 0 would make the loop spin until the deadline.
      // A deadline already past gives 0, and the wait is capped at a minute.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front().first - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 60'000)));
    }
    // The lock is free only during the wait, so the state may have changed by the time the events
    // are handled.
    lock.unlock();
    int n = epoll_wait(epoll_, events, 64, timeout);
    lock.lock();
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakeThread_) {
        // Reading resets the eventfd's counter; otherwise epoll would report it again at once.
        uint64_t count;
        (void)!read(wakeThread_, &count, sizeof count);
        continue;
      }
      if (auto wake = wakeSockets_.find(fd); wake != wakeSockets_.end()) {
        // A wake that failed never reaches civetweb; one that the accept
        // has closed is done.
        int failure = 0;
        socklen_t size = sizeof failure;
        bool failed = getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure;
        if (!failed && !(events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
        // A failed wake gives up its port, so the WakeServer call below sees the shortfall and
        // makes another.
        if (failed) wakePorts_.erase(wake->second);
        wakeSockets_.erase(wake);
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        WakeServer();
        continue;
      }
      auto it = waiting_.find(fd);
      // StopAccepting may have emptied waiting_ after epoll collected this event.
      if (it == waiting_.end()) continue;
      Head head = PeekHead(fd, watchBuffer_);
      // Tested after the peek, so a client that sends a whole head and then shuts its sending side
      // is still served.
      if (head == Head::Partial && (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        head = Head::Gone;  // the client has stopped sending before the end of its head
      if (head == Head::Partial) continue;
      Waiting waiting = std::move(it->second);
      waiting_.erase(it);
      if (head == Head::Complete) {
        MakeReady(fd, std::move(waiting));
      } else {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        Refuse(fd, waiting.address, 0);
      }
    }
    ExpireHeads(Clock::now());
  }
}

// Only listeners learned through FindListeners or Accept are shut. stopping_ is set under mutex_
// before the queues are emptied, and later calls to Accept return EAGAIN.
void HeadGate::StopAccepting() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  // civetweb keeps polling the descriptor and closes it at its own stop:
  // an empty pipe takes the socket's place, so its poll neither fires nor
  // spins. Shutting the socket down first makes it refuse at once.
  for (int listener : listeners_) {
    shutdown(listener, SHUT_RDWR);
    dup2(idleRead_, listener);
  }
  for (auto& [fd, waiting] : waiting_) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    Refuse(fd, waiting.address, 503);
  }
  waiting_.clear();
  deadlines_.clear();
  // These were never handed out, so only the per-client count is given back and inServer_ stays as
  // it is.
  for (Ready& r : ready_) Refuse(r.fd, r.address, 503);
  ready_.clear();
}

void HeadGate::Closed(const char* remoteAddress) {
  if (remoteAddress) open_.Remove(remoteAddress);
  unsigned n = inServer_.load();
  // The exchange reloads n when another thread got in between. Stopping at 0 keeps the unsigned
  // count from wrapping round.
  while (n > 0 && !inServer_.compare_exchange_weak(n, n - 1)) {
  }
}

}  // namespace tormalin::host
