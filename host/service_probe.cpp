/*
 * Sends pings to the fax service over a Unix socket and judges from the replies whether it still
 * answers. Step drives it all: it takes what has arrived, settles an answered ping, starts the
 * next one when its time has come, and sends or resends it. A nonzero pingId_ marks a ping still
 * waiting, and pingSent_ tells whether it is out on the present connection. A broken connection
 * only leads to another try; the verdict rests on the time since the ping became due.
 */
#include "host/service_probe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "faxwire/faxwire.h"
#include "host/service_socket.h"

namespace tormalin::host {

ServiceProbe::ServiceProbe(std::string socket, ProbeTimes times) : socket_(std::move(socket)), times_(times) {}

ServiceProbe::~ServiceProbe() { Disconnect(); }

void ServiceProbe::Disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Half a frame from the old connection must not be joined to the first bytes of the next one.
  input_.clear();
}

void ServiceProbe::Restart(Clock::time_point now) {
  Disconnect();
  pingId_ = 0;
  pingSent_ = false;
  failure_.clear();
  nextPing_ = now + times_.interval;
}

// With a ping due at 0 s, a deadline of 10 s and a failed try at 0 s, this is 0.25 s, the next
// try; once the ping is out it is 10 s.
ServiceProbe::Clock::time_point ServiceProbe::due() const {
  if (pingId_ == 0) return nextPing_;
  Clock::time_point verdict = pingSince_ + times_.deadline;
  return pingSent_ ? verdict : std::min(verdict, nextTry_);
}

bool ServiceProbe::SendPing() {
  if (fd_ < 0) {
    // Non-blocking: a listener that no longer accepts (its backlog full)
    // makes connect fail with EAGAIN instead of waiting.
    fd_ = ConnectToService(socket_, SOCK_NONBLOCK);
    if (fd_ < 0) {
      failure_ = errno == ENAMETOOLONG ? "the socket's path is too long"
                                       : std::string("connecting to ") + socket_ + ": " + std::strerror(errno);
      Disconnect();
      return false;
    }
  }
  faxwire::Message ping(faxwire::op::Ping);
  ping.SetNumber(faxwire::key::Request, pingId_);
  std::string frame = faxwire::EncodeFrame(ping);
  // A fresh ping on a connection that carries nothing else: the socket's
  // buffer has room for it, so anything short of all of it is a failure.
  ssize_t sent = send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent != static_cast<ssize_t>(frame.size())) {
    failure_ = sent < 0 ? std::string("sending the ping: ") + std::strerror(errno) : "the ping went out in part";
    // The rest of a partly sent frame is not kept, so the next try needs a new connection to start
    // on a frame boundary.
    Disconnect();
    return false;
  }
  return true;
}

void ServiceProbe::TakeReplies() {
  char buffer[1024];
  for (;;) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      failure_ = n == 0 ? "the service closed the probe's connection"
                        : std::string("reading the answer: ") + std::strerror(errno);
      Disconnect();
      return;
    }
    input_.append(buffer, static_cast<size_t>(n));
    if (input_.size() > 4 + MaxReply) break;
  }
  while (input_.size() >= 4) {
    uint32_t length = 0;
    // The length is four bytes, lowest first: 10 01 00 00 in hex gives 0x110, 272 bytes.
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(input_[static_cast<size_t>(i)]);
    if (length == 0 || length > MaxReply) {
      failure_ = "the service sent the probe a frame of " + std::to_string(length) + " bytes";
      Disconnect();
      return;
    }
    if (input_.size() < 4 + length) return;
    faxwire::Message reply;
    // The number must match, so a late reply to an earlier ping does not count for this one.
    if (faxwire::Message::Decode(std::string_view(input_).substr(4, length), &reply) &&
        reply.Op() == faxwire::op::Reply && pingId_ != 0 && reply.Number32(faxwire::key::Request) == pingId_)
      answered_ = true;
    input_.erase(0, 4 + length);
  }
}

// Replies are taken before the verdict, so an answer already waiting in the socket counts even
// when the deadline has just passed.
bool ServiceProbe::Step(Clock::time_point now) {
  if (fd_ >= 0) TakeReplies();
  if (answered_) {
    answered_ = false;
    pingId_ = 0;
    pingSent_ = false;
    failure_.clear();
    nextPing_ = now + times_.interval;
  }
  if (pingId_ == 0 && now >= nextPing_) {
    pingId_ = nextId_++;
    // After the counter wraps, 0 is skipped, since pingId_ uses it for no ping.
    if (nextId_ == 0) nextId_ = 1;
    pingSince_ = now;
    pingSent_ = false;
  }
  if (pingId_ != 0 && !pingSent_ && now >= nextTry_) {
    pingSent_ = SendPing();
    nextTry_ = now + RetryPause;
  }
  // A connection that broke after the ping went out: the ping is sent
  // again on a new one, the deadline still counted from the first.
  if (pingId_ != 0 && pingSent_ && fd_ < 0) {
    pingSent_ = false;
    nextTry_ = now + RetryPause;
  }
  return pingId_ == 0 || now < pingSince_ + times_.deadline;
}

std::string ServiceProbe::Silence() const {
  auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(times_.deadline).count();
  // Tenths are cut, not rounded: 10000 ms gives "10", 2500 gives "2.5" and 1250 gives "1.2".
  std::string text = "it answered no ping within " + std::to_string(seconds / 1000) +
                     (seconds % 1000 ? "." + std::to_string(seconds % 1000 / 100) : "") + " s";
  if (!failure_.empty()) text += " (" + failure_ + ")";
  return text;
}

}  // namespace tormalin::host
