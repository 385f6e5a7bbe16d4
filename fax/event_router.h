// The event router: keeps concurrent fax jobs apart on the one shared
// EventPort.
//
// The fax service posts the events of every job (other clients' jobs too) to
// the one port of the session. A single router thread takes every completion
// from the port and hands each FAX_EVENT on, in order:
//
//   - While one job alone is in flight (one Send waits and no other
//     submission runs), every event is that job's, as for a Send taking
//     from the port itself (a device event reaches it also before any event
//     of its own has named its device), but those plainly another's: an
//     event of another job (a fax received on another line, another
//     client's job), and a line event of another line once the job's own
//     events have put it on a line. Those are let go: taken as its own, the
//     end of a call on another line would end the job as failed, or as sent
//     before it was. A job that starts waiting alone claims every event
//     parked meanwhile, with the same exceptions.
//   - With several jobs in flight, each Send sees the events of its own job,
//     of its line and of the service:
//   - An event of a job arrives at that job's mailbox.
//   - An event without a job (JobId 0xFFFFFFFF) reaches every waiting job on
//     its DeviceId (a job's device is the one its latest own event named);
//     FEI_FAXSVC_ENDED reaches every waiting job, and every job that starts
//     waiting afterwards, since the service sends nothing more.
//   - While a submission is in flight, events of jobs nobody waits for are
//     parked: they may be the events of that very submission, which the
//     service can post before FaxSendDocumentA has returned the id. The job
//     claims them when it starts waiting. When no submission is in flight any
//     more, parked events belong to other clients and are dropped; a bound of
//     count and of (real) age drops them earlier should a submission hang.
//     Device events are parked as well: a job that claims its parked events
//     gets the device events of its line that came after them.
//   - Stopping (CloseFaxSession) releases the events still queued in the
//     port before it is closed, so none is lost unreleased.
//   - A failed take (the port closed, or a failure of the port) ends the wait
//     of every job waiting at that moment, as a failed take ends a lone job's
//     loop; after the port has closed, a job that starts waiting ends at once.
//
// The device status of an event is read right after the router has taken
// it, before the next take: the fax client answers with its latest snapshot
// of the device, so reading later could show a later page.
//
// Every FAX_EVENT is released with LocalFree exactly once, by whoever holds
// its last reference: the job that handled it, or the router when it drops it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fax_events.h"
#include "platform/faxapi.h"
#include "platform/win32.h"

namespace tormalin {

// One event as the router took it, with the device status read for it.
struct RoutedEvent {
  FAX_EVENT* Event = nullptr;
  HANDLE DevicePort = nullptr;          // from FaxOpenPort, for a device-status event
  FAX_DEVICE_STATUS* DeviceStatus = nullptr;  // null when the status could not be read

  explicit RoutedEvent(FAX_EVENT* event) : Event(event) {}
  // Releases the status (FaxFreeBuffer), closes the port (FaxClose), then
  // releases the event (LocalFree).
  ~RoutedEvent();
  RoutedEvent(const RoutedEvent&) = delete;
  RoutedEvent& operator=(const RoutedEvent&) = delete;

  // Opens the event's device and reads its status; on failure nothing stays open.
  void ReadDeviceStatus(HANDLE faxServer);
};

using EventRef = std::shared_ptr<RoutedEvent>;

// The events of one job, held by its Send for the length of the wait.
struct JobMailbox {
  DWORD JobId = 0;
  DWORD DeviceId = 0;
  bool DeviceKnown = false;
  // A null entry stands for a failed take: the wait ends there.
  std::deque<EventRef> Events;
  std::condition_variable Ready;
};

class EventRouter {
 public:
  EventRouter() = default;
  ~EventRouter();
  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;

  // Starts the router thread on an open port. Returns false when it runs
  // already or no thread can be started.
  bool Start(HANDLE faxServer, HANDLE port);
  // Asks the router thread to stop: it releases the events still queued in
  // the port, ends every wait and returns. False when the request could not
  // be posted; closing the port then stops the thread (its take fails).
  bool Stop();
  // Waits for the router thread to end.
  void Join();

  // Around FaxSendDocumentA: BeginSubmission before the call; after it,
  // either Claim with the job id the call gave (registers the mailbox and
  // hands it the events parked for that job), or EndSubmission alone when
  // the submission failed.
  void BeginSubmission();
  void Claim(JobMailbox& mailbox, DWORD jobId);
  void EndSubmission();

  // The next event of the job, waiting as long as it takes; null when a
  // take from the port failed (the wait ends).
  EventRef Take(JobMailbox& mailbox);

  // Unregisters the mailbox; events still in it are released.
  void Leave(JobMailbox& mailbox);

  // Bounds for parked events of jobs nobody claims.
  static constexpr std::size_t ParkedLimit = 256;
  static constexpr std::chrono::seconds ParkedMaxAge{120};

 private:
  struct Parked {
    std::chrono::steady_clock::time_point Since;
    EventRef Event;
  };

  void Run();
  void DrainPort();
  // Hands one event to its mailboxes, parks it or lets it go (into dropped).
  void RouteLocked(const EventRef& event, std::vector<EventRef>& dropped);
  void Park(const EventRef& event, std::vector<EventRef>& dropped);
  void FailTakesLocked(bool portClosed);
  // The one job in flight, or null when there are none or several.
  JobMailbox* LoneJobLocked() const;
  void ExpireParkedLocked(std::vector<EventRef>& dropped);

  std::mutex lock_;
  std::thread thread_;
  HANDLE faxServer_ = nullptr;
  HANDLE port_ = nullptr;
  bool running_ = false;      // the router thread takes from the port
  unsigned submissions_ = 0;  // FaxSendDocumentA calls in flight
  std::unordered_map<DWORD, JobMailbox*> waiting_;
  std::deque<Parked> parked_;
  EventRef serviceEnded_;     // FEI_FAXSVC_ENDED, once the service has ended
};

// The router of the fax server session (fax_session.cpp).
EventRouter& SessionRouter();

}  // namespace tormalin
