/*
 * Builds the accounting log's records and appends them as text. AccountingOfAttempt fills a record
 * from a sent attempt and AccountingOfReceive from a received call; AccountingLog::Write formats
 * either one through FormatAccountingLine and adds it to the file. Threads share the open file
 * under the log's mutex, and Open must succeed before the first Write.
 */
#include "faxd/accounting.h"

#include <sstream>

#include "faxd/job_end_hook.h"

namespace tormalin::faxd {

const char* ReceivedOutcome(CallOutcome outcome, bool not_fax) {
  // A completed or stopped call keeps its own outcome name even with not_fax set.
  if (not_fax && outcome != CallOutcome::Completed && outcome != CallOutcome::Stopped) return "not-fax";
  return CallOutcomeName(outcome);
}

std::string OneLine(std::string text) {
  // The cast matters where char is signed: byte 0xE9 would compare as -23 and be blanked like a
  // control character.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

std::string FormatAccountingLine(const AccountingLine& line) {
  std::ostringstream text;
  // Fixed notation makes the precision count decimals: 83 seconds prints as 83.0, where precision
  // 1 alone would give 8e+01.
  text.setf(std::ios::fixed);
  text.precision(1);
  text << line.time << '\t' << line.job << '\t' << line.line << '\t' << line.number << '\t' << line.outcome << '\t'
       << line.pages << '\t' << line.line_seconds << '\t' << OneLine(line.remote_id) << '\t' << line.bit_rate << '\t'
       << (line.ecm ? 1 : 0) << '\t' << OneLine(line.text) << '\n';
  return text.str();
}

AccountingLine AccountingOfAttempt(const Job& job, uint32_t device_id, const CallResult& result,
                                   const std::string& time) {
  AccountingLine line;
  line.time = time;
  line.job = job.id;
  line.line = device_id;
  line.number = job.number;
  line.outcome = CallOutcomeName(result.outcome);
  line.pages = result.pages_sent;
  line.line_seconds = result.line_seconds;
  line.remote_id = result.remote_id;
  line.bit_rate = result.bit_rate;
  line.ecm = result.ecm;
  line.text = ResultWords(result);
  return line;
}

AccountingLine AccountingOfReceive(uint32_t job_id, uint32_t device_id, const ReceivedCall& call,
                                   const std::string& time) {
  AccountingLine line;
  line.time = time;
  line.job = job_id;
  line.line = device_id;
  line.number = call.caller_id.empty() ? "-" : call.caller_id;
  line.outcome = ReceivedOutcome(call.outcome, call.not_fax);
  line.pages = call.pages;
  line.line_seconds = call.line_seconds;
  line.remote_id = call.remote_id;
  line.bit_rate = call.bit_rate;
  line.ecm = call.ecm;
  line.text = call.text + (call.modulation.empty() ? "" : " [" + call.modulation + "]");
  return line;
}

bool AccountingLog::Open(const std::string& path, std::string* error) {
  file_.open(path, std::ios::app);
  if (!file_) {
    *error = path + ": cannot open the accounting log";
    return false;
  }
  return true;
}

void AccountingLog::Write(const AccountingLine& line) {
  // Formatted before the lock is taken, so other threads wait only for the write and the flush.
  const std::string text = FormatAccountingLine(line);
  std::lock_guard lock(mutex_);
  file_ << text;
  file_.flush();
}

}  // namespace tormalin::faxd
