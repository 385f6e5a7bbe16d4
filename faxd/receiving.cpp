// Calls coming in on a line of a kind that takes them (modem, SIP): the idle
// line is watched, an answered call is received into <inbox>/received/,
// and a line whose modem went silent is powered off and tried again every
// 30 s until it answers; so is a modem that another program held locked
// when the service started, until its lock goes.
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

#include "faxd/service.h"

namespace tormalin::faxd {
namespace {

constexpr std::chrono::seconds FailedLineRetry{30};

}  // namespace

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

AnswerRequest Service::AnswerRequestFor(const Line& line) {
  AnswerRequest request;
  request.device_id = line.device_id;
  request.inbox = config_.inbox_dir;
  request.station_id = config_.tsid;
  request.pictures = &pictures_;
  request.line = line.kind_line;
  return request;
}

void Service::Watch(Line* line) {
  CallControl control(1);
  HookContext context{this, line, nullptr};
  AnswerHooks hooks;
  hooks.user = &context;
  hooks.ringing = &Service::OnRinging;
  hooks.answered = &Service::OnAnswered;
  hooks.receiving = &Service::OnReceiving;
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
    Clock::time_point next_ready{};
    if (stopping_ || !line->online || queue_.Pick(Clock::now(), &next_ready)) control.Stop();
  }
  ReceivedCall call = line_answer_result(&answer);
  line_answer_release(&answer);
  FinishReceive(line, call);
}

void Service::EmitLineEvent(Line* line, uint32_t event_id, uint32_t job_id) {
  faxwire::Message snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = LineSnapshot(*line);
  }
  Emit(event_id, line->device_id, job_id, snapshot);
}

// Sets the line's status for an incoming call's event and posts it with the
// call's receive job, which the first of its events opens.
void Service::ReceiveEvent(Line* line, uint32_t status, uint32_t event_id, const unsigned* page) {
  uint32_t job_id;
  {
    std::lock_guard lock(mutex_);
    if (!line->receive_job) {
      line->receive_job = queue_.NextId();
      line->start_time = faxwire::FileTimeNow();
      line->page = 0;
    }
    line->status = status;
    if (page) line->page = *page;
    job_id = line->receive_job;
  }
  if (event_id == FEI_ANSWERED)
    log_->Write("line " + std::to_string(line->device_id) + " answered a call (receive job " +
                std::to_string(job_id) + ")");
  EmitLineEvent(line, event_id, job_id);
}

void Service::OnRinging(void* user) {
  auto* context = static_cast<HookContext*>(user);
  context->service->ReceiveEvent(context->line, FPS_RINGING, FEI_RINGING, nullptr);
}

void Service::OnAnswered(void* user) {
  auto* context = static_cast<HookContext*>(user);
  context->service->ReceiveEvent(context->line, FPS_ANSWERED, FEI_ANSWERED, nullptr);
}

void Service::OnReceiving(void* user, unsigned page) {
  auto* context = static_cast<HookContext*>(user);
  context->service->ReceiveEvent(context->line, FPS_RECEIVING, FEI_RECEIVING, &page);
}

void Service::FinishReceive(Line* line, const ReceivedCall& call) {
  uint32_t job_id;
  {
    std::lock_guard lock(mutex_);
    job_id = line->receive_job;
    line->caller_id = call.caller_id;
  }
  if (call.answered) {
    AccountLine(job_id, *line, call.caller_id.empty() ? "-" : call.caller_id,
                ReceivedOutcome(call.outcome, call.not_fax), call.pages, call.line_seconds, call.remote_id,
                call.bit_rate, call.ecm, call.text + (call.modulation.empty() ? "" : " [" + call.modulation + "]"));
    log_->Write(ReceivedCallWords(line->device_id, call));
    uint32_t end_event = call.outcome == CallOutcome::Completed && call.pages > 0 ? FEI_COMPLETED
                         : call.pages > 0                                          ? FEI_DISCONNECTED
                                                                                   : FEI_FATAL_ERROR;
    {
      std::lock_guard lock(mutex_);
      line->status = end_event == FEI_COMPLETED ? FPS_COMPLETED : end_event == FEI_DISCONNECTED ? FPS_DISCONNECTED
                                                                                                 : FPS_FATAL_ERROR;
    }
    EmitLineEvent(line, end_event, job_id);
  }
  bool rang = job_id != 0;
  {
    std::lock_guard lock(mutex_);
    line->receive_job = 0;
    line->caller_id.clear();
    line->page = 0;
    line->status = FPS_AVAILABLE;
  }
  if (call.line_failed) {
    PowerOffFailedLine(line, call.text);
    return;
  }
  if (rang) EmitLineEvent(line, FEI_IDLE, NoFaxJob);
}

void Service::PowerOffFailedLine(Line* line, const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    line->failed = true;
    line->status = FPS_OFFLINE;
  }
  log_->Write("line " + std::to_string(line->device_id) + " (" + line->name + ") stopped working" +
              (why.empty() ? "" : ": " + why) + "; powered off, tried again every 30 s");
  EmitLineEvent(line, FEI_MODEM_POWERED_OFF, NoFaxJob);
}

void Service::CheckFailedLine(Line* line, std::unique_lock<std::mutex>& lock) {
  work_.wait_for(lock, FailedLineRetry, [&] { return stopping_ || !line->online; });
  if (stopping_ || !line->online) return;
  lock.unlock();
  std::string why;
  // The kind's check (a modem's takes the lock another program held first).
  bool working = line_check(config_.line_kind, line->kind_line, &why);
  lock.lock();
  if (!working || stopping_) return;
  line->failed = false;
  line->status = FPS_AVAILABLE;
  faxwire::Message snapshot = LineSnapshot(*line);
  lock.unlock();
  log_->Write("line " + std::to_string(line->device_id) + " (" + line->name + ") works again: powered on");
  Emit(FEI_MODEM_POWERED_ON, line->device_id, NoFaxJob, snapshot);
  lock.lock();
  work_.notify_all();
}

}  // namespace tormalin::faxd
