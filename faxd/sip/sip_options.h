// The SIP line kind's options (--sip-*, --rtp-ports, --t38): rows of the
// service's option table (faxd/config.cpp, which joins them at its start
// and checks what depends on other options: --sip-allow proxy needs
// --sip-proxy, --sip-incoming-lines at most --lines), on the kind's
// settings.
#pragma once

#include <span>

#include "faxd/sip/sip.h"
#include "options/option_table.h"

namespace tormalin::faxd {

std::span<const options::OptionRow<SipSettings>> SipOptionRows();

}  // namespace tormalin::faxd
