/*
 * Drives the sender and the line model against each other on one sample clock. Each step gives
 * both ends the same 20 ms, passes audio or packets between them, and then checks what can end the
 * call: an abort, unanswered ringing, the watchdog, or both ends being done. SpanDSP's handlers
 * run inside a step and leave flags and the T.30 code behind, from which the outcome is chosen at
 * the end. Release must follow the last step, since only it fetches the received fax.
 */
#include "faxd/t30/t30_call.h"

#include <spandsp.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "faxd/t30/outcome.h"

namespace tormalin::t30 {

namespace fs = std::filesystem;
using faxd::CallOutcome;
using faxd::CallResult;

namespace {

constexpr int kBlock = 160;  // 20 ms at 8000 samples a second
constexpr std::int64_t kRate = 8000;
// A dead line: how long the sender listens for a dial tone.
constexpr std::int64_t kDialToneWait = 3 * kRate;

Call* Of(void* user) { return static_cast<Call*>(user); }

void PageBegins(void* user, int page) {
  Call* c = Of(user);
  // The clock still shows the start of the current block here, because Step adds kBlock only after
  // both ends have run.
  line_model_page_begins(&c->line, c->samples, page);
  if (c->observer) c->observer->OnSending(page, c->params.total_pages);
}

bool FarEndHangsUp(void* user, int pages_confirmed) { return line_model_hangs_up(&Of(user)->line, pages_confirmed); }

// Line time of a document at the slowest modem, twice over, plus the
// fixed costs of a call and of each page: a live call never gets near it.
std::int64_t BudgetSamples(const CallParams& p) {
  std::error_code ec;
  auto bytes = fs::file_size(p.document, ec);
  // For 3 pages and 100,000 bytes this gives 180 + 180 + 1000 = 1360 s, or 10,880,000 samples. A
  // file whose size cannot be read adds nothing, leaving the fixed part.
  double seconds = 180 + 60.0 * p.total_pages + (ec ? 0 : 2 * 8.0 * static_cast<double>(bytes) * 1.5 / 2400);
  return static_cast<std::int64_t>(seconds * kRate);
}

}  // namespace

bool Call::Init(const CallParams& p, CallObserver* obs) {
  params = p;
  observer = obs;
  result = CallResult{};
  budget_samples = p.budget_seconds > 0 ? static_cast<std::int64_t>(p.budget_seconds * kRate) : BudgetSamples(p);
  started = std::chrono::steady_clock::now();

  LineModelParams lp;
  lp.far_end = p.far_end;
  lp.answer_at = static_cast<std::int64_t>(p.answer_after_seconds * kRate);
  lp.ring_limit = static_cast<std::int64_t>(p.ring_seconds * kRate);
  lp.machine.number = p.number;
  lp.machine.job_id = p.job_id;
  lp.machine.inbox = p.inbox;
  lp.machine.pictures = p.pictures;
  if (p.medium == faxd::T30Medium::T38) lp.packets_to_sender = &to_sender;
  // The line model comes first: its `packets` decides below whether the sender opens a T.38 or an
  // audio terminal. The sender also keeps the address of `result`, which phase E fills, so a Call
  // must not be moved or copied while it runs.
  if (!line_model_init(&line, lp)) return false;
  SenderEvents events;
  events.user = this;
  events.page_begins = PageBegins;
  events.far_end_hangs_up = FarEndHangsUp;
  return sender_init(&sender, {p.document, p.station_id, p.page_header, p.fallback, p.temp_folder}, events, &result,
                     line.packets ? &to_far_end : nullptr);
}

bool Call::Step() {
  // There is no session before a successful Init or after Release; the result is then left
  // untouched.
  if (!sender.t30) return false;
  if (!dialing_told) {
    dialing_told = true;
    // A dead line is never dialled.
    if (observer && !line.dead_line) observer->OnDialing();
  }
  // The exchange knows the number is not in service, and the network that
  // it cannot take the call, before any audio.
  if (line.not_in_service || line.network_down) {
    Finish();
    return false;
  }
  std::int16_t to_line[kBlock], from_line[kBlock] = {};

  bool end = false;
  // `aborted` keeps the hang-up to one time. The block still runs to its end, and Finish then
  // reports Stopped.
  if (params.abort && params.abort->load(std::memory_order_relaxed) && !aborted) {
    aborted = true;
    sender_hang_up(&sender);
    line_model_hang_up(&line);
    end = true;
  }
  if (line.dead_line) {
    // Neither end is fed, only the clock moves. The test comes before the block is added, so the
    // call ends in the 151st block, with 24,160 samples or 3.02 s on the clock.
    end = end || samples >= kDialToneWait;
  } else {
    if (line.packets) {
      // Both ends advance before either wire is emptied. Whatever the sender emits while it takes
      // the far end's packets waits on to_far_end for the next block.
      sender_tick(&sender, kBlock);
      line_model_tick(&line, samples, kBlock);
      line_model_carry(&line, &to_far_end);
      packet_wire_deliver(&to_far_end, line_model_packet_sink(&line));
      packet_wire_deliver(&to_sender, sender.t38);
    } else {
      sender_tx(&sender, to_line, kBlock);
      line_model_step(&line, samples, to_line, from_line, kBlock);
      sender_rx(&sender, from_line, kBlock, !line.answered);
    }
    // The phase D handler only sets this flag; T.30 is terminated here, after SpanDSP's receive
    // call has returned, not from within its own handler.
    if (sender.hang_up) {
      sender.hang_up = false;
      sender_hang_up(&sender);
      line_model_hang_up(&line);
    }
    if (line.rings_out && samples >= line.ring_limit) end = true;
    // Does not end the call by itself: hanging up brings phase E, which sets `done` and so keeps
    // this from firing again, and the far end may still finish.
    if (!sender.done && samples >= budget_samples) {
      watchdog_fired = true;
      sender_hang_up(&sender);
      line_model_hang_up(&line);
    }
    if (sender.done && line_model_far_end_done(&line, samples)) end = true;
  }
  samples += kBlock;

  if (params.speed > 0) {
    // At speed 2, sample 16,000 falls due 1 s after the start. A block that ran late shortens the
    // following sleeps.
    auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(samples) / kRate / params.speed));
    std::this_thread::sleep_until(due);
  }
  if (end) Finish();
  return !end;
}

void Call::Finish() {
  result.line_seconds = static_cast<double>(samples) / kRate;
  // The order matters. Our own hang-ups also lead to phase E and a T.30 code, so the flags that
  // tell the real cause are tested first, and the code decides only when none is set.
  if (aborted) {
    result.outcome = CallOutcome::Stopped;
    result.text = "the call was aborted";
  } else if (line.not_in_service) {
    result.outcome = CallOutcome::BadAddress;
    result.text = "number not in service";
  } else if (line.network_down) {
    result.outcome = CallOutcome::FatalError;
    result.network_outage = true;
    result.text = "the network could not take the call";
  } else if (line.dead_line) {
    result.outcome = CallOutcome::NoDialTone;
    result.text = "no dial tone: the line is dead";
  } else if (sender.busy_heard) {
    result.outcome = CallOutcome::Busy;
    result.text = "the number is busy";
  } else if (line.rings_out && !sender.done) {
    result.outcome = CallOutcome::NoAnswer;
    char text[96];
    std::snprintf(text, sizeof text, "no answer after %g s of ringing", params.ring_seconds);
    result.text = text;
  } else if (watchdog_fired) {
    result.outcome = CallOutcome::Disconnected;
    char text[128];
    std::snprintf(text, sizeof text, "the call made no end within %g s of line time and was cut by the watchdog",
                  static_cast<double>(budget_samples) / kRate);
    result.text = text;
  } else {
    result.outcome = faxd::OutcomeOfT30Code(result.t30_code);
    result.text = t30_completion_code_to_str(result.t30_code);
    // T.30 timed out waiting for a fax machine's first word: what answered
    // was none.
    result.not_fax = line.answered && !line.fax_machine && result.outcome == CallOutcome::NoAnswer;
  }
  if (line.hangs_up_after > 0 && result.t30_code == T30_ERR_CALLDROPPED)
    result.text = std::string(t30_completion_code_to_str(result.t30_code)) + ": the far end hung up";
  if (sender.resolution.sent_lines_per_inch == kStandardLinesPerInch)
    result.text += " (sent at standard resolution, all the far end takes)";
  else if (sender.resolution.sent_lines_per_inch == kFineLinesPerInch)
    result.text += " (sent at fine resolution, all the far end takes)";
}

void Call::Release() {
  // Phase E's fields are already in `result`; received_tiff is not, so callers read the result
  // after this.
  sender_release(&sender);
  result.received_tiff = line_model_release(&line);
}

CallResult RunCall(const CallParams& params, CallObserver* observer) {
  Call call;
  if (!call.Init(params, observer)) {
    // sender_init can fail with its terminal already open, so a failed Init is released too.
    call.Release();
    CallResult r;
    r.outcome = CallOutcome::FatalError;
    r.local_fault = true;
    r.text = "the fax terminal could not be set up";
    return r;
  }
  while (call.Step()) {
  }
  call.Release();
  return call.result;
}

}  // namespace tormalin::t30
