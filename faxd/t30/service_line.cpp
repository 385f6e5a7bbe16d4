/*
 * Adapts one simulated fax call to the service's line interface. A request becomes call
 * parameters, stepping runs the call in bursts, and the result is ready to read once a step
 * returns false, because that last step also releases the SpanDSP call. Progress travels the other
 * way, from the call's observer methods to the service's hooks, and a stop request reaches the
 * call through an atomic flag.
 */
#include "faxd/t30/service_line.h"

namespace tormalin::faxd {

namespace {

using Row = options::OptionRow<T30LineSettings>;

constexpr Row kRows[] = {
    {{"--t30-medium", "t38|audio", "t38",
      "how the t30 line carries a call to a fax machine: t38 as T.38 packets paced at the modem's rate, audio "
      "through both ends' modems, sample by sample (3-5 times the CPU); tones and silence always go as audio"},
     [](std::string_view v, T30LineSettings& s) -> std::string {
       if (v == "t38") s.medium = T30Medium::T38;
       else if (v == "audio") s.medium = T30Medium::Audio;
       else return options::NotA(v, "t38 or audio");
       return "";
     }},
};

std::span<const Row> Rows() { return kRows; }

// The lines share one copy of the settings: each line's record.
bool Open(const LineKindOpen& open, void** lines, std::string*) {
  *lines = new T30LineSettings(open.settings ? *static_cast<const T30LineSettings*>(open.settings)
                                             : T30LineSettings{});
  return true;
}
// t30_call_init copies the medium out of this record, so a call needs it only while it is being
// set up.
void Close(void* lines) { delete static_cast<T30LineSettings*>(lines); }
void* Line(void* lines, unsigned) { return lines; }

constinit const LineLevelOps kT30Level = [] {
  LineLevelOps level;
  level.help = "makes real T.30 fax calls to the network's virtual far ends";
  level.options = LineKindOptionsOf<T30LineSettings, Rows>();
  level.open = Open;
  level.close = Close;
  level.line = Line;
  level.draws_page_header = true;  // the sender draws it (faxd/t30/sender.h)
  level.far_ends_are_virtual_network = true;
  return level;
}();

// Ends the SpanDSP call, which files the received fax and completes the
// result: the service reads it before it releases the call.
void Conclude(T30LineCall* call) {
  // The last step and t30_call_release both come here; the flag lets only the first through, so
  // the call is released and received_tiff assigned once.
  if (!call->started) return;
  call->started = false;
  call->call.Release();
}

}  // namespace

void T30LineCall::OnDialing() {
  if (hooks.dialing) hooks.dialing(hooks.user);
}

void T30LineCall::OnSending(int page, int total) {
  if (hooks.page_started) hooks.page_started(hooks.user, static_cast<unsigned>(page), static_cast<unsigned>(total));
}

void t30_call_init(T30LineCall* call, const CallRequest& request, const CallHooks& hooks, CallControl* control) {
  call->request = request;
  call->hooks = hooks;
  call->control = control;
  call->done = false;
  call->stop = false;
  t30::CallParams p;
  p.document = request.document;
  p.total_pages = static_cast<int>(request.pages);
  p.number = request.number;
  p.job_id = request.job_id;
  p.station_id = request.tsid.substr(0, 20);
  p.page_header = request.page_header;
  p.inbox = request.inbox;
  p.temp_folder = request.temp_folder;
  p.pictures = request.pictures;
  p.far_end = request.far_end;
  // Speed is read once, so a later change of the control does not reach a running call. From
  // FastSpeed up it becomes 0, which makes Call::Step skip its sleep.
  p.speed = control->speed() >= FastSpeed ? 0 : control->speed();
  p.medium = request.line ? static_cast<const T30LineSettings*>(request.line)->medium : T30Medium::T38;
  // The call keeps this pointer, and the record itself as its observer, so a T30LineCall must stay
  // at its address while the call runs.
  p.abort = &call->stop;
  p.fallback = request.fallback;
  call->started = call->call.Init(p, call);
  if (!call->started) {
    call->call.result = CallResult{};
    call->call.result.outcome = CallOutcome::FatalError;
    call->call.result.local_fault = true;
    call->call.result.text = "the fax terminal could not be set up";
    call->done = true;
  }
}

bool t30_call_step(T30LineCall* call) {
  if (call->done) return false;
  // Several blocks per step: the control's lock is not taken for every 20 ms.
  for (int block = 0; block < 25; ++block) {
    if (!call->call.Step()) {
      call->done = true;
      Conclude(call);
      break;
    }
  }
  // Asked once per 25 blocks, half a second of line time. The first block of the next step sees
  // the flag and hangs up both ends, so this step still returns true.
  if (!call->done && call->control->StopRequested()) call->stop = true;
  return !call->done;
}

const CallResult& t30_call_result(const T30LineCall* call) { return call->call.result; }

void t30_call_release(T30LineCall* call) { Conclude(call); }

constinit const LineKindOps kT30Line = WithLineLevel(
    LineKindOf<T30LineCall, t30_call_init, t30_call_step, t30_call_result, t30_call_release>("t30"), &kT30Level);

}  // namespace tormalin::faxd
