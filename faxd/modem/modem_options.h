// The modem line kind's options: --modem, once per modem, and the settings
// that hold for every modem (--modem-*, --dial-prefix, --answer-rings,
// --lock-dir). Rows of the service's option table (faxd/config.cpp joins
// them through the kind's line level, faxd/line/line.h), on the kind's own
// record; after the last option, modem_options_finish makes a line per
// device.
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
  // With --line modem, one per device, in their order (then --lines is
  // their number); empty on any other line.
  std::vector<ModemSettings> modems;
};

std::span<const options::OptionRow<ModemOptions>> ModemOptionRows();
// --modem needs --line modem, which needs at least one, and --lines, if
// given, their number; makes `modems`.
std::string modem_options_finish(ModemOptions* options, LineKindChoice* choice);
// The modem kind's record among every kind's settings (its defaults when
// there is none).
const ModemOptions& modem_options_of(const LineKindSettings& settings);

}  // namespace tormalin::faxd
