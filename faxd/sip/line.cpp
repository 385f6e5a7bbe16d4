// The SIP line's entry in the table of line kinds, "sip": calls out through
// the service's SIP stack, and calls in answered and received.
#include "faxd/line.h"
#include "faxd/page_pictures.h"
#include "faxd/sip/sip.h"

namespace tormalin::faxd {
namespace {

struct SipLineCall {
  SipCall call;
};

// The request goes in twice: its sip part by itself, then the whole request with the call's
// details.
void Init(SipLineCall* r, const CallRequest& request, const CallHooks& hooks, CallControl* control) {
  sip_call_init(&r->call, request.sip, request, hooks, control);
}
bool Step(SipLineCall* r) { return sip_call_step(&r->call); }
const CallResult& Result(const SipLineCall* r) { return sip_call_result(&r->call); }
void Release(SipLineCall* r) { sip_call_release(&r->call); }

// The SIP answer's hooks carry a pointer to this record as their user, so it must stay at one
// address for as long as they may be called.
struct SipLineAnswer {
  SipAnswer answer;
  AnswerHooks hooks;
  PagePictures* pictures = nullptr;
};

// The caller's hooks are copied into the record before sip_answer_init runs, so that a hook called
// from within it already finds them.
void AnswerInit(SipLineAnswer* r, const AnswerRequest& request, const AnswerHooks& hooks, CallControl* control) {
  r->hooks = hooks;
  r->pictures = request.pictures;
  SipAnswerHooks own;
  own.user = r;
  // This and the two hooks below capture nothing and reach the record through user; a hook the
  // caller left unset is skipped.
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
  sip_answer_init(&r->answer, request.sip, request.inbox, request.pictures, request.station_id, own, control);
}
bool AnswerStep(SipLineAnswer* r) { return sip_answer_step(&r->answer); }
bool AnswerInCall(const SipLineAnswer* r) { return sip_answer_in_call(&r->answer); }
// Converted afresh on each call and returned by value, while Result passes on a reference.
ReceivedCall AnswerResult(const SipLineAnswer* r) {
  return ReceivedCallOf(sip_answer_result(&r->answer));
}
void AnswerRelease(SipLineAnswer* r) { sip_answer_release(&r->answer); }

constinit const LineAnswerOps kSipAnswer =
    LineAnswerOf<SipLineAnswer, AnswerInit, AnswerStep, AnswerInCall, AnswerResult, AnswerRelease, nullptr>();

}  // namespace

// constinit has the table built at compile time, so code running during another file's static
// initialization already finds it complete.
constinit const LineKindOps kSipLine =
    TakingCalls(LineKindOf<SipLineCall, Init, Step, Result, Release>("sip"), &kSipAnswer);

}  // namespace tormalin::faxd
