/*
 * Turns the outcome of a job into one JobEnd record and publishes it. The JobEndOf... builders
 * fill the record from a call result, an abort or a refusal, each starting from Base. RecordJobEnd
 * then takes it through the marker, the log line and the optional program, in that order. A marker
 * or log line that cannot be written does not stop the later steps. No state is kept between
 * calls, apart from a detached thread for each program started.
 */
#include "faxd/job_end_hook.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "faxwire/inbox_layout.h"
#include "platform/faxapi.h"

// POSIX has the program declare this itself.
extern char** environ;

namespace tormalin::faxd {
namespace {

namespace job_log = faxwire::job_log;

// An environment value: one line, as the job log's fields.
std::string Field(std::string text) { return job_log::OneLine(std::move(text)); }

std::string Seconds(double seconds) { return job_log::SecondsText(seconds); }

JobEnd Base(const Job& job) {
  JobEnd end;
  end.job = job.id;
  end.number = job.number;
  end.document = job.document_name;
  end.pages = job.pages;
  return end;
}

// Returns once the program is started. The log pointer passes to the waiting thread, so it must
// stay valid until the program has ended.
void RunProgram(const std::string& program, const JobEnd& end, const std::string& utc, Log* log) {
  std::vector<std::string> variables;
  // Inherited variables with the 13-character prefix are dropped, so that the program never finds
  // two values under one name.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "TORMALIN_JOB_", 13) != 0) variables.emplace_back(*e);
  for (std::string& v : JobEndEnvironment(end, utc)) variables.push_back(std::move(v));
  // These pointers lead into the strings of variables, which must not grow or change from here
  // until the spawn returns.
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawnp looks a bare name up on PATH and runs no shell; the
  // service's descriptors are close-on-exec.
  int failed = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the message is made from failed and not from
  // errno.
  if (failed) {
    log->Write("--on-job-end " + program + ": cannot start it for job " + std::to_string(end.job) + ": " +
               std::strerror(failed));
    return;
  }
  // Everything is captured by value, as RunProgram's locals are gone while the thread still waits.
  // Without the wait, each ended program would stay a zombie.
  std::thread([pid, program, job = end.job, log] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    log->Write("--on-job-end " + program + " for job " + std::to_string(job) +
               (WIFEXITED(status) ? " exited with " + std::to_string(WEXITSTATUS(status))
                                  : " ended by signal " + std::to_string(WTERMSIG(status))));
  }).detach();
}

}  // namespace

JobEndKind JobEndOfResult(const CallResult& result, uint32_t end_event) {
  // A line that failed took the job with it, however the call itself ended.
  if (end_event == FEI_MODEM_POWERED_OFF) return JobEndKind::LineOff;
  // The flags explain only a call that neither completed nor was stopped: Completed with not_fax
  // set is still Sent. Their order decides when several are set, so NoAnswer with both
  // network_outage and not_fax gives NoDialTone.
  const bool ended_unsent = result.outcome != CallOutcome::Completed && result.outcome != CallOutcome::Stopped;
  if (ended_unsent && result.network_outage) return JobEndKind::NoDialTone;
  // Our own side failed it (a modem that would not work, no media port):
  // never a far end that refused.
  if (ended_unsent && result.local_fault) return JobEndKind::LocalFault;
  // Whatever the line made of it (no answer, a dropped call, a session
  // that failed), an answer by no fax machine is that.
  if (ended_unsent && result.not_fax) return JobEndKind::NotFax;
  switch (result.outcome) {
    case CallOutcome::Completed: return JobEndKind::Sent;
    case CallOutcome::Busy: return JobEndKind::Busy;
    case CallOutcome::NoAnswer: return JobEndKind::NoAnswer;
    case CallOutcome::BadAddress: return JobEndKind::NotInService;
    case CallOutcome::NoDialTone: return JobEndKind::NoDialTone;
    case CallOutcome::Disconnected: return JobEndKind::CutOff;
    case CallOutcome::FatalError: return JobEndKind::Refused;
    // Stopped leaves the switch for the Aborted below, as would a value outside the enumeration.
    case CallOutcome::Stopped: break;
  }
  return JobEndKind::Aborted;
}

const char* JobEndWord(const CallResult& result, uint32_t end_event) {
  return job_log::EndWord(JobEndOfResult(result, end_event));
}

std::string ResultWords(const CallResult& result) {
  std::string text = result.text;
  // Text "busy" with fallback "ECM off" gives "busy (fallback: ECM off)"; with empty text the
  // leading space goes too.
  if (!result.fallback.empty()) text += (text.empty() ? "" : " ") + std::string("(fallback: ") + result.fallback + ")";
  return text;
}

JobEnd JobEndOfCall(const Job& job, const CallResult& result, uint32_t end_event) {
  JobEnd end = Base(job);
  end.end = JobEndOfResult(result, end_event);
  end.pages_sent = result.pages_sent;
  end.line_seconds = result.line_seconds;
  end.remote_id = result.remote_id;
  end.received_file = result.received_tiff;
  end.result = ResultWords(result);
  // Comes after ResultWords, so the prefix stands before the fallback as well. An empty result
  // gives just "the line failed", without a colon.
  if (result.line_failed) end.result = "the line failed" + (end.result.empty() ? "" : ": " + end.result);
  return end;
}

JobEnd JobEndOfAbort(const Job& job) {
  JobEnd end = Base(job);
  end.end = JobEndKind::Aborted;
  end.result = "aborted while it waited";
  return end;
}

JobEnd JobEndOfRefusal(const Job& job, uint32_t error, const std::string& why, RefusalKind refusal) {
  JobEnd end = Base(job);
  end.end = JobEndKind::DocumentRefused;
  end.error = error;
  end.result = why;
  end.refusal = refusal;
  return end;
}

std::string JobLogLine(const JobEnd& e, const std::string& utc) {
  // JobEnd is the log's own line type, so a plain copy takes the time stamp and the caller's
  // record stays as it was.
  job_log::Line line = e;
  line.time = utc;
  return job_log::FormatLine(line);
}

// Free text passes through Field to stay on one line; numbers, end words and the time go in
// directly.
std::vector<std::string> JobEndEnvironment(const JobEnd& e, const std::string& utc) {
  return {"TORMALIN_JOB_ID=" + std::to_string(e.job),
          "TORMALIN_JOB_END=" + std::string(job_log::EndWord(e.end)),
          "TORMALIN_JOB_NUMBER=" + Field(e.number),
          "TORMALIN_JOB_DOCUMENT=" + Field(e.document),
          "TORMALIN_JOB_PAGES_SENT=" + std::to_string(e.pages_sent),
          "TORMALIN_JOB_PAGES=" + std::to_string(e.pages),
          "TORMALIN_JOB_LINE_SECONDS=" + Seconds(e.line_seconds),
          "TORMALIN_JOB_REMOTE_ID=" + Field(e.remote_id),
          "TORMALIN_JOB_ERROR=" + std::to_string(e.error),
          "TORMALIN_JOB_RECEIVED_FILE=" + Field(e.received_file),
          "TORMALIN_JOB_RESULT=" + Field(e.result),
          "TORMALIN_JOB_REFUSAL=" + job_log::RefusalText(e.refusal),
          "TORMALIN_JOB_ENDED=" + utc};
}

// Beside a fax the far end filed in part: ".<stem>.cut-off", holding the
// pages sent and the document's pages, so that the inbox can say so.
static void MarkCutOff(const JobEnd& end) {
  if (end.end != JobEndKind::CutOff || end.received_file.empty()) return;
  // For "/in/200/ab.tif" the last slash is at 7: name "ab.tif", folder "/in/200", and the marker
  // is named from the stem "ab".
  size_t slash = end.received_file.rfind('/');
  std::string name = end.received_file.substr(slash == std::string::npos ? 0 : slash + 1);
  // Five characters is the shortest name with a stem, one letter and ".tif".
  if (name.size() < 5 || name.compare(name.size() - 4, 4, ".tif") != 0) return;
  std::string folder = slash == std::string::npos ? "." : end.received_file.substr(0, slash);
  std::string marker = folder + "/" + faxwire::inbox_layout::CutOffMarkerName(name.substr(0, name.size() - 4));
  std::string text = faxwire::inbox_layout::CutOffText({end.pages_sent, end.pages});
  // O_TRUNC replaces the text of an earlier marker, and O_NOFOLLOW makes the open fail if the name
  // is a symbolic link. A failed open only means no marker.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

void RecordJobEnd(const JobEndTarget& target, const JobEnd& end, Log* log) {
  MarkCutOff(end);
  // Taken once, so that the log line and TORMALIN_JOB_ENDED carry the same time.
  std::string utc = UtcTimestamp();
  std::string line = JobLogLine(end, utc);
  // One write with O_APPEND: lines of jobs that end at once never mix.
  std::string path = target.spool_dir + "/jobs.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // With no descriptor the write is not tried; a write of fewer bytes than the line counts as a
  // failure.
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    log->Write(path + ": cannot append the end of job " + std::to_string(end.job) + ": " + std::strerror(errno));
  if (fd >= 0) ::close(fd);
  // Started last, so that the program can already find the marker and its job's line.
  if (!target.on_job_end.empty()) RunProgram(target.on_job_end, end, utc, log);
}

}  // namespace tormalin::faxd
