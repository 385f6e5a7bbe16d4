/*
 * Plays a fax call as a small state machine without any audio. Each step runs the current stage,
 * lets its line time pass through the call control, and sets the next stage or the final result;
 * the caller repeats the step until it returns false and then reads the result. A stop during any
 * wait ends the call at once. The far end's behaviour decides where the call leaves the normal
 * path from dialling through training and pages to release.
 */
#include "faxd/scripted/scripted_line.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "faxd/t30/call_fallback.h"
#include "faxd/t30/outcome.h"
#include "faxwire/fax_number.h"

namespace tormalin::faxd {
namespace {

// Lets line time pass; false when the call was told to stop (it then ends).
bool Pass(ScriptedCall* call, double line_seconds) {
  // Line time is added only when the wait ran to its end, so a stopped call does not count the
  // stage it was stopped in.
  if (!call->control->Wait(line_seconds)) {
    call->result.outcome = CallOutcome::Stopped;
    call->result.text = "stopped";
    call->stage = ScriptedCall::Stage::Done;
    return false;
  }
  call->result.line_seconds += line_seconds;
  return true;
}

// Touches only outcome, text and stage, so flags and codes a stage set just before, such as
// not_fax or t30_code, remain in the result.
void End(ScriptedCall* call, CallOutcome outcome, const char* text) {
  call->result.outcome = outcome;
  call->result.text = text;
  call->stage = ScriptedCall::Stage::Done;
}

// The far end's fax machine keeps what it received, as a real one would.
void StoreInInbox(ScriptedCall* call) {
  if (call->request.inbox.empty()) return;
  std::string folder = faxwire::FaxNumberDigits(call->request.number);
  if (folder.empty()) folder = "unknown";
  std::filesystem::path dir = std::filesystem::path(call->request.inbox) / folder;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::filesystem::path filed = dir / (std::string(stamp) + "-" + std::to_string(call->request.job_id) + ".tif");
  // Errors go into the code instead of being thrown. If the folder could not be made, the copy
  // fails too; the path then stays unset and the call still ends as sent. The stamp has whole
  // seconds, so the job id keeps apart calls that finish together.
  std::filesystem::copy_file(call->request.document, filed, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) call->result.received_tiff = filed.string();
}


}  // namespace

// Clears the whole record first, so a reused one starts again at the first stage and page 1. The
// control is kept as a plain pointer and must outlive the call.
void scripted_call_init(ScriptedCall* call, const CallRequest& request, const CallHooks& hooks,
                        CallControl* control) {
  *call = ScriptedCall{};
  call->request = request;
  call->hooks = hooks;
  call->control = control;
}

bool scripted_call_step(ScriptedCall* call) {
  using Stage = ScriptedCall::Stage;
  const FarEnd& far_end = call->request.far_end;
  switch (call->stage) {
    case Stage::Start:
      // Handled before the dialling hook, because without a dial tone no number is dialled.
      if (far_end.behaviour == Behaviour::NoDialTone) {
        if (Pass(call, ScriptedTimes::DeadLine)) End(call, CallOutcome::NoDialTone, "no dial tone");
        break;
      }
      if (call->hooks.dialing) call->hooks.dialing(call->hooks.user);
      // A false result has already set the outcome and the final stage, so leaving the switch is
      // enough. The waits add up: a busy call takes 4 + 3 = 7 line seconds.
      if (!Pass(call, ScriptedTimes::Dial)) break;
      switch (far_end.behaviour) {
        case Behaviour::NotInService:
          End(call, CallOutcome::BadAddress, "number not in service");
          break;
        case Behaviour::Busy:
          if (Pass(call, ScriptedTimes::BusyTone)) End(call, CallOutcome::Busy, "busy");
          break;
        case Behaviour::NoAnswer:
          if (Pass(call, ScriptedTimes::RingTimeout)) End(call, CallOutcome::NoAnswer, "no answer");
          break;
        case Behaviour::NotFax:
          if (Pass(call, ScriptedTimes::NoFaxTimeout)) {
            call->result.not_fax = true;
            End(call, CallOutcome::NoAnswer, "answered, but not by a fax machine");
          }
          break;
        case Behaviour::Refuse:
          if (Pass(call, ScriptedTimes::Refusal))
            End(call, CallOutcome::FatalError, "the far end is not able to receive");
          break;
        case Behaviour::Outage:
          call->result.network_outage = true;
          End(call, CallOutcome::FatalError, "the network could not take the call");
          break;
        // The remaining behaviours all answer as a fax machine, and differ only from training
        // onwards.
        default:
          call->stage = Stage::Connected;
          break;
      }
      break;
    case Stage::Connected: {
      if (!Pass(call, ScriptedTimes::Training)) break;
      const CallFallback& fallback = call->request.fallback;
      // The modulation a sender of every family starts at after the fallback.
      const unsigned bit_rate = t30::fastest_bit_rate(t30::fallback_modems(t30::all_modems(), fallback.slower_steps));
      call->result.remote_id = call->request.number;
      // As the T.30 senders name it: ECM and the modulation (the scripted
      // line carries no T.38, so there is none to leave out).
      call->result.fallback = t30::fallback_words(
          fallback, t30::fastest_modulation(t30::fallback_modems(t30::all_modems(), fallback.slower_steps)));
      // A rate equal to the limit still trains. With a limit of 9600, one slower step gives 12000
      // and fails, while two give 9600 and pass.
      if (far_end.behaviour == Behaviour::TrainsAtMost && bit_rate > far_end.trains_at_most) {
        // As T.30 ends a session whose training failed at every rate it tried.
        call->result.t30_code = T30_ERR_CANNOT_TRAIN;
        End(call, CallOutcome::FatalError, t30_completion_code_to_str(T30_ERR_CANNOT_TRAIN));
        break;
      }
      call->result.bit_rate = bit_rate;
      call->result.ecm = !fallback.ecm_off;
      call->stage = Stage::Pages;
      break;
    }
    case Stage::Pages:
      // Tested before the hang-up, so a far end that hangs up after 2 pages still completes a
      // 2-page document. With 3 pages the call ends before the third is announced.
      if (call->next_page > call->request.pages) {
        call->stage = Stage::Finish;
        break;
      }
      if (far_end.behaviour == Behaviour::HangupAfter && call->result.pages_sent >= far_end.hangup_after) {
        End(call, CallOutcome::Disconnected, "the far end hung up");
        break;
      }
      if (call->hooks.page_started) call->hooks.page_started(call->hooks.user, call->next_page, call->request.pages);
      if (far_end.behaviour == Behaviour::DropsWithEcm && call->result.ecm) {
        // The far end loses the call halfway through page 1.
        if (!Pass(call, ScriptedTimes::Page / 2)) break;
        call->result.t30_code = T30_ERR_CALLDROPPED;
        End(call, CallOutcome::Disconnected, "the call dropped in page 1");
        break;
      }
      if (!Pass(call, ScriptedTimes::Page)) break;
      // Stores the number of the page just sent, then moves on: after page 1, pages_sent is 1 and
      // next_page is 2.
      call->result.pages_sent = call->next_page++;
      break;
    case Stage::Finish:
      // A stop during the release leaves nothing in the inbox. An undisturbed 3-page call takes 4
      // + 11 + 30 + 2 = 47 line seconds.
      if (!Pass(call, ScriptedTimes::Release)) break;
      StoreInInbox(call);
      End(call, CallOutcome::Completed, "sent");
      break;
    case Stage::Done:
      break;
  }
  return call->stage != Stage::Done;
}

const CallResult& scripted_call_result(const ScriptedCall* call) { return call->result; }

void scripted_call_release(ScriptedCall* call) { *call = ScriptedCall{}; }

namespace {

// No options and nothing to hold: each call stands alone.
constinit const LineLevelOps kScriptedLevel = [] {
  LineLevelOps level;
  level.help = "acts the far ends out with fixed line times and no audio";
  level.draws_page_header = true;  // no pages go out: the far end keeps the document as submitted
  level.far_ends_are_virtual_network = true;
  return level;
}();

}  // namespace

constinit const LineKindOps kScriptedLine = WithLineLevel(
    LineKindOf<ScriptedCall, scripted_call_init, scripted_call_step, scripted_call_result, scripted_call_release>(
        "scripted"),
    &kScriptedLevel);

}  // namespace tormalin::faxd
