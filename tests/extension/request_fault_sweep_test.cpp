// A fault sweep: one whole request (upload, fax job, redirect, clean-up) is
// run once for every call of the platform that it makes, the 1st, 2nd, ...
// call of each function failing in turn, that call alone, with the error a
// real failure of it gives. Every run must end with a redirect whose codes
// say what became of the document, the whole document submitted whenever the
// upload reports success, no handle, buffer or device port left open, whole
// log lines in their order, and nothing but the activity log left in the
// working directory. Under ASan and UBSan (the asan preset runs it) every run
// is also free of leaks and undefined behaviour.
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "fax/fax_job.h"
#include "tests/extension/request_host.h"

namespace requesttest {
namespace {

using faxtest::Event;
using faxtest::Service;
using tt::Call;

struct Failure {
  Call call;
  const char* name;
  DWORD error;
};

// Every function of the platform that counts its calls, with the error a
// real failure of it gives. Functions a request never calls give no runs.
const Failure Failures[] = {
    {Call::CreateFileA, "CreateFileA", ERROR_ACCESS_DENIED},
    {Call::CreateFileA, "CreateFileA", ERROR_SHARING_VIOLATION},
    {Call::ReadFile, "ReadFile", ERROR_GEN_FAILURE},
    {Call::WriteFile, "WriteFile", ERROR_DISK_FULL},
    {Call::SetFilePointer, "SetFilePointer", ERROR_NEGATIVE_SEEK},
    {Call::FlushFileBuffers, "FlushFileBuffers", ERROR_GEN_FAILURE},
    // CloseHandle is not planned to fail: a planned fault keeps the handle
    // open, which no CloseHandle of a valid handle does. It fails, handle
    // closed, when the file's last gathered bytes cannot be written: the
    // WriteOut row below.
    {Call::DeleteFileA, "DeleteFileA", ERROR_SHARING_VIOLATION},
    {Call::DeleteFileA, "DeleteFileA", ERROR_ACCESS_DENIED},
    {Call::LocalAlloc, "LocalAlloc", ERROR_NOT_ENOUGH_MEMORY},
    {Call::FormatMessageA, "FormatMessageA", ERROR_MR_MID_NOT_FOUND},
    {Call::CreateIoCompletionPort, "CreateIoCompletionPort", ERROR_NOT_ENOUGH_MEMORY},
    {Call::PostQueuedCompletionStatus, "PostQueuedCompletionStatus", ERROR_NOT_ENOUGH_MEMORY},
    {Call::GetQueuedCompletionStatus, "GetQueuedCompletionStatus", ERROR_OPERATION_ABORTED},
    {Call::FaxConnectFaxServerA, "FaxConnectFaxServerA", ERROR_NOT_READY},
    {Call::FaxCompleteJobParamsA, "FaxCompleteJobParamsA", ERROR_NOT_ENOUGH_MEMORY},
    {Call::FaxSendDocumentA, "FaxSendDocumentA", ERROR_ACCESS_DENIED},
    {Call::FaxOpenPort, "FaxOpenPort", ERROR_BAD_UNIT},
    {Call::FaxGetDeviceStatusA, "FaxGetDeviceStatusA", ERROR_ACCESS_DENIED},
    // The disk under gathered writes: full when space is reserved, failing
    // when gathered bytes are written out.
    {Call::ReserveSpace, "ReserveSpace", ERROR_DISK_FULL},
    {Call::WriteOut, "WriteOut", ERROR_GEN_FAILURE},
};

struct Scenario {
  const char* name;
  std::function<void()> script;
};
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

const std::string Title = "report.txt";

// Three chunks, none of them preloaded, so that every block is written and
// recorded on its own.
std::string TheDocument() {
  std::string text;
  for (int line = 0; text.size() < 20000; ++line) text += "Line " + std::to_string(line) + " of the report\n";
  return text;
}

struct RunResult {
  Redirect redirect;
  std::string response;
  Strings submitted;  // the bytes of each document the service was given
  Strings messages;   // the session's log lines
  bool logWhole = false;
  Strings left;       // in the working directory
  unsigned openFiles = 0;
  std::size_t buffers = 0, ports = 0;
  Strings misuse;
  std::vector<unsigned> counts;  // calls per function (Call order)
};

// The log consists of whole lines, each "dd.mm.yyyy hh:mm:ss <session>:
// \"<message>\"\r\n"; a message may hold line breaks.
bool LogIsWhole(const std::string& log) {
  static const std::regex line(
      R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d [^:\r\n]*: \"[\s\S]*?\"\r\n(?=\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d |$))");
  auto at = log.cbegin();
  std::smatch m;
  while (at != log.cend()) {
    if (!std::regex_search(at, log.cend(), m, line, std::regex_constants::match_continuous)) return false;
    at = m[0].second;
  }
  return true;
}

bool IsSubsequence(const Strings& part, const Strings& whole) {
  std::size_t i = 0;
  for (const std::string& s : whole)
    if (i < part.size() && part[i] == s) ++i;
  return i == part.size();
}

class FaultSweep : public RequestTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  // One request with a fresh extension (loaded and unloaded around it), the
  // fault planned once the extension is ready and the router waits.
  RunResult RunOnce(const Failure* failure, unsigned nth) {
    TerminateExtension(HSE_TERM_MUST_UNLOAD);
    Service().Reset();
    tt::ClearFaults();
    HSE_VERSION_INFO version{};
    EXPECT_TRUE(GetExtensionVersion(&version));
    for (int i = 0; i < 2000 && tt::PortWaiters(tormalin::EventPort) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Service().KeepDocuments(drive_.Root().string());
    GetParam().script();

    RequestHost host;
    host.query = "Faxno=555&Session=s17";
    host.body = tt::FormBody("XyZ", Title, Document);
    tt::ClearFaults();
    if (failure) tt::FailNthCall(failure->call, nth, failure->error);
    DWORD result = HttpExtensionProc(&host.Prepare());

    RunResult run;
    for (std::size_t c = 0; c < static_cast<std::size_t>(Call::Any); ++c)
      run.counts.push_back(tt::CallCount(static_cast<Call>(c)));
    tt::ClearFaults();
    run.response = host.response;
    if (result == HSE_STATUS_SUCCESS && host.writes == 1) run.redirect = ParseRedirect(host.response);
    run.submitted = Service().Documents();
    std::string log = drive_.Read("Tormalin.log");
    run.logWhole = log == "<missing>" || LogIsWhole(log);
    run.messages = drive_.LoggedMessages("s17");
    run.openFiles = tt::OpenFileCount();

    TerminateExtension(HSE_TERM_MUST_UNLOAD);
    run.buffers = Service().OutstandingBuffers();
    run.ports = Service().OpenPorts();
    run.misuse = Service().Faults();
    fs::remove(drive_.WorkingFile("Tormalin.log"));
    run.left = WorkingFiles();
    for (const std::string& name : run.left) fs::remove(drive_.WorkingFile(name));

    // The fixture unloads the extension at the end of the test.
    Service().Reset();
    EXPECT_TRUE(GetExtensionVersion(&version));
    return run;
  }

  // What is wrong with a run; empty when nothing is.
  std::string Problems(const RunResult& run, const RunResult& clean) {
    std::ostringstream out;
    const Redirect& r = run.redirect;
    if (!r.parsed) {
      out << " no single redirect (" << faxtest::Visible(run.response) << ");";
    } else {
      // A part header never read (codes 1 and 4) gives no title.
      const bool titleFits = r.title == Title || (r.title.empty() && (r.error == 1 || r.error == 4));
      if (r.page != "ready.asp" || r.faxno != "555" || !titleFits) out << " redirect fields;";
      if (r.error < 0 || r.error > 6) out << " upload code " << r.error << ";";
      if (r.faxError != 0 && r.faxError != 23 && r.faxError != 25 && r.faxError != 26 && r.faxError != 27)
        out << " fax code " << r.faxError << ";";
      if (r.error != 0 && r.faxError != 0) out << " both codes set;";
      if (r.error != 0 && !run.submitted.empty()) out << " a failed upload was submitted;";
      if (r.error == 0 && run.submitted.size() > 1) out << " submitted twice;";
      for (const std::string& document : run.submitted)
        if (document != Document) out << " upload code 0 but " << document.size() << " of " << Document.size()
                                      << " bytes submitted;";
      if (r.error == 0 && r.faxError == 0 && run.submitted.empty()) out << " success without a submission;";
      if (r.faxError == 0 && !r.errorText.empty()) out << " an error text without a fax code;";
    }
    if (!run.logWhole) out << " a torn log line;";
    Strings progress;
    for (const std::string& m : run.messages)
      if (m.rfind("<b>Error:</b>&nbsp", 0) != 0) progress.push_back(m);
    if (!IsSubsequence(progress, clean.messages)) out << " log lines out of order or unknown;";
    if (!run.left.empty()) {
      out << " left in the working directory:";
      for (const std::string& name : run.left) out << " " << name;
      out << ";";
    }
    if (run.openFiles) out << " " << run.openFiles << " files left open;";
    if (run.buffers) out << " " << run.buffers << " fax client buffers not released;";
    if (run.ports) out << " " << run.ports << " device ports left open;";
    for (const std::string& m : run.misuse) out << " " << m << ";";
    return out.str();
  }

  const std::string Document = TheDocument();
};

TEST_P(FaultSweep, EveryCallOfARequestMayFail) {
  RunResult clean = RunOnce(nullptr, 0);
  ASSERT_TRUE(clean.redirect.parsed) << clean.response;
  ASSERT_EQ(Problems(clean, clean), "") << "without a fault";
  ASSERT_FALSE(clean.messages.empty());

  unsigned runs = 0;
  std::ostringstream problems, outcomes;
  for (const Failure& failure : Failures) {
    const unsigned calls = clean.counts[static_cast<std::size_t>(failure.call)];
    for (unsigned nth = 1; nth <= calls; ++nth) {
      RunResult run = RunOnce(&failure, nth);
      ++runs;
      const std::string what = std::string(failure.name) + " #" + std::to_string(nth) + " (error " +
                               std::to_string(failure.error) + ")";
      outcomes << what << ": " << run.redirect.error << "/" << run.redirect.faxError << "\n";
      std::string wrong = Problems(run, clean);
      if (run.counts[static_cast<std::size_t>(failure.call)] < nth) wrong += " the call planned to fail was not made;";
      if (!wrong.empty()) problems << what << ":" << wrong << "\n";
    }
  }
  RecordProperty("runs", static_cast<int>(runs));
  EXPECT_EQ(problems.str(), "") << runs << " runs; outcomes (upload code/fax code):\n" << outcomes.str();
  EXPECT_GT(runs, 40u) << "the request made fewer platform calls than it does";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FaultSweep,
    ::testing::Values(
        Scenario{"Sent",
                 [] {
                   faxtest::ScriptedEvent dialing = Event(FEI_DIALING);
                   Service().OnSubmit("555", {Event(FEI_JOB_QUEUED), dialing, faxtest::Page(1, 1),
                                              Event(FEI_COMPLETED)});
                 }},
        Scenario{"RefusedByTheService", [] { Service().Fail("FaxSendDocumentA", ERROR_INVALID_DATA); }}),
    faxtest::RowName());

}  // namespace
}  // namespace requesttest
