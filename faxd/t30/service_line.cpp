#include "faxd/t30/service_line.h"

#include "faxd/config.h"

namespace tormalin::faxd {

namespace {

// Ends the SpanDSP call, which files the received fax and completes the
// result: the service reads it before it releases the call.
void Conclude(T30LineCall* call) {
  if (!call->started) return;
  call->started = false;
  call->call.Release();
}

}  // namespace

void T30LineCall::OnDialing() {
  if (hooks.dialing) hooks.dialing(hooks.user);
}

void T30LineCall::OnSending(int page, int total) {
  if (hooks.page_started) hooks.page_started(hooks.user, static_cast<unsigned>(page), static_cast<unsigned>(total));
}

void t30_call_init(T30LineCall* call, const CallRequest& request, const CallHooks& hooks, CallControl* control) {
  call->request = request;
  call->hooks = hooks;
  call->control = control;
  call->done = false;
  call->stop = false;
  t30::CallParams p;
  p.document = request.document;
  p.total_pages = static_cast<int>(request.pages);
  p.number = request.number;
  p.job_id = request.job_id;
  p.station_id = request.tsid.substr(0, 20);
  p.page_header = request.page_header;
  p.inbox = request.inbox;
  p.temp_folder = request.temp_folder;
  p.pictures = request.pictures;
  p.far_end = request.far_end;
  p.speed = control->speed() >= FastSpeed ? 0 : control->speed();
  p.medium = request.t30_medium;
  p.abort = &call->stop;
  p.fallback = request.fallback;
  call->started = call->call.Init(p, call);
  if (!call->started) {
    call->call.result = CallResult{};
    call->call.result.outcome = CallOutcome::FatalError;
    call->call.result.local_fault = true;
    call->call.result.text = "the fax terminal could not be set up";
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

const CallResult& t30_call_result(const T30LineCall* call) { return call->call.result; }

void t30_call_release(T30LineCall* call) { Conclude(call); }

constinit const LineKindOps kT30Line =
    LineKindOf<T30LineCall, t30_call_init, t30_call_step, t30_call_result, t30_call_release>("t30");

}  // namespace tormalin::faxd
