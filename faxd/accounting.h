// The accounting log, <spool>/accounting.log: one tab-separated line per
// call attempt and per received call, read by tests and by the host, so its
// columns stay as they are:
//   UTC time, job, line, number (the caller's for a received call, "-" when
//   none came), outcome (CallOutcomeName; for a received call from no fax
//   machine, not-fax), pages, line seconds (one decimal), remote
//   identifier, bit rate, ECM (1 or 0), and the result in words (a sent
//   attempt's with its fallback, ResultWords; a received call's with its
//   modulation in brackets).
// The far end chooses its identifier and the line its words: each field is
// kept to one line, so no far end breaks a line of the log.
#pragma once

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

#include "faxd/job_queue.h"
#include "faxd/line/line.h"

namespace tormalin::faxd {

struct AccountingLine {
  std::string time;  // UTC, as UtcTimestamp gives it
  uint32_t job = 0;  // the send job, or the received call's receive job
  uint32_t line = 0; // the line's device id
  std::string number;
  std::string outcome;
  unsigned pages = 0;
  double line_seconds = 0;
  std::string remote_id;
  unsigned bit_rate = 0;
  bool ecm = false;
  std::string text;
};

// The outcome column of a received call: CallOutcomeName, or "not-fax" for
// a caller that sent no fax (however the line ended it).
const char* ReceivedOutcome(CallOutcome outcome, bool not_fax);

// A field on one line: control characters (a far end's identifier may hold
// any) become spaces.
std::string OneLine(std::string text);

// The log's line for `line`, with its line end.
std::string FormatAccountingLine(const AccountingLine& line);

// The line of one attempt of `job` on device `device_id`.
AccountingLine AccountingOfAttempt(const Job& job, uint32_t device_id, const CallResult& result,
                                   const std::string& time);
// The line of a call received on device `device_id` as receive job `job_id`.
AccountingLine AccountingOfReceive(uint32_t job_id, uint32_t device_id, const ReceivedCall& call,
                                   const std::string& time);

// The log file: lines from every line thread, one whole line a write.
class AccountingLog {
 public:
  bool Open(const std::string& path, std::string* error);
  void Write(const AccountingLine& line);

 private:
  std::mutex mutex_;
  std::ofstream file_;
};

}  // namespace tormalin::faxd
