// Sending to a fax machine that takes less vertical resolution than the
// document has. T.30 makes standard resolution (3.85 lines/mm, 98 lines per
// inch) mandatory and fine (196) and superfine (391) optional, and our
// documents are rendered at fine; SpanDSP 0.0.6 does not rescale, so to a
// DIS without fine it gives up with T30_ERR_NORESSUPPORT ("Far end cannot
// receive at the resolution of the image").
//
// This module makes a copy of the document at the far end's best vertical
// resolution, combining each run of rows into one by OR (two rows from fine
// to standard, four from superfine), so that a stroke one row thin is kept
// rather than dropped. Widths and the horizontal resolution stay as they are.
//
// During the call, on any line that runs SpanDSP's T.30 as the sender: the
// real-time frame handler notes the far end's DIS, and the phase B handler,
// which SpanDSP calls after it has read the DIS and before it opens the
// transmit file, switches the transmit file to the copy with t30_set_tx_file.
// That this works in SpanDSP 0.0.6 is shown by the calls to the virtual
// line's standard-only far end (tests/t30) and to efax limited to standard
// resolution (tests/faxd_modem): the pages arrive whole at 98 lines per inch
// in the same call, with no redial.
//
// How a line wires it in (the virtual line's sender, the modem line and the
// SIP line do the same):
//   ResolutionFallback fallback;
//   resolution_fallback_init(&fallback, document, temp_folder);   // before the call
//   t30_set_tx_file(t30, document, -1, -1);
//   // in the real-time frame handler (t30_set_real_time_frame_handler):
//   resolution_fallback_frame(&fallback, incoming, msg, len);
//   // in the phase B handler (t30_set_phase_b_handler), returning its code:
//   return resolution_fallback_phase_b(&fallback, t30);
//   ...
//   resolution_fallback_release(&fallback);          // after the call: removes the copy
// fallback.sent_lines_per_inch says afterwards whether a copy went out.
// One record serves the whole call: a line that replaces its terminal in
// mid-call (G.711 to T.38) keeps the record, and the new session's phase B
// switches to the copy already made.
//
// State record in SpanDSP's shape, on the call's thread.
#pragma once

#include <cstdint>
#include <string>

struct t30_state_s;

namespace tormalin::t30 {

inline constexpr int kStandardLinesPerInch = 98;
inline constexpr int kFineLinesPerInch = 196;
inline constexpr int kSuperfineLinesPerInch = 391;

// The best vertical resolution a DIS or DTC offers, from the frame as
// SpanDSP's real-time frame handler gives it (address, control, FCF, then
// the capability bits): 98, 196 or 391 lines per inch.
int dis_lines_per_inch(const std::uint8_t* frame, int len);

enum class ResolutionCopy {
  Made,      // `copy` holds the document at max_lines_per_inch or less
  Unneeded,  // no page has more: `copy` is not written
  Failed,    // the document could not be read or the copy written (*error says which)
};

// Writes `copy`, the TIFF-F `document` with each page of more than
// max_lines_per_inch made max_lines_per_inch or less by ORing runs of
// rows (a page of 2292 rows at 196 becomes 1146 at 98). A partial copy is
// removed.
ResolutionCopy resolution_copy(const std::string& document, const std::string& copy, int max_lines_per_inch,
                               std::string* error);

struct ResolutionFallback {
  std::string document;           // the file set with t30_set_tx_file
  std::string temp_folder;        // where the copy goes; "" = the system's temporary folder
  int far_lines_per_inch = 0;     // from the far end's last DIS; 0 before it came
  std::string copy;               // the copy sent instead, "" when none was made
  int sent_lines_per_inch = 0;    // the copy's resolution; 0 while the document goes as it is
  std::string error;              // why a needed copy could not be made
};

// The copy, when one is needed, is made in `temp_folder` (the service's
// <spool>/tmp; "" = the system's temporary folder).
void resolution_fallback_init(ResolutionFallback* f, const std::string& document, const std::string& temp_folder);
// Notes an incoming DIS; every other frame is passed over.
void resolution_fallback_frame(ResolutionFallback* f, int incoming, const std::uint8_t* msg, int len);
// Switches the transmit file when the DIS asks for less than the document
// has. Returns T30_ERR_OK (0) always: when no copy can be made the
// document goes as it is, and SpanDSP refuses it with its own code.
int resolution_fallback_phase_b(ResolutionFallback* f, t30_state_s* t30);
// Removes the copy.
void resolution_fallback_release(ResolutionFallback* f);

}  // namespace tormalin::t30
