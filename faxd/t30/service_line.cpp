#include "faxd/t30/service_line.h"

namespace tormalin::faxd {

namespace {

t30::FarEndBehaviour ToLineModel(const FarEnd& far_end) {
  switch (far_end.behaviour) {
    case Behaviour::Busy: return {t30::FarEnd::Busy, 0};
    case Behaviour::NoAnswer: return {t30::FarEnd::NoAnswer, 0};
    case Behaviour::HangupAfter: return {t30::FarEnd::HangupAfter, static_cast<int>(far_end.hangup_after)};
    case Behaviour::NotFax: return {t30::FarEnd::NotFax, 0};
    case Behaviour::Refuse: return {t30::FarEnd::Refuse, 0};
    case Behaviour::NoDialTone: return {t30::FarEnd::NoDialTone, 0};
    case Behaviour::StandardOnly: return {t30::FarEnd::StandardOnly, 0};
    case Behaviour::Answer:
    case Behaviour::NotInService: break;
  }
  return {t30::FarEnd::Answer, 0};
}

CallOutcome ToService(t30::CallOutcome outcome) {
  switch (outcome) {
    case t30::CallOutcome::Completed: return CallOutcome::Completed;
    case t30::CallOutcome::Busy: return CallOutcome::Busy;
    case t30::CallOutcome::NoAnswer:
    case t30::CallOutcome::NotFax: return CallOutcome::NoAnswer;
    case t30::CallOutcome::NoDialTone: return CallOutcome::NoDialTone;
    case t30::CallOutcome::Disconnected: return CallOutcome::Disconnected;
    case t30::CallOutcome::FatalError: return CallOutcome::FatalError;
    case t30::CallOutcome::Aborted: return CallOutcome::Stopped;
  }
  return CallOutcome::FatalError;
}

// Ends the SpanDSP call (which files the received fax) and fills the
// service's result: the service reads it before it releases the call.
void Conclude(T30LineCall* call) {
  if (!call->started) return;
  call->started = false;
  call->call.Release();
  const t30::CallResult& r = call->call.result;
  call->result.outcome = ToService(r.outcome);
  call->result.pages_sent = static_cast<unsigned>(r.pages_sent);
  call->result.line_seconds = r.line_seconds;
  call->result.remote_id = r.remote_id;
  call->result.bit_rate = static_cast<unsigned>(r.bit_rate);
  call->result.ecm = r.ecm;
  call->result.text = r.text;
}

}  // namespace

void T30LineCall::OnDialing() {
  // A dead line is never dialled.
  if (request.far_end.behaviour != Behaviour::NoDialTone && hooks.dialing) hooks.dialing(hooks.user);
}

void T30LineCall::OnSending(int page, int total) {
  if (hooks.page_started) hooks.page_started(hooks.user, static_cast<unsigned>(page), static_cast<unsigned>(total));
}

void t30_call_init(T30LineCall* call, const CallRequest& request, const CallHooks& hooks, CallControl* control,
                   const std::string& page_header, double speed) {
  call->request = request;
  call->hooks = hooks;
  call->control = control;
  call->result = CallResult{};
  call->done = false;
  call->stop = false;
  if (request.far_end.behaviour == Behaviour::NotInService) {
    // The exchange knows the number is not in service before any audio.
    if (hooks.dialing) hooks.dialing(hooks.user);
    call->result.outcome = CallOutcome::BadAddress;
    call->result.text = "number not in service";
    call->done = true;
    return;
  }
  t30::CallParams p;
  p.document = request.document;
  p.total_pages = static_cast<int>(request.pages);
  p.number = request.number;
  p.job_id = request.job_id;
  p.station_id = request.tsid.substr(0, 20);
  p.page_header = page_header;
  p.inbox = request.inbox;
  p.pictures = request.pictures;
  p.far_end = ToLineModel(request.far_end);
  p.speed = speed;
  p.abort = &call->stop;
  call->started = call->call.Init(p, call);
  if (!call->started) {
    call->result.outcome = CallOutcome::FatalError;
    call->result.text = "the fax terminal could not be set up";
    call->done = true;
  }
}

bool t30_call_step(T30LineCall* call) {
  if (call->done) return false;
  // Several blocks per step: the control's lock is not taken for every 20 ms.
  for (int block = 0; block < 25; ++block) {
    if (!call->call.Step()) {
      call->done = true;
      Conclude(call);
      break;
    }
  }
  if (!call->done && call->control->StopRequested()) call->stop = true;
  return !call->done;
}

void t30_call_release(T30LineCall* call) { Conclude(call); }

}  // namespace tormalin::faxd
