#include "platform/linux/fax_connection.h"

#include <chrono>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tormalin::platform::fax {
namespace {

// Events after which the extension reads the device's status; only these
// leave a status for a port to take.
bool ReadsDeviceStatus(DWORD event_id) {
  switch (event_id) {
    case FEI_DIALING:
    case FEI_SENDING:
    case FEI_RECEIVING:
    case FEI_BUSY:
    case FEI_NO_ANSWER:
    case FEI_BAD_ADDRESS:
    case FEI_NO_DIAL_TONE:
    case FEI_DISCONNECTED:
    case FEI_FATAL_ERROR:
    case FEI_JOB_QUEUED:
      return true;
    default:
      return false;
  }
}

bool EndsJob(DWORD event_id) {
  return event_id == FEI_COMPLETED || (event_id >= FEI_NO_ANSWER && event_id <= FEI_FATAL_ERROR) ||
         event_id == FEI_ABORTING;
}

uint64_t FileTimeNow() {
  using namespace std::chrono;
  constexpr uint64_t UnixEpochAsFileTime = 116444736000000000ull;  // 1970 in 100 ns since 1601
  auto since_epoch = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return UnixEpochAsFileTime + static_cast<uint64_t>(since_epoch) * 10u;
}

// Bounds what a client that never opens ports keeps per device.
constexpr std::size_t MaxUntakenStatuses = 64;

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
  std::shared_ptr<Connection> connection(new Connection);
  connection->fd_ = fd;
  connection->devices_[QueueDeviceId];
  connection->reader_ = std::thread([raw = connection.get()] { raw->ReadLoop(); });

  faxwire::Message ports;
  if (!connection->Request(faxwire::Message("ports"), &ports, error)) {
    connection->Close();
    *error = ERROR_NOT_READY;
    return nullptr;
  }
  std::lock_guard lock(connection->mutex_);
  for (uint32_t i = 0, n = ports.Number32("n"); i < n; ++i)
    connection->devices_[ports.Number32("p." + std::to_string(i) + ".device")];
  return connection;
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
  }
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
  request.SetNumber("req", id);
  {
    std::lock_guard lock(write_mutex_);
    if (!faxwire::WriteMessage(fd_, request)) {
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
  if (answer.Number("ok") != 1) {
    *error = answer.Number32("error");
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
  }
  if (!Request(faxwire::Message("subscribe"), nullptr, error)) {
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
  Device& device = it->second;
  if (!device.untaken.empty()) {
    faxwire::Message status = std::move(device.untaken.front());
    device.untaken.pop_front();
    return status;
  }
  return device.latest;
}

bool Connection::LockForModify(DWORD device_id) {
  std::lock_guard lock(mutex_);
  return modify_locked_.insert(device_id).second;
}

void Connection::UnlockForModify(DWORD device_id) {
  std::lock_guard lock(mutex_);
  modify_locked_.erase(device_id);
}

void Connection::ReadLoop() {
  faxwire::Message message;
  while (faxwire::ReadMessage(fd_, &message)) {
    std::string op = message.Op();
    if (op == "reply") {
      std::lock_guard lock(mutex_);
      // Own jobs are known before their first event: the service answers a
      // submission before it announces the job.
      if (message.Number("ok") == 1 && message.Has("job")) own_jobs_.insert(message.Number32("job"));
      replies_[message.Number32("req")] = std::move(message);
      replied_.notify_all();
    } else if (op == "event") {
      HandleEvent(message);
    }
    message = faxwire::Message();
  }
  ConnectionLost();
}

void Connection::HandleEvent(const faxwire::Message& event) {
  DWORD device_id = event.Number32("device");
  DWORD event_id = event.Number32("event");
  DWORD job_id = event.Number32("job");
  {
    std::lock_guard lock(mutex_);
    if (ended_posted_) return;  // nothing follows the end of the service
    if (event.Has(faxwire::status_key::DeviceId)) {
      Device& device = devices_[device_id];
      device.latest = event;
      if (job_id != NoFaxJob && own_jobs_.count(job_id) && ReadsDeviceStatus(event_id)) {
        if (device.untaken.size() >= MaxUntakenStatuses) device.untaken.pop_front();
        device.untaken.push_back(event);
      }
    }
    if (EndsJob(event_id)) own_jobs_.erase(job_id);
    if (event_id == FEI_FAXSVC_ENDED) ended_posted_ = true;
  }
  PostEvent(device_id, event_id, job_id, event.Number("time"));
}

void Connection::PostEvent(DWORD device_id, DWORD event_id, DWORD job_id, uint64_t time) {
  HANDLE port;
  ULONG_PTR key;
  {
    std::lock_guard lock(mutex_);
    if (!queue_bound_ || closing_) return;
    port = port_;
    key = key_;
  }
  auto* event = static_cast<FAX_EVENT*>(LocalAlloc(LPTR, sizeof(FAX_EVENT)));
  if (!event) return;
  event->SizeOfStruct = sizeof(FAX_EVENT);
  event->TimeStamp.dwLowDateTime = static_cast<DWORD>(time & 0xFFFFFFFFu);
  event->TimeStamp.dwHighDateTime = static_cast<DWORD>(time >> 32);
  event->DeviceId = device_id;
  event->EventId = event_id;
  event->JobId = job_id;
  // A port closed under us refuses the packet; the event is then ours to free.
  if (!PostQueuedCompletionStatus(port, sizeof(FAX_EVENT), key, reinterpret_cast<LPOVERLAPPED>(event)))
    LocalFree(event);
}

void Connection::ConnectionLost() {
  bool post_end;
  {
    std::lock_guard lock(mutex_);
    lost_ = true;
    replied_.notify_all();
    post_end = !ended_posted_ && !closing_;
    ended_posted_ = true;
  }
  if (!post_end) return;
  PostEvent(QueueDeviceId, FEI_FAXSVC_ENDED, NoFaxJob, FileTimeNow());
}

}  // namespace tormalin::platform::fax
