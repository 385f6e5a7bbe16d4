/*
 * Turns the command line into a HostOptions, and builds the help from the same table that drives
 * the parsing. ParseHostOptions looks each option up in kRows and lets the row's setter check the
 * value and store it through a Draft; a setter returns an empty string on success, otherwise the
 * reason for the refusal. Paths left empty are filled in only after the last argument, because
 * several hang on the data folder. The last step refuses to listen beyond loopback when no
 * password file is given.
 */
#include "host/options.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>

#include "faxwire/data_folders.h"
#include "options/option_table.h"

namespace tormalin::host {
namespace {

namespace fs = std::filesystem;

// The link names the running binary whatever argv[0] or the working directory say, so the module
// and the fax service are looked for beside it; if it cannot be read, "." stands in.
std::string ProgramFolder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

// The fax service's and the fax client's data folder (faxwire/data_folders.h).
std::string DefaultDataFolder() {
  std::string data = faxwire::DefaultDataFolder();
  return data.empty() ? "./var" : data;
}

// For a program in /usr/bin this tries /usr/share/tormalin/site; the folder compiled in as
// TORMALIN_SOURCE_SITE serves when that is not a directory. With an error_code, a missing folder
// gives false instead of an exception.
std::string DefaultSiteFolder(const std::string& programFolder) {
  std::error_code ec;
  fs::path installed = fs::path(programFolder) / "../share/tormalin/site";
  if (fs::is_directory(installed, ec)) return fs::weakly_canonical(installed, ec).string();
  return TORMALIN_SOURCE_SITE;
}

// Decimal digits only, to the last character: from_chars takes no sign, blank or prefix for an
// unsigned type, and the check of end refuses "12x". By then value already holds 12, so a caller
// that must keep a field intact parses into a local.
bool ParseUnsigned(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// 50M, 512K, 1G (binary multiples) or plain bytes.
bool ParseSize(std::string_view text, uint64_t& value) {
  // "50M" gives unit 1048576 and leaves "50", hence 52428800; without a suffix the unit stays 1. A
  // suffix alone, "M", leaves an empty text, which ParseUnsigned refuses.
  uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': unit = 1ull << 10; break;
      case 'M': case 'm': unit = 1ull << 20; break;
      case 'G': case 'g': unit = 1ull << 30; break;
      default: break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  // The division tests for overflow before the multiplication could wrap: with G the limit is
  // 17179869183, so 17179869184G, exactly 2^64 bytes, is refused.
  if (!ParseUnsigned(text, value) || value > UINT64_MAX / unit) return false;
  value *= unit;
  return true;
}

// Both bounds are allowed values. The range is checked in 64 bits before the cast, so a number too
// large for unsigned cannot wrap into it, and value keeps its old content on failure.
bool ParseCount(std::string_view text, unsigned& value, unsigned low, unsigned high) {
  uint64_t v = 0;
  if (!ParseUnsigned(text, v) || v < low || v > high) return false;
  value = static_cast<unsigned>(v);
  return true;
}

// The options while they are read: the host's and whether --data was given.
struct Draft {
  HostOptions& o;
  bool haveData = false;
};

using Row = options::OptionRow<Draft>;
using options::NotA;

// A typed setter: any text, into a field.
template <std::string HostOptions::*Field>
std::string Text(std::string_view v, Draft& d) {
  d.o.*Field = v;
  return "";
}

// A refused text leaves field alone. low is 0 for --stop-timeout, the one row here that accepts 0
// seconds.
std::string Seconds(std::string_view v, unsigned& field, unsigned low, unsigned high) {
  return ParseCount(v, field, low, high) ? "" : NotA(v, "a number of seconds");
}

// A default such as DATA/drive-c is only words for the reader; ParseHostOptions builds the real
// path, so the two must change together. A repeated option runs its setter again: the later value
// replaces the earlier, except for --server-name, which gathers them.
constexpr Row kRows[] = {
    {{"--listen", "ADDR:PORT", "127.0.0.1:8080",
      "address to serve; without --auth-file only loopback addresses are accepted"},
     Text<&HostOptions::listen>},
    {{"--data", "DIR", "$XDG_STATE_HOME/tormalin, else ~/.local/state/tormalin",
      "data folder holding drive-c, spool, inbox, the fax service socket and the sent faxes' list sent.sqlite; it "
      "and the folders below are made with mode 0700, and one that another user owns or may write to is refused"},
     [](std::string_view v, Draft& d) -> std::string {
       d.o.data = v;
       // o.data is filled in later even without --data, so only this flag still tells the choice
       // of socket whether the folder was named.
       d.haveData = true;
       return "";
     }},
    {{"--site", "DIR", "the source tree's site/", "the site's pages"}, Text<&HostOptions::site>},
    {{"--extension", "FILE", "tormalin.so beside this program", "the extension module"},
     Text<&HostOptions::extension>},
    {{"--extension-url", "PATH", "/fax", "the URL the extension answers, exactly; it takes POST only, other "
                                         "methods get 405"},
     [](std::string_view v, Draft& d) -> std::string {
       // The empty test comes first because v[0] must exist. A ? would start a query, and
       // civetweb's URI patterns give characters such as * and | a meaning of their own, so /fax
       // passes while fax and /fax* do not.
       if (v.empty() || v[0] != '/' || v.find_first_of("?*$^|() ") != std::string_view::npos)
         return NotA(v, "a plain path starting with /");
       d.o.extensionUrl = v;
       return "";
     }},
    {{"--drive-c", "DIR", "DATA/drive-c", "folder standing for drive C; the working directory is DIR/winnt/temp"},
     Text<&HostOptions::driveC>},
    {{"--faxd-socket", "FILE", "DATA/faxd.sock with --data, else $XDG_RUNTIME_DIR/tormalin-faxd.sock, else DATA/faxd.sock",
      "the fax service's socket; without --data tormalin-faxd's own default, in $XDG_RUNTIME_DIR when that is set"},
     Text<&HostOptions::faxdSocket>},
    {{"--inbox", "DIR", "DATA/inbox", "where the virtual fax machines store what they receive"},
     Text<&HostOptions::inbox>},
    {{"--spool", "DIR", "DATA/spool", "the fax service's spool"}, Text<&HostOptions::spool>},
    {{"--faxd", "FILE", "tormalin-faxd beside this program", "the fax service program"},
     Text<&HostOptions::faxdProgram>},
    {{"--no-faxd", "", "off", "use a fax service that is already running"},
     [](std::string_view, Draft& d) -> std::string {
       d.o.noFaxd = true;
       return "";
     }},
    {{"--threads", "N", "64", "extension calls served at once; further ones get 503"},
     [](std::string_view v, Draft& d) -> std::string {
       return ParseCount(v, d.o.threads, 1, 4096) ? "" : NotA(v, "a count from 1 to 4096");
     }},
    {{"--page-threads", "N", "16", "threads for pages, /status and /inbox, kept apart from extension calls"},
     [](std::string_view v, Draft& d) -> std::string {
       return ParseCount(v, d.o.pageThreads, 1, 1024) ? "" : NotA(v, "a count from 1 to 1024");
     }},
    {{"--max-body", "SIZE", "50M", "largest request body, e.g. 50M; larger ones get 413"},
     [](std::string_view v, Draft& d) -> std::string {
       // Parsed into a local, so a refused size leaves maxBody as it was. The largest value let
       // through is 4294967294 bytes: 3G, 3221225472, passes, 4G, 4294967296, does not.
       uint64_t size = 0;
       if (!ParseSize(v, size) || size > 0xFFFFFFFEull) return NotA(v, "a size below 4G such as 50M");
       d.o.maxBody = size;
       return "";
     }},
    {{"--auth-file", "FILE", "off", "digest authentication for every path, with this password file "
                                    "(user:realm:md5 lines)"},
     Text<&HostOptions::authFile>},
    {{"--auth-domain", "REALM", "tormalin", "the realm of --auth-file"}, Text<&HostOptions::authDomain>},
    {{"--access-log", "FILE", "standard error", "access log"}, Text<&HostOptions::accessLog>},
    {{"--error-log", "FILE", "standard error", "server error log"}, Text<&HostOptions::errorLog>},
    {{"--upload-deadline", "SEC", "3600", "longest time one upload may take"},
     [](std::string_view v, Draft& d) { return Seconds(v, d.o.uploadDeadlineSeconds, 1, 86400 * 7); }},
    {{"--upload-min-rate", "BYTES", "4096",
      "slowest accepted upload rate in bytes per second, averaged over the rate window; while fewer than an "
      "eighth of the --threads slots are free, over a quarter of the window, the slowest uploads cut first"},
     [](std::string_view v, Draft& d) -> std::string {
       uint64_t size = 0;
       if (!ParseSize(v, size)) return NotA(v, "a rate in bytes per second");
       d.o.uploadMinRate = size;
       return "";
     }},
    {{"--upload-rate-window", "SEC", "20", "the window of --upload-min-rate"},
     [](std::string_view v, Draft& d) { return Seconds(v, d.o.uploadRateWindowSeconds, 1, 3600); }},
    {{"--faxd-start-timeout", "SEC", "20", "how long to wait for the fax service's socket"},
     [](std::string_view v, Draft& d) { return Seconds(v, d.o.faxdStartSeconds, 1, 600); }},
    {{"--recycle-wait", "SEC", "30",
      "when the fax service has ended, it is restarted and the extension recycled; a fax request waits this long "
      "for that, then gets 503"},
     [](std::string_view v, Draft& d) { return Seconds(v, d.o.recycleWaitSeconds, 1, 3600); }},
    {{"--faxd-ping-interval", "SEC|off", "5", "how often the host pings the fax service it runs; off for none"},
     [](std::string_view v, Draft& d) -> std::string {
       // off is stored as 0. The range starts at 1, so a typed 0 is refused and only the word off
       // yields it.
       if (v == "off") d.o.faxdPingIntervalSeconds = 0;
       else if (!ParseCount(v, d.o.faxdPingIntervalSeconds, 1, 3600))
         return NotA(v, "a number of seconds from 1 to 3600, or off");
       return "";
     }},
    {{"--faxd-ping-timeout", "SEC", "10",
      "a fax service that answers no ping within this time hangs: it is killed and restarted, and the requests "
      "waiting on it end as after a crash"},
     [](std::string_view v, Draft& d) -> std::string {
       return ParseCount(v, d.o.faxdPingTimeoutSeconds, 1, 3600) ? "" : NotA(v, "a number of seconds from 1 to 3600");
     }},
    {{"--malloc-arenas", "N", "4",
      "allocator arenas the host's threads share, the main one included; each keeps what its threads freed, more "
      "of them wait less on one another"},
     [](std::string_view v, Draft& d) -> std::string {
       return ParseCount(v, d.o.mallocArenas, 1, 1024) ? "" : NotA(v, "a count from 1 to 1024");
     }},
    {{"--memory-trim-interval", "SEC|off", "5",
      "once requests have ended and at most half as many connections are in the server as at the most since the "
      "last time, what the allocator holds free goes back to the system, at most this often; off for never"},
     [](std::string_view v, Draft& d) -> std::string {
       // Again 0 stands for off; MemoryTrim starts no thread for an interval of zero.
       if (v == "off") d.o.memoryTrimSeconds = 0;
       else if (!ParseCount(v, d.o.memoryTrimSeconds, 1, 3600))
         return NotA(v, "a number of seconds from 1 to 3600, or off");
       return "";
     }},
    {{"--server-name", "NAME", "none",
      "a name a request's Host may carry, such as a proxy's public name; repeat for several. Loopback names and "
      "the --listen address are always served; any other Host gets 421"},
     [](std::string_view v, Draft& d) -> std::string {
       if (!ServerNameIsValid(v)) return NotA(v, "a host name or address without a port");
       d.o.serverNames.emplace_back(v);
       return "";
     }},
    {{"--header-timeout", "SEC", "10", "the request head must arrive within this time of the connect, else 408"},
     [](std::string_view v, Draft& d) { return Seconds(v, d.o.headerTimeoutSeconds, 1, 3600); }},
    {{"--max-connections-per-client", "N", "32", "open connections from one address; further ones get 503"},
     [](std::string_view v, Draft& d) -> std::string {
       return ParseCount(v, d.o.maxConnectionsPerClient, 1, 100000) ? "" : NotA(v, "a count from 1 to 100000");
     }},
    {{"--max-uploads-per-client", "N", "8",
      "request bodies arriving from one address at once; while half the --threads slots or more are taken, at "
      "most the address's fair part of them (the slots divided among the addresses uploading and one more); "
      "further ones get 503"},
     [](std::string_view v, Draft& d) -> std::string {
       return ParseCount(v, d.o.maxUploadsPerClient, 1, 100000) ? "" : NotA(v, "a count from 1 to 100000");
     }},
    {{"--stop-timeout", "SEC", "60", "how long a stop waits for running requests"},
     [](std::string_view v, Draft& d) { return Seconds(v, d.o.stopTimeoutSeconds, 0, 86400); }},
};

constexpr std::span<const Row> kTables[] = {kRows};

}  // namespace

std::vector<options::OptionText> HostOptionTexts() { return options::OptionTexts<Draft>(kTables); }

std::string HelpText(const char* program) {
  std::string t = "Usage: ";
  t += program;
  t += R"( [OPTION]... [-- FAX-SERVICE-OPTION...]

Serves the Tormalin site and the fax extension over HTTP, and runs the fax
service (tormalin-faxd) beside it. Options after "--" go to the fax service
unchanged (see tormalin-faxd --help).

)";
  t += options::OptionHelp(HostOptionTexts(), options::HelpLayout{'=', 26, 78});
  t += R"(
A request that changes state (any method but GET, HEAD and OPTIONS, and
every request to the extension's URL) whose Origin or Referer is another
site's gets 403; one without either header is served.

SIGINT or SIGTERM: stop accepting, let running requests finish (up to
--stop-timeout), unload the extension, stop the fax service. A second signal
stops at once, answering the requests still running with 503. When the fax service ends by itself it is restarted (after
0.5 s, doubling to 30 s while it keeps ending within a minute); so is one
that hangs, once it has been killed.
)";
  return t;
}

// Returns Run with o complete, Help at --help or -h, or Error with the reason in error. Values are
// stored as they are read, so after Help or Error o may be half filled. What comes first wins:
// --bogus --help is an error, --help --bogus is Help.
ParseOutcome ParseHostOptions(int argc, char** argv, HostOptions& o, std::string& error) {
  std::string programFolder = ProgramFolder();
  Draft d{o};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      // Stepping i first skips the -- itself. The rest is taken unread, so a --help after it goes
      // to the fax service, and the break leaves the option loop for the defaults.
      for (++i; i < argc; ++i) o.faxdArguments.emplace_back(argv[i]);
      break;
    }
    if (arg == "--help" || arg == "-h") return ParseOutcome::Help;
    if (arg.substr(0, 2) != "--") {
      error = "unexpected argument '" + std::string(arg) + "' (options start with --)";
      return ParseOutcome::Error;
    }
    std::string_view name = arg, value;
    bool hasValue = false;
    // The first = splits name and value, so a value may hold more: --site=/a=b gives --site and
    // /a=b.
    size_t eq = arg.find('=');
    if (eq != std::string_view::npos) name = arg.substr(0, eq);
    // A name outside the table is refused before the word after it could
    // be taken for its value.
    const Row* row = options::FindOption<Draft>(kTables, name);
    // A switch such as --no-faxd given with = ends here too, since it takes no value.
    if (!row || (!row->takes_value() && eq != std::string_view::npos)) {
      error = "unknown option " + std::string(name) + " (see --help)";
      return ParseOutcome::Error;
    }
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      hasValue = true;
    } else if (row->takes_value() && i + 1 < argc) {
      // The next word is the value whatever it looks like: --site --help names a folder called
      // --help. The increment keeps the loop from reading it again as an option.
      value = argv[++i];
      hasValue = true;
    }
    if (row->takes_value() && !hasValue) {
      error = "option " + std::string(name) + " needs a value";
      return ParseOutcome::Error;
    }
    if (std::string why = row->parse(value, d); !why.empty()) {
      error = "option " + std::string(name) + ": " + why;
      return ParseOutcome::Error;
    }
  }
  const bool haveData = d.haveData;
  // The data folder must be settled first, as drive-c, inbox, spool and, with --data, the socket
  // are built from it.
  if (!haveData) o.data = DefaultDataFolder();
  if (o.site.empty()) o.site = DefaultSiteFolder(programFolder);
  if (o.extension.empty()) o.extension = programFolder + "/tormalin.so";
  if (o.faxdProgram.empty()) o.faxdProgram = programFolder + "/tormalin-faxd";
  if (o.driveC.empty()) o.driveC = o.data + "/drive-c";
  // A data folder of its own gives a host its own service; without one the
  // host meets the service where a stand-alone one and its clients do.
  if (o.faxdSocket.empty()) o.faxdSocket = haveData ? o.data + "/faxd.sock" : faxwire::DefaultSocketPath();
  if (o.inbox.empty()) o.inbox = o.data + "/inbox";
  if (o.spool.empty()) o.spool = o.data + "/spool";
  if (o.authFile.empty() && !ListensOnLoopbackOnly(o.listen)) {
    error = "--listen " + o.listen +
            " reaches beyond this machine: give --auth-file, or listen on 127.0.0.1";
    return ParseOutcome::Error;
  }
  return ParseOutcome::Run;
}

bool ServerNameIsValid(std::string_view name) {
  // A DNS name, an IPv4 address, or an IPv6 address in brackets; the port
  // of a Host is never part of the name.
  if (name.empty() || name.size() > 253) return false;
  // The search starts after the opening bracket and must stop at the closing one: in [::1] the
  // first other character is at 4, which is size - 1. A second bracket inside stops it earlier,
  // and [] fails the size test.
  if (name.front() == '[')
    return name.size() > 2 && name.back() == ']' &&
           name.find_first_not_of("0123456789abcdefABCDEF:.", 1) == name.size() - 1;
  // A colon is not in the set, so fax.example:8080 is refused for its port and ::1 for its missing
  // brackets.
  return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
         std::string_view::npos;
}

std::vector<std::string_view> ListenAddresses(std::string_view listen) {
  std::vector<std::string_view> addresses;
  size_t start = 0;
  // With <=, an empty list or a trailing comma still yields an empty address; the last part sets
  // start to size + 1, which ends the loop.
  while (start <= listen.size()) {
    size_t end = listen.find(',', start);
    if (end == std::string_view::npos) end = listen.size();
    std::string_view one = listen.substr(start, end - start);
    size_t colon = one.rfind(':');
    addresses.push_back(colon == std::string_view::npos ? std::string_view() : one.substr(0, colon));
    start = end + 1;
  }
  return addresses;
}

// An empty address, from a bare port such as 8080 or an empty list, counts as reaching further,
// since civetweb binds a bare port on all interfaces. So does [::1], which therefore needs
// --auth-file too.
bool ListensOnLoopbackOnly(const std::string& listen) {
  for (std::string_view address : ListenAddresses(listen))
    if (address != "localhost" && address.substr(0, 4) != "127.") return false;
  return true;
}

}  // namespace tormalin::host
