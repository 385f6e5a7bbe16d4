/*
 * Carries a fax call over a Class 1 modem by turning what SpanDSP's T.30 engine asks for into AT
 * commands and DLE-stuffed data. T.30's handlers mostly just record wishes in the Session; Advance
 * compares them with the modem's state, dce, and starts the next command, receive or transmission.
 * Serve does the I/O: it flushes the queued output, feeds input to OnInput, which moves dce on,
 * and runs T.30's clock and the reply deadlines. A session is opened, given a T.30 engine, dialled
 * or answered, then driven by repeated session_run calls until that returns false, and closed
 * last.
 */
#include "faxd/modem/session.h"

#include <spandsp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "faxd/line/far_end_strings.h"

namespace tormalin::faxd::modem {

namespace {

constexpr double kCommandSeconds = 5;      // a plain command's reply
constexpr double kDialSeconds = 150;       // ATD: the modem's S7 or T.30's T0 end it well before
constexpr double kAnswerSeconds = 60;      // ATA: answer tone, then CONNECT
constexpr double kReceiveGuardSeconds = 90;  // +FRH/+FRM: T.30's own timers end it well before
constexpr double kFrameSeconds = 10;       // a V.21 frame going out or coming in
constexpr double kDataSilenceSeconds = 20; // high-speed data that stops coming
constexpr double kAbortSeconds = 3;        // the reply to a receive cut short
constexpr double kWriteStallSeconds = 30;  // a port that takes nothing for this long is stuck
constexpr std::uint8_t kCan = 0x18;        // the character that ends a receive
constexpr std::size_t kOutputLowWater = 1024;  // below this much unsent, more page data is made
constexpr std::size_t kChunk = 512;

Session* Of(void* user) { return static_cast<Session*>(user); }

Clock::time_point After(double seconds) {
  // The cast through a double keeps fractions, such as the 0.2 s receive retry and the 1.5 s of
  // the first AT.
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool IsFast(int type) { return type == T30_MODEM_V17 || type == T30_MODEM_V29 || type == T30_MODEM_V27TER; }

// The binary search needs the codes in ascending order; an unsorted list would make listed codes
// seem missing.
bool Listed(const std::vector<int>& codes, int code) { return std::binary_search(codes.begin(), codes.end(), code); }

void Queue(Session* s, const std::uint8_t* data, std::size_t len) { s->out.insert(s->out.end(), data, data + len); }

void QueueText(Session* s, const std::string& text) {
  Queue(s, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void QueueDleEtx(Session* s) {
  const std::uint8_t end[2] = {kDle, kEtx};
  Queue(s, end, 2);
}

// out_pos never passes out.size(): Flush moves it only by what the driver took, and whoever clears
// out sets it back or has it at 0 already.
std::size_t Unsent(const Session* s) { return s->out.size() - s->out_pos; }

void Expect(Session* s, Dce dce, double seconds) {
  s->dce = dce;
  s->deadline = After(seconds);
}

// Only queues the command and sets the state its reply will be read in; Serve writes it later.
// Call it when no other reply is due, since command, purpose and info are overwritten. Commands
// that can lead straight to incoming data wait in RxWait, where CONNECT starts a receive; the
// others wait in Command.
void Send(Session* s, const std::string& command, Purpose purpose, double seconds) {
  s->command = command;
  s->purpose = purpose;
  s->info.clear();
  QueueText(s, command + "\r");
  bool receive = purpose == Purpose::Frh || purpose == Purpose::Frm || purpose == Purpose::Dial;
  Expect(s, receive ? Dce::RxWait : Dce::Command, seconds);
}

// --- Endings --------------------------------------------------------------

void Terminate(Session* s) {
  if (s->t30 && !s->t30_finished) t30_terminate(s->t30);
}

// The modem answers nothing, or the device failed: no point in ATH0.
void GoneSilent(Session* s, const std::string& text) {
  s->silent = true;
  // The first ending recorded stands. A modem that falls silent during a hang-up must not hide why
  // the hang-up began.
  if (s->ending == Ending::None) {
    s->ending = Ending::Silent;
    s->ending_text = text;
  }
  Terminate(s);
  s->hanging_up = true;
  s->finished = true;
}

void Fail(Session* s, const std::string& text) { session_hang_up(s, Ending::Failed, text); }

// The modem reported the far end gone (NO CARRIER, or ERROR) in the middle
// of a transmission: T.30 hears that the call dropped.
void LineLost(Session* s, Reply reply) {
  session_hang_up(s, Ending::Done, std::string("the modem reported ") + ReplyName(reply) + " during the call");
}

// --- T.30's handlers ------------------------------------------------------

void SetRxType(void* user, int type, int bit_rate, int short_train, int use_hdlc) {
  Session* s = Of(user);
  // This is called from inside SpanDSP, so the wish is only noted. Advance acts on it once control
  // is back in the session's own loop.
  s->want_rx = {type, bit_rate, short_train != 0, use_hdlc != 0};
  if (type == T30_MODEM_DONE) s->t30_finished = true;
}

void EcmUnderflow(void* user) {
  Session* s = Of(user);
  // One frame of the burst is out: T.30 gives the next, or ends the burst.
  if (s->t30 && !s->ecm_tx_end && !s->t30_finished) t30_front_end_status(s->t30, T30_FRONT_END_SEND_STEP_COMPLETE);
}

void EcmFrame(void* user, const std::uint8_t* msg, int len, int ok) {
  Session* s = Of(user);
  if (s->t30 && !s->t30_finished) t30_hdlc_accept(s->t30, msg, len, ok);
}

void SetTxType(void* user, int type, int bit_rate, int short_train, int use_hdlc) {
  Session* s = Of(user);
  s->want_tx = {type, bit_rate, short_train != 0, use_hdlc != 0};
  if (type == T30_MODEM_PAUSE) {
    // SpanDSP gives the pause in milliseconds in one of the two numbers.
    s->tx_pause_ms = bit_rate > 0 ? bit_rate : short_train;
    s->tx_pause_running = false;
  }
  if (IsFast(type) && use_hdlc && s->ecm_tx) {
    // Starting the framer afresh for a burst drops whatever state the last one left, including its
    // end mark.
    hdlc_tx_init(s->ecm_tx, false, 2, false, EcmUnderflow, s);
    // At 14400 bit/s this is 14400 / 40 = 360 flag bytes, or 2880 bits.
    hdlc_tx_flags(s->ecm_tx, bit_rate / (8 * 5));  // 200 ms of flags before the first frame
    s->ecm_tx_end = false;
    // T.30 may give the burst's first frame while the far end's carrier
    // is still on, before it names the modulation: that frame is ECM data.
    for (const std::vector<std::uint8_t>& frame : s->v21_frames)
      hdlc_tx_frame(s->ecm_tx, frame.data(), frame.size());
    s->v21_frames.clear();
  }
  if (type == T30_MODEM_DONE) s->t30_finished = true;
}

void SendHdlc(void* user, const std::uint8_t* msg, int len) {
  Session* s = Of(user);
  // While frames are withheld nothing T.30 wants to say reaches the line; session_run sees the
  // same flag and hangs up as failed.
  if (s->withhold) return;
  if (IsFast(s->want_tx.type) && s->want_tx.hdlc && s->ecm_tx) {
    if (msg && len > 0) {
      hdlc_tx_frame(s->ecm_tx, msg, static_cast<std::size_t>(len));
    } else if (len == 0) {
      // The end mark is set before the framer is told, so an underflow from here on no longer asks
      // T.30 for another frame.
      s->ecm_tx_end = true;
      hdlc_tx_frame(s->ecm_tx, nullptr, 0);
    }
    return;
  }
  // V.21 frames wait in a queue because T.30 may hand them over before the modem has its carrier
  // up. Length 0 marks the end of the carrier, which Advance carries out once the queue is empty.
  if (msg && len > 0) {
    s->v21_frames.emplace_back(msg, msg + len);
  } else if (len == 0) {
    s->v21_end = true;
  } else {
    // Anything else, such as a negative length, cancels the frames not yet written and any pending
    // end.
    s->v21_frames.clear();
    s->v21_end = false;
  }
}

// --- Replies --------------------------------------------------------------

void OnCommandReply(Session* s, Reply reply) {
  s->last_reply = reply;
  switch (s->purpose) {
    case Purpose::Plain:
    case Purpose::Health:
      s->dce = Dce::Idle;
      break;
    case Purpose::Gap:
      // A modem without +FRS/+FTS answers ERROR: it goes on without the gap.
      s->dce = Dce::Idle;
      // Recording silence is what lets StartTx go on to the transmit command; otherwise it would
      // ask for the same gap again and again.
      s->last_on_line = LastOnLine::Silence;
      break;
    case Purpose::Fth:
      if (reply == Reply::Connect) {
        s->dce = Dce::TxHdlc;
        s->last_on_line = LastOnLine::SentV21;
        s->tx_started = Clock::now();
        s->tx_produced = 0;
        // V.21 runs at 300 bit/s; EndTransmission uses the rate to work out how long the modem may
        // need to drain.
        s->tx_bit_rate = 300;
      } else {
        serial_honour_xoff(&s->port, false);
        s->dce = Dce::Idle;
        Fail(s, "the modem answered " + std::string(ReplyName(reply)) + " to " + s->command);
      }
      break;
    case Purpose::Ftm:
      if (reply == Reply::Connect) {
        s->dce = Dce::TxData;
        s->last_on_line = LastOnLine::SentFast;
        s->tx_started = Clock::now();
        s->tx_produced = 0;
        // The source flag must be down for a new page or burst, or Pump would make no data at all.
        s->tx_source_ended = false;
        s->last_write = Clock::now();
      } else {
        serial_honour_xoff(&s->port, false);
        s->dce = Dce::Idle;
        Fail(s, "the modem answered " + std::string(ReplyName(reply)) + " to " + s->command);
      }
      break;
    case Purpose::Answer:
      if (reply == Reply::Connect) {
        // The modem sent the answer tone and holds a V.21 carrier for our
        // first frames: the tone step is done.
        s->answered = true;
        s->dce = Dce::TxHdlc;
        s->last_on_line = LastOnLine::SentV21;
        ++s->owed_step_complete;
      } else {
        s->dce = Dce::Idle;
        Fail(s, "the modem answered " + std::string(ReplyName(reply)) + " to ATA");
      }
      break;
    // Whatever the final reply to ATH0 is, even ERROR, the session is over.
    case Purpose::Hangup:
      s->dce = Dce::Idle;
      s->in_call = false;
      s->finished = true;
      break;
    // Send puts these three in RxWait, so their replies normally go to OnReceiveReply instead.
    case Purpose::Frh:
    case Purpose::Frm:
    case Purpose::Dial:
      s->dce = Dce::Idle;
      break;
  }
}

void CarrierDown(Session* s) {
  if (s->t30 && !s->t30_finished) t30_hdlc_accept(s->t30, nullptr, SIG_STATUS_CARRIER_DOWN, true);
}

void OnReceiveReply(Session* s, Reply reply) {
  if (reply == Reply::Connect) {
    s->receive_errors = 0;
    // Data of an earlier receive and a half-seen DLE must not run into the new one.
    s->rx_bytes.clear();
    s->unstuff = DleUnstuffer{};
    s->deadline = After(kFrameSeconds);
    s->last_input = Clock::now();
    // A +FRM that announced V.21 by the FrhV21 reply falls through to the frame branch below,
    // since its CONNECT brings a V.21 frame and not page data.
    if (s->purpose == Purpose::Frm && !s->v21_switch) {
      s->dce = Dce::RxData;
      s->deadline = After(kDataSilenceSeconds);
      s->last_on_line = LastOnLine::Received;
      if (!s->t30) return;
      if (s->rx_fast_hdlc) {
        hdlc_rx_restart(s->ecm_rx);
        t30_hdlc_accept(s->t30, nullptr, SIG_STATUS_TRAINING_SUCCEEDED, true);
      } else {
        t30_non_ecm_put_bit(s->t30, SIG_STATUS_TRAINING_SUCCEEDED);
      }
      return;
    }
    // V.21: +FRH, a dial answered by a fax machine, or +FRM turned to V.21.
    s->v21_switch = false;
    if (s->purpose == Purpose::Dial) s->dial_connected = true;
    s->dce = Dce::RxHdlc;
    // One V.21 carrier can bring several frames, each fetched by its own +FRH. T.30 hears of the
    // carrier only at the first of them; v21_carrier_on then stays set until a final frame, a lost
    // carrier or an abort.
    if (!s->v21_carrier_on && s->t30) {
      t30_hdlc_accept(s->t30, nullptr, SIG_STATUS_CARRIER_UP, true);
      t30_hdlc_accept(s->t30, nullptr, SIG_STATUS_FRAMING_OK, true);
    }
    s->v21_carrier_on = true;
    return;
  }
  if (s->purpose == Purpose::Dial) {
    // BUSY, NO ANSWER, NO CARRIER, NO DIALTONE, ERROR...: the modem is on
    // hook again.
    s->dial_reply = reply;
    s->dce = Dce::Idle;
    // The empty text leaves the explanation to dial_reply, which keeps the modem's own answer.
    session_hang_up(s, Ending::Done, "");
    return;
  }
  if (reply == Reply::FcError && s->purpose == Purpose::Frm) {
    // The far end sent V.21 where T.30 expected the high-speed carrier (a
    // repeated command, say): fetch that frame; T.30 sorts it out.
    s->v21_detour = true;
    Send(s, "AT+FRH=3", Purpose::Frh, kReceiveGuardSeconds);
    return;
  }
  // NO CARRIER (nothing came), ERROR: T.30's timers decide what next. A
  // modem that keeps refusing to receive is no longer in the call.
  if (reply == Reply::Error && ++s->receive_errors >= 3) {
    s->dce = Dce::Idle;
    LineLost(s, reply);
    return;
  }
  s->dce = Dce::Idle;
  // A modem that refuses at once would otherwise be sent the same command in a tight loop.
  s->rx_retry_at = After(0.2);
  s->v21_detour = false;
  // T.30 was told that a carrier came up and must also hear that it went, or it would go on
  // waiting for the next frame.
  if (s->v21_carrier_on) {
    s->v21_carrier_on = false;
    CarrierDown(s);
  }
}

void OnFrameEnd(Session* s, Reply reply) {
  std::vector<std::uint8_t> frame;
  frame.swap(s->rx_bytes);
  // The modem passes the two FCS bytes on; T.30 takes the frame without.
  if (frame.size() >= 2) frame.resize(frame.size() - 2);
  s->dce = Dce::Idle;
  s->last_on_line = LastOnLine::Received;
  bool good = reply == Reply::Ok;
  bool lost = reply == Reply::NoCarrier;
  // Bit 0x10 of the control byte marks the last frame of a burst: 0x13 has it and 0x03 does not.
  // After 0x03 the carrier is kept as on, and Advance issues +FRH for the next frame. A frame with
  // a bad checksum cannot be trusted to be final.
  bool final_frame = good && frame.size() >= 2 && (frame[1] & 0x10) != 0;
  // A bad frame is passed on too, marked as such, so that T.30 can judge it.
  if (!frame.empty() && s->t30 && !s->t30_finished)
    t30_hdlc_accept(s->t30, frame.data(), static_cast<int>(frame.size()), good);
  if (final_frame || lost) {
    s->v21_carrier_on = false;
    s->v21_detour = false;
    CarrierDown(s);
  }
}

void OnDataEnd(Session* s) {
  s->dce = Dce::Idle;
  s->last_on_line = LastOnLine::Received;
  if (!s->t30 || s->t30_finished) return;
  // The end goes to the same path the data took, ECM frames or plain page bits, as chosen when the
  // receive was started.
  if (s->rx_fast_hdlc) t30_hdlc_accept(s->t30, nullptr, SIG_STATUS_CARRIER_DOWN, true);
  else t30_non_ecm_put_bit(s->t30, SIG_STATUS_CARRIER_DOWN);
}

// Takes one complete line from the modem. Caller ID and RING are dealt with in whatever state the
// modem is; for other lines dce decides what the reply means.
void OnLine(Session* s, const std::string& text) {
  if (text.rfind("AT", 0) == 0) return;  // the modem's echo, before ATE0 took effect
  std::string number;
  if (ParseCallerId(text, &number)) {
    s->caller_id = FarEndText(number);
    s->caller_id_at = Clock::now();
    return;
  }
  Reply reply = ParseReply(text);
  if (reply == Reply::Ring) {
    Clock::time_point now = Clock::now();
    // Rings more than ten seconds apart belong to different calls. A caller ID noted at or before
    // the previous ring is that older call's and is cleared; a later one is kept.
    if (s->rings > 0 && now - s->last_ring > std::chrono::seconds(10)) {
      // A new call: the caller ID, if any, came just before this RING.
      s->rings = 0;
      if (s->caller_id_at <= s->last_ring) s->caller_id.clear();
    }
    ++s->rings;
    s->last_ring = now;
    return;
  }
  switch (s->dce) {
    case Dce::Command:
      // Lines before the final result, such as the code list of AT+FTM=?, are collected for
      // session_command to hand out.
      if (!IsFinal(reply)) s->info.push_back(text);
      else OnCommandReply(s, reply);
      break;
    case Dce::RxWait:
      if (reply == Reply::FrhV21) s->v21_switch = true;
      else if (IsFinal(reply)) OnReceiveReply(s, reply);
      break;
    case Dce::RxHdlcEnd:
      if (IsFinal(reply)) OnFrameEnd(s, reply);
      break;
    case Dce::RxDataEnd:
      if (IsFinal(reply)) OnDataEnd(s);
      break;
    case Dce::TxHdlcSent:
      // CONNECT after a frame means the modem keeps the carrier and wants another, while OK means
      // it has turned the carrier off. Either way the frame is out and T.30 is owed a step, which
      // Advance delivers.
      if (reply == Reply::Connect) {
        s->dce = Dce::TxHdlc;
        ++s->owed_step_complete;
      } else if (reply == Reply::Ok) {
        serial_honour_xoff(&s->port, false);
        s->dce = Dce::Idle;
        s->last_on_line = LastOnLine::SentV21;
        ++s->owed_step_complete;
      } else if (IsFinal(reply)) {
        serial_honour_xoff(&s->port, false);
        s->dce = Dce::Idle;
        LineLost(s, reply);
      }
      break;
    case Dce::TxDrain:
      if (!IsFinal(reply)) break;
      serial_honour_xoff(&s->port, false);
      s->dce = Dce::Idle;
      if (reply == Reply::Ok) {
        // T.30 is told only if it ended the transmission itself; one cut short because it had
        // already moved on owes it nothing.
        if (s->step_complete_on_ok) ++s->owed_step_complete;
      } else if (!s->hanging_up) {
        LineLost(s, reply);
      }
      break;
    case Dce::Aborting:
      // The modem may have connected just before the cancel character reached it. Its data then
      // has to be read as data and dropped up to DLE ETX, or it would be taken for reply lines.
      if (reply == Reply::Connect) s->abort_in_data = true;
      else if (IsFinal(reply)) s->dce = Dce::Idle;
      break;
    case Dce::TxHdlc:
    case Dce::TxData:
      // Mid-transmission, the modem speaks only when the call has gone.
      if (IsFinal(reply)) {
        serial_honour_xoff(&s->port, false);
        s->dce = Dce::Idle;
        LineLost(s, reply);
      }
      break;
    case Dce::Idle:
      // With no command running, an unasked NO CARRIER during a call can only mean that the far
      // end has gone.
      if (reply == Reply::NoCarrier && s->in_call && !s->hanging_up) LineLost(s, reply);
      break;
    default:
      break;
  }
}

// Data from the modem while it sends a frame or page data.
void OnData(Session* s, std::size_t before, bool ended) {
  if (s->dce == Dce::RxHdlc) {
    // Bytes beyond the limit are thrown away, but reading goes on until DLE ETX, so a noisy frame
    // cannot grow without bound.
    if (s->rx_bytes.size() > 2048) s->rx_bytes.resize(2048);  // no T.30 frame is this long
    if (ended) Expect(s, Dce::RxHdlcEnd, kCommandSeconds);
    return;
  }
  if (s->dce == Dce::RxData) {
    std::size_t n = s->rx_bytes.size() - before;
    if (n > 0 && s->t30 && !s->t30_finished) {
      std::uint8_t* data = s->rx_bytes.data() + before;
      if (s->rx_fast_hdlc) {
        // The modem's bytes and the HDLC receiver's have opposite bit order, so ECM data is turned
        // round in place. Plain page data goes to T.30 as it came.
        ReverseBits(data, n);
        hdlc_rx_put(s->ecm_rx, data, static_cast<int>(n));
      } else {
        t30_non_ecm_put_chunk(s->t30, data, static_cast<int>(n));
      }
    }
    // T.30 or the HDLC receiver has had these bytes; keeping them would pile up a whole page in
    // memory.
    s->rx_bytes.clear();
    // Each piece pushes the deadline on, so it limits the silence between pieces and not the
    // length of the page.
    s->deadline = After(kDataSilenceSeconds);
    if (ended) Expect(s, Dce::RxDataEnd, kCommandSeconds);
    return;
  }
  // Aborting: what was still coming is dropped.
  s->rx_bytes.clear();
  if (ended) s->abort_in_data = false;
}

// One read can hold a reply, the data after it and the next reply. The mode is therefore worked
// out anew on each pass, because OnLine and OnData change dce in between.
void OnInput(Session* s, const std::uint8_t* data, std::size_t len) {
  std::size_t i = 0;
  while (i < len) {
    bool data_mode = s->dce == Dce::RxHdlc || s->dce == Dce::RxData || (s->dce == Dce::Aborting && s->abort_in_data);
    if (data_mode) {
      if (s->skip_lf) {
        // The "\n" of the "\r\n" that ended CONNECT is not data.
        s->skip_lf = false;
        if (data[i] == '\n') {
          ++i;
          continue;
        }
      }
      bool ended = false;
      std::size_t before = s->rx_bytes.size();
      // Feed returns how many bytes it used, so what follows DLE ETX in the same buffer is read as
      // reply text on the next pass.
      i += s->unstuff.Feed(data + i, len - i, &s->rx_bytes, &ended);
      OnData(s, before, ended);
      continue;
    }
    std::uint8_t c = data[i++];
    if (c == '\r' || c == '\n') {
      // Empty lines are skipped, which also swallows the second character of a CR LF pair.
      if (!s->line.empty()) {
        std::string text;
        text.swap(s->line);
        OnLine(s, text);
        if (s->dce == Dce::RxHdlc || s->dce == Dce::RxData || (s->dce == Dce::Aborting && s->abort_in_data)) {
          s->unstuff = DleUnstuffer{};
          // Only a CR can be followed by the LF of the same line ending. If the line ended with
          // LF, the next byte is already data, even if it is 0x0A.
          s->skip_lf = c == '\r';
        }
      }
      continue;
    }
    if (c < 0x20 || c > 0x7E) continue;  // XON/XOFF the driver let through, line noise
    // An overlong line is cut at 256 characters and still handled when its end comes.
    if (s->line.size() < 256) s->line.push_back(static_cast<char>(c));
  }
}

// --- Moving the modem to what T.30 wants ----------------------------------

void Abort(Session* s) {
  serial_honour_xoff(&s->port, false);
  // Taken before Expect changes dce: it tells OnInput whether the modem is still in the middle of
  // data or will speak in lines.
  s->abort_in_data = s->dce == Dce::RxHdlc || s->dce == Dce::RxData;
  s->rx_bytes.clear();
  s->unstuff = DleUnstuffer{};
  // T.30 is not told of this carrier's end, since it asked for something else or its receive ran
  // out of time.
  s->v21_carrier_on = false;
  s->v21_detour = false;
  s->v21_switch = false;
  Queue(s, &kCan, 1);
  Expect(s, Dce::Aborting, kAbortSeconds);
}

// Issues one command per call. After a received frame the first call sends +FRS=7 (70 ms of
// silence); its reply sets last_on_line to Silence, and Advance calls again to send +FTH or +FTM.
// The return value is true throughout: something was started, or the call was failed.
bool StartTx(Session* s) {
  const T30Want& tx = s->want_tx;
  bool fast = IsFast(tx.type);
  // The silence T.30 wants before a transmission: after the far end's
  // signal, and between our V.21 and high-speed carriers.
  if (s->last_on_line == LastOnLine::Received) {
    Send(s, "AT+FRS=7", Purpose::Gap, kCommandSeconds);
    return true;
  }
  if ((fast && s->last_on_line == LastOnLine::SentV21) || (!fast && s->last_on_line == LastOnLine::SentFast)) {
    Send(s, "AT+FTS=8", Purpose::Gap, kCommandSeconds);
    return true;
  }
  if (!fast) {
    // Flow control goes on before the command, so that an XOFF is obeyed from the first data byte.
    serial_honour_xoff(&s->port, true);
    Send(s, "AT+FTH=3", Purpose::Fth, kCommandSeconds);
    return true;
  }
  int code = ModulationCode(tx.type, tx.bit_rate, tx.short_train);
  // A negative code means there is no Class 1 number for this modulation; the list check keeps a
  // command the modem did not offer from being sent.
  if (code < 0 || !Listed(s->ftm_codes, code)) {
    Fail(s, "T.30 chose a modulation the modem does not list for AT+FTM=? (" + std::to_string(tx.bit_rate) +
                " bit/s)");
    return true;
  }
  s->tx_code = code;
  s->tx_bit_rate = tx.bit_rate;
  s->tx_fast_hdlc = tx.hdlc;
  s->last_image_code = code;
  serial_honour_xoff(&s->port, true);
  Send(s, "AT+FTM=" + std::to_string(code), Purpose::Ftm, kCommandSeconds);
  return true;
}

bool StartRx(Session* s) {
  const T30Want& rx = s->want_rx;
  serial_honour_xoff(&s->port, false);
  s->v21_switch = false;
  if (rx.type == T30_MODEM_V21) {
    Send(s, "AT+FRH=3", Purpose::Frh, kReceiveGuardSeconds);
    return true;
  }
  int code = ModulationCode(rx.type, rx.bit_rate, rx.short_train);
  if (code < 0 || !Listed(s->frm_codes, code)) {
    Fail(s, "T.30 chose a modulation the modem does not list for AT+FRM=? (" + std::to_string(rx.bit_rate) +
                " bit/s)");
    return true;
  }
  s->rx_code = code;
  s->rx_fast_hdlc = rx.hdlc;
  s->last_image_code = code;
  Send(s, "AT+FRM=" + std::to_string(code), Purpose::Frm, kReceiveGuardSeconds);
  return true;
}

// True while the running receive is still what T.30 wants.
bool ReceiveWanted(const Session* s) {
  const T30Want& rx = s->want_rx;
  const T30Want& tx = s->want_tx;
  if (tx.type == T30_MODEM_V21 || IsFast(tx.type) || tx.type == T30_MODEM_PAUSE) return false;
  if (s->purpose == Purpose::Dial) return rx.type == T30_MODEM_V21;
  // During a detour T.30 still asks for the fast carrier while +FRH fetches the V.21 frame, and
  // that must not count as a change of mind.
  if (s->purpose == Purpose::Frh) return rx.type == T30_MODEM_V21 || (IsFast(rx.type) && s->v21_detour);
  if (s->purpose == Purpose::Frm)
    return IsFast(rx.type) && rx.hdlc == s->rx_fast_hdlc &&
           ModulationCode(rx.type, rx.bit_rate, rx.short_train) == s->rx_code;
  return false;
}

void EndTransmission(Session* s, bool tell_t30) {
  QueueDleEtx(s);
  s->step_complete_on_ok = tell_t30;
  // The modem's reply comes once all it was given has gone out at the
  // line's rate; the buffers on the way (the tty's, the modem's) may hold
  // much of it still.
  Expect(s, Dce::TxDrain, kFrameSeconds);
  if (s->tx_bit_rate > 0 && s->dce == Dce::TxDrain) {
    double bytes = static_cast<double>(s->tx_produced + Unsent(s));
    // The limit runs from the start of the transmission. For 180000 bytes at 14400 bit/s the line
    // needs 100 s; a quarter more plus 10 s gives 135 s. The later of this and the plain frame
    // deadline is used.
    auto line_time = std::chrono::duration<double>(bytes * 8 / s->tx_bit_rate * 1.25 + kFrameSeconds);
    s->deadline = std::max(s->deadline, s->tx_started + std::chrono::duration_cast<Clock::duration>(line_time));
  }
}

// More page data (or ECM frames) for the running +FTM.
bool Pump(Session* s) {
  // False tells Reconcile that there is nothing to do until Flush has made room.
  if (s->tx_source_ended || Unsent(s) >= kOutputLowWater) return false;
  std::size_t want = kChunk;
  if (s->settings.flow == ModemFlow::None && s->tx_bit_rate > 0) {
    // Nothing holds us back but the line's own rate: half a second ahead of it.
    double elapsed = std::chrono::duration<double>(Clock::now() - s->tx_started).count();
    // At 14400 bit/s with no time elapsed this allows 0.5 * 14400 / 8 + 256 = 1156 bytes. After
    // two full chunks of 512, a third would be cut to 1156 - 1024 + 1 = 133.
    double allowed = (elapsed + 0.5) * s->tx_bit_rate / 8 + 256;
    if (static_cast<double>(s->tx_produced) >= allowed) return false;
    want = std::min<std::size_t>(want, static_cast<std::size_t>(allowed - static_cast<double>(s->tx_produced)) + 1);
  }
  std::uint8_t buffer[kChunk];
  int n = 0;
  bool ended = false;
  if (!s->tx_fast_hdlc) {
    n = t30_non_ecm_get_chunk(s->t30, buffer, static_cast<int>(want));
    if (n < 0) n = 0;
    // A chunk shorter than asked for is the sign that the page has ended.
    ended = n < static_cast<int>(want);
  } else {
    while (n < static_cast<int>(want)) {
      int byte = hdlc_tx_get_byte(s->ecm_tx);
      // A value outside a byte is the framer's signal that the burst is over, not data.
      if (byte < 0 || byte > 0xFF) {
        ended = true;
        break;
      }
      buffer[n++] = ReverseBits(static_cast<std::uint8_t>(byte));
    }
  }
  // Counted before stuffing, because the doubled DLEs go only as far as the modem and take no time
  // on the line.
  s->tx_produced += static_cast<std::uint64_t>(n);
  std::vector<std::uint8_t> stuffed;
  DleStuff(buffer, static_cast<std::size_t>(n), &stuffed);
  Queue(s, stuffed.data(), stuffed.size());
  if (ended) {
    // The state is TxDrain after this, so Pump is not called again for this page; T.30 gets its
    // step complete when the modem answers OK.
    s->tx_source_ended = true;
    EndTransmission(s, true);
  }
  return true;
}

void WriteFrame(Session* s) {
  std::vector<std::uint8_t> frame = std::move(s->v21_frames.front());
  s->v21_frames.pop_front();
  std::vector<std::uint8_t> stuffed;
  DleStuff(frame.data(), frame.size(), &stuffed);
  Queue(s, stuffed.data(), stuffed.size());
  QueueDleEtx(s);
  // One frame at a time: the next waits until the modem answers this one with CONNECT.
  Expect(s, Dce::TxHdlcSent, kFrameSeconds);
}

bool AdvanceHangUp(Session* s) {
  switch (s->dce) {
    case Dce::Idle:
      // ATH0 goes out once. If the session is Idle again without its reply having finished it,
      // there is nothing left to try.
      if (!s->hangup_sent) {
        s->hangup_sent = true;
        Send(s, "ATH0", Purpose::Hangup, kCommandSeconds);
        return true;
      }
      s->finished = true;
      return false;
    case Dce::RxWait:
    case Dce::RxHdlc:
    case Dce::RxData:
      Abort(s);
      return true;
    case Dce::TxHdlc:
    case Dce::TxData:
    case Dce::TxHdlcSent:
    case Dce::TxDrain:
      // What we have not sent yet is dropped, and DTR too, which hangs the
      // modem up now rather than when its buffer has drained.
      s->out.clear();
      s->out_pos = 0;
      serial_discard_output(&s->port);
      serial_honour_xoff(&s->port, false);
      // After discarding the queue, DLE ETX is written directly and only once, since this is a
      // last attempt to end the data before DTR drops. Clearing out afterwards keeps it from being
      // sent again.
      QueueDleEtx(s);
      serial_write(&s->port, s->out.data(), s->out.size());
      s->out.clear();
      serial_drop_dtr(&s->port);
      s->abort_in_data = false;
      Expect(s, Dce::Aborting, kAbortSeconds);
      return true;
    default:
      return false;  // a reply is due; its deadline covers it
  }
}

// Takes at most one step towards what T.30 wants and returns true if it did, so that Reconcile
// looks again at the changed state. False means that it is the modem's, the clock's or T.30's
// turn.
bool Advance(Session* s) {
  if (s->finished) return false;
  // Owed steps go first because T.30 may answer one by changing want_tx or queueing frames, which
  // the choices below depend on. The count drops before the call, so the step is not delivered
  // twice.
  if (s->owed_step_complete > 0 && s->t30 && !s->t30_finished && !s->hanging_up) {
    --s->owed_step_complete;
    t30_front_end_status(s->t30, T30_FRONT_END_SEND_STEP_COMPLETE);
    return true;
  }
  if (s->hanging_up) return AdvanceHangUp(s);
  if (!s->t30) return false;
  if (s->t30_finished) {
    session_hang_up(s, Ending::Done, "");
    return true;
  }
  const T30Want& tx = s->want_tx;
  const T30Want& rx = s->want_rx;
  Clock::time_point now = Clock::now();
  switch (s->dce) {
    case Dce::Idle:
      if (tx.type == T30_MODEM_V21) {
        // The carrier is not raised until there is a frame to send on it.
        if (!s->v21_frames.empty()) return StartTx(s);
        if (s->v21_end) {
          // T.30 ends a carrier the modem has already turned off.
          s->v21_end = false;
          ++s->owed_step_complete;
          return true;
        }
        return false;
      }
      if (IsFast(tx.type)) return StartTx(s);
      if (tx.type == T30_MODEM_PAUSE) {
        if (!s->tx_pause_running) {
          s->tx_pause_running = true;
          s->tx_pause_until = After(s->tx_pause_ms / 1000.0);
        }
        if (now < s->tx_pause_until) return false;
        s->tx_pause_running = false;
        // The wish is cleared before the step is owed, or the next pass would start the same pause
        // again. T.30 names what follows once it gets the step.
        s->want_tx.type = T30_MODEM_NONE;
        ++s->owed_step_complete;
        return true;
      }
      if ((rx.type == T30_MODEM_V21 || IsFast(rx.type)) && now >= s->rx_retry_at) return StartRx(s);
      return false;
    case Dce::RxWait:
    case Dce::RxHdlc:
    case Dce::RxData:
      if (ReceiveWanted(s)) return false;
      Abort(s);
      return true;
    case Dce::TxHdlc:
      if (!s->v21_frames.empty()) {
        WriteFrame(s);
        return true;
      }
      if (s->v21_end || tx.type != T30_MODEM_V21) {
        // T.30 gets a step complete only when it ended the carrier itself. If it merely moved on
        // to another signal, the carrier is closed without one.
        bool told = s->v21_end;
        s->v21_end = false;
        EndTransmission(s, told);
        return true;
      }
      return false;
    case Dce::TxData:
      // T.30 has changed its mind in mid-page, so the modem must be brought out of data mode
      // before anything else can start.
      if (!(IsFast(tx.type) && tx.hdlc == s->tx_fast_hdlc)) {
        EndTransmission(s, false);
        return true;
      }
      return Pump(s);
    default:
      return false;
  }
}

void Reconcile(Session* s) {
  // The bound returns control to the I/O loop even if steps keep leading to further steps; the
  // rest follows in the next round.
  for (int round = 0; round < 64 && Advance(s); ++round) {
  }
}

void OnTimeout(Session* s) {
  if (s->dce == Dce::Command && s->purpose == Purpose::Plain) {
    // A command run by session_command: its caller decides.
    s->dce = Dce::Idle;
    s->plain_timed_out = true;
    return;
  }
  switch (s->dce) {
    case Dce::RxWait:
      if (s->hanging_up) break;
      // A receive that ran out of time is cancelled and not treated as a dead modem. Only if the
      // cancel goes unanswered as well does the session end as silent.
      Abort(s);
      return;
    case Dce::RxHdlc:
    case Dce::RxData:
      Abort(s);
      return;
    case Dce::Aborting:
      if (s->hanging_up) {
        // After DTR dropped, a modem may say nothing: ATH0 follows anyway.
        s->dce = Dce::Idle;
        return;
      }
      break;
    default:
      break;
  }
  GoneSilent(s, "the modem stopped answering (no reply to " + (s->command.empty() ? std::string("its data") : s->command) +
                    ")");
}

bool Flush(Session* s) {
  while (Unsent(s) > 0) {
    long n = serial_write(&s->port, s->out.data() + s->out_pos, Unsent(s));
    if (n < 0) return false;
    if (n == 0) break;  // flow control: the rest waits
    // The driver may take part of the data; the loop goes on from there until all is sent or it
    // takes nothing.
    s->out_pos += static_cast<std::size_t>(n);
    s->last_write = Clock::now();
  }
  if (s->out_pos == s->out.size()) {
    s->out.clear();
    // Sent bytes are cut from the front only in large pieces, because each cut moves all that
    // remains.
    s->out_pos = 0;
  } else if (s->out_pos > 65536) {
    s->out.erase(s->out.begin(), s->out.begin() + static_cast<std::ptrdiff_t>(s->out_pos));
    s->out_pos = 0;
  }
  return true;
}

void DeviceFailed(Session* s) { GoneSilent(s, "the modem's device " + s->settings.device + " failed"); }

// One round of I/O: waits up to wait_ms for the modem.
void Serve(Session* s, int wait_ms) {
  // Both flags start false and writing is asked for only with output waiting; an idle line is
  // nearly always writable and would end the wait at once.
  bool readable = false, writable = false;
  bool pending = Unsent(s) > 0;
  if (!serial_wait(&s->port, pending, wait_ms, &readable, &writable)) {
    DeviceFailed(s);
    return;
  }
  if (pending && writable && !Flush(s)) {
    DeviceFailed(s);
    return;
  }
  if (readable) {
    std::uint8_t buffer[4096];
    long n = serial_read(&s->port, buffer, sizeof buffer);
    if (n < 0) {
      DeviceFailed(s);
      return;
    }
    if (n > 0) {
      s->last_input = Clock::now();
      OnInput(s, buffer, static_cast<std::size_t>(n));
    }
  }
  Clock::time_point now = Clock::now();
  // Flow control may hold output back for a while, but a port that takes no byte for this long
  // will not recover by itself.
  if (Unsent(s) > 0 && now - s->last_write > std::chrono::seconds(static_cast<int>(kWriteStallSeconds))) {
    GoneSilent(s, "the modem took no data for " + std::to_string(static_cast<int>(kWriteStallSeconds)) + " s");
    return;
  }
  // With nothing waiting the stall clock is kept at the present, so it starts when output is first
  // left over.
  if (Unsent(s) == 0) s->last_write = now;
  if (s->t30 && !s->t30_finished) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - s->t30_clock).count();
    // T.30's clock counts 8000 samples a second, or 125 microseconds each: 20100 microseconds give
    // 160 samples, the clock moves on by 20000 and the other 100 count in the next round, so no
    // time is lost to rounding.
    int samples = static_cast<int>(micros / 125);
    if (samples > 0) {
      s->t30_clock += std::chrono::microseconds(static_cast<std::int64_t>(samples) * 125);
      t30_timer_update(s->t30, samples);
    }
  }
  // In the states left out no reply is due, so an old deadline must not fire there.
  bool waiting = s->dce != Dce::Idle && s->dce != Dce::TxHdlc && s->dce != Dce::TxData && s->dce != Dce::Closed;
  if (waiting && now > s->deadline && !s->finished) OnTimeout(s);
}

}  // namespace

// --- The face of the session ----------------------------------------------

Reply session_command(Session* s, const std::string& command, double timeout_seconds, bool* timed_out,
                      std::vector<std::string>* info) {
  *timed_out = false;
  s->plain_timed_out = false;
  Send(s, command, Purpose::Plain, timeout_seconds);
  // Blocks until the final reply, a timeout, a stop request or a failed device. The last three
  // return Info with *timed_out set, so look at that flag before the reply.
  while (s->dce == Dce::Command && !s->finished) {
    if (s->control && s->control->StopRequested()) {
      s->dce = Dce::Idle;
      *timed_out = true;
      return Reply::Info;
    }
    Serve(s, 20);
  }
  if (s->finished || s->plain_timed_out) {
    *timed_out = true;
    return Reply::Info;
  }
  if (info) *info = s->info;
  return s->last_reply;
}

bool session_open(Session* s, const ModemSettings& settings, CallControl* control, std::string* error, bool* silent) {
  *silent = false;
  s->settings = settings;
  s->control = control;
  // The lock comes before the device is touched, so that the settings of a port in use by another
  // holder are left alone.
  if (!modem_lock_take(&s->lock, settings.device, settings.lock_dir, error)) return false;
  if (!serial_open(&s->port, settings.device, settings.speed, settings.flow, error)) {
    *silent = true;
    modem_lock_release(&s->lock);
    return false;
  }
  s->dce = Dce::Idle;
  s->last_write = Clock::now();
  bool timed_out = false;
  // The first AT may meet a modem still busy with what came before.
  for (int attempt = 0; attempt < 3; ++attempt) {
    session_command(s, "AT", 1.5, &timed_out);
    // A dead device ends the attempts early; a mere timeout is tried again.
    if (!timed_out || s->finished) break;
  }
  // From here on a failure leaves the port open and the lock held; session_close gives both back.
  if (timed_out || s->finished) {
    *silent = !(control && control->StopRequested());
    *error = s->finished ? s->ending_text : "the modem on " + settings.device + " does not answer AT";
    return false;
  }
  // With must false a refusal is accepted, but a missing reply still fails the open.
  auto run = [&](const std::string& command, bool must, std::vector<std::string>* info) {
    Reply r = session_command(s, command, kCommandSeconds, &timed_out, info);
    if (timed_out) {
      *silent = !(control && control->StopRequested());
      *error = "the modem on " + settings.device + " gave no reply to " + command;
      return false;
    }
    if (must && r != Reply::Ok) {
      *error = "the modem on " + settings.device + " answered " + ReplyName(r) + " to " + command;
      return false;
    }
    return true;
  };
  std::vector<std::string> info;
  if (!run("ATE0V1Q0", true, nullptr)) return false;
  if (!run("AT+FCLASS=?", true, &info)) return false;
  std::string classes;
  // The answer may be spread over several lines; they are joined for the parser and for the error
  // text.
  for (const std::string& line : info) classes += (classes.empty() ? "" : " ") + line;
  std::vector<int> class_list = ParseCodeList(classes);
  if (!Listed(class_list, 1)) {
    *error = "the modem on " + settings.device + " has no fax Class 1 (AT+FCLASS=? answered \"" + classes + "\")";
    return false;
  }
  if (!run("AT+FCLASS=1", true, nullptr)) return false;
  if (!run("ATS0=0", false, nullptr)) return false;
  const char* flow = settings.flow == ModemFlow::Rts ? "AT+IFC=2,2" : settings.flow == ModemFlow::Xon ? "AT+IFC=1,1"
                                                                                                        : "AT+IFC=0,0";
  if (!run(flow, false, nullptr)) return false;  // a modem without +IFC keeps its own setting
  // The configured commands come after the built-in setup and can therefore override it, flow
  // control included.
  for (const std::string& command : settings.init)
    if (!run(command, true, nullptr)) return false;
  auto list = [&](const char* command, std::vector<int>* codes) {
    if (!run(command, true, &info)) return false;
    std::string text;
    // The comma keeps the last number of one line from running into the first of the next.
    for (const std::string& line : info) text += line + ",";
    *codes = ParseCodeList(text);
    return true;
  };
  if (!list("AT+FTM=?", &s->ftm_codes) || !list("AT+FRM=?", &s->frm_codes)) return false;
  return true;
}

void session_close(Session* s) {
  if (s->t30) t30_free(s->t30);
  if (s->ecm_tx) hdlc_tx_free(s->ecm_tx);
  if (s->ecm_rx) hdlc_rx_free(s->ecm_rx);
  s->t30 = nullptr;
  s->ecm_tx = nullptr;
  s->ecm_rx = nullptr;
  // The port is closed before the lock is released, so the next holder does not find it still in
  // use. The null checks make this usable after a partly failed start as well.
  serial_close(&s->port);
  modem_lock_release(&s->lock);
  s->dce = Dce::Closed;
}

bool session_start_t30(Session* s, bool calling) {
  s->want_rx = T30Want{};
  s->want_tx = T30Want{};
  s->t30_finished = false;
  s->ecm_tx = hdlc_tx_init(nullptr, false, 2, false, EcmUnderflow, s);
  s->ecm_rx = hdlc_rx_init(nullptr, false, true, 5, EcmFrame, s);
  // What was created before a failure here stays in the session and is freed by session_close.
  if (!s->ecm_tx || !s->ecm_rx) return false;
  s->t30 = t30_init(nullptr, calling, SetRxType, s, SetTxType, s, SendHdlc, s);
  if (!s->t30) return false;
  s->t30_clock = Clock::now();
  // SpanDSP's own account of the T.30 session, on stderr, for looking into
  // a call that went wrong.
  if (std::getenv("TORMALIN_MODEM_T30_LOG"))
    span_log_set_level(t30_get_logging_state(s->t30), static_cast<int>(SPAN_LOG_SHOW_PROTOCOL) | static_cast<int>(SPAN_LOG_FLOW));
  // A caller mainly sends pages and an answerer receives them, so the offer is built from the
  // transmit or the receive list. The configured mask can only narrow it, and with nothing left
  // there is no call to start.
  int modems = SupportedModems(calling ? s->ftm_codes : s->frm_codes);
  if (s->settings.modulations) modems &= s->settings.modulations;
  if (!modems) return false;
  s->offer.modems = modems;
  s->offer.ecm = s->settings.ecm;
  t30::SetLocalOffer(s->t30, s->offer);
  return true;
}

void session_dial(Session* s, const std::string& dial_string) {
  s->in_call = true;
  serial_honour_xoff(&s->port, false);
  // Dialling counts as a receive: the CONNECT that ends it brings the first V.21 frame of the
  // called fax.
  Send(s, "ATD" + dial_string, Purpose::Dial, kDialSeconds);
}

void session_answer(Session* s) {
  s->in_call = true;
  // Answering leads straight into sending our V.21 frames, so XOFF is honoured from the start.
  serial_honour_xoff(&s->port, true);
  Send(s, "ATA", Purpose::Answer, kAnswerSeconds);
}

void session_ping(Session* s) {
  // The health check is sent only when no reply is due. Unlike a Plain command, one left
  // unanswered ends the session as silent.
  if (s->dce == Dce::Idle && !s->finished) Send(s, "AT", Purpose::Health, kCommandSeconds);
}

// Drives the call for about max_ms and returns true while it is still going on, so the caller
// calls it again. Wishes are settled before each wait, which lets freshly queued bytes go out in
// that same round.
bool session_run(Session* s, int max_ms) {
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(max_ms);
  for (;;) {
    if (s->finished || s->dce == Dce::Closed) return false;
    if (s->control && !s->hanging_up && s->control->StopRequested()) session_hang_up(s, Ending::Stopped, "");
    if (s->withhold && !s->hanging_up)
      session_hang_up(s, Ending::Failed, "the caller's last page was not confirmed: the fax cannot be filed");
    Reconcile(s);
    if (s->finished) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // Waits are cut to 20 ms so that stop requests, T.30's timers and paced output are looked
    // after while the modem is quiet.
    Serve(s, static_cast<int>(std::clamp<long long>(left, 0, 20)));
    if (Clock::now() >= end) {
      // The last round's input may have changed what is wanted, so it is acted on now and not at
      // the next call.
      Reconcile(s);
      return !s->finished;
    }
  }
}

void session_hang_up(Session* s, Ending why, const std::string& text) {
  // Only starts the hang-up, and a second call changes nothing. Later Advance calls bring the
  // modem back to Idle and send ATH0, so session_run must go on being called until it returns
  // false.
  if (s->hanging_up) return;
  s->hanging_up = true;
  if (s->ending == Ending::None) {
    s->ending = why;
    s->ending_text = text;
  }
  Terminate(s);
}

T30Figures session_figures(Session* s) {
  T30Figures f;
  // The figures live in the T.30 engine: read them before session_close, after which only the
  // defaults come back.
  if (!s->t30) return f;
  t30_stats_t st;
  t30_get_transfer_statistics(s->t30, &st);
  f.pages_tx = st.pages_tx;
  f.pages_rx = st.pages_rx;
  f.bit_rate = st.bit_rate;
  f.ecm = st.error_correcting_mode != 0;
  const char* far = t30_get_rx_ident(s->t30);
  f.remote_id = FarEndText(far ? far : "", kFarEndIdentMax);
  return f;
}

}  // namespace tormalin::faxd::modem
