// One fax call on the virtual line, carried out for real, 20 ms of line time
// at a time: our sender (sender.h) sends the document as T.30 (V.17, V.29,
// V.27ter, ECM on, less what a retry's fallback leaves out; at the far
// end's resolution when it takes no fine) over audio or T.38 packets
// (terminal.h) to whatever the line model (line_model.h) puts at the far
// end: the virtual fax machine (receiving_machine.h), which files what it
// gets in the inbox, a busy tone that the sender's own
// detector has to recognise, ringing without an answer, an answer with
// silence, a machine that hangs up after some page or cannot receive, a
// dead line, or a number not in service. The far end (faxd::FarEnd, from
// the network file) and the result (faxd::CallResult) are the service's
// own: every line kind speaks them.
//
// Line time is counted in samples (8000 a second). "speed" paces it: 0 runs
// as fast as the CPU allows, 1 is real time (each block sleeps to an
// absolute deadline, so there is no drift), k is k times real time.
//
// T.30 timers only run while audio is fed, and some sessions never reach
// phase E even then (heavy noise): a watchdog ends a call that outlives its
// line-time budget, which is sized from the document.
//
// State record in SpanDSP's shape: Init, Step (one block; false once the
// call is over), Release; Run does the whole call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "faxd/line/line_call.h"
#include "faxd/t30/line_model.h"
#include "faxd/t30/sender.h"

namespace tormalin::faxd {

// How the virtual T.30 line carries a call to a fax machine (faxd/t30/terminal.h).
enum class T30Medium {
  T38,    // T.38 packets between the two terminals, paced at the modem's rate
  Audio,  // audio through both ends' modems, every sample modulated and demodulated
};

}  // namespace tormalin::faxd

namespace tormalin::t30 {

// Called from the call's own thread: dialing once (not on a dead line), then
// sending as each page begins.
struct CallObserver {
  virtual ~CallObserver() = default;
  virtual void OnDialing() {}
  virtual void OnSending(int /*page*/, int /*total*/) {}
};

struct CallParams {
  std::string document;       // TIFF-F to send
  int total_pages = 0;        // counted before dialing ("page n of m")
  std::string number;         // the dialled number
  std::uint32_t job_id = 0;
  std::string station_id;     // our TSI, at most 20 characters
  std::string page_header;    // text of the header line on each page; empty: no header line
  std::string inbox;          // where the virtual fax machine files; empty: nowhere
  std::string temp_folder;    // where copies of the document go (page_header.h); empty: the system's
  faxd::PagePictures* pictures = nullptr;  // makes the site's pictures of what was filed; null: none
  faxd::FarEnd far_end;
  double speed = 0;           // 0 = fast, 1 = real time, k = k times real time
  faxd::T30Medium medium = faxd::T30Medium::T38;  // to a fax machine; other far ends are audio
  double ring_seconds = 45;   // unanswered ringing gives up after this
  double answer_after_seconds = 4;  // ringing before an answering far end picks up
  double budget_seconds = 0;  // watchdog; 0: sized from the document
  const std::atomic<bool>* abort = nullptr;
  faxd::CallFallback fallback;  // what this attempt leaves out (sender.h)
};

struct Call {
  CallParams params;
  CallObserver* observer = nullptr;
  // Beside the outcome: t30_code, SpanDSP's completion code, and
  // received_tiff, the fax as the far end filed it (its pictures follow).
  faxd::CallResult result;

  bool Init(const CallParams& p, CallObserver* obs);
  bool Step();
  void Release();

  // The call's own state.
  Sender sender;
  LineModel line;
  PacketWire to_far_end, to_sender;  // on T.38
  std::int64_t samples = 0;
  std::int64_t budget_samples = 0;
  bool watchdog_fired = false, aborted = false, dialing_told = false;
  std::chrono::steady_clock::time_point started;

  void Finish();
};

faxd::CallResult RunCall(const CallParams& params, CallObserver* observer = nullptr);

}  // namespace tormalin::t30
