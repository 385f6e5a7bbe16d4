// The host's view of each fax request: it follows the extension's activity
// log and the fax service's job log, answers what a session's page asks
// (how far its fax has come, how it ended), cancels a session's job, and
// writes each fax into the sent list (sent_faxes.h) as its request ends.
//
// A session identifier is the only key: the upload page makes it (96 random
// bits) and keeps it, so only that page can ask about its fax or cancel it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/activity_log.h"
#include "host/job_log.h"
#include "host/outcome.h"
#include "host/sent_faxes.h"

namespace tormalin::host {

// One job of the fax service's queue, in the queue's order.
struct QueuedJob {
  uint32_t id = 0;
  std::string document;
  std::string number;  // dialled characters only
  bool active = false, paused = false, retrying = false;
};

struct QueuePlace {
  bool found = false;
  bool active = false;      // a line has it
  bool retrying = false;    // it waits to try again
  unsigned ahead = 0;       // waiting jobs before it
  unsigned sameNumber = 0;  // jobs before it to the same number (one call per number at a time)
};

QueuePlace PlaceInQueue(const std::vector<QueuedJob>& queue, uint32_t job, const std::string& document);

// "Waiting for a free line: 2 faxes ahead.", "Waiting for 1 earlier fax to the same number."
std::string WaitingWords(const QueuePlace& place);

// The document's title as the user named it: the service's document name
// less the session and its dot.
std::string TitleOf(const std::string& documentName, const std::string& session);

struct SessionView {
  bool known = false;
  SessionFacts facts;
  std::optional<Outcome> outcome;  // once the job has ended
  bool cancelRequested = false;
};

enum class CancelResult { Cancelled, Requested, Ended, Unknown, Failed };

class FaxSessions {
 public:
  struct Paths {
    std::string activityLog;  // the extension's Tormalin.log
    std::string jobLog;       // the service's jobs.log
  };

  // sent may be null: nothing is written then.
  FaxSessions(Paths paths, SentFaxes* sent);
  ~FaxSessions();
  FaxSessions(const FaxSessions&) = delete;
  FaxSessions& operator=(const FaxSessions&) = delete;

  // Follows the logs on a thread of its own until Stop.
  void Start();
  void Stop();

  // Reads what the logs gained; the thread calls it, and so does every
  // question, so that an answer is never behind the logs.
  void Update();

  SessionView View(const std::string& session);
  // Aborts the session's job in the fax service; a job that is still being
  // rendered is aborted as soon as it is queued.
  CancelResult Cancel(const std::string& session);
  // The fax service's queue, in its order; nullopt when the service does not answer.
  static std::optional<std::vector<QueuedJob>> Queue();

 private:
  struct Session {
    SessionFacts facts;
    bool cancelRequested = false;
    bool stored = false;
  };
  void Take(const LogEntry& entry);  // under mutex_
  void Finish(const std::string& id, Session& s);
  Outcome OutcomeOf(const std::string& id, const Session& s) const;
  static bool Abort(uint32_t job);

  Paths paths_;
  SentFaxes* sent_;
  std::mutex mutex_;
  ActivityLogReader activity_;
  JobLog jobs_;
  std::map<std::string, Session> sessions_;
  std::list<std::string> finishedOrder_;  // finished sessions, oldest first, for forgetting
  std::vector<std::pair<std::string, uint32_t>> toAbort_;

  std::mutex threadMutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tormalin::host
