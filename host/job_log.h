// The fax service's job log (<spool>/jobs.log, faxd/job_end_hook.h): how
// each job ended, one line each in the form of faxwire/job_log_format.h,
// whose reader this takes its columns from. The host follows it as it
// grows and keeps the latest ends by document name: the extension names its
// document after the session ("<session>.<title>"), and job numbers start
// again with every start of the service.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "faxwire/job_log_format.h"

namespace tormalin::host {

using JobEnd = faxwire::job_log::End;
using RefusalKind = faxwire::job_log::RefusalKind;

// A line of the log as faxwire/job_log_format.h reads it, with its time as
// a number.
struct JobLogEntry : faxwire::job_log::Line {
  std::time_t when = 0;
};

std::optional<JobLogEntry> ParseJobLogLine(std::string_view line);

class JobLog {
 public:
  explicit JobLog(std::string path, size_t keep = 4096) : path_(std::move(path)), keep_(keep) {}

  // Takes in the lines added since the last call.
  void Read();
  // The latest end of the job with this id and document name.
  std::optional<JobLogEntry> Find(uint32_t job, const std::string& document) const;
  // The latest end of a document refused for this session: its name is the
  // session, a dot and the title. Only ends at or after `since` count.
  std::optional<JobLogEntry> FindRefusal(const std::string& session, std::time_t since) const;

 private:
  std::string path_;
  size_t keep_;
  uint64_t offset_ = 0;
  uint64_t order_ = 0;
  std::multimap<std::string, std::pair<uint64_t, JobLogEntry>> byDocument_;
  std::map<uint64_t, std::string> byOrder_;  // for forgetting the oldest
};

}  // namespace tormalin::host
