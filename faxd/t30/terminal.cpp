/*
 * Creates a SpanDSP fax terminal and sets what it will offer in negotiation, before any audio
 * runs. The caller owns the returned state and frees it with fax_free.
 */
#include "faxd/t30/terminal.h"

#include <spandsp.h>

namespace tormalin::t30 {

fax_state_s* terminal_open(bool calling, const std::string& ident, bool fine) {
  fax_state_t* fax = fax_init(nullptr, calling);
  if (!fax) return nullptr;
  // Idle stretches are sent as silence, so the line keeps getting audio between signals.
  fax_set_transmit_on_idle(fax, true);
  fax_set_tep_mode(fax, false);
  t30_state_t* t30 = fax_get_t30_state(fax);
  t30_set_tx_ident(t30, ident.c_str());
  // T.6 coding, offered below, can be used only with error correction on.
  t30_set_ecm_capability(t30, true);
  t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION |
                                          T30_SUPPORT_T6_COMPRESSION);
  t30_set_supported_modems(t30, T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER);
  t30_set_supported_image_sizes(t30, T30_SUPPORT_US_LETTER_LENGTH | T30_SUPPORT_US_LEGAL_LENGTH |
                                         T30_SUPPORT_UNLIMITED_LENGTH | T30_SUPPORT_215MM_WIDTH |
                                         T30_SUPPORT_255MM_WIDTH | T30_SUPPORT_303MM_WIDTH);
  // The conditional spans both whole sets of flags, since | binds tighter than ?:.
  t30_set_supported_resolutions(t30, fine ? T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION |
                                                T30_SUPPORT_SUPERFINE_RESOLUTION | T30_SUPPORT_R8_RESOLUTION |
                                                T30_SUPPORT_R16_RESOLUTION
                                          : T30_SUPPORT_STANDARD_RESOLUTION);
  return fax;
}

}  // namespace tormalin::t30
