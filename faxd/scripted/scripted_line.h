// The scripted line: acts out the far end's behaviour from the network file
// without audio. Each stage takes a fixed line time (below), paced by the
// CallControl, so that calls overlap and can be stopped as real ones do.
//
// It applies the request's fallback as a fax line does: ECM off, and each
// slower step one modulation down from V.17 14400 (12000, V.29 9600, 7200,
// V.27ter 4800, 2400), naming what it applied in CallResult::fallback
// ("ECM off, V.29 9600"); it carries no T.38, so t38_off changes nothing.
// The far ends that a fallback carries end as T.30 would end them, with
// its completion code: trains-at-most, above its rate, fails to train
// (T30_ERR_CANNOT_TRAIN; the scripted sender does not step down within a
// call); drops-with-ecm drops halfway through page 1 while ECM is on
// (T30_ERR_CALLDROPPED). An outage ends right after the dialling as a
// fatal error with network_outage set, a not-fax far end with not_fax set.
//
// The kind lives in this folder alone and joins the service with a row of
// the table of kinds (faxd/line_kinds.cpp), as any kind does: it has no
// options and no resources, so its line level (faxd/line/line.h) names only
// its --line help.
#pragma once

#include "faxd/line/line_call.h"
#include "faxd/line/line.h"

namespace tormalin::faxd {

// Line seconds per stage.
struct ScriptedTimes {
  static constexpr double Dial = 4;           // dialling until the far end rings or answers
  static constexpr double DeadLine = 5;       // listening for a dial tone that never comes
  static constexpr double BusyTone = 3;       // until the busy tone is recognised
  static constexpr double RingTimeout = 45;   // ringing without an answer
  static constexpr double NoFaxTimeout = 60;  // answered, waiting for a fax machine that never speaks
  static constexpr double Training = 11;      // identification, negotiation, training
  static constexpr double Refusal = 7;        // until a refusing machine hangs up
  static constexpr double Page = 10;          // one page and its confirmation
  static constexpr double Release = 2;        // end of the call
};

struct ScriptedCall {
  enum class Stage { Start, Connected, Pages, Finish, Done };

  CallRequest request;
  CallHooks hooks;
  CallControl* control = nullptr;
  Stage stage = Stage::Start;
  unsigned next_page = 1;
  CallResult result;
};

void scripted_call_init(ScriptedCall* call, const CallRequest& request, const CallHooks& hooks,
                        CallControl* control);
bool scripted_call_step(ScriptedCall* call);
const CallResult& scripted_call_result(const ScriptedCall* call);
void scripted_call_release(ScriptedCall* call);

// "scripted" in the table of line kinds.
extern const LineKindOps kScriptedLine;

}  // namespace tormalin::faxd
