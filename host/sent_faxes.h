// The faxes sent through this host, kept in SQLite (sent.sqlite under the
// data folder, write-ahead logging): one row per fax request that reached the
// fax service, written as its job ends, with its outcome in words. It
// survives restarts; the activity log's read position is kept beside the
// rows, so a restarted host goes on where it stopped.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tormalin::host {

struct SentFax {
  int64_t id = 0;
  std::time_t ended = 0;  // UTC
  std::string number, document;
  unsigned pagesSent = 0, pages = 0;
  std::string outcome;   // OutcomeWord
  bool good = false;
  std::string title, headline, detail;
  double lineSeconds = 0;
};

class SentFaxes {
 public:
  SentFaxes() = default;
  ~SentFaxes();
  SentFaxes(const SentFaxes&) = delete;
  SentFaxes& operator=(const SentFaxes&) = delete;

  // Opens or creates the database; error names the file and what failed.
  bool Open(const std::string& path, std::string& error);
  // Adds the fax of a session, once: a session already there is left as it is.
  bool Add(const std::string& session, const SentFax& fax);
  std::optional<SentFax> BySession(const std::string& session);
  // Newest first: `limit` rows from `offset` on; `total` is the number of rows.
  std::vector<SentFax> Page(size_t offset, size_t limit, size_t* total);

  uint64_t LogOffset();
  void SetLogOffset(uint64_t offset);

 private:
  bool Exec(const char* sql);
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace tormalin::host
