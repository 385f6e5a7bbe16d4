/*
 * Keeps the set of open requests and, at a stop, writes a 503 straight to the sockets of those
 * nobody has begun to answer. An Entry joins the set when built and leaves it when destroyed; the
 * request's thread calls ClaimAnswer before it writes, and AnswerAll passes over claimed entries.
 * The set's mutex guards membership, an entry's own mutex its two answer flags. AnswerAll takes
 * the set's first, then the entry's, so code holding an entry's mutex must not reach for the
 * set's.
 */
#include "host/open_requests.h"

#include <civetweb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "host/http_replies.h"
#include "host/refusal_pages.h"
#include "host/upload_watchdog.h"

namespace tormalin::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char StopText[] = "The server is stopping; please send the document again in a minute.\n";

std::string StopResponse(bool html) {
  std::string body = html ? RefusalPage(503, StopText) : std::string(StopText);
  return "HTTP/1.1 503 " + std::string(ReasonPhrase(503)) + "\r\nContent-Type: " +
         (html ? "text/html" : "text/plain") + "; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\nRetry-After: " +
         std::to_string(StopRetryAfterSeconds) + "\r\n" + SecurityHeaders + "\r\n" + body;
}

// All of data, waiting for room until deadline; false when it did not go.
bool SendBefore(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process; MSG_DONTWAIT leaves the waiting to poll, which keeps to the deadline.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd writable{fd, POLLOUT, 0};
    if (left <= 0 || poll(&writable, 1, static_cast<int>(left)) <= 0) return false;
  }
  return true;
}

}  // namespace

// Joins the set last, once the addresses and html_ are filled in, as AnswerAll may read them the
// moment the lock is free.
OpenRequests::Entry::Entry(OpenRequests& all, const mg_connection* conn) : all_(all) {
  const mg_request_info* ri = mg_get_request_info(conn);
  peer_ = ri->remote_addr;
  peerPort_ = ri->remote_port;
  localPort_ = ri->server_port;
  const char* accept = mg_get_header(const_cast<mg_connection*>(conn), "Accept");
  html_ = accept && std::string_view(accept).find("text/html") != std::string_view::npos;
  std::lock_guard lock(all_.mutex_);
  all_.entries_.insert(this);
}

// Waits while AnswerAll runs, which holds this mutex to its end, linger included; the pointers it
// walks stay valid meanwhile.
OpenRequests::Entry::~Entry() {
  std::lock_guard lock(all_.mutex_);
  all_.entries_.erase(this);
}

bool OpenRequests::Entry::ClaimAnswer() {
  std::lock_guard lock(mutex_);
  if (answered_) return false;
  claimed_ = true;
  return true;
}

unsigned OpenRequests::AnswerAll(std::chrono::milliseconds linger) {
  auto deadline = Clock::now() + linger;
  std::vector<int> lingering;
  unsigned answered = 0;
  std::lock_guard lock(mutex_);
  for (Entry* entry : entries_) {
    std::lock_guard entryLock(entry->mutex_);
    if (entry->claimed_ || entry->answered_) continue;
    // Set before the socket is looked up, so a request whose socket is not found also loses its
    // claim, yet is not counted.
    entry->answered_ = true;
    int fd = FindConnectionSocket(entry->peer_, entry->peerPort_, entry->localPort_);
    if (fd < 0) continue;
    // Nothing else was written to it: its socket has room, and a client
    // whose socket has none delays the others by little.
    if (SendBefore(fd, StopResponse(entry->html_), std::min(deadline, Clock::now() + std::chrono::milliseconds(100))))
      ++answered;
    shutdown(fd, SHUT_WR);
    lingering.push_back(fd);
  }
  std::vector<pollfd> open;
  for (int fd : lingering) open.push_back({fd, POLLIN, 0});
  char sink[16384];
  while (!open.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(open.data(), open.size(), static_cast<int>(left)) <= 0) break;
    // Backwards, so that an erase moves only elements already looked at.
    for (size_t i = open.size(); i-- > 0;) {
      if (!open[i].revents) continue;
      ssize_t n = recv(open[i].fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) open.erase(open.begin() + static_cast<long>(i));
    }
  }
  return answered;
}

}  // namespace tormalin::host
