/*
 * Turns the modem options of the command line into one settings record per modem. Each row's
 * function checks one value and stores it in a ModemOptions record, or returns the words for the
 * error; an empty string means success. Settings shared by the modems and the list of devices are
 * gathered separately, so the options may come in any order. Only modem_options_finish, run after
 * the last option, joins the two and sets the number of lines, so the modems list is not valid
 * before it.
 */
#include "faxd/modem/modem_options.h"

#include "faxd/modem/class1.h"
#include "faxd/modem/serial.h"

namespace tormalin::faxd {
namespace {

using Row = options::OptionRow<ModemOptions>;
using options::NotA;
using options::OnOff;
using options::ParseUnsigned;
using options::PrintableAscii;

// The default in each row is text for the reader; the values that hold when an option is absent
// are the initialisers of ModemSettings, so both must be changed together.
constexpr Row kRows[] = {
    {{"--modem", "DEVICE", "none",
      "serial device of a fax modem, e.g. /dev/ttyACM0; once per modem (--line modem; --lines defaults to their "
      "number)"},
     [](std::string_view v, ModemOptions& d) -> std::string {
       if (v.empty()) return NotA(v, "a serial device");
       for (const std::string& device : d.devices)
         if (device == v) return "'" + device + "' is given twice (one line per modem)";
       d.devices.emplace_back(v);
       return "";
     }},
    {{"--modem-speed", "BAUD", "115200", "serial speed: 9600, 19200, 38400, 57600, 115200 or 230400"},
     [](std::string_view v, ModemOptions& d) -> std::string {
       // The limit only bounds the number while it is parsed; serial_speed_supported decides which
       // speeds pass, so 12345 gets through the first test and fails the second.
       if (!ParseUnsigned(v, 1000000, &d.settings.speed) || !modem::serial_speed_supported(d.settings.speed))
         return NotA(v, "9600, 19200, 38400, 57600, 115200 or 230400");
       return "";
     }},
    {{"--modem-flow", "rts|xon|none", "rts", "flow control with the modem: RTS/CTS, XON/XOFF or none"},
     [](std::string_view v, ModemOptions& d) -> std::string {
       return ParseModemFlow(std::string(v), &d.settings.flow) ? "" : NotA(v, "rts, xon or none");
     }},
    {{"--modem-init", "AT...", "none", "a command line sent to each modem after its set-up; repeat it for more"},
     [](std::string_view v, ModemOptions& d) -> std::string {
       // The length is tested first, which makes reading v[0] and v[1] valid for an empty or
       // one-letter value.
       if (v.size() < 2 || v.size() > 200 || (v[0] != 'A' && v[0] != 'a') || (v[1] != 'T' && v[1] != 't') ||
           !PrintableAscii(v))
         return NotA(v, "an AT command line (printable ASCII, at most 200 characters)");
       d.settings.init.emplace_back(v);
       return "";
     }},
    {{"--modem-ecm", "on|off", "on", "offer T.30 error correction (ECM) on the modems' calls, sending and receiving"},
     [](std::string_view v, ModemOptions& d) { return OnOff(v, &d.settings.ecm); }},
    {{"--modem-modulations", "LIST", "v17,v29,v27ter",
      "the page modulations the modems offer, a comma-separated list of v17 (14400 to 7200 bit/s), v29 (9600, "
      "7200) and v27ter (4800, 2400), of those the modem has"},
     [](std::string_view v, ModemOptions& d) -> std::string {
       std::string item;
       // For "v17,v21" item comes back as "v21", so the message can name both the item and the
       // whole list.
       if (ParseModemModulations(std::string(v), &d.settings.modulations, &item)) return "";
       return "'" + item + "' in '" + std::string(v) +
              "' is not one of v17, v29, v27ter (each at most once, comma-separated)";
     }},
    {{"--dial-prefix", "TEXT", "none", "dialled before every number, e.g. \"9,\""},
     [](std::string_view v, ModemOptions& d) -> std::string {
       if (v.size() > 20 || !modem::ValidDialPrefix(v)) return NotA(v, "a dial prefix of digits, * # , W T P ! @");
       d.settings.dial_prefix = v;
       return "";
     }},
    {{"--answer-rings", "N", "2", "rings before an idle modem answers a call, 0 to 20; 0 never answers"},
     [](std::string_view v, ModemOptions& d) -> std::string {
       return ParseUnsigned(v, 20, &d.settings.answer_rings) ? "" : NotA(v, "a number of rings from 0 to 20");
     }},
    {{"--lock-dir", "DIR", "/var/lock", "folder of the modems' UUCP lock files LCK..<device>"},
     [](std::string_view v, ModemOptions& d) -> std::string {
       if (v.empty()) return NotA(v, "a folder");
       d.settings.lock_dir = v;
       return "";
     }},
};

}  // namespace

std::span<const options::OptionRow<ModemOptions>> ModemOptionRows() { return kRows; }

// Returns "" or the error's text. --modem without the modem line is refused, but the other modem
// options are let through there without effect.
std::string modem_options_finish(ModemOptions* options, LineKindChoice* choice) {
  const std::vector<std::string>& devices = options->devices;
  if (!devices.empty() && !choice->chosen) return "option --modem needs --line modem";
  // Emptied first, so that a second run does not add the same modems again.
  options->modems.clear();
  if (!choice->chosen) return "";
  if (devices.empty()) return "option --line: 'modem' needs at least one --modem DEVICE";
  // Only a --lines that was really given is compared; otherwise its default would clash with the
  // number of devices.
  if (choice->lines_given && choice->lines != devices.size())
    return "option --lines: '" + std::to_string(choice->lines) + "' does not match the " +
           std::to_string(devices.size()) + " modem(s) given with --modem";
  if (devices.size() > 64) return "option --modem: at most 64 modems";
  choice->lines = static_cast<unsigned>(devices.size());
  for (const std::string& device : devices) {
    // Each modem gets a full copy of the shared settings, then its own device name. Two devices
    // give two records that differ in device alone.
    options->modems.push_back(options->settings);
    options->modems.back().device = device;
  }
  return "";
}

// The address of kModemLine is the key under which the kind's record is found.
const ModemOptions& modem_options_of(const LineKindSettings& settings) {
  return settings.get<ModemOptions>(&kModemLine);
}

}  // namespace tormalin::faxd
