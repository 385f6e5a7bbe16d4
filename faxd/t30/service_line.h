// The T.30 line as one of the service's line kinds (faxd/line/line.h): a real
// SpanDSP call (faxd/t30/t30_call.h) behind the service's call request, hooks
// and control, with its one option, --t30-medium.
#pragma once

#include <atomic>

#include "faxd/line/line_call.h"
#include "faxd/line/line.h"
#include "faxd/t30/t30_call.h"

namespace tormalin::faxd {

// The kind's settings (--t30-medium), and every line's own record: the
// line is virtual and holds nothing else.
struct T30LineSettings {
  T30Medium medium = T30Medium::T38;
};

struct T30LineCall : t30::CallObserver {
  CallRequest request;
  CallHooks hooks;
  CallControl* control = nullptr;
  t30::Call call;
  std::atomic<bool> stop{false};
  bool started = false, done = false;

  void OnDialing() override;
  void OnSending(int page, int total) override;
};

// The line's pace is the CallControl's: audio has no fixed cost per stage
// to pace by, so from "fast" on the call runs as fast as the CPU allows.
void t30_call_init(T30LineCall* call, const CallRequest& request, const CallHooks& hooks, CallControl* control);
bool t30_call_step(T30LineCall* call);
const CallResult& t30_call_result(const T30LineCall* call);
void t30_call_release(T30LineCall* call);

// "t30" in the table of line kinds.
extern const LineKindOps kT30Line;

}  // namespace tormalin::faxd
