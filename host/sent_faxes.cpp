/*
 * Reads and writes the rows of sent faxes and the log position through one SQLite connection. That
 * connection is opened without SQLite's own locking, so Open and the methods that query hold
 * mutex_ for their whole run, and Exec counts on its caller for that. Open must succeed first:
 * until then db_ is null, and the other methods return false, nothing or 0 without touching
 * SQLite. Statements live inside one method call, and rows are copied out of them into SentFax
 * before the lock goes.
 */
#include "host/sent_faxes.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace tormalin::host {
namespace {

// A prepared statement, finalised on every way out.
class Statement {
 public:
  // A failed prepare leaves s_ null, so callers test the statement before binding; finalising null
  // does nothing.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  // Parameters count from 1, while the columns read back count from 0. SQLITE_TRANSIENT has SQLite
  // copy the bytes, so v may go before the step.
  void Text(int i, const std::string& v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void Int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void Real(int i, double v) { sqlite3_bind_double(s_, i, v); }
  std::string ColumnText(int i) const {
    // SQLite gives null for an SQL NULL, which a std::string cannot be built from.
    const unsigned char* t = sqlite3_column_text(s_, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// RowOf reads these by position: a column added or moved here needs the same change to its
// indexes.
constexpr char Columns[] =
    "id, ended, number, document, pages_sent, pages, outcome, good, title, headline, detail, line_seconds";

SentFax RowOf(const Statement& s) {
  SentFax f;
  sqlite3_stmt* st = s.get();
  f.id = sqlite3_column_int64(st, 0);
  f.ended = static_cast<std::time_t>(sqlite3_column_int64(st, 1));
  f.number = s.ColumnText(2);
  f.document = s.ColumnText(3);
  f.pagesSent = static_cast<unsigned>(sqlite3_column_int64(st, 4));
  f.pages = static_cast<unsigned>(sqlite3_column_int64(st, 5));
  f.outcome = s.ColumnText(6);
  f.good = sqlite3_column_int64(st, 7) != 0;
  f.title = s.ColumnText(8);
  f.headline = s.ColumnText(9);
  f.detail = s.ColumnText(10);
  f.lineSeconds = sqlite3_column_double(st, 11);
  return f;
}

}  // namespace

SentFaxes::~SentFaxes() {
  if (db_) sqlite3_close(db_);
}

bool SentFaxes::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool SentFaxes::Open(const std::string& path, std::string& error) {
  std::lock_guard lock(mutex_);
  // The list is its user's alone (numbers and documents), whatever the
  // umask: SQLite makes a database 0644, and its -wal and -shm files take
  // the database's mode, so the file is made first.
  if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // A failed open can still hand back a connection, which holds the message and must then be
    // closed, in that order.
    error = "cannot open the sent faxes' database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  // Set before the first statement, so that a lock held by another connection is waited for, up to
  // 5 s, instead of failing at once.
  sqlite3_busy_timeout(db_, 5000);
  // WAL: readers of the list never wait for the writer of a new row.
  bool ok = Exec("PRAGMA journal_mode=WAL") && Exec("PRAGMA synchronous=NORMAL") &&
            Exec("CREATE TABLE IF NOT EXISTS sent ("
                 " id INTEGER PRIMARY KEY, session TEXT NOT NULL UNIQUE, ended INTEGER NOT NULL,"
                 " number TEXT NOT NULL, document TEXT NOT NULL, pages_sent INTEGER NOT NULL,"
                 " pages INTEGER NOT NULL, outcome TEXT NOT NULL, good INTEGER NOT NULL, title TEXT NOT NULL,"
                 " headline TEXT NOT NULL, detail TEXT NOT NULL, line_seconds REAL NOT NULL)") &&
            Exec("CREATE INDEX IF NOT EXISTS sent_by_end ON sent (ended DESC, id DESC)") &&
            Exec("CREATE TABLE IF NOT EXISTS reader (name TEXT PRIMARY KEY, position INTEGER NOT NULL)");
  if (!ok) {
    // The chain stops at its first failure, so the message is that statement's; it has to be read
    // before the close.
    error = "cannot set up the sent faxes' database " + path + ": " + sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  return ok;
}

// True also for a session already in the table: OR IGNORE skips the insert and the step still ends
// in SQLITE_DONE.
bool SentFaxes::Add(const std::string& session, const SentFax& f) {
  std::lock_guard lock(mutex_);
  if (!db_) return false;
  Statement s(db_,
              "INSERT OR IGNORE INTO sent (session, ended, number, document, pages_sent, pages, outcome, good, title,"
              " headline, detail, line_seconds) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!s) return false;
  s.Text(1, session);
  s.Int(2, f.ended);
  s.Text(3, f.number);
  s.Text(4, f.document);
  s.Int(5, f.pagesSent);
  s.Int(6, f.pages);
  s.Text(7, f.outcome);
  s.Int(8, f.good ? 1 : 0);
  s.Text(9, f.title);
  s.Text(10, f.headline);
  s.Text(11, f.detail);
  s.Real(12, f.lineSeconds);
  return sqlite3_step(s.get()) == SQLITE_DONE;
}

std::optional<SentFax> SentFaxes::BySession(const std::string& session) {
  std::lock_guard lock(mutex_);
  if (!db_) return std::nullopt;
  Statement s(db_, (std::string("SELECT ") + Columns + " FROM sent WHERE session = ?").c_str());
  if (!s) return std::nullopt;
  s.Text(1, session);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  return RowOf(s);
}

std::vector<SentFax> SentFaxes::Page(size_t offset, size_t limit, size_t* total) {
  std::lock_guard lock(mutex_);
  std::vector<SentFax> rows;
  if (total) *total = 0;
  if (!db_) return rows;
  if (total) {
    Statement count(db_, "SELECT count(*) FROM sent");
    if (count && sqlite3_step(count.get()) == SQLITE_ROW) *total = static_cast<size_t>(sqlite3_column_int64(count.get(), 0));
  }
  // The id breaks ties between faxes that ended in the same second, so the order is fixed from
  // page to page: offset 20 with limit 10 gives the 21st to the 30th. The joined string lives
  // until the end of this statement, by which time it has been prepared.
  Statement s(db_, (std::string("SELECT ") + Columns + " FROM sent ORDER BY ended DESC, id DESC LIMIT ? OFFSET ?").c_str());
  if (!s) return rows;
  s.Int(1, static_cast<int64_t>(limit));
  s.Int(2, static_cast<int64_t>(offset));
  while (sqlite3_step(s.get()) == SQLITE_ROW) rows.push_back(RowOf(s));
  return rows;
}

uint64_t SentFaxes::LogOffset() {
  std::lock_guard lock(mutex_);
  if (!db_) return 0;
  Statement s(db_, "SELECT position FROM reader WHERE name = 'activity-log'");
  if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return 0;
  return static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
}

void SentFaxes::SetLogOffset(uint64_t offset) {
  std::lock_guard lock(mutex_);
  if (!db_) return;
  // One row per name: the first call inserts it and later ones overwrite its position.
  Statement s(db_, "INSERT INTO reader (name, position) VALUES ('activity-log', ?)"
                   " ON CONFLICT (name) DO UPDATE SET position = excluded.position");
  if (!s) return;
  s.Int(1, static_cast<int64_t>(offset));
  sqlite3_step(s.get());
}

}  // namespace tormalin::host
