/*
 * Carries one fax call over simulated audio, driving the sending terminal and whatever answers it
 * in lockstep from a single loop. RunCall calls Init, then Step until it returns false, then
 * Release, and reads the result last because Release can still change it. The SpanDSP handlers
 * leave flags, counts and times in the shared Call; Step acts on the flags, and Finish turns them
 * into an outcome. The clock is the count of samples, advanced one block per Step, so timeouts and
 * the watchdog do not depend on how fast the call is run.
 */
#include "faxd/t30/call.h"

#include <spandsp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "faxd/page_pictures.h"

namespace tormalin::t30 {

namespace fs = std::filesystem;
using faxd::Behaviour;
using faxd::CallOutcome;
using faxd::CallResult;

namespace {

constexpr int kBlock = 160;  // 20 ms at 8000 samples a second
constexpr std::int64_t kRate = 8000;
// A dead line: how long the sender listens for a dial tone.
constexpr std::int64_t kDialToneWait = 3 * kRate;
// The receiver's last frames after the sender's phase E.
constexpr std::int64_t kReceiverGrace = 5 * kRate;

// Init and Answer register this as the user pointer, so a Call must stay at one address from Init
// until Release.
Call* Of(void* user) { return static_cast<Call*>(user); }

// Both terminals are set up here and differ in what they support only by fine: false leaves the
// standard resolution alone, which is how a StandardOnly machine is made.
void Configure(t30_state_t* t30, const std::string& ident, bool fine) {
  t30_set_tx_ident(t30, ident.c_str());
  t30_set_ecm_capability(t30, true);
  t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION |
                                          T30_SUPPORT_T6_COMPRESSION);
  t30_set_supported_modems(t30, T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER);
  t30_set_supported_image_sizes(t30, T30_SUPPORT_US_LETTER_LENGTH | T30_SUPPORT_US_LEGAL_LENGTH |
                                         T30_SUPPORT_UNLIMITED_LENGTH | T30_SUPPORT_215MM_WIDTH |
                                         T30_SUPPORT_255MM_WIDTH | T30_SUPPORT_303MM_WIDTH);
  t30_set_supported_resolutions(t30, fine ? T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION |
                                                T30_SUPPORT_SUPERFINE_RESOLUTION | T30_SUPPORT_R8_RESOLUTION |
                                                T30_SUPPORT_R16_RESOLUTION
                                          : T30_SUPPORT_STANDARD_RESOLUTION);
}

// The page-start event has no callback of its own. A page starts when
// training is confirmed (CFR: the first page, and any page after a
// renegotiation), and when a page confirmed after MPS leads straight on to
// the next. After EOM the next page waits for a new CFR.
void SenderFrame(t30_state_t* t30, void* user, int incoming, const uint8_t* msg, int len) {
  Call* c = Of(user);
  // Address and control octets come before the command at msg[2], so a shorter frame holds no
  // command. The lowest bit of the command depends on which station speaks and is masked off
  // before comparing.
  if (len < 3) return;
  int fcf = msg[2] & 0xFE;
  if (incoming && fcf == T30_CFR && c->observer) {
    t30_stats_t st;
    t30_get_transfer_statistics(t30, &st);
    c->observer->OnSending(st.pages_tx + 1, c->params.total_pages);
  }
  if (!incoming) {
    // Kept for SenderPhaseD, which is given the far end's answer but not the command it answers.
    if (fcf == T30_MPS || fcf == T30_EOM || fcf == T30_EOP) c->last_post_page_command = fcf;
    // Under ECM the page command travels inside PPS, in the next octet. A null there ends just a
    // block of the same page, so the earlier value stands.
    if (fcf == T30_PPS && len >= 4 && (msg[3] & 0xFE) != T30_NULL) c->last_post_page_command = msg[3] & 0xFE;
  }
}

// MCF, RTP and PIP accept the page. After another answer no next page is announced and no hang-up
// is armed.
int SenderPhaseD(t30_state_t* t30, void* user, int result) {
  Call* c = Of(user);
  if (result != T30_MCF && result != T30_RTP && result != T30_PIP) return T30_ERR_OK;
  t30_stats_t st;
  t30_get_transfer_statistics(t30, &st);
  bool more = c->last_post_page_command == T30_MPS;
  const faxd::FarEnd& far_end = c->params.far_end;
  // A hang-up needs a further page to interrupt: with hangup_after at 2, a document of two pages
  // ends normally and one of three is cut after the second. The flag leaves the terminating to
  // Step, so the session is not ended from inside its own handler.
  if (far_end.behaviour == Behaviour::HangupAfter && st.pages_tx >= static_cast<int>(far_end.hangup_after) && more) {
    c->hang_up = true;
    return T30_ERR_OK;
  }
  if (more && c->observer) c->observer->OnSending(st.pages_tx + 1, c->params.total_pages);
  return T30_ERR_OK;
}

// Copies what the result needs out of the session, since Release frees it. t30_terminate leads
// here too, so a call that was cut also has its page count and bit rate.
void SenderPhaseE(t30_state_t* t30, void* user, int code) {
  Call* c = Of(user);
  c->sender_done = true;
  c->result.t30_code = code;
  t30_stats_t st;
  t30_get_transfer_statistics(t30, &st);
  c->result.pages_sent = static_cast<unsigned>(st.pages_tx);
  c->result.bit_rate = static_cast<unsigned>(st.bit_rate);
  c->result.ecm = st.error_correcting_mode != 0;
  const char* far = t30_get_rx_ident(t30);
  c->result.remote_id = far ? far : "";
}

// The receiver's completion code is ignored: the result is the sender's view of the call.
void ReceiverPhaseE(t30_state_t*, void* user, int) {
  Call* c = Of(user);
  c->receiver_done = true;
  c->receiver_ended_at = c->samples;
}

// SpanDSP also reports the end of a tone, with a negative code, and that must not count as busy.
void BusyHeard(void* user, int code, int, int) {
  if (code >= 0) Of(user)->busy_heard = true;
}

// A code not listed here, such as one for a document file that cannot be read, ends as FatalError.
CallOutcome Classify(int code) {
  switch (code) {
    case T30_ERR_OK: return CallOutcome::Completed;
    case T30_ERR_T0_EXPIRED:  // answered, but by no fax machine
    case T30_ERR_CEDTONE: return CallOutcome::NoAnswer;
    case T30_ERR_T1_EXPIRED:
    case T30_ERR_T3_EXPIRED:
    case T30_ERR_HDLC_CARRIER:
    case T30_ERR_CALLDROPPED:
    case T30_ERR_TX_PHBDEAD:
    case T30_ERR_TX_PHDDEAD:
    case T30_ERR_TX_GOTDCN:
    case T30_ERR_TX_BADPG:
    case T30_ERR_TX_T5EXP:
    case T30_ERR_RETRYDCN: return CallOutcome::Disconnected;
    default: return CallOutcome::FatalError;
  }
}

// Keeping only digits and plus signs means no slash or dot in a number can lead out of the inbox.
// Spellings of one number share a folder: 12-34 and 12 34 both give 1234.
std::string InboxFolderName(const std::string& number) {
  std::string name;
  for (char ch : number)
    if ((ch >= '0' && ch <= '9') || ch == '+') name.push_back(ch);
  return name.empty() ? "unknown" : name;
}

// Line time of a document at the slowest modem, twice over, plus the
// fixed costs of a call and of each page: a live call never gets near it.
std::int64_t BudgetSamples(const CallParams& p) {
  std::error_code ec;
  auto bytes = fs::file_size(p.document, ec);
  // One page of 30,000 bytes gives 180 + 60 + 300 = 540 s, or 4,320,000 samples. If the size
  // cannot be read, its term is left out.
  double seconds = 180 + 60.0 * p.total_pages + (ec ? 0 : 2 * 8.0 * static_cast<double>(bytes) * 1.5 / 2400);
  return static_cast<std::int64_t>(seconds * kRate);
}

}  // namespace

// The observer is kept by pointer and has to outlive the call. After a false return the caller
// still owes a Release.
bool Call::Init(const CallParams& p, CallObserver* obs) {
  params = p;
  observer = obs;
  result = CallResult{};
  budget_samples = p.budget_seconds > 0 ? static_cast<std::int64_t>(p.budget_seconds * kRate) : BudgetSamples(p);
  // In samples: 4 s gives 32,000, which is the time at the start of the 201st Step.
  answer_at = static_cast<std::int64_t>(p.answer_after_seconds * kRate);
  started = std::chrono::steady_clock::now();

  sender = fax_init(nullptr, true);
  if (!sender) return false;
  fax_set_transmit_on_idle(sender, true);
  fax_set_tep_mode(sender, false);
  t30_state_t* t30 = fax_get_t30_state(sender);
  Configure(t30, p.station_id, true);
  // The two -1 values set no first or last page, so the whole document is sent.
  t30_set_tx_file(t30, p.document.c_str(), -1, -1);
  if (!p.page_header.empty()) t30_set_tx_page_header_info(t30, p.page_header.c_str());
  t30_set_phase_d_handler(t30, SenderPhaseD, this);
  t30_set_phase_e_handler(t30, SenderPhaseE, this);
  t30_set_real_time_frame_handler(t30, SenderFrame, this);

  if (p.far_end.behaviour == Behaviour::Busy) {
    // The exchange's busy signal, and the sender's detector for it: two
    // full cadences, so that one stray burst is not taken for busy.
    busy_tone_desc = tone_gen_descriptor_init(nullptr, 480, -10, 620, -10, 500, 500, 0, 0, true);
    busy_tone = tone_gen_init(nullptr, busy_tone_desc);
    // The detector goes on using this descriptor after its init, so the two must be freed in the
    // opposite order.
    busy_desc = super_tone_rx_make_descriptor(nullptr);
    int tone = super_tone_rx_add_tone(busy_desc);
    for (int cadence = 0; cadence < 2; ++cadence) {
      // The 400 to 600 ms windows leave room for the generator's 500 ms bursts and gaps to be
      // measured a little short or long.
      super_tone_rx_add_element(busy_desc, tone, 480, 620, 400, 600);
      super_tone_rx_add_element(busy_desc, tone, 0, 0, 400, 600);  // 0, not -1, is silence here
    }
    busy_rx = super_tone_rx_init(nullptr, busy_desc, BusyHeard, this);
  }
  return true;
}

// The far terminal is created at pick-up and not in Init, so its timers and answer tone do not
// start while the line is still ringing.
void Call::Answer() {
  const Behaviour kind = params.far_end.behaviour;
  if (kind != Behaviour::Answer && kind != Behaviour::HangupAfter && kind != Behaviour::Refuse &&
      kind != Behaviour::StandardOnly)
    return;
  receiver = fax_init(nullptr, false);
  if (!receiver) return;
  fax_set_transmit_on_idle(receiver, true);
  fax_set_tep_mode(receiver, false);
  t30_state_t* t30 = fax_get_t30_state(receiver);
  // A T.30 ident has room for 20 characters, so a longer number is cut to its first 20.
  Configure(t30, params.number.substr(0, 20), kind != Behaviour::StandardOnly);
  if (kind != Behaviour::Refuse) {
    // Without a receive file SpanDSP's DIS says "cannot receive": that is
    // the refusing machine. Without an inbox the machine receives and
    // forgets.
    std::error_code ec;
    // received_tiff stays empty on this branch, which later tells FileReceivedFax to delete the
    // file. mkstemp just reserves a unique name; SpanDSP opens the file again by its path.
    if (params.inbox.empty()) {
      char templ[] = "/tmp/tormalin-rx-XXXXXX";
      int fd = mkstemp(templ);
      if (fd >= 0) close(fd);
      rx_partial = templ;
    } else {
      fs::path folder = fs::path(params.inbox) / InboxFolderName(params.number);
      fs::create_directories(folder, ec);
      char stamp[32];
      std::time_t now = std::time(nullptr);
      std::tm utc{};
      gmtime_r(&now, &utc);
      std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
      std::string name = std::string(stamp) + "-" + std::to_string(params.job_id);
      // Both names lie in one folder, so the later rename stays on one file system and the fax
      // appears whole. The job id separates calls answered in the same second: job 7 gives a name
      // ending in -7.tif.
      result.received_tiff = (folder / (name + ".tif")).string();
      rx_partial = (folder / ("." + name + ".part")).string();
    }
    t30_set_rx_file(t30, rx_partial.c_str(), -1);
    t30_set_rx_encoding(t30, T4_COMPRESSION_ITU_T6);
  }
  t30_set_phase_e_handler(t30, ReceiverPhaseE, this);
}

bool Call::Step() {
  if (!sender) return false;
  const Behaviour kind = params.far_end.behaviour;
  if (!dialing_told) {
    dialing_told = true;
    // A dead line is never dialled.
    if (observer && kind != Behaviour::NoDialTone) observer->OnDialing();
  }
  int16_t a[kBlock], b[kBlock];
  // The sender hears this silence unless a receiver or the busy tone fills b, so ringing and a
  // NotFax answer need no audio of their own.
  std::memset(b, 0, sizeof b);

  // The exchange knows the number is not in service before any audio.
  bool end = kind == Behaviour::NotInService;
  // Looked at once a block, so an abort waits at most one block. Relaxed order is enough because
  // the flag guards no other data.
  if (params.abort && params.abort->load(std::memory_order_relaxed) && !aborted) {
    aborted = true;
    t30_terminate(fax_get_t30_state(sender));
    if (receiver) t30_terminate(fax_get_t30_state(receiver));
    end = true;
  }
  if (kind == Behaviour::NotInService) {
  } else if (kind == Behaviour::NoDialTone) {
    end = end || samples >= kDialToneWait;
  } else {
    // Both ends produce their block before either hears the other's, so neither can react to audio
    // within the block it was sent in. A short block is filled up with silence, as the array
    // starts uninitialised.
    int n = fax_tx(sender, a, kBlock);
    if (n < kBlock) std::memset(a + n, 0, (kBlock - n) * sizeof(int16_t));
    // The test is "at least" because answer_at need not fall on a block: 80 samples is answered at
    // 160.
    if (samples >= answer_at && !receiver && kind != Behaviour::Busy && kind != Behaviour::NoAnswer &&
        kind != Behaviour::NotFax)
      Answer();
    if (receiver && !receiver_done) {
      n = fax_tx(receiver, b, kBlock);
      if (n < kBlock) std::memset(b + n, 0, (kBlock - n) * sizeof(int16_t));
      fax_rx(receiver, a, kBlock);
    }
    if (busy_tone) {
      tone_gen(busy_tone, b, kBlock);
      super_tone_rx(busy_rx, b, kBlock);
    }
    fax_rx(sender, b, kBlock);
    // A dropped line is lost to both ends, so both are terminated. Clearing the flag makes this
    // happen once.
    if (hang_up) {
      hang_up = false;
      t30_terminate(fax_get_t30_state(sender));
      if (receiver) t30_terminate(fax_get_t30_state(receiver));
    }
    // Terminating runs the sender's phase E handler, which sets sender_done; with no receiver on a
    // busy line, the call then ends in this same Step.
    if (busy_heard && !sender_done) t30_terminate(fax_get_t30_state(sender));
    // The sender is not terminated here, so sender_done stays false and Finish can tell this from
    // a sender that stopped by itself.
    if (kind == Behaviour::NoAnswer && samples >= static_cast<std::int64_t>(params.ring_seconds * kRate)) end = true;
    // The watchdog does not set end: terminating brings on phase E, and the ordinary test for a
    // finished call follows from that.
    if (!sender_done && samples >= budget_samples) {
      watchdog_fired = true;
      t30_terminate(fax_get_t30_state(sender));
      if (receiver) t30_terminate(fax_get_t30_state(receiver));
    }
    if (sender_done && (!receiver || receiver_done || samples >= receiver_ended_at + kReceiverGrace)) end = true;
    if (sender_done && receiver && !receiver_done && receiver_ended_at < 0) receiver_ended_at = samples;
  }
  // Advanced last, so everything in a Step, handlers included, sees the time at which its block
  // starts.
  samples += kBlock;

  // At speed 2, the block that ends at 16,000 samples is due 1 s after started. A call running
  // late does not sleep until it has caught up.
  if (params.speed > 0) {
    auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(samples) / kRate / params.speed));
    std::this_thread::sleep_until(due);
  }
  if (end) Finish();
  return !end;
}

void Call::Finish() {
  result.line_seconds = static_cast<double>(samples) / kRate;
  const Behaviour kind = params.far_end.behaviour;
  // Causes known to this code are tested before SpanDSP's completion code, which cannot tell why a
  // sender was terminated.
  if (aborted) {
    result.outcome = CallOutcome::Stopped;
    result.text = "the call was aborted";
  } else if (kind == Behaviour::NotInService) {
    result.outcome = CallOutcome::BadAddress;
    result.text = "number not in service";
  } else if (kind == Behaviour::NoDialTone) {
    result.outcome = CallOutcome::NoDialTone;
    result.text = "no dial tone: the line is dead";
  } else if (busy_heard) {
    result.outcome = CallOutcome::Busy;
    result.text = "the number is busy";
  } else if (kind == Behaviour::NoAnswer && !sender_done) {
    result.outcome = CallOutcome::NoAnswer;
    char text[96];
    std::snprintf(text, sizeof text, "no answer after %g s of ringing", params.ring_seconds);
    result.text = text;
  } else if (watchdog_fired) {
    result.outcome = CallOutcome::Disconnected;
    char text[128];
    std::snprintf(text, sizeof text, "the call made no end within %g s of line time and was cut by the watchdog",
                  static_cast<double>(budget_samples) / kRate);
    result.text = text;
  } else {
    result.outcome = Classify(result.t30_code);
    result.text = t30_completion_code_to_str(result.t30_code);
  }
  if (kind == Behaviour::HangupAfter && result.t30_code == T30_ERR_CALLDROPPED)
    result.text = std::string(t30_completion_code_to_str(result.t30_code)) + ": the far end hung up";
}

// The receiver must be freed first, so that the file is complete and closed before it is measured
// and renamed.
void Call::FileReceivedFax() {
  std::error_code ec;
  if (rx_partial.empty()) return;
  if (result.received_tiff.empty()) {
    fs::remove(rx_partial, ec);
    return;
  }
  // The sign that pictures are coming stands before the fax does: a reader
  // of the inbox never sees the fax without either (faxd/page_pictures.h).
  std::string waiting = params.pictures ? faxd::page_pictures_folder(result.received_tiff) : std::string();
  if (!waiting.empty()) fs::create_directory(waiting, ec);
  bool filed = false;
  // Eight bytes or fewer counts as no fax: a file of 8 is deleted, one of 9 is filed.
  if (fs::exists(rx_partial, ec) && fs::file_size(rx_partial, ec) > 8) {
    fs::rename(rx_partial, result.received_tiff, ec);
    filed = !ec;
  }
  // Clearing received_tiff keeps the result from naming a fax that is not there. The waiting
  // folder goes too, or it would announce pictures that never come.
  if (!filed) {
    fs::remove(rx_partial, ec);
    if (!waiting.empty()) fs::remove_all(waiting, ec);
    result.received_tiff.clear();
    return;
  }
  // The site's pictures of the pages are made after the call.
  if (params.pictures) faxd::page_pictures_queue(params.pictures, result.received_tiff);
}

// Works after a failed Init as well, and a second call does nothing, because the pointers are
// nulled and rx_partial is emptied.
void Call::Release() {
  if (sender) fax_free(sender);
  if (receiver) fax_free(receiver);  // closes the received file
  sender = receiver = nullptr;
  FileReceivedFax();
  rx_partial.clear();
  // The detector and generator go before the descriptors they were built from.
  if (busy_rx) super_tone_rx_free(busy_rx);
  if (busy_desc) super_tone_rx_free_descriptor(busy_desc);
  if (busy_tone) tone_gen_free(busy_tone);
  if (busy_tone_desc) tone_gen_descriptor_free(busy_tone_desc);
  busy_rx = nullptr;
  busy_desc = nullptr;
  busy_tone = nullptr;
  busy_tone_desc = nullptr;
}

CallResult RunCall(const CallParams& params, CallObserver* observer) {
  Call call;
  if (!call.Init(params, observer)) {
    call.Release();
    CallResult r;
    r.outcome = CallOutcome::FatalError;
    r.text = "the fax terminal could not be set up";
    return r;
  }
  while (call.Step()) {
  }
  call.Release();
  return call.result;
}

}  // namespace tormalin::t30
