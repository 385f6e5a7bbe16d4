#include "faxd/config.h"

#include <cerrno>
#include <fstream>
#include <cstdlib>
#include <span>
#include <string_view>

#include "faxd/modem/class1.h"
#include "faxd/sip/peers.h"

namespace tormalin::faxd {
namespace {

bool ParseUnsigned(std::string_view text, unsigned max, unsigned* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos || text.size() > 6) return false;
  unsigned long value = std::strtoul(std::string(text).c_str(), nullptr, 10);
  if (value > max) return false;
  *out = static_cast<unsigned>(value);
  return true;
}

bool ParsePositive(std::string_view text, double* out) {
  if (text.empty()) return false;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  if (errno != 0 || !end || *end != '\0' || !(value > 0) || value > 1e9) return false;
  *out = value;
  return true;
}

bool ParseNonNegative(std::string_view text, double* out) {
  if (text == "0") {
    *out = 0;
    return true;
  }
  return ParsePositive(text, out);
}

// Texts that go onto a page or into a call's frames in a fixed ASCII font.
bool PrintableAscii(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// The configuration while the command line is read: the options that hold
// for every modem, and what the checks after the last option need.
struct Draft {
  Config* config;
  ModemSettings modem;
  std::vector<std::string> modem_devices;
  bool lines_given = false;
  bool spool_given = false;
};

using Row = options::OptionRow<Draft>;
using options::NotA;

// A retry count or delay, the same for each kind of retry.
std::string Retries(std::string_view v, unsigned* out) {
  return ParseUnsigned(v, 100, out) ? "" : NotA(v, "a number from 0 to 100");
}
std::string RetryDelay(std::string_view v, double* out) {
  return ParseNonNegative(v, out) ? "" : NotA(v, "a number of seconds");
}
std::string OnOff(std::string_view v, bool* out) {
  if (v == "on") *out = true;
  else if (v == "off") *out = false;
  else return NotA(v, "on or off");
  return "";
}

// Where the service listens and keeps its files, its lines and their calls.
constexpr Row kServiceRows[] = {
    {{"--socket", "PATH", "$XDG_RUNTIME_DIR/tormalin-faxd.sock, else DATA/faxd.sock",
      "socket the clients connect to; its folder must be ours and writable by nobody else; DATA is "
      "$XDG_STATE_HOME/tormalin, else ~/.local/state/tormalin; clients read TORMALIN_FAXD_SOCKET, else look "
      "here"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v.empty() || v.size() > faxwire::MaxSocketPath) return NotA(v, "a socket path of 1 to 100 characters");
       d.config->socket_path = v;
       return "";
     }},
    {{"--spool", "DIR", "DATA/spool",
      "spool folder: job documents, temporary copies, accounting.log and jobs.log; ours and writable by nobody "
      "else"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v.empty()) return NotA(v, "a folder");
       d.config->spool_dir = v;
       d.spool_given = true;
       return "";
     }},
    {{"--inbox", "DIR", "DATA/inbox; with --spool, <spool>/inbox",
      "where the far end's fax machines store what they receive"},
     [](std::string_view v, Draft& d) -> std::string {
       d.config->inbox_dir = v;
       return "";
     }},
    {{"--lines", "N", "2", "number of lines, 1 to 64"},
     [](std::string_view v, Draft& d) -> std::string {
       if (!ParseUnsigned(v, 64, &d.config->lines) || d.config->lines == 0)
         return NotA(v, "a number of lines from 1 to 64");
       d.lines_given = true;
       return "";
     }},
    {{"--speed", "realtime|fast|FACTOR", "realtime",
      "how fast line time passes: realtime, fast (= 1000), or a factor such as 10; not for --line modem, whose "
      "modems run in real time only"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v == "realtime") d.config->speed = 1;
       else if (v == "fast") d.config->speed = FastSpeed;
       else if (!ParsePositive(v, &d.config->speed)) return NotA(v, "realtime, fast or a positive factor");
       return "";
     }},
    {{"--network", "FILE", "none", "virtual phone network: what each number does; without one every valid number "
                                   "answers"},
     [](std::string_view v, Draft& d) -> std::string {
       d.config->network_file = v;
       return "";
     }},
    {{"--tsid", "TEXT", "Tormalin", "our station identifier"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v.size() > 20) return NotA(v, "a station identifier of at most 20 characters");
       if (!PrintableAscii(v)) return NotA(v, "printable ASCII");
       d.config->tsid = v;
       return "";
     }},
    {{"--busy-retries", "N", "0", "further attempts after a busy number"},
     [](std::string_view v, Draft& d) { return Retries(v, &d.config->busy_retries); }},
    {{"--busy-retry-delay", "S", "60", "line seconds between them"},
     [](std::string_view v, Draft& d) { return RetryDelay(v, &d.config->busy_retry_delay); }},
    {{"--no-answer-retries", "N", "0", "further attempts after no answer"},
     [](std::string_view v, Draft& d) { return Retries(v, &d.config->no_answer_retries); }},
    {{"--no-answer-retry-delay", "S", "60", "line seconds between them"},
     [](std::string_view v, Draft& d) { return RetryDelay(v, &d.config->no_answer_retry_delay); }},
    {{"--outage-retries", "N", "3",
      "further attempts after the network could not take the call, e.g. a SIP trunk out of reach"},
     [](std::string_view v, Draft& d) { return Retries(v, &d.config->outage_retries); }},
    {{"--outage-retry-delay", "S", "60", "line seconds between them"},
     [](std::string_view v, Draft& d) { return RetryDelay(v, &d.config->outage_retry_delay); }},
    {{"--fallback-retries", "N", "2",
      "further attempts after a failed training or a call that dropped in a page, each falling back one step: "
      "ECM off, then one slower modem family each, on SIP T.38 off last"},
     [](std::string_view v, Draft& d) { return Retries(v, &d.config->fallback_retries); }},
    {{"--fallback-retry-delay", "S", "60", "line seconds between them"},
     [](std::string_view v, Draft& d) { return RetryDelay(v, &d.config->fallback_retry_delay); }},
    {{"--line", "t30|scripted|modem|sip", "t30",
      "how lines carry calls: t30 makes real T.30 fax calls to the network's virtual far ends; scripted acts the "
      "far ends out with fixed line times and no audio; modem calls out over Class 1 fax modems, one line per "
      "--modem; sip calls over SIP with T.38 or G.711 audio (--sip-*)"},
     [](std::string_view v, Draft& d) -> std::string {
       d.config->modem_line = v == "modem";
       if (const LineKindOps* kind = line_kind_find(v)) d.config->line_kind = LineKind{kind};
       else if (!d.config->modem_line) return NotA(v, "t30, scripted, modem or sip");
       return "";
     }},
};

// The t30 line kind's options.
constexpr Row kT30Rows[] = {
    {{"--t30-medium", "t38|audio", "t38",
      "how the t30 line carries a call to a fax machine: t38 as T.38 packets paced at the modem's rate, audio "
      "through both ends' modems, sample by sample (3-5 times the CPU); tones and silence always go as audio"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v == "t38") d.config->t30_medium = T30Medium::T38;
       else if (v == "audio") d.config->t30_medium = T30Medium::Audio;
       else return NotA(v, "t38 or audio");
       return "";
     }},
};

// The modem line kind's options: each but --modem holds for every modem.
constexpr Row kModemRows[] = {
    {{"--modem", "DEVICE", "none",
      "serial device of a fax modem, e.g. /dev/ttyACM0; once per modem (--line modem; --lines defaults to their "
      "number)"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v.empty()) return NotA(v, "a serial device");
       for (const std::string& device : d.modem_devices)
         if (device == v) return "'" + device + "' is given twice (one line per modem)";
       d.modem_devices.emplace_back(v);
       return "";
     }},
    {{"--modem-speed", "BAUD", "115200", "serial speed: 9600, 19200, 38400, 57600, 115200 or 230400"},
     [](std::string_view v, Draft& d) -> std::string {
       if (!ParseUnsigned(v, 1000000, &d.modem.speed) || !modem::serial_speed_supported(d.modem.speed))
         return NotA(v, "9600, 19200, 38400, 57600, 115200 or 230400");
       return "";
     }},
    {{"--modem-flow", "rts|xon|none", "rts", "flow control with the modem: RTS/CTS, XON/XOFF or none"},
     [](std::string_view v, Draft& d) -> std::string {
       return ParseModemFlow(std::string(v), &d.modem.flow) ? "" : NotA(v, "rts, xon or none");
     }},
    {{"--modem-init", "AT...", "none", "a command line sent to each modem after its set-up; repeat it for more"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v.size() < 2 || v.size() > 200 || (v[0] != 'A' && v[0] != 'a') || (v[1] != 'T' && v[1] != 't') ||
           !PrintableAscii(v))
         return NotA(v, "an AT command line (printable ASCII, at most 200 characters)");
       d.modem.init.emplace_back(v);
       return "";
     }},
    {{"--modem-ecm", "on|off", "on", "offer T.30 error correction (ECM) on the modems' calls, sending and receiving"},
     [](std::string_view v, Draft& d) { return OnOff(v, &d.modem.ecm); }},
    {{"--modem-modulations", "LIST", "v17,v29,v27ter",
      "the page modulations the modems offer, a comma-separated list of v17 (14400 to 7200 bit/s), v29 (9600, "
      "7200) and v27ter (4800, 2400), of those the modem has"},
     [](std::string_view v, Draft& d) -> std::string {
       std::string item;
       if (ParseModemModulations(std::string(v), &d.modem.modulations, &item)) return "";
       return "'" + item + "' in '" + std::string(v) +
              "' is not one of v17, v29, v27ter (each at most once, comma-separated)";
     }},
    {{"--dial-prefix", "TEXT", "none", "dialled before every number, e.g. \"9,\""},
     [](std::string_view v, Draft& d) -> std::string {
       if (v.size() > 20 || !modem::ValidDialPrefix(v)) return NotA(v, "a dial prefix of digits, * # , W T P ! @");
       d.modem.dial_prefix = v;
       return "";
     }},
    {{"--answer-rings", "N", "2", "rings before an idle modem answers a call, 0 to 20; 0 never answers"},
     [](std::string_view v, Draft& d) -> std::string {
       return ParseUnsigned(v, 20, &d.modem.answer_rings) ? "" : NotA(v, "a number of rings from 0 to 20");
     }},
    {{"--lock-dir", "DIR", "/var/lock", "folder of the modems' UUCP lock files LCK..<device>"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v.empty()) return NotA(v, "a folder");
       d.modem.lock_dir = v;
       return "";
     }},
};

// The SIP line kind's options.
constexpr Row kSipRows[] = {
    {{"--sip-listen", "HOST:PORT", "127.0.0.1:5060",
      "our SIP address, UDP (--line sip); --lines is the number of calls at once"},
     [](std::string_view v, Draft& d) -> std::string {
       std::string host;
       unsigned port = 0;
       if (!ParseHostPort(std::string(v), &host, &port)) return NotA(v, "HOST:PORT");
       d.config->sip.listen = v;
       return "";
     }},
    {{"--sip-proxy", "URI", "none",
      "where calls go: a trunk, a proxy or another fax server, sip:HOST[:PORT]; the call is to sip:NUMBER@HOST; "
      "without one calls out are refused"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v.rfind("sip:", 0) != 0 || v.size() < 5 || !PrintableAscii(v)) return NotA(v, "a sip: URI");
       d.config->sip.proxy = v;
       return "";
     }},
    {{"--sip-account", "URI", "none", "our account, sip:USER@DOMAIN, for From and digest authentication"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v.rfind("sip:", 0) != 0 || v.find('@') == std::string_view::npos || !PrintableAscii(v))
         return NotA(v, "a sip:USER@DOMAIN URI");
       d.config->sip.account = v;
       return "";
     }},
    {{"--sip-realm", "REALM", "the account's domain and the proxy's host",
      "a digest realm whose challenges get our credentials; repeat for more; others, and Basic, are never "
      "answered"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v.empty() || v.size() > 200 || !PrintableAscii(v) || v.find('"') != std::string_view::npos)
         return NotA(v, "a realm of printable characters without quotes");
       d.config->sip.realms.emplace_back(v);
       return "";
     }},
    {{"--sip-password-file", "FILE", "none", "the account's password, its first line; never logged"},
     [](std::string_view v, Draft& d) -> std::string {
       std::ifstream file{std::string(v)};
       std::string password;
       if (!file || !std::getline(file, password)) return std::string(v) + ": cannot read a password from it";
       if (!password.empty() && password.back() == '\r') password.pop_back();
       d.config->sip.password = password;
       return "";
     }},
    {{"--sip-register", "", "off", "register the account with the proxy, refreshed before it expires"},
     [](std::string_view, Draft& d) -> std::string {
       d.config->sip.register_account = true;
       return "";
     }},
    {{"--sip-keepalive", "SECONDS|off", "off",
      "keep the registration alive with an OPTIONS to our own contact this often, 10 to 3600, or off: no OPTIONS "
      "of ours at all, the refreshes keep a NAT open"},
     [](std::string_view v, Draft& d) -> std::string {
       unsigned& seconds = d.config->sip.keepalive_seconds;
       if (v == "off") seconds = 0;
       else if (!ParseUnsigned(v, 3600, &seconds) || seconds < 10)
         return NotA(v, "off or a number of seconds from 10 to 3600");
       return "";
     }},
    {{"--rtp-ports", "LOW-HIGH", "20000-20999", "UDP ports for the calls' media, RTP and UDPTL"},
     [](std::string_view v, Draft& d) -> std::string {
       std::size_t dash = v.find('-');
       unsigned low = 0, high = 0;
       if (dash == std::string_view::npos || !ParseUnsigned(v.substr(0, dash), 65535, &low) ||
           !ParseUnsigned(v.substr(dash + 1), 65535, &high) || low < 1024 || high < low + 1)
         return NotA(v, "a range LOW-HIGH of UDP ports from 1024 to 65535");
       d.config->sip.rtp_low = low;
       d.config->sip.rtp_high = high;
       return "";
     }},
    {{"--sip-allow", "ADDR|NET[,...]", "proxy, or 127.0.0.0/8,::1 without --sip-proxy",
      "who may call in: IPv4 or IPv6 addresses, networks ADDR/BITS, proxy (the --sip-proxy's addresses) or any; "
      "repeat for more; others get 403"},
     [](std::string_view v, Draft& d) -> std::string {
       std::string value(v);
       std::size_t start = 0;
       do {
         std::size_t comma = value.find(',', start);
         std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
         std::string why;
         if (!sip::sip_allow_item_valid(item, &why)) return why;
         d.config->sip.allow.push_back(item);
         start = comma == std::string::npos ? std::string::npos : comma + 1;
       } while (start != std::string::npos);
       return "";
     }},
    {{"--sip-incoming-lines", "N", "all lines but one, or 1 with one line",
      "lines that calls in may hold at once, 0 to --lines; more get 486"},
     [](std::string_view v, Draft& d) -> std::string {
       unsigned n = 0;
       if (!ParseUnsigned(v, 64, &n)) return NotA(v, "a number of lines from 0 to --lines");
       d.config->sip.incoming_lines = static_cast<int>(n);
       return "";
     }},
    {{"--t38", "prefer|off", "prefer",
      "ask for T.38 once a call is up, or stay on G.711 audio; SIP lines run in real time only"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v == "prefer") d.config->sip.t38 = true;
       else if (v == "off") d.config->sip.t38 = false;
       else return NotA(v, "prefer or off");
       return "";
     }},
};

// How documents become pages, and the service's clients and logs.
constexpr Row kDocumentRows[] = {
    {{"--page-size", "a4|letter", "a4", "sheet every document is rendered onto"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v == "a4") d.config->page_size = render::PageSize::A4;
       else if (v == "letter") d.config->page_size = render::PageSize::Letter;
       else return NotA(v, "a4 or letter");
       return "";
     }},
    {{"--page-cap", "N", "50", "most pages a document may have, 1 to 10000"},
     [](std::string_view v, Draft& d) -> std::string {
       if (!ParseUnsigned(v, 10000, &d.config->page_cap) || d.config->page_cap == 0)
         return NotA(v, "a number of pages from 1 to 10000");
       return "";
     }},
    {{"--page-header", "TEXT", "Tormalin",
      "text of the header line on each sent page, beside the date, station identifier and page number; \"\" for "
      "none"},
     [](std::string_view v, Draft& d) -> std::string {
       // The header is drawn in a fixed font of printable ASCII, one line.
       if (v.size() > 50) return NotA(v, "a header text of at most 50 characters");
       if (!PrintableAscii(v)) return NotA(v, "printable ASCII");
       d.config->page_header = v;
       return "";
     }},
    {{"--render-timeout", "S", "120", "wall seconds a converter may take on one document"},
     [](std::string_view v, Draft& d) -> std::string {
       if (!ParsePositive(v, &d.config->render_timeout) || d.config->render_timeout > 86400)
         return NotA(v, "a number of seconds up to 86400");
       return "";
     }},
    {{"--render-memory", "MIB", "512",
      "memory a converter may use on one document, 64 to 65536; a document that needs more is refused"},
     [](std::string_view v, Draft& d) -> std::string {
       if (!ParseUnsigned(v, 65536, &d.config->render_memory_mib) || d.config->render_memory_mib < 64)
         return NotA(v, "a number of MiB from 64 to 65536");
       return "";
     }},
    {{"--render-workers", "N", "the number of cores", "documents rendered at once, 1 to 256"},
     [](std::string_view v, Draft& d) -> std::string {
       if (!ParseUnsigned(v, 256, &d.config->render_workers) || d.config->render_workers == 0)
         return NotA(v, "a number of workers from 1 to 256");
       return "";
     }},
    {{"--render-share", "N", "half the workers, at least one",
      "documents one client renders at once, 1 to 256, the rest of its documents waiting their turn; more than "
      "the workers means all of them"},
     [](std::string_view v, Draft& d) -> std::string {
       if (!ParseUnsigned(v, 256, &d.config->render_share) || d.config->render_share == 0)
         return NotA(v, "a number of documents from 1 to 256");
       return "";
     }},
    {{"--render-page-timeout", "S", "30",
      "wall seconds Ghostscript may take on one page, within --render-timeout for the whole document"},
     [](std::string_view v, Draft& d) -> std::string {
       if (!ParsePositive(v, &d.config->render_page_timeout) || d.config->render_page_timeout > 86400)
         return NotA(v, "a number of seconds up to 86400");
       return "";
     }},
    {{"--gs-starter", "on|off", "on",
      "start Ghostscript once and fork it for each PDF or PostScript document (tormalin-gs-starter, beside this "
      "program), or exec gs for each one"},
     [](std::string_view v, Draft& d) { return OnOff(v, &d.config->gs_starter); }},
    {{"--client-backlog", "N", "65536",
      "messages a client may fall behind before it is disconnected, 16 to 1000000"},
     [](std::string_view v, Draft& d) -> std::string {
       if (!ParseUnsigned(v, 1000000, &d.config->client_backlog) || d.config->client_backlog < 16)
         return NotA(v, "a number of messages from 16 to 1000000");
       return "";
     }},
    {{"--max-clients", "N", "128",
      "clients connected to the socket at once, 2 to 100000; a further connection is closed at once"},
     [](std::string_view v, Draft& d) -> std::string {
       if (!ParseUnsigned(v, 100000, &d.config->max_clients) || d.config->max_clients < 2)
         return NotA(v, "a number of clients from 2 to 100000");
       return "";
     }},
    {{"--on-job-end", "PROGRAM", "none",
      "run PROGRAM (no shell, no arguments) as each job ends, with the job's fields in TORMALIN_JOB_* variables; "
      "a name is looked up on PATH"},
     [](std::string_view v, Draft& d) -> std::string {
       if (v.empty()) return NotA(v, "a program");
       d.config->on_job_end = v;
       return "";
     }},
    {{"--log", "FILE", "stderr", "log file"},
     [](std::string_view v, Draft& d) -> std::string {
       d.config->log_file = v;
       return "";
     }},
    {{"--ready-fd", "N", "none", "after listening, write a line to descriptor N and close it"},
     [](std::string_view v, Draft& d) -> std::string {
       unsigned fd = 0;
       if (!ParseUnsigned(v, 999999, &fd)) return NotA(v, "a descriptor number");
       d.config->ready_fd = static_cast<int>(fd);
       return "";
     }},
};

// The program's table: the service's rows, each line kind's, then the
// documents'. --help lists them in this order.
constexpr std::span<const Row> kTables[] = {kServiceRows, kT30Rows, kModemRows, kSipRows, kDocumentRows};

}  // namespace

std::vector<options::OptionText> CommandLineOptions() { return options::OptionTexts<Draft>(kTables); }

std::string UsageText() {
  return "Usage: tormalin-faxd [OPTION]...\n"
         "The fax service of Tormalin: takes fax jobs from the fax client API over a\n"
         "Unix-domain socket, queues them and sends them over its lines.\n"
         "\n" +
         options::OptionHelp(CommandLineOptions(), options::HelpLayout{' ', 25, 83}) +
         "\n"
         "SIGINT or SIGTERM stops the service: every client is told that the fax service ended.\n";
}

ParseResult ParseCommandLine(const std::vector<std::string>& args, Config* config, std::string* error) {
  Draft d{config, {}, {}, false, false};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--help" || option == "-h") return ParseResult::Help;
    std::string value;
    bool has_value = false;
    if (std::size_t eq = option.find('='); eq != std::string::npos && option.rfind("--", 0) == 0) {
      value = option.substr(eq + 1);
      has_value = true;
    }
    std::string name = has_value ? option.substr(0, option.find('=')) : option;
    const Row* row = options::FindOption<Draft>(kTables, name);
    if (!row) {
      *error = "unknown option " + option + " (see --help)";
      return ParseResult::Error;
    }
    if (row->takes_value() && !has_value) {
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return ParseResult::Error;
      }
      value = args[++i];
    }
    if (std::string why = row->parse(value, d); !why.empty()) {
      *error = "option " + name + ": " + why;
      return ParseResult::Error;
    }
  }
  ModemSettings& modem = d.modem;
  const std::vector<std::string>& modem_devices = d.modem_devices;
  const bool lines_given = d.lines_given;
  const bool spool_given = d.spool_given;
  if (config->inbox_dir.empty())
    config->inbox_dir = spool_given ? config->spool_dir + "/inbox" : faxwire::DefaultInboxFolder();
  for (const std::string& item : config->sip.allow)
    if (item == "proxy" && config->sip.proxy.empty()) {
      *error = "option --sip-allow: 'proxy' needs --sip-proxy";
      return ParseResult::Error;
    }
  if (!modem_devices.empty() && !config->modem_line) {
    *error = "option --modem needs --line modem";
    return ParseResult::Error;
  }
  if (config->modem_line) {
    if (modem_devices.empty()) {
      *error = "option --line: 'modem' needs at least one --modem DEVICE";
      return ParseResult::Error;
    }
    if (lines_given && config->lines != modem_devices.size()) {
      *error = "option --lines: '" + std::to_string(config->lines) + "' does not match the " +
               std::to_string(modem_devices.size()) + " modem(s) given with --modem";
      return ParseResult::Error;
    }
    if (modem_devices.size() > 64) {
      *error = "option --modem: at most 64 modems";
      return ParseResult::Error;
    }
    config->lines = static_cast<unsigned>(modem_devices.size());
    config->modems.clear();
    for (const std::string& device : modem_devices) {
      config->modems.push_back(modem);
      config->modems.back().device = device;
    }
  }
  // Calls in keep a line free for faxes going out unless told otherwise.
  if (config->sip.incoming_lines > static_cast<int>(config->lines)) {
    *error = "option --sip-incoming-lines: '" + std::to_string(config->sip.incoming_lines) + "' is more than the " +
             std::to_string(config->lines) + " line(s) of --lines";
    return ParseResult::Error;
  }
  if (config->sip.incoming_lines < 0)
    config->sip.incoming_lines = static_cast<int>(config->lines >= 2 ? config->lines - 1 : config->lines);
  return ParseResult::Run;
}

}  // namespace tormalin::faxd
