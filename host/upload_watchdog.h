// Ends uploads that take too long or trickle. civetweb gives a request body
// no total time limit: mg_read waits until its buffer is full, so a client
// sending a byte every few seconds would hold an extension thread for ever.
// The watchdog shuts the reading side of such a connection down, which makes
// the blocked read return at once; the extension can still write its
// response.
//
// An upload is cut when it passes the deadline, or when it brings less than
// the minimum rate over one window. Each upload holds a slot of the
// extension's pool while its body arrives, so slow ones also answer to the
// pool: while it is nearly full (PoolNearlyFull), the rate is judged over a
// quarter of the window, and uploads below the minimum rate are cut, the
// slowest first, until it is no longer nearly full; if it still is, so are
// the slowest uploads of each address that holds more than its fair part of
// the pool (UploadShare), whatever their rate. An upload younger than the
// quarter window has no rate yet and is left alone. The quarter's rate is
// of the bytes the connection has received, read or not: a read returns
// only once its buffer is full (the preload's is 48 KiB), so the bytes read
// lag behind by up to a whole read, and an upload that keeps its rate
// would look stalled over a short window.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace tormalin::host {

struct UploadLimits {
  std::chrono::milliseconds deadline{3600 * 1000};
  uint64_t minimumRate = 4096;  // bytes per second over one window
  std::chrono::milliseconds window{20 * 1000};
  // The slot pool (the extension's calls at once; 0: none is watched) and
  // the uploads one address may have in progress.
  unsigned pool = 0;
  unsigned perClient = 8;
};

class UploadWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // One upload in progress; its reader adds the bytes it gets.
  struct Upload {
    std::string peerAddress;
    int peerPort = 0;
    int localPort = 0;
    Clock::time_point start;
    Clock::time_point windowStart;
    uint64_t bytesAtWindowStart = 0;
    // The connection's socket, for the bytes received; -1 while unknown.
    // Sought once, when the body is still arriving at the first tick.
    int socket = -1;
    bool socketSought = false;
    Clock::time_point quarterStart;  // the quarter window being measured
    uint64_t arrivedAtQuarterStart = 0;
    int64_t quarterRate = -1;  // bytes per second over the last whole quarter; -1 before one
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> cut{false};
  };

  // slotsInUse counts the pool's slots taken (null when limits.pool is 0);
  // it outlives the watchdog.
  explicit UploadWatchdog(UploadLimits limits, const std::atomic<unsigned>* slotsInUse = nullptr);
  ~UploadWatchdog();
  UploadWatchdog(const UploadWatchdog&) = delete;
  UploadWatchdog& operator=(const UploadWatchdog&) = delete;

  // Registration lasts as long as the returned guard.
  class Watch {
   public:
    // socket: the connection's, when the caller has found it already.
    Watch(UploadWatchdog& dog, std::string peerAddress, int peerPort, int localPort, int socket = -1);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    Upload& upload() { return *entry_; }

   private:
    UploadWatchdog& dog_;
    std::list<Upload>::iterator entry_;
  };

 private:
  void Run();
  bool Overdue(Upload& upload, Clock::time_point now) const;
  void MeasureQuarter(Upload& upload, Clock::time_point now) const;
  static uint64_t Arrived(const Upload& upload);
  // Cuts the slowest uploads while the pool is nearly full (mutex held).
  void FreeSlots();
  static void Cut(Upload& upload);

  UploadLimits limits_;
  std::chrono::milliseconds quarter_;
  const std::atomic<unsigned>* slotsInUse_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<Upload> uploads_;
  bool stopping_ = false;
  std::thread thread_;
};

// This process's TCP socket connected to the peer (address, port) on the
// local port, or -1 when no such socket is open.
int FindConnectionSocket(const std::string& peerAddress, int peerPort, int localPort);

// Shuts down reading on that socket. False when no such socket is open.
bool ShutDownReading(const std::string& peerAddress, int peerPort, int localPort);

}  // namespace tormalin::host
