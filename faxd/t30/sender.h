// Our end of a T.30 line: SpanDSP's fax terminal in calling mode sending
// the document, with our station identifier and header line, and the call
// progress detector that hears the exchange's busy tone.
//
// The sender tells when each page begins, and after each page the far end
// confirmed with more to come it asks whether the far end hangs up there
// (the line model knows). Phase E fills the T.30 part of the call's result:
// completion code, pages confirmed, bit rate, ECM, the far end's identifier,
// and the fallback the attempt applied.
//
// A retry's fallback (faxd::CallFallback, call_fallback.h) is applied on top
// of what the terminal offers: ECM off, and slower modulations by family.
// A far end whose DIS offers less vertical resolution than the document
// has gets a copy at its resolution in the same call
// (resolution_fallback.h).
//
// On audio the sender is fed blocks of samples (sender_tx, sender_rx); on
// T.38 it is ticked (sender_tick) and its packets go onto the wire it was
// given, while the call delivers the far end's packets to it.
//
// State record in SpanDSP's shape; every function runs on the call's thread.
#pragma once

#include <cstdint>
#include <string>

#include "faxd/line/line_call.h"
#include "faxd/t30/resolution_fallback.h"
#include "faxd/t30/terminal.h"

struct fax_state_s;
struct t30_state_s;
struct t38_terminal_state_s;
struct super_tone_rx_state_s;
struct super_tone_rx_descriptor_s;

namespace tormalin::t30 {

struct SenderEvents {
  void* user = nullptr;
  void (*page_begins)(void* user, int page) = nullptr;
  bool (*far_end_hangs_up)(void* user, int pages_confirmed) = nullptr;
};

struct SenderParams {
  std::string document;     // TIFF-F
  std::string station_id;   // our TSI, at most 20 characters
  std::string page_header;  // "" = no header line
  faxd::CallFallback fallback;  // what this attempt leaves out
  std::string temp_folder;  // where copies of the document go (page_header.h); "" = the system's
};

struct Sender {
  fax_state_s* fax = nullptr;            // on audio
  t38_terminal_state_s* t38 = nullptr;   // on T.38
  t30_state_s* t30 = nullptr;            // the session, on either
  super_tone_rx_descriptor_s* busy_desc = nullptr;
  super_tone_rx_state_s* busy_rx = nullptr;
  SenderEvents events;
  faxd::CallResult* report = nullptr;
  int last_post_page_command = 0;
  bool done = false;        // phase E came
  bool busy_heard = false;
  bool hang_up = false;     // the far end hangs up after the page just confirmed
  std::string headed;       // the copy with the page headers, removed at release
  faxd::CallFallback fallback;
  int modems = 0;           // the T30_SUPPORT_* modulations offered
  ResolutionFallback resolution;
};

// False when SpanDSP could not set the terminal up (then release it).
// `packets_out`: null for audio, else the T.38 wire to the far end.
bool sender_init(Sender* s, const SenderParams& params, const SenderEvents& events, faxd::CallResult* report,
                 PacketWire* packets_out = nullptr);
// On T.38: lets `samples` of line time pass (paced sending, T.30 timers).
void sender_tick(Sender* s, int samples);
// On audio: one block of audio to the line.
void sender_tx(Sender* s, std::int16_t* out, int samples);
// One block from the line. `listen_for_busy`: nothing has answered yet.
void sender_rx(Sender* s, std::int16_t* in, int samples, bool listen_for_busy);
// Ends T.30 where it stands (phase E follows at once).
void sender_hang_up(Sender* s);
void sender_release(Sender* s);

}  // namespace tormalin::t30
