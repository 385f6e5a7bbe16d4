// One fax call on the virtual line, carried out for real: SpanDSP's fax
// terminal sends the document as T.30 over audio (V.17, V.29, V.27ter, ECM
// on) to whatever the line model puts at the far end, 20 ms of audio at a
// time. The far end is a virtual fax machine (a SpanDSP receiver that files
// what it gets in the inbox and hands it to faxd/page_pictures.h for the
// site's pictures, which the call does not wait for), a busy tone that the
// sender's own tone detector has to recognise, ringing without an answer, an
// answer with silence, a receiver that hangs up after some page or cannot
// receive, or a dead line.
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

#include "faxd/call.h"

struct fax_state_s;
struct super_tone_rx_state_s;
struct super_tone_rx_descriptor_s;
struct tone_gen_state_s;
struct tone_gen_descriptor_s;

namespace tormalin::t30 {

// The far end (faxd::FarEnd, from the network file) and the call's result
// (faxd::CallResult) are the service's own: every line kind speaks them.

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
  faxd::PagePictures* pictures = nullptr;  // makes the site's pictures of what was filed; null: none
  faxd::FarEnd far_end;
  double speed = 0;           // 0 = fast, 1 = real time, k = k times real time
  double ring_seconds = 45;   // unanswered ringing gives up after this
  double answer_after_seconds = 4;  // ringing before an answering far end picks up
  double budget_seconds = 0;  // watchdog; 0: sized from the document
  const std::atomic<bool>* abort = nullptr;
};

struct Call {
  CallParams params;
  CallObserver* observer = nullptr;
  // t30_code: SpanDSP's completion code; received_tiff: the fax as the far
  // end filed it in the inbox (its pictures follow later).
  faxd::CallResult result;

  bool Init(const CallParams& p, CallObserver* obs);
  bool Step();
  void Release();

  // Internal state, reached by the SpanDSP handlers.
  fax_state_s* sender = nullptr;
  fax_state_s* receiver = nullptr;
  super_tone_rx_descriptor_s* busy_desc = nullptr;
  super_tone_rx_state_s* busy_rx = nullptr;
  tone_gen_descriptor_s* busy_tone_desc = nullptr;
  tone_gen_state_s* busy_tone = nullptr;
  std::int64_t samples = 0;
  std::int64_t budget_samples = 0;
  std::int64_t answer_at = 0;
  std::int64_t receiver_ended_at = -1;
  bool sender_done = false, receiver_done = false, busy_heard = false, hang_up = false;
  bool watchdog_fired = false, aborted = false, dialing_told = false;
  int last_post_page_command = 0;
  std::string rx_partial;
  std::chrono::steady_clock::time_point started;

  void Answer();
  void Finish();
  void FileReceivedFax();
};

faxd::CallResult RunCall(const CallParams& params, CallObserver* observer = nullptr);

}  // namespace tormalin::t30
