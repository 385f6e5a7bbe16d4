#include "faxd/t30/sender.h"

#include <spandsp.h>

#include <cstdio>
#include <ctime>

#include "faxd/line/far_end_strings.h"
#include "faxd/t30/call_fallback.h"
#include "faxd/t30/local_offer.h"
#include "faxd/t30/page_header.h"
#include "faxd/t30/terminal.h"

namespace tormalin::t30 {

namespace {

Sender* Of(void* user) { return static_cast<Sender*>(user); }

void PageBegins(Sender* s, t30_state_t* t30) {
  if (!s->events.page_begins) return;
  t30_stats_t st;
  t30_get_transfer_statistics(t30, &st);
  s->events.page_begins(s->events.user, st.pages_tx + 1);
}

// The page-start event has no callback of its own. A page starts when
// training is confirmed (CFR: the first page, and any page after a
// renegotiation), and when a page confirmed after MPS leads straight on to
// the next. After EOM the next page waits for a new CFR.
void Frame(t30_state_t* t30, void* user, int incoming, const uint8_t* msg, int len) {
  Sender* s = Of(user);
  if (len < 3) return;
  resolution_fallback_frame(&s->resolution, incoming, msg, len);
  int fcf = msg[2] & 0xFE;
  if (incoming && fcf == T30_CFR) PageBegins(s, t30);
  if (!incoming) {
    if (fcf == T30_MPS || fcf == T30_EOM || fcf == T30_EOP) s->last_post_page_command = fcf;
    if (fcf == T30_PPS && len >= 4 && (msg[3] & 0xFE) != T30_NULL) s->last_post_page_command = msg[3] & 0xFE;
  }
}

int PhaseB(t30_state_t* t30, void* user, int) { return resolution_fallback_phase_b(&Of(user)->resolution, t30); }

int PhaseD(t30_state_t* t30, void* user, int result) {
  Sender* s = Of(user);
  if (result != T30_MCF && result != T30_RTP && result != T30_PIP) return T30_ERR_OK;
  if (s->last_post_page_command != T30_MPS) return T30_ERR_OK;
  t30_stats_t st;
  t30_get_transfer_statistics(t30, &st);
  if (s->events.far_end_hangs_up && s->events.far_end_hangs_up(s->events.user, st.pages_tx)) {
    s->hang_up = true;
    return T30_ERR_OK;
  }
  PageBegins(s, t30);
  return T30_ERR_OK;
}

void PhaseE(t30_state_t* t30, void* user, int code) {
  Sender* s = Of(user);
  s->done = true;
  faxd::CallResult* r = s->report;
  r->t30_code = code;
  t30_stats_t st;
  t30_get_transfer_statistics(t30, &st);
  r->pages_sent = static_cast<unsigned>(st.pages_tx);
  r->bit_rate = static_cast<unsigned>(st.bit_rate);
  r->ecm = st.error_correcting_mode != 0;
  const char* far = t30_get_rx_ident(t30);
  r->remote_id = faxd::FarEndText(far ? far : "", faxd::kFarEndIdentMax);
  r->fallback = fallback_words(
      s->fallback, r->bit_rate ? modulation_of(s->modems, r->bit_rate) : fastest_modulation(s->modems));
}

void BusyHeard(void* user, int code, int, int) {
  if (code >= 0) Of(user)->busy_heard = true;
}

}  // namespace

bool sender_init(Sender* s, const SenderParams& params, const SenderEvents& events, faxd::CallResult* report,
                 PacketWire* packets_out) {
  s->events = events;
  s->report = report;
  if (packets_out) {
    s->t38 = t38_terminal_open(true, params.station_id, true, packets_out);
    if (!s->t38) return false;
    s->t30 = t38_terminal_get_t30_state(s->t38);
  } else {
    s->fax = terminal_open(true, params.station_id, true);
    if (!s->fax) return false;
    s->t30 = fax_get_t30_state(s->fax);
  }
  t30_state_t* t30 = s->t30;
  std::string document = params.document;
  if (!params.page_header.empty()) {
    // Our own header line over each page's top margin (page_header.h);
    // SpanDSP's, laid over the page as well, only when that cannot be made.
    s->headed = page_header_copy(params.document, {params.page_header, params.station_id, std::time(nullptr)},
                                 params.temp_folder);
    if (!s->headed.empty()) {
      document = s->headed;
    } else {
      t30_set_tx_page_header_info(t30, params.page_header.c_str());
      t30_set_tx_page_header_overlays_image(t30, 1);
    }
  }
  s->fallback = params.fallback;
  const LocalOffer offer = NarrowedByFallback(LocalOffer{}, params.fallback);
  s->modems = offer.modems;
  SetLocalOffer(t30, offer);
  resolution_fallback_init(&s->resolution, document, params.temp_folder);
  t30_set_tx_file(t30, document.c_str(), -1, -1);
  t30_set_phase_b_handler(t30, PhaseB, s);
  t30_set_phase_d_handler(t30, PhaseD, s);
  t30_set_phase_e_handler(t30, PhaseE, s);
  t30_set_real_time_frame_handler(t30, Frame, s);
  // Only a fax machine answers a call on T.38: there is no tone to hear.
  if (s->t38) return true;
  // The exchange's busy signal, 480 + 620 Hz: two full cadences, so that
  // one stray burst is not taken for busy.
  s->busy_desc = super_tone_rx_make_descriptor(nullptr);
  int tone = super_tone_rx_add_tone(s->busy_desc);
  for (int cadence = 0; cadence < 2; ++cadence) {
    super_tone_rx_add_element(s->busy_desc, tone, 480, 620, 400, 600);
    super_tone_rx_add_element(s->busy_desc, tone, 0, 0, 400, 600);  // 0, not -1, is silence here
  }
  s->busy_rx = super_tone_rx_init(nullptr, s->busy_desc, BusyHeard, s);
  return s->busy_rx != nullptr;
}

void sender_tick(Sender* s, int samples) { t38_terminal_send_timeout(s->t38, samples); }

void sender_tx(Sender* s, std::int16_t* out, int samples) {
  int n = fax_tx(s->fax, out, samples);
  for (int i = n < 0 ? 0 : n; i < samples; ++i) out[i] = 0;
}

void sender_rx(Sender* s, std::int16_t* in, int samples, bool listen_for_busy) {
  if (listen_for_busy) super_tone_rx(s->busy_rx, in, samples);
  fax_rx(s->fax, in, samples);
  if (s->busy_heard && !s->done) sender_hang_up(s);
}

void sender_hang_up(Sender* s) {
  if (s->t30) t30_terminate(s->t30);
}

void sender_release(Sender* s) {
  if (s->fax) fax_free(s->fax);
  if (s->t38) t38_terminal_free(s->t38);
  s->t38 = nullptr;
  s->t30 = nullptr;
  if (s->busy_rx) super_tone_rx_free(s->busy_rx);
  if (s->busy_desc) super_tone_rx_free_descriptor(s->busy_desc);
  s->fax = nullptr;
  s->busy_rx = nullptr;
  s->busy_desc = nullptr;
  if (!s->headed.empty()) std::remove(s->headed.c_str());
  s->headed.clear();
  resolution_fallback_release(&s->resolution);
}

}  // namespace tormalin::t30
