// The line's side of a SIP call (sip.h): the call's progress read from the
// dialog the agent keeps up to date, and the fax media ticked in line time.
#include <spandsp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "faxd/inbox/inbox_filing.h"
#include "faxd/inbox/inbox_index.h"
#include "faxd/line/line_call.h"
#include "faxd/t30/call_fallback.h"
#include "faxd/t30/outcome.h"
#include "faxd/sip/agent.h"
#include "faxwire/fax_number.h"
#include "faxwire/inbox_layout.h"

namespace tormalin::faxd {
namespace sip {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One tick of media is 20 ms at normal speed, so a step of five ticks holds the line's thread for
// about 100 ms. InCall looks at stop requests and the dialog's end once per step, so that is also
// roughly how late it notices them.
constexpr auto kTick = std::chrono::milliseconds(20);
constexpr int kTicksPerStep = 5;

// What a call's two directions share: the dialog, the media and the pace.
struct Media {
  AgentCore* agent = nullptr;
  std::shared_ptr<Dialog> dialog;
  CallControl* control = nullptr;
  FaxMedia fax;
  bool fax_ready = false;    // fax_media_init done (the socket is the record's)
  bool media_running = false;
  bool hung_up = false;      // we sent BYE or the far end did
  bool far_hung_up = false;
  bool no_media = false;     // nothing came from the far end for media_timeout after the media began
  bool media_lost = false;   // nothing went either way for media_timeout
  bool no_signal = false;    // no DIS or DCS from the far end within first_signal_timeout of media
  bool t38_asked = false;
  unsigned t38_glares = 0;   // our re-INVITEs that crossed the far end's
  Clock::time_point t38_not_before{};
  bool audio_only = false;   // this call stays on G.711 (a fallback): no T.38 either way
  Clock::time_point started, answered_at, t38_due, next_tick;
  double speed = 1;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Two 32-bit draws overlap by 12 bits, so the id stays below 2^52. OpenMedia uses it whole as the
// SDP session id; Stem takes the low 24 bits for a file name.
std::uint64_t RandomId() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 20) ^ rd();
}

double RandomSeconds(double low, double high) {
  return low + (high - low) * static_cast<double>(RandomId() % 10000) / 10000.0;
}

constexpr unsigned kGlareRetries = 3;

// Applies what the dialog says about the media: the far end's address and
// kind, as first agreed or as changed by a re-INVITE.
bool FollowMedia(Media* m) {
  MediaDescription remote;
  bool changed;
  {
    std::lock_guard lock(m->dialog->mutex);
    changed = m->dialog->media_changed || !m->media_running;
    m->dialog->media_changed = false;
    remote = m->dialog->remote;
    m->fax.learn_from = m->dialog->media_peer;
  }
  if (!changed) return true;
  sockaddr_storage to;
  socklen_t to_len;
  if (!media_address(remote.address, remote.port, &to, &to_len)) return false;
  bool ok = remote.kind == MediaKind::T38 ? fax_media_start_t38(&m->fax, to, to_len, remote.t38)
                                          : fax_media_start_audio(&m->fax, to, to_len, remote.payload_type);
  m->media_running = ok;
  return ok;
}

// Up to kTicksPerStep ticks of media, paced. False once T.30 has ended.
bool RunMedia(Media* m) {
  const auto tick = std::chrono::duration_cast<Clock::duration>(kTick / m->speed);
  for (int i = 0; i < kTicksPerStep; ++i) {
    auto now = Clock::now();
    if (m->next_tick < now - std::chrono::milliseconds(200)) m->next_tick = now;  // no burst after a stall
    const bool catching_up = m->next_tick + tick < now;
    std::this_thread::sleep_until(m->next_tick);
    m->next_tick += tick;
    // A change of media applies from the next tick, not the next step.
    if (i > 0 && !FollowMedia(m)) return false;
    if (!fax_media_tick(&m->fax, catching_up)) return false;
  }
  return true;
}

// One step of a call that is up: far-end changes, our re-INVITE, the media.
// False once the call is over (T.30 ended, BYE either way, media lost, or
// stopped).
bool InCall(Media* m, bool want_t38_now) {
  bool ended, bye, refused, reinviting, glare;
  {
    std::lock_guard lock(m->dialog->mutex);
    ended = m->dialog->ended;
    bye = m->dialog->bye_received;
    refused = m->dialog->t38_refused;
    glare = m->dialog->t38_glare;
    m->dialog->t38_glare = false;
    reinviting = m->dialog->reinvite_pending;
  }
  if (bye || ended) {
    m->far_hung_up = bye;
    m->hung_up = true;
    fax_media_hang_up(&m->fax);
    return false;
  }
  if (m->control->StopRequested()) {
    fax_media_hang_up(&m->fax);
    agent_hang_up(m->agent, m->dialog);
    m->hung_up = true;
    return false;
  }
  if (!FollowMedia(m)) {
    fax_media_hang_up(&m->fax);
    agent_hang_up(m->agent, m->dialog);
    m->hung_up = true;
    return false;
  }
  // Our re-INVITE met the far end's (491): ask again after a random pause,
  // longer at the end that placed the call, as RFC 3261 14.1 has it, so
  // that the two do not cross again; a few times at most.
  if (glare && ++m->t38_glares <= kGlareRetries) {
    m->t38_asked = false;
    const double pause = m->dialog->incoming ? RandomSeconds(0, 2) : RandomSeconds(2.1, 4);
    m->t38_not_before = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pause));
  }
  // T.38 preferred and the call still on audio: ask for it.
  if (m->agent->settings.t38 && !m->audio_only && !m->t38_asked && !refused && m->fax.mode == FaxMediaMode::Audio &&
      Clock::now() >= m->t38_not_before && (want_t38_now || Clock::now() >= m->t38_due)) {
    m->t38_asked = true;
    {
      std::lock_guard lock(m->dialog->mutex);
      m->dialog->audio_muted = true;
      m->dialog->reinvite_pending = true;
      m->dialog->local_kind = MediaKind::T38;
      m->dialog->local_t38 = T38Parameters{};
      ++m->dialog->sdp_version;
    }
    agent_reinvite(m->agent, m->dialog);
  }
  if (!RunMedia(m)) {
    agent_hang_up(m->agent, m->dialog);
    m->hung_up = true;
    return false;
  }
  // Not one packet since the media began (the answer, or the move to
  // T.38): no media path, or a far end that sends none. T.30 cannot tell
  // that from a fax machine slow to start and would wait out T0 or T1 (35
  // to 60 s). Once anything has come, a far end gone quiet is T.30's to
  // judge by its own timers: a T.38 receiver is silent through each page
  // we send, 40 s and more of it for a dense page.
  if (m->fax.stats.seconds_unheard > m->agent->settings.media_timeout) {
    m->no_media = true;
    fax_media_hang_up(&m->fax);
    agent_hang_up(m->agent, m->dialog);
    m->hung_up = true;
    return false;
  }
  // Neither end has sent anything (T.38; on audio we always send): T.30
  // always has a command or an answer in flight within T2 or T4 (3 to 7 s)
  // and repeats it, and the sender of a page is never silent through it,
  // so this is T.30 waiting where it has no timer: SpanDSP leaves a
  // receiver whose ECM page stopped arriving so. Not while our re-INVITE
  // has our audio muted and awaits its answer.
  if (!reinviting && m->fax.stats.seconds_quiet > m->agent->settings.media_timeout) {
    m->media_lost = true;
    fax_media_hang_up(&m->fax);
    agent_hang_up(m->agent, m->dialog);
    m->hung_up = true;
    return false;
  }
  // Media, but not the far end's DIS or DCS within T1 of it: noise, or a
  // voice, or a stranger holding the line. T.30 waits on such media for
  // ever (it hears a carrier), so its own T1 is applied here, across a
  // move to T.38 (which starts T.30 afresh).
  if (!m->fax.result.negotiated && m->fax.stats.seconds_of_media > m->agent->settings.first_signal_timeout) {
    m->no_signal = true;
    if (m->fax.events.note) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.0f", m->agent->settings.first_signal_timeout);
      m->fax.events.note(m->fax.events.user, std::string("no DIS or DCS from the far end in ") + seconds +
                                                 " s of media (T.30's T1): not a fax call, hung up (BYE)");
    }
    fax_media_hang_up(&m->fax);
    agent_hang_up(m->agent, m->dialog);
    m->hung_up = true;
    return false;
  }
  return true;
}

// Makes a fresh dialog, which suits an outgoing call; sip_answer_step replaces it with the one the
// agent offered. It touches no socket, so it cannot fail the way OpenMedia can.
void SetUpMedia(Media* m, AgentCore* agent, CallControl* control) {
  m->agent = agent;
  m->control = control;
  m->dialog = std::make_shared<Dialog>();
  // The control's speed counts when it lies strictly between 0 and FastSpeed; otherwise 1 is used.
  // The agent's own factor is then multiplied in: 2 from the control and 1.5 from the settings
  // give 3.
  m->speed = control->speed() > 0 && control->speed() < FastSpeed ? control->speed() : 1;
  m->speed *= agent->settings.speed;
  m->started = Clock::now();
  m->next_tick = m->started;
}

bool OpenMedia(Media* m, const FaxJob& job, const FaxEvents& events, std::string* error) {
  unsigned port = 0;
  int fd = agent_media_socket(m->agent, &port);
  if (fd < 0) {
    *error = agent_no_media_port(m->agent);
    return false;
  }
  fax_media_init(&m->fax, job, events, m->agent->settings.media, fd);
  m->fax.audio_muted = &m->dialog->audio_muted;
  m->fax_ready = true;
  std::lock_guard lock(m->dialog->mutex);
  m->dialog->local_address = m->agent->host;
  m->dialog->local_port = port;
  m->dialog->sdp_session = RandomId();
  m->dialog->sdp_version = 1;
  return true;
}

// The fax record is released before our reference to the dialog is dropped, because it points at
// the dialog's audio_muted. Clearing fax_ready and dialog makes a second call do nothing.
void CloseMedia(Media* m) {
  if (m->dialog) agent_release(m->agent, m->dialog);
  if (m->fax_ready) fax_media_release(&m->fax);
  m->fax_ready = false;
  m->dialog = nullptr;
}

// Groups the INVITE's refusal by what the sender can conclude: 486 means the line was busy, 480
// that nobody took the call, 404 that the number is wrong. Statuses not listed, such as 503, end
// up as FatalError. Calls we cancelled ourselves do not come here; sip_call_step gives them their
// own outcome.
CallOutcome FromSipStatus(int status) {
  switch (status) {
    case 486:
    case 600: return CallOutcome::Busy;
    case 408:
    case 480:
    case 487: return CallOutcome::NoAnswer;
    case 404:
    case 484:
    case 604: return CallOutcome::BadAddress;
    default: return CallOutcome::FatalError;
  }
}

// A call dropped before a fax machine answered was never answered by one.
CallOutcome FromT30(int code, bool answered_as_fax) {
  CallOutcome outcome = OutcomeOfT30Code(code);
  return outcome == CallOutcome::Disconnected && !answered_as_fax ? CallOutcome::NoAnswer : outcome;
}

// Judged by the mode at the end of the call, so a call that began as audio and switched reads
// "T.38". An audio payload type other than PCMA is reported as PCMU.
std::string Modulation(const FaxMedia& fax) {
  if (fax.mode == FaxMediaMode::T38) return "T.38";
  return fax.payload_type == RtpPcma ? "G.711 PCMA" : "G.711 PCMU";
}

}  // namespace

// Writes a line about the call's media to the service's log.
struct MediaLog {
  Log* log = nullptr;
  std::string call;  // how the line names the call
};

void NoteMedia(MediaLog* l, const std::string& text) {
  if (l->log) l->log->Write("SIP " + l->call + ": " + text);
}

struct CallState {
  MediaLog media_log;
  CallRequest request;
  CallHooks hooks;
  Media media;
  // Inviting goes to Up on a 2xx, or to Done on a refusal or an unanswered CANCEL. Up goes to Done
  // through Finish. Once Done, sip_call_step only returns false.
  enum class Phase { Inviting, Up, Done } phase = Phase::Inviting;
  // Set when we ask the agent to hang up before an answer. cancel_outcome remembers why, because
  // the status the far end then sends cannot tell a stop request from an expired ring time.
  bool cancelled = false;
  CallOutcome cancel_outcome = CallOutcome::NoAnswer;
};

namespace {

// user is the CallState that sip_call_init put into FaxEvents, so the state must stay at its
// address while the fax record lives. It is on the heap and deleted after CloseMedia.
void PageStarted(void* user, unsigned page, unsigned total) {
  auto* s = static_cast<CallState*>(user);
  if (s->hooks.page_started) s->hooks.page_started(s->hooks.user, page, total);
}

void CallNote(void* user, const std::string& text) { NoteMedia(&static_cast<CallState*>(user)->media_log, text); }

// What a fallback made of the call, in words: "ECM off", the modulation
// that carried it (before any page, the fastest offered), "G.711"; "" for
// none.
std::string FallbackWords(const CallFallback& fallback, int modems, unsigned bit_rate) {
  std::string words = t30::fallback_words(
      fallback, bit_rate ? t30::modulation_of(modems, bit_rate) : t30::fastest_modulation(modems));
  if (fallback.t38_off) words += (words.empty() ? "" : ", ") + std::string("G.711");
  return words;
}

void Finish(SipCall* call) {
  CallState* s = call->state;
  Media& m = s->media;
  const FaxMediaResult& fax = fax_media_result(&m.fax);
  CallResult& r = call->result;
  r.line_seconds = Seconds(Clock::now() - m.started) * m.speed;
  r.pages_sent = fax.pages_sent;
  r.remote_id = fax.remote_id;
  r.bit_rate = fax.bit_rate;
  r.ecm = fax.ecm;
  r.t30_code = fax.t30_code;  // the retry policy tells a failed training by it
  SipCallEnding ending{m.control->StopRequested(), m.no_media, m.media_lost,
                       m.far_hung_up, fax.t30_code, fax.text, fax.answered_as_fax};
  ending.no_signal_seconds = m.no_signal ? m.agent->settings.first_signal_timeout : 0;
  SipCallEnd end = sip_call_ending(ending);
  r.outcome = end.outcome;
  r.text = end.text;
  // Answered, and not one T.30 frame came back: no fax machine took it.
  r.not_fax = r.outcome == CallOutcome::NoAnswer && !fax.answered_as_fax;
  const bool standard = m.fax.resolution.sent_lines_per_inch == t30::kStandardLinesPerInch;
  r.text += std::string(" (") + Modulation(m.fax) + (standard ? ", standard resolution" : "") + ")";
  r.fallback = FallbackWords(s->request.fallback, m.fax.job.modems, fax.bit_rate);
  s->phase = CallState::Phase::Done;
}

}  // namespace

}  // namespace sip

using sip::CallState;
using sip::Clock;

void sip_call_init(SipCall* call, SipAgent* agent, const CallRequest& request, const CallHooks& hooks,
                   CallControl* control) {
  call->result = CallResult{};
  auto* s = new CallState;
  call->state = s;
  s->request = request;
  s->hooks = hooks;
  sip::SetUpMedia(&s->media, agent, control);
  // What a request URI's user part carries: the dial string, "+" kept.
  std::string dial = faxwire::FaxNumberDialString(request.number, faxwire::PlusSign::Kept);
  if (agent->proxy_host.empty() || dial.empty()) {
    call->result.outcome = CallOutcome::FatalError;
    call->result.local_fault = agent->proxy_host.empty();
    call->result.text = agent->proxy_host.empty() ? "no --sip-proxy to send the call to" : "no digits to dial";
    s->phase = CallState::Phase::Done;
    return;
  }
  sip::FaxJob job;
  job.calling = true;
  job.document = request.document;
  job.total_pages = request.pages;
  job.station_id = request.tsid;
  job.page_header = request.page_header;
  job.temp_folder = request.temp_folder;
  job.ecm = !request.fallback.ecm_off;
  job.modems = t30::fallback_modems(T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER,
                                    request.fallback.slower_steps);
  s->media.audio_only = request.fallback.t38_off;
  std::string error;
  s->media_log.log = agent->settings.log;
  s->media_log.call = "job " + std::to_string(request.job_id) + " to " + dial;
  if (!sip::OpenMedia(&s->media, job, sip::FaxEvents{s, &sip::PageStarted, nullptr, &sip::CallNote}, &error)) {
    call->result.outcome = CallOutcome::FatalError;
    call->result.local_fault = true;  // no media port of ours, nothing the far end did
    call->result.text = error;
    s->phase = CallState::Phase::Done;
    return;
  }
  {
    std::lock_guard lock(s->media.dialog->mutex);
    s->media.dialog->local_kind = sip::MediaKind::Audio;
    s->media.dialog->payload_type = -1;
    s->media.dialog->audio_only = request.fallback.t38_off;
  }
  if (hooks.dialing) hooks.dialing(hooks.user);
  sip::agent_invite(agent, s->media.dialog, "sip:" + dial + "@" + agent->proxy_host);
}

bool sip_call_step(SipCall* call) {
  CallState* s = call->state;
  sip::Media& m = s->media;
  if (s->phase == CallState::Phase::Done) return false;
  if (s->phase == CallState::Phase::Inviting) {
    bool answered, failed, ended, by_stack;
    int status;
    std::string phrase;
    {
      std::unique_lock lock(m.dialog->mutex);
      m.dialog->changed.wait_for(lock, std::chrono::milliseconds(100),
                                 [&] { return m.dialog->answered || m.dialog->failed || m.dialog->ended; });
      answered = m.dialog->answered;
      failed = m.dialog->failed;
      ended = m.dialog->ended;
      by_stack = m.dialog->refused_by_stack;
      status = m.dialog->status;
      phrase = m.dialog->phrase;
    }
    CallResult& r = call->result;
    if (answered) {
      m.answered_at = Clock::now();
      m.t38_due = m.answered_at + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(m.agent->settings.t38_wait));
      m.next_tick = m.answered_at;
      s->phase = CallState::Phase::Up;
      return true;
    }
    if (failed || ended) {
      r.line_seconds = sip::Seconds(Clock::now() - m.started);
      if (s->cancelled) {
        r.outcome = s->cancel_outcome;
        r.text = s->cancel_outcome == CallOutcome::Stopped ? "the call was stopped (CANCEL)"
                                                           : "no answer within the ring time (CANCEL)";
      } else {
        SipRefusal refusal = sip_refusal(status, phrase, by_stack);
        r.outcome = refusal.outcome;
        r.network_outage = refusal.network_outage;
        r.text = refusal.text;
      }
      s->phase = CallState::Phase::Done;
      return false;
    }
    if (!s->cancelled) {
      bool stop = m.control->StopRequested();
      if (stop || sip::Seconds(Clock::now() - m.started) > m.agent->settings.ring_seconds) {
        s->cancelled = true;
        s->cancel_outcome = stop ? CallOutcome::Stopped : CallOutcome::NoAnswer;
        sip::agent_hang_up(m.agent, m.dialog);
      }
    } else if (sip::Seconds(Clock::now() - m.started) > m.agent->settings.ring_seconds + 32) {
      // CANCEL unanswered for a whole transaction time-out.
      r.outcome = s->cancel_outcome;
      r.text = "no answer within the ring time (CANCEL unanswered)";
      s->phase = CallState::Phase::Done;
      return false;
    }
    return true;
  }
  if (!sip::InCall(&m, false)) {
    sip::Finish(call);
    return false;
  }
  return true;
}

SipCallEnd sip_call_ending(const SipCallEnding& e) {
  const CallOutcome dropped = e.answered_as_fax ? CallOutcome::Disconnected : CallOutcome::NoAnswer;
  // Cut short from outside T.30: it ended with "call dropped", or not at all.
  const bool cut_short = e.t30_code == T30_ERR_CALLDROPPED || e.t30_code < 0;
  if (e.stopped && e.t30_code != T30_ERR_OK) return {CallOutcome::Stopped, "the call was stopped"};
  if (e.no_media && cut_short)
    return {dropped, e.answered_as_fax ? "the far end sent no media after the change of media"
                                       : "answered, but by no fax machine (no media came)"};
  if (e.no_signal_seconds > 0 && cut_short) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0f", e.no_signal_seconds);
    return {CallOutcome::NoAnswer,
            std::string("answered, but by no fax machine (no DIS in ") + seconds + " s of media, T.30's T1)"};
  }
  if (e.media_lost && cut_short) return {dropped, "the media stopped arriving"};
  if (e.far_hung_up && cut_short) return {dropped, "the far end hung up (BYE)"};
  SipCallEnd end{sip::FromT30(e.t30_code, e.answered_as_fax), e.t30_text};
  if (end.outcome == CallOutcome::NoAnswer && !e.answered_as_fax) end.text = "answered, but by no fax machine";
  return end;
}

SipRefusal sip_refusal(int status, const std::string& phrase, bool by_our_stack) {
  SipRefusal r;
  // Nobody was reached to be busy or not answer: a refusal ours.
  r.outcome = by_our_stack ? CallOutcome::FatalError : sip::FromSipStatus(status);
  r.network_outage = by_our_stack || status == 503;
  r.text = "SIP " + std::to_string(status) + " " + phrase;
  if (by_our_stack) r.text += " (from our own SIP stack: the network did not answer)";
  return r;
}

// The result lives in the SipCall itself, not in its state, so the reference stays good after
// sip_call_release.
const CallResult& sip_call_result(const SipCall* call) { return call->result; }

// CloseMedia comes before the delete because the fax record holds the state's address for its page
// events. A second release finds a null state and does nothing.
void sip_call_release(SipCall* call) {
  if (!call->state) return;
  sip::CloseMedia(&call->state->media);
  delete call->state;
  call->state = nullptr;
}

// ---- Receiving ----

namespace sip {

struct Answerer {
  // The agent's thread sets this in answerer_offer and the line's thread reads it in
  // sip_answer_step. Non-null means this answerer has left the list and owes the call a reply.
  std::shared_ptr<Dialog> offered;  // under the agent's mutex
  std::condition_variable offer_cv;
};

struct AnswerState {
  MediaLog media_log;
  AgentCore* agent = nullptr;
  std::string inbox, station_id;
  PagePictures* pictures = nullptr;
  SipAnswerHooks hooks;
  CallControl* control = nullptr;
  Answerer answerer;
  bool waiting = false;   // in the agent's list
  bool counted = false;   // a call offered to us counts in the agent's incoming_calls
  enum class Phase { Waiting, Up, Done } phase = Phase::Waiting;
  Media media;
  std::string stem, partial;
  unsigned pages_begun = 0;
  std::string unfiled;  // why the last page was not confirmed: the fax could not be filed
};

bool answerer_offer(AgentCore* agent, const std::shared_ptr<Dialog>& dialog, bool* at_limit) {
  std::lock_guard lock(agent->mutex);
  const int limit = agent->settings.incoming_lines;
  *at_limit = limit >= 0 && agent->incoming_calls >= static_cast<unsigned>(limit);
  if (agent->answerers.empty() || *at_limit) return false;
  Answerer* a = agent->answerers.front();
  agent->answerers.pop_front();
  a->offered = dialog;
  ++agent->incoming_calls;
  a->offer_cv.notify_all();
  return true;
}

namespace {

// The call offered to this line no longer holds it. Once.
void Uncount(AnswerState* s) {
  std::lock_guard lock(s->agent->mutex);
  if (!s->counted) return;
  s->counted = false;
  --s->agent->incoming_calls;
}

void PageReceived(void* user, unsigned page) {
  auto* s = static_cast<AnswerState*>(user);
  s->pages_begun = page;
  if (s->hooks.receiving) s->hooks.receiving(s->hooks.user, page);
}

void AnswerNote(void* user, const std::string& text) { NoteMedia(&static_cast<AnswerState*>(user)->media_log, text); }

// The fax being received and the figures of its call (those known so
// far), as faxd/inbox/inbox_filing.h files it.
ReceivedFax Received(const AnswerState* s, const SipAnswerResult& r) {
  ReceivedFax fax;
  fax.partial = s->partial;
  fax.tiff = s->inbox + "/" + faxwire::inbox_layout::ReceivedFolder + "/" + faxwire::inbox_layout::FaxName(s->stem);
  fax.line = "sip";
  CopyCallFigures(r, &fax);
  return fax;
}

// Before the caller is told that its last page arrived: the fax must be
// fileable (faxd/inbox/filing_check.h), else the confirmation is withheld.
bool ConfirmLastPage(void* user, unsigned) {
  auto* s = static_cast<AnswerState*>(user);
  return ReceivedFaxFileable(Received(s, SipAnswerResult{}), &s->unfiled);
}

// Does nothing if a step has already taken a call. If the agent has popped the entry but no step
// has seen the offer yet, the search finds nothing and just the flag is cleared.
void Unlist(AnswerState* s) {
  std::lock_guard lock(s->agent->mutex);
  if (!s->waiting) return;
  for (auto it = s->agent->answerers.begin(); it != s->agent->answerers.end(); ++it)
    if (*it == &s->answerer) {
      s->agent->answerers.erase(it);
      break;
    }
  s->waiting = false;
}

// The caller's digits in a received fax's name: enough to tell callers
// apart, short enough that a name never nears the file system's limit.
constexpr std::size_t kStemCallerMax = 32;

std::string Stem(const std::string& caller) {
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &tm);
  std::string who;
  for (char c : caller)
    if (((c >= '0' && c <= '9') || c == '+') && who.size() < kStemCallerMax) who += c;
  char tail[16];
  std::snprintf(tail, sizeof tail, "%06x", static_cast<unsigned>(RandomId() & 0xFFFFFF));
  return std::string(when) + "-sip-" + (who.empty() ? "unknown" : who) + "-" + tail;
}

// Keeps a value from the far end on its own line of the .txt file, where a line break would look
// like a new field. The cast matters where char is signed: without it bytes from 0x80 up, as in
// UTF-8 text, would compare below 0x20 and be blanked.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

void FinishAnswer(SipAnswer* answer) {
  AnswerState* s = answer->state;
  Media& m = s->media;
  const FaxMediaResult& fax = fax_media_result(&m.fax);
  SipAnswerResult& r = answer->result;
  r.line_seconds = Seconds(Clock::now() - m.started) * m.speed;
  r.remote_id = fax.remote_id;
  r.bit_rate = fax.bit_rate;
  r.ecm = fax.ecm;
  r.modulation = Modulation(m.fax);
  r.pages = fax.pages_received;
  if (fax.t30_code == T30_ERR_OK) {
    r.outcome = CallOutcome::Completed;
    r.text = fax.text;
  } else if (m.control->StopRequested()) {
    r.outcome = CallOutcome::Stopped;
    r.text = "the call was stopped";
  } else if (m.no_signal) {
    // Media, but no DCS in T.30's T1: noise, a voice, a stranger.
    r.outcome = CallOutcome::NoAnswer;
    r.not_fax = true;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0f", m.agent->settings.first_signal_timeout);
    r.text = std::string("the caller sent no fax: no DIS or DCS in ") + seconds + " s of media (T.30's T1)";
  } else if (!fax.answered_as_fax) {
    // Not one T.30 frame from the caller: a voice call, or a wrong number.
    r.outcome = CallOutcome::NoAnswer;
    r.not_fax = true;
    r.text = m.no_media     ? "the caller sent no fax: no media came"
             : m.far_hung_up ? "the caller sent no fax and hung up (BYE)"
                             : "the caller sent no fax: " + fax.text;
  } else if (m.no_media) {
    r.outcome = CallOutcome::Disconnected;
    r.text = "the caller sent no media after the change of media";
  } else if (m.media_lost) {
    r.outcome = CallOutcome::Disconnected;
    r.text = "the media stopped arriving";
  } else if (m.far_hung_up && (fax.t30_code == T30_ERR_CALLDROPPED || fax.t30_code < 0)) {
    // The BYE cut T.30 short; a T.30 that had failed first keeps its reason.
    r.outcome = CallOutcome::Disconnected;
    r.text = "the far end hung up (BYE)";
  } else {
    r.outcome = FromT30(fax.t30_code, fax.answered_as_fax);
    r.text = fax.text;
  }
  const bool withheld = m.fax.withheld;
  // Freeing the terminal closes the received file; then it is filed.
  CloseMedia(&m);
  const ReceivedFax filing = Received(s, r);
  std::string why;
  if (withheld) {
    // The caller was not told that the fax arrived: nothing is kept.
    DiscardReceivedFax(filing);
    r.outcome = CallOutcome::FatalError;
    r.text = std::to_string(r.pages) + " page(s) received but not filed (" + s->unfiled +
             "): the last page was not confirmed to the caller";
    r.pages = 0;
  } else if (Filing filed = FileReceivedFax(filing, s->pictures, &why); filed == Filing::Filed) {
    r.tiff = filing.tiff;
    r.info = DescriptionPath(filing.tiff);
    if (s->hooks.filed) s->hooks.filed(s->hooks.user, r.tiff);
  } else if (filed != Filing::NothingReceived) {
    // Not filed is not received: the pages are gone, and the call says so.
    r.text += "; " + std::to_string(r.pages) + " page(s) received but not filed: " + why;
    r.pages = 0;
    r.outcome = CallOutcome::FatalError;
  } else {
    r.pages = 0;
  }
  Uncount(s);
  s->phase = AnswerState::Phase::Done;
}

}  // namespace
}  // namespace sip

using sip::AnswerState;

void sip_answer_init(SipAnswer* answer, SipAgent* agent, const std::string& inbox, PagePictures* pictures,
                     const std::string& station_id, const SipAnswerHooks& hooks, CallControl* control) {
  answer->result = SipAnswerResult{};
  auto* s = new AnswerState;
  answer->state = s;
  s->agent = agent;
  s->inbox = inbox;
  s->pictures = pictures;
  s->station_id = station_id;
  s->hooks = hooks;
  s->control = control;
  std::lock_guard lock(agent->mutex);
  agent->answerers.push_back(&s->answerer);
  s->waiting = true;
}

bool sip_answer_step(SipAnswer* answer) {
  AnswerState* s = answer->state;
  if (s->phase == AnswerState::Phase::Done) return false;
  if (s->phase == AnswerState::Phase::Waiting) {
    std::shared_ptr<sip::Dialog> offered;
    {
      std::unique_lock lock(s->agent->mutex);
      s->answerer.offer_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return s->answerer.offered != nullptr; });
      offered = s->answerer.offered;
      if (offered) {
        s->waiting = false;
        s->counted = true;
      }
    }
    if (!offered) {
      if (s->control->StopRequested()) {
        sip::Unlist(s);
        s->phase = AnswerState::Phase::Done;
        return false;
      }
      return true;
    }
    sip::Media& m = s->media;
    sip::SetUpMedia(&m, s->agent, s->control);
    m.dialog = offered;
    SipAnswerResult& r = answer->result;
    r.answered = true;
    r.received_at = std::time(nullptr);
    {
      std::lock_guard lock(offered->mutex);
      r.caller_id = offered->caller_id;
    }
    if (s->hooks.ringing) s->hooks.ringing(s->hooks.user);
    std::error_code ec;
    std::filesystem::create_directories(s->inbox + "/received", ec);
    s->stem = sip::Stem(r.caller_id);
    // Received beside the inbox, filed by one rename: nothing half-received
    // ever stands among the faxes.
    s->partial = inbox::ReceivingPath(s->inbox, s->stem);
    if (s->partial.empty()) ec = std::make_error_code(std::errc::io_error);
    sip::FaxJob job;
    job.calling = false;
    job.rx_file = s->partial;
    job.station_id = s->station_id;
    std::string error;
    s->media_log.log = s->agent->settings.log;
    s->media_log.call = "call from " + (r.caller_id.empty() ? std::string("an unnamed caller") : sip::OneLine(r.caller_id));
    sip::FaxEvents events{s, nullptr, &sip::PageReceived, &sip::AnswerNote};
    events.confirm_last_page = &sip::ConfirmLastPage;
    if (ec || !sip::OpenMedia(&m, job, events, &error)) {
      sip::agent_respond(s->agent, offered, 503, "Service Unavailable");
      r.outcome = CallOutcome::FatalError;
      r.text = ec ? s->inbox + "/received: cannot create the folder" : error;
      sip::CloseMedia(&m);
      s->phase = AnswerState::Phase::Done;
      return false;
    }
    {
      std::lock_guard lock(offered->mutex);
      // A delayed offer is answered with ours: G.711, PCMU and PCMA.
      offered->local_kind = offered->delayed_offer ? sip::MediaKind::Audio : offered->remote.kind;
      if (offered->remote.kind == sip::MediaKind::T38) {
        offered->local_t38 = sip::t38_answer(sip::T38Parameters{}, offered->remote.t38);
        offered->remote.t38 = offered->local_t38;
      }
      offered->payload_type = offered->remote.payload_type;
    }
    sip::agent_respond(s->agent, offered, 180, "Ringing");
    sip::agent_respond(s->agent, offered, 200, "OK");
    if (s->hooks.answered) s->hooks.answered(s->hooks.user);
    m.answered_at = Clock::now();
    m.t38_due = Clock::time_point::max();
    m.next_tick = m.answered_at;
    s->phase = AnswerState::Phase::Up;
    return true;
  }
  // The receiving end asks for T.38 as soon as the caller has confirmed
  // (ACK); the caller waits a little for it before it asks itself. After a
  // delayed offer the media waits for the far end's answer in the ACK.
  bool confirmed, remote_known, ended;
  {
    std::unique_lock lock(s->media.dialog->mutex);
    sip::Dialog& d = *s->media.dialog;
    d.changed.wait_for(lock, std::chrono::milliseconds(100),
                       [&] { return d.remote.kind != sip::MediaKind::None || d.ended; });
    confirmed = d.confirmed;
    remote_known = d.remote.kind != sip::MediaKind::None;
    ended = d.ended;
  }
  if (!remote_known && !ended && !s->control->StopRequested()) return true;
  if (!sip::InCall(&s->media, confirmed)) {
    sip::FinishAnswer(answer);
    return false;
  }
  return true;
}

bool sip_answer_in_call(const SipAnswer* answer) {
  return answer->state && answer->state->phase == AnswerState::Phase::Up;
}

const SipAnswerResult& sip_answer_result(const SipAnswer* answer) { return answer->result; }

void sip_answer_release(SipAnswer* answer) {
  AnswerState* s = answer->state;
  if (!s) return;
  sip::Unlist(s);
  if (s->phase == AnswerState::Phase::Up) {
    sip::fax_media_hang_up(&s->media.fax);
    sip::agent_hang_up(s->agent, s->media.dialog);
    sip::FinishAnswer(answer);
  }
  // An INVITE given to us after the last step is refused.
  std::shared_ptr<sip::Dialog> late;
  {
    std::lock_guard lock(s->agent->mutex);
    if (s->phase == AnswerState::Phase::Waiting) late = s->answerer.offered;
  }
  if (late) {
    sip::agent_respond(s->agent, late, 486, "Busy Here");
    sip::agent_release(s->agent, late);
    std::lock_guard lock(s->agent->mutex);
    s->counted = true;  // the agent counted it as it offered it
  }
  sip::Uncount(s);
  delete s;
  answer->state = nullptr;
}

}  // namespace tormalin::faxd
