#include "host/options.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "faxwire/data_folders.h"

namespace tormalin::host {
namespace {

namespace fs = std::filesystem;

// The options that take a value; a name outside this list is refused before
// the word after it could be taken for its value.
constexpr std::string_view ValueOptions[] = {
    "--listen", "--data", "--site", "--extension", "--extension-url", "--drive-c", "--faxd-socket",
    "--inbox", "--spool", "--faxd", "--threads", "--page-threads", "--max-body", "--auth-file",
    "--auth-domain", "--access-log", "--error-log", "--upload-deadline", "--upload-min-rate",
    "--upload-rate-window", "--faxd-start-timeout", "--server-name", "--header-timeout",
    "--max-connections-per-client", "--max-uploads-per-client", "--stop-timeout",
    "--recycle-wait", "--faxd-ping-interval", "--faxd-ping-timeout", "--malloc-arenas",
    "--memory-trim-interval"};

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

std::string DefaultSiteFolder(const std::string& programFolder) {
  std::error_code ec;
  fs::path installed = fs::path(programFolder) / "../share/tormalin/site";
  if (fs::is_directory(installed, ec)) return fs::weakly_canonical(installed, ec).string();
  return TORMALIN_SOURCE_SITE;
}

bool ParseUnsigned(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// 50M, 512K, 1G (binary multiples) or plain bytes.
bool ParseSize(std::string_view text, uint64_t& value) {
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
  if (!ParseUnsigned(text, value) || value > UINT64_MAX / unit) return false;
  value *= unit;
  return true;
}

bool ParseCount(std::string_view text, unsigned& value, unsigned low, unsigned high) {
  uint64_t v = 0;
  if (!ParseUnsigned(text, v) || v < low || v > high) return false;
  value = static_cast<unsigned>(v);
  return true;
}

}  // namespace

std::string HelpText(const char* program) {
  std::string t = "Usage: ";
  t += program;
  t += R"( [OPTION]... [-- FAX-SERVICE-OPTION...]

Serves the Tormalin site and the fax extension over HTTP, and runs the fax
service (tormalin-faxd) beside it. Options after "--" go to the fax service
unchanged (see tormalin-faxd --help).

  --listen=ADDR:PORT      address to serve (default 127.0.0.1:8080); without
                          --auth-file only loopback addresses are accepted
  --data=DIR              data folder holding drive-c, spool, inbox, the
                          fax service socket and the sent faxes' list
                          sent.sqlite (default $XDG_STATE_HOME/tormalin,
                          else ~/.local/state/tormalin); it and the
                          folders below are made with mode 0700, and one
                          that another user owns or may write to is refused
  --site=DIR              the site's pages (default: the site folder of the
                          source tree this host was built from)
  --extension=FILE        the extension module (default tormalin.so beside
                          this program)
  --extension-url=PATH    the URL the extension answers, exactly (default /fax);
                          it takes POST only, other methods get 405
  --drive-c=DIR           folder standing for drive C (default DATA/drive-c);
                          the working directory is DIR/winnt/temp
  --faxd-socket=FILE      the fax service's socket (default DATA/faxd.sock
                          with --data, else tormalin-faxd's own default,
                          $XDG_RUNTIME_DIR/tormalin-faxd.sock when that is
                          set, else DATA/faxd.sock)
  --inbox=DIR             where the virtual fax machines store what they
                          receive (default DATA/inbox)
  --spool=DIR             the fax service's spool (default DATA/spool)
  --faxd=FILE             the fax service program (default tormalin-faxd
                          beside this program)
  --no-faxd               use a fax service that is already running
  --threads=N             extension calls served at once; further ones get
                          503 (default 64)
  --page-threads=N        threads for pages, /status and /inbox, kept apart
                          from extension calls (default 16)
  --max-body=SIZE         largest request body, e.g. 50M; larger ones get 413
                          (default 50M)
  --auth-file=FILE        digest authentication for every path, with this
                          password file (user:realm:md5 lines); off by default
  --auth-domain=REALM     the realm of --auth-file (default tormalin)
  --access-log=FILE       access log (default: standard error)
  --error-log=FILE        server error log (default: standard error)
  --upload-deadline=SEC   longest time one upload may take (default 3600)
  --upload-min-rate=BYTES slowest accepted upload rate in bytes per second,
                          averaged over the rate window (default 4096); while
                          fewer than an eighth of the --threads slots are
                          free, over a quarter of the window, the slowest
                          uploads cut first
  --upload-rate-window=SEC  the window of --upload-min-rate (default 20)
  --faxd-start-timeout=SEC  how long to wait for the fax service's socket
                          (default 20)
  --recycle-wait=SEC      when the fax service has ended, it is restarted and
                          the extension recycled; a fax request waits this
                          long for that, then gets 503 (default 30)
  --faxd-ping-interval=SEC|off  how often the host pings the fax service it
                          runs; off for none (default 5)
  --faxd-ping-timeout=SEC a fax service that answers no ping within this time
                          hangs: it is killed and restarted, and the requests
                          waiting on it end as after a crash (default 10)
  --malloc-arenas=N       allocator arenas the host's threads share, the
                          main one included; each keeps what its threads
                          freed, more of them wait less on one another
                          (default 4)
  --memory-trim-interval=SEC|off  once requests have ended and at most half
                          as many connections are in the server as at the
                          most since the last time, what the allocator
                          holds free goes back to the system, at most this
                          often; off for never (default 5)
  --server-name=NAME      a name a request's Host may carry, such as a proxy's
                          public name; repeat for several. Loopback names and
                          the --listen address are always served; any other
                          Host gets 421 (default: none)
  --header-timeout=SEC    the request head must arrive within this time of
                          the connect, else 408 (default 10)
  --max-connections-per-client=N  open connections from one address; further
                          ones get 503 (default 32)
  --max-uploads-per-client=N  request bodies arriving from one address at
                          once; while half the --threads slots or more are
                          taken, at most the address's fair part of them
                          (the slots divided among the addresses uploading
                          and one more); further ones get 503 (default 8)
  --stop-timeout=SEC      how long a stop waits for running requests
                          (default 60)
  --help                  show this text and exit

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

ParseOutcome ParseHostOptions(int argc, char** argv, HostOptions& o, std::string& error) {
  std::string programFolder = ProgramFolder();
  bool haveData = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) o.faxdArguments.emplace_back(argv[i]);
      break;
    }
    if (arg == "--help" || arg == "-h") return ParseOutcome::Help;
    if (arg == "--no-faxd") { o.noFaxd = true; continue; }
    if (arg.substr(0, 2) != "--") {
      error = "unexpected argument '" + std::string(arg) + "' (options start with --)";
      return ParseOutcome::Error;
    }
    std::string_view name = arg, value;
    bool hasValue = false;
    size_t eq = arg.find('=');
    if (eq != std::string_view::npos) name = arg.substr(0, eq);
    if (std::find(std::begin(ValueOptions), std::end(ValueOptions), name) == std::end(ValueOptions)) {
      error = "unknown option " + std::string(name) + " (see --help)";
      return ParseOutcome::Error;
    }
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      hasValue = true;
    } else if (i + 1 < argc) {
      value = argv[++i];
      hasValue = true;
    }
    auto bad = [&](const char* what) {
      error = "option " + std::string(name) + ": '" + std::string(value) + "' is not " + what;
      return ParseOutcome::Error;
    };
    if (!hasValue) {
      error = "option " + std::string(name) + " needs a value";
      return ParseOutcome::Error;
    }
    std::string v(value);
    uint64_t size = 0;
    if (name == "--listen") o.listen = v;
    else if (name == "--data") { o.data = v; haveData = true; }
    else if (name == "--site") o.site = v;
    else if (name == "--extension") o.extension = v;
    else if (name == "--extension-url") {
      if (v.empty() || v[0] != '/' || v.find_first_of("?*$^|() ") != std::string::npos)
        return bad("a plain path starting with /");
      o.extensionUrl = v;
    } else if (name == "--drive-c") o.driveC = v;
    else if (name == "--faxd-socket") o.faxdSocket = v;
    else if (name == "--inbox") o.inbox = v;
    else if (name == "--spool") o.spool = v;
    else if (name == "--faxd") o.faxdProgram = v;
    else if (name == "--threads") {
      if (!ParseCount(v, o.threads, 1, 4096)) return bad("a count from 1 to 4096");
    } else if (name == "--page-threads") {
      if (!ParseCount(v, o.pageThreads, 1, 1024)) return bad("a count from 1 to 1024");
    } else if (name == "--max-body") {
      if (!ParseSize(v, size) || size > 0xFFFFFFFEull) return bad("a size below 4G such as 50M");
      o.maxBody = size;
    } else if (name == "--auth-file") o.authFile = v;
    else if (name == "--auth-domain") o.authDomain = v;
    else if (name == "--access-log") o.accessLog = v;
    else if (name == "--error-log") o.errorLog = v;
    else if (name == "--upload-deadline") {
      if (!ParseCount(v, o.uploadDeadlineSeconds, 1, 86400 * 7)) return bad("a number of seconds");
    } else if (name == "--upload-min-rate") {
      if (!ParseSize(v, size)) return bad("a rate in bytes per second");
      o.uploadMinRate = size;
    } else if (name == "--upload-rate-window") {
      if (!ParseCount(v, o.uploadRateWindowSeconds, 1, 3600)) return bad("a number of seconds");
    } else if (name == "--faxd-start-timeout") {
      if (!ParseCount(v, o.faxdStartSeconds, 1, 600)) return bad("a number of seconds");
    } else if (name == "--recycle-wait") {
      if (!ParseCount(v, o.recycleWaitSeconds, 1, 3600)) return bad("a number of seconds");
    } else if (name == "--faxd-ping-interval") {
      if (v == "off") o.faxdPingIntervalSeconds = 0;
      else if (!ParseCount(v, o.faxdPingIntervalSeconds, 1, 3600)) return bad("a number of seconds from 1 to 3600, or off");
    } else if (name == "--faxd-ping-timeout") {
      if (!ParseCount(v, o.faxdPingTimeoutSeconds, 1, 3600)) return bad("a number of seconds from 1 to 3600");
    } else if (name == "--malloc-arenas") {
      if (!ParseCount(v, o.mallocArenas, 1, 1024)) return bad("a count from 1 to 1024");
    } else if (name == "--memory-trim-interval") {
      if (v == "off") o.memoryTrimSeconds = 0;
      else if (!ParseCount(v, o.memoryTrimSeconds, 1, 3600)) return bad("a number of seconds from 1 to 3600, or off");
    } else if (name == "--server-name") {
      if (!ServerNameIsValid(v)) return bad("a host name or address without a port");
      o.serverNames.push_back(v);
    } else if (name == "--header-timeout") {
      if (!ParseCount(v, o.headerTimeoutSeconds, 1, 3600)) return bad("a number of seconds");
    } else if (name == "--max-connections-per-client") {
      if (!ParseCount(v, o.maxConnectionsPerClient, 1, 100000)) return bad("a count from 1 to 100000");
    } else if (name == "--max-uploads-per-client") {
      if (!ParseCount(v, o.maxUploadsPerClient, 1, 100000)) return bad("a count from 1 to 100000");
    } else if (name == "--stop-timeout") {
      if (!ParseCount(v, o.stopTimeoutSeconds, 0, 86400)) return bad("a number of seconds");
    } else {
      error = "unknown option " + std::string(name) + " (see --help)";
      return ParseOutcome::Error;
    }
  }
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
  if (name.front() == '[')
    return name.size() > 2 && name.back() == ']' &&
           name.find_first_not_of("0123456789abcdefABCDEF:.", 1) == name.size() - 1;
  return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
         std::string_view::npos;
}

std::vector<std::string_view> ListenAddresses(std::string_view listen) {
  std::vector<std::string_view> addresses;
  size_t start = 0;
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

bool ListensOnLoopbackOnly(const std::string& listen) {
  for (std::string_view address : ListenAddresses(listen))
    if (address != "localhost" && address.substr(0, 4) != "127.") return false;
  return true;
}

}  // namespace tormalin::host
