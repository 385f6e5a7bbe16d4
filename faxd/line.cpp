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

namespace {

void Fail(LineCall* call, const char* text) {
  call->failed = CallResult{};
  call->failed.outcome = CallOutcome::FatalError;
  call->failed.text = text;
}

}  // namespace

void line_call_init(LineCall* call, LineKind kind, const CallRequest& request, const CallHooks& hooks,
                    CallControl* control) {
  line_call_release(call);
  call->kind = kind.ops;
  if (!kind.ops) return Fail(call, "the line has no kind");
  call->record = ::operator new(kind.ops->size, std::nothrow);
  if (!call->record) return Fail(call, "no memory for the call");
  kind.ops->init(call->record, request, hooks, control);
}

bool line_call_step(LineCall* call) { return call->record && call->kind->step(call->record); }

const CallResult& line_call_result(const LineCall* call) {
  return call->record ? call->kind->result(call->record) : call->failed;
}

void line_call_release(LineCall* call) {
  if (!call->record) return;
  call->kind->release(call->record);
  ::operator delete(call->record);
  call->record = nullptr;
}

LineCall::~LineCall() { line_call_release(this); }

}  // namespace tormalin::faxd
