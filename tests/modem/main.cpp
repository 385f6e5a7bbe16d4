// tormalin-virtual-modem: a virtual Class 1 fax modem (or a pair of them)
// on a pty, for trying a fax program by hand. See virtual_modem.h.
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/modem/virtual_modem.h"

namespace {

using namespace tormalin::vmodem;

// Printed by --help. The option names, the defaults and the FAR_END forms are repeated here by
// hand, so a change in ParseArgs, Options or ParseFarEnd has to be made here as well.
const char kUsage[] =
    "usage: tormalin-virtual-modem --device PATH [option]...\n"
    "A virtual Class 1 fax modem (T.31) on a pseudo-terminal; PATH becomes a\n"
    "symlink to it, for any Class 1 program to open as its modem.\n"
    "\n"
    "  --device PATH        the symlink to the modem's pty (required)\n"
    "  --pair PATH          a second modem at PATH, on one line with the first: a\n"
    "                       number dialled on either and not listed rings the other\n"
    "  --number N=FAR_END   what answers when number N is dialled (repeatable);\n"
    "                       N as dialled without T, P, W, commas or spaces\n"
    "  --default FAR_END    what answers numbers not listed (default: fax-receive;\n"
    "                       with --pair: the other modem)\n"
    "  --inbox DIR          where fax-receive files faxes: fax-DATE-N.tif and a .txt\n"
    "                       beside it with the sender's identifier (default: none)\n"
    "  --call-in FAR_END    fax-send:FILE (or voice) calls the first modem once a\n"
    "                       program opens it (default: no call comes in)\n"
    "  --call-in-delay S    seconds from that open to the first RING (default: 2)\n"
    "  --own-number A[,B]   caller ID each modem of a pair gives the other\n"
    "                       (default: 5550001,5550002)\n"
    "  --flow MODE          flow control at power-on: xon, rts or none (default: xon);\n"
    "                       AT&K0/3/4 and AT+IFC change it\n"
    "  --ring-interval S    seconds between RINGs (default: 6)\n"
    "  --ring-give-up S     an unanswered incoming call stops after S (default: 60)\n"
    "  --hangup-after S     far end hung up to NO CARRIER (default: 1)\n"
    "  --line-delay MS      pair: the line's delay each way (default: 50)\n"
    "  --line-noise DBM0    pair: white noise on the line, e.g. -45 (default: none)\n"
    "  --line-alaw          pair: the line passes G.711 A-law (default: linear)\n"
    "  --silent-after N     the modem goes silent after N AT command lines\n"
    "                       (default: 0, never)\n"
    "  --silent-on TEXT     ...or at the first command line holding TEXT (default: none)\n"
    "  --silent-for S       and comes back, reset, after S seconds (default: 0, only\n"
    "                       on SIGUSR2)\n"
    "  --trace              AT traffic and call events on stderr (default: off)\n"
    "  --spandsp-log        SpanDSP's T.31 and T.30 logs on stderr (default: off)\n"
    "  --help               this text\n"
    "\n"
    "FAR_END: fax-receive[,answer-after=S][,drop-after=N][,station=ID]\n"
    "         fax-send:FILE[,caller=NUMBER][,drop-after=N][,station=ID]\n"
    "         busy[,after=S]  no-answer[,after=S]  no-dialtone[,after=S]\n"
    "         voice[:silence|:speech][,answer-after=S][,caller=NUMBER]  peer\n"
    "drop-after=N: the line goes dead in the middle of page N+1.\n"
    "Signals: SIGUSR1 silences the modems, SIGUSR2 brings them back (reset),\n"
    "SIGINT and SIGTERM end the program.\n";

// Reads a number of zero or more with nothing after it, and has no upper limit, unlike the parser
// for far-end settings. "2.5" passes; "" and "2s" are refused, with the option's name in the
// message. *out is written only on success.
bool Seconds(const std::string& name, const std::string& value, double* out, std::string* error) {
  char* end = nullptr;
  double v = std::strtod(value.c_str(), &end);
  if (value.empty() || *end || v < 0) {
    *error = name + " '" + value + "': not a number of seconds";
    return false;
  }
  *out = v;
  return true;
}

// How the command line ended, which main turns into an exit code: Help gives 0, Error gives 2, and
// Run goes on to start the modem.
enum class Parse { Run, Help, Error };

// Works through the arguments from left to right and writes each into the outputs at once, so
// after an Error they may be half filled and must not be used. When an option is given twice the
// later value wins, except for --number, which adds a route each time. *error is set when Error is
// returned.
Parse ParseArgs(const std::vector<std::string>& args, Options* o, FarEnd* call_in, bool* has_call_in,
                double* call_in_delay, std::string* error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    // Returns at once, so arguments after --help are not looked at; a mistake before it is still
    // reported as an error.
    if (name == "--help" || name == "-h") return Parse::Help;
    bool flag = name == "--trace" || name == "--spandsp-log" || name == "--line-alaw";
    // Takes the --name=value form and splits at the first '=', so "--number=5551000=busy" gives
    // the name "--number" and the value "5551000=busy". Otherwise the value is the next argument,
    // unless the option is a flag.
    if (std::size_t eq = name.find('='); eq != std::string::npos && name.compare(0, 2, "--") == 0) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (!flag) {
      // A new option with a value must be added here as well as to the chain below; if it is
      // missing here, its form with a space is refused as unknown.
      static const char* const kTakesValue[] = {
          "--device",        "--pair",       "--number",       "--default",      "--inbox",
          "--call-in",       "--call-in-delay", "--own-number", "--flow",         "--ring-interval",
          "--ring-give-up",  "--hangup-after", "--line-delay",  "--line-noise",   "--silent-after",
          "--silent-on",     "--silent-for"};
      bool known = false;
      for (const char* option : kTakesValue) known |= name == option;
      if (!known) {
        *error = "unknown option '" + name + "' (--help lists them)";
        return Parse::Error;
      }
      // Checked before i moves on, so the last argument cannot be read past. Whatever follows is
      // taken as the value, even if it starts with "--".
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return Parse::Error;
      }
      value = args[++i];
    }
    if (name == "--device") {
      o->path = value;
    } else if (name == "--pair") {
      o->pair_path = value;
    } else if (name == "--number") {
      std::size_t eq = value.find('=');
      NumberRoute r;
      // Needs an '=' and at least one dialling character before it. The number is reduced just
      // like a dialled one, so "T555-1000=busy" is stored as "5551000". Only the first '='
      // divides, which leaves those in "fax-receive,answer-after=1" to ParseFarEnd.
      if (eq == std::string::npos || (r.number = DialledDigits(value.substr(0, eq))).empty()) {
        *error = "--number '" + value + "': expected NUMBER=FAR_END";
        return Parse::Error;
      }
      // ParseFarEnd has written its reason into *error; the option's name is put in front, so the
      // user sees which argument was wrong.
      if (!ParseFarEnd(value.substr(eq + 1), &r.far_end, error)) {
        *error = "--number " + *error;
        return Parse::Error;
      }
      o->numbers.push_back(r);
    } else if (name == "--default") {
      if (!ParseFarEnd(value, &o->default_far_end, error)) {
        *error = "--default " + *error;
        return Parse::Error;
      }
      // Records that a default was given, since default_far_end alone cannot show whether it was
      // set by the user. The usage text gives a pair another default than a single modem.
      o->default_set = true;
    } else if (name == "--inbox") {
      o->inbox = value;
    } else if (name == "--call-in") {
      if (!ParseFarEnd(value, call_in, error)) {
        *error = "--call-in " + *error;
        return Parse::Error;
      }
      // The other kinds describe how a dialled number responds and make no sense as a caller.
      // call_in has already been written by then, but has_call_in stays false.
      if (call_in->kind != FarEndKind::FaxSend && call_in->kind != FarEndKind::Voice) {
        *error = "--call-in '" + value + "': only fax-send:FILE or voice calls in";
        return Parse::Error;
      }
      *has_call_in = true;
    } else if (name == "--call-in-delay") {
      if (!Seconds(name, value, call_in_delay, error)) return Parse::Error;
    } else if (name == "--own-number") {
      std::size_t comma = value.find(',');
      // Without a comma, substr takes the whole value and the second modem keeps its default
      // number. With "5551,5552" the two parts go to ports 0 and 1.
      o->own_number[0] = DialledDigits(value.substr(0, comma));
      if (comma != std::string::npos) o->own_number[1] = DialledDigits(value.substr(comma + 1));
    } else if (name == "--flow") {
      if (value == "xon") {
        o->flow = FlowControl::XonXoff;
      } else if (value == "rts") {
        o->flow = FlowControl::RtsCts;
      } else if (value == "none") {
        o->flow = FlowControl::None;
      } else {
        *error = "--flow '" + value + "': xon, rts or none";
        return Parse::Error;
      }
    } else if (name == "--ring-interval") {
      if (!Seconds(name, value, &o->ring_interval, error)) return Parse::Error;
      // Zero passes Seconds but is refused here, as the RINGs would have no time between them. The
      // other durations may be 0.
      if (o->ring_interval <= 0) {
        *error = "--ring-interval '" + value + "': must be above 0";
        return Parse::Error;
      }
    } else if (name == "--ring-give-up") {
      if (!Seconds(name, value, &o->ring_give_up, error)) return Parse::Error;
    } else if (name == "--hangup-after") {
      if (!Seconds(name, value, &o->hangup_after, error)) return Parse::Error;
    } else if (name == "--line-delay") {
      char* end = nullptr;
      // Stored before it is checked. That is harmless because main does not use the options after
      // an Error.
      o->line_delay_ms = std::strtod(value.c_str(), &end);
      if (value.empty() || *end || o->line_delay_ms < 0 || o->line_delay_ms > 1000) {
        *error = "--line-delay '" + value + "': milliseconds, 0 to 1000";
        return Parse::Error;
      }
    } else if (name == "--line-noise") {
      char* end = nullptr;
      o->line_noise_dbm0 = std::strtod(value.c_str(), &end);
      // The level must be negative: "-45" passes, "0" is refused.
      if (value.empty() || *end || o->line_noise_dbm0 >= 0) {
        *error = "--line-noise '" + value + "': a level below 0 dBm0, e.g. -45";
        return Parse::Error;
      }
    } else if (name == "--line-alaw") {
      o->line_alaw = true;
    } else if (name == "--silent-after") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      // 0 is accepted and means the modem never goes silent by count.
      if (value.empty() || *end || n < 0) {
        *error = "--silent-after '" + value + "': not a count";
        return Parse::Error;
      }
      o->silent_after_commands = static_cast<int>(n);
    } else if (name == "--silent-on") {
      o->silent_on = value;
    } else if (name == "--silent-for") {
      if (!Seconds(name, value, &o->silent_seconds, error)) return Parse::Error;
    } else if (name == "--trace") {
      o->trace = true;
    } else if (name == "--spandsp-log") {
      o->spandsp_log = true;
    } else {
      *error = "unknown option '" + args[i] + "' (--help lists them)";
      // Reached by an unknown name in the --name=value form, which skips the table above. args[i]
      // is quoted because name has lost its value by now.
      return Parse::Error;
    }
  }
  // The one required option, checked last so that a mistake in any other argument is reported
  // first.
  if (o->path.empty()) {
    *error = "--device is required";
    return Parse::Error;
  }
  return Parse::Run;
}

}  // namespace

// Sets up the modem, then does nothing but wait for signals until one ends the program. The exit
// code is 2 for a bad command line, 1 if the modem cannot be set up or started, and 0 for --help
// or a normal end.
int main(int argc, char** argv) {
  Options options;
  FarEnd call_in;
  bool has_call_in = false;
  double call_in_delay = 2;
  std::string error;
  switch (ParseArgs(std::vector<std::string>(argv + 1, argv + argc), &options, &call_in, &has_call_in,
                    &call_in_delay, &error)) {
    case Parse::Help: std::fputs(kUsage, stdout); return 0;
    case Parse::Error: std::fprintf(stderr, "tormalin-virtual-modem: %s\n", error.c_str()); return 2;
    case Parse::Run: break;
  }

  // Signals are taken here alone; the modem's thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  // These four must be blocked for signalfd to deliver them; otherwise their default action would
  // end the process. Blocking comes before Init and Start because a thread takes its mask from the
  // one that creates it.
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a closed pipe, such as stderr into a program that has ended, then fails with an
  // error instead of killing the modem.
  signal(SIGPIPE, SIG_IGN);
  int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);

  Modem* modem = Init(options, &error);
  if (!modem) {
    std::fprintf(stderr, "tormalin-virtual-modem: %s\n", error.c_str());
    return 1;
  }
  // Arranged before Start, so the call is already waiting when a program first opens the port.
  // Port 0 is the modem at --device.
  if (has_call_in) CallInWhenOpened(modem, 0, call_in, call_in_delay);
  if (!Start(modem, &error)) {
    std::fprintf(stderr, "tormalin-virtual-modem: %s\n", error.c_str());
    // Init succeeded, so the modem has to be released even though it never started.
    Release(modem);
    return 1;
  }
  // Shows the symlink and the pty behind it; with --pair the second path follows after a comma.
  std::fprintf(stderr, "tormalin-virtual-modem: %s -> %s%s%s\n", options.path.c_str(), SlaveName(modem, 0).c_str(),
               options.pair_path.empty() ? "" : ", ", options.pair_path.empty() ? "" : options.pair_path.c_str());
  // Ports are numbered from 0, and port 1 exists only with --pair, so SetSilent must not be called
  // for it otherwise.
  const int ports = options.pair_path.empty() ? 1 : 2;
  for (;;) {
    signalfd_siginfo info{};
    // Blocks until a signal comes. A failed or short read is tried again, so info is used only
    // when it is complete.
    if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGUSR1 || info.ssi_signo == SIGUSR2) {
      // SIGUSR1 passes true and silences every port; SIGUSR2 passes false and brings them back.
      // Sending the same signal again just repeats the same setting.
      for (int port = 0; port < ports; ++port) SetSilent(modem, port, info.ssi_signo == SIGUSR1);
      continue;
    }
    // Only SIGINT and SIGTERM are left of the four in the mask, so either one leaves the loop and
    // the modem is released in the normal way.
    break;
  }
  Release(modem);
  close(signal_fd);
  return 0;
}
