#include "faxd/config.h"

#include <cerrno>
#include <fstream>
#include <cstdlib>

#include "faxd/modem/class1.h"
#include "faxd/sip/peers.h"

namespace tormalin::faxd {
namespace {

bool ParseUnsigned(const std::string& text, unsigned max, unsigned* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6) return false;
  unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value > max) return false;
  *out = static_cast<unsigned>(value);
  return true;
}

bool ParsePositive(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || !end || *end != '\0' || !(value > 0) || value > 1e9) return false;
  *out = value;
  return true;
}

bool ParseNonNegative(const std::string& text, double* out) {
  if (text == "0") {
    *out = 0;
    return true;
  }
  return ParsePositive(text, out);
}

// Texts that go onto a page or into a call's frames in a fixed ASCII font.
bool PrintableAscii(const std::string& text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

}  // namespace

std::string UsageText() {
  return
      "Usage: tormalin-faxd [OPTION]...\n"
      "The fax service of Tormalin: takes fax jobs from the fax client API over a\n"
      "Unix-domain socket, queues them and sends them over its lines.\n"
      "\n"
      "  --socket PATH          socket the clients connect to; its folder must be ours and\n"
      "                         writable by nobody else (default\n"
      "                         $XDG_RUNTIME_DIR/tormalin-faxd.sock, else DATA/faxd.sock;\n"
      "                         DATA is $XDG_STATE_HOME/tormalin, else\n"
      "                         ~/.local/state/tormalin; clients read TORMALIN_FAXD_SOCKET,\n"
      "                         without it the same default)\n"
      "  --spool DIR            spool folder: job documents, temporary copies,\n"
      "                         accounting.log and jobs.log; ours and writable by nobody\n"
      "                         else (default DATA/spool)\n"
      "  --lines N              number of lines, 1 to 64 (default 2)\n"
      "  --speed realtime|fast|FACTOR\n"
      "                         how fast line time passes: realtime, fast (= 1000), or a\n"
      "                         factor such as 10 (default realtime); not for --line\n"
      "                         modem, whose modems run in real time only\n"
      "  --network FILE         virtual phone network: what each number does\n"
      "                         (default none: every valid number answers)\n"
      "  --inbox DIR            where the far end's fax machines store what they receive\n"
      "                         (default DATA/inbox, with --spool <spool>/inbox)\n"
      "  --tsid TEXT            our station identifier (default Tormalin)\n"
      "  --busy-retries N       further attempts after a busy number (default 0)\n"
      "  --busy-retry-delay S   line seconds between them (default 60)\n"
      "  --no-answer-retries N  further attempts after no answer (default 0)\n"
      "  --no-answer-retry-delay S\n"
      "                         line seconds between them (default 60)\n"
      "  --outage-retries N     further attempts after the network could not take the\n"
      "                         call, e.g. a SIP trunk out of reach (default 3)\n"
      "  --outage-retry-delay S line seconds between them (default 60)\n"
      "  --fallback-retries N   further attempts after a failed training or a call that\n"
      "                         dropped in a page, each falling back one step: ECM off,\n"
      "                         then one slower modem family each, on SIP T.38 off last\n"
      "                         (default 2)\n"
      "  --fallback-retry-delay S\n"
      "                         line seconds between them (default 60)\n"
      "  --line t30|scripted|modem|sip\n"
      "                         how lines carry calls: t30 makes real T.30 fax calls to the\n"
      "                         network's virtual far ends; scripted acts the far ends out\n"
      "                         with fixed line times and no audio; modem calls out over\n"
      "                         Class 1 fax modems, one line per --modem; sip calls over\n"
      "                         SIP with T.38 or G.711 audio (--sip-*) (default t30)\n"
      "  --t30-medium t38|audio how the t30 line carries a call to a fax machine: t38 as\n"
      "                         T.38 packets paced at the modem's rate, audio through both\n"
      "                         ends' modems, sample by sample (3-5 times the CPU); tones\n"
      "                         and silence always go as audio (default t38)\n"
      "  --modem DEVICE         serial device of a fax modem, e.g. /dev/ttyACM0; once per\n"
      "                         modem (--line modem; --lines defaults to their number)\n"
      "  --modem-speed BAUD     serial speed: 9600, 19200, 38400, 57600, 115200 or 230400\n"
      "                         (default 115200)\n"
      "  --modem-flow rts|xon|none\n"
      "                         flow control with the modem: RTS/CTS, XON/XOFF or none\n"
      "                         (default rts)\n"
      "  --modem-init AT...     a command line sent to each modem after its set-up; repeat\n"
      "                         it for more (default none)\n"
      "  --modem-ecm on|off     offer T.30 error correction (ECM) on the modems' calls,\n"
      "                         sending and receiving (default on)\n"
      "  --modem-modulations LIST\n"
      "                         the page modulations the modems offer, a comma-separated\n"
      "                         list of v17 (14400 to 7200 bit/s), v29 (9600, 7200) and\n"
      "                         v27ter (4800, 2400), of those the modem has (default\n"
      "                         v17,v29,v27ter)\n"
      "  --dial-prefix TEXT     dialled before every number, e.g. \"9,\" (default none)\n"
      "  --answer-rings N       rings before an idle modem answers a call, 0 to 20; 0 never\n"
      "                         answers (default 2)\n"
      "  --sip-listen HOST:PORT our SIP address, UDP (--line sip; default 127.0.0.1:5060);\n"
      "                         --lines is the number of calls at once\n"
      "  --sip-proxy URI        where calls go: a trunk, a proxy or another fax server,\n"
      "                         sip:HOST[:PORT]; the call is to sip:NUMBER@HOST (default\n"
      "                         none: calls out are refused)\n"
      "  --sip-account URI      our account, sip:USER@DOMAIN, for From and digest\n"
      "                         authentication (default none)\n"
      "  --sip-realm REALM      a digest realm whose challenges get our credentials;\n"
      "                         repeat for more (default: the account's domain and the\n"
      "                         proxy's host); others, and Basic, are never answered\n"
      "  --sip-password-file FILE\n"
      "                         the account's password, its first line; never logged\n"
      "                         (default none)\n"
      "  --sip-register         register the account with the proxy, refreshed before it\n"
      "                         expires (default off)\n"
      "  --sip-keepalive SECONDS\n"
      "                         keep the registration alive with an OPTIONS to our own\n"
      "                         contact this often, 10 to 3600, or off: no OPTIONS of\n"
      "                         ours at all, the refreshes keep a NAT open (default off)\n"
      "  --rtp-ports LOW-HIGH   UDP ports for the calls' media, RTP and UDPTL (default\n"
      "                         20000-20999)\n"
      "  --sip-allow ADDR|NET[,...]\n"
      "                         who may call in: IPv4 or IPv6 addresses, networks\n"
      "                         ADDR/BITS, proxy (the --sip-proxy's addresses) or any;\n"
      "                         repeat for more; others get 403 (default proxy, or\n"
      "                         127.0.0.0/8,::1 without --sip-proxy)\n"
      "  --sip-incoming-lines N lines that calls in may hold at once, 0 to --lines;\n"
      "                         more get 486 (default all but one when --lines is 2\n"
      "                         or more)\n"
      "  --t38 prefer|off       ask for T.38 once a call is up, or stay on G.711 audio\n"
      "                         (default prefer); SIP lines run in real time only\n"
      "  --lock-dir DIR         folder of the modems' UUCP lock files LCK..<device>\n"
      "                         (default /var/lock)\n"
      "  --page-size a4|letter  sheet every document is rendered onto (default a4)\n"
      "  --page-cap N           most pages a document may have, 1 to 10000 (default 50)\n"
      "  --page-header TEXT     text of the header line on each sent page, beside the\n"
      "                         date, station identifier and page number; \"\" for none\n"
      "                         (default Tormalin)\n"
      "  --render-timeout S     wall seconds a converter may take on one document\n"
      "                         (default 120)\n"
      "  --render-memory MIB    memory a converter may use on one document, 64 to 65536;\n"
      "                         a document that needs more is refused (default 512)\n"
      "  --render-workers N     documents rendered at once, 1 to 256 (default the number\n"
      "                         of cores)\n"
      "  --render-share N       documents one client renders at once, 1 to 256, the rest\n"
      "                         of its documents waiting their turn; more than the\n"
      "                         workers means all of them (default half the workers,\n"
      "                         at least one)\n"
      "  --render-page-timeout S\n"
      "                         wall seconds Ghostscript may take on one page, within\n"
      "                         --render-timeout for the whole document (default 30)\n"
      "  --gs-starter on|off    start Ghostscript once and fork it for each PDF or\n"
      "                         PostScript document (tormalin-gs-starter, beside this\n"
      "                         program), or exec gs for each one (default on)\n"
      "  --client-backlog N     messages a client may fall behind before it is\n"
      "                         disconnected, 16 to 1000000 (default 65536)\n"
      "  --max-clients N        clients connected to the socket at once, 2 to 100000;\n"
      "                         a further connection is closed at once (default 128)\n"
      "  --on-job-end PROGRAM   run PROGRAM (no shell, no arguments) as each job ends, with\n"
      "                         the job's fields in TORMALIN_JOB_* variables; a name is\n"
      "                         looked up on PATH (default none)\n"
      "  --log FILE             log file (default stderr)\n"
      "  --ready-fd N           after listening, write a line to descriptor N and close\n"
      "                         it (default none)\n"
      "  --help                 show this text and exit\n"
      "\n"
      "SIGINT or SIGTERM stops the service: every client is told that the fax service ended.\n";
}

ParseResult ParseCommandLine(const std::vector<std::string>& args, Config* config, std::string* error) {
  // The modem options hold for every modem; the lines are made at the end.
  ModemSettings modem;
  std::vector<std::string> modem_devices;
  bool lines_given = false;
  bool spool_given = false;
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
    auto next = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    auto bad = [&](const char* what) {
      *error = "option " + name + ": '" + value + "' is not " + what;
      return ParseResult::Error;
    };
    if (name == "--socket") {
      if (!next()) return ParseResult::Error;
      if (value.empty() || value.size() > faxwire::MaxSocketPath) return bad("a socket path of 1 to 100 characters");
      config->socket_path = value;
    } else if (name == "--spool") {
      if (!next()) return ParseResult::Error;
      if (value.empty()) return bad("a folder");
      config->spool_dir = value;
      spool_given = true;
    } else if (name == "--lines") {
      if (!next()) return ParseResult::Error;
      if (!ParseUnsigned(value, 64, &config->lines) || config->lines == 0) return bad("a number of lines from 1 to 64");
      lines_given = true;
    } else if (name == "--speed") {
      if (!next()) return ParseResult::Error;
      if (value == "realtime") config->speed = 1;
      else if (value == "fast") config->speed = FastSpeed;
      else if (!ParsePositive(value, &config->speed)) return bad("realtime, fast or a positive factor");
    } else if (name == "--network") {
      if (!next()) return ParseResult::Error;
      config->network_file = value;
    } else if (name == "--inbox") {
      if (!next()) return ParseResult::Error;
      config->inbox_dir = value;
    } else if (name == "--tsid") {
      if (!next()) return ParseResult::Error;
      if (value.size() > 20) return bad("a station identifier of at most 20 characters");
      if (!PrintableAscii(value)) return bad("printable ASCII");
      config->tsid = value;
    } else if (name == "--busy-retries") {
      if (!next()) return ParseResult::Error;
      if (!ParseUnsigned(value, 100, &config->busy_retries)) return bad("a number from 0 to 100");
    } else if (name == "--busy-retry-delay") {
      if (!next()) return ParseResult::Error;
      if (!ParseNonNegative(value, &config->busy_retry_delay)) return bad("a number of seconds");
    } else if (name == "--no-answer-retries") {
      if (!next()) return ParseResult::Error;
      if (!ParseUnsigned(value, 100, &config->no_answer_retries)) return bad("a number from 0 to 100");
    } else if (name == "--no-answer-retry-delay") {
      if (!next()) return ParseResult::Error;
      if (!ParseNonNegative(value, &config->no_answer_retry_delay)) return bad("a number of seconds");
    } else if (name == "--outage-retries") {
      if (!next()) return ParseResult::Error;
      if (!ParseUnsigned(value, 100, &config->outage_retries)) return bad("a number from 0 to 100");
    } else if (name == "--outage-retry-delay") {
      if (!next()) return ParseResult::Error;
      if (!ParseNonNegative(value, &config->outage_retry_delay)) return bad("a number of seconds");
    } else if (name == "--fallback-retries") {
      if (!next()) return ParseResult::Error;
      if (!ParseUnsigned(value, 100, &config->fallback_retries)) return bad("a number from 0 to 100");
    } else if (name == "--fallback-retry-delay") {
      if (!next()) return ParseResult::Error;
      if (!ParseNonNegative(value, &config->fallback_retry_delay)) return bad("a number of seconds");
    } else if (name == "--line") {
      if (!next()) return ParseResult::Error;
      config->modem_line = value == "modem";
      if (const LineKindOps* kind = line_kind_find(value)) config->line_kind = LineKind{kind};
      else if (!config->modem_line) return bad("t30, scripted, modem or sip");
    } else if (name == "--t30-medium") {
      if (!next()) return ParseResult::Error;
      if (value == "t38") config->t30_medium = T30Medium::T38;
      else if (value == "audio") config->t30_medium = T30Medium::Audio;
      else return bad("t38 or audio");
    } else if (name == "--modem") {
      if (!next()) return ParseResult::Error;
      if (value.empty()) return bad("a serial device");
      for (const std::string& device : modem_devices)
        if (device == value) {
          *error = "option --modem: '" + value + "' is given twice (one line per modem)";
          return ParseResult::Error;
        }
      modem_devices.push_back(value);
    } else if (name == "--modem-speed") {
      if (!next()) return ParseResult::Error;
      if (!ParseUnsigned(value, 1000000, &modem.speed) || !modem::serial_speed_supported(modem.speed))
        return bad("9600, 19200, 38400, 57600, 115200 or 230400");
    } else if (name == "--modem-flow") {
      if (!next()) return ParseResult::Error;
      if (!ParseModemFlow(value, &modem.flow)) return bad("rts, xon or none");
    } else if (name == "--modem-init") {
      if (!next()) return ParseResult::Error;
      if (value.size() < 2 || value.size() > 200 || (value[0] != 'A' && value[0] != 'a') ||
          (value[1] != 'T' && value[1] != 't') || !PrintableAscii(value))
        return bad("an AT command line (printable ASCII, at most 200 characters)");
      modem.init.push_back(value);
    } else if (name == "--modem-ecm") {
      if (!next()) return ParseResult::Error;
      if (value == "on") modem.ecm = true;
      else if (value == "off") modem.ecm = false;
      else return bad("on or off");
    } else if (name == "--modem-modulations") {
      if (!next()) return ParseResult::Error;
      std::string item;
      if (!ParseModemModulations(value, &modem.modulations, &item)) {
        *error = "option --modem-modulations: '" + item + "' in '" + value +
                 "' is not one of v17, v29, v27ter (each at most once, comma-separated)";
        return ParseResult::Error;
      }
    } else if (name == "--dial-prefix") {
      if (!next()) return ParseResult::Error;
      if (value.size() > 20 || !modem::ValidDialPrefix(value)) return bad("a dial prefix of digits, * # , W T P ! @");
      modem.dial_prefix = value;
    } else if (name == "--answer-rings") {
      if (!next()) return ParseResult::Error;
      if (!ParseUnsigned(value, 20, &modem.answer_rings)) return bad("a number of rings from 0 to 20");
    } else if (name == "--lock-dir") {
      if (!next()) return ParseResult::Error;
      if (value.empty()) return bad("a folder");
      modem.lock_dir = value;
    } else if (name == "--page-size") {
      if (!next()) return ParseResult::Error;
      if (value == "a4") config->page_size = render::PageSize::A4;
      else if (value == "letter") config->page_size = render::PageSize::Letter;
      else return bad("a4 or letter");
    } else if (name == "--page-cap") {
      if (!next()) return ParseResult::Error;
      if (!ParseUnsigned(value, 10000, &config->page_cap) || config->page_cap == 0)
        return bad("a number of pages from 1 to 10000");
    } else if (name == "--page-header") {
      if (!next()) return ParseResult::Error;
      // The header is drawn in a fixed font of printable ASCII, one line.
      if (value.size() > 50) return bad("a header text of at most 50 characters");
      if (!PrintableAscii(value)) return bad("printable ASCII");
      config->page_header = value;
    } else if (name == "--render-timeout") {
      if (!next()) return ParseResult::Error;
      if (!ParsePositive(value, &config->render_timeout) || config->render_timeout > 86400)
        return bad("a number of seconds up to 86400");
    } else if (name == "--render-memory") {
      if (!next()) return ParseResult::Error;
      if (!ParseUnsigned(value, 65536, &config->render_memory_mib) || config->render_memory_mib < 64)
        return bad("a number of MiB from 64 to 65536");
    } else if (name == "--render-workers") {
      if (!next()) return ParseResult::Error;
      if (!ParseUnsigned(value, 256, &config->render_workers) || config->render_workers == 0)
        return bad("a number of workers from 1 to 256");
    } else if (name == "--render-share") {
      if (!next()) return ParseResult::Error;
      if (!ParseUnsigned(value, 256, &config->render_share) || config->render_share == 0)
        return bad("a number of documents from 1 to 256");
    } else if (name == "--render-page-timeout") {
      if (!next()) return ParseResult::Error;
      if (!ParsePositive(value, &config->render_page_timeout) || config->render_page_timeout > 86400)
        return bad("a number of seconds up to 86400");
    } else if (name == "--gs-starter") {
      if (!next()) return ParseResult::Error;
      if (value == "on") config->gs_starter = true;
      else if (value == "off") config->gs_starter = false;
      else return bad("on or off");
    } else if (name == "--client-backlog") {
      if (!next()) return ParseResult::Error;
      if (!ParseUnsigned(value, 1000000, &config->client_backlog) || config->client_backlog < 16)
        return bad("a number of messages from 16 to 1000000");
    } else if (name == "--max-clients") {
      if (!next()) return ParseResult::Error;
      if (!ParseUnsigned(value, 100000, &config->max_clients) || config->max_clients < 2)
        return bad("a number of clients from 2 to 100000");
    } else if (name == "--sip-listen") {
      if (!next()) return ParseResult::Error;
      std::string host;
      unsigned port = 0;
      if (!ParseHostPort(value, &host, &port)) return bad("HOST:PORT");
      config->sip.listen = value;
    } else if (name == "--sip-proxy") {
      if (!next()) return ParseResult::Error;
      if (value.rfind("sip:", 0) != 0 || value.size() < 5 || !PrintableAscii(value)) return bad("a sip: URI");
      config->sip.proxy = value;
    } else if (name == "--sip-account") {
      if (!next()) return ParseResult::Error;
      if (value.rfind("sip:", 0) != 0 || value.find('@') == std::string::npos || !PrintableAscii(value))
        return bad("a sip:USER@DOMAIN URI");
      config->sip.account = value;
    } else if (name == "--sip-realm") {
      if (!next()) return ParseResult::Error;
      if (value.empty() || value.size() > 200 || !PrintableAscii(value) || value.find('"') != std::string::npos)
        return bad("a realm of printable characters without quotes");
      config->sip.realms.push_back(value);
    } else if (name == "--sip-password-file") {
      if (!next()) return ParseResult::Error;
      std::ifstream file(value);
      std::string password;
      if (!file || !std::getline(file, password)) {
        *error = "option --sip-password-file: " + value + ": cannot read a password from it";
        return ParseResult::Error;
      }
      if (!password.empty() && password.back() == '\r') password.pop_back();
      config->sip.password = password;
    } else if (name == "--sip-register") {
      config->sip.register_account = true;
    } else if (name == "--sip-keepalive") {
      if (!next()) return ParseResult::Error;
      if (value == "off") config->sip.keepalive_seconds = 0;
      else if (!ParseUnsigned(value, 3600, &config->sip.keepalive_seconds) || config->sip.keepalive_seconds < 10)
        return bad("off or a number of seconds from 10 to 3600");
    } else if (name == "--rtp-ports") {
      if (!next()) return ParseResult::Error;
      std::size_t dash = value.find('-');
      unsigned low = 0, high = 0;
      if (dash == std::string::npos || !ParseUnsigned(value.substr(0, dash), 65535, &low) ||
          !ParseUnsigned(value.substr(dash + 1), 65535, &high) || low < 1024 || high < low + 1)
        return bad("a range LOW-HIGH of UDP ports from 1024 to 65535");
      config->sip.rtp_low = low;
      config->sip.rtp_high = high;
    } else if (name == "--sip-allow") {
      if (!next()) return ParseResult::Error;
      std::size_t start = 0;
      do {
        std::size_t comma = value.find(',', start);
        std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string why;
        if (!sip::sip_allow_item_valid(item, &why)) {
          *error = "option --sip-allow: " + why;
          return ParseResult::Error;
        }
        config->sip.allow.push_back(item);
        start = comma == std::string::npos ? std::string::npos : comma + 1;
      } while (start != std::string::npos);
    } else if (name == "--sip-incoming-lines") {
      if (!next()) return ParseResult::Error;
      unsigned n = 0;
      if (!ParseUnsigned(value, 64, &n)) return bad("a number of lines from 0 to --lines");
      config->sip.incoming_lines = static_cast<int>(n);
    } else if (name == "--t38") {
      if (!next()) return ParseResult::Error;
      if (value == "prefer") config->sip.t38 = true;
      else if (value == "off") config->sip.t38 = false;
      else return bad("prefer or off");
    } else if (name == "--on-job-end") {
      if (!next()) return ParseResult::Error;
      if (value.empty()) return bad("a program");
      config->on_job_end = value;
    } else if (name == "--log") {
      if (!next()) return ParseResult::Error;
      config->log_file = value;
    } else if (name == "--ready-fd") {
      if (!next()) return ParseResult::Error;
      unsigned fd = 0;
      if (!ParseUnsigned(value, 999999, &fd)) return bad("a descriptor number");
      config->ready_fd = static_cast<int>(fd);
    } else {
      *error = "unknown option " + option + " (see --help)";
      return ParseResult::Error;
    }
  }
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
