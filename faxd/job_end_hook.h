// What the service does as each job ends: one line in the job log, and, with
// --on-job-end, a program run with the job's fields in its environment (to
// mail the sender, say).
//
// A job ends once: with its last call attempt, when it is aborted while it
// waits, or when its document is refused at submission (the job then never
// reaches the queue). The service's end (FEI_FAXSVC_ENDED) ends no job here.
//
// The job log, <spool>/jobs.log, has one line per ended job in the form of
// faxwire/job_log_format.h (the columns, the end words, the refusal kinds).
// The ends: sent, busy, no-answer, not-fax (answered, by no fax machine),
// not-in-service, no-dial-tone (our line is dead, or the network behind it
// could not take the call: a SIP trunk out of reach), cut-off (the call
// dropped before the last page was confirmed), refused (the far end would
// not receive, or the session failed), aborted, line-off (the line was
// taken away, or it failed in the call: a modem gone silent), local-fault
// (our side could not carry the call: a modem locked by another program or
// refusing a command, no free media port; CallResult::local_fault),
// document-refused (with the refusal's kind, as the renderer decided it).
// The result in words is the line's own, with the fallback that the
// attempt made after "(fallback: ...)" (say "(fallback: ECM off, V.29
// 9600)"); a job whose line failed has it after "the line failed: ".
//
// The program (an absolute path, or a name looked up on PATH) runs without
// a shell, with no arguments, stdin from /dev/null, the service's stdout and
// stderr, and the service's environment plus:
//   TORMALIN_JOB_ID, TORMALIN_JOB_END, TORMALIN_JOB_NUMBER,
//   TORMALIN_JOB_DOCUMENT, TORMALIN_JOB_PAGES_SENT, TORMALIN_JOB_PAGES,
//   TORMALIN_JOB_LINE_SECONDS, TORMALIN_JOB_REMOTE_ID, TORMALIN_JOB_ERROR,
//   TORMALIN_JOB_RECEIVED_FILE, TORMALIN_JOB_RESULT, TORMALIN_JOB_REFUSAL
//   (the job log's refusal kind), TORMALIN_JOB_ENDED (the UTC time).
// Nobody waits for it: a thread of its own reaps it and logs a failure.
//
// A fax that the far end filed in part (cut-off) gets a marker beside it,
// ".<stem>.cut-off" holding the pages sent and the document's pages
// (faxwire/inbox_layout.h). The marker and the line are in place before the
// job's end event goes out, so a client that looks on that event finds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faxd/line/line_call.h"
#include "faxd/job_queue.h"
#include "faxd/log/log.h"
#include "faxwire/job_log_format.h"

namespace tormalin::faxd {

using JobEndKind = faxwire::job_log::End;
using RefusalKind = faxwire::job_log::RefusalKind;

// A job's end is the job log's line (faxwire/job_log_format.h): the same
// fields go to the log and to the program's environment. Its time is left
// empty here; the line is stamped as it is recorded.
using JobEnd = faxwire::job_log::Line;

// The end word of a call's last attempt; end_event is the job's last event
// (FEI_MODEM_POWERED_OFF, the line taken away or failed, wins over how the
// call ended; FEI_ABORTING tells the other stopped calls apart). It reads
// the result's flags and outcome, never its words.
JobEndKind JobEndOfResult(const CallResult& result, uint32_t end_event);
// Its word in the job log and TORMALIN_JOB_END.
const char* JobEndWord(const CallResult& result, uint32_t end_event);

// The line's result text with the fallback it applied, "(fallback: ...)",
// as the job log, the accounting log and the end event give it.
std::string ResultWords(const CallResult& result);

JobEnd JobEndOfCall(const Job& job, const CallResult& result, uint32_t end_event);
JobEnd JobEndOfAbort(const Job& job);
JobEnd JobEndOfRefusal(const Job& job, uint32_t error, const std::string& why, RefusalKind refusal = {});

// The job log's line for end, with its line end, stamped `utc`.
std::string JobLogLine(const JobEnd& end, const std::string& utc);

// The TORMALIN_JOB_* variables for end, "NAME=value" each.
std::vector<std::string> JobEndEnvironment(const JobEnd& end, const std::string& utc);

// Where a job's end goes: the spool whose jobs.log takes its line, and the
// --on-job-end program ("" for none).
struct JobEndTarget {
  std::string spool_dir;
  std::string on_job_end;
};

// Marks a cut-off fax, appends the line to <spool>/jobs.log and starts
// target.on_job_end when set.
void RecordJobEnd(const JobEndTarget& target, const JobEnd& end, Log* log);

}  // namespace tormalin::faxd
