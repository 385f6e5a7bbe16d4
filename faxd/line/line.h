// The line interface: what the service asks of a line for one call, and what
// the line reports back. A call is a state record with init, the steps that
// feed it and release, in the manner of SpanDSP's modules: the line's thread
// calls line_call_step until it returns false, and the call paces itself on
// the CallControl, which also tells it to stop (job aborted, line taken away,
// service stopping).
//
// Line kinds: each kind is an entry of the table of kinds (line_kinds.cpp):
// its name as --line gives it, the size of its call record and the four
// operations on that record, its answer record when its lines take calls,
// and its line level (LineLevelOps): its options, the resources its lines
// hold while the service runs, and what the service asks of a line beyond
// a call (its name, its rings, a check once it failed, the page header,
// the retry policy's T.38 step). The kind's own folder defines its records
// and its entry (LineKindOf below builds one from the record's functions);
// the service passes each line's own record (LineLevelOps::line) in the
// requests without looking into it, and asks the kind for the rest. So a
// kind joins the service with a folder and a row of the table: the
// scripted line (faxd/scripted/) acts the far end's behaviour out without
// audio, taking a fixed line time per stage; the T.30 line carries the
// call out for real with SpanDSP, audio block by audio block
// (t30/service_line.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faxd/line/line_call.h"
#include "options/option_table.h"

namespace tormalin::faxd {

class Log;

// Receiving. A kind whose lines take calls also has an answer record: an
// idle line watched for an incoming call, which it answers after its rings
// and receives into <inbox>/received/. The line's thread steps it while no
// job waits (each step returns within about a tenth of a second) and stops
// it through the CallControl when one does, unless a call is in progress.
struct AnswerRequest {
  uint32_t device_id = 0;
  std::string inbox;
  std::string station_id;            // ours, as the caller sees it
  PagePictures* pictures = nullptr;  // the site's pictures of what arrives (null = none)
  void* line = nullptr;              // the line's own record (LineLevelOps::line)
};

// Events of an incoming call, on the line's thread.
struct AnswerHooks {
  void* user = nullptr;
  void (*ringing)(void* user) = nullptr;
  void (*answered)(void* user) = nullptr;
  void (*receiving)(void* user, unsigned page) = nullptr;  // each page as it begins
};

struct ReceivedCall {
  bool answered = false;     // a call was answered (the fields below describe it)
  bool line_failed = false;  // the line stopped working (a modem that went silent)
  bool not_fax = false;      // answered, but the caller was no fax machine (a voice call)
  CallOutcome outcome = CallOutcome::Stopped;
  unsigned pages = 0;        // pages received and filed
  std::string caller_id;     // the caller's number, "" when none came
  std::string remote_id;     // the calling fax machine's station identifier
  std::string modulation;
  unsigned bit_rate = 0;
  bool ecm = false;
  double line_seconds = 0;
  std::string tiff;          // the filed fax, "" when no page arrived
  std::string text;          // how the call ended, in words
};

struct LineAnswerOps {
  std::size_t size = 0;  // of the kind's answer record
  void (*init)(void* record, const AnswerRequest& request, const AnswerHooks& hooks, CallControl* control) = nullptr;
  // False once the watch has ended: a call came and was received or failed,
  // the line failed, or the control said stop.
  bool (*step)(void* record) = nullptr;
  bool (*in_call)(const void* record) = nullptr;  // a call is ringing in or being received
  ReceivedCall (*result)(const void* record) = nullptr;
  void (*release)(void* record) = nullptr;
};

// The service's options that a kind's settings depend on, as a kind's
// finish reads them after the last option.
struct LineKindChoice {
  bool chosen = false;       // --line names this kind
  unsigned lines = 0;        // --lines; a kind whose lines are its devices sets it
  bool lines_given = false;  // --lines was given
};

// A kind's options: rows of the service's option table (faxd/config.cpp
// lists them after the service's own, kind by kind in the table's order),
// parsed into the kind's settings record, which the configuration carries
// without looking into it (LineKindSettings). LineKindOptionsOf builds it
// from the kind's typed rows.
struct LineKindOptions {
  std::vector<options::OptionText> (*texts)() = nullptr;  // in --help's order
  // The row named `name`; null when the kind has none of that name.
  const options::OptionText* (*find)(std::string_view name) = nullptr;
  // `value` for the row named `name` into the settings: "" or what is wrong.
  std::string (*parse)(std::string_view name, std::string_view value, void* settings) = nullptr;
  std::shared_ptr<void> (*make_settings)() = nullptr;  // the settings' defaults
  // After the last option: completes the settings and checks what depends
  // on other options; "" or the error, naming the option at fault.
  std::string (*finish)(void* settings, LineKindChoice* choice) = nullptr;
};

// What a kind's lines are opened with when the service starts.
struct LineKindOpen {
  const void* settings = nullptr;  // the kind's settings record (null: its defaults)
  unsigned lines = 0;
  Log* log = nullptr;              // the service's log
};

// A kind's line level: every member may be left null (or false), which
// the comment beside it says the meaning of.
struct LineLevelOps {
  // Its --line value's help, after the name: "makes real T.30 fax calls".
  const char* help = "";
  LineKindOptions options;  // null members: no options
  // The resources the kind's lines hold while the service runs: the
  // kind's shared part (the SIP stack) and each line's own (its modem and
  // the modem's lock). False with *error saying what could not be had
  // when nothing can start; a line whose own resource alone is missing
  // starts offline (offline). Null: nothing to open.
  bool (*open)(const LineKindOpen& open, void** lines, std::string* error) = nullptr;
  void (*close)(void* lines) = nullptr;
  // Line `index`'s own record, valid until close: the requests carry it
  // (CallRequest::line, AnswerRequest::line). Null: none.
  void* (*line)(void* lines, unsigned index) = nullptr;
  // Why line `index` starts offline ("" = it does not); it is then
  // checked as a failed line until check passes. Null: never.
  std::string (*offline)(const void* lines, unsigned index) = nullptr;
  // Whether a line that failed (or started offline) works again; `why`
  // says what is wrong. Blocks the line's thread. Null: it always does.
  bool (*check)(void* line, std::string* why) = nullptr;
  // The line's name as clients see it. Null: "Tormalin line <device id>".
  std::string (*name)(const void* line, uint32_t device_id) = nullptr;
  // Rings before the line answers a call (the ports' rings). Null: 0.
  unsigned (*rings)(const void* line) = nullptr;
  // Whether the retry policy's last step, T.38 off for G.711, applies
  // with these settings. Null: the kind has no such step.
  bool (*t38_step)(const void* settings) = nullptr;
  // The kind puts the page header line on its pages itself, or sends no
  // pages at all; false: it sends the document as it is, and the service
  // hands it a copy with the header drawn over each page's top margin.
  bool draws_page_header = false;
  // The kind's far ends are the virtual network's (faxd/line/network.h):
  // its calls end as the network file says, so the host's site may list
  // the file's numbers. False: its calls go out on a real line.
  bool far_ends_are_virtual_network = false;
};

struct LineKindOps {
  const char* name = nullptr;  // as --line names it
  const LineAnswerOps* answer = nullptr;  // null: the kind's lines take no calls
  const LineLevelOps* level = nullptr;    // null: every member's null meaning
  std::size_t size = 0;        // of the kind's call record
  // Builds the kind's call record in `record` (size bytes, aligned as
  // operator new aligns) and starts the call.
  void (*init)(void* record, const CallRequest& request, const CallHooks& hooks, CallControl* control) = nullptr;
  // One stage of the call; false once the call has ended.
  bool (*step)(void* record) = nullptr;
  const CallResult& (*result)(const void* record) = nullptr;
  // Ends the call where it stands and destroys the record.
  void (*release)(void* record) = nullptr;
};

// The table's entry for a record type and its four functions, in the
// manner of the kinds' own modules. The record is constructed before Init
// runs on it and destroyed after Release.
template <class Record, void (*Init)(Record*, const CallRequest&, const CallHooks&, CallControl*),
          bool (*Step)(Record*), const CallResult& (*Result)(const Record*), void (*Release)(Record*)>
constexpr LineKindOps LineKindOf(const char* name) {
  static_assert(alignof(Record) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "the call record is allocated with operator new");
  LineKindOps ops;
  ops.name = name;
  ops.size = sizeof(Record);
  ops.init = [](void* record, const CallRequest& request, const CallHooks& hooks, CallControl* control) {
    Init(new (record) Record(), request, hooks, control);
  };
  ops.step = [](void* record) { return Step(static_cast<Record*>(record)); };
  ops.result = [](const void* record) -> const CallResult& { return Result(static_cast<const Record*>(record)); };
  ops.release = [](void* record) {
    auto* call = static_cast<Record*>(record);
    Release(call);
    call->~Record();
  };
  return ops;
}

// A kind's own account of a received call, as the service reads it; the
// kind's result has fields of these names.
template <class KindResult>
ReceivedCall ReceivedCallOf(const KindResult& in) {
  ReceivedCall out;
  out.answered = in.answered;
  out.outcome = in.outcome;
  out.not_fax = in.not_fax;
  out.pages = in.pages;
  out.caller_id = in.caller_id;
  out.remote_id = in.remote_id;
  out.modulation = in.modulation;
  out.bit_rate = in.bit_rate;
  out.ecm = in.ecm;
  out.line_seconds = in.line_seconds;
  out.tiff = in.tiff;
  out.text = in.text;
  return out;
}

// The answer record's entry for a record type and its functions.
template <class Record, void (*Init)(Record*, const AnswerRequest&, const AnswerHooks&, CallControl*),
          bool (*Step)(Record*), bool (*InCall)(const Record*), ReceivedCall (*Result)(const Record*),
          void (*Release)(Record*)>
constexpr LineAnswerOps LineAnswerOf() {
  static_assert(alignof(Record) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "the answer record is allocated with operator new");
  LineAnswerOps ops;
  ops.size = sizeof(Record);
  ops.init = [](void* record, const AnswerRequest& request, const AnswerHooks& hooks, CallControl* control) {
    Init(new (record) Record(), request, hooks, control);
  };
  ops.step = [](void* record) { return Step(static_cast<Record*>(record)); };
  ops.in_call = [](const void* record) { return InCall(static_cast<const Record*>(record)); };
  ops.result = [](const void* record) { return Result(static_cast<const Record*>(record)); };
  ops.release = [](void* record) {
    auto* answer = static_cast<Record*>(record);
    Release(answer);
    answer->~Record();
  };
  return ops;
}

// A kind's entry with its answer record: its lines take calls.
constexpr LineKindOps TakingCalls(LineKindOps ops, const LineAnswerOps* answer) {
  ops.answer = answer;
  return ops;
}

// A kind's entry with its line level.
constexpr LineKindOps WithLineLevel(LineKindOps ops, const LineLevelOps* level) {
  ops.level = level;
  return ops;
}

// A kind's options from its typed rows and its settings record's type.
template <class Settings, std::span<const options::OptionRow<Settings>> (*Rows)()>
constexpr LineKindOptions LineKindOptionsOf() {
  LineKindOptions ops;
  ops.texts = [] {
    std::vector<options::OptionText> texts;
    for (const options::OptionRow<Settings>& row : Rows()) texts.push_back(row.text);
    return texts;
  };
  ops.find = [](std::string_view name) -> const options::OptionText* {
    for (const options::OptionRow<Settings>& row : Rows())
      if (row.text.name == name) return &row.text;
    return nullptr;
  };
  ops.parse = [](std::string_view name, std::string_view value, void* settings) -> std::string {
    for (const options::OptionRow<Settings>& row : Rows())
      if (row.text.name == name) return row.parse(value, *static_cast<Settings*>(settings));
    return "unknown option";
  };
  ops.make_settings = []() -> std::shared_ptr<void> { return std::make_shared<Settings>(); };
  return ops;
}

// The same, with Finish checking the settings after the last option. (A
// separate form rather than a null Finish: a sanitizer's build does not
// take a function's address as a constant to compare with null.)
template <class Settings, std::span<const options::OptionRow<Settings>> (*Rows)(),
          std::string (*Finish)(Settings*, LineKindChoice*)>
constexpr LineKindOptions LineKindOptionsOf() {
  LineKindOptions ops = LineKindOptionsOf<Settings, Rows>();
  ops.finish = [](void* settings, LineKindChoice* choice) { return Finish(static_cast<Settings*>(settings), choice); };
  return ops;
}

// The kind of that name; null when there is none.
const LineKindOps* line_kind_find(std::string_view name);
// Every kind of the table, in its order (--help's order of their options).
std::span<const LineKindOps* const> line_kinds();

// A line kind as the configuration holds it. T30 is the entry of its
// default; any other is found by name.
struct LineKind {
  const LineKindOps* ops = nullptr;
  static const LineKind T30;
  friend bool operator==(const LineKind&, const LineKind&) = default;
};

// Every kind's settings record as the command line filled it, one per
// kind with options, each opaque to all but its kind. Copies share the
// records, which nothing changes once the command line is read.
class LineKindSettings {
 public:
  // The record of `kind`; null when there is none (its defaults hold).
  // Inline, as the kinds' own libraries read it without the service's.
  const void* find(const LineKindOps* kind) const {
    for (const auto& [owner, record] : records_)
      if (owner == kind) return record.get();
    return nullptr;
  }
  void* find(const LineKindOps* kind) {
    return const_cast<void*>(static_cast<const LineKindSettings*>(this)->find(kind));
  }
  // A kind's record of `Settings`, or Settings' defaults when there is none.
  template <class Settings>
  const Settings& get(const LineKindOps* kind) const {
    static const Settings defaults{};
    const void* record = find(kind);
    return record ? *static_cast<const Settings*>(record) : defaults;
  }
  void add(const LineKindOps* kind, std::shared_ptr<void> record) { records_.emplace_back(kind, std::move(record)); }

 private:
  std::vector<std::pair<const LineKindOps*, std::shared_ptr<void>>> records_;
};

// A kind's lines as the service holds them from its start to its stop
// (LineLevelOps::open); closed when the record goes.
struct LineKindLines {
  const LineKindOps* kind = nullptr;
  void* record = nullptr;
  bool opened = false;
  LineKindLines() = default;
  LineKindLines(const LineKindLines&) = delete;
  LineKindLines& operator=(const LineKindLines&) = delete;
  ~LineKindLines();
};

// False with *error when the kind's lines cannot start at all.
bool line_kind_open(LineKindLines* lines, LineKind kind, const LineKindSettings& settings, unsigned count, Log* log,
                    std::string* error);
void line_kind_close(LineKindLines* lines);
// Line `index`'s own record (null for kinds without one).
void* line_kind_line(const LineKindLines* lines, unsigned index);
// Why line `index` starts offline; "" when it does not.
std::string line_kind_offline(const LineKindLines* lines, unsigned index);
// What the service asks of a kind beyond a call (LineLevelOps), with the
// null members' meanings.
std::string line_kind_line_name(LineKind kind, const void* line, uint32_t device_id);
unsigned line_kind_rings(LineKind kind, const void* line);
bool line_kind_t38_step(LineKind kind, const LineKindSettings& settings);
bool line_kind_draws_page_header(LineKind kind);

// One call on a line of some kind; the kind's record lives behind it.
struct LineCall {
  const LineKindOps* kind = nullptr;
  void* record = nullptr;
  CallResult failed;  // the result when no record could be made
  LineCall() = default;
  LineCall(const LineCall&) = delete;
  LineCall& operator=(const LineCall&) = delete;
  ~LineCall();
};

// An idle line watching for calls; the kind's answer record lives behind it.
struct LineAnswer {
  const LineAnswerOps* ops = nullptr;
  void* record = nullptr;
  LineAnswer() = default;
  LineAnswer(const LineAnswer&) = delete;
  LineAnswer& operator=(const LineAnswer&) = delete;
  ~LineAnswer();
};

// False (nothing to step) when the kind's lines take no calls or no memory
// is left.
bool line_answer_init(LineAnswer* answer, LineKind kind, const AnswerRequest& request, const AnswerHooks& hooks,
                      CallControl* control);
bool line_answer_step(LineAnswer* answer);
bool line_answer_in_call(const LineAnswer* answer);
ReceivedCall line_answer_result(const LineAnswer* answer);
void line_answer_release(LineAnswer* answer);
// Whether a failed line works again (LineLevelOps::check); true for kinds
// without a check (their lines do not fail so).
bool line_check(LineKind kind, void* line, std::string* why);

void line_call_init(LineCall* call, LineKind kind, const CallRequest& request, const CallHooks& hooks,
                    CallControl* control);
// One stage of the call; false once the call has ended.
bool line_call_step(LineCall* call);
// Read once the steps are over, before release.
const CallResult& line_call_result(const LineCall* call);
// Ends the call where it stands (a stop) and frees the kind's record. Safe
// to call twice; the record's going does it too.
void line_call_release(LineCall* call);

}  // namespace tormalin::faxd
