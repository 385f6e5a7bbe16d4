// The line between our sender and the far end, and what the network file
// puts at that end (faxd/line/network.h): a number not in service, a dead line,
// the exchange's busy tone, ringing that nobody answers, an answer by
// silence, or an answer by the virtual fax machine (receiving_machine.h),
// which may take standard resolution only, refuse to receive, hang up
// after some page, lose the call in page 1 while ECM is on
// (drops-with-ecm), or train at no rate above its own (trains-at-most: on
// T.38 the faster modems' data is lost on the way, on audio the sender goes
// unheard once the machine took a DCS above the rate, and T.30 ends the
// session as a failed training); or a network that cannot take the call
// (outage).
// This is the one place the far end's behaviour is read; the call asks the
// model, not the behaviour.
//
// Line time is counted in samples (8000 a second) by the call.
//
// A fax machine at the far end can be reached over T.38 packets instead of
// audio (faxd/t30/terminal.h); everything else at the far end is a tone or
// silence, which only audio carries, so those calls stay on audio.
//
// State record in SpanDSP's shape, on the call's thread.
#pragma once

#include <cstdint>

#include "faxd/line/line_call.h"
#include "faxd/t30/receiving_machine.h"

struct tone_gen_state_s;
struct tone_gen_descriptor_s;

namespace tormalin::t30 {

struct LineModelParams {
  faxd::FarEnd far_end;
  std::int64_t answer_at = 0;   // samples of ringing before an answering far end picks up
  std::int64_t ring_limit = 0;  // samples of unanswered ringing before the sender gives up
  MachineParams machine;        // the answering fax machine; fine and receives come from the far end
  PacketWire* packets_to_sender = nullptr;  // T.38 asked for: the machine's wire to the sender
};

struct LineModel {
  // What the far end does, as the call needs to know it.
  bool not_in_service = false;  // the exchange says so before any audio
  bool network_down = false;    // the network cannot take the call now (outage), before any audio
  bool dead_line = false;       // no dial tone: nothing is dialled
  bool rings_out = false;       // rings until ring_limit, unanswered
  bool answers = false;         // picks up at answer_at
  bool fax_machine = false;     // what picks up is a fax machine (else silence)
  bool packets = false;         // the call goes over T.38 (a fax machine, and T.38 was asked for)
  unsigned hangs_up_after = 0;  // pages the machine confirms before it hangs up; 0 = it does not
  bool drops_with_ecm = false;  // the call drops in page 1 when the machine receives with ECM
  unsigned trains_at_most = 0;  // bit/s: faster page modulations do not get through; 0: every one does
  std::int64_t drop_at = -1;    // line time the call drops at (-1: it does not)
  std::int64_t answer_at = 0, ring_limit = 0;
  MachineParams machine_params;

  tone_gen_descriptor_s* busy_tone_desc = nullptr;
  tone_gen_state_s* busy_tone = nullptr;
  bool answered = false;
  bool has_machine = false;
  ReceivingMachine machine;
  std::int64_t sender_done_at = -1;  // line time the sender was done and the machine not
};

// False when a tone or terminal could not be set up (then release it).
bool line_model_init(LineModel* line, const LineModelParams& params);
// One block at line time `now`: the sender's audio in, the far end's out.
void line_model_step(LineModel* line, std::int64_t now, std::int16_t* from_sender, std::int16_t* to_sender,
                     int samples);
// On T.38, `samples` of line time from `now`: the machine answers in time
// and is ticked.
void line_model_tick(LineModel* line, std::int64_t now, int samples);
// On T.38, what the line does to the sender's packets before they arrive:
// on a trains-at-most line every packet of page-modem data faster than its
// rate is lost (training, and pages, above it fail).
void line_model_carry(LineModel* line, PacketWire* wire);
// On T.38, where the sender's packets arrive: the machine's terminal while
// it is on the line, else null (they are lost).
t38_terminal_state_s* line_model_packet_sink(LineModel* line);
// Page `page` begins at line time `now` (the sender's training was
// confirmed, or the page before it).
void line_model_page_begins(LineModel* line, std::int64_t now, int page);
// The sender confirmed `pages` with more to come: does the far end hang up?
bool line_model_hangs_up(const LineModel* line, int pages);
void line_model_hang_up(LineModel* line);
// The sender is done at line time `now`: has the far end had its last word?
bool line_model_far_end_done(LineModel* line, std::int64_t now);
// Frees the far end; its machine files what it received (the fax's path,
// or "" when none was kept).
std::string line_model_release(LineModel* line);

}  // namespace tormalin::t30
