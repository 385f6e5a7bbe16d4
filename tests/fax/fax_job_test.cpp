// The fax job against the scripted fax client, on the virtual clock, with
// real files on a temporary drive C.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fax/fax_job.h"
#include "platform/testing.h"
#include "tests/fax/fax_test_support.h"
#include "tests/fax/scripted_fax_service.h"

namespace {

using namespace faxtest;
using tormalin::FaxJob;

class FaxJobTest : public FaxTest {
 protected:
  void SetUp() override {
    FaxTest::SetUp();
    ASSERT_TRUE(tormalin::OpenFaxSession());
  }

  struct Outcome {
    BOOL sent = FALSE;
    LONG faxError = -1;
    std::string errorText;
    std::string statusRecord;  // after Send, before destruction
    Strings messages;          // of the whole request, destruction included
  };

  // One request's fax part: construction, Send, the results, destruction.
  Outcome RunJob(const std::string& session, const std::string& number, std::vector<ScriptedEvent> events) {
    Service().OnSubmit(number, std::move(events));
    std::string document = drive_.PutDocument(session + ".report.tif");
    Outcome outcome;
    {
      FaxJob job(document.c_str(), number.c_str(), session.c_str());
      outcome.sent = job.Send();
      outcome.faxError = job.GetFaxError();
      outcome.errorText = job.GetErrorText();
      outcome.statusRecord = drive_.Read(session + ".log");
    }
    outcome.messages = drive_.LoggedMessages(session);
    return outcome;
  }
};

TEST_F(FaxJobTest, SuccessfulJobWritesEveryMessageInOrder) {
  Service().AssignJobId("555", 17);
  ScriptedEvent dialing = Event(FEI_DIALING);
  dialing.PhoneNumber = "5550100";
  Outcome o = RunJob("s1", "555", {Event(FEI_JOB_QUEUED), dialing, Page(1, 2), Page(2, 2), Event(FEI_COMPLETED)});

  EXPECT_NE(o.sent, FALSE);
  EXPECT_EQ(o.faxError, 0);
  EXPECT_EQ(o.errorText, "");
  EXPECT_EQ(o.messages, (Strings{"Sending document...",
                                 "Document <c:\\winnt\\temp\\s1.report.tif> to 555 in queue(JobID = 17)",
                                 "JobId in queue...", "Calling fax number: 5550100...", "Page 1 of 2 is sent...",
                                 "Page 2 of 2 is sent...", "Document sent successfully!", "Bye from faxserver"}));
  EXPECT_EQ(o.statusRecord, "sendfax\nDocument sent successfully!");
  // The log line's frame: UTC stamp of the virtual clock, session, quotes, CR LF.
  EXPECT_EQ(drive_.Read("Tormalin.log").substr(0, 47), "01.01.2001 00:00:00 s1: \"Sending document...\"\r\n");

  // The submission: the job's number as recipient, no cover page, both
  // records released; afterwards nothing is left behind.
  Strings calls = Service().Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "FaxSendDocumentA c:\\winnt\\temp\\s1.report.tif to 555"),
            calls.end());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "FaxOpenPort 1 flags=1"), 4);
  EXPECT_FALSE(drive_.Exists("s1.log"));
  EXPECT_FALSE(drive_.Exists("s1.report.tif"));
}

// Each row's events are followed by FEI_COMPLETED: its message shows that the
// loop went on past the row's events.
struct TableRow {
  const char* name;
  std::vector<ScriptedEvent> events;
  Strings messages;  // between the queue message and destruction's
  LONG faxError;
};
// Named in test listings by its name, not as a byte dump.
void PrintTo(const TableRow& row, std::ostream* out) { *out << row.name; }

class EventTableTest : public FaxJobTest, public ::testing::WithParamInterface<TableRow> {};

TEST_P(EventTableTest, HandlesEventAsTheTableSays) {
  const TableRow& row = GetParam();
  std::vector<ScriptedEvent> events = row.events;
  events.push_back(Event(FEI_COMPLETED));
  Outcome o = RunJob("t1", "555", events);

  Strings expected{"Sending document...",
                   "Document <c:\\winnt\\temp\\t1.report.tif> to 555 in queue(JobID = 17)"};
  expected.insert(expected.end(), row.messages.begin(), row.messages.end());
  expected.push_back("Bye from faxserver");
  EXPECT_EQ(o.messages, expected);
  EXPECT_EQ(o.faxError, row.faxError);
  EXPECT_EQ(o.errorText, "");
  EXPECT_NE(o.sent, FALSE);
}

ScriptedEvent Unreadable(ScriptedEvent e, bool portOpens) {
  e.PortOpens = portOpens;
  e.StatusReadable = false;
  return e;
}
ScriptedEvent WithoutPhone(ScriptedEvent e) {
  e.PhoneNumber.reset();
  return e;
}

const char* const Sent = "Document sent successfully!";

INSTANTIATE_TEST_SUITE_P(
    Events, EventTableTest,
    ::testing::Values(
        TableRow{"BusyGoesOn", {Event(FEI_BUSY)}, {"Status: 5...", Sent}, 0},
        TableRow{"ReceivingGoesOn", {Event(FEI_RECEIVING)}, {"Status: 3...", Sent}, 0},
        TableRow{"NoAnswerEnds", {Event(FEI_NO_ANSWER)}, {"No answer(6)..."}, 23},
        TableRow{"BadAddressEnds", {Event(FEI_BAD_ADDRESS)}, {"No answer(7)..."}, 23},
        TableRow{"NoDialToneEnds", {Event(FEI_NO_DIAL_TONE)}, {"No answer(8)..."}, 23},
        TableRow{"DisconnectedEnds", {Event(FEI_DISCONNECTED)}, {"No answer(9)..."}, 23},
        TableRow{"FatalErrorEnds", {Event(FEI_FATAL_ERROR)}, {"No answer(10)..."}, 23},
        TableRow{"NoAnswerOnUnopenablePortIsWithoutEffect", {Unreadable(Event(FEI_NO_ANSWER), false)}, {Sent}, 0},
        TableRow{"NoAnswerWithUnreadableStatusIsWithoutEffect", {Unreadable(Event(FEI_NO_ANSWER), true)}, {Sent}, 0},
        TableRow{"ModemOnAndIdleWriteEmptyMessages", {Event(FEI_MODEM_POWERED_ON), Event(FEI_IDLE)}, {"", "", Sent}, 0},
        TableRow{"IgnoredEventsWriteNothing",
                 {Event(FEI_RINGING), Event(FEI_ANSWERED), Event(0), Event(FEI_DELETED), Event(99),
                  Event(FEI_NOT_FAX_CALL), Event(FEI_ROUTING)},
                 {Sent},
                 0},
        TableRow{"AbortingEnds", {Event(FEI_ABORTING)}, {"Fax aborting!"}, 25},
        TableRow{"ModemOffEnds", {Event(FEI_MODEM_POWERED_OFF)}, {"Modem turned off!"}, 27},
        TableRow{"ServiceEndedEnds", {Event(FEI_FAXSVC_ENDED)}, {"Fax service ended!"}, 26},
        TableRow{"DialingWithoutPhoneNumberShowsTheJobsNumber",
                 {WithoutPhone(Event(FEI_DIALING))},
                 {"Calling fax number: 555...", Sent},
                 0}),
    RowName());

TEST_F(FaxJobTest, EmptyMessageIsThePhaseLineAloneAndAnEmptyQuote) {
  // The session closes while Send waits after an idle event: the loop ends,
  // and the idle event's record is the last one written.
  Service().OnSubmit("555", {Event(FEI_IDLE)});
  std::string document = drive_.PutDocument("e1.report.tif");
  FaxJob job(document.c_str(), "555", "e1");
  BOOL sent = FALSE;
  std::thread sender([&] { sent = job.Send(); });
  ASSERT_TRUE(Service().WaitForCalls("FaxClose port", 1));  // the idle event is handled
  tormalin::CloseFaxSession();
  sender.join();

  EXPECT_NE(sent, FALSE);
  EXPECT_EQ(job.GetFaxError(), 0);
  EXPECT_EQ(drive_.Read("e1.log"), "sendfax\n");
  std::string log = drive_.Read("Tormalin.log");
  EXPECT_EQ(Visible(log.substr(log.size() - 8)), Visible(" e1: \"\"\r\n").substr(1));
}

struct SubmissionRow {
  const char* name;
  const char* failingCall;
  DWORD error;
  bool submitted;  // whether FaxSendDocumentA was reached
  const char* codes;  // how the message ends
};
// Named in test listings by its name, not as a byte dump.
void PrintTo(const SubmissionRow& row, std::ostream* out) { *out << row.name; }

class FailedSubmissionTest : public FaxJobTest, public ::testing::WithParamInterface<SubmissionRow> {};

TEST_P(FailedSubmissionTest, RecordsTheErrorWithItsSystemText) {
  const SubmissionRow& row = GetParam();
  Service().Fail(row.failingCall, row.error);
  Outcome o = RunJob("f1", "555", {Event(FEI_COMPLETED)});

  std::string text = SystemText(row.error);
  if (row.error == 0x2345678) {
    EXPECT_EQ(text, "");
  } else {
    EXPECT_NE(text, "");
  }
  std::string errorMessage = "<b>Error:</b>&nbsp" + text + row.codes;
  Strings expected;
  if (row.submitted) expected.push_back("Sending document...");
  expected.push_back(errorMessage);
  expected.push_back("Bye from faxserver");

  EXPECT_EQ(o.sent, FALSE);
  EXPECT_EQ(o.faxError, 23);
  EXPECT_EQ(o.errorText, text);
  EXPECT_EQ(Visible(o.statusRecord), Visible("sendfax\n" + errorMessage));
  EXPECT_EQ(o.messages, expected);  // no queue message, no event handled
  // The status file stays for the upload receiver; the document goes.
  EXPECT_EQ(drive_.Read("f1.log"), "quit\nBye from faxserver");
  EXPECT_FALSE(drive_.Exists("f1.report.tif"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedSubmissionTest,
    ::testing::Values(SubmissionRow{"FileNotFound", "FaxSendDocumentA", ERROR_FILE_NOT_FOUND, true, "(0x2, 23)"},
                      SubmissionRow{"CodeWithoutText", "FaxSendDocumentA", 0x2345678, true, "(0x2345678, 23)"},
                      SubmissionRow{"NoJobParameters", "FaxCompleteJobParamsA", ERROR_NOT_ENOUGH_MEMORY, false,
                                    "(0x8, 23)"}),
    RowName());

TEST_F(FaxJobTest, MessagesLongerThanTheirBufferAreCut) {
  // A path and a number of 254 characters each make a queue message of over
  // 500: it is cut to 254, never written past its buffer.
  std::string number(254, '5');
  std::string name(254 - 14, 'd');  // the working directory has 14 characters
  std::string document = drive_.PutDocument(name);
  ASSERT_EQ(document.size(), 254u);
  Service().OnSubmit(number, {Event(FEI_COMPLETED)});
  {
    FaxJob job(document.c_str(), number.c_str(), "long");
    job.Send();
  }
  Strings messages = drive_.LoggedMessages("long");
  ASSERT_EQ(messages.size(), 4u);
  std::string full = "Document <" + document + "> to " + number + " in queue(JobID = 17)";
  EXPECT_EQ(messages[1], full.substr(0, 254));
}

// ---- Destruction ----
//
// The code 7 that a deletion running out of time sets comes after the
// redirect and reaches nobody; what shows is when the attempts give up:
// attempts 100 ms apart until more than 5000 ms have passed after the pause.

struct DestructionRow {
  const char* name;
  LONG faxError;  // as Send left it
  bool documentPresent;
  bool emptyDocumentPath;
  bool statusUndeletable;
  bool documentUndeletable;
  bool statusRemains;
  bool documentRemains;
  unsigned retries;      // pauses of 100 ms after the one of 3000 ms
  unsigned deleteCalls;  // DeleteFileA attempts in all
};
// Named in test listings by its name, not as a byte dump.
void PrintTo(const DestructionRow& row, std::ostream* out) { *out << row.name; }

class DestructionTest : public FaxTest, public ::testing::WithParamInterface<DestructionRow> {};

TEST_P(DestructionTest, WritesQuitPausesAndDeletesAgainstOneDeadline) {
  const DestructionRow& row = GetParam();
  drive_.PutDocument("d1.log", "upload\n");
  if (row.documentPresent) drive_.PutDocument("d1.report.tif");
  const char* document = row.emptyDocumentPath ? "" : "c:\\winnt\\temp\\d1.report.tif";
  if (row.statusUndeletable)
    tt::FailCallsOnPath(tt::Call::DeleteFileA, "c:\\winnt\\temp\\d1.log", ERROR_SHARING_VIOLATION);
  if (row.documentUndeletable)
    tt::FailCallsOnPath(tt::Call::DeleteFileA, "c:\\winnt\\temp\\d1.report.tif", ERROR_ACCESS_DENIED);
  {
    FaxJob job(document, "555", "d1");
    job.FaxError = row.faxError;
  }
  std::vector<DWORD> sleeps{3000};
  sleeps.insert(sleeps.end(), row.retries, 100);
  EXPECT_EQ(tt::SleepCalls(), sleeps);
  EXPECT_EQ(tt::CallCount(tt::Call::DeleteFileA), row.deleteCalls);
  EXPECT_EQ(drive_.Exists("d1.log"), row.statusRemains);
  if (row.statusRemains) {
    EXPECT_EQ(drive_.Read("d1.log"), "quit\nBye from faxserver");
  }
  EXPECT_EQ(drive_.Exists("d1.report.tif"), row.documentRemains);
  EXPECT_EQ(drive_.LoggedMessages("d1"), Strings{"Bye from faxserver"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DestructionTest,
    ::testing::Values(
        //                      name  code doc   empty  st-no  doc-no st-rem doc-rem retries calls
        DestructionRow{"AfterSuccess", 0, true, false, false, false, false, false, 0, 2},
        DestructionRow{"AfterFailureKeepsStatus", 23, true, false, false, false, true, false, 0, 1},
        DestructionRow{"DocumentAlreadyGone", 0, false, false, false, false, false, false, 0, 2},
        DestructionRow{"EmptyDocumentPathNotTried", 0, false, true, false, false, false, false, 0, 1},
        DestructionRow{"DocumentUndeletable", 0, true, false, false, true, false, true, 51, 53},
        // The status file uses the whole window; the document then gets one attempt.
        DestructionRow{"StatusUndeletable", 0, true, false, true, true, true, true, 51, 53}),
    RowName());

// ---- The session ----

struct OpenFailureRow {
  const char* name;
  const char* failingFaxCall;  // or null
  bool portFails;
  Strings faxCalls;
  unsigned closeHandleCalls;
};
// Named in test listings by its name, not as a byte dump.
void PrintTo(const OpenFailureRow& row, std::ostream* out) { *out << row.name; }

class OpenFailureTest : public FaxTest, public ::testing::WithParamInterface<OpenFailureRow> {};

TEST_P(OpenFailureTest, UndoesTheStepsBefore) {
  const OpenFailureRow& row = GetParam();
  if (row.failingFaxCall) Service().Fail(row.failingFaxCall, ERROR_ACCESS_DENIED);
  if (row.portFails) tt::FailNthCall(tt::Call::CreateIoCompletionPort, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(tormalin::OpenFaxSession(), FALSE);
  EXPECT_EQ(Service().Calls(), row.faxCalls);
  EXPECT_EQ(tt::CallCount(tt::Call::CloseHandle), row.closeHandleCalls);
  EXPECT_EQ(tormalin::FaxServer, nullptr);
  EXPECT_EQ(tormalin::EventPort, nullptr);
  EXPECT_FALSE(drive_.Exists("Tormalin.log"));
  // Closing a session that never opened does nothing.
  EXPECT_EQ(tormalin::CloseFaxSession(), TRUE);
  EXPECT_EQ(Service().Calls(), row.faxCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OpenFailureTest,
    ::testing::Values(
        OpenFailureRow{"NoServer", "FaxConnectFaxServerA", false, {"FaxConnectFaxServerA (null)"}, 0},
        OpenFailureRow{"NoPort", nullptr, true, {"FaxConnectFaxServerA (null)", "FaxClose server"}, 0},
        OpenFailureRow{"NoEventQueue",
                       "FaxInitializeEventQueue",
                       false,
                       {"FaxConnectFaxServerA (null)", "FaxInitializeEventQueue key=0 base=0", "FaxClose server"},
                       1}),
    RowName());

TEST_F(FaxTest, SendWithoutSessionEndsAfterTheSubmission) {
  // The client refuses a null server handle; a submission that the stand-in
  // accepts anyway must not leave Send waiting on a port that is not there.
  std::string document = drive_.PutDocument("n1.report.tif");
  FaxJob job(document.c_str(), "555", "n1");
  EXPECT_NE(job.Send(), FALSE);
  EXPECT_EQ(job.GetFaxError(), 0);
  job.FaxError = 1;  // keeps destruction short
  Service().Reset();  // forgets the submission on a null server handle
}

}  // namespace
