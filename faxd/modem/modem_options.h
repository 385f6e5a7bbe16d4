// The modem line kind's options: --modem, once per modem, and the settings
// that hold for every modem (--modem-*, --dial-prefix, --answer-rings,
// --lock-dir). Rows of the service's option table (faxd/config.cpp, which
// joins them at its start and makes a line per device), on the kind's own
// record.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "faxd/modem/modem.h"
#include "options/option_table.h"

namespace tormalin::faxd {

struct ModemOptions {
  ModemSettings settings;            // every modem's, but its device
  std::vector<std::string> devices;  // --modem, in their order
};

std::span<const options::OptionRow<ModemOptions>> ModemOptionRows();

}  // namespace tormalin::faxd
