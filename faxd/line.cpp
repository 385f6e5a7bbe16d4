/*
 * Drives one call, or one watch for incoming calls, on a line through the function table of the
 * line's kind. Init allocates a record of the size the table gives and lets the kind build it;
 * step and result pass straight to the kind, and release destroys and frees the record. A null
 * record marks a call or watch as not running: stepping it returns false, and the result is then
 * the stored `failed` value or an empty ReceivedCall.
 */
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
  call->failed.local_fault = true;  // no call record: nothing reached the far end
  call->failed.text = text;
}

}  // namespace

void line_call_init(LineCall* call, LineKind kind, const CallRequest& request, const CallHooks& hooks,
                    CallControl* control) {
  // Must come before kind is replaced, since the old record can be released only by the table that
  // built it.
  line_call_release(call);
  call->kind = kind.ops;
  // With no record made, the first line_call_step returns false and line_call_result gives this
  // failure, so a caller's step loop needs no separate check.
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
  // For entries built by LineKindOf, this also runs the record's destructor, so all that is left
  // afterwards is to free the raw memory.
  call->kind->release(call->record);
  ::operator delete(call->record);
  call->record = nullptr;
}

LineCall::~LineCall() { line_call_release(this); }

bool line_answer_init(LineAnswer* answer, LineKind kind, const AnswerRequest& request, const AnswerHooks& hooks,
                      CallControl* control) {
  line_answer_release(answer);
  if (!kind.ops || !kind.ops->answer) return false;
  answer->ops = kind.ops->answer;
  answer->record = ::operator new(answer->ops->size, std::nothrow);
  if (!answer->record) return false;
  answer->ops->init(answer->record, request, hooks, control);
  return true;
}

bool line_answer_step(LineAnswer* answer) { return answer->record && answer->ops->step(answer->record); }

bool line_answer_in_call(const LineAnswer* answer) {
  return answer->record && answer->ops->in_call(answer->record);
}

ReceivedCall line_answer_result(const LineAnswer* answer) {
  return answer->record ? answer->ops->result(answer->record) : ReceivedCall{};
}

void line_answer_release(LineAnswer* answer) {
  if (!answer->record) return;
  answer->ops->release(answer->record);
  ::operator delete(answer->record);
  answer->record = nullptr;
}

LineAnswer::~LineAnswer() { line_answer_release(this); }

bool line_check(LineKind kind, const AnswerRequest& request, std::string* why) {
  if (!kind.ops || !kind.ops->answer || !kind.ops->answer->check) return true;
  return kind.ops->answer->check(request, why);
}

}  // namespace tormalin::faxd
