// The line runner's receiving half (line_runner.h): calls coming in on a
// line of a kind that takes them (modem, SIP). The idle line is watched, an
// answered call is received into <inbox>/received/, and a line whose modem
// went silent is powered off and tried again every 30 s until it answers;
// so is a modem that another program held locked when the service started,
// until its lock goes.
//
// Events of an incoming call carry a receive job of its own (an id from the
// same counter as the send jobs, listed nowhere): FEI_RINGING at each ring,
// FEI_ANSWERED, FEI_RECEIVING as each page begins, then FEI_COMPLETED when
// pages were filed (FEI_DISCONNECTED or FEI_FATAL_ERROR when the call broke
// off) and FEI_IDLE for the line. The service log and the accounting log
// name a caller that sent no fax (ReceivedCall::not_fax: a voice call) as
// such, not as a fax machine.
#include <chrono>
#include <string>

#include "faxd/line_runner.h"
#include "platform/faxapi.h"

namespace tormalin::faxd {
namespace {

constexpr std::chrono::seconds FailedLineRetry{30};

}  // namespace

// ---- The spots where a line's kind shows ----

AnswerRequest LineRunner::AnswerRequestFor(const Line& line) const {
  AnswerRequest request;
  request.device_id = line.state.device_id;
  request.inbox = config_.inbox_dir;
  request.station_id = config_.tsid;
  request.pictures = pictures_;
  request.line = line.kind_line;
  return request;
}

// Without the runner's lock. The kind's check: a modem's takes the lock
// another program held when the service started first.
bool LineRunner::CheckLineWorks(const Line& line, std::string* why) {
  return line_check(config_.line_kind, line.kind_line, why);
}

// ---- Receiving ----

void LineRunner::Watch(Line* line) {
  CallControl control(1);
  CallContext context{this, line, nullptr};
  AnswerHooks hooks;
  hooks.user = &context;
  hooks.ringing = &LineRunner::OnRinging;
  hooks.answered = &LineRunner::OnAnswered;
  hooks.receiving = &LineRunner::OnReceiving;
  LineAnswer answer;
  if (!line_answer_init(&answer, config_.line_kind, AnswerRequestFor(*line), hooks, &control)) {
    std::unique_lock lock(mutex_);
    work_.wait_for(lock, std::chrono::seconds(1));
    return;
  }
  while (line_answer_step(&answer)) {
    if (line_answer_in_call(&answer) || control.StopRequested()) continue;
    // Between calls a job that waits, a line taken away or the service's
    // end ends the watch.
    std::lock_guard lock(mutex_);
    if (stopping_ || !line->state.online || hooks_.job_ready(hooks_.user)) control.Stop();
  }
  ReceivedCall call = line_answer_result(&answer);
  line_answer_release(&answer);
  FinishReceive(line, call);
}

// Sets the line's status for an incoming call's event and posts it with the
// call's receive job, which the first of its events opens. Only the line's
// own thread opens and closes its receive job.
void LineRunner::ReceiveEvent(Line* line, uint32_t status, uint32_t event_id, const unsigned* page) {
  bool opens;
  {
    std::lock_guard lock(mutex_);
    opens = !line->state.receive_job;
  }
  const uint32_t opened = opens ? hooks_.next_job_id(hooks_.user) : 0;
  uint32_t job_id;
  faxwire::Message snapshot;
  {
    std::lock_guard lock(mutex_);
    if (opens) {
      line->state.receive_job = opened;
      line->state.start_time = faxwire::FileTimeNow();
      line->state.page = 0;
    }
    line->state.status = status;
    if (page) line->state.page = *page;
    job_id = line->state.receive_job;
    snapshot = SnapshotOf(*line);
  }
  if (event_id == FEI_ANSWERED)
    log_->Write("line " + std::to_string(line->state.device_id) + " answered a call (receive job " +
                std::to_string(job_id) + ")");
  Post(*line, event_id, job_id, snapshot);
}

void LineRunner::OnRinging(void* user) {
  auto* context = static_cast<CallContext*>(user);
  context->runner->ReceiveEvent(context->line, FPS_RINGING, FEI_RINGING, nullptr);
}

void LineRunner::OnAnswered(void* user) {
  auto* context = static_cast<CallContext*>(user);
  context->runner->ReceiveEvent(context->line, FPS_ANSWERED, FEI_ANSWERED, nullptr);
}

void LineRunner::OnReceiving(void* user, unsigned page) {
  auto* context = static_cast<CallContext*>(user);
  context->runner->ReceiveEvent(context->line, FPS_RECEIVING, FEI_RECEIVING, &page);
}

void LineRunner::FinishReceive(Line* line, const ReceivedCall& call) {
  uint32_t job_id;
  {
    std::lock_guard lock(mutex_);
    job_id = line->state.receive_job;
    line->state.caller_id = call.caller_id;
  }
  if (call.answered) {
    hooks_.call_received(hooks_.user, line->state.device_id, job_id, call);
    log_->Write(ReceivedCallWords(line->state.device_id, call));
    const uint32_t end_event = ReceiveEndEvent(call);
    faxwire::Message snapshot;
    {
      std::lock_guard lock(mutex_);
      line->state.status = ReceiveEndStatus(end_event);
      snapshot = SnapshotOf(*line);
    }
    Post(*line, end_event, job_id, snapshot);
  }
  const bool rang = job_id != 0;
  {
    std::lock_guard lock(mutex_);
    line->state.receive_job = 0;
    line->state.caller_id.clear();
    line->state.page = 0;
    line->state.status = FPS_AVAILABLE;
  }
  if (call.line_failed) {
    PowerOffFailedLine(line, call.text);
    return;
  }
  if (rang) PostNow(line, FEI_IDLE, NoFaxJob);
}

// ---- Failed lines ----

void LineRunner::PowerOffFailedLine(Line* line, const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    line->failed = true;
    line->state.status = FPS_OFFLINE;
  }
  log_->Write("line " + std::to_string(line->state.device_id) + " (" + line->state.name + ") stopped working" +
              (why.empty() ? "" : ": " + why) + "; powered off, tried again every 30 s");
  PostNow(line, FEI_MODEM_POWERED_OFF, NoFaxJob);
}

void LineRunner::CheckFailedLine(Line* line, std::unique_lock<std::mutex>& lock) {
  work_.wait_for(lock, FailedLineRetry, [&] { return stopping_ || !line->state.online; });
  if (stopping_ || !line->state.online) return;
  lock.unlock();
  std::string why;
  bool working = CheckLineWorks(*line, &why);
  lock.lock();
  if (!working || stopping_) return;
  line->failed = false;
  line->state.status = FPS_AVAILABLE;
  faxwire::Message snapshot = SnapshotOf(*line);
  lock.unlock();
  log_->Write("line " + std::to_string(line->state.device_id) + " (" + line->state.name + ") works again: powered on");
  Post(*line, FEI_MODEM_POWERED_ON, NoFaxJob, snapshot);
  lock.lock();
  work_.notify_all();
}

}  // namespace tormalin::faxd
