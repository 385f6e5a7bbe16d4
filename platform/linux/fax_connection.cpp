#include "platform/linux/fax_connection.h"

#include "platform/fax_events.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include <poll.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace tormalin::platform::fax {
namespace {

using faxwire::FileTimeNow;
namespace key = faxwire::key;

// How long a device's events wait for the status read of an own job's event.
constexpr std::chrono::milliseconds GateTime{200};

}  // namespace

std::shared_ptr<Connection> Connection::Open(const std::string& socket_path, DWORD* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof(address.sun_path)) {
    *error = ERROR_NOT_READY;
    return nullptr;
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    *error = ERROR_NOT_READY;
    return nullptr;
  }
  // A frame begun and not finished within the deadline (a service stopped
  // in the middle of writing one) ends the reader's wait for its rest.
  timeval frame_deadline{static_cast<time_t>((SilenceBeforePing + PingDeadline).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &frame_deadline, sizeof frame_deadline);
  std::shared_ptr<Connection> connection(new Connection);
  connection->fd_ = fd;
  connection->devices_[QueueDeviceId];
  connection->reader_ = std::thread([raw = connection.get()] { raw->ReadLoop(); });

  faxwire::Message ports;
  if (!connection->Request(faxwire::Message(faxwire::op::Ports), &ports, error)) {
    connection->Close();
    *error = ERROR_NOT_READY;
    return nullptr;
  }
  std::lock_guard lock(connection->mutex_);
  for (uint32_t i = 0, n = ports.Number32(key::Count); i < n; ++i)
    connection->devices_[ports.Number32(faxwire::PortKey(i, faxwire::port_field::Device))];
  return connection;
}

Connection::~Connection() { Close(); }

// Must be called without mutex_ held: the reader locks it on its way out, and the join would never
// end. Repeated calls return at once.
void Connection::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
  }
  // Shutdown wakes the reader from poll. The descriptor is closed only after the join, so the
  // reader cannot end up polling a reused number.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::lock_guard lock(mutex_);
  lost_ = true;
  replied_.notify_all();
}

bool Connection::Request(faxwire::Message request, faxwire::Message* reply, DWORD* error) {
  uint32_t id;
  {
    std::lock_guard lock(mutex_);
    if (lost_) {
      *error = ERROR_NOT_READY;
      return false;
    }
    id = next_request_++;
  }
  request.SetNumber(key::Request, id);
  std::string frame = faxwire::EncodeFrame(request);
  if (frame.empty() || frame.size() - 4 > faxwire::MaxRequestFrame) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  {
    // The silence the reader watches for starts with the first wait.
    std::lock_guard lock(mutex_);
    if (waiting_++ == 0 && !queue_bound_) {
      heard_ = Clock::now();
      pinged_ = false;
    }
  }
  struct Waiting {
    Connection& c;
    ~Waiting() {
      std::lock_guard lock(c.mutex_);
      --c.waiting_;
    }
  } waiting{*this};
  {
    std::lock_guard lock(write_mutex_);
    if (!faxwire::WriteAll(fd_, frame.data(), frame.size())) {
      *error = ERROR_NOT_READY;
      return false;
    }
  }
  std::unique_lock lock(mutex_);
  replied_.wait(lock, [&] { return lost_ || replies_.count(id) != 0; });
  auto it = replies_.find(id);
  if (it == replies_.end()) {
    *error = ERROR_NOT_READY;
    return false;
  }
  faxwire::Message answer = std::move(it->second);
  replies_.erase(it);
  lock.unlock();
  if (answer.Number(key::Ok) != 1) {
    *error = answer.Number32(key::Error);
    if (*error == 0) *error = ERROR_INVALID_FUNCTION;
    return false;
  }
  if (reply) *reply = std::move(answer);
  return true;
}

bool Connection::BindQueue(HANDLE port, ULONG_PTR key, DWORD* error) {
  {
    std::lock_guard lock(mutex_);
    if (lost_) {
      *error = ERROR_NOT_READY;
      return false;
    }
    if (queue_bound_) {
      *error = ERROR_INVALID_DATA;  // once per connection
      return false;
    }
    queue_bound_ = true;
    port_ = port;
    key_ = key;
    heard_ = Clock::now();  // the watch of a bound queue starts here
    pinged_ = false;
  }
  if (!Request(faxwire::Message(faxwire::op::Subscribe), nullptr, error)) {
    std::lock_guard lock(mutex_);
    queue_bound_ = false;
    port_ = nullptr;
    return false;
  }
  return true;
}

bool Connection::KnowsDevice(DWORD device_id) {
  std::lock_guard lock(mutex_);
  return devices_.count(device_id) != 0;
}

std::optional<faxwire::Message> Connection::TakeStatusForPort(DWORD device_id) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return std::nullopt;
  // Copied before the release, which may deliver a held event and replace latest with a newer
  // status.
  std::optional<faxwire::Message> status = it->second.latest;
  if (it->second.gated) Release(it->second);
  return status;
}

bool Connection::LockForModify(DWORD device_id) {
  std::lock_guard lock(mutex_);
  return modify_locked_.insert(device_id).second;
}

void Connection::UnlockForModify(DWORD device_id) {
  std::lock_guard lock(mutex_);
  modify_locked_.erase(device_id);
}

bool Connection::StillAnswering(Clock::time_point now, int* timeout_ms) {
  auto lower = [&](Clock::time_point at) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
    if (*timeout_ms < 0 || left < *timeout_ms) *timeout_ms = static_cast<int>(std::max<long long>(left, 1));
  };
  if (waiting_ == 0 && !queue_bound_) {
    // Looked at again now and then, so that a wait that begins is watched.
    lower(now + SilenceBeforePing);
    return true;
  }
  if (now - heard_ >= SilenceBeforePing + PingDeadline) return false;
  if (!pinged_ && now - heard_ >= SilenceBeforePing) {
    pinged_ = true;
    // Never waits: a writer that holds the socket, or a full socket buffer,
    // leaves the ping out, and the deadline judges the silence all the same.
    std::unique_lock writing(write_mutex_, std::try_to_lock);
    if (writing) {
      uint32_t id = next_request_++;
      faxwire::Message ping(faxwire::op::Ping);
      ping.SetNumber(key::Request, id);
      std::string frame = faxwire::EncodeFrame(ping);
      ssize_t sent = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        // Begun, it must be whole, or the stream is broken: the rest gets
        // the deadline.
        auto by = heard_ + SilenceBeforePing + PingDeadline;
        for (std::size_t done = static_cast<std::size_t>(sent); done < frame.size();) {
          pollfd writable{fd_, POLLOUT, 0};
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now()).count();
          if (left <= 0 || ::poll(&writable, 1, static_cast<int>(left)) == 0) return false;
          ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          if (n <= 0) return false;
          done += static_cast<std::size_t>(n);
        }
        pings_.insert(id);
      }
    }
  }
  lower(pinged_ ? heard_ + SilenceBeforePing + PingDeadline : heard_ + SilenceBeforePing);
  return true;
}

void Connection::ReadLoop() {
  faxwire::Message message;
  while (true) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(mutex_);
      auto now = Clock::now();
      if (!StillAnswering(now, &timeout_ms)) break;
      for (auto& [id, device] : devices_) {
        if (!device.gated) continue;
        if (device.gate_deadline <= now) {
          Release(device);
          if (!device.gated) continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(device.gate_deadline - now).count() + 1;
        if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
      }
    }
    pollfd ready{fd_, POLLIN, 0};
    int n = ::poll(&ready, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    if (n < 0 || !faxwire::ReadMessage(fd_, &message)) break;
    std::string op = message.Op();
    std::lock_guard lock(mutex_);
    heard_ = Clock::now();
    pinged_ = false;
    if (op == faxwire::op::Reply) {
      uint32_t id = message.Number32(key::Request);
      if (pings_.erase(id) == 0) {
        replies_[id] = std::move(message);
        replied_.notify_all();
      }
    } else if (op == faxwire::op::Event) {
      HandleEvent(message);
    }
    message = faxwire::Message();
  }
  // A service that stopped answering may also have stopped reading: the
  // shutdown frees a request that is blocked writing to it.
  ::shutdown(fd_, SHUT_RDWR);
  ConnectionLost();
}

void Connection::HandleEvent(const faxwire::Message& event) {
  if (ended_posted_) return;  // nothing follows the end of the service
  if (event.Number32(key::Event) == FEI_FAXSVC_ENDED) {
    // Held events go out first, so that the end is really the last one.
    ReleaseAll();
    ended_posted_ = true;
    PostEvent(event.Number32(key::Device), FEI_FAXSVC_ENDED, event.Number32(key::Job), event.Number(key::Time));
    return;
  }
  DWORD device_id = event.Number32(key::Device);
  DWORD job_id = event.Number32(key::Job);
  // A job's events keep their order across devices (the queue, a retry on
  // another line): what is held of it elsewhere goes first.
  if (job_id != NoFaxJob) {
    for (auto& [other_id, other] : devices_) {
      if (other_id == device_id || other.held.empty()) continue;
      for (const auto& held : other.held) {
        if (held.Number32(key::Job) == job_id) {
          Flush(other);
          break;
        }
      }
    }
  }
  Device& device = devices_[device_id];
  // The deadline may have passed since the loop last looked. Releasing can gate the device again,
  // so gated is tested once more.
  if (device.gated && device.gate_deadline <= Clock::now()) Release(device);
  if (device.gated) {
    device.held.push_back(event);
    return;
  }
  Deliver(device, event);
}

void Connection::Deliver(Device& device, const faxwire::Message& event) {
  DWORD event_id = event.Number32(key::Event);
  DWORD job_id = event.Number32(key::Job);
  // The status is stored and the gate set under the same lock as the post, so a program reacting
  // at once finds both in place.
  if (event.Has(faxwire::status_key::DeviceId)) device.latest = event;
  PostEvent(event.Number32(key::Device), event_id, job_id, event.Number(key::Time));
  // Device events gate too: a late status read for FEI_IDLE must not let the
  // next job's events through. The queue's status is the same for every job
  // in it: nothing to hold for.
  if (ReadsDeviceStatus(event_id) && queue_bound_ && event.Number32(key::Device) != QueueDeviceId) {
    device.gated = true;
    device.gate_deadline = Clock::now() + GateTime;
  }
}

void Connection::Release(Device& device) {
  device.gated = false;
  // Stops when a delivered event gates the device again: with two status events held, the first
  // goes out and the second waits for the next release.
  while (!device.gated && !device.held.empty()) {
    faxwire::Message next = std::move(device.held.front());
    device.held.pop_front();
    Deliver(device, next);
  }
}

// Posts what is held without gating again, so order is kept but only the last status remains in
// latest.
void Connection::Flush(Device& device) {
  device.gated = false;
  for (auto& event : device.held) {
    if (event.Has(faxwire::status_key::DeviceId)) device.latest = event;
    PostEvent(event.Number32(key::Device), event.Number32(key::Event), event.Number32(key::Job), event.Number(key::Time));
  }
  device.held.clear();
}

void Connection::ReleaseAll() {
  for (auto& [id, device] : devices_) Flush(device);
}

void Connection::PostEvent(DWORD device_id, DWORD event_id, DWORD job_id, uint64_t time) {
  if (!queue_bound_ || closing_) return;
  // The receiver of the packet owns this block. If memory runs out, the event is dropped.
  auto* event = static_cast<FAX_EVENT*>(LocalAlloc(LPTR, sizeof(FAX_EVENT)));
  if (!event) return;
  event->SizeOfStruct = sizeof(FAX_EVENT);
  event->TimeStamp.dwLowDateTime = static_cast<DWORD>(time & 0xFFFFFFFFu);
  event->TimeStamp.dwHighDateTime = static_cast<DWORD>(time >> 32);
  event->DeviceId = device_id;
  event->EventId = event_id;
  event->JobId = job_id;
  // A port closed under us refuses the packet; the event is then ours to free.
  if (!PostQueuedCompletionStatus(port_, sizeof(FAX_EVENT), key_, reinterpret_cast<LPOVERLAPPED>(event)))
    LocalFree(event);
}

void Connection::ConnectionLost() {
  std::lock_guard lock(mutex_);
  lost_ = true;
  replied_.notify_all();
  // No second end after one from the service, and none when Close caused the loss.
  if (ended_posted_ || closing_) return;
  ReleaseAll();
  ended_posted_ = true;
  PostEvent(QueueDeviceId, FEI_FAXSVC_ENDED, NoFaxJob, FileTimeNow());
}

}  // namespace tormalin::platform::fax
