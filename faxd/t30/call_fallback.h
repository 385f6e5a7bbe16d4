// What a retry's fallback (faxd::CallFallback) means for a SpanDSP T.30
// sender, on every line that runs one (the virtual line, the modem line;
// the SIP line's own set-up can use it as well).
//
// ECM off is SpanDSP's own switch. Slower modulations are counted down the
// list fax machines fall back along: V.17 14400, 12000, 9600, 7200, V.29
// 9600, 7200, V.27ter 4800, 2400. SpanDSP 0.0.6 lets a sender pick only
// modem families (t30_set_supported_modems), and from a family it starts
// at the top rate, so the steps go by family: a family is offered only
// while none of its rates is among those left out (one step from V.17
// 14400 already leaves V.17 out, so V.29 9600 is the fastest), and the
// slowest family offered stays, however many steps are asked.
#pragma once

#include <string>

#include "faxd/line/line_call.h"

namespace tormalin::t30 {

// The T30_SUPPORT_V17 / _V29 / _V27TER mask offered after `slower_steps`,
// out of `modems` (what the line and its settings offer).
int fallback_modems(int modems, unsigned slower_steps);

// The fastest modulation a mask offers, in words ("V.29 9600"); "" for 0.
std::string fastest_modulation(int modems);
// Its bit rate; 0 for 0.
unsigned fastest_bit_rate(int modems);

// Every modem family a sender may offer.
int all_modems();

// The step after `slower_steps` that changes what a sender of every family
// offers (the steps in between leave out rates of a family already left
// out, which SpanDSP sends no differently); `slower_steps` itself when no
// slower family is left. A retry policy steps along these, so that each
// retry tries a modulation the last one did not.
unsigned next_slower_step(unsigned slower_steps);

// The modulation a call of `bit_rate` ran at with `modems` offered, where
// the line does not say ("V.17 9600" when V.17 was offered, else "V.29
// 9600"); "" for a rate of 0.
std::string modulation_of(int modems, unsigned bit_rate);

// CallResult::fallback: the fallback applied, in words joined with ", "
// ("ECM off", "V.29 9600": the modulation the pages went at, or when none
// went, the fastest offered); "" when the attempt applied none.
std::string fallback_words(const faxd::CallFallback& fallback, const std::string& modulation);

}  // namespace tormalin::t30
