// What a T.30 session's completion code means for the call, on every line
// that runs SpanDSP's T.30 (the virtual line, the modem line, the SIP line).
#pragma once

#include <spandsp.h>

#include "faxd/line/line_call.h"

namespace tormalin::faxd {

inline CallOutcome OutcomeOfT30Code(int code) {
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

}  // namespace tormalin::faxd
