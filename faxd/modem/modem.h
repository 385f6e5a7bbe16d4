// The modem line: a fax modem with EIA/TIA-578 Class 1 (ITU-T T.31) on a
// serial device, driven as its DTE. SpanDSP's T.30 engine does the fax
// procedure, the image coding and ECM; this module is its transport: it
// turns T.30's requests (receive or send V.21 HDLC frames, a training
// check, a page, a silence) into AT+FTH/FRH/FTM/FRM/FTS/FRS commands and
// the modem's replies and data back into T.30's front-end events, with
// T.30's timers running on the monotonic clock.
//
// Class 1 timing is the modem's and the line's: a modem line runs in real
// time only, whatever the service's --speed.
//
// Records in SpanDSP's shape, all driven from the line's own thread:
//   ModemCall: one outgoing fax call (init, step until false, result,
//     release), the line kind the service's CallRequest asks for.
//   ModemAnswer: an idle modem watched for incoming calls, answered after
//     the set number of rings and received into the inbox.
//   modem_check: does the modem still answer "AT"?
// Each opens the device when it starts and closes it (which hangs up and
// resets the modem) when released. The line holds the device's UUCP lock
// (modem_line_lock) for as long as it owns the modem, so that no other fax
// or terminal program opens it in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "faxd/line/line_call.h"
#include "faxd/line/line.h"
#include "faxd/modem/lock.h"
#include "faxd/modem/serial.h"
#include "faxd/t30/resolution_fallback.h"

namespace tormalin::faxd {

struct PagePictures;

namespace modem {
struct Session;
}

// One modem line's own settings (the kind's options fill them from the
// command line, faxd/modem/modem_options.h; its ModemLine holds them).
struct ModemSettings {
  std::string device;                 // the serial device, e.g. /dev/ttyACM0
  unsigned speed = 115200;            // serial speed in bit/s
  ModemFlow flow = ModemFlow::Rts;    // flow control between us and the modem
  std::vector<std::string> init;      // extra AT command lines, after the standard ones
  std::string dial_prefix;            // dialled before each number, e.g. "9,"
  unsigned answer_rings = 2;          // rings before answering; 0 = never answer
  std::string lock_dir = "/var/lock"; // where the UUCP lock file goes
  // Image modulations offered (T30_SUPPORT_V17 | _V29 | _V27TER); 0 = all
  // that the modem lists for AT+FTM=? / AT+FRM=?.
  int modulations = 0;
  bool ecm = true;                    // offer T.30 error correction
};

// "rts", "xon", "none"; false for anything else.
bool ParseModemFlow(const std::string& text, ModemFlow* flow);
const char* ModemFlowName(ModemFlow flow);

// The image modulations the modem line offers, as --modem-modulations
// names them: a comma-separated list of v17, v29 and v27ter (v27 for
// short), in any order, each at most once, as PBX fax settings list them.
// The T30_SUPPORT_V17 / _V29 / _V27TER mask in *modulations; false with
// *bad holding the first item at fault ("" for an empty one).
bool ParseModemModulations(const std::string& text, int* modulations, std::string* bad);
// "V.17, V.29, V.27ter" for a mask; 0 (ModemSettings' "all the modem
// lists") names all three.
std::string ModemModulationsName(int modulations);

// A modem line's own record while the service runs (the kind's line
// level, faxd/line/line.h): its modem's settings and its hold on the device,
// taken when the service starts (`offline` says why it could not be, and
// the line's check takes it later). CallRequest::line and
// AnswerRequest::line point at it on a modem line.
struct ModemLine {
  ModemSettings settings;
  modem::ModemLock lock;
  std::string offline;  // "" = the lock is held
};

// The line's hold on its device: the UUCP lock, taken when the line starts
// and kept while it owns the modem. false with *error naming the device and
// the process that holds it (a live lock is never broken; a stale one, whose
// process is gone, is taken over).
bool modem_line_lock(modem::ModemLock* lock, const ModemSettings& settings, std::string* error);
void modem_line_unlock(modem::ModemLock* lock);

// Opens the device, sends "AT" and waits up to timeout_seconds for OK, then
// closes it. false with *error saying what failed (the device is gone, or
// the modem kept silent). Blocks the calling thread.
bool modem_check(const ModemSettings& settings, double timeout_seconds, std::string* error);

// One outgoing call. CallRequest::line must be the line's ModemLine. The settings' ECM and
// modulations are offered, less what a retry's CallRequest::fallback leaves
// out (faxd/t30/call_fallback.h: ECM off; slower modulations by family, as
// SpanDSP 0.0.6 picks only families), named in CallResult::fallback. A far
// end whose DIS lacks fine resolution gets the pages at standard in the
// same call (faxd/t30/resolution_fallback.h), and the result text says so.
// The hooks: dialing
// when the number is dialled (a modem tells a dead line only afterwards,
// with NO DIALTONE), page_started as each page begins. The call stops at
// once, hanging up with ATH0, when the CallControl says stop.
//
// Outcomes: BUSY -> Busy; NO ANSWER, NO CARRIER before a fax answered, or
// an answer by no fax machine (no DIS within T.30's timers) -> NoAnswer;
// NO DIALTONE -> NoDialTone; a call dropped after the far end answered ->
// Disconnected, pages_sent counting the pages the far end confirmed; a
// modem that stops answering, or a device that fails -> FatalError with
// modem_silent set, for the service to power the line off.
struct ModemCall {
  CallRequest request;
  ModemSettings settings;
  CallHooks hooks;
  CallControl* control = nullptr;
  modem::Session* session = nullptr;
  bool opened = false, done = false;
  bool modem_silent = false;
  std::string modulation;  // "V.17 14400": the last image modulation used, "" before any
  std::chrono::steady_clock::time_point started_at{};
  int t30_code = -1;       // SpanDSP's completion code, -1 until phase E
  bool dis_seen = false;   // the far end spoke as a fax machine
  int last_post_page = 0;  // the last post-page command we sent (MPS, EOM, EOP)
  t30::ResolutionFallback resolution;  // a copy for a far end without fine
  CallResult result;
};

void modem_call_init(ModemCall* call, const CallRequest& request, const CallHooks& hooks, CallControl* control);
// The first step opens the device and sets the modem up (a few hundred
// milliseconds; some seconds for a modem that does not answer), the others
// run the call for about a tenth of a second each; false once it has ended.
bool modem_call_step(ModemCall* call);
const CallResult& modem_call_result(const ModemCall* call);
void modem_call_release(ModemCall* call);

// The modem line's entry in the table of line kinds (faxd/line/line.h), "modem".
extern const LineKindOps kModemLine;

// Events of an incoming call, on the line's thread.
struct ModemAnswerHooks {
  void* user = nullptr;
  void (*ringing)(void* user, unsigned ring) = nullptr;   // each RING, counted from 1
  void (*answered)(void* user) = nullptr;                 // ATA sent
  void (*receiving)(void* user, unsigned page) = nullptr; // each page as it begins
};

struct ModemAnswerResult {
  bool answered = false;     // a call was answered (the fields below describe it)
  bool modem_silent = false; // the modem stopped answering, or the device failed
  bool not_fax = false;      // answered, but the caller sent no fax (a voice call)
  CallOutcome outcome = CallOutcome::Stopped;
  unsigned pages = 0;        // pages received and filed
  std::string caller_id;     // the number the exchange gave, "" when none
  std::string remote_id;     // the calling fax machine's station identifier (TSI)
  unsigned bit_rate = 0;
  bool ecm = false;
  std::string modulation;
  std::time_t received_at = 0;  // when the modem answered
  double line_seconds = 0;
  std::string tiff;          // the filed fax, "" when no page arrived
  std::string info;          // the fax's description beside it (see modem_answer_init)
  std::string text;          // how the call ended, in words
};

// An idle modem, watched for incoming calls: RINGs are counted (a pause of
// more than 10 s starts the count again), and after settings.answer_rings
// of them the modem answers (ATA) and receives in T.30 answer mode,
// presenting station_id as its own. What arrives is filed in
// <inbox>/received/ as every line kind files (faxd/inbox/inbox_filing.h):
// <stem>.tif (stem: the UTC time and the device's name) beside its
// description <stem>.txt (line "modem", with the modem's device), grown
// in <inbox>/.receiving/ and renamed into place, recorded in the inbox's
// index and, with a picture worker (faxd/inbox/page_pictures.h), handed over to
// it for its <stem>-<page>.png. The caller's last page is confirmed (our
// MCF to its EOP) only once the fax can be filed (faxd/inbox/filing_check.h):
// otherwise the MCF never goes out and the modem hangs up, so the caller
// learns that the fax did not arrive. A fax that is not filed ends the
// call as a fatal error with no pages, and nothing of it is kept. While
// idle the modem is asked "AT" every 30 s; silence ends the watch with
// modem_silent.
//
// A caller that sends no T.30 frame at all once answered (a voice, a
// data modem) ends with not_fax set, NoAnswer and words saying so.
//
// The watch ends (step returns false) when a call has been received or
// has failed, when the modem went silent, or at once when the CallControl
// says stop (a call being received is hung up). With answer_rings 0 it
// never answers but still reports rings and watches the modem's health.
struct ModemAnswer {
  ModemSettings settings;
  std::string inbox;
  PagePictures* pictures = nullptr;
  std::string station_id;
  ModemAnswerHooks hooks;
  CallControl* control = nullptr;
  modem::Session* session = nullptr;
  bool opened = false, in_call = false, done = false;
  unsigned rings_told = 0;
  bool frame_heard = false;  // the caller sent a T.30 frame: it is a fax machine
  std::chrono::steady_clock::time_point last_ping{}, answered_at{};
  std::string stem, partial;  // the fax's file name without ".tif", and where it grows (in .receiving/)
  std::string unfiled;        // why the caller's last page was not confirmed (faxd/inbox/filing_check.h)
  int last_post_page = 0;     // the caller's last MPS, EOM or EOP (alone or in a PPS)
  int t30_code = -1;
  ModemAnswerResult result;
};

// pictures: the service's picture worker, null for no pictures.
void modem_answer_init(ModemAnswer* answer, const ModemSettings& settings, const std::string& inbox,
                       PagePictures* pictures, const std::string& station_id, const ModemAnswerHooks& hooks,
                       CallControl* control);
bool modem_answer_step(ModemAnswer* answer);
// True while a call is ringing in or being received: the line is busy.
bool modem_answer_in_call(const ModemAnswer* answer);
const ModemAnswerResult& modem_answer_result(const ModemAnswer* answer);
void modem_answer_release(ModemAnswer* answer);

}  // namespace tormalin::faxd
