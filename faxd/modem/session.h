// A Class 1 session on one modem: the AT conversation (commands and their
// final result codes, DLE-framed data in both directions) and, during a
// call, SpanDSP's T.30 engine driven through its transport hooks. Inside
// the modem line only; modem.h is the face.
//
// T.30 says what it wants through its handlers (set_rx_type, set_tx_type,
// send_hdlc) and hears back through t30_hdlc_accept, t30_non_ecm_put_chunk,
// t30_non_ecm_get_chunk and t30_front_end_status. The session keeps what
// T.30 wants and what the modem is doing apart, and moves the modem towards
// the former one command at a time:
//   V.21 frames out:  AT+FTH=3, CONNECT, each frame DLE-stuffed and ended
//                     with DLE ETX; CONNECT after a frame that is not the
//                     last, OK once the last is out and the carrier is off.
//   V.21 frames in:   AT+FRH=3, CONNECT, the frame with its two FCS bytes,
//                     DLE ETX, OK (FCS good) or ERROR; again for the next
//                     frame until one carries the final-frame bit.
//   training check,   AT+FTM=n / AT+FRM=n, CONNECT, the data, DLE ETX, then
//   non-ECM pages:    OK (sent) or NO CARRIER (the far carrier ended).
//   ECM pages:        the same, carrying SpanDSP's HDLC bit stream
//                     (hdlc_tx / hdlc_rx), bytes bit-reversed on the way.
//   silences:         AT+FRS=7 before sending after receiving, AT+FTS=8
//                     between a V.21 and a high-speed transmission, so the
//                     far end hears the 75 ms gap T.30 asks for.
// A receive that T.30 gives up on (one of its timers ran out) is ended by
// sending the modem one character; the modem answers OK.
//
// Time: T.30's timers get the monotonic clock's progress; nothing here is
// paced by the service's line speed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "faxd/line/line_call.h"
#include "faxd/modem/class1.h"
#include "faxd/modem/lock.h"
#include "faxd/modem/modem.h"
#include "faxd/t30/local_offer.h"
#include "faxd/modem/serial.h"

struct t30_state_s;
struct hdlc_tx_state_s;
struct hdlc_rx_state_s;

namespace tormalin::faxd::modem {

using Clock = std::chrono::steady_clock;

// What one transport direction of T.30 asks for.
struct T30Want {
  int type = 0;  // T30_MODEM_*
  int bit_rate = 0;
  bool short_train = false;
  bool hdlc = false;
};

// What the modem is doing.
enum class Dce {
  Closed,
  Idle,        // command state, nothing outstanding
  Command,     // a command is out; awaiting its final result
  RxWait,      // +FRH/+FRM/ATD out: awaiting CONNECT
  RxHdlc,      // receiving a frame
  RxHdlcEnd,   // the frame ended (DLE ETX): awaiting OK or ERROR
  RxData,      // receiving high-speed data
  RxDataEnd,   // the data ended (DLE ETX): awaiting NO CARRIER
  TxHdlc,      // +FTH CONNECT: the modem takes the next frame
  TxHdlcSent,  // a frame went out: awaiting CONNECT (more) or OK (carrier off)
  TxData,      // +FTM CONNECT: sending data
  TxDrain,     // DLE ETX sent: awaiting OK
  Aborting,    // a character went out to end a receive: awaiting the result
};

// Why a command is out.
enum class Purpose { Plain, Gap, Fth, Ftm, Frh, Frm, Dial, Answer, Hangup, Health };

// The last thing on the line, for the silence before the next transmission.
enum class LastOnLine { Nothing, Received, SentV21, SentFast, Silence };

enum class Ending { None, Done, Silent, Failed, Stopped };

struct Session {
  ModemSettings settings;
  CallControl* control = nullptr;
  SerialPort port;
  ModemLock lock;
  std::vector<int> ftm_codes, frm_codes;  // what the modem lists
  t30::LocalOffer offer;                  // what T.30 offers (faxd/t30/local_offer.h)
  unsigned rings = 0;                     // RINGs seen since the count was last reset
  Clock::time_point last_ring{};
  std::string caller_id;                  // from the modem's caller ID line, if it gave one
  Clock::time_point caller_id_at{};

  // The conversation.
  Dce dce = Dce::Closed;
  Purpose purpose = Purpose::Plain;
  std::string command;              // the outstanding command, for messages
  Clock::time_point deadline{};     // when the outstanding wait gives up
  Clock::time_point last_input{};
  std::vector<std::string> info;    // information lines of the outstanding command
  Reply last_reply = Reply::Info;   // the final reply to the last plain command
  bool plain_timed_out = false;     // ... or none came in time
  std::string line;                 // a line from the modem, as it arrives
  std::vector<std::uint8_t> out;    // bytes not yet taken by the port
  std::size_t out_pos = 0;
  DleUnstuffer unstuff;
  bool skip_lf = false;             // CONNECT ended with "\r": its "\n" may lead the data
  std::vector<std::uint8_t> rx_bytes;  // a frame, or data, as it arrives
  bool abort_in_data = false;       // Aborting: the modem was sending data
  LastOnLine last_on_line = LastOnLine::Nothing;
  int receive_errors = 0;           // ERRORs to +FRH/+FRM in a row
  Clock::time_point rx_retry_at{};  // a receive that ended without a carrier is retried no sooner
  Clock::time_point last_write{};   // the port last took bytes (or had none to take)

  // T.30, during a call.
  t30_state_s* t30 = nullptr;
  hdlc_tx_state_s* ecm_tx = nullptr;
  hdlc_rx_state_s* ecm_rx = nullptr;
  T30Want want_rx, want_tx;
  int tx_pause_ms = 0;
  bool tx_pause_running = false;
  Clock::time_point tx_pause_until{};
  // Frames T.30 gave for V.21, or before it named the modulation.
  std::deque<std::vector<std::uint8_t>> v21_frames;
  bool v21_end = false;             // T.30 has no more frames for this V.21 carrier
  bool ecm_tx_end = false;          // T.30 has no more frames for this ECM carrier
  bool v21_carrier_on = false;      // the far V.21 carrier goes on after a frame
  bool v21_detour = false;          // +FCERROR: a V.21 frame is fetched in place of the data
  bool v21_switch = false;          // +FRH:3: the modem turned an +FRM into a V.21 receive
  bool rx_fast_hdlc = false;        // the running +FRM carries ECM frames
  bool tx_fast_hdlc = false;        // the running +FTM carries ECM frames
  bool tx_source_ended = false;
  bool step_complete_on_ok = false;
  int owed_step_complete = 0;       // T30_FRONT_END_SEND_STEP_COMPLETE not yet told
  int tx_bit_rate = 0;
  int tx_code = 0;                  // the +FTM code of the running transmission
  int rx_code = 0;                  // the +FRM code of the running receive
  int last_image_code = 0;          // the last high-speed code used for an image or a check
  Clock::time_point tx_started{};
  std::uint64_t tx_produced = 0;    // bytes of data made for the running +FTM
  Clock::time_point t30_clock{};
  bool t30_finished = false;        // T.30 said T30_MODEM_DONE

  // The far end's dial result (ATD), and how the session ended.
  Reply dial_reply = Reply::Info;
  bool dial_connected = false;
  bool answered = false;
  bool hanging_up = false;
  bool hangup_sent = false;
  bool finished = false;            // hung up (or the modem is gone): nothing more to do
  bool silent = false;              // the modem stopped answering, or its device failed
  Ending ending = Ending::None;
  std::string ending_text;
  bool in_call = false;             // off hook: ATD or ATA went out
  // Receiving: the confirmation of the caller's last page is withheld (the
  // fax cannot be filed): no frame of T.30's goes out from here on, and
  // the next session_run hangs up.
  bool withhold = false;
};

// Takes the lock, opens the device and brings the modem into Class 1
// (echo off, verbal results, AT+FCLASS=1, flow control, the extra init
// commands, the modulation lists). false with *error; *silent tells a
// modem that did not answer (or a device that failed) from one that
// refused.
bool session_open(Session* s, const ModemSettings& settings, CallControl* control, std::string* error, bool* silent);
void session_close(Session* s);

// A command run to its end on the caller's thread (the CallControl's stop
// ends the wait early). Returns the final reply, or Info when none came in
// time (*timed_out).
Reply session_command(Session* s, const std::string& command, double timeout_seconds, bool* timed_out,
                      std::vector<std::string>* info = nullptr);

// Sets up T.30 for a call (calling or answering) with this session as its
// transport. false when SpanDSP cannot.
bool session_start_t30(Session* s, bool calling);
// Dials (ATD) or answers (ATA); the replies arrive in session_run.
void session_dial(Session* s, const std::string& dial_string);
void session_answer(Session* s);
// A short AT exchange while idle (the health check of an idle line).
void session_ping(Session* s);
// Serves the modem (and T.30) for up to max_ms. Returns false once the
// session has ended (see s->ending); it has then hung up.
bool session_run(Session* s, int max_ms);
// Ends the call: the running receive or transmission is cut short, then
// ATH0.
void session_hang_up(Session* s, Ending why, const std::string& text);
// SpanDSP's T.30 statistics, for results.
struct T30Figures {
  int pages_tx = 0, pages_rx = 0, bit_rate = 0;
  bool ecm = false;
  std::string remote_id;
};
T30Figures session_figures(Session* s);

}  // namespace tormalin::faxd::modem
