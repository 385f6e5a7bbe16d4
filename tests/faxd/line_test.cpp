// Line kinds as entries of a table (faxd/line/line.h): the service's four calls
// reach a kind's record through its entry, and the record lives exactly as
// long as the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faxd/line/line.h"
#include "faxd/scripted/scripted_line.h"
#include "faxd/t30/outcome.h"
#include "faxd/t30/service_line.h"

namespace tormalin::faxd {
namespace {

// What happened to the records of the kind below, in order.
std::vector<std::string> journal;

// The probe kind records what the service does to it, so one comparison of the journal shows both
// the order and the number of events. This record logs its own making and destruction, and the
// probe functions below log their calls in between. The probe tests drive a call through init,
// step, result and release, then compare the whole journal. Later tests look kinds up by name, run
// a call with no kind, and play far ends on the scripted line.
struct ProbeCall {
  ProbeCall() { journal.push_back("made"); }
  ~ProbeCall() { journal.push_back("gone"); }
  unsigned steps_left = 0;
  CallResult result;
};

// The page count doubles as the number of steps the call will take. The pages sent are filled in
// at once, so a test that reads them checks that the result comes from this record, not that pages
// were counted.
void probe_init(ProbeCall* call, const CallRequest& request, const CallHooks&, CallControl*) {
  call->steps_left = request.pages;
  call->result.pages_sent = request.pages;
  journal.push_back("init " + request.number);
}
bool probe_step(ProbeCall* call) {
  journal.push_back("step");
  // Counts down first, then answers whether more is left: from 2, the first step leaves 1 and
  // returns true, the second leaves 0 and returns false. The counter is unsigned, so a request
  // must ask for at least one step, or it would wrap round.
  return --call->steps_left > 0;
}
// Hands out a reference into the record, so it is good only until the record is destroyed.
const CallResult& probe_result(const ProbeCall* call) { return call->result; }
// Steps still left mean the call was ended before its last step, and the journal tells the two
// endings apart.
void probe_release(ProbeCall* call) { journal.push_back(call->steps_left ? "release, stopped" : "release"); }

constexpr LineKindOps kProbe = LineKindOf<ProbeCall, probe_init, probe_step, probe_result, probe_release>("probe");

class LineTest : public ::testing::Test {
 protected:
  // The journal outlives each test, so entries from an earlier one would spoil the exact
  // comparisons.
  void SetUp() override { journal.clear(); }
  CallRequest Request(unsigned steps) {
    CallRequest request;
    request.number = "555";
    request.pages = steps;
    return request;
  }
  CallControl control{1};
};

TEST_F(LineTest, TheServiceReachesTheKindsRecordThroughItsEntry) {
  LineCall call;
  line_call_init(&call, LineKind{&kProbe}, Request(2), CallHooks{}, &control);
  while (line_call_step(&call)) {
  }
  EXPECT_EQ(line_call_result(&call).pages_sent, 2u);
  line_call_release(&call);
  // A second release must do nothing: the journal below holds a single "release" and a single
  // "gone".
  line_call_release(&call);
  // "made" comes before "init" and "gone" after "release", so the kind's functions run only on a
  // living record.
  EXPECT_EQ(journal, (std::vector<std::string>{"made", "init 555", "step", "step", "release", "gone"}));
}

// A call the service stops, or leaves behind, still ends and frees its
// record, once.
TEST_F(LineTest, ACallEndedEarlyOrForgottenIsReleasedOnce) {
  {
    LineCall call;
    line_call_init(&call, LineKind{&kProbe}, Request(5), CallHooks{}, &control);
    // One of five steps is taken and nobody releases the call; leaving the scope must do it, with
    // four steps left.
    EXPECT_TRUE(line_call_step(&call));
  }
  {
    LineCall call;
    line_call_init(&call, LineKind{&kProbe}, Request(5), CallHooks{}, &control);
    // Starting a new call in the same place must first end the old one. That one never stepped, so
    // it is logged as stopped without any "step".
    line_call_init(&call, LineKind{&kProbe}, Request(1), CallHooks{}, &control);
    EXPECT_FALSE(line_call_step(&call));
    line_call_release(&call);
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"made", "init 555", "step", "release, stopped", "gone",
                                               "made", "init 555", "release, stopped", "gone",
                                               "made", "init 555", "step", "release", "gone"}));
}

TEST_F(LineTest, KindsAreFoundByTheirNames) {
  EXPECT_EQ(line_kind_find("t30"), &kT30Line);
  EXPECT_EQ(line_kind_find("scripted"), &kScriptedLine);
  EXPECT_EQ(LineKind::T30.ops, &kT30Line);
  EXPECT_EQ(LineKind{&kScriptedLine}.ops, &kScriptedLine);
  // Names match exactly: case, a missing letter and a trailing space all count. The probe has an
  // entry in this file, but that alone does not make it findable.
  for (const char* name : {"", "T30", "t3", "scripted ", "probe"}) EXPECT_EQ(line_kind_find(name), nullptr) << name;
}

TEST_F(LineTest, ALineWithoutAKindFailsItsCallsInWords) {
  LineCall call;
  line_call_init(&call, LineKind{}, Request(1), CallHooks{}, &control);
  // With no entry to call through, stepping must end the call at once, and the result must still
  // be readable, so a caller needs no check of its own.
  EXPECT_FALSE(line_call_step(&call));
  EXPECT_EQ(line_call_result(&call).outcome, CallOutcome::FatalError);
  EXPECT_FALSE(line_call_result(&call).text.empty());
  line_call_release(&call);
}

// The far ends that a fallback carries, as the scripted line acts them out
// under each fallback.
TEST(ScriptedLine, FarEndsThatNeedAFallbackAndTheFallbackItApplied) {
  // The fallback's first value turns ECM off and its second says how many modulation families to
  // go down: one gives 9600, and nine stop at the slowest, 4800. A far end limited to 12000 fails
  // at full speed even without ECM, but is carried at 9600. A code of -1 goes with the calls that
  // completed.
  struct Case {
    const char* name;
    FarEnd far_end;
    CallFallback fallback;
    CallOutcome outcome;
    int t30_code;
    unsigned pages_sent, bit_rate;
    bool ecm;
    const char* fallback_words;
  } cases[] = {
      {"AnswerAsItIs", {Behaviour::Answer}, {}, CallOutcome::Completed, -1, 2, 14400, true, ""},
      {"AnswerWithEcmOffAndOneFamilySlower", {Behaviour::Answer}, {true, 1, false}, CallOutcome::Completed, -1, 2, 9600,
       false, "ECM off, V.29 9600"},
      {"NoSlowerThanTheSlowest", {Behaviour::Answer}, {false, 9, true}, CallOutcome::Completed, -1, 2, 4800, true,
       "V.27ter 4800"},
      {"DropsWithEcm", {Behaviour::DropsWithEcm}, {}, CallOutcome::Disconnected, T30_ERR_CALLDROPPED, 0, 14400, true,
       ""},
      {"DropsWithEcmCarriedWithEcmOff", {Behaviour::DropsWithEcm}, {true, 0, false}, CallOutcome::Completed, -1, 2,
       14400, false, "ECM off"},
      {"TrainsAtMostFailsAbove", {Behaviour::TrainsAtMost, 0, 12000}, {true, 0, false}, CallOutcome::FatalError,
       T30_ERR_CANNOT_TRAIN, 0, 0, false, "ECM off"},
      {"TrainsAtMostCarriedBelowIt", {Behaviour::TrainsAtMost, 0, 12000}, {true, 1, false}, CallOutcome::Completed,
       -1, 2, 9600, false, "ECM off, V.29 9600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallRequest request;
    request.number = "5550100";
    request.pages = 2;
    request.far_end = c.far_end;
    request.fallback = c.fallback;
    CallControl control(1e6);
    LineCall call;
    line_call_init(&call, LineKind{&kScriptedLine}, request, CallHooks{}, &control);
    while (line_call_step(&call)) {
    }
    // Refers to the call's own result, so the release has to wait until the checks are done.
    const CallResult& r = line_call_result(&call);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.t30_code, c.t30_code);
    EXPECT_EQ(r.pages_sent, c.pages_sent);
    EXPECT_EQ(r.bit_rate, c.bit_rate);
    EXPECT_EQ(r.ecm, c.ecm);
    EXPECT_EQ(r.fallback, c.fallback_words);
    EXPECT_EQ(r.remote_id, "5550100") << "a fax machine answered";
    line_call_release(&call);
  }
}

TEST(ScriptedLine, AnOutageAndAnAnswerByNoFaxMachineSayItInTheirFlags) {
  for (Behaviour behaviour : {Behaviour::Outage, Behaviour::NotFax, Behaviour::Refuse}) {
    SCOPED_TRACE(BehaviourName(behaviour));
    CallRequest request;
    request.number = "5550100";
    request.pages = 1;
    request.far_end = {behaviour};
    CallControl control(1e6);
    LineCall call;
    line_call_init(&call, LineKind{&kScriptedLine}, request, CallHooks{}, &control);
    while (line_call_step(&call)) {
    }
    const CallResult& r = line_call_result(&call);
    EXPECT_EQ(r.network_outage, behaviour == Behaviour::Outage);
    EXPECT_EQ(r.not_fax, behaviour == Behaviour::NotFax);
    // A refusal and an outage end in the same outcome, so only the outage flag tells them apart;
    // the refusal is also the case in which both flags must stay false.
    EXPECT_EQ(r.outcome, behaviour == Behaviour::NotFax ? CallOutcome::NoAnswer : CallOutcome::FatalError);
    line_call_release(&call);
  }
}

}  // namespace
}  // namespace tormalin::faxd
