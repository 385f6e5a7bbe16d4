// The line interface: what the service asks of a line for one call, and what
// the line reports back. A call is a state record with init, the steps that
// feed it and release, in the manner of SpanDSP's modules: the line's thread
// calls line_call_step until it returns false, and the call paces itself on
// the CallControl, which also tells it to stop (job aborted, line taken away,
// service stopping).
//
// Line kinds: each kind is an entry of the table of kinds (line_kinds.cpp):
// its name as --line gives it, the size of its call record and the four
// operations on that record. The kind's own file defines its record and its
// entry (LineKindOf below builds one from the record's functions); what a
// kind needs beyond the request comes in the CallRequest. The scripted line
// acts the far end's behaviour out without audio, taking a fixed line time
// per stage (scripted_line.h); the T.30 line carries the call out for real
// with SpanDSP, audio block by audio block (t30/service_line.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "faxd/call.h"

namespace tormalin::faxd {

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
  const ModemSettings* modem = nullptr;
  SipAgent* sip = nullptr;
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
  // Whether a line that failed works again; `why` says what is wrong.
  bool (*check)(const AnswerRequest& request, std::string* why) = nullptr;
};

struct LineKindOps {
  const char* name = nullptr;  // as --line names it
  const LineAnswerOps* answer = nullptr;  // null: the kind's lines take no calls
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
          void (*Release)(Record*), bool (*Check)(const AnswerRequest&, std::string*)>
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
  ops.check = Check;
  return ops;
}

// A kind's entry with its answer record: its lines take calls.
constexpr LineKindOps TakingCalls(LineKindOps ops, const LineAnswerOps* answer) {
  ops.answer = answer;
  return ops;
}

// The kind of that name; null when there is none.
const LineKindOps* line_kind_find(std::string_view name);

// A line kind as the configuration holds it. T30 and Scripted are the
// entries its default and its tests name; any other is found by name.
struct LineKind {
  const LineKindOps* ops = nullptr;
  static const LineKind T30, Scripted;
  friend bool operator==(const LineKind&, const LineKind&) = default;
};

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
// True for kinds without a check (their lines do not fail so).
bool line_check(LineKind kind, const AnswerRequest& request, std::string* why);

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
