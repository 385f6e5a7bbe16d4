// What the extension's activity log (c:\winnt\temp\Tormalin.log) tells of
// each session: every status message, one entry each, stamped in UTC:
//   DD.MM.YYYY hh:mm:ss SESSION: "MESSAGE"\r\n
// A message may hold line breaks (the system's error texts end in one), so
// an entry runs on until a line ends in the closing quote.
//
// The reader follows the file as it grows: each Read takes what was added
// since the last one, so the whole log is read once however long it gets.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tormalin::host {

struct LogEntry {
  std::time_t when = 0;  // UTC
  std::string session;
  std::string message;
};

// One physical line's entry head ("DD.MM.YYYY hh:mm:ss SESSION: \""), or
// nullopt when the line continues the entry before it. `rest` is what
// follows the opening quote.
std::optional<LogEntry> ParseEntryHead(std::string_view line, std::string_view* rest);

// The event that ended a session's job, from the extension's message for it
// (fax/fax_messages.h).
enum class SessionEnd { None, Sent, Aborted, LineOff, ServiceEnded };

// What a session's messages say of its fax (fax/fax_messages.h), in the
// order they came.
struct SessionFacts {
  bool submitted = false;   // "Sending document..."
  std::time_t started = 0;  // when it was
  std::time_t last = 0;     // the latest message's time
  uint32_t job = 0;         // from the queue message; 0 before it
  std::string documentPath, number;
  bool dialled = false;
  unsigned page = 0, pages = 0;  // the latest "Page p of m is sent..."
  unsigned busySignals = 0;      // "Status: 5..."
  int failureEvent = 0;          // the N of "No answer(N)...": 6 to 10
  SessionEnd end = SessionEnd::None;
  bool refused = false;  // the submission failed: "<b>Error:</b>&nbsp..."
  uint32_t refusalCode = 0;
  std::string refusalText;
  bool finished = false;  // "Bye from faxserver": the request has ended
  std::time_t finishedAt = 0;

  // The document's name as the fax service knows it: the path's last part.
  std::string DocumentName() const;
  // The job has ended, one way or another (the request may still be in its clean-up).
  bool JobEnded() const { return refused || end != SessionEnd::None || failureEvent != 0 || finished; }
};

// Applies one of the session's messages to its facts.
void ApplyMessage(SessionFacts& facts, const LogEntry& entry);

class ActivityLogReader {
 public:
  explicit ActivityLogReader(std::string path, uint64_t offset = 0) : path_(std::move(path)), offset_(offset) {}

  // Hands each whole entry added since the last call to `entry`; returns
  // how many. A log that shrank (replaced) is read again from its start.
  size_t Read(const std::function<void(const LogEntry&)>& entry);
  // Where the next Read begins: the end of the last whole entry.
  uint64_t offset() const { return offset_; }

 private:
  std::string path_;
  uint64_t offset_;
};

}  // namespace tormalin::host
