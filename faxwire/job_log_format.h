// The fax service's job log, <spool>/jobs.log: how each job ended, one line
// per job, written by the service (faxd/job_end_hook.h) and read by the host
// (host/job_log.h). Both take the line's shape from here: the columns in
// their order, the end words and the refusal kinds.
//
// A line is tab-separated fields ended by "\n"; a tab or line break inside a
// field is written as a space. The columns, in this order:
//   Time         UTC, "2026-12-18T20:09:30Z"
//   Job          the service's job number (counted again from every start)
//   End          one word of kEnds
//   Number       the fax number as submitted
//   Document     the document's name as submitted
//   PagesSent    pages the far end confirmed
//   Pages        pages of the document
//   LineSeconds  seconds on the line, one decimal
//   RemoteId     the far end's identifier ("" for none)
//   Error        the platform's error code of a refused document (0 otherwise)
//   ReceivedFile the fax file the far end filed ("" for none)
//   Result       the result in words: the line's own, or why the document
//                was refused. For people: no reader decides by it.
//   Refusal      the refusal's kind, a word of kRefusals, for a refused
//                document; "too-many-pages:CAP" carries the page cap. ""
//                for every other end.
// Refusal is the last column, and the only one a line may lack: a line of
// the first twelve columns (from a service that writes no kind) reads as
// one without a refusal kind. Readers take the columns they know and pass
// over any that follow, so a column added later goes at the end again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tormalin::faxwire::job_log {

enum class Column : std::size_t {
  Time,
  Job,
  End,
  Number,
  Document,
  PagesSent,
  Pages,
  LineSeconds,
  RemoteId,
  Error,
  ReceivedFile,
  Result,
  Refusal,
};
inline constexpr std::size_t ColumnCount = 13;
// The columns every line has: those before Refusal.
inline constexpr std::size_t ColumnsRequired = 12;

// How a job ended.
enum class End {
  Sent,
  Busy,
  NoAnswer,
  NotFax,        // answered, by no fax machine
  NotInService,
  NoDialTone,    // our line is dead, or the network behind it could not take the call
  CutOff,        // the call dropped before the last page was confirmed
  Refused,       // the far end would not receive, or the session failed
  Aborted,
  LineOff,       // the line was taken away, or it failed in the call
  LocalFault,    // our side could not carry the call (a locked modem, no media port)
  DocumentRefused,
};

struct EndRow {
  End end;
  const char* word;
};
inline constexpr EndRow Ends[] = {
    {End::Sent, "sent"},
    {End::Busy, "busy"},
    {End::NoAnswer, "no-answer"},
    {End::NotFax, "not-fax"},
    {End::NotInService, "not-in-service"},
    {End::NoDialTone, "no-dial-tone"},
    {End::CutOff, "cut-off"},
    {End::Refused, "refused"},
    {End::Aborted, "aborted"},
    {End::LineOff, "line-off"},
    {End::LocalFault, "local-fault"},
    {End::DocumentRefused, "document-refused"},
};

// Why a document was refused at submission.
enum class Refusal {
  None,
  FileType,      // a type the service does not render (or no program for it)
  TooManyPages,  // over the page cap
  TooComplex,    // over the render limits: time, CPU, memory, output
  Damaged,       // cannot be read, or its converter failed on it
  BadNumber,     // the fax number is not valid
};

struct RefusalRow {
  Refusal refusal;
  const char* word;
};
inline constexpr RefusalRow Refusals[] = {
    {Refusal::None, ""},
    {Refusal::FileType, "file-type"},
    {Refusal::TooManyPages, "too-many-pages"},
    {Refusal::TooComplex, "too-complex"},
    {Refusal::Damaged, "damaged"},
    {Refusal::BadNumber, "bad-number"},
};

// A refusal's kind with its figure: the page cap of TooManyPages.
struct RefusalKind {
  Refusal refusal = Refusal::None;
  unsigned cap = 0;
  bool operator==(const RefusalKind&) const = default;
};

inline const char* EndWord(End end) {
  for (const EndRow& row : Ends)
    if (row.end == end) return row.word;
  return "";
}

inline std::optional<End> EndOfWord(std::string_view word) {
  for (const EndRow& row : Ends)
    if (word == row.word) return row.end;
  return std::nullopt;
}

inline const char* RefusalWord(Refusal refusal) {
  for (const RefusalRow& row : Refusals)
    if (row.refusal == refusal) return row.word;
  return "";
}

// "too-many-pages:50", "damaged", "" for none.
inline std::string RefusalText(const RefusalKind& kind) {
  std::string text = RefusalWord(kind.refusal);
  if (kind.refusal == Refusal::TooManyPages && kind.cap) text += ":" + std::to_string(kind.cap);
  return text;
}

// A word this reader does not know reads as no kind.
inline RefusalKind RefusalOfText(std::string_view text) {
  RefusalKind kind;
  std::string_view word = text.substr(0, text.find(':'));
  for (const RefusalRow& row : Refusals)
    if (word == row.word) kind.refusal = row.refusal;
  if (kind.refusal == Refusal::TooManyPages && word.size() < text.size())
    kind.cap = static_cast<unsigned>(std::strtoul(std::string(text.substr(word.size() + 1)).c_str(), nullptr, 10));
  return kind;
}

// One job's line.
struct Line {
  std::string time;  // UTC, "2026-12-18T20:09:30Z"
  uint32_t job = 0;
  End end = End::Sent;
  std::string number, document;
  unsigned pages_sent = 0, pages = 0;
  double line_seconds = 0;
  std::string remote_id;
  uint32_t error = 0;
  std::string received_file;
  std::string result;
  RefusalKind refusal;
};

// A field's text on one line: tabs and line breaks become spaces.
inline std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

inline std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// The line with its line end.
inline std::string FormatLine(const Line& l) {
  const std::string fields[ColumnCount] = {
      l.time, std::to_string(l.job), EndWord(l.end), l.number, l.document, std::to_string(l.pages_sent),
      std::to_string(l.pages), SecondsText(l.line_seconds), l.remote_id, std::to_string(l.error),
      l.received_file, l.result, RefusalText(l.refusal)};
  std::string line;
  for (std::size_t i = 0; i < ColumnCount; ++i) line += (i ? "\t" : "") + OneLine(fields[i]);
  return line + '\n';
}

// A line without its line end; nullopt when it has fewer than the required
// columns or an end this reader does not know.
inline std::optional<Line> ParseLine(std::string_view text) {
  std::vector<std::string_view> f;
  for (std::size_t start = 0;;) {
    std::size_t tab = text.find('\t', start);
    f.push_back(text.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (f.size() < ColumnsRequired) return std::nullopt;
  auto at = [&](Column c) { return f[static_cast<std::size_t>(c)]; };
  auto number = [&](Column c) { return std::strtoul(std::string(at(c)).c_str(), nullptr, 10); };
  std::optional<End> end = EndOfWord(at(Column::End));
  if (!end) return std::nullopt;
  Line l;
  l.time = std::string(at(Column::Time));
  l.job = static_cast<uint32_t>(number(Column::Job));
  l.end = *end;
  l.number = std::string(at(Column::Number));
  l.document = std::string(at(Column::Document));
  l.pages_sent = static_cast<unsigned>(number(Column::PagesSent));
  l.pages = static_cast<unsigned>(number(Column::Pages));
  l.line_seconds = std::strtod(std::string(at(Column::LineSeconds)).c_str(), nullptr);
  l.remote_id = std::string(at(Column::RemoteId));
  l.error = static_cast<uint32_t>(number(Column::Error));
  l.received_file = std::string(at(Column::ReceivedFile));
  l.result = std::string(at(Column::Result));
  if (f.size() > static_cast<std::size_t>(Column::Refusal)) l.refusal = RefusalOfText(at(Column::Refusal));
  return l;
}

}  // namespace tormalin::faxwire::job_log
