// The line interface: what the service asks of a line for one call, and what
// the line reports back. A call is a state record with init, the steps that
// feed it and release, in the manner of SpanDSP's modules: the line's thread
// calls line_call_step until it returns false, and the call paces itself on
// the CallControl, which also tells it to stop (job aborted, line taken away,
// service stopping).
//
// Line kinds: the scripted line acts the far end's behaviour out without
// audio, taking a fixed line time per stage (scripted_line.h); the T.30 line
// carries the call out for real with SpanDSP, audio block by audio block
// (t30/service_line.h). Another kind joins by adding its enumerator, its
// record in LineCall, and its three functions to the switches in line.cpp.
#pragma once

#include "faxd/call.h"
#include "faxd/scripted_line.h"
#include "faxd/t30/service_line.h"

namespace tormalin::faxd {

enum class LineKind { Scripted, T30 };

struct LineCall {
  LineKind kind = LineKind::Scripted;
  ScriptedCall scripted;
  T30LineCall t30;
};

void line_call_init(LineCall* call, LineKind kind, const CallRequest& request, const CallHooks& hooks,
                    CallControl* control);
// One stage of the call; false once the call has ended.
bool line_call_step(LineCall* call);
const CallResult& line_call_result(const LineCall* call);
void line_call_release(LineCall* call);

}  // namespace tormalin::faxd
