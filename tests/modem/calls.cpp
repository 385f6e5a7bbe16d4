/*
 * Carries each port's call through its states: Dial or CallInNow begins one, Timers moves it on
 * when the block count now reaches a deadline of the port, and EndCall closes it and files its
 * record. Control takes the modem's requests to dial, answer or hang up, and t31_call_event
 * carries results the other way. An answered call has either its own simulated far end in far, or
 * a peer pointer to the other port of the pair. Deadlines are counted in blocks, and -1 means none
 * is set. Only Record takes the mutex here; port state is read and written without it.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tests/modem/modem_state.h"

namespace tormalin::vmodem {

namespace {

// Leaves outcome and ended to the caller. When a far end was running, its Release fills in the fax
// fields afterwards.
CallRecord NewRecord(Port* p) {
  CallRecord r;
  r.port = p->index;
  r.incoming = p->incoming;
  r.number = p->number;
  r.kind = p->far_spec.kind;
  return r;
}

// The other modem of a pair learns that the line is gone a moment later,
// as an exchange's disconnect supervision tells a modem.
void PeerGone(Port* q) {
  // The link back is cut first, so q's own EndCall later finds no peer and does not reach into a
  // port that has already gone idle.
  q->peer = nullptr;
  if (q->state == CallState::Ringing) {
    CallRecord r = NewRecord(q);
    r.outcome = r.ended = "the caller hung up";
    q->state = CallState::Idle;
    Trace(q, "the caller hung up before the answer");
    Record(q->modem, r);
  } else if (q->state == CallState::Connected || q->state == CallState::Dialling) {
    // A hang-up that is already pending keeps its earlier time. Timers ends the call when it falls
    // due.
    if (q->hangup_at < 0) q->hangup_at = q->modem->now + Blocks(q->modem->options.hangup_after);
  }
}

bool StartFarEnd(Port* p) {
  auto far = std::make_unique<FarEndLine>();
  std::string error;
  // The serial goes up even when Init fails and is shared by both ports, so two faxes filed in the
  // same second still get different names.
  if (!far->Init(p->far_spec, p->number, p->modem->options.inbox, ++p->modem->serial, p->modem->options.spandsp_log,
                 &error)) {
    Trace(p, "%s", error.c_str());
    return false;
  }
  p->far = std::move(far);
  return true;
}

// The first entry with exactly these digits wins. The result refers into the options; Dial copies
// it before it changes the kind.
const FarEnd& Route(Modem* m, const std::string& digits) {
  for (const auto& route : m->options.numbers)
    if (route.number == digits) return route.far_end;
  return m->options.default_far_end;
}

FarEnd PeerFarEnd() {
  FarEnd f;
  f.kind = FarEndKind::Peer;
  return f;
}

bool Dial(Port* p, const char* dial_string) {
  Modem* m = p->modem;
  if (p->state != CallState::Idle) return false;
  p->number = DialledDigits(dial_string ? dial_string : "");
  p->far_spec = Route(m, p->number);
  bool listed = std::any_of(m->options.numbers.begin(), m->options.numbers.end(),
                            [&](const NumberRoute& r) { return r.number == p->number; });
  // In a pair, an unlisted number reaches the other modem only if no default far end was set; a
  // listed number keeps its own route.
  if (m->port_count == 2 && !listed && !m->options.default_set) p->far_spec = PeerFarEnd();
  p->incoming = false;
  p->state = CallState::Dialling;
  const FarEnd& f = p->far_spec;
  const double s7 = p->t31->at_state.p.s_regs[7];
  Trace(p, "dialled '%s': %s", p->number.c_str(), FarEndKindName(f.kind));
  switch (f.kind) {
    case FarEndKind::NoDialTone:
    // Without a configured delay the result comes after one second: Blocks(1) is 50 blocks.
    case FarEndKind::Busy: p->due = m->now + Blocks(f.after > 0 ? f.after : 1); break;
    case FarEndKind::NoAnswer:
    // A far end that sends faxes is a caller and does not pick up, so dialling it runs out like an
    // unanswered call, by default after the seconds in register S7.
    case FarEndKind::FaxSend: p->due = m->now + Blocks(f.after > 0 ? f.after : s7); break;
    case FarEndKind::FaxReceive:
    case FarEndKind::Voice: p->due = m->now + Blocks(f.answer_after); break;
    case FarEndKind::Peer: {
      Port* q = &m->ports[1 - p->index];
      // The ports array has two entries even for a single modem, so q can be formed before
      // port_count is checked.
      if (m->port_count < 2 || q->state != CallState::Idle || q->silent || q->opens <= 0) {
        // Nobody there, or the other line is in use: the exchange says busy.
        p->far_spec.kind = FarEndKind::Busy;
        p->due = m->now + Blocks(1);
        break;
      }
      p->peer = q;
      q->peer = p;
      q->state = CallState::Ringing;
      q->incoming = true;
      q->number = m->options.own_number[p->index];
      q->far_spec = PeerFarEnd();
      q->next_ring = m->now + Blocks(0.5);
      // Ringing lasts for the shorter of the two patiences: with ring_give_up at 60 and S7 at 30
      // it stops after 1500 blocks. The caller's due is the same block, so both sides give up
      // together.
      q->ring_end = m->now + Blocks(std::min(m->options.ring_give_up, s7));
      p->due = q->ring_end;
      break;
    }
  }
  return true;
}

void Connect(Port* p) {
  p->state = CallState::Connected;
  p->hangup_at = -1;
  p->hangup_told = false;
}

bool Answer(Port* p) {
  if (p->state != CallState::Ringing) return false;
  if (p->peer) {
    Port* q = p->peer;
    Connect(p);
    Connect(q);
    Trace(p, "answered the call from the other modem");
    t31_call_event(p->t31, AT_CALL_EVENT_ANSWERED);
    t31_call_event(q->t31, AT_CALL_EVENT_CONNECTED);
    return true;
  }
  // On failure the port stays Ringing, so the call can still be answered until ring_end.
  if (!StartFarEnd(p)) return false;
  Connect(p);
  Trace(p, "answered the call from %s (%s)", p->number.c_str(), FarEndKindName(p->far_spec.kind));
  t31_call_event(p->t31, AT_CALL_EVENT_ANSWERED);
  return true;
}

// Runs when a dialling port's due time comes. EndCall goes first, which makes the port idle and
// clears due before the modem hears the result; it is told not to send its own hang-up event,
// since each case sends a more exact one.
void DialResult(Port* p) {
  Modem* m = p->modem;
  switch (p->far_spec.kind) {
    case FarEndKind::NoDialTone:
      EndCall(p, "no dial tone", false);
      t31_call_event(p->t31, AT_CALL_EVENT_NO_DIALTONE);
      break;
    case FarEndKind::Busy:
      EndCall(p, "busy", false);
      t31_call_event(p->t31, AT_CALL_EVENT_BUSY);
      break;
    case FarEndKind::NoAnswer:
    case FarEndKind::FaxSend:
    // If the other modem is still ringing, EndCall stops it through PeerGone.
    case FarEndKind::Peer:
      EndCall(p, "no answer", false);
      t31_call_event(p->t31, AT_CALL_EVENT_NO_ANSWER);
      break;
    case FarEndKind::FaxReceive:
    case FarEndKind::Voice:
      if (!StartFarEnd(p)) {
        EndCall(p, "the far end could not answer", false);
        t31_call_event(p->t31, AT_CALL_EVENT_NO_ANSWER);
        break;
      }
      Connect(p);
      Trace(p, "the far end answered (%s)", FarEndKindName(p->far_spec.kind));
      t31_call_event(p->t31, AT_CALL_EVENT_CONNECTED);
      break;
  }
  (void)m;
}

}  // namespace

void Record(Modem* m, const CallRecord& record) {
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    m->calls.push_back(record);
  }
  // Notifying after the lock is released spares a woken thread from blocking on the mutex at once.
  m->changed.notify_all();
}

void EndCall(Port* p, const char* outcome, bool tell_program) {
  // Makes a repeated hang-up harmless: one call files one record for this port.
  if (p->state == CallState::Idle) return;
  CallRecord r = NewRecord(p);
  r.ended = outcome;
  const bool connected = p->state == CallState::Connected;
  // The old state is saved above because the outcome below depends on it.
  p->state = CallState::Idle;
  if (p->far) {
    p->far->Release(&r);
    p->far.reset();
  } else {
    // Reached by one side of a pair or by a call that was not answered. A busy call gets "busy" in
    // both fields; an answered pair call gets "answered" here and the reason in ended.
    r.outcome = connected ? "answered" : outcome;
  }
  if (p->peer) {
    Port* q = p->peer;
    p->peer = nullptr;
    PeerGone(q);
  }
  p->due = p->next_ring = p->ring_end = p->hangup_at = -1;
  Trace(p, "call over: %s (%s)", r.outcome.c_str(), outcome);
  if (tell_program) t31_call_event(p->t31, AT_CALL_EVENT_HANGUP);
  Record(p->modem, r);
}

int Control(t31_state_t*, void* user, int op, const char* num) {
  Port* p = static_cast<Port*>(user);
  switch (op) {
    case AT_MODEM_CONTROL_CALL: return Dial(p, num) ? 0 : -1;
    case AT_MODEM_CONTROL_ANSWER: return Answer(p) ? 0 : -1;
    case AT_MODEM_CONTROL_HANGUP:
    case AT_MODEM_CONTROL_ONHOOK: EndCall(p, "the program hung up", false); return 0;
    case AT_MODEM_CONTROL_CTS:
      // Here num is only a flag and is not read as text: null sends XOFF, anything else XON.
      if (p->flow == FlowControl::XonXoff) EmitFlowControl(p, num ? kXon : kXoff);
      return 0;
    default: return 0;
  }
}

bool CallInNow(Port* p, const FarEnd& caller) {
  if (p->state != CallState::Idle || p->silent) return false;
  p->state = CallState::Ringing;
  p->incoming = true;
  p->number = caller.caller;
  p->far_spec = caller;
  // Due at once, so the next run of Timers gives the first RING.
  p->next_ring = p->modem->now;
  p->ring_end = p->modem->now + Blocks(p->modem->options.ring_give_up);
  Trace(p, "a call comes in from '%s' (%s)", caller.caller.c_str(), FarEndKindName(caller.kind));
  return true;
}

bool ModemSendsImage(Port* p) {
  int modem = p->t31->modem;
  return (modem == FAX_MODEM_V17_TX || modem == FAX_MODEM_V27TER_TX || modem == FAX_MODEM_V29_TX) &&
         p->t31->tx.data_started;
}

// The pair's line, one direction: bulk delay, noise, A-law.
void Line(Modem* m, int direction, const std::int16_t* in, std::int16_t* out) {
  std::vector<std::int16_t>& ring = m->delay[direction];
  std::size_t& at = m->delay_at[direction];
  for (int i = 0; i < kBlock; ++i) {
    int v = in[i];
    if (!ring.empty()) {
      // The slot read now was written ring.size() samples ago, so 800 entries delay by 100 ms. The
      // position lives in the modem and carries over from block to block.
      std::int16_t delayed = ring[at];
      ring[at] = static_cast<std::int16_t>(v);
      at = (at + 1) % ring.size();
      v = delayed;
    }
    if (m->noise[direction]) v += awgn(m->noise[direction]);
    // The sum is kept in an int and clamped before it is narrowed, so loud noise flattens the
    // peak: 32760 + 20 gives 32767 and does not wrap to a negative sample.
    v = std::clamp(v, -32768, 32767);
    if (m->options.line_alaw) v = alaw_to_linear(linear_to_alaw(v));
    out[i] = static_cast<std::int16_t>(v);
  }
}

void Timers(Port* p) {
  Modem* m = p->modem;
  if (p->silent) {
    if (p->silent_until >= 0 && m->now >= p->silent_until) ComeBack(p);
    // While the modem is silent no deadline is looked at; one that passes meanwhile takes effect
    // after ComeBack.
    return;
  }
  if (p->state == CallState::Dialling && p->due >= 0 && m->now >= p->due) DialResult(p);
  if (p->state == CallState::Ringing) {
    if (m->now >= p->ring_end) {
      Port* caller = p->peer;
      // Both links are cut here so that EndCall does not run PeerGone on the caller. The caller's
      // due is set to now instead, and its own DialResult reports no answer.
      p->peer = nullptr;
      EndCall(p, "not answered", false);
      if (caller) {
        caller->peer = nullptr;
        caller->due = m->now;
      }
    } else if (m->now >= p->next_ring) {
      p->next_ring = m->now + Blocks(m->options.ring_interval);
      // Caller ID before the first RING, for AT+VCID=1, written here
      // rather than through SpanDSP's call-info list, whose strings 0.0.6
      // never frees.
      if (p->t31->at_state.display_call_info && p->t31->at_state.rings_indicated == 0) {
        char date[16], clock[16];
        std::time_t t = std::time(nullptr);
        std::tm local{};
        localtime_r(&t, &local);
        std::strftime(date, sizeof date, "DATE=%m%d", &local);
        std::strftime(clock, sizeof clock, "TIME=%H%M", &local);
        at_put_response(&p->t31->at_state, date);
        at_put_response(&p->t31->at_state, clock);
        if (!p->number.empty()) at_put_response(&p->t31->at_state, ("NMBR=" + p->number).c_str());
      }
      Trace(p, "RING");
      t31_call_event(p->t31, AT_CALL_EVENT_ALERTING);
    }
  }
  // Finished is false for a cut line, so such a call stays connected and silent until something
  // else ends it. The hangup_at test keeps the deadline from sliding forward with every block.
  if (p->state == CallState::Connected && p->far && p->far->Finished() && p->hangup_at < 0)
    p->hangup_at = m->now + Blocks(m->options.hangup_after);
  if (p->state != CallState::Idle && p->hangup_at >= 0 && m->now >= p->hangup_at)
    EndCall(p, "the far end hung up", true);
  if (p->callin_at >= 0 && m->now >= p->callin_at) {
    // Disarmed before the attempt, so a call that finds the port in use is dropped and not tried
    // again.
    p->callin_at = -1;
    p->callin_armed = false;
    CallInNow(p, p->callin_far);
  }
}

}  // namespace tormalin::vmodem
