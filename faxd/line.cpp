#include "faxd/line.h"

#include "faxd/config.h"

namespace tormalin::faxd {

const char* CallOutcomeName(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::Completed: return "completed";
    case CallOutcome::Busy: return "busy";
    case CallOutcome::NoAnswer: return "no-answer";
    case CallOutcome::BadAddress: return "bad-address";
    case CallOutcome::NoDialTone: return "no-dial-tone";
    case CallOutcome::Disconnected: return "disconnected";
    case CallOutcome::FatalError: return "fatal-error";
    case CallOutcome::Stopped: return "stopped";
  }
  return "unknown";
}

void line_call_init(LineCall* call, LineKind kind, const CallRequest& request, const CallHooks& hooks,
                    CallControl* control) {
  call->kind = kind;
  switch (kind) {
    case LineKind::Scripted:
      scripted_call_init(&call->scripted, request, hooks, control);
      break;
    case LineKind::T30:
      // Audio has no fixed cost per stage to pace by: from "fast" on, the
      // call runs as fast as the CPU allows.
      t30_call_init(&call->t30, request, hooks, control, request.page_header,
                    control->speed() >= FastSpeed ? 0 : control->speed());
      break;
  }
}

bool line_call_step(LineCall* call) {
  switch (call->kind) {
    case LineKind::Scripted:
      return scripted_call_step(&call->scripted);
    case LineKind::T30:
      return t30_call_step(&call->t30);
  }
  return false;
}

const CallResult& line_call_result(const LineCall* call) {
  switch (call->kind) {
    case LineKind::Scripted:
      break;
    case LineKind::T30:
      return t30_call_result(&call->t30);
  }
  return call->scripted.result;
}

void line_call_release(LineCall* call) {
  switch (call->kind) {
    case LineKind::Scripted:
      scripted_call_release(&call->scripted);
      break;
    case LineKind::T30:
      t30_call_release(&call->t30);
      break;
  }
}

}  // namespace tormalin::faxd
