#include <errno.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tests/modem/modem_state.h"

namespace tormalin::vmodem {

namespace {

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

}  // namespace

void Trace(Port* p, const char* format, ...) {
  if (!p->modem->options.trace) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "[%c] %8.2f %s\n", p->tag, static_cast<double>(p->modem->now) / kBlocksPerSecond, text);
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
          // Only the words the program left unread go: what the next
          // program has already written, in the same batch of events,
          // is its own and must reach the modem.
          tcflush(p->slave, TCIFLUSH);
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

}  // namespace tormalin::vmodem
