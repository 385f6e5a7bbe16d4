// What the service tells its clients and its log about the lines and the
// queue, as pure functions of plain records: the status snapshots that go
// with every event and status reply, the event messages themselves, the
// event that ends a received call, and the service log's words for
// retries, job ends and received calls. The line runner (line_runner.h)
// and the requests (requests.cpp) build them from their state; nothing
// here takes a lock or reads a clock except EventMessage's "now" form.
#pragma once

#include <cstdint>
#include <string>

#include "faxd/job_queue.h"
#include "faxd/line/line.h"
#include "faxwire/faxwire.h"

namespace tormalin::faxd {

// A line as its snapshot shows it.
struct LineState {
  uint32_t device_id = 0;
  std::string name;
  bool online = true;
  uint32_t status = 0;      // FPS_*
  unsigned page = 0;        // the page going out or coming in
  uint64_t start_time = 0;  // FILETIME of the call's start
  std::string remote_id;    // the far end's, once a page goes out
  // A call coming in: its receive job's id (0: none), the caller's number.
  uint32_t receive_job = 0;
  std::string caller_id;
};

// The line's status as of now: the job it sends (`job`, null for none),
// else its incoming call, else nothing. An offline line shows FPS_OFFLINE
// unless it still carries a job; `tsid` is the service's station
// identifier, which a job's own replaces.
faxwire::Message LineSnapshot(const LineState& line, const Job* job, const std::string& tsid);

// The queue's status (device 0): the same for every job in the queue, so
// that a status read while handling one job's FEI_JOB_QUEUED cannot show
// another job.
faxwire::Message QueueSnapshot(const std::string& tsid);

// An event as clients receive it: the device's status as of the event, with
// what happened, to which device and job, and when (`time`, FILETIME).
faxwire::Message EventMessage(uint32_t event_id, uint32_t device_id, uint32_t job_id,
                              const faxwire::Message& snapshot, uint64_t time);
// The same stamped now.
faxwire::Message EventMessage(uint32_t event_id, uint32_t device_id, uint32_t job_id,
                              const faxwire::Message& snapshot);

// The event that ends an answered call: FEI_COMPLETED when pages were filed
// and the call completed, FEI_DISCONNECTED when it broke off after some,
// FEI_FATAL_ERROR when none came.
uint32_t ReceiveEndEvent(const ReceivedCall& call);
// The line's status shown with that event (FPS_COMPLETED, ...).
uint32_t ReceiveEndStatus(uint32_t end_event);

// The service log's line for an answered call: what came from which fax
// machine, or, for a caller that sent no fax (a voice call,
// ReceivedCall::not_fax), that.
std::string ReceivedCallWords(uint32_t device_id, const ReceivedCall& call);

// What a fallback leaves out: "ECM off, V.29 9600 at most", or "no fallback".
std::string FallbackWords(const CallFallback& fallback);

// The service log's line for an attempt retried after an outage or with a
// fallback ("" for other retries, which the log does not name); `delay` is
// the policy's delay of that retry in line seconds.
std::string RetryWords(uint32_t job_id, const AttemptVerdict& verdict, int t30_code, double delay);

// The service log's line for the end of a job's last attempt; `result_words`
// is the result in words with its fallback (ResultWords).
std::string JobEndWords(uint32_t job_id, const CallResult& result, const AttemptVerdict& verdict,
                        const std::string& result_words);

}  // namespace tormalin::faxd
