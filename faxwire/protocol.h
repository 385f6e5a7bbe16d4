// Every request, field and key of the fax protocol, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tormalin::faxwire {

// The socket a client connects to; without it, DefaultSocketPath (data_folders.h).
inline constexpr const char* SocketEnvironmentVariable = "TORMALIN_FAXD_SOCKET";

// The value of "op".
namespace op {
inline constexpr const char* Reply = "reply";
inline constexpr const char* Event = "event";
// Requests, with the fields each takes.
inline constexpr const char* Submit = "submit";        // submit_key::*; reply: key::Job, key::Pages
inline constexpr const char* Abort = "abort";          // key::Job
inline constexpr const char* Pause = "pause";          // key::Job
inline constexpr const char* Resume = "resume";        // key::Job
inline constexpr const char* SetLine = "line";         // key::Device, key::Online (0 or 1)
inline constexpr const char* Subscribe = "subscribe";  // reply, then op=event frames
inline constexpr const char* Ports = "ports";          // reply: key::Count, PortKey(i, port_field::*)
inline constexpr const char* Status = "status";        // key::Device; reply: status_key::*
inline constexpr const char* Jobs = "jobs";            // reply: key::Count, JobKey(i, job_field::*)
inline constexpr const char* Job = "job";              // key::Job; reply as Jobs, one entry
// Answered ok=1 by the service's socket thread as soon as it is read,
// without the queue, the lines or the renders: an answer says that the
// process runs and reads its socket; none within seconds, that it hangs.
inline constexpr const char* Ping = "ping";            // reply: ok=1
}  // namespace op

// Fields of requests, replies and events.
namespace key {
inline constexpr const char* Op = "op";
inline constexpr const char* Request = "req";
inline constexpr const char* Ok = "ok";
inline constexpr const char* Error = "error";
inline constexpr const char* Text = "text";
inline constexpr const char* Count = "n";
inline constexpr const char* Job = "job";
inline constexpr const char* Pages = "pages";
inline constexpr const char* Device = "device";
inline constexpr const char* Online = "online";
inline constexpr const char* Event = "event";
inline constexpr const char* Time = "time";  // FILETIME of the event
// A refused submission's kind, as the job log's Refusal column writes it
// (faxwire/job_log_format.h): "file-type", "too-many-pages:50", ...
inline constexpr const char* Refusal = "refusal";
// In op=ports' reply: 1 when the service's line kind calls the virtual
// network's far ends (the kind's flag, faxd/line/line.h), so that the
// network file decides how its calls end; 0 when its calls go out on a
// real line.
inline constexpr const char* VirtualNetwork = "virtual-network";
}  // namespace key

// Fields of a submission.
namespace submit_key {
inline constexpr const char* Path = "path";  // the document, as a path of the service's machine
inline constexpr const char* Number = "number";
inline constexpr const char* Recipient = "recipient";
inline constexpr const char* Tsid = "tsid";
inline constexpr const char* Sender = "sender";
inline constexpr const char* Company = "company";
inline constexpr const char* Dept = "dept";
inline constexpr const char* Billing = "billing";
inline constexpr const char* Document = "document";
inline constexpr const char* User = "user";
// Who the document is sent for, as the submitting program tells its own
// clients apart (the host: the HTTP client's address): an opaque text of at
// most ClientTagMax bytes. The service shares its render workers fairly
// between such clients; submissions without one count as one client.
inline constexpr const char* Client = "client";
}  // namespace submit_key
inline constexpr std::size_t ClientTagMax = 128;

// Fields of each entry of a job list, under JobKey.
namespace job_field {
inline constexpr const char* Id = "id";
inline constexpr const char* Type = "type";
inline constexpr const char* Queue = "queue";
inline constexpr const char* Status = "status";
inline constexpr const char* Size = "size";
inline constexpr const char* Pages = "pages";
inline constexpr const char* Number = "number";
inline constexpr const char* Document = "document";
inline constexpr const char* User = "user";
inline constexpr const char* Recipient = "recipient";
inline constexpr const char* Tsid = "tsid";
inline constexpr const char* Sender = "sender";
inline constexpr const char* Company = "company";
inline constexpr const char* Dept = "dept";
inline constexpr const char* Billing = "billing";
}  // namespace job_field

// Fields of each entry of a port list, under PortKey.
namespace port_field {
inline constexpr const char* Device = "device";
inline constexpr const char* State = "state";
inline constexpr const char* Flags = "flags";
inline constexpr const char* Rings = "rings";
inline constexpr const char* Priority = "priority";
inline constexpr const char* Name = "name";
inline constexpr const char* Tsid = "tsid";
inline constexpr const char* Csid = "csid";
}  // namespace port_field

// "j.<index>.<field>": a field of the index-th job of a list.
inline std::string JobKey(std::size_t index, std::string_view field) {
  return "j." + std::to_string(index) + "." + std::string(field);
}
// "p.<index>.<field>": a field of the index-th port of a list.
inline std::string PortKey(std::size_t index, std::string_view field) {
  return "p." + std::to_string(index) + "." + std::string(field);
}

// The device-status fields that travel with events and status replies, under
// "s.<name>"; numbers in decimal, times as 64-bit FILETIME values.
namespace status_key {
inline constexpr const char* DeviceId = "s.device";
inline constexpr const char* DeviceName = "s.name";
inline constexpr const char* Status = "s.status";
inline constexpr const char* JobType = "s.jobtype";
inline constexpr const char* PhoneNumber = "s.phone";
inline constexpr const char* CurrentPage = "s.page";
inline constexpr const char* TotalPages = "s.pages";
inline constexpr const char* DocumentName = "s.document";
inline constexpr const char* Size = "s.size";
inline constexpr const char* StartTime = "s.start";
inline constexpr const char* SubmittedTime = "s.submitted";
inline constexpr const char* Tsid = "s.tsid";
inline constexpr const char* Csid = "s.csid";
inline constexpr const char* CallerId = "s.callerid";
inline constexpr const char* RecipientName = "s.recipient";
inline constexpr const char* SenderName = "s.sender";
inline constexpr const char* UserName = "s.user";
inline constexpr const char* RoutingString = "s.routing";
// The line's own words for how the call ended, with a job's end event.
inline constexpr const char* ResultText = "s.result";
}  // namespace status_key

// Now as a FILETIME value, the form every time on the wire takes.
inline uint64_t FileTimeNow() {
  using namespace std::chrono;
  constexpr uint64_t UnixEpochAsFileTime = 116444736000000000ull;  // 1970 in 100 ns since 1601
  auto since_epoch = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return UnixEpochAsFileTime + static_cast<uint64_t>(since_epoch) * 10u;
}

}  // namespace tormalin::faxwire
