// The virtual fax machine that answers at the far end of a T.30 line: a
// SpanDSP terminal in answering mode that presents the dialled number as
// its identifier and files what it receives as
// <inbox>/<number's digits>/<UTC time>-<job>.tif. The fax is written in
// <inbox>/.receiving/ and filed once the machine is released, as every
// line kind files (faxd/inbox/inbox_filing.h, line "t30", without a
// description): its pictures folder first, then the fax, its record in
// the inbox's index, and the hand-over to faxd/inbox/page_pictures.h for the
// site's pictures, which nobody waits for. Without an inbox the machine
// receives and forgets.
//
// On audio it is fed blocks of samples; on T.38 it is ticked and its
// packets go onto the wire it was given (faxd/t30/terminal.h).
//
// State record in SpanDSP's shape, on the call's thread.
#pragma once

#include <cstdint>
#include <string>

#include "faxd/line/line_call.h"
#include "faxd/t30/terminal.h"

struct fax_state_s;
struct t30_state_s;
struct t38_terminal_state_s;

namespace tormalin::t30 {

struct MachineParams {
  std::string number;   // as dialled: the identifier and the inbox folder
  std::uint32_t job_id = 0;
  std::string inbox;    // "" = nowhere
  faxd::PagePictures* pictures = nullptr;  // null: no pictures
  bool fine = true;     // false: standard resolution only
  bool receives = true; // false: its DIS says it cannot receive, and it hangs up
  PacketWire* packets_out = nullptr;  // null: audio; else T.38 onto this wire
};

struct ReceivingMachine {
  fax_state_s* fax = nullptr;            // on audio
  t38_terminal_state_s* t38 = nullptr;   // on T.38
  t30_state_s* t30 = nullptr;
  MachineParams params;
  bool done = false;             // its phase E came
  std::string partial, filed;    // the file being received, and its name once filed
};

// False when SpanDSP could not set the terminal up (then release it).
bool receiving_machine_init(ReceivingMachine* m, const MachineParams& params);
// On T.38: lets `samples` of line time pass.
void receiving_machine_tick(ReceivingMachine* m, int samples);
// On audio, one block: what the sender sent in, the machine's answer out.
void receiving_machine_step(ReceivingMachine* m, std::int16_t* in, std::int16_t* out, int samples);
void receiving_machine_hang_up(ReceivingMachine* m);
// Frees the terminal and files what arrived: the fax in the inbox, or ""
// when nothing was kept.
std::string receiving_machine_release(ReceivingMachine* m);

}  // namespace tormalin::t30
