// An idle modem line watched for incoming calls, and the fax it receives
// (modem.h).
#include <spandsp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "faxd/modem/modem.h"
#include "faxd/modem/session.h"
#include "faxd/inbox/inbox_filing.h"
#include "faxd/inbox/inbox_index.h"
#include "faxwire/inbox_layout.h"

namespace tormalin::faxd {

namespace {

namespace fs = std::filesystem;
using modem::Ending;
using modem::Session;

// Time between two pings of a quiet line. It runs from the opening AT+VCID=1 or from the last
// ping, and a ping that falls due still waits until no ring is counted and the modem is idle.
constexpr auto kPingInterval = std::chrono::seconds(30);

ModemAnswer* Of(void* user) { return static_cast<ModemAnswer*>(user); }

// The fax being received and its call's figures, as faxd/inbox/inbox_filing.h
// files it.
ReceivedFax Received(const ModemAnswer* answer) {
  // Needs the stem and the partial path that StartReceiving sets. Frame asks for this record
  // before the last MCF and FileFax asks again after the call, so the check and the filing speak
  // of the same paths.
  const ModemAnswerResult& r = answer->result;
  ReceivedFax fax;
  fax.partial = answer->partial;
  fax.tiff = (fs::path(answer->inbox) / faxwire::inbox_layout::ReceivedFolder /
              faxwire::inbox_layout::FaxName(answer->stem)).string();
  fax.line = "modem";
  fax.device = answer->settings.device;
  CopyCallFigures(r, &fax);
  return fax;
}

// pages_rx counts the pages already received, so the page now starting is one more: with 0
// received the hook is told 1.
void TellPage(ModemAnswer* answer, t30_state_t* t30) {
  t30_stats_t st;
  t30_get_transfer_statistics(t30, &st);
  if (answer->hooks.receiving) answer->hooks.receiving(answer->hooks.user, static_cast<unsigned>(st.pages_rx + 1));
}

// A page starts once we confirmed the training (CFR), and after we
// confirmed a page that MPS said is followed by another.
void Frame(t30_state_t* t30, void* user, int incoming, const uint8_t* msg, int len) {
  // A T.30 frame holds an address byte, a control byte and then the frame type in msg[2]; anything
  // shorter has no type to read.
  if (len < 3) return;
  ModemAnswer* answer = Of(user);
  // The lowest bit of the type depends on which station sends, so it is cleared before comparing
  // with the T30_ constants.
  const int fcf = msg[2] & 0xFE;
  if (incoming) {
    // One incoming frame is enough to count the caller as a fax machine; without it Conclude
    // reports not_fax.
    answer->frame_heard = true;
    if (fcf == T30_MPS || fcf == T30_EOM || fcf == T30_EOP) answer->last_post_page = fcf;
    // In error correction mode the post-page command is the byte after PPS, so PPS with EOP stores
    // T30_EOP just as a plain EOP does. PPS with NULL ends only part of a page and leaves the
    // stored command as it was.
    if (fcf == T30_PPS && len >= 4 && (msg[3] & 0xFE) != T30_NULL) answer->last_post_page = msg[3] & 0xFE;
    return;
  }
  // Our MCF to the last page tells the caller that the fax arrived: it is
  // told here before it goes to the modem, and goes only to a fax that can
  // be filed.
  if (fcf == T30_MCF && answer->last_post_page == T30_EOP && !answer->session->withhold) {
    // Once withhold is set it stays set, so a later MCF does not repeat the check. The reason goes
    // to unfiled, which FileFax puts into the result text.
    if (!ReceivedFaxFileable(Received(answer), &answer->unfiled)) answer->session->withhold = true;
  }
  if (fcf == T30_CFR) TellPage(answer, t30);
}

int PhaseD(t30_state_t* t30, void* user, int result) {
  if (result == T30_MPS) TellPage(Of(user), t30);
  return T30_ERR_OK;
}

// t30_code stays at -1 until SpanDSP calls this, and Conclude reads -1 as a call that ended before
// T.30 came to a result.
void PhaseE(t30_state_t*, void* user, int code) { Of(user)->t30_code = code; }

// 20250101T120000Z, for file names.
std::string FileStamp(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Files what arrived (faxd/inbox/inbox_filing.h) and fills the result. The
// session has been closed, so SpanDSP has written the TIFF out.
void FileFax(ModemAnswer* answer) {
  ModemAnswerResult& r = answer->result;
  // Built before the failure paths below set r.pages to 0.
  const ReceivedFax fax = Received(answer);
  if (answer->session->withhold) {
    // The caller was not told that the fax arrived: nothing is kept.
    DiscardReceivedFax(fax);
    r.outcome = CallOutcome::FatalError;
    // Replaces the text and outcome that Conclude chose. It must be built before r.pages is
    // cleared, or it would say 0 pages.
    r.text = std::to_string(r.pages) + " page(s) received but not filed (" + answer->unfiled +
             "): the last page was not confirmed to the caller";
    r.pages = 0;
    return;
  }
  std::string why;
  switch (FileReceivedFax(fax, answer->pictures, &why)) {
    case Filing::Filed:
      // The paths are set in this case alone, so a result without them has no filed fax.
      r.tiff = fax.tiff;
      r.info = DescriptionPath(fax.tiff);
      return;
    case Filing::NothingReceived:
      // Conclude's verdict stands: a voice call, for one, remains NoAnswer.
      return;
    case Filing::NotFileable:
    case Filing::NotDescribed:
    case Filing::NotRenamed:
      // Not filed is not received: nothing of it stays, and the call says so.
      r.text += "; " + std::to_string(r.pages) + " page(s) received but not filed in " +
                fs::path(fax.tiff).parent_path().string() + ": " + why;
      r.pages = 0;
      r.outcome = CallOutcome::FatalError;
      return;
  }
}

// Turns an ended call into its result. The order matters: the figures are read before
// session_close, the file is complete only after it, and FileFax comes last because it may
// overrule the outcome chosen here.
void Conclude(ModemAnswer* answer) {
  Session* s = answer->session;
  ModemAnswerResult& r = answer->result;
  modem::T30Figures f = modem::session_figures(s);
  r.modem_silent = s->silent;
  r.pages = static_cast<unsigned>(f.pages_rx);
  r.remote_id = f.remote_id;
  r.bit_rate = static_cast<unsigned>(f.bit_rate);
  r.ecm = f.ecm;
  r.modulation = modem::ModulationName(s->last_image_code);
  r.line_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - answer->answered_at).count();
  // How the session ended is tested before what T.30 reported, so a call we hung up is Stopped
  // even if no frame was heard or a T.30 code is present.
  if (s->ending == Ending::Stopped) {
    r.outcome = CallOutcome::Stopped;
    r.text = "the call was hung up";
  } else if (s->ending == Ending::Silent || s->ending == Ending::Failed) {
    r.outcome = CallOutcome::FatalError;
    r.text = s->ending_text;
  } else if (!answer->frame_heard) {
    // Answered, and the caller never spoke T.30: a voice caller, or a
    // data modem.
    r.not_fax = true;
    r.outcome = CallOutcome::NoAnswer;
    r.text = std::string("the caller sent no fax: no T.30 frame came, a voice call or no fax machine (T.30: ") +
             (answer->t30_code >= 0 ? t30_completion_code_to_str(answer->t30_code) : "the call ended early") + ")";
  } else if (answer->t30_code == T30_ERR_OK) {
    r.outcome = CallOutcome::Completed;
    r.text = t30_completion_code_to_str(answer->t30_code);
  } else {
    // A call that broke off after 3 pages is Disconnected; one that broke off with none is a
    // FatalError.
    r.outcome = r.pages > 0 ? CallOutcome::Disconnected : CallOutcome::FatalError;
    r.text = answer->t30_code >= 0 ? t30_completion_code_to_str(answer->t30_code) : "the call ended early";
  }
  if (r.outcome == CallOutcome::Stopped || r.outcome == CallOutcome::FatalError) {
    if (r.pages > 0) r.text += " after " + std::to_string(r.pages) + " page(s)";
  }
  modem::session_close(s);  // SpanDSP closes the received file
  FileFax(answer);
}

// May be called again: the session pointer is null after the first time. After Conclude the
// session is closed here a second time, so session_close has to bear that.
void Finish(ModemAnswer* answer) {
  if (answer->session) {
    modem::session_close(answer->session);
    delete answer->session;
    answer->session = nullptr;
  }
  answer->done = true;
}

// Names the files and sets up T.30, and only then takes the call with session_answer. On false the
// reason is already in the result and the caller must call Finish.
bool StartReceiving(ModemAnswer* answer) {
  Session* s = answer->session;
  ModemAnswerResult& r = answer->result;
  r.answered = true;
  r.caller_id = s->caller_id;
  r.received_at = std::time(nullptr);
  answer->answered_at = std::chrono::steady_clock::now();
  answer->in_call = true;
  std::error_code ec;
  fs::path folder = fs::path(answer->inbox) / faxwire::inbox_layout::ReceivedFolder;
  fs::create_directories(folder, ec);
  // /dev/ttyUSB0 gives 20250101T120000Z-ttyUSB0; if that .tif exists in the received folder, the
  // loop tries the same name with -2, then -3.
  answer->stem = FileStamp(r.received_at) + "-" + fs::path(answer->settings.device).filename().string();
  // Two calls within one second on one line would share a name.
  for (int n = 2; fs::exists(folder / (answer->stem + ".tif"), ec); ++n)
    answer->stem = FileStamp(r.received_at) + "-" + fs::path(answer->settings.device).filename().string() +
                   "-" + std::to_string(n);
  // Received beside the inbox and filed by one rename (faxd/inbox/inbox_index.h).
  answer->partial = inbox::ReceivingPath(answer->inbox, answer->stem);
  if (!modem::session_start_t30(s, false)) {
    r.outcome = CallOutcome::FatalError;
    r.text = "the modem on " + answer->settings.device + " offers none of the page modulations (" +
             ModemModulationsName(answer->settings.modulations) +
             ": AT+FRM=? lists too little)";
    return false;
  }
  t30_state_t* t30 = s->t30;
  // A T.30 identification holds at most 20 characters, so a longer one is cut.
  t30_set_tx_ident(t30, answer->station_id.substr(0, 20).c_str());
  // -1 sets no limit on the number of pages. The file and the handlers are all set before
  // session_answer, so that the call's first frames already reach them.
  t30_set_rx_file(t30, answer->partial.c_str(), -1);
  t30_set_rx_encoding(t30, T4_COMPRESSION_ITU_T6);
  t30_set_phase_d_handler(t30, PhaseD, answer);
  t30_set_phase_e_handler(t30, PhaseE, answer);
  t30_set_real_time_frame_handler(t30, Frame, answer);
  modem::session_answer(s);
  if (answer->hooks.answered) answer->hooks.answered(answer->hooks.user);
  return true;
}

}  // namespace

// Only fills the record; the device is opened by the first step. The pictures and control pointers
// are kept and must outlive the watch. The session is owned here until Finish deletes it, so a
// record used before must be released first.
void modem_answer_init(ModemAnswer* answer, const ModemSettings& settings, const std::string& inbox,
                       PagePictures* pictures, const std::string& station_id, const ModemAnswerHooks& hooks,
                       CallControl* control) {
  answer->settings = settings;
  answer->inbox = inbox;
  answer->pictures = pictures;
  answer->station_id = station_id;
  answer->hooks = hooks;
  answer->control = control;
  answer->result = ModemAnswerResult{};
  answer->opened = answer->in_call = answer->done = false;
  answer->rings_told = 0;
  answer->frame_heard = false;
  answer->t30_code = -1;
  answer->stem.clear();
  answer->partial.clear();
  answer->unfiled.clear();
  answer->last_post_page = 0;
  answer->session = new Session;
}

// Does one slice of work and returns true while there is more: the first call opens the modem,
// later ones watch for rings, and once in_call is set they run the fax. After false the result is
// final.
bool modem_answer_step(ModemAnswer* answer) {
  if (answer->done) return false;
  Session* s = answer->session;
  ModemAnswerResult& r = answer->result;
  if (!answer->opened) {
    answer->opened = true;
    std::string error;
    bool silent = false;
    if (!modem::session_open(s, answer->settings, answer->control, &error, &silent)) {
      r.modem_silent = silent;
      // An opening that failed while a stop was requested counts as Stopped, not as a modem fault.
      r.outcome = answer->control && answer->control->StopRequested() ? CallOutcome::Stopped : CallOutcome::FatalError;
      r.text = error;
      Finish(answer);
      return false;
    }
    // Caller ID, where the modem has it; one without says ERROR.
    bool timed_out = false;
    modem::session_command(s, "AT+VCID=1", 5, &timed_out);
    answer->last_ping = std::chrono::steady_clock::now();
    return true;
  }
  if (answer->in_call) {
    if (modem::session_run(s, 100)) return true;
    Conclude(answer);
    Finish(answer);
    return false;
  }
  // Reached only between calls, since the in_call branch above returns first.
  if (answer->control && answer->control->StopRequested()) {
    r.outcome = CallOutcome::Stopped;
    r.text = "the watch was stopped";
    Finish(answer);
    return false;
  }
  modem::session_run(s, 100);
  // With no call under way, a finished session means that the line itself failed, so the watch
  // ends.
  if (s->finished) {
    r.modem_silent = s->silent;
    r.outcome = CallOutcome::FatalError;
    r.text = s->ending_text;
    Finish(answer);
    return false;
  }
  auto now = std::chrono::steady_clock::now();
  // Without this reset, two rings from one caller would count towards answer_rings for the next.
  if (s->rings > 0 && now - s->last_ring > std::chrono::seconds(10)) s->rings = 0;  // the caller gave up
  // rings_told follows the count down to 0 as well, so the first ring of the next call is told
  // again.
  if (s->rings != answer->rings_told) {
    answer->rings_told = s->rings;
    if (s->rings > 0 && answer->hooks.ringing) answer->hooks.ringing(answer->hooks.user, s->rings);
  }
  // With answer_rings at 0 the rings are reported but the call is not answered.
  if (answer->settings.answer_rings > 0 && s->rings >= answer->settings.answer_rings && s->dce == modem::Dce::Idle) {
    if (!StartReceiving(answer)) {
      Finish(answer);
      return false;
    }
    return true;
  }
  if (s->rings == 0 && now - answer->last_ping >= kPingInterval && s->dce == modem::Dce::Idle) {
    answer->last_ping = now;
    modem::session_ping(s);
  }
  return true;
}

// True from the first counted ring, before the call is answered. The session is null once Finish
// has run.
bool modem_answer_in_call(const ModemAnswer* answer) {
  return answer->in_call || (answer->session && answer->session->rings > 0);
}

const ModemAnswerResult& modem_answer_result(const ModemAnswer* answer) { return answer->result; }

// Blocks until a running call has been hung up, then concludes it, so pages already received go
// through filing. After a finished watch it changes nothing.
void modem_answer_release(ModemAnswer* answer) {
  if (answer->session && answer->in_call && !answer->done) {
    modem::session_hang_up(answer->session, Ending::Stopped, "");
    while (modem::session_run(answer->session, 100)) {
    }
    Conclude(answer);
  }
  Finish(answer);
}

}  // namespace tormalin::faxd
