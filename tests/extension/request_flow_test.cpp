// Whole requests through HttpExtensionProc: what the client is told, what
// the fax service is given, what the activity log keeps and what is left in
// the working directory.
#include <fstream>
#include <functional>

#include "tests/extension/request_host.h"

namespace requesttest {
namespace {

using faxtest::Event;
using faxtest::Service;

const std::string Document = "Quarterly figures\n";
const std::string Queued = "Document <c:\\winnt\\temp\\%s> to 555 in queue(JobID = 17)";

std::string QueuedMessage(const std::string& stored) {
  std::string m = Queued;
  return m.replace(m.find("%s"), 2, stored);
}

struct Row {
  const char* name;
  std::string session, fileName;
  std::function<void()> script;  // the fax service's part
  long error, faxError;
  std::string title;   // as the redirect carries it
  std::string stored;  // the document's name in the working directory; empty: nothing submitted
  Strings messages;    // the session's log lines
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class WholeRequest : public RequestTest, public ::testing::WithParamInterface<Row> {};

TEST_P(WholeRequest, TellsTheClientAndLeavesOnlyTheLog) {
  const Row& row = GetParam();
  Service().KeepDocuments(drive_.Root().string());
  if (row.script) row.script();
  // Another session's status file, and an older log, that no request may touch.
  std::ofstream(drive_.WorkingFile("s17.x.log")) << "quit\nBye from faxserver";
  std::ofstream(drive_.WorkingFile("Tormalin.log")) << "older line\r\n";

  RequestHost host;
  host.query = "Faxno=555&Session=" + row.session;
  host.body = tt::FormBody("XyZ", row.fileName, Document);
  host.deliveries = {7};
  Redirect r = Serve(host);

  ASSERT_TRUE(r.parsed) << host.response;
  EXPECT_EQ(r.page, "ready.asp");
  EXPECT_EQ(r.faxno, "555");
  EXPECT_EQ(r.title, row.title);
  EXPECT_EQ(r.error, row.error);
  EXPECT_EQ(r.faxError, row.faxError);
  if (row.stored.empty()) {
    EXPECT_EQ(Service().Documents(), Strings{});
  } else {
    EXPECT_EQ(Service().Documents(), Strings{Document});
    Strings calls = Service().Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "FaxSendDocumentA c:\\winnt\\temp\\" + row.stored + " to 555"),
              calls.end());
  }
  EXPECT_EQ(drive_.LoggedMessages(row.session), row.messages);
  EXPECT_EQ(drive_.Read("s17.x.log"), "quit\nBye from faxserver");
  EXPECT_EQ(drive_.Read("Tormalin.log").rfind("older line\r\n", 0), 0u);
  EXPECT_EQ(WorkingFiles(), (Strings{"Tormalin.log", "s17.x.log"}));
}

const std::vector<faxtest::ScriptedEvent> SentEvents = {Event(FEI_JOB_QUEUED), Event(FEI_COMPLETED)};

INSTANTIATE_TEST_SUITE_P(
    Requests, WholeRequest,
    ::testing::Values(
        Row{"Sent", "s17", "report.txt", [] { Service().OnSubmit("555", SentEvents); }, 0, 0, "report.txt",
            "s17.report.txt",
            {"Sending document...", QueuedMessage("s17.report.txt"), "JobId in queue...", "Document sent successfully!",
             "Bye from faxserver"}},
        Row{"BusyThenNoAnswer", "s17", "report.txt",
            [] { Service().OnSubmit("555", {Event(FEI_DIALING), Event(FEI_BUSY), Event(FEI_NO_ANSWER)}); }, 0, 23,
            "report.txt", "s17.report.txt",
            {"Sending document...", QueuedMessage("s17.report.txt"), "Calling fax number: 5550100...",
             "Status: 5...", "No answer(6)...", "Bye from faxserver"}},
        Row{"DocumentRefusedByTheService", "s17", "report.txt",
            [] { Service().Fail("FaxSendDocumentA", ERROR_INVALID_DATA); }, 0, 23, "report.txt", "s17.report.txt",
            {"Sending document...",
             "<b>Error:</b>&nbsp" + faxtest::SystemText(ERROR_INVALID_DATA) + "(0xd, 23)", "Bye from faxserver"}},
        // Names a Windows file cannot hold are mended in the stored name
        // only; the client is shown the title it sent.
        Row{"ColonInTheTitle", "s17", "re: Q3.txt", [] { Service().OnSubmit("555", SentEvents); }, 0, 0,
            "re%3A%20Q3.txt", "s17.re_ Q3.txt",
            {"Sending document...", QueuedMessage("s17.re_ Q3.txt"), "JobId in queue...",
             "Document sent successfully!", "Bye from faxserver"}},
        Row{"TitleInDotLog", "s17", "x.log", [] { Service().OnSubmit("555", SentEvents); }, 0, 0, "x.log",
            "s17.x_log",
            {"Sending document...", QueuedMessage("s17.x_log"), "JobId in queue...", "Document sent successfully!",
             "Bye from faxserver"}},
        // The activity log is nobody's session: refused before anything is
        // read or written.
        Row{"SessionNamedAfterTheLog", "Tormalin", "report.txt", {}, 3, 0, "", "", {}},
        Row{"TheSameInOtherLetters", "tORMALIN", "report.txt", {}, 3, 0, "", "", {}}),
    faxtest::RowName());

}  // namespace
}  // namespace requesttest
