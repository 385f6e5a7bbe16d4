// The accounting log's lines, byte for byte: tests and the host read its
// columns (faxd/accounting.h).
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "faxd/accounting.h"
#include "tests/support/temp_folder.h"

namespace tormalin::faxd {
namespace {

// Builds accounting records from an outgoing attempt and from a received call, formats them and
// compares the whole tab-separated line, then has the log append such a line to a file. The job
// built here is shared by the sending cases, so 17 and 555 0103 recur in their expected text. The
// time goes in as text and comes out unchanged as the first column, which keeps the expected lines
// fixed.
Job TheJob() {
  Job job;
  job.id = 17;
  job.number = "555 0103";
  return job;
}

TEST(AccountingLine, ASentAttempt) {
  CallResult result;
  result.outcome = CallOutcome::Disconnected;
  result.pages_sent = 1;
  result.line_seconds = 61.34;
  // A tab or newline inside a value would break the columns, so each becomes a space: this comes
  // out as "FAR END " with the last space kept.
  result.remote_id = "FAR\tEND\n";
  result.bit_rate = 14400;
  result.ecm = true;
  result.text = "The call dropped prematurely";
  result.fallback = "ECM off";
  EXPECT_EQ(FormatAccountingLine(AccountingOfAttempt(TheJob(), 2, result, "2027-01-02T10:00:00Z")),
            "2027-01-02T10:00:00Z\t17\t2\t555 0103\tdisconnected\t1\t61.3\tFAR END \t14400\t1\t"
            "The call dropped prematurely (fallback: ECM off)\n");
  // Starting afresh shows the unset fields: zeros, empty texts and no fallback in brackets.
  result = CallResult();
  result.outcome = CallOutcome::Busy;
  EXPECT_EQ(FormatAccountingLine(AccountingOfAttempt(TheJob(), 1, result, "T")),
            "T\t17\t1\t555 0103\tbusy\t0\t0.0\t\t0\t0\t\n");
}

TEST(AccountingLine, AReceivedCall) {
  ReceivedCall call;
  call.answered = true;
  call.outcome = CallOutcome::Completed;
  call.pages = 2;
  call.caller_id = "5550199";
  call.remote_id = "CALLER";
  call.modulation = "V.17";
  call.bit_rate = 9600;
  call.ecm = false;
  call.line_seconds = 90;
  call.text = "OK";
  EXPECT_EQ(FormatAccountingLine(AccountingOfReceive(9, 1, call, "T")),
            "T\t9\t1\t5550199\tcompleted\t2\t90.0\tCALLER\t9600\t0\tOK [V.17]\n");
  // A voice call from no number: "-" and not-fax.
  ReceivedCall voice;
  voice.answered = true;
  // The flag wins over the outcome: the column reads not-fax although the outcome set below is
  // NoAnswer.
  voice.not_fax = true;
  voice.outcome = CallOutcome::NoAnswer;
  voice.text = "no fax came";
  EXPECT_EQ(FormatAccountingLine(AccountingOfReceive(10, 1, voice, "T")),
            "T\t10\t1\t-\tnot-fax\t0\t0.0\t\t0\t0\tno fax came\n");
}

TEST(AccountingLog, AppendsWholeLines) {
  testsupport::TempFolder dir("tormalin-accounting-");
  const std::string path = dir.path() + "/accounting.log";
  std::ofstream(path) << "an earlier line\n";
  AccountingLog log;
  std::string error;
  ASSERT_TRUE(log.Open(path, &error)) << error;
  CallResult result;
  result.outcome = CallOutcome::Completed;
  log.Write(AccountingOfAttempt(TheJob(), 1, result, "T"));
  // The log is still open here, so Write itself must have brought the line to the file.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "an earlier line\nT\t17\t1\t555 0103\tcompleted\t0\t0.0\t\t0\t0\t\n");

  AccountingLog elsewhere;
  EXPECT_FALSE(elsewhere.Open(dir.path() + "/no/such/folder/accounting.log", &error));
  EXPECT_NE(error.find("cannot open the accounting log"), std::string::npos) << error;
}

}  // namespace
}  // namespace tormalin::faxd
