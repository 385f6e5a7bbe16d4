/*
 * Plays the remote party of a call in blocks of 160 samples, either as a SpanDSP fax terminal or
 * as a synthetic voice. Init sets it up by kind, Step exchanges one block of audio each way, and
 * Release frees the terminal and writes the result into the call record. SpanDSP reports through
 * PhaseD and PhaseE, which update the same FarEndLine that Step and Release read. A received fax
 * grows in a partial file and takes its final name only in Release.
 */
#include "tests/modem/far_end.h"

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <stdlib.h>
#include <unistd.h>

namespace tormalin::vmodem {

namespace fs = std::filesystem;

namespace {

// Image data for this long, in the page after the last one allowed, before
// the line goes dead: past any training check (TCF is 1.5 s).
constexpr int kCutBlocks = 2 * kBlocksPerSecond;

FarEndLine* Of(void* user) { return static_cast<FarEndLine*>(user); }

void Configure(t30_state_t* t30, const std::string& ident) {
  t30_set_tx_ident(t30, ident.c_str());
  // T.30 allows T.6 compression only together with error correction, so offering T.6 below depends
  // on this.
  t30_set_ecm_capability(t30, true);
  t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION |
                                          T30_SUPPORT_T6_COMPRESSION);
  t30_set_supported_modems(t30, T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER);
  t30_set_supported_image_sizes(t30, T30_SUPPORT_US_LETTER_LENGTH | T30_SUPPORT_US_LEGAL_LENGTH |
                                         T30_SUPPORT_UNLIMITED_LENGTH | T30_SUPPORT_215MM_WIDTH |
                                         T30_SUPPORT_255MM_WIDTH | T30_SUPPORT_303MM_WIDTH);
  t30_set_supported_resolutions(t30, T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION |
                                         T30_SUPPORT_SUPERFINE_RESOLUTION | T30_SUPPORT_R8_RESOLUTION |
                                         T30_SUPPORT_R16_RESOLUTION);
}

int PhaseD(t30_state_t* t30, void* user, int) {
  t30_stats_t st;
  t30_get_transfer_statistics(t30, &st);
  FarEndLine* line = Of(user);
  line->pages = line->behaviour.kind == FarEndKind::FaxSend ? st.pages_tx : st.pages_rx;
  // Starts the count afresh for the next page, so Step measures image data since the last finished
  // page only.
  line->image_blocks = 0;
  return T30_ERR_OK;
}

void PhaseE(t30_state_t* t30, void* user, int code) {
  FarEndLine* line = Of(user);
  line->fax_done = true;
  line->t30_code = code;
  t30_stats_t st;
  t30_get_transfer_statistics(t30, &st);
  line->pages = line->behaviour.kind == FarEndKind::FaxSend ? st.pages_tx : st.pages_rx;
  const char* far = t30_get_rx_ident(t30);
  line->remote_id = far ? far : "";
  // If the call ended before any rate was agreed, the figures mean nothing and the fields keep
  // their defaults.
  if (line->pages > 0 || st.bit_rate > 0) {
    line->bit_rate = st.bit_rate;
    line->ecm = st.error_correcting_mode != 0;
    line->y_resolution = st.y_resolution;
  }
}

std::string Stamp() {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return stamp;
}

// A voice saying something: a buzz of falling harmonics whose pitch wanders
// between 100 and 180 Hz, in syllables of 120-300 ms with pauses between
// words. Nothing in it holds still long enough for a tone detector, and it
// never frames as V.21 HDLC.
void Speech(FarEndLine* line, std::int16_t* out) {
  constexpr double kTwoPi = 6.283185307179586;
  for (int i = 0; i < kBlock; ++i) {
    if (line->syllable_left <= 0 && line->pause_left <= 0) {
      // The generator starts from a fixed seed, so each call speaks the same syllables. Unsigned
      // overflow wraps, as this kind of generator needs.
      line->noise = line->noise * 1103515245u + 12345u;
      // Gives 960 to 2399 samples, 120 to just under 300 ms. About one pause in four is a word gap
      // of 300 ms; the others last 50 ms. The syllable is used up first, then the pause, and only
      // then are new lengths drawn.
      line->syllable_left = 960 + static_cast<int>((line->noise >> 16) % 1440);
      line->pause_left = (line->noise >> 8) % 4 == 0 ? 2400 : 400;
    }
    double sample = 0;
    if (line->syllable_left > 0) {
      double t = static_cast<double>(line->blocks * kBlock + i) / 8000.0;
      double f0 = 140 + 40 * std::sin(kTwoPi * 0.7 * t) + 15 * std::sin(kTwoPi * 3.1 * t);
      for (int k = 0; k < 8; ++k) {
        // Phase is added up sample by sample because the pitch moves; working it out from t alone
        // would make the wave jump. Even the eighth harmonic at 195 Hz advances by less than a
        // fifth of a turn, so one subtraction is enough to wrap it.
        line->phase[k] += kTwoPi * f0 * (k + 1) / 8000.0;
        if (line->phase[k] > kTwoPi) line->phase[k] -= kTwoPi;
        sample += std::sin(line->phase[k]) / (k + 1);
      }
      // Loudness follows half-sine arches of 1200 samples counted back from the syllable's end. A
      // syllable of 1500 starts with the last 300 samples of one arch and then has a whole one,
      // fading out at its end.
      double envelope = std::sin(3.141592653589793 * (line->syllable_left % 1200) / 1200.0);
      // The harmonics sum to at most 1 + 1/2 + ... + 1/8, about 2.72, so a sample stays under 6800
      // and fits 16 bits.
      sample *= 2500 * envelope;
      --line->syllable_left;
    } else {
      --line->pause_left;
    }
    out[i] = static_cast<std::int16_t>(sample);
  }
}

}  // namespace

bool FarEndLine::Init(const FarEnd& far_end, const std::string& dialled, const std::string& inbox_folder,
                      int call_serial, bool spandsp_log, std::string* error) {
  behaviour = far_end;
  number = dialled;
  inbox = inbox_folder;
  serial = call_serial;
  // Other kinds need no terminal; fax stays null and they produce no file.
  if (behaviour.kind != FarEndKind::FaxReceive && behaviour.kind != FarEndKind::FaxSend) return true;

  const bool calling = behaviour.kind == FarEndKind::FaxSend;
  fax = fax_init(nullptr, calling);
  if (!fax) {
    *error = "the far fax terminal could not be set up";
    return false;
  }
  fax_set_transmit_on_idle(fax, true);
  fax_set_tep_mode(fax, false);
  t30_state_t* t30 = fax_get_t30_state(fax);
  if (spandsp_log) {
    const int level = SPAN_LOG_SHOW_SEVERITY | SPAN_LOG_SHOW_PROTOCOL | SPAN_LOG_SHOW_TAG | SPAN_LOG_FLOW;
    span_log_set_level(t30_get_logging_state(t30), level);
    span_log_set_tag(t30_get_logging_state(t30), "far");
  }
  std::string ident = behaviour.station_id.empty() ? number : behaviour.station_id;
  // A T.30 identification holds 20 characters, so a longer one is cut.
  Configure(t30, ident.substr(0, 20));
  if (calling) {
    t30_set_tx_file(t30, behaviour.document.c_str(), -1, -1);
  } else if (inbox.empty()) {
    // No inbox: the terminal receives and forgets.
    char templ[] = "/tmp/tormalin-vmodem-rx-XXXXXX";
    // Only the unique name is wanted, so the descriptor is closed at once. With filed left empty,
    // Release deletes this file.
    int fd = mkstemp(templ);
    if (fd >= 0) ::close(fd);
    partial = templ;
  } else {
    std::error_code ec;
    fs::create_directories(inbox, ec);
    if (ec) {
      *error = inbox + ": the inbox cannot be made (" + ec.message() + ")";
      // The struct has no destructor to free the terminal, so this failure path must do it.
      fax_free(fax);
      fax = nullptr;
      return false;
    }
    std::string name = "fax-" + Stamp() + "-" + std::to_string(serial);
    // The dot and the .part ending keep an unfinished fax from matching *.tif. Both names are in
    // one folder, so the later rename does not cross file systems.
    partial = (fs::path(inbox) / ("." + name + ".part")).string();
    filed = (fs::path(inbox) / (name + ".tif")).string();
  }
  if (!calling) {
    t30_set_rx_file(t30, partial.c_str(), -1);
    t30_set_rx_encoding(t30, T4_COMPRESSION_ITU_T6);
  }
  // The handlers keep this pointer, so the object must stay at one address until Release frees the
  // terminal.
  t30_set_phase_d_handler(t30, PhaseD, this);
  t30_set_phase_e_handler(t30, PhaseE, this);
  return true;
}

void FarEndLine::Step(const std::int16_t* from_modem, std::int16_t* to_modem, bool modem_sends_image) {
  // Silence is written first, so each early return below leaves a valid block.
  std::memset(to_modem, 0, kBlock * sizeof(std::int16_t));
  ++blocks;
  if (cut) return;
  if (behaviour.kind == FarEndKind::Voice) {
    if (behaviour.speech) Speech(this, to_modem);
    return;
  }
  if (!fax || fax_done) return;

  bool image_flowing = false;
  if (behaviour.kind == FarEndKind::FaxSend) {
    int type = fax->modems.current_tx_type;
    image_flowing = type == T30_MODEM_V17 || type == T30_MODEM_V29 || type == T30_MODEM_V27TER;
  } else {
    image_flowing = modem_sends_image;
  }
  if (behaviour.drop_after_pages >= 0 && pages >= behaviour.drop_after_pages) {
    // Only an unbroken run counts: a block without image data sets it back to zero. With
    // drop_after_pages at 1, the line is cut once 100 such blocks, two seconds, have passed after
    // page one. A negative setting turns this off.
    image_blocks = image_flowing ? image_blocks + 1 : 0;
    if (image_blocks >= kCutBlocks) {
      cut = true;
      Terminate();
      return;
    }
  }

  std::int16_t heard[kBlock];
  // fax_rx takes a writable buffer, so it works on a copy and the caller's samples stay untouched.
  std::memcpy(heard, from_modem, sizeof heard);
  fax_rx(fax, heard, kBlock);
  int n = fax_tx(fax, to_modem, kBlock);
  if (n < kBlock) std::memset(to_modem + n, 0, (kBlock - n) * sizeof(std::int16_t));
}

void FarEndLine::Terminate() {
  if (fax && !fax_done) t30_terminate(fax_get_t30_state(fax));
}

void FarEndLine::Release(CallRecord* record) {
  // Comes before the fields are read, in case ending the terminal still reports through the
  // handlers.
  Terminate();
  if (fax) fax_free(fax);  // closes the received file
  fax = nullptr;
  record->kind = behaviour.kind;
  record->t30_code = t30_code;
  record->pages = pages;
  record->remote_id = remote_id;
  record->bit_rate = bit_rate;
  record->ecm = ecm;
  record->y_resolution = y_resolution;
  if (cut) {
    // The cut falls in the page after the last finished one: with pages at 1 this reads "line cut
    // in page 2".
    record->outcome = "line cut in page " + std::to_string(pages + 1);
  } else if (behaviour.kind == FarEndKind::FaxReceive || behaviour.kind == FarEndKind::FaxSend) {
    // The code starts at -1 and is set by PhaseE, so a negative value here means the session did
    // not reach its end.
    record->outcome = t30_code == T30_ERR_OK ? "completed" : t30_code < 0 ? "hung up" : "failed";
  } else {
    record->outcome = "answered";
  }
  if (partial.empty()) return;
  std::error_code ec;
  // A TIFF header alone is 8 bytes, so a file must be longer than that, and a page must have been
  // counted, to be filed.
  if (!filed.empty() && pages > 0 && fs::exists(partial, ec) && fs::file_size(partial, ec) > 8) {
    fs::rename(partial, filed, ec);
    if (!ec) {
      record->file = filed;
      // Swaps the four characters of ".tif" for ".txt", so the note sits beside its fax. It is
      // written only after the rename succeeded.
      std::string note = filed.substr(0, filed.size() - 4) + ".txt";
      if (std::FILE* f = std::fopen(note.c_str(), "w")) {
        std::fprintf(f, "number=%s\nremote_id=%s\npages=%d\nt30_code=%d\nresult=%s\noutcome=%s\n", number.c_str(),
                     remote_id.c_str(), pages, t30_code, t30_code >= 0 ? t30_completion_code_to_str(t30_code) : "",
                     record->outcome.c_str());
        std::fclose(f);
      }
    }
  }
  // An empty record->file means nothing was filed, whether for lack of pages, of an inbox or of a
  // working rename, so the partial file goes.
  if (record->file.empty()) fs::remove(partial, ec);
  partial.clear();
}

}  // namespace tormalin::vmodem
