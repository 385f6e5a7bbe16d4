// The end of each job: its word, the job log's line, and the --on-job-end
// program run for real with the job's fields in its environment.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "faxd/job_end_hook.h"
#include "platform/faxapi.h"
#include "tests/support/temp_folder.h"

namespace tormalin::faxd {
namespace {

// Checks how a finished job is reported: as a word, as a tab-separated log line, and as the
// environment of a program run at its end. Small builders make a CallResult with just the fields a
// case needs, and they nest, so flags can be laid over an outcome. The first tests are plain calls
// from a result and an end event to text. The last one works in a temporary folder, starts a real
// shell script and polls for the file it leaves, so it needs a POSIX shell and the usual tools.
CallResult Result(CallOutcome outcome, int t30_code = -1, const char* text = "") {
  CallResult r;
  r.outcome = outcome;
  r.t30_code = t30_code;
  r.text = text;
  return r;
}

// Assigns all three flags, so one left out of the call is set to false, not kept. The result comes
// in by value and goes back changed, which lets the builders wrap each other.
CallResult Flagged(CallResult r, bool not_fax, bool outage = false, bool line_failed = false) {
  r.not_fax = not_fax;
  r.network_outage = outage;
  r.line_failed = line_failed;
  return r;
}

// Touches only local_fault, so Local(Flagged(r, false, false, true)) carries both the local fault
// and the failed line.
CallResult Local(CallResult r) {
  r.local_fault = true;
  return r;
}

// The outcome alone does not settle the word. Stopped is "aborted" with FEI_ABORTING but
// "line-off" with FEI_MODEM_POWERED_OFF, and a FatalError splits by its flags into four other
// words. The last rows fix the precedence: a sent fax and a lost line both win over a local fault.
TEST(JobEndWord, EveryOutcomeOfTheLastAttempt) {
  struct Case {
    const char* name;
    CallResult result;
    uint32_t end_event;
    const char* word;
  } cases[] = {
      {"Sent", Result(CallOutcome::Completed, 0), FEI_COMPLETED, "sent"},
      {"Busy", Result(CallOutcome::Busy), FEI_NO_ANSWER, "busy"},
      {"NoAnswer", Result(CallOutcome::NoAnswer, -1, "no answer after 45 s of ringing"), FEI_NO_ANSWER, "no-answer"},
      // The line's flag says that no fax machine answered, not its words.
      {"NotFaxByTheFlag",
       Flagged(Result(CallOutcome::NoAnswer, 48, "Timed out waiting for initial communication"), true), FEI_NO_ANSWER,
       "not-fax"},
      {"NotFaxWhereTheLineMadeItAFailure", Flagged(Result(CallOutcome::FatalError, -1, "no media"), true),
       FEI_FATAL_ERROR, "not-fax"},
      {"NotFaxWordsWithoutTheFlagAreNoAnswer",
       Result(CallOutcome::NoAnswer, -1, "no fax machine answered (NO CARRIER)"), FEI_NO_ANSWER, "no-answer"},
      {"NotInService", Result(CallOutcome::BadAddress), FEI_BAD_ADDRESS, "not-in-service"},
      {"NoDialTone", Result(CallOutcome::NoDialTone), FEI_NO_DIAL_TONE, "no-dial-tone"},
      {"CutOff", Result(CallOutcome::Disconnected, 49), FEI_DISCONNECTED, "cut-off"},
      {"Refused", Result(CallOutcome::FatalError, 20), FEI_FATAL_ERROR, "refused"},
      // An unreachable trunk is our side's line that cannot call out, not
      // a far end that refused.
      {"NetworkOutage", Flagged(Result(CallOutcome::FatalError, -1, "SIP 503 Service Unavailable"), false, true),
       FEI_FATAL_ERROR, "no-dial-tone"},
      {"Aborted", Result(CallOutcome::Stopped), FEI_ABORTING, "aborted"},
      {"LineTakenAway", Result(CallOutcome::Stopped), FEI_MODEM_POWERED_OFF, "line-off"},
      // A modem that went silent fails its call however the call ended.
      {"LineFailedInAFatalError",
       Flagged(Result(CallOutcome::FatalError, -1, "the modem stopped answering"), false, false, true),
       FEI_MODEM_POWERED_OFF, "line-off"},
      {"LineFailedInADrop", Flagged(Result(CallOutcome::Disconnected, 49), false, false, true), FEI_MODEM_POWERED_OFF,
       "line-off"},
      // Our side's fault by the line's flag (no media port, a modem that
      // would not work), whatever outcome carried it; without the flag a
      // fatal error stays the far end's.
      {"NoMediaPort", Local(Result(CallOutcome::FatalError, -1, "no free media port in 20000-20009")), FEI_FATAL_ERROR,
       "local-fault"},
      {"ModemRefusedACommand", Local(Result(CallOutcome::FatalError, -1, "the modem answered ERROR to AT+FTM=96")),
       FEI_FATAL_ERROR, "local-fault"},
      {"LocalFaultWordsWithoutTheFlagAreRefused", Result(CallOutcome::FatalError, -1, "no free media port"),
       FEI_FATAL_ERROR, "refused"},
      {"LocalFaultOfASentFaxIsSent", Local(Result(CallOutcome::Completed, 0)), FEI_COMPLETED, "sent"},
      {"LocalFaultWhenTheLineWentIsLineOff", Local(Flagged(Result(CallOutcome::FatalError), false, false, true)),
       FEI_MODEM_POWERED_OFF, "line-off"},
  };
  // The case's name goes into the message because every case fails at this same line.
  for (const Case& c : cases) EXPECT_STREQ(JobEndWord(c.result, c.end_event), c.word) << c.name;
}

TEST(JobEndOfCall, SaysTheLineFailedAndWhichFallbackCarriedTheFax) {
  Job job;
  job.id = 3;
  CallResult failed = Flagged(Result(CallOutcome::FatalError, -1, "the modem stopped answering"), false, false, true);
  JobEnd end = JobEndOfCall(job, failed, FEI_MODEM_POWERED_OFF);
  EXPECT_EQ(end.end, JobEndKind::LineOff);
  // The call's own text is kept, behind words that blame the line.
  EXPECT_EQ(end.result, "the line failed: the modem stopped answering");

  CallResult sent = Result(CallOutcome::Completed, 0, "OK");
  sent.fallback = "ECM off, V.29 9600";
  EXPECT_EQ(JobEndOfCall(job, sent, FEI_COMPLETED).result, "OK (fallback: ECM off, V.29 9600)");
  EXPECT_EQ(ResultWords(sent), "OK (fallback: ECM off, V.29 9600)");
  sent.fallback.clear();
  EXPECT_EQ(ResultWords(sent), "OK");
}

// The tab inside the document name is deliberate: copied as it is into the log line, it would add
// a field and shift those after it.
Job TheJob() {
  Job job;
  job.id = 17;
  job.number = "555 0103";
  job.document_name = "s1.a\tb.pdf";
  job.pages = 2;
  return job;
}

TEST(JobLogLine, OneLineOfThirteenFields) {
  // A raw newline here would split the record in two; the expected line has a space in its place.
  CallResult r = Result(CallOutcome::Disconnected, 49, "The call dropped\nprematurely");
  r.pages_sent = 1;
  // Logged with one decimal, so 19.04 becomes 19.0.
  r.line_seconds = 19.04;
  r.remote_id = "5550103";
  r.received_tiff = "/inbox/5550103/x-17.tif";
  EXPECT_EQ(JobLogLine(JobEndOfCall(TheJob(), r, FEI_DISCONNECTED), "2026-12-18T20:09:30Z"),
            "2026-12-18T20:09:30Z\t17\tcut-off\t555 0103\ts1.a b.pdf\t1\t2\t19.0\t5550103\t0\t/inbox/5550103/x-17.tif\t"
            "The call dropped prematurely\t\n");
  // A refused document never made a call: no pages sent, 0.0 seconds, no remote id. The error 1155
  // is the tenth field and the refusal's word the thirteenth, which stays empty for other ends.
  EXPECT_EQ(JobLogLine(JobEndOfRefusal(TheJob(), 1155, "no office suite", {faxwire::job_log::Refusal::FileType}), "T"),
            "T\t17\tdocument-refused\t555 0103\ts1.a b.pdf\t0\t2\t0.0\t\t1155\t\tno office suite\tfile-type\n");
  EXPECT_EQ(JobLogLine(JobEndOfAbort(TheJob()), "T"),
            "T\t17\taborted\t555 0103\ts1.a b.pdf\t0\t2\t0.0\t\t0\t\taborted while it waited\t\n");
}

TEST(RecordJobEnd, AppendsToTheJobLogAndRunsTheProgramWithoutAShell) {
  testsupport::TempFolder dir("tormalin-job-end-");
  JobEndTarget target;
  target.spool_dir = dir.path();
  std::string out = dir.path() + "/env.txt";
  std::string program = dir.path() + "/on-end";
  // The script writes a .part file and renames it, so the wait below cannot find a half-written
  // result. The unnamed stream closes at the end of this statement, so the script is complete
  // before it is run.
  std::ofstream(program) << "#!/bin/sh\nenv | grep '^TORMALIN_JOB_' | sort > \"$TORMALIN_TEST_OUT.part\"\n"
                            "mv \"$TORMALIN_TEST_OUT.part\" \"$TORMALIN_TEST_OUT\"\n";
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  target.on_job_end = program;
  // This name lacks the TORMALIN_JOB_ prefix, so it reaches the script but is filtered out of what
  // the script records.
  setenv("TORMALIN_TEST_OUT", out.c_str(), 1);
  setenv("TORMALIN_JOB_ID", "999", 1);  // the service's own environment never stands in for the job's
  Log log;
  Job job = TheJob();
  // A shell given this name would run the touch and split at the semicolon. It must arrive
  // unchanged, as text.
  job.document_name = "s1.$(touch pwned);x.pdf";
  RecordJobEnd(target, JobEndOfRefusal(job, 13, "the document is damaged", {faxwire::job_log::Refusal::Damaged}), &log);
  // The result is polled for, up to 200 times 20 ms, about 4 seconds. On a timeout the text read
  // below is empty and the checks for the job's fields fail.
  for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  std::stringstream env;
  env << in.rdbuf();
  EXPECT_NE(env.str().find("TORMALIN_JOB_ID=17\n"), std::string::npos) << env.str();
  EXPECT_EQ(env.str().find("TORMALIN_JOB_ID=999"), std::string::npos) << env.str();
  EXPECT_NE(env.str().find("TORMALIN_JOB_END=document-refused\n"), std::string::npos);
  EXPECT_NE(env.str().find("TORMALIN_JOB_DOCUMENT=s1.$(touch pwned);x.pdf\n"), std::string::npos);
  EXPECT_NE(env.str().find("TORMALIN_JOB_RESULT=the document is damaged\n"), std::string::npos);
  EXPECT_NE(env.str().find("TORMALIN_JOB_ERROR=13\n"), std::string::npos);
  EXPECT_NE(env.str().find("TORMALIN_JOB_REFUSAL=damaged\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  // Ends append; none is lost.
  target.on_job_end.clear();
  // With no program set, only the log is written, which makes the second of the two lines counted
  // below.
  RecordJobEnd(target, JobEndOfAbort(TheJob()), &log);
  std::ifstream jobs(dir.path() + "/jobs.log");
  std::string line;
  int lines = 0;
  while (std::getline(jobs, line)) ++lines;
  EXPECT_EQ(lines, 2);
  // The environment belongs to the whole process, so later tests would otherwise see the 999.
  unsetenv("TORMALIN_JOB_ID");
}

}  // namespace
}  // namespace tormalin::faxd
