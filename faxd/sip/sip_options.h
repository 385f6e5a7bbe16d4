// The SIP line kind's options (--sip-*, --rtp-ports, --t38): rows of the
// service's option table (faxd/config.cpp joins them through the kind's
// line level, faxd/line/line.h), on the kind's settings; after the last option
// sip_options_finish checks what depends on other options: --sip-allow
// proxy needs --sip-proxy, --sip-incoming-lines at most --lines.
#pragma once

#include <span>

#include "faxd/sip/sip.h"
#include "options/option_table.h"

namespace tormalin::faxd {

std::span<const options::OptionRow<SipSettings>> SipOptionRows();
// Checks the above, and gives calls in all lines but one unless told
// otherwise (one with one line), so that faxes going out keep a line.
std::string sip_options_finish(SipSettings* settings, LineKindChoice* choice);
// The SIP kind's record among every kind's settings (its defaults when
// there is none).
const SipSettings& sip_settings_of(const LineKindSettings& settings);

}  // namespace tormalin::faxd
