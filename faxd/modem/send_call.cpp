// One outgoing fax call on a modem line (modem.h).
#include <spandsp.h>

#include "faxd/modem/modem.h"
#include "faxd/modem/session.h"
#include "faxd/t30/call_fallback.h"
#include "faxd/t30/outcome.h"

namespace tormalin::faxd {

namespace {

using modem::Ending;
using modem::Reply;
using modem::Session;

ModemCall* Of(void* user) { return static_cast<ModemCall*>(user); }

// pages_tx counts the pages already sent, so the page now beginning is one more: 0 gives page 1.
void TellPage(ModemCall* call, t30_state_t* t30) {
  t30_stats_t st;
  t30_get_transfer_statistics(t30, &st);
  if (call->hooks.page_started)
    call->hooks.page_started(call->hooks.user, static_cast<unsigned>(st.pages_tx + 1), call->request.pages);
}

// A page starts when the far end confirms the training (CFR: the first
// page, and any page after a renegotiation), and when a confirmed page
// (after MPS) leads straight on to the next.
void Frame(t30_state_t* t30, void* user, int incoming, const uint8_t* msg, int len) {
  ModemCall* call = Of(user);
  // A T.30 frame starts with its address and control octets, and the third says what it is;
  // anything shorter has no type to look at.
  if (len < 3) return;
  t30::resolution_fallback_frame(&call->resolution, incoming, msg, len);
  // The lowest bit depends on which side sends the frame, so it is masked out before the
  // comparison with the constants.
  int fcf = msg[2] & 0xFE;
  if (incoming && fcf == T30_DIS) call->dis_seen = true;
  if (incoming && fcf == T30_CFR) TellPage(call, t30);
  if (!incoming) {
    if (fcf == T30_MPS || fcf == T30_EOM || fcf == T30_EOP) call->last_post_page = fcf;
    // With ECM the post-page command travels inside a PPS, in the fourth octet: PPS-MPS is
    // recorded as MPS. PPS-NULL ends only a block within a page, so it leaves the last command
    // alone.
    if (fcf == T30_PPS && len >= 4 && (msg[3] & 0xFE) != T30_NULL) call->last_post_page = msg[3] & 0xFE;
  }
}

// T.30 negotiates in phase B, which is where the choice between fine and standard resolution can
// still be made; the result is handed back to T.30 as it is.
int PhaseB(t30_state_t* t30, void* user, int) { return t30::resolution_fallback_phase_b(&Of(user)->resolution, t30); }

// Relies on Frame having recorded our last post-page command. After EOP no page follows, and after
// EOM the new negotiation ends in a CFR, where Frame tells the page; so only MPS counts here.
// Returning T30_ERR_OK lets the call go on.
int PhaseD(t30_state_t* t30, void* user, int result) {
  ModemCall* call = Of(user);
  if ((result == T30_MCF || result == T30_RTP || result == T30_PIP) && call->last_post_page == T30_MPS)
    TellPage(call, t30);
  return T30_ERR_OK;
}

// Only stores the code; Conclude reads it once the session has ended.
void PhaseE(t30_state_t*, void* user, int code) { Of(user)->t30_code = code; }


// Fills the result from the session once it has ended (and hung up).
void Conclude(ModemCall* call) {
  // Needs the session, so it must run before Finish deletes it.
  Session* s = call->session;
  CallResult& r = call->result;
  modem::T30Figures f = modem::session_figures(s);
  r.line_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - call->started_at).count();
  r.pages_sent = static_cast<unsigned>(f.pages_tx);
  r.remote_id = f.remote_id;
  // Until a DIS has been seen there was no fax connection, so rate and ECM are reported as 0 and
  // false instead of what the session's figures hold.
  r.bit_rate = call->dis_seen ? static_cast<unsigned>(f.bit_rate) : 0;
  r.ecm = call->dis_seen && f.ecm;
  call->modulation = modem::ModulationName(s->last_image_code);
  call->modem_silent = s->silent;
  r.line_failed = s->silent;
  // The order of these tests decides the outcome: our own stop comes first, then a silent modem,
  // then the answer to dialling, then a refused command. Only when none of them applies does
  // T.30's completion code count, since it may be no more than a consequence of the others.
  if (s->ending == Ending::Stopped) {
    r.outcome = CallOutcome::Stopped;
    r.text = "the call was aborted and hung up";
  } else if (s->ending == Ending::Silent) {
    r.outcome = CallOutcome::FatalError;
    r.local_fault = true;
    r.text = s->ending_text;
  } else if (s->dial_reply != Reply::Info) {
    switch (s->dial_reply) {
      case Reply::Busy:
        r.outcome = CallOutcome::Busy;
        r.text = "the number is busy (BUSY)";
        break;
      case Reply::NoAnswer:
        r.outcome = CallOutcome::NoAnswer;
        r.text = "nobody answered (NO ANSWER)";
        break;
      // This is NO CARRIER as the answer to dialling. A carrier lost after the far end has spoken
      // T.30 is judged by the completion code further down.
      case Reply::NoCarrier:
        r.outcome = CallOutcome::NoAnswer;
        r.text = "no fax machine answered (NO CARRIER)";
        break;
      case Reply::NoDialTone:
        r.outcome = CallOutcome::NoDialTone;
        r.text = "no dial tone: the line is dead (NO DIALTONE)";
        break;
      default:
        r.outcome = CallOutcome::FatalError;
        r.local_fault = true;  // our modem refused ATD
        r.text = std::string("the modem would not dial (") + modem::ReplyName(s->dial_reply) + ")";
        break;
    }
  } else if (s->ending == Ending::Failed) {
    // Our modem answered a command with an error: the fault is here.
    r.outcome = CallOutcome::FatalError;
    r.local_fault = true;
    r.text = s->ending_text;
  } else if (call->t30_code != T30_ERR_OK && !call->dis_seen) {
    // Answered, but nothing that spoke T.30 (a voice, a data modem): or
    // dialled and never answered before T.30 gave up.
    r.outcome = CallOutcome::NoAnswer;
    r.text = std::string("no fax machine answered (T.30: ") +
             (call->t30_code >= 0 ? t30_completion_code_to_str(call->t30_code) : "no answer") + ")";
  } else {
    // The code can still be -1 here, when the session ended before phase E; there is no SpanDSP
    // text for that, hence the test on the next line.
    r.outcome = OutcomeOfT30Code(call->t30_code);
    r.text = call->t30_code >= 0 ? t30_completion_code_to_str(call->t30_code) : "the call ended early";
  }
  // The accounting line and the job's end event carry the result text:
  // it names the modem and, once pages went out, how they were sent.
  std::string detail = call->settings.device;
  // A full detail reads like "[/dev/ttyACM0, V.17 14400, ECM, fine resolution]"; a call that met
  // no fax machine has the device and no modulation.
  if (call->dis_seen && !call->modulation.empty()) detail += ", " + call->modulation + (r.ecm ? ", ECM" : ", no ECM");
  if (call->resolution.sent_lines_per_inch == t30::kStandardLinesPerInch) detail += ", standard resolution";
  else if (call->resolution.sent_lines_per_inch == t30::kFineLinesPerInch) detail += ", fine resolution";
  r.text += " [" + detail + "]";
  // Names the modulation that was used or, if no image was sent to a fax machine, the fastest one
  // that was on offer after the fallback.
  r.fallback = t30::fallback_words(call->request.fallback, call->dis_seen && !call->modulation.empty()
                                                               ? call->modulation
                                                               : t30::fastest_modulation(s->offer.modems));
}

// Can run again on a finished call, as modem_call_release does: the session pointer is null by
// then. The result is left alone, so it can be read afterwards.
void Finish(ModemCall* call) {
  if (call->session) {
    modem::session_close(call->session);
    delete call->session;
    call->session = nullptr;
  }
  t30::resolution_fallback_release(&call->resolution);
  call->done = true;
}

}  // namespace

// Opens nothing; the device is first touched by modem_call_step. A record used before must have
// been released, because its session pointer is overwritten here.
void modem_call_init(ModemCall* call, const CallRequest& request, const CallHooks& hooks, CallControl* control) {
  call->request = request;
  call->hooks = hooks;
  call->control = control;
  call->result = CallResult{};
  call->opened = call->done = call->modem_silent = call->dis_seen = false;
  call->modulation.clear();
  call->t30_code = -1;
  call->last_post_page = 0;
  call->started_at = std::chrono::steady_clock::now();
  // Such a call is born finished: the first step returns false and the result is already filled
  // in.
  if (!request.line) {
    call->result.outcome = CallOutcome::FatalError;
    call->result.local_fault = true;
    call->result.text = "the line has no modem";
    call->done = true;
    return;
  }
  call->settings = static_cast<const ModemLine*>(request.line)->settings;
  call->session = new Session;
}

bool modem_call_step(ModemCall* call) {
  if (call->done) return false;
  Session* s = call->session;
  if (!call->opened) {
    call->opened = true;
    // Set again here, so that a wait between init and the first step does not count as line time.
    call->started_at = std::chrono::steady_clock::now();
    std::string error;
    bool silent = false;
    // There is no T.30 state to draw figures from yet, so the result is filled in directly and
    // Conclude is passed over.
    if (!modem::session_open(s, call->settings, call->control, &error, &silent)) {
      // A stop during set-up also makes session_open fail, so the control is asked first, or an
      // abort would be reported as a fault of the modem.
      bool stopped = call->control && call->control->StopRequested();
      call->result.outcome = stopped ? CallOutcome::Stopped : CallOutcome::FatalError;
      call->result.text = stopped ? "the call was aborted" : error;
      call->modem_silent = silent;
      call->result.line_failed = silent && !stopped;
      // Locked by another program, or set up refused: the modem is ours.
      call->result.local_fault = !stopped;
      Finish(call);
      return false;
    }
    if (!modem::session_start_t30(s, true)) {
      call->result.outcome = CallOutcome::FatalError;
      call->result.local_fault = true;
      call->result.text = "the modem on " + call->settings.device + " offers none of the page modulations (" +
                          ModemModulationsName(call->settings.modulations) +
                          ": AT+FTM=? lists too little)";
      Finish(call);
      return false;
    }
    t30_state_t* t30 = s->t30;
    // A retry's fallback, on top of what the settings and the modem offer.
    s->offer = t30::NarrowedByFallback(s->offer, call->request.fallback);
    t30::SetLocalOffer(t30, s->offer);
    // A T.30 identifier holds 20 characters, so a longer one is cut.
    t30_set_tx_ident(t30, call->request.tsid.substr(0, 20).c_str());
    // Prepared before the handlers are set, since Frame and PhaseB both use it.
    t30::resolution_fallback_init(&call->resolution, call->request.document, call->request.temp_folder);
    // -1 for the first and the last page means the whole document.
    t30_set_tx_file(t30, call->request.document.c_str(), -1, -1);
    t30_set_phase_b_handler(t30, PhaseB, call);
    if (!call->request.page_header.empty()) t30_set_tx_page_header_info(t30, call->request.page_header.c_str());
    t30_set_phase_d_handler(t30, PhaseD, call);
    t30_set_phase_e_handler(t30, PhaseE, call);
    t30_set_real_time_frame_handler(t30, Frame, call);
    // Dialling comes after the handlers are in place, so that no frame or phase of the call is
    // missed.
    modem::session_dial(s, modem::DialString(call->settings.dial_prefix, call->request.number));
    if (call->hooks.dialing) call->hooks.dialing(call->hooks.user);
    return true;
  }
  // Runs at most about 100 ms at a time, which gives the line's thread back to its owner between
  // steps.
  if (modem::session_run(s, 100)) return true;
  Conclude(call);
  Finish(call);
  return false;
}

const CallResult& modem_call_result(const ModemCall* call) { return call->result; }

void modem_call_release(ModemCall* call) {
  if (call->session && !call->done) {
    // Released while running (the service is going away): hang up first.
    modem::session_hang_up(call->session, Ending::Stopped, "");
    // Hanging up takes further turns of the session, so it is run until it says it has ended;
    // closing at once would cut that short.
    while (modem::session_run(call->session, 100)) {
    }
    Conclude(call);
  }
  // Also reached by a call that has already ended or had no line, for which nothing needs hanging
  // up.
  Finish(call);
}

}  // namespace tormalin::faxd
