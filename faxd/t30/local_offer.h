// What this end offers in T.30's capabilities exchange, one rule for every
// line kind (the virtual line's terminals, the modem line, the SIP line):
// the DIS it answers with, and what it may choose from when it sends.
//
// The offer is T.4 1D and 2D coding, and T.6 with error correction (T.6
// needs ECM, so without it T.6 is not offered); the usual page sizes
// (Letter, Legal and unlimited length; 215, 255 and 303 mm wide); the
// modem families the line can run; and the fine resolutions (fine,
// superfine, R8, R16) beside standard unless the offer leaves them out.
// A retry's fallback narrows an offer (NarrowedByFallback) and is set
// the same way.
#pragma once

#include "faxd/t30/call_fallback.h"

struct t30_state_s;

namespace tormalin::t30 {

struct LocalOffer {
  int modems = all_modems();  // T30_SUPPORT_V17 / _V29 / _V27TER mask
  bool ecm = true;            // error correction, and with it T.6
  bool fine = true;           // the resolutions finer than standard
};

// The SpanDSP masks an offer comes to, as t30_set_supported_* takes them.
struct OfferMasks {
  bool ecm = false;
  int modems = 0;
  int compressions = 0;
  int image_sizes = 0;
  int resolutions = 0;
};

OfferMasks LocalOfferMasks(const LocalOffer& offer);

// Sets `offer` on a T.30 engine, with the station identifier it presents
// left alone.
void SetLocalOffer(t30_state_s* t30, const LocalOffer& offer);

// What is left of `offer` after a retry's fallback: ECM off, modem families
// left out by fallback_modems (faxd/t30/call_fallback.h).
LocalOffer NarrowedByFallback(LocalOffer offer, const faxd::CallFallback& fallback);

}  // namespace tormalin::t30
