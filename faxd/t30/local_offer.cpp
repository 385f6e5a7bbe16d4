/*
 * Turns an offer into SpanDSP's support masks and sets them on a T.30 engine. The engine gets its
 * masks from the same function that callers can use to read them, so the two agree. For a retry,
 * the offer is narrowed first and the result is then set like a first one.
 */
#include "faxd/t30/local_offer.h"

#include <spandsp.h>

namespace tormalin::t30 {

OfferMasks LocalOfferMasks(const LocalOffer& offer) {
  OfferMasks masks;
  masks.ecm = offer.ecm;
  masks.modems = offer.modems;
  masks.compressions = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION |
                       (offer.ecm ? T30_SUPPORT_T6_COMPRESSION : 0);
  masks.image_sizes = T30_SUPPORT_US_LETTER_LENGTH | T30_SUPPORT_US_LEGAL_LENGTH | T30_SUPPORT_UNLIMITED_LENGTH |
                      T30_SUPPORT_215MM_WIDTH | T30_SUPPORT_255MM_WIDTH | T30_SUPPORT_303MM_WIDTH;
  masks.resolutions = offer.fine ? T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION |
                                       T30_SUPPORT_SUPERFINE_RESOLUTION | T30_SUPPORT_R8_RESOLUTION |
                                       T30_SUPPORT_R16_RESOLUTION
                                 : T30_SUPPORT_STANDARD_RESOLUTION;
  return masks;
}

void SetLocalOffer(t30_state_s* t30, const LocalOffer& offer) {
  const OfferMasks masks = LocalOfferMasks(offer);
  t30_set_ecm_capability(t30, masks.ecm);
  t30_set_supported_compressions(t30, masks.compressions);
  t30_set_supported_modems(t30, masks.modems);
  t30_set_supported_image_sizes(t30, masks.image_sizes);
  t30_set_supported_resolutions(t30, masks.resolutions);
}

LocalOffer NarrowedByFallback(LocalOffer offer, const faxd::CallFallback& fallback) {
  offer.modems = fallback_modems(offer.modems, fallback.slower_steps);
  // The fallback can only take ECM away: an offer that came without it stays without it, whatever
  // the fallback says. The offer is a by-value copy, so the caller's own is unchanged.
  if (fallback.ecm_off) offer.ecm = false;
  return offer;
}

}  // namespace tormalin::t30
