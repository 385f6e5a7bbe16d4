/*
 * Turns the text of the activity log into entries, and a session's entries into a summary of its
 * fax. ActivityLogReader::Read takes the file up at its saved offset, cuts it into lines and lets
 * ParseEntryHead tell a line that opens an entry from one that continues it. Whole entries go to
 * the caller's handler, and the offset moves only past what has been dealt with. ApplyMessage
 * takes entries one at a time, in log order, because a later message can overwrite or reset what
 * earlier ones set.
 */
#include "host/activity_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fax/fax_messages.h"
#include "platform/faxapi.h"

namespace tormalin::host {
namespace {

// Reads exactly count digits; *value is written only on success. The bounds check comes first, so
// a short line fails instead of being read past its end.
bool Digits(std::string_view text, size_t at, size_t count, int* value) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// The unsigned number at the start of text; false when there is none.
bool LeadingNumber(std::string_view text, uint64_t* value, size_t* used) {
  size_t i = 0;
  // Stopping after 19 digits keeps the sum inside 64 bits: the largest, 10^19 - 1, still fits.
  // Further digits stay unread and are not counted in *used.
  uint64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 19) v = v * 10 + static_cast<uint64_t>(text[i++] - '0');
  if (i == 0) return false;
  *value = v;
  if (used) *used = i;
  return true;
}

}  // namespace

std::optional<LogEntry> ParseEntryHead(std::string_view line, std::string_view* rest) {
  // "DD.MM.YYYY hh:mm:ss " is 20 characters.
  int day, month, year, hour, minute, second;
  // 24 is the stamp's 20 characters, the three of the mark that ends the session, and one more.
  // The length test must stay first, as it guards the fixed indexes after it.
  if (line.size() < 24 || !Digits(line, 0, 2, &day) || line[2] != '.' || !Digits(line, 3, 2, &month) ||
      line[5] != '.' || !Digits(line, 6, 4, &year) || line[10] != ' ' || !Digits(line, 11, 2, &hour) ||
      line[13] != ':' || !Digits(line, 14, 2, &minute) || line[16] != ':' || !Digits(line, 17, 2, &second) ||
      line[19] != ' ')
    return std::nullopt;
  // The session holds no colon (the extension refuses one), so the first
  // ": \"" ends it.
  size_t end = line.find(": \"", 20);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view session = line.substr(20, end - 20);
  if (session.find(':') != std::string_view::npos) return std::nullopt;
  // tm counts months from 0 and years from 1900, so 05.03.2024 gives tm_mon 2 and tm_year 124.
  // timegm reads the fields as UTC, whatever the host's time zone.
  std::tm t{};
  t.tm_mday = day;
  t.tm_mon = month - 1;
  t.tm_year = year - 1900;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  LogEntry entry;
  entry.when = timegm(&t);
  entry.session = std::string(session);
  *rest = line.substr(end + 3);
  return entry;
}

std::string SessionFacts::DocumentName() const {
  size_t slash = documentPath.find_last_of("\\/");
  return slash == std::string::npos ? documentPath : documentPath.substr(slash + 1);
}

// Matches the message against the known texts, whole or by their start. One that matches nothing
// still moves f.last.
void ApplyMessage(SessionFacts& f, const LogEntry& e) {
  namespace message = fax_message;
  std::string_view m = e.message;
  f.last = e.when;
  if (m == message::Sending) {
    // A session that sends again starts afresh.
    f = SessionFacts{};
    f.submitted = true;
    // The reset has also cleared the time stored above, so last is set again here.
    f.started = f.last = e.when;
    return;
  }
  if (m == message::Bye) {
    f.finished = true;
    f.finishedAt = e.when;
    return;
  }
  if (StartsWith(m, message::QueuedStart)) {
    // The path may hold the pieces that follow it: it is taken up to the
    // last one (fax/fax_messages.h).
    const std::string_view to = message::QueuedTo, queue = message::QueuedJob;
    size_t close = m.rfind(to);
    size_t queued = m.rfind(queue);
    size_t start = std::string_view(message::QueuedStart).size();
    uint64_t job = 0;
    // Both separators must be there, in order, with a job number behind the second. Otherwise
    // path, number and job all keep their earlier values.
    if (close != std::string_view::npos && close >= start && queued != std::string_view::npos && queued > close &&
        LeadingNumber(m.substr(queued + queue.size()), &job, nullptr)) {
      f.documentPath = std::string(m.substr(start, close - start));
      f.number = std::string(m.substr(close + to.size(), queued - close - to.size()));
      f.job = static_cast<uint32_t>(job);
    }
    return;
  }
  if (StartsWith(m, message::DialingStart)) {
    f.dialled = true;
    return;
  }
  if (StartsWith(m, message::PageStart)) {
    const std::string_view start = message::PageStart, of = message::PageOf;
    uint64_t page = 0, pages = 0;
    size_t used = 0;
    std::string_view rest = m.substr(start.size());
    // used leads from the first number to the separator and on to the second. Page and pages
    // change together or not at all.
    if (LeadingNumber(rest, &page, &used) && StartsWith(rest.substr(used), of) &&
        LeadingNumber(rest.substr(used + of.size()), &pages, nullptr)) {
      f.page = static_cast<unsigned>(page);
      f.pages = static_cast<unsigned>(pages);
    }
    return;
  }
  if (StartsWith(m, message::StatusStart)) {
    uint64_t event = 0;
    if (LeadingNumber(m.substr(std::string_view(message::StatusStart).size()), &event, nullptr) && event == FEI_BUSY)
      ++f.busySignals;
    return;
  }
  if (StartsWith(m, message::FailedStart)) {
    uint64_t event = 0;
    if (LeadingNumber(m.substr(std::string_view(message::FailedStart).size()), &event, nullptr))
      f.failureEvent = static_cast<int>(event);
    return;
  }
  if (m == message::Sent) f.end = SessionEnd::Sent;
  else if (m == message::Aborting) f.end = SessionEnd::Aborted;
  else if (m == message::ModemOff) f.end = SessionEnd::LineOff;
  else if (m == message::ServiceEnded) f.end = SessionEnd::ServiceEnded;
  else if (StartsWith(m, message::ErrorStart)) {
    // The system's text, then the codes.
    f.refused = true;
    std::string_view body = m.substr(std::string_view(message::ErrorStart).size());
    // The last occurrence counts, so the system's text may hold the same piece itself. Without
    // one, the code stays as it was and the whole body becomes the text.
    size_t open = body.rfind(message::ErrorCodes);
    if (open != std::string_view::npos) {
      const size_t digits = open + std::string_view(message::ErrorCodes).size();
      f.refusalCode = static_cast<uint32_t>(std::strtoul(std::string(body.substr(digits)).c_str(), nullptr, 16));
      body = body.substr(0, open);
    }
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
    f.refusalText = std::string(body);
  }
}

size_t ActivityLogReader::Read(const std::function<void(const LogEntry&)>& handle) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    ::close(fd);
    return 0;
  }
  uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size < offset_) offset_ = 0;  // a new log
  std::string text;
  constexpr size_t Chunk = 1 << 20;
  std::vector<char> buffer(Chunk);
  // at runs ahead of offset_ by the bytes waiting in text, so an entry cut off at the end of the
  // file is read again by the next call.
  uint64_t at = offset_;
  size_t handed = 0;
  for (;;) {
    ssize_t got = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
    if (got <= 0) break;
    at += static_cast<uint64_t>(got);
    text.append(buffer.data(), static_cast<size_t>(got));
    // Hand out the whole entries of what has been read, keep the rest.
    size_t consumed = 0, lineStart = 0;
    // Starts empty for each chunk: an entry still open was not consumed, so its text remains and
    // is parsed again from its head.
    std::optional<LogEntry> current;
    while (lineStart < text.size()) {
      size_t newline = text.find('\n', lineStart);
      if (newline == std::string::npos) break;
      std::string_view line(text.data() + lineStart, newline - lineStart);
      std::string_view rest;
      std::optional<LogEntry> head = ParseEntryHead(line, &rest);
      std::string_view piece = head ? rest : line;
      if (head) current = std::move(head);
      lineStart = newline + 1;
      if (!current) {
        consumed = lineStart;  // a line of no entry: passed over
        continue;
      }
      // The search for lines dropped the newline, so it is put back before a continuation. The
      // carriage return before it is still in the message.
      if (!head) current->message += '\n';
      // The newline is already gone, so a closing line ends in quote and carriage return. Both are
      // cut off before the piece is stored.
      bool closes = piece.size() >= 2 && piece.substr(piece.size() - 2) == "\"\r";
      if (closes) piece.remove_suffix(2);
      current->message.append(piece);
      if (closes) {
        handle(*current);
        ++handed;
        current.reset();
        consumed = lineStart;
      }
    }
    // Only now may text change, since line, rest and piece point into it. Erasing and advancing by
    // the same count keeps offset_ at the file position of text's first byte.
    text.erase(0, consumed);
    offset_ += consumed;
    if (text.size() > (16u << 20)) {
      // An entry that never ends: nothing the extension writes; skip it.
      offset_ += text.size();
      text.clear();
    }
  }
  ::close(fd);
  return handed;
}

}  // namespace tormalin::host
