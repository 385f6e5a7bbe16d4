#include "fax/event_router.h"

#include <system_error>
#include <utility>

namespace tormalin {

namespace {
// The fax service's completions carry key 0; the stop request carries this
// one and no record.
constexpr ULONG_PTR StopKey = 0x5709;
}  // namespace

RoutedEvent::~RoutedEvent() {
  if (DeviceStatus) FaxFreeBuffer(DeviceStatus);
  if (DevicePort) FaxClose(DevicePort);
  LocalFree(Event);
}

void RoutedEvent::ReadDeviceStatus(HANDLE faxServer) {
  HANDLE port = nullptr;
  if (!FaxOpenPort(faxServer, Event->DeviceId, PORT_OPEN_QUERY, &port)) return;
  FAX_DEVICE_STATUS* status = nullptr;
  if (!FaxGetDeviceStatusA(port, &status)) {
    FaxClose(port);
    return;
  }
  DevicePort = port;
  DeviceStatus = status;
}

EventRouter::~EventRouter() {
  if (thread_.joinable()) thread_.join();
}

bool EventRouter::Start(HANDLE faxServer, HANDLE port) {
  std::lock_guard<std::mutex> guard(lock_);
  if (running_ || thread_.joinable()) return false;
  faxServer_ = faxServer;
  port_ = port;
  running_ = true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread to be had: a failure like any other, reported as a result.
    running_ = false;
    return false;
  }
  return true;
}

bool EventRouter::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return true;
  }
  return PostQueuedCompletionStatus(port_, 0, StopKey, nullptr) != FALSE;
}

void EventRouter::DrainPort() {
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED overlapped = nullptr;
  while (GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, 0) || overlapped) {
    if (overlapped) LocalFree(overlapped);
    overlapped = nullptr;
  }
}

void EventRouter::Join() {
  if (thread_.joinable()) thread_.join();
  std::vector<EventRef> dropped;
  std::lock_guard<std::mutex> guard(lock_);
  for (Parked& p : parked_) dropped.push_back(std::move(p.Event));
  parked_.clear();
  if (serviceEnded_) dropped.push_back(std::move(serviceEnded_));
  serviceEnded_.reset();
  faxServer_ = nullptr;
  port_ = nullptr;
  // dropped is released after the lock (declared before the guard).
}

void EventRouter::Run() {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    BOOL taken = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, INFINITE);
    if (!taken) {
      DWORD error = GetLastError();
      // A record delivered with a failed take is still ours to release.
      if (overlapped) LocalFree(overlapped);
      bool portClosed = overlapped == nullptr &&
                        (error == ERROR_ABANDONED_WAIT_0 || error == ERROR_INVALID_HANDLE);
      std::lock_guard<std::mutex> guard(lock_);
      FailTakesLocked(portClosed);
      if (portClosed) return;
      continue;
    }
    if (!overlapped && key == StopKey) {
      DrainPort();
      std::lock_guard<std::mutex> guard(lock_);
      FailTakesLocked(true);
      return;
    }
    if (!overlapped) continue;  // a packet that carries no event

    auto event = std::make_shared<RoutedEvent>(reinterpret_cast<FAX_EVENT*>(overlapped));
    if (ReadsDeviceStatus(event->Event->EventId)) event->ReadDeviceStatus(faxServer_);

    std::vector<EventRef> dropped;
    {
      std::lock_guard<std::mutex> guard(lock_);
      RouteLocked(event, dropped);
    }
    event.reset();
    // dropped goes out of scope here, outside the lock: the fax client is
    // called to release what it handed out.
  }
}

JobMailbox* EventRouter::LoneJobLocked() const {
  return waiting_.size() == 1 && submissions_ == 0 ? waiting_.begin()->second : nullptr;
}

namespace {

// The device of a job's events before a line takes it (FEI_JOB_QUEUED).
constexpr DWORD NoLine = 0;

// Whether an event handed to a job alone in flight is plainly another's: an
// event of another job (a fax received on another line, another client's
// job), or a line event of another line once the job's own events have put
// it on a line. Everything else is taken as its own.
bool PlainlyAnothers(const FAX_EVENT& e, const JobMailbox& mailbox) {
  if (e.JobId == mailbox.JobId) return false;
  if (e.JobId != NoFaxJob) return true;
  if (e.EventId == FEI_FAXSVC_ENDED) return false;
  return mailbox.DeviceKnown && mailbox.DeviceId != NoLine && e.DeviceId != mailbox.DeviceId;
}

}  // namespace

void EventRouter::RouteLocked(const EventRef& event, std::vector<EventRef>& dropped) {
  const FAX_EVENT& e = *event->Event;
  ExpireParkedLocked(dropped);

  if (JobMailbox* lone = LoneJobLocked()) {
    if (e.JobId == lone->JobId) {
      // Kept for the routing once another job joins.
      lone->DeviceId = e.DeviceId;
      lone->DeviceKnown = true;
    }
    if (e.JobId == NoFaxJob && e.EventId == FEI_FAXSVC_ENDED) serviceEnded_ = event;
    if (PlainlyAnothers(e, *lone)) {
      dropped.push_back(event);
      return;
    }
    lone->Events.push_back(event);
    lone->Ready.notify_one();
    return;
  }

  if (e.JobId != NoFaxJob) {
    auto found = waiting_.find(e.JobId);
    if (found != waiting_.end()) {
      JobMailbox& mailbox = *found->second;
      mailbox.DeviceId = e.DeviceId;
      mailbox.DeviceKnown = true;
      mailbox.Events.push_back(event);
      mailbox.Ready.notify_one();
    } else if (submissions_ > 0) {
      Park(event, dropped);
    } else {
      dropped.push_back(event);
    }
    return;
  }

  bool serviceEnded = e.EventId == FEI_FAXSVC_ENDED;
  if (serviceEnded) serviceEnded_ = event;
  for (auto& [jobId, mailbox] : waiting_) {
    if (serviceEnded || (mailbox->DeviceKnown && mailbox->DeviceId == e.DeviceId)) {
      mailbox->Events.push_back(event);
      mailbox->Ready.notify_one();
    }
  }
  // A job about to claim its parked events may be on this device already;
  // the service's end is parked too, so that a claimant sees it in its
  // place among them.
  if (submissions_ > 0) Park(event, dropped);
}

void EventRouter::Park(const EventRef& event, std::vector<EventRef>& dropped) {
  parked_.push_back({std::chrono::steady_clock::now(), event});
  if (parked_.size() > ParkedLimit) {
    dropped.push_back(std::move(parked_.front().Event));
    parked_.pop_front();
  }
}

void EventRouter::FailTakesLocked(bool portClosed) {
  for (auto& [jobId, mailbox] : waiting_) {
    mailbox->Events.push_back(nullptr);
    mailbox->Ready.notify_one();
  }
  if (portClosed) {
    running_ = false;
  }
}

void EventRouter::ExpireParkedLocked(std::vector<EventRef>& dropped) {
  auto now = std::chrono::steady_clock::now();
  while (!parked_.empty() && now - parked_.front().Since > ParkedMaxAge) {
    dropped.push_back(std::move(parked_.front().Event));
    parked_.pop_front();
  }
}

void EventRouter::BeginSubmission() {
  std::lock_guard<std::mutex> guard(lock_);
  ++submissions_;
}

void EventRouter::Claim(JobMailbox& mailbox, DWORD jobId) {
  std::vector<EventRef> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    mailbox.JobId = jobId;
    // Alone (its own the only submission, nobody waiting): every parked
    // event is the job's, in arrival order, but those plainly another's.
    const bool alone = waiting_.empty() && submissions_ <= 1;
    // Otherwise its own events, and the device events of the line it was
    // on by then (those stay parked for other claimants).
    bool endTaken = false;
    for (auto it = parked_.begin(); it != parked_.end();) {
      const FAX_EVENT& e = *it->Event->Event;
      if (e.JobId == jobId) {
        mailbox.DeviceId = e.DeviceId;
        mailbox.DeviceKnown = true;
      }
      endTaken |= it->Event == serviceEnded_;
      if (alone && PlainlyAnothers(e, mailbox)) {
        dropped.push_back(std::move(it->Event));
        it = parked_.erase(it);
        continue;
      }
      if (alone || e.JobId == jobId) {
        mailbox.Events.push_back(std::move(it->Event));
        it = parked_.erase(it);
        continue;
      }
      if (it->Event == serviceEnded_ ||
          (e.JobId == NoFaxJob && mailbox.DeviceKnown && mailbox.DeviceId == e.DeviceId))
        mailbox.Events.push_back(it->Event);
      ++it;
    }
    if (serviceEnded_ && !endTaken) mailbox.Events.push_back(serviceEnded_);
    if (!running_) mailbox.Events.push_back(nullptr);
    waiting_[jobId] = &mailbox;
    if (submissions_ > 0) --submissions_;
    if (submissions_ == 0) {
      for (Parked& p : parked_) dropped.push_back(std::move(p.Event));
      parked_.clear();
    }
  }
}

void EventRouter::EndSubmission() {
  std::vector<EventRef> dropped;
  std::lock_guard<std::mutex> guard(lock_);
  if (submissions_ > 0) --submissions_;
  if (submissions_ == 0) {
    for (Parked& p : parked_) dropped.push_back(std::move(p.Event));
    parked_.clear();
  }
  // The guard is destroyed before dropped: the events are released unlocked.
}

EventRef EventRouter::Take(JobMailbox& mailbox) {
  std::unique_lock<std::mutex> guard(lock_);
  mailbox.Ready.wait(guard, [&] { return !mailbox.Events.empty(); });
  EventRef next = std::move(mailbox.Events.front());
  mailbox.Events.pop_front();
  return next;
}

void EventRouter::Leave(JobMailbox& mailbox) {
  std::deque<EventRef> rest;
  std::lock_guard<std::mutex> guard(lock_);
  auto found = waiting_.find(mailbox.JobId);
  if (found != waiting_.end() && found->second == &mailbox) waiting_.erase(found);
  rest.swap(mailbox.Events);
}

}  // namespace tormalin
