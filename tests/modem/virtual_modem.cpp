#include "tests/modem/virtual_modem.h"

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/modem/far_end.h"

namespace tormalin::vmodem {

namespace {

constexpr char kDle = 0x10, kEtx = 0x03, kXon = 0x11, kXoff = 0x13;
constexpr std::size_t kMaxPendingOutput = 1 << 20;

enum class CallState { Idle, Dialling, Ringing, Connected };

std::int64_t Blocks(double seconds) { return static_cast<std::int64_t>(seconds * kBlocksPerSecond + 0.5); }

}  // namespace

struct Port {
  Modem* modem = nullptr;
  int index = 0;
  char tag = 'A';
  std::string link_path, slave_name;
  int master = -1, slave = -1, notify = -1;
  int opens = 0;   // open file descriptions of the slave held by programs
  bool dtr = true;
  t31_state_t* t31 = nullptr;
  FlowControl flow = FlowControl::XonXoff;
  int dtr_mode = 2;                 // AT&Dn: 0 and 1 ignore DTR, 2 hangs up, 3 also resets

  std::string out;                  // to the program, not yet written
  bool paused_by_program = false;   // the program sent XOFF
  std::string in;                   // from the program, not yet taken by T.31
  bool dle = false;                 // the last byte taken in a DLE-framed mode was a lone DLE
  int last_mode = -1;
  std::string command_line;
  int commands = 0;
  bool silent = false;
  std::int64_t silent_until = -1;

  CallState state = CallState::Idle;
  bool incoming = false;
  std::string number;
  FarEnd far_spec;
  std::unique_ptr<FarEndLine> far;
  Port* peer = nullptr;             // the pair's other modem, while a call joins them
  std::int64_t due = -1;            // Dialling: the far end answers, or the result is given
  std::int64_t next_ring = -1, ring_end = -1;
  std::int64_t hangup_at = -1;      // the far end is gone: NO CARRIER then
  bool hangup_told = false;

  bool callin_armed = false;        // CallInWhenOpened
  FarEnd callin_far;
  double callin_delay = 0;
  std::int64_t callin_at = -1;
};

struct Command {
  enum Kind { kCallIn, kCallInWhenOpened, kSilent } kind;
  int port;
  FarEnd far;
  double delay = 0;
  bool silent = false;
};

struct Modem {
  Options options;
  Port ports[2];
  int port_count = 1;
  std::int64_t now = 0;   // blocks of audio since Run began
  int serial = 0;
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::thread thread;
  bool started = false;
  awgn_state_t* noise[2] = {nullptr, nullptr};
  // Pair: the line's bulk delay, one ring of samples per direction.
  std::vector<std::int16_t> delay[2];
  std::size_t delay_at[2] = {0, 0};

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CallRecord> calls;
  std::deque<Command> commands;
};

namespace {

void Trace(Port* p, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Trace(Port* p, const char* format, ...) {
  if (!p->modem->options.trace) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "[%c] %8.2f %s\n", p->tag, static_cast<double>(p->modem->now) / kBlocksPerSecond, text);
}

std::string Printable(const std::uint8_t* buf, std::size_t len) {
  std::string text;
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char c = buf[i];
    if (c == '\r' || c == '\n') {
      if (!text.empty() && text.back() != ' ') text.push_back(' ');
    } else if (c >= 0x20 && c < 0x7F) {
      text.push_back(static_cast<char>(c));
    } else {
      return "<" + std::to_string(len) + " bytes>";
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void Flush(Port* p) {
  while (!p->out.empty() && !p->paused_by_program) {
    ssize_t n = ::write(p->master, p->out.data(), p->out.size());
    if (n <= 0) break;
    p->out.erase(0, static_cast<std::size_t>(n));
  }
}

// Output reaches the program only while it holds the port open: with
// nobody on the line, a real modem's words are lost too.
void Emit(Port* p, const char* data, std::size_t len) {
  if (p->opens <= 0 || p->silent) return;
  if (p->out.size() + len > kMaxPendingOutput) {
    Trace(p, "the program reads nothing: %zu bytes of output dropped", len);
    return;
  }
  p->out.append(data, len);
  Flush(p);
}

// XON and XOFF go ahead of whatever output waits.
void EmitFlowControl(Port* p, char c) {
  if (p->opens <= 0 || p->silent) return;
  Trace(p, "-> %s", c == kXon ? "XON" : "XOFF");
  if (p->out.empty() && ::write(p->master, &c, 1) == 1) return;
  p->out.insert(p->out.begin(), c);
  Flush(p);
}

int AtTx(at_state_t*, void* user, const std::uint8_t* buf, std::size_t len) {
  Port* p = static_cast<Port*>(user);
  if (p->modem->options.trace && len < 200) {
    std::string text = Printable(buf, len);
    if (len > 1 && !text.empty() && text[0] != '<') Trace(p, "-> %s", text.c_str());
  }
  Emit(p, reinterpret_cast<const char*>(buf), len);
  return static_cast<int>(len);
}

void Record(Modem* m, const CallRecord& record) {
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    m->calls.push_back(record);
  }
  m->changed.notify_all();
}

CallRecord NewRecord(Port* p) {
  CallRecord r;
  r.port = p->index;
  r.incoming = p->incoming;
  r.number = p->number;
  r.kind = p->far_spec.kind;
  return r;
}

void EndCall(Port* p, const char* outcome, bool tell_program);

// The other modem of a pair learns that the line is gone a moment later,
// as an exchange's disconnect supervision tells a modem.
void PeerGone(Port* q) {
  q->peer = nullptr;
  if (q->state == CallState::Ringing) {
    CallRecord r = NewRecord(q);
    r.outcome = r.ended = "the caller hung up";
    q->state = CallState::Idle;
    Trace(q, "the caller hung up before the answer");
    Record(q->modem, r);
  } else if (q->state == CallState::Connected || q->state == CallState::Dialling) {
    if (q->hangup_at < 0) q->hangup_at = q->modem->now + Blocks(q->modem->options.hangup_after);
  }
}

void EndCall(Port* p, const char* outcome, bool tell_program) {
  if (p->state == CallState::Idle) return;
  CallRecord r = NewRecord(p);
  r.ended = outcome;
  const bool connected = p->state == CallState::Connected;
  p->state = CallState::Idle;
  if (p->far) {
    p->far->Release(&r);
    p->far.reset();
  } else {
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

int Control(t31_state_t*, void* user, int op, const char* num);

// SpanDSP 0.0.6 leaves T.31's receive queue behind: freed here.
void FreeT31(t31_state_t* t31) {
  queue_state_t* queue = t31->rx_queue;
  t31_free(t31);
  if (queue) queue_free(queue);
}

// The modem as it comes from power-on: a fresh T.31 with its default
// profile.
void ResetModem(Port* p) {
  if (p->t31) FreeT31(p->t31);
  p->t31 = t31_init(nullptr, AtTx, p, Control, p, nullptr, nullptr);
  if (!p->t31) return;
  t31_set_transmit_on_idle(p->t31, true);
  t31_set_tep_mode(p->t31, false);
  if (p->modem->options.spandsp_log) {
    const int level = SPAN_LOG_SHOW_SEVERITY | SPAN_LOG_SHOW_PROTOCOL | SPAN_LOG_SHOW_TAG | SPAN_LOG_FLOW;
    span_log_set_level(t31_get_logging_state(p->t31), level);
    span_log_set_tag(t31_get_logging_state(p->t31), p->index ? "B" : "A");
  }
  p->flow = p->modem->options.flow;
  p->dtr_mode = 2;
  p->dle = false;
  p->last_mode = -1;
  p->command_line.clear();
  p->commands = 0;
  p->in.clear();
}

bool StartFarEnd(Port* p) {
  auto far = std::make_unique<FarEndLine>();
  std::string error;
  if (!far->Init(p->far_spec, p->number, p->modem->options.inbox, ++p->modem->serial, p->modem->options.spandsp_log,
                 &error)) {
    Trace(p, "%s", error.c_str());
    return false;
  }
  p->far = std::move(far);
  return true;
}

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
  if (m->port_count == 2 && !listed && !m->options.default_set) p->far_spec = PeerFarEnd();
  p->incoming = false;
  p->state = CallState::Dialling;
  const FarEnd& f = p->far_spec;
  const double s7 = p->t31->at_state.p.s_regs[7];
  Trace(p, "dialled '%s': %s", p->number.c_str(), FarEndKindName(f.kind));
  switch (f.kind) {
    case FarEndKind::NoDialTone:
    case FarEndKind::Busy: p->due = m->now + Blocks(f.after > 0 ? f.after : 1); break;
    case FarEndKind::NoAnswer:
    case FarEndKind::FaxSend: p->due = m->now + Blocks(f.after > 0 ? f.after : s7); break;
    case FarEndKind::FaxReceive:
    case FarEndKind::Voice: p->due = m->now + Blocks(f.answer_after); break;
    case FarEndKind::Peer: {
      Port* q = &m->ports[1 - p->index];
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
  if (!StartFarEnd(p)) return false;
  Connect(p);
  Trace(p, "answered the call from %s (%s)", p->number.c_str(), FarEndKindName(p->far_spec.kind));
  t31_call_event(p->t31, AT_CALL_EVENT_ANSWERED);
  return true;
}

int Control(t31_state_t*, void* user, int op, const char* num) {
  Port* p = static_cast<Port*>(user);
  switch (op) {
    case AT_MODEM_CONTROL_CALL: return Dial(p, num) ? 0 : -1;
    case AT_MODEM_CONTROL_ANSWER: return Answer(p) ? 0 : -1;
    case AT_MODEM_CONTROL_HANGUP:
    case AT_MODEM_CONTROL_ONHOOK: EndCall(p, "the program hung up", false); return 0;
    case AT_MODEM_CONTROL_CTS:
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
  p->next_ring = p->modem->now;
  p->ring_end = p->modem->now + Blocks(p->modem->options.ring_give_up);
  Trace(p, "a call comes in from '%s' (%s)", caller.caller.c_str(), FarEndKindName(caller.kind));
  return true;
}

void GoSilent(Port* p) {
  if (p->silent) return;
  p->silent = true;
  p->silent_until = p->modem->options.silent_seconds > 0 ? p->modem->now + Blocks(p->modem->options.silent_seconds)
                                                          : -1;
  p->out.clear();
  p->in.clear();
  std::fprintf(stderr, "[%c] the modem goes silent\n", p->tag);
}

void ComeBack(Port* p) {
  if (!p->silent) return;
  p->silent = false;
  p->silent_until = -1;
  EndCall(p, "the modem stopped answering", false);
  ResetModem(p);
  std::fprintf(stderr, "[%c] the modem answers again, reset\n", p->tag);
}

// A whole command line from the program: the modem's own business in it
// (going silent, the flow control it asks for) before T.31 sees its end.
// true when the modem has just gone silent and the line is not answered.
bool CommandLine(Port* p) {
  std::string line;
  for (char c : p->command_line)
    if (c != ' ') line.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  p->command_line.clear();
  if (line.size() < 2 || line.compare(0, 2, "AT") != 0) return false;
  ++p->commands;
  Trace(p, "<- %s", line.c_str());
  const Options& o = p->modem->options;
  std::string trigger = o.silent_on;
  for (auto& c : trigger) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if ((o.silent_after_commands > 0 && p->commands > o.silent_after_commands) ||
      (!trigger.empty() && line.find(trigger) != std::string::npos)) {
    GoSilent(p);
    return true;
  }
  if (std::size_t k = line.find("&K"); k != std::string::npos && k + 2 < line.size()) {
    switch (line[k + 2]) {
      case '0': p->flow = FlowControl::None; break;
      case '3': p->flow = FlowControl::RtsCts; break;
      case '4': p->flow = FlowControl::XonXoff; break;
      default: break;
    }
  }
  if (std::size_t k = line.find("&D"); k != std::string::npos && k + 2 < line.size() && line[k + 2] >= '0' &&
                                       line[k + 2] <= '3')
    p->dtr_mode = line[k + 2] - '0';
  if (std::size_t k = line.find("+IFC="); k != std::string::npos && k + 5 < line.size()) {
    switch (line[k + 5]) {
      case '0': p->flow = FlowControl::None; break;
      case '1': p->flow = FlowControl::XonXoff; break;
      case '2': p->flow = FlowControl::RtsCts; break;
      default: break;
    }
  }
  return false;
}

void FlowFromProgram(Port* p, char c) {
  p->paused_by_program = c == kXoff;
  Trace(p, "<- %s", c == kXoff ? "XOFF" : "XON");
  if (!p->paused_by_program) Flush(p);
}

// How many bytes, from the start of what waits, up to and with the DLE ETX
// that ends a DLE-framed block; limit when there is none.
std::size_t ToEndOfBlock(Port* p, std::size_t limit) {
  for (std::size_t i = 0; i < limit; ++i) {
    char c = p->in[i];
    if (p->dle) {
      p->dle = false;
      if (c == kEtx) return i + 1;
    } else if (c == kDle) {
      p->dle = true;
    }
  }
  return limit;
}

int RoomForPageData(Port* p) { return T31_TX_BUF_LEN - (p->t31->tx.in_bytes - p->t31->tx.out_bytes) - 1; }

// Hands what the program sent to T.31 as far as T.31 can take it now.
void TakeInput(Port* p) {
  while (!p->in.empty()) {
    if (p->silent) {
      p->in.clear();
      return;
    }
    const int mode = p->t31->at_state.at_rx_mode;
    if (mode != p->last_mode) {
      p->dle = false;
      p->last_mode = mode;
    }
    switch (mode) {
      case AT_MODE_STUFFED: {
        if (p->t31->tx.holding) return;
        int room = RoomForPageData(p);
        if (room <= 0) return;
        std::size_t n = ToEndOfBlock(p, std::min(p->in.size(), static_cast<std::size_t>(room)));
        t31_at_rx(p->t31, p->in.data(), static_cast<int>(n));
        p->in.erase(0, n);
        break;
      }
      case AT_MODE_HDLC: {
        std::size_t n = ToEndOfBlock(p, p->in.size());
        t31_at_rx(p->t31, p->in.data(), static_cast<int>(n));
        p->in.erase(0, n);
        break;
      }
      case AT_MODE_DELIVERY: {
        // While the modem delivers received data, any byte but XON/XOFF
        // stops the reception (T.31).
        char c = p->in[0];
        p->in.erase(0, 1);
        if (c == kXon || c == kXoff) {
          FlowFromProgram(p, c);
        } else {
          Trace(p, "<- a byte that stops the reception");
          t31_at_rx(p->t31, &c, 1);
        }
        break;
      }
      case AT_MODE_CONNECTED: p->in.clear(); break;
      default: {
        // Command mode, a byte at a time: a command may change the mode,
        // and what follows it must meet the new one.
        char c = p->in[0];
        p->in.erase(0, 1);
        if (c == kXon || c == kXoff) {
          FlowFromProgram(p, c);
          break;
        }
        if (c == '\r') {
          if (CommandLine(p)) return;
        } else if (c != '\n' && p->command_line.size() < 256) {
          p->command_line.push_back(c);
        }
        t31_at_rx(p->t31, &c, 1);
        break;
      }
    }
  }
}

bool WantsInput(Port* p) {
  if (!p->in.empty()) return false;
  if (p->t31->at_state.at_rx_mode == AT_MODE_STUFFED) return !p->t31->tx.holding && RoomForPageData(p) > 0;
  return true;
}

void ReadProgram(Port* p) {
  if (!WantsInput(p)) return;
  std::size_t want = 4096;
  if (p->t31->at_state.at_rx_mode == AT_MODE_STUFFED) want = std::min(want, static_cast<std::size_t>(RoomForPageData(p)));
  char buf[4096];
  ssize_t n = ::read(p->master, buf, want);
  if (n <= 0) return;
  p->in.assign(buf, static_cast<std::size_t>(n));
  TakeInput(p);
}

// Opens and closes of the pty slave by programs, from inotify.
void WatchOpens(Port* p) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(p->notify, buf, sizeof buf);
    if (n <= 0) return;
    for (char* at = buf; at < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(at);
      at += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_OPEN) {
        if (++p->opens == 1) {
          Trace(p, "a program opened the port");
          p->paused_by_program = false;
          if (p->callin_armed) p->callin_at = p->modem->now + Blocks(p->callin_delay);
        }
      }
      if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
        if (p->opens > 0 && --p->opens == 0) {
          Trace(p, "the program closed the port");
          EndCall(p, "the program closed the port", false);
          ResetModem(p);
          p->out.clear();
          tcflush(p->slave, TCIOFLUSH);
        }
      }
    }
  }
}

// DTR, as far as a pty has it: the program set the speed to 0.
void WatchDtr(Port* p) {
  termios tio{};
  if (tcgetattr(p->slave, &tio) != 0) return;
  bool dtr = cfgetospeed(&tio) != B0;
  if (dtr == p->dtr) return;
  p->dtr = dtr;
  Trace(p, "DTR %s", dtr ? "raised" : "dropped");
  if (dtr) return;
  if (p->dtr_mode >= 2) EndCall(p, "DTR dropped", true);
  if (p->dtr_mode == 3) ResetModem(p);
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
      std::int16_t delayed = ring[at];
      ring[at] = static_cast<std::int16_t>(v);
      at = (at + 1) % ring.size();
      v = delayed;
    }
    if (m->noise[direction]) v += awgn(m->noise[direction]);
    v = std::clamp(v, -32768, 32767);
    if (m->options.line_alaw) v = alaw_to_linear(linear_to_alaw(v));
    out[i] = static_cast<std::int16_t>(v);
  }
}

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

void Timers(Port* p) {
  Modem* m = p->modem;
  if (p->silent) {
    if (p->silent_until >= 0 && m->now >= p->silent_until) ComeBack(p);
    return;
  }
  if (p->state == CallState::Dialling && p->due >= 0 && m->now >= p->due) DialResult(p);
  if (p->state == CallState::Ringing) {
    if (m->now >= p->ring_end) {
      Port* caller = p->peer;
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
  if (p->state == CallState::Connected && p->far && p->far->Finished() && p->hangup_at < 0)
    p->hangup_at = m->now + Blocks(m->options.hangup_after);
  if (p->state != CallState::Idle && p->hangup_at >= 0 && m->now >= p->hangup_at)
    EndCall(p, "the far end hung up", true);
  if (p->callin_at >= 0 && m->now >= p->callin_at) {
    p->callin_at = -1;
    p->callin_armed = false;
    CallInNow(p, p->callin_far);
  }
}

// One block of line time: every connected modem sends, the line or the far
// end answers, every connected modem hears.
void Tick(Modem* m) {
  std::int16_t sent[2][kBlock] = {}, heard[2][kBlock] = {};
  for (int i = 0; i < m->port_count; ++i) {
    Port* p = &m->ports[i];
    if (p->state != CallState::Connected) continue;
    int n = t31_tx(p->t31, sent[i], kBlock);
    if (n < kBlock) std::memset(sent[i] + n, 0, (kBlock - n) * sizeof(std::int16_t));
  }
  for (int i = 0; i < m->port_count; ++i) {
    Port* p = &m->ports[i];
    if (p->state != CallState::Connected) continue;
    if (p->far) {
      p->far->Step(sent[i], heard[i], ModemSendsImage(p));
    } else if (p->peer && p->peer->state == CallState::Connected) {
      Line(m, 1 - i, sent[1 - i], heard[i]);
    }
  }
  for (int i = 0; i < m->port_count; ++i) {
    Port* p = &m->ports[i];
    if (p->state == CallState::Connected) t31_rx(p->t31, heard[i], kBlock);
  }
  ++m->now;
  for (int i = 0; i < m->port_count; ++i) {
    Port* p = &m->ports[i];
    WatchDtr(p);
    Timers(p);
    TakeInput(p);
    Flush(p);
  }
}

void DoCommands(Modem* m) {
  std::deque<Command> todo;
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    todo.swap(m->commands);
  }
  for (const Command& c : todo) {
    Port* p = &m->ports[c.port];
    switch (c.kind) {
      case Command::kCallIn: CallInNow(p, c.far); break;
      case Command::kCallInWhenOpened:
        p->callin_armed = true;
        p->callin_far = c.far;
        p->callin_delay = c.delay;
        if (p->opens > 0) p->callin_at = m->now + Blocks(c.delay);
        break;
      case Command::kSilent:
        if (c.silent) {
          GoSilent(p);
        } else {
          ComeBack(p);
        }
        break;
    }
  }
}

void Queue(Modem* m, const Command& c) {
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    m->commands.push_back(c);
  }
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(m->wake[1], &byte, 1);
}

bool OpenPort(Modem* m, int index, const std::string& path, std::string* error) {
  Port* p = &m->ports[index];
  p->modem = m;
  p->index = index;
  p->tag = index ? 'B' : 'A';
  p->link_path = path;
  p->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p->master < 0 || grantpt(p->master) != 0 || unlockpt(p->master) != 0) {
    *error = std::string("a pseudo-terminal cannot be had: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (ptsname_r(p->master, name, sizeof name) != 0) {
    *error = std::string("ptsname: ") + std::strerror(errno);
    return false;
  }
  p->slave_name = name;
  // The modem holds the slave open itself: the pty keeps its raw settings
  // between programs, and the programs' own opens and closes can be told.
  p->slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p->slave < 0) {
    *error = p->slave_name + ": " + std::strerror(errno);
    return false;
  }
  termios tio{};
  tcgetattr(p->slave, &tio);
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  tcsetattr(p->slave, TCSANOW, &tio);
  fcntl(p->master, F_SETFL, fcntl(p->master, F_GETFL) | O_NONBLOCK);
  p->notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (p->notify < 0 || inotify_add_watch(p->notify, name, IN_OPEN | IN_CLOSE) < 0) {
    *error = p->slave_name + ": cannot watch it (" + std::strerror(errno) + ")";
    return false;
  }
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      *error = path + ": exists and is not a symlink";
      return false;
    }
    ::unlink(path.c_str());
  }
  if (symlink(name, path.c_str()) != 0) {
    *error = path + ": cannot make the symlink (" + std::strerror(errno) + ")";
    return false;
  }
  ResetModem(p);
  if (!p->t31) {
    *error = "the T.31 modem could not be set up";
    return false;
  }
  return true;
}

void ClosePort(Port* p) {
  if (p->t31) {
    EndCall(p, "the modem was switched off", false);
    FreeT31(p->t31);
    p->t31 = nullptr;
  }
  if (!p->link_path.empty()) {
    char target[256];
    ssize_t n = readlink(p->link_path.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == p->slave_name) ::unlink(p->link_path.c_str());
  }
  for (int* fd : {&p->notify, &p->slave, &p->master})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

}  // namespace

Modem* Init(const Options& options, std::string* error) {
  if (options.path.empty()) {
    *error = "the modem's path (--device) is missing";
    return nullptr;
  }
  for (const auto& r : options.numbers) {
    if (r.far_end.kind == FarEndKind::FaxSend) {
      *error = "number " + r.number + ": fax-send calls in, it cannot be dialled";
      return nullptr;
    }
    if (r.far_end.kind == FarEndKind::Peer && options.pair_path.empty()) {
      *error = "number " + r.number + ": peer needs a pair (--pair)";
      return nullptr;
    }
  }
  auto m = std::make_unique<Modem>();
  m->options = options;
  m->port_count = options.pair_path.empty() ? 1 : 2;
  if (pipe2(m->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string* paths[2] = {&options.path, &options.pair_path};
  for (int i = 0; i < m->port_count; ++i) {
    if (!OpenPort(m.get(), i, *paths[i], error)) {
      Release(m.release());
      return nullptr;
    }
  }
  if (m->port_count == 2 && options.line_delay_ms > 0) {
    for (auto& ring : m->delay) ring.assign(static_cast<std::size_t>(options.line_delay_ms * 8), 0);
  }
  if (m->port_count == 2 && options.line_noise_dbm0 < 0) {
    m->noise[0] = awgn_init_dbm0(nullptr, 1234567, static_cast<float>(options.line_noise_dbm0));
    m->noise[1] = awgn_init_dbm0(nullptr, 7654321, static_cast<float>(options.line_noise_dbm0));
  }
  return m.release();
}

void Run(Modem* m) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(20);
  auto start = Clock::now();
  std::int64_t ticks = 0;
  while (!m->stop.load()) {
    const auto due = start + (ticks + 1) * kTick;
    for (;;) {
      auto now = Clock::now();
      if (now >= due || m->stop.load()) break;
      pollfd fds[7];
      int n = 0;
      fds[n++] = {m->wake[0], POLLIN, 0};
      for (int i = 0; i < m->port_count; ++i) {
        Port* p = &m->ports[i];
        fds[n++] = {p->notify, POLLIN, 0};
        short events = 0;
        if (WantsInput(p)) events |= POLLIN;
        if (!p->out.empty() && !p->paused_by_program) events |= POLLOUT;
        fds[n++] = {p->master, events, 0};
      }
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
      timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
      if (ppoll(fds, static_cast<nfds_t>(n), &ts, nullptr) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char drain[64];
        while (::read(m->wake[0], drain, sizeof drain) > 0) {
        }
      }
      DoCommands(m);
      for (int i = 0; i < m->port_count; ++i) {
        Port* p = &m->ports[i];
        if (fds[1 + 2 * i].revents & POLLIN) WatchOpens(p);
        short r = fds[2 + 2 * i].revents;
        if (r & POLLIN) ReadProgram(p);
        if (r & POLLOUT) Flush(p);
      }
    }
    if (m->stop.load()) break;
    DoCommands(m);
    Tick(m);
    ++ticks;
    // A machine too busy to keep time: start counting again from now
    // rather than rushing blocks out to catch up.
    if (Clock::now() - (start + ticks * kTick) > std::chrono::milliseconds(500)) {
      std::fprintf(stderr, "virtual modem: fell behind real time, the line clock restarts\n");
      start = Clock::now() - ticks * kTick;
    }
  }
}

bool Start(Modem* m, std::string* error) {
  if (m->started) {
    *error = "the modem runs already";
    return false;
  }
  m->stop = false;
  m->thread = std::thread([m] { Run(m); });
  m->started = true;
  return true;
}

void Stop(Modem* m) {
  m->stop.store(true);
  char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(m->wake[1], &byte, 1);
}

void Release(Modem* m) {
  if (!m) return;
  if (m->started) {
    Stop(m);
    m->thread.join();
  }
  for (int i = 0; i < m->port_count; ++i) ClosePort(&m->ports[i]);
  for (auto*& n : m->noise)
    if (n) {
      awgn_free(n);
      n = nullptr;
    }
  for (int fd : m->wake)
    if (fd >= 0) ::close(fd);
  delete m;
}

bool CallIn(Modem* m, int port, const FarEnd& caller) {
  if (port < 0 || port >= m->port_count) return false;
  if (caller.kind != FarEndKind::FaxSend && caller.kind != FarEndKind::Voice) return false;
  Queue(m, Command{Command::kCallIn, port, caller});
  return true;
}

void CallInWhenOpened(Modem* m, int port, const FarEnd& caller, double delay) {
  if (port < 0 || port >= m->port_count) return;
  Command c{Command::kCallInWhenOpened, port, caller};
  c.delay = delay;
  Queue(m, c);
}

void SetSilent(Modem* m, int port, bool silent) {
  if (port < 0 || port >= m->port_count) return;
  Command c{Command::kSilent, port, FarEnd{}};
  c.silent = silent;
  Queue(m, c);
}

std::vector<CallRecord> Calls(Modem* m) {
  std::lock_guard<std::mutex> lock(m->mutex);
  return m->calls;
}

bool WaitForCalls(Modem* m, std::size_t count, double timeout_seconds) {
  std::unique_lock<std::mutex> lock(m->mutex);
  return m->changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                             [&] { return m->calls.size() >= count; });
}

std::string SlaveName(Modem* m, int port) {
  if (port < 0 || port >= m->port_count) return "";
  return m->ports[port].slave_name;
}

}  // namespace tormalin::vmodem
