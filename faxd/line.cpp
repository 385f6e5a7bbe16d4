#include "faxd/line.h"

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
  }
}

bool line_call_step(LineCall* call) {
  switch (call->kind) {
    case LineKind::Scripted:
      return scripted_call_step(&call->scripted);
  }
  return false;
}

const CallResult& line_call_result(const LineCall* call) {
  switch (call->kind) {
    case LineKind::Scripted:
      break;
  }
  return call->scripted.result;
}

void line_call_release(LineCall* call) {
  switch (call->kind) {
    case LineKind::Scripted:
      scripted_call_release(&call->scripted);
      break;
  }
}

}  // namespace tormalin::faxd
