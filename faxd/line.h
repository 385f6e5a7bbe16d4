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
#include <new>
#include <string_view>

#include "faxd/call.h"

namespace tormalin::faxd {

struct LineKindOps {
  const char* name = nullptr;  // as --line names it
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
