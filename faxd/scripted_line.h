// The scripted line: acts out the far end's behaviour from the network file
// without audio. Each stage takes a fixed line time (below), paced by the
// CallControl, so that calls overlap and can be stopped as real ones do.
#pragma once

#include "faxd/call.h"
#include "faxd/line.h"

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
