/*
 * Turns the command line into a Config by looking each option up in tables of rows, where a row
 * pairs the option's help text with the function that parses its value. ParseCommandLine first
 * creates the settings records of the line kinds that have options, then finds and runs one row
 * per option through FindRow, and last fills the inbox default and runs the kinds' own checks.
 * CommandLineOptions walks the same tables for the help. A parse function returns an empty string
 * for success, otherwise the reason for the refusal.
 */
#include "faxd/config.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <span>
#include <string_view>

namespace tormalin::faxd {
namespace {

// Accepts a number above 0 and up to 1e9 that fills the whole text; on failure *out keeps its old
// value.
bool ParsePositive(std::string_view text, double* out) {
  if (text.empty()) return false;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  // Trailing characters fail at *end, so "10s" is refused. Writing !(value > 0) instead of value
  // <= 0 also turns away NaN, and the upper bound turns away infinity.
  if (errno != 0 || !end || *end != '\0' || !(value > 0) || value > 1e9) return false;
  *out = value;
  return true;
}

bool ParseNonNegative(std::string_view text, double* out) {
  // Zero passes only in this spelling; "0.0" goes on to ParsePositive, which refuses it.
  if (text == "0") {
    *out = 0;
    return true;
  }
  return ParsePositive(text, out);
}

// The configuration while the command line is read, and what the checks
// after the last option need. The kinds' settings are in the
// configuration from the start (ParseCommandLine).
struct Draft {
  // Borrowed from ParseCommandLine's caller; the rows write straight into it, so a refused command
  // line can leave it partly changed.
  Config* config;
  // Both flags tell a value the user typed from an equal default: this one is passed to the kinds'
  // checks, the next decides where the inbox goes.
  bool lines_given = false;
  bool spool_given = false;
};

using Row = options::OptionRow<Draft>;
using options::NotA;
using options::OnOff;
using options::ParseUnsigned;
using options::PrintableAscii;

// A retry count or delay, the same for each kind of retry.
std::string Retries(std::string_view v, unsigned* out) {
  // The same limit is spelled out in the message, so the two must change together.
  return ParseUnsigned(v, 100, out) ? "" : NotA(v, "a number from 0 to 100");
}
std::string RetryDelay(std::string_view v, double* out) {
  // Fractions such as 0.5 are accepted, and the upper limit is ParsePositive's 1e9.
  return ParseNonNegative(v, out) ? "" : NotA(v, "a number of seconds");
}

// Where the service listens and keeps its files, its lines and their calls.
constexpr Row kServiceRows[] = {
    {{"--socket", "PATH", "$XDG_RUNTIME_DIR/tormalin-faxd.sock, else DATA/faxd.sock",
      "socket the clients connect to; its folder must be ours and writable by nobody else; DATA is "
      "$XDG_STATE_HOME/tormalin, else ~/.local/state/tormalin; clients read TORMALIN_FAXD_SOCKET, else look "
      "here"},
     [](std::string_view v, Draft& d) -> std::string {
       // The message writes the limit out, so a change of MaxSocketPath needs a change here too.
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
       // Only noted here, since --inbox may still follow; ParseCommandLine derives the inbox
       // folder after the last option.
       d.spool_given = true;
       return "";
     }},
    {{"--inbox", "DIR", "DATA/inbox; with --spool, <spool>/inbox",
      "where the far end's fax machines store what they receive"},
     [](std::string_view v, Draft& d) -> std::string {
       // An empty value counts as not given, because ParseCommandLine fills in the default for an
       // empty folder.
       d.config->inbox_dir = v;
       return "";
     }},
    {{"--lines", "N", "2", "number of lines, 1 to 64"},
     [](std::string_view v, Draft& d) -> std::string {
       // ParseUnsigned checks the upper limit only, so zero is refused separately, after it has
       // been stored; the other counts below with a lower limit work the same way.
       if (!ParseUnsigned(v, 64, &d.config->lines) || d.config->lines == 0)
         return NotA(v, "a number of lines from 1 to 64");
       d.lines_given = true;
       return "";
     }},
    {{"--speed", "realtime|fast|FACTOR", "realtime",
      "how fast line time passes: realtime, fast (= 1000), or a factor such as 10; not for --line modem, whose "
      "modems run in real time only"},
     [](std::string_view v, Draft& d) -> std::string {
       // The two words are tried before the number. A factor below 1, such as 0.5, is accepted as
       // well.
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
       // Counts bytes; the next check limits the text to ASCII, where a byte is a character.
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
       // ParsePositive alone would let through up to 1e9 seconds, so the limit of one day is
       // checked here.
       if (!ParsePositive(v, &d.config->render_timeout) || d.config->render_timeout > 86400)
         return NotA(v, "a number of seconds up to 86400");
       return "";
     }},
    {{"--render-memory", "MIB", "512",
      "memory a converter may use on one document, 64 to 65536; a document that needs more is refused"},
     [](std::string_view v, Draft& d) -> std::string {
       // With 48, ParseUnsigned succeeds and the second test refuses it as below 64.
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
       // Not compared with render_workers here: --render-workers may come later on the command
       // line, and a share above it is allowed.
       if (!ParseUnsigned(v, 256, &d.config->render_share) || d.config->render_share == 0)
         return NotA(v, "a number of documents from 1 to 256");
       return "";
     }},
    {{"--render-page-timeout", "S", "30",
      "wall seconds Ghostscript may take on one page, within --render-timeout for the whole document"},
     [](std::string_view v, Draft& d) -> std::string {
       // Checked against the one-day limit only, not against --render-timeout, which may not have
       // been read yet.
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
       // An empty name is an error and not a way to say none; for no program the option is left
       // out.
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
       // Parsed into an unsigned local because ready_fd is an int; the limit of 999999 keeps the
       // cast from overflowing.
       unsigned fd = 0;
       if (!ParseUnsigned(v, 999999, &fd)) return NotA(v, "a descriptor number");
       d.config->ready_fd = static_cast<int>(fd);
       return "";
     }},
};

// "a, b or c" and the like, of the kinds' names.
std::string KindNames(std::string_view separator, std::string_view last) {
  // The first name gets nothing before it, the final one gets `last`, those between get
  // `separator`. Names x, y and z with ", " and " or " give "x, y or z"; a single name stands
  // alone.
  std::string names;
  std::span<const LineKindOps* const> kinds = line_kinds();
  for (std::size_t i = 0; i < kinds.size(); ++i)
    names += (i == 0 ? "" : i + 1 == kinds.size() ? std::string(last) : std::string(separator)) + kinds[i]->name;
  return names;
}

// --line: its values and their help come from the table of kinds, so
// that a kind joins with its own row there.
const Row& LineRow() {
  // The texts and the row are statics built on the first call, so the reference returned, and the
  // pointers FindRow takes from it, stay valid until the program exits.
  static const std::string hint = KindNames("|", "|");
  static const std::string help = [] {
    std::string text = "how lines carry calls: ";
    std::span<const LineKindOps* const> kinds = line_kinds();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      // A kind without a line level still appears in the help, by its name alone.
      const char* kind_help = kinds[i]->level ? kinds[i]->level->help : "";
      text += (i ? "; " : "") + std::string(kinds[i]->name) + " " + kind_help;
    }
    return text;
  }();
  // The third text is what the help shows as the default. The parse function runs only when --line
  // is given, so the row itself sets no default.
  static const Row row{{"--line", hint, LineKind::T30.ops->name, help},
                       [](std::string_view v, Draft& d) -> std::string {
                         const LineKindOps* kind = line_kind_find(v);
                         // The refusal lists the names from the same table that was searched, so
                         // it stays right as kinds are added.
                         if (!kind) return NotA(v, KindNames(", ", " or "));
                         d.config->line_kind = LineKind{kind};
                         return "";
                       }};
  return row;
}

// The program's table: the service's rows and --line, each kind's own
// (its line level's options, in the table of kinds' order), then the
// documents'. --help lists them in this order; a name is found in the
// first table that has it.
constexpr std::span<const Row> kLeadingTables[] = {kServiceRows};
// A table added to this list or the one above reaches both the lookup and the help, as FindRow and
// CommandLineOptions read the same lists.
constexpr std::span<const Row> kTrailingTables[] = {kDocumentRows};

// Null means the kind brings no options: it has no line level, or its level has no find function.
// Callers must test for null before using the result.
const LineKindOptions* KindOptions(const LineKindOps* kind) {
  return kind->level && kind->level->options.find ? &kind->level->options : nullptr;
}

// The row named `name` in any of the tables, with its parse bound to the
// record it fills; false for none.
bool FindRow(std::string_view name, Draft& d, const options::OptionText** text,
             std::function<std::string(std::string_view)>* parse) {
  // Returns false for a null row so that the search can go on. The bound function keeps a
  // reference to its target, so it must not outlive the Draft passed to FindRow.
  auto bind = [&](const auto* row, auto& target) {
    if (!row) return false;
    *text = &row->text;
    *parse = [row, &target](std::string_view value) { return row->parse(value, target); };
    return true;
  };
  // The search follows the order of the help. If two tables held the same name, the earlier one
  // would take the option and the later row would never be reached.
  if (bind(options::FindOption<Draft>(kLeadingTables, name), d)) return true;
  if (name == LineRow().text.name) return bind(&LineRow(), d);
  for (const LineKindOps* kind : line_kinds()) {
    const LineKindOptions* kind_options = KindOptions(kind);
    if (!kind_options) continue;
    const options::OptionText* found = kind_options->find(name);
    if (!found) continue;
    // The record ParseCommandLine added for this kind before reading any argument. The bound
    // function keeps the bare pointer, so the record must stay in place until the value is parsed.
    void* settings = d.config->kind_settings.find(kind);
    *text = found;
    *parse = [kind_options, found, settings](std::string_view value) {
      // Passes the name from the table's own text, since `name` is a view into the caller's string
      // and the function runs after FindRow has returned.
      return kind_options->parse(found->name, value, settings);
    };
    return true;
  }
  return bind(options::FindOption<Draft>(kTrailingTables, name), d);
}

}  // namespace

// Must visit the same tables as FindRow: one missing here would be accepted but absent from the
// help, one missing there would be listed but refused as unknown.
std::vector<options::OptionText> CommandLineOptions() {
  std::vector<options::OptionText> texts = options::OptionTexts<Draft>(kLeadingTables);
  texts.push_back(LineRow().text);
  for (const LineKindOps* kind : line_kinds())
    if (const LineKindOptions* kind_options = KindOptions(kind))
      for (const options::OptionText& text : kind_options->texts()) texts.push_back(text);
  for (const options::OptionText& text : options::OptionTexts<Draft>(kTrailingTables)) texts.push_back(text);
  return texts;
}

// The option list is generated from the tables, so only the text around it is maintained by hand.
std::string UsageText() {
  return "Usage: tormalin-faxd [OPTION]...\n"
         "The fax service of Tormalin: takes fax jobs from the fax client API over a\n"
         "Unix-domain socket, queues them and sends them over its lines.\n"
         "\n" +
         options::OptionHelp(CommandLineOptions(), options::HelpLayout{' ', 25, 83}) +
         "\n"
         "SIGINT or SIGTERM stops the service: every client is told that the fax service ended.\n";
}

// Fills *config and returns Run, or stops early with Help or Error. *error is set only for Error,
// and the configuration is complete only after Run, because the inbox default and the kinds'
// checks come after the last option.
ParseResult ParseCommandLine(const std::vector<std::string>& args, Config* config, std::string* error) {
  Draft d{config, false, false};
  // Starts the kinds' settings afresh, then adds a record for each kind with options, chosen or
  // not, because a kind's option may come before --line or without it. Fields outside
  // kind_settings keep what the caller put there until an option changes them.
  config->kind_settings = LineKindSettings{};
  for (const LineKindOps* kind : line_kinds())
    if (const LineKindOptions* kind_options = KindOptions(kind))
      config->kind_settings.add(kind, kind_options->make_settings());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Ends the reading at once, so later arguments go unchecked, while a bad option before it has
    // already returned Error.
    if (option == "--help" || option == "-h") return ParseResult::Help;
    std::string value;
    bool has_value = false;
    // Splits at the first equals sign, so "--network=a=b" gives the name --network and the value
    // "a=b". has_value keeps "--tsid=", an empty value, apart from "--tsid", which takes the next
    // argument.
    if (std::size_t eq = option.find('='); eq != std::string::npos && option.rfind("--", 0) == 0) {
      value = option.substr(eq + 1);
      has_value = true;
    }
    std::string name = has_value ? option.substr(0, option.find('=')) : option;
    const options::OptionText* text = nullptr;
    std::function<std::string(std::string_view)> parse;
    if (!FindRow(name, d, &text, &parse)) {
      *error = "unknown option " + option + " (see --help)";
      return ParseResult::Error;
    }
    // An empty hint marks an option that takes no value; its parse function then gets an empty
    // string unless one was attached with an equals sign.
    if (!text->hint.empty() && !has_value) {
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return ParseResult::Error;
      }
      // The next argument is taken whatever it looks like: "--tsid --help" sets the identifier to
      // "--help" and does not show the help.
      value = args[++i];
    }
    // Values are parsed in the order given, so when an option of this file's tables is repeated,
    // the last value stands.
    if (std::string why = parse(value); !why.empty()) {
      *error = "option " + name + ": " + why;
      return ParseResult::Error;
    }
  }
  // Done after the loop so that the order of --spool and --inbox does not matter. With "--spool
  // /srv/fax" and no inbox the folder becomes /srv/fax/inbox; a given inbox is kept.
  if (config->inbox_dir.empty())
    config->inbox_dir = d.spool_given ? config->spool_dir + "/inbox" : faxwire::DefaultInboxFolder();
  // Each kind's checks, in the table's order: one whose lines are its
  // devices (--modem) sets their number before a later one reads it.
  LineKindChoice choice;
  // One record passes through the checks in turn, so a number of lines set by one kind is what the
  // next kind sees.
  choice.lines = config->lines;
  choice.lines_given = d.lines_given;
  for (const LineKindOps* kind : line_kinds()) {
    const LineKindOptions* kind_options = KindOptions(kind);
    if (!kind_options || !kind_options->finish) continue;
    // The check also runs for kinds that --line did not pick; this flag tells the kind which case
    // it is in.
    choice.chosen = config->line_kind.ops == kind;
    if (std::string why = kind_options->finish(config->kind_settings.find(kind), &choice); !why.empty()) {
      *error = why;
      return ParseResult::Error;
    }
    // Copied back after each successful check, so the configuration ends with the number the last
    // check left.
    config->lines = choice.lines;
  }
  return ParseResult::Run;
}

}  // namespace tormalin::faxd
