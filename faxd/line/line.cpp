/*
 * Runs calls and incoming-call watches on lines, and opens, queries and closes the resources a
 * kind's lines hold while the service runs. LineKindOps and LineAnswerOps act on a record
 * allocated here per call or watch, while LineLevelOps acts on the one record its open function
 * hands back in LineKindLines. line_kind_open comes first, line_kind_line then gives a line's own
 * record for the requests, and line_kind_close ends its validity. A missing level or level
 * function is answered with a default, so a kind fills in only what it needs.
 */
#include "faxd/line/line.h"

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

namespace {

const LineLevelOps* Level(const LineKindOps* kind) { return kind ? kind->level : nullptr; }

}  // namespace

bool line_check(LineKind kind, void* line, std::string* why) {
  const LineLevelOps* level = Level(kind.ops);
  return !level || !level->check || level->check(line, why);
}

bool line_kind_open(LineKindLines* lines, LineKind kind, const LineKindSettings& settings, unsigned count, Log* log,
                    std::string* error) {
  // Closes what an earlier open left, while lines->kind still names the kind that opened it.
  line_kind_close(lines);
  lines->kind = kind.ops;
  const LineLevelOps* level = Level(kind.ops);
  // A kind with nothing to open succeeds with opened still false, so line_kind_line then gives
  // null and line_kind_offline an empty string.
  if (!level || !level->open) return true;
  LineKindOpen open;
  open.settings = settings.find(kind.ops);
  open.lines = count;
  open.log = log;
  // After a failed open, opened stays false and the kind's close is not called, so its open must
  // itself give back whatever it had taken.
  if (!level->open(open, &lines->record, error)) return false;
  lines->opened = true;
  return true;
}

void line_kind_close(LineKindLines* lines) {
  const LineLevelOps* level = Level(lines->kind);
  // opened is set only after level->open succeeded, so it also proves that level is not null, here
  // and in line_kind_line and line_kind_offline.
  if (lines->opened && level->close) level->close(lines->record);
  lines->opened = false;
  lines->record = nullptr;
}

LineKindLines::~LineKindLines() { line_kind_close(this); }

void* line_kind_line(const LineKindLines* lines, unsigned index) {
  const LineLevelOps* level = Level(lines->kind);
  return lines->opened && level->line ? level->line(lines->record, index) : nullptr;
}

std::string line_kind_offline(const LineKindLines* lines, unsigned index) {
  const LineLevelOps* level = Level(lines->kind);
  return lines->opened && level->offline ? level->offline(lines->record, index) : "";
}

std::string line_kind_line_name(LineKind kind, const void* line, uint32_t device_id) {
  const LineLevelOps* level = Level(kind.ops);
  if (level && level->name) return level->name(line, device_id);
  return "Tormalin line " + std::to_string(device_id);
}

unsigned line_kind_rings(LineKind kind, const void* line) {
  const LineLevelOps* level = Level(kind.ops);
  // The line itself must be there as well: a null record gives 0, whereas line_check and
  // line_kind_line_name pass a null line on to the kind.
  return level && level->rings && line ? level->rings(line) : 0;
}

bool line_kind_t38_step(LineKind kind, const LineKindSettings& settings) {
  const LineLevelOps* level = Level(kind.ops);
  // The kind is handed null here when no settings record was added for it, and then has to go by
  // its defaults.
  return level && level->t38_step && level->t38_step(settings.find(kind.ops));
}

bool line_kind_draws_page_header(LineKind kind) {
  const LineLevelOps* level = Level(kind.ops);
  // A kind without a level counts as drawing its own header; one with a level does so only if it
  // sets the flag.
  return !level || level->draws_page_header;
}

}  // namespace tormalin::faxd
