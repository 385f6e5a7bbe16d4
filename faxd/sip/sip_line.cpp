// The SIP line's entry in the table of line kinds, "sip": calls out through
// the service's SIP stack, and calls in answered and received. The stack
// is the kind's shared resource, started with the service: every line's
// record is the one SipAgent.
#include "faxd/line/line.h"
#include "faxd/sip/sip.h"
#include "faxd/sip/sip_options.h"

namespace tormalin::faxd {
namespace {

// The call record behind the "sip" kind. The functions below only unwrap it and forward to the
// sip_call_* functions, giving LineKindOf the signatures it binds.
struct SipLineCall {
  SipCall call;
};

void Init(SipLineCall* r, const CallRequest& request, const CallHooks& hooks, CallControl* control) {
  // request.line is a void* to the SipAgent that Open stored and Line passed on; the cast is
  // unchecked, so these must agree on the type.
  sip_call_init(&r->call, static_cast<SipAgent*>(request.line), request, hooks, control);
}
bool Step(SipLineCall* r) { return sip_call_step(&r->call); }
const CallResult& Result(const SipLineCall* r) { return sip_call_result(&r->call); }
void Release(SipLineCall* r) { sip_call_release(&r->call); }

struct SipLineAnswer {
  SipAnswer answer;
  // Kept in the record because the callbacks run after AnswerInit has returned.
  AnswerHooks hooks;
};

void AnswerInit(SipLineAnswer* r, const AnswerRequest& request, const AnswerHooks& hooks, CallControl* control) {
  r->hooks = hooks;
  SipAnswerHooks own;
  // The callbacks get back to the record through this pointer, so it must not move while the
  // answer is in use.
  own.user = r;
  // Captureless, so it converts to a plain function pointer; a hook left null is skipped. `filed`
  // is not set here and stays null.
  own.ringing = [](void* user) {
    auto* self = static_cast<SipLineAnswer*>(user);
    if (self->hooks.ringing) self->hooks.ringing(self->hooks.user);
  };
  own.answered = [](void* user) {
    auto* self = static_cast<SipLineAnswer*>(user);
    if (self->hooks.answered) self->hooks.answered(self->hooks.user);
  };
  own.receiving = [](void* user, unsigned page) {
    auto* self = static_cast<SipLineAnswer*>(user);
    if (self->hooks.receiving) self->hooks.receiving(self->hooks.user, page);
  };
  sip_answer_init(&r->answer, static_cast<SipAgent*>(request.line), request.inbox, request.pictures,
                  request.station_id, own, control);
}
bool AnswerStep(SipLineAnswer* r) { return sip_answer_step(&r->answer); }
bool AnswerInCall(const SipLineAnswer* r) { return sip_answer_in_call(&r->answer); }
ReceivedCall AnswerResult(const SipLineAnswer* r) {
  return ReceivedCallOf(sip_answer_result(&r->answer));
}
void AnswerRelease(SipLineAnswer* r) { sip_answer_release(&r->answer); }

constinit const LineAnswerOps kSipAnswer =
    LineAnswerOf<SipLineAnswer, AnswerInit, AnswerStep, AnswerInCall, AnswerResult, AnswerRelease>();

bool Open(const LineKindOpen& open, void** lines, std::string* error) {
  // A copy, since the caller's settings are const and the log is set on it; null settings mean the
  // defaults.
  SipSettings settings = open.settings ? *static_cast<const SipSettings*>(open.settings) : SipSettings{};
  settings.log = open.log;
  SipAgent* agent = sip_agent_init(settings, error);
  *lines = agent;
  return agent != nullptr;
}
void Close(void* lines) { sip_agent_release(static_cast<SipAgent*>(lines)); }
// Whatever the line's number, it gets the same agent, which is therefore released once, in Close,
// not per line.
void* Line(void* lines, unsigned) { return lines; }
// Null settings give true, matching the t38 default that Open would use.
bool T38Step(const void* settings) { return !settings || static_cast<const SipSettings*>(settings)->t38; }

// Filled in at compile time, so no other static initialiser can see it half-built.
constinit const LineLevelOps kSipLevel = [] {
  LineLevelOps level;
  level.help = "calls over SIP with T.38 or G.711 audio (--sip-*)";
  level.options = LineKindOptionsOf<SipSettings, SipOptionRows, sip_options_finish>();
  level.open = Open;
  level.close = Close;
  level.line = Line;
  level.t38_step = T38Step;
  level.far_ends_are_virtual_network = false;  // a real line's far ends
  return level;
}();

}  // namespace

// Built from the inside out: calls out, then answering, then the level shared by all lines.
constinit const LineKindOps kSipLine = WithLineLevel(
    TakingCalls(LineKindOf<SipLineCall, Init, Step, Result, Release>("sip"), &kSipAnswer), &kSipLevel);

}  // namespace tormalin::faxd
