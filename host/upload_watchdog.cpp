/*
 * Keeps a list of the uploads in progress and, on one thread of its own, ends the slow ones by
 * shutting down the reading side of their sockets. A Watch puts an upload on the list and takes it
 * off; at each tick Run measures the uploads one by one, then FreeSlots compares them with each
 * other. One mutex guards the list and the uploads' plain fields, while the byte count and the two
 * flags are atomic and can be used without it. Each Watch must be gone before the watchdog is,
 * since its destructor uses the watchdog's mutex and list.
 */
#include "host/upload_watchdog.h"

#include <arpa/inet.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_received
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "host/client_counts.h"
#include "host/open_sockets.h"

namespace tormalin::host {

UploadWatchdog::UploadWatchdog(UploadLimits limits, const std::atomic<unsigned>* slotsInUse)
    : limits_(limits),
      quarter_(std::max<std::chrono::milliseconds>(limits.window / 4, std::chrono::milliseconds(250))),
      slotsInUse_(slotsInUse) {
  // Started in the body, when the mutex and the list that Run uses at once have been built.
  thread_ = std::thread([this] { Run(); });
}

UploadWatchdog::~UploadWatchdog() {
  {
    // The lock ends before the join: Run needs the mutex to come back from its wait and see the
    // flag.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

UploadWatchdog::Watch::Watch(UploadWatchdog& dog, std::string peerAddress, int peerPort,
                             int localPort, int socket)
    : dog_(dog) {
  std::lock_guard lock(dog_.mutex_);
  // A list keeps this iterator, and the reference upload() gives out, valid while other uploads
  // come and go.
  entry_ = dog_.uploads_.emplace(dog_.uploads_.end());
  entry_->peerAddress = std::move(peerAddress);
  entry_->peerPort = peerPort;
  entry_->localPort = localPort;
  entry_->start = entry_->windowStart = entry_->quarterStart = Clock::now();
  entry_->socket = socket;
  entry_->socketSought = socket >= 0;
  // The kernel counts bytes for the whole connection, so what came before this upload is noted
  // here and subtracted later. The socket must be set first.
  entry_->arrivedAtQuarterStart = Arrived(*entry_);
}

UploadWatchdog::Watch::~Watch() {
  std::lock_guard lock(dog_.mutex_);
  dog_.uploads_.erase(entry_);
}

// Judges by the bytes read. The need follows the time really elapsed: at 4096 bytes a second, a
// window seen to end after 20000 ms needs 81920 bytes. An upload that passes starts a new window
// from now, and its surplus does not carry over.
bool UploadWatchdog::Overdue(Upload& upload, Clock::time_point now) const {
  if (now - upload.start > limits_.deadline) return true;
  if (now - upload.windowStart < limits_.window) return false;
  uint64_t bytes = upload.bytes.load();
  auto windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - upload.windowStart);
  uint64_t needed = limits_.minimumRate * static_cast<uint64_t>(windowMs.count()) / 1000;
  if (bytes - upload.bytesAtWindowStart < needed) return true;
  upload.windowStart = now;
  upload.bytesAtWindowStart = bytes;
  return false;
}

uint64_t UploadWatchdog::Arrived(const Upload& upload) {
  if (upload.socket >= 0) {
    tcp_info info{};
    socklen_t size = sizeof info;
    // A kernel with a shorter tcp_info fills in less and says so in size; the field is used only
    // when it was filled whole.
    if (getsockopt(upload.socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
      return info.tcpi_bytes_received;
  }
  return upload.bytes.load();
}

void UploadWatchdog::MeasureQuarter(Upload& upload, Clock::time_point now) const {
  if (!upload.socketSought) {
    // Most bodies have arrived by the first tick; this one is slow or
    // large. Its quarters count from here, in the bytes received.
    upload.socketSought = true;
    upload.socket = FindConnectionSocket(upload.peerAddress, upload.peerPort, upload.localPort);
    upload.quarterStart = now;
    upload.arrivedAtQuarterStart = Arrived(upload);
    return;
  }
  if (now - upload.quarterStart < quarter_) return;
  uint64_t arrived = Arrived(upload);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - upload.quarterStart).count();
  // The count can go down when Arrived falls back from the socket's figure to the bytes read; an
  // unsigned difference would then wrap to a huge rate.
  uint64_t gained = arrived > upload.arrivedAtQuarterStart ? arrived - upload.arrivedAtQuarterStart : 0;
  upload.quarterRate = static_cast<int64_t>(gained * 1000 / static_cast<uint64_t>(std::max<int64_t>(ms, 1)));
  upload.quarterStart = now;
  upload.arrivedAtQuarterStart = arrived;
}

void UploadWatchdog::Cut(Upload& upload) {
  // Set before the shutdown, so that a reader woken by it already finds the flag.
  upload.cut.store(true);
  // A socket found stays open while its request is registered here.
  if (upload.socket >= 0) shutdown(upload.socket, SHUT_RD);
  else ShutDownReading(upload.peerAddress, upload.peerPort, upload.localPort);
}

void UploadWatchdog::FreeSlots() {
  if (!limits_.pool || !slotsInUse_) return;
  // A cut upload keeps its slot until its call has answered: it counts as
  // free already, or the next tick would cut another for the same slot.
  unsigned inUse = slotsInUse_->load();
  if (!PoolNearlyFull(limits_.pool, inUse)) return;
  std::vector<Upload*> rated;
  std::unordered_map<std::string, unsigned> held;  // uploads not cut, by address
  for (Upload& upload : uploads_) {
    if (upload.finished.load()) continue;
    if (upload.cut.load()) {
      // The slot count and the list are not read at one instant, so the subtraction stops at 0
      // rather than wrap.
      inUse -= std::min(inUse, 1u);
      continue;
    }
    ++held[upload.peerAddress];
    // An upload without a rate cannot be cut here, but it still counts towards what its address
    // holds.
    if (upload.quarterRate >= 0) rated.push_back(&upload);
  }
  if (!PoolNearlyFull(limits_.pool, inUse)) return;
  // Uploads of equal rate stay in list order, so the one registered first is cut first.
  std::stable_sort(rated.begin(), rated.end(),
                   [](const Upload* a, const Upload* b) { return a->quarterRate < b->quarterRate; });
  auto addresses = static_cast<unsigned>(held.size());
  auto cut = [&](Upload& upload) {
    Cut(upload);
    // Keeps the three counts in step with the cuts, so the next PoolNearlyFull and UploadShare
    // already see the slot as free.
    if (--held[upload.peerAddress] == 0) --addresses;
    --inUse;
  };
  for (Upload* upload : rated) {
    if (!PoolNearlyFull(limits_.pool, inUse)) return;
    // The rates ascend, so nothing after this one is below the minimum either.
    if (static_cast<uint64_t>(upload->quarterRate) >= limits_.minimumRate) break;
    cut(*upload);
  }
  for (Upload* upload : rated) {
    if (!PoolNearlyFull(limits_.pool, inUse)) return;
    if (upload->cut.load()) continue;
    // Worked out anew for each upload, as every cut changes the slots in use and perhaps the
    // number of addresses.
    if (held[upload->peerAddress] > UploadShare(limits_.pool, inUse, addresses, limits_.perClient)) cut(*upload);
  }
}

void UploadWatchdog::Run() {
  // Checking four times a window keeps the overshoot small without a timer
  // per upload.
  auto tick = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250),
                                                  limits_.window / 4);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Gives up the mutex while waiting, which is when uploads can register and leave. An early
    // wake does no harm, since the measuring goes by the clock and not by ticks.
    wake_.wait_for(lock, tick);
    auto now = Clock::now();
    for (Upload& upload : uploads_) {
      // A finished body brings no more bytes and would soon look too slow.
      if (upload.finished.load() || upload.cut.load()) continue;
      MeasureQuarter(upload, now);
      if (Overdue(upload, now)) Cut(upload);
    }
    FreeSlots();
  }
}

namespace {

int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  // No real port is -1, so sockets of other families never match.
  return -1;
}

}  // namespace

// civetweb hands out no socket, so the connection is found by its address
// pair among the process's open descriptors. While the request's handler
// runs civetweb keeps the socket open, so the pair names exactly one.
int FindConnectionSocket(const std::string& peerAddress, int peerPort, int localPort) {
  return VisitOpenSockets([&](int fd) {
    sockaddr_storage peer{}, local{};
    socklen_t peerLength = sizeof peer, localLength = sizeof local;
    // Fails for listening and unconnected sockets, which rules them out.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return false;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
    // Addresses are compared as text, so peerAddress must be in the form ClientAddressText writes.
    return PortOf(peer) == peerPort && PortOf(local) == localPort && ClientAddressText(peer) == peerAddress;
  });
}

bool ShutDownReading(const std::string& peerAddress, int peerPort, int localPort) {
  int fd = FindConnectionSocket(peerAddress, peerPort, localPort);
  if (fd < 0) return false;
  shutdown(fd, SHUT_RD);
  return true;
}

}  // namespace tormalin::host
