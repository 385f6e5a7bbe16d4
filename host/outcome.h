// A fax request's outcome in words, from what the system recorded of its
// session: the extension's activity-log lines (activity_log.h) and the fax
// service's end of the job (job_log.h). The result page, the sent list and
// the tab's title show these words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/activity_log.h"
#include "host/job_log.h"

namespace tormalin::host {

enum class OutcomeKind {
  InProgress,
  Sent,
  Busy,
  NoAnswer,
  NotInService,
  NoDialTone,
  CutOff,
  NotFax,
  FarEndRefused,
  FileType,
  Damaged,
  TooComplex,
  TooManyPages,
  BadNumber,
  ServiceDown,
  Cancelled,
  Aborted,
  LineOff,
  LocalFault,  // our side could not carry the call (the job log's local-fault)
  Unknown,
};

// "sent", "busy", "cut-off", ...: the kind as the JSON and the database name
// it; OutcomeKindOfWord reads it back (Unknown for a word it does not know).
// Both come from the one table of rows in outcome.cpp that also gives each
// kind its words.
const char* OutcomeWord(OutcomeKind kind);
OutcomeKind OutcomeKindOfWord(std::string_view word);

struct Outcome {
  OutcomeKind kind = OutcomeKind::Unknown;
  bool good = false;       // the fax arrived whole
  std::string headline;    // one sentence
  std::string detail;      // what happened and what to do
  std::string title;       // a few words, for the tab's title and the sent list
  std::string number;
  unsigned pagesSent = 0, pages = 0;
  double lineSeconds = 0;
  std::string remoteId;
};

// What the words are built from. `job` is the service's end of the job,
// when it has one; `cancelledHere` says that the session's own page asked
// for the cancel.
struct OutcomeFacts {
  SessionFacts session;
  std::optional<JobLogEntry> job;
  bool cancelledHere = false;
};

Outcome DescribeOutcome(const OutcomeFacts& facts);

// "45 s", "1 min 12 s", "1 h 2 min".
std::string DurationWords(double seconds);

}  // namespace tormalin::host
