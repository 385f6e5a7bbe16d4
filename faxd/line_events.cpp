/*
 * Turns the state of lines, jobs and calls into the messages sent as events and the sentences that
 * describe them. A snapshot is built first, for a line or for the queue, and EventMessage then
 * adds the event's own fields to a copy of it. The receive functions go from a finished call to an
 * event and from that event to a status. The functions ending in Words only build text from what
 * they are given; none of the code here keeps state between calls.
 */
#include "faxd/line_events.h"

#include <sstream>

#include "faxd/t30/call_fallback.h"
#include "platform/faxapi.h"

namespace tormalin::faxd {
namespace {

namespace sk = faxwire::status_key;
namespace key = faxwire::key;

// "60 s", "2.5 s": a retry's delay in line seconds, as its option gives it.
std::string SecondsText(double line_seconds) {
  // A stream drops trailing zeros, so 60.0 gives "60 s" and 2.5 gives "2.5 s", where
  // std::to_string would write "2.500000".
  std::ostringstream text;
  text << line_seconds << " s";
  return text.str();
}

}  // namespace

// `job` is the outgoing job on the line, or null. It takes precedence over a receive in progress,
// and with neither the job type is unknown. Optional texts are left out when empty, so a reader
// must expect those keys to be missing.
faxwire::Message LineSnapshot(const LineState& line, const Job* job, const std::string& tsid) {
  faxwire::Message s;
  s.SetNumber(sk::DeviceId, line.device_id);
  s.Set(sk::DeviceName, line.name);
  // Offline is reported only for a line without an outgoing job; one switched off while its job is
  // still running goes on showing that job's progress.
  s.SetNumber(sk::Status, line.online || job ? line.status : FPS_OFFLINE);
  s.Set(sk::Tsid, tsid);
  if (job) {
    s.SetNumber(sk::JobType, JT_SEND);
    s.Set(sk::PhoneNumber, job->number);
    s.SetNumber(sk::CurrentPage, line.page);
    s.SetNumber(sk::TotalPages, job->pages);
    s.Set(sk::DocumentName, job->document_name);
    s.SetNumber(sk::Size, job->size);
    s.SetNumber(sk::StartTime, line.start_time);
    s.SetNumber(sk::SubmittedTime, job->submitted);
    // Comes after the station's identifier was set above, so that a job's own identifier has the
    // last word.
    if (!job->tsid.empty()) s.Set(sk::Tsid, job->tsid);
    if (!line.remote_id.empty()) s.Set(sk::Csid, line.remote_id);
    if (!job->recipient.empty()) s.Set(sk::RecipientName, job->recipient);
    if (!job->sender.empty()) s.Set(sk::SenderName, job->sender);
    if (!job->user.empty()) s.Set(sk::UserName, job->user);
  } else if (line.receive_job) {
    // The total is left out here: only the page reached so far is reported for an incoming call.
    s.SetNumber(sk::JobType, JT_RECEIVE);
    s.SetNumber(sk::CurrentPage, line.page);
    s.SetNumber(sk::StartTime, line.start_time);
    if (!line.caller_id.empty()) s.Set(sk::CallerId, line.caller_id);
  } else {
    s.SetNumber(sk::JobType, JT_UNKNOWN);
  }
  return s;
}

faxwire::Message QueueSnapshot(const std::string& tsid) {
  faxwire::Message s;
  s.SetNumber(sk::DeviceId, 0);
  s.Set(sk::DeviceName, "Tormalin queue");
  s.SetNumber(sk::Status, FPS_AVAILABLE);
  s.SetNumber(sk::JobType, JT_UNKNOWN);
  s.Set(sk::Tsid, tsid);
  return s;
}

// Takes the time from the caller, so that an event can carry a moment other than the one at which
// its message is built.
faxwire::Message EventMessage(uint32_t event_id, uint32_t device_id, uint32_t job_id,
                              const faxwire::Message& snapshot, uint64_t time) {
  faxwire::Message event = snapshot;
  event.Set(key::Op, faxwire::op::Event);
  event.SetNumber(key::Device, device_id);
  event.SetNumber(key::Event, event_id);
  event.SetNumber(key::Job, job_id);
  event.SetNumber(key::Time, time);
  return event;
}

faxwire::Message EventMessage(uint32_t event_id, uint32_t device_id, uint32_t job_id,
                              const faxwire::Message& snapshot) {
  return EventMessage(event_id, device_id, job_id, snapshot, faxwire::FileTimeNow());
}

// Completion needs at least one page. A call with outcome Completed and 0 pages ends as a fatal
// error, while one that failed after 2 pages ends as disconnected.
uint32_t ReceiveEndEvent(const ReceivedCall& call) {
  if (call.outcome == CallOutcome::Completed && call.pages > 0) return FEI_COMPLETED;
  return call.pages > 0 ? FEI_DISCONNECTED : FEI_FATAL_ERROR;
}

// Expects an event from ReceiveEndEvent; whatever is neither completed nor disconnected becomes a
// fatal error.
uint32_t ReceiveEndStatus(uint32_t end_event) {
  return end_event == FEI_COMPLETED      ? FPS_COMPLETED
         : end_event == FEI_DISCONNECTED ? FPS_DISCONNECTED
                                         : FPS_FATAL_ERROR;
}

std::string ReceivedCallWords(uint32_t device_id, const ReceivedCall& call) {
  const std::string how = call.text.empty() ? "" : ": " + call.text;
  const std::string from = call.caller_id.empty() ? "an unknown number" : call.caller_id;
  if (call.not_fax)
    return "line " + std::to_string(device_id) + " answered a call from " + from + " that sent no fax" + how;
  return "line " + std::to_string(device_id) + " received " + std::to_string(call.pages) + " page(s) from " +
         (call.remote_id.empty() ? "an unnamed fax machine" : "'" + call.remote_id + "'") +
         (call.caller_id.empty() ? "" : " (" + call.caller_id + ")") + (call.tiff.empty() ? "" : " into " + call.tiff) +
         how;
}

std::string FallbackWords(const CallFallback& fallback) {
  std::string words;
  auto add = [&](const std::string& part) { words += (words.empty() ? "" : ", ") + part; };
  if (fallback.ecm_off) add("ECM off");
  // The steps are a count, so the words name the fastest modulation left after that many are taken
  // out.
  if (fallback.slower_steps)
    add(t30::fastest_modulation(t30::fallback_modems(t30::all_modems(), fallback.slower_steps)) + " at most");
  if (fallback.t38_off) add("T.38 off");
  return words.empty() ? "no fallback" : words;
}

// Returns an empty string for any other kind of retry, which tells the caller there is nothing to
// say. An outage on job 7 with a delay of 60 gives "job 7: the network could not take the call;
// called again in 60 s". The T.30 code is looked at only for a fallback, to tell failed training
// from a drop in a page.
std::string RetryWords(uint32_t job_id, const AttemptVerdict& verdict, int t30_code, double delay) {
  if (verdict.retry != RetryKind::Outage && verdict.retry != RetryKind::Fallback) return "";
  return "job " + std::to_string(job_id) + ": " +
         (verdict.retry == RetryKind::Outage ? "the network could not take the call"
          : TrainingFailed(t30_code)         ? "training failed"
                                             : "the call dropped in a page") +
         "; called again in " + SecondsText(delay) +
         (verdict.retry == RetryKind::Fallback ? " with " + FallbackWords(verdict.next_fallback) : "");
}

std::string JobEndWords(uint32_t job_id, const CallResult& result, const AttemptVerdict& verdict,
                        const std::string& result_words) {
  return "job " + std::to_string(job_id) + " ended: " + CallOutcomeName(result.outcome) +
         (!verdict.end_is_device_event ? ""
          : result.line_failed         ? " (the line failed)"
                                       : " (line taken away)") +
         ", " + std::to_string(result.pages_sent) + " page(s) sent" +
         (result_words.empty() ? "" : ": " + result_words);
}

}  // namespace tormalin::faxd
