/*
 * Follows fax requests through two logs and keeps one record per session, from which it tells how
 * far a fax has come and how it ended. Update reads the activity log, where Take folds each entry
 * into its session, then the job log, and Finish turns each newly ended request into a row of the
 * sent list. View and Cancel run Update first, so they share this path and mutex_ with the
 * background thread. A session no longer in memory is looked up in the sent list. Calls to the fax
 * service are made outside mutex_.
 */
#include "host/fax_sessions.h"

#include <chrono>

#include "fax/fax_messages.h"
#include "faxwire/fax_number.h"
#include "platform/faxapi.h"

namespace tormalin::host {
namespace {

// Finished sessions kept in memory for their pages' last questions; older
// ones are answered from the sent list.
constexpr size_t KeepFinished = 2048;

std::string Plural(unsigned n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

QueuePlace PlaceInQueue(const std::vector<QueuedJob>& queue, uint32_t job, const std::string& document) {
  QueuePlace place;
  const QueuedJob* ours = nullptr;
  // The id alone does not settle it: the document name must match too, and a later match replaces
  // an earlier one. Without a match the place comes back with found false and both counts zero.
  for (const QueuedJob& j : queue)
    if (j.id == job && j.document == document) ours = &j;
  if (!ours) return place;
  place.found = true;
  place.active = ours->active;
  place.retrying = ours->retrying;
  for (const QueuedJob& j : queue) {
    if (&j == ours) break;
    // A job to our number counts whatever its state, while other jobs count only if they are
    // waiting for a line. Behind an active job to our number, a paused job and a waiting job to
    // other numbers, sameNumber is 1 and ahead is 1. Empty numbers never match each other.
    if (!j.number.empty() && j.number == ours->number) ++place.sameNumber;
    else if (!j.active && !j.paused) ++place.ahead;
  }
  return place;
}

// The first reason that applies wins: a retry hides both counts, and sameNumber 1 with ahead 3
// speaks only of the one earlier fax.
std::string WaitingWords(const QueuePlace& p) {
  if (p.retrying) return "Waiting to call again.";
  if (p.sameNumber)
    return "Waiting for " + Plural(p.sameNumber, "earlier fax", "earlier faxes") +
           " to the same number: a number gets one call at a time.";
  if (p.ahead) return "Waiting for a free line: " + Plural(p.ahead, "fax", "faxes") + " ahead.";
  return "Waiting for a free line.";
}

// Session "ab12" with document "ab12.letter.pdf" gives "letter.pdf"; a name without that prefix
// comes back whole.
std::string TitleOf(const std::string& documentName, const std::string& session) {
  std::string prefix = session + ".";
  if (documentName.compare(0, prefix.size(), prefix) == 0) return documentName.substr(prefix.size());
  return documentName;
}

// Reading resumes at the offset kept in the sent list, or at 0 without one. paths_ must stay
// declared before activity_ and jobs_, which are built from it after the argument has been moved
// away.
FaxSessions::FaxSessions(Paths paths, SentFaxes* sent)
    : paths_(std::move(paths)),
      sent_(sent),
      activity_(paths_.activityLog, sent ? sent->LogOffset() : 0),
      jobs_(paths_.jobLog) {}

FaxSessions::~FaxSessions() { Stop(); }

void FaxSessions::Start() {
  thread_ = std::thread([this] {
    uint64_t stored = activity_.offset();
    for (;;) {
      Update();
      std::vector<std::pair<std::string, uint32_t>> aborts;
      uint64_t offset;
      {
        // The aborts and the offset are taken under mutex_ but used after its release, so a slow
        // fax service does not hold up View or Cancel. The offset is saved only after Update has
        // added the finished faxes to the sent list; a crash in between means reading those
        // entries again, not skipping them.
        std::lock_guard lock(mutex_);
        aborts.swap(toAbort_);
        offset = activity_.offset();
      }
      for (const auto& [session, job] : aborts) Abort(job);
      if (sent_ && offset != stored) {
        sent_->SetLogOffset(offset);
        stored = offset;
      }
      std::unique_lock lock(threadMutex_);
      // The predicate is tested before the wait as well, so a Stop that came during the pass above
      // is not missed.
      if (wake_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping_; })) return;
    }
  });
}

void FaxSessions::Stop() {
  {
    std::lock_guard lock(threadMutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void FaxSessions::Take(const LogEntry& entry) {
  auto it = sessions_.find(entry.session);
  if (it == sessions_.end()) {
    // Only requests that reach the fax service are followed: one whose
    // upload failed writes nothing but its last record.
    if (entry.message != fax_message::Sending) return;
    it = sessions_.emplace(entry.session, Session{}).first;
  }
  Session& s = it->second;
  bool restarted = entry.message == fax_message::Sending;
  // A new Sending entry for a session already submitted or stored starts from an empty record, so
  // the old facts, cancel request and stored flag do not carry over.
  if (restarted && (s.facts.submitted || s.stored)) s = Session{};
  ApplyMessage(s.facts, entry);
  // Cancel can't abort a job that has no id yet, so the request is carried out here once an entry
  // brings the id. Each further entry before the job's end queues the abort again.
  if (s.cancelRequested && s.facts.job && !s.facts.JobEnded()) toAbort_.emplace_back(entry.session, s.facts.job);
}

Outcome FaxSessions::OutcomeOf(const std::string& id, const Session& s) const {
  OutcomeFacts facts;
  facts.session = s.facts;
  facts.cancelledHere = s.cancelRequested;
  // A job with an id is looked up by id and document name. A refused request has no id, so its
  // session and start time have to find it.
  if (s.facts.job) facts.job = jobs_.Find(s.facts.job, s.facts.DocumentName());
  else if (s.facts.refused) facts.job = jobs_.FindRefusal(id, s.facts.started);
  return DescribeOutcome(facts);
}

void FaxSessions::Finish(const std::string& id, Session& s) {
  // Set first, so that Update does not finish the same record twice.
  s.stored = true;
  finishedOrder_.push_back(id);
  if (sent_) {
    Outcome o = OutcomeOf(id, s);
    SentFax fax;
    fax.ended = s.facts.finishedAt ? s.facts.finishedAt : s.facts.last;
    fax.number = o.number;
    std::string document = s.facts.DocumentName();
    // Without a document name of its own, the fax takes its title from the refusal in the job log,
    // if there is one.
    if (document.empty() && o.kind != OutcomeKind::Unknown) {
      if (std::optional<JobLogEntry> refusal = jobs_.FindRefusal(id, s.facts.started)) document = refusal->document;
    }
    fax.document = TitleOf(document, id);
    fax.pagesSent = o.pagesSent;
    fax.pages = o.pages;
    fax.outcome = OutcomeWord(o.kind);
    fax.good = o.good;
    fax.title = o.title;
    fax.headline = o.headline;
    fax.detail = o.detail;
    fax.lineSeconds = o.lineSeconds;
    sent_->Add(id, fax);
  }
  while (finishedOrder_.size() > KeepFinished) {
    sessions_.erase(finishedOrder_.front());
    finishedOrder_.pop_front();
  }
}

void FaxSessions::Update() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> finished;
  // The activity log first: a job's end is in the job log before the
  // extension hears of it, so every end read here is in the job log by the
  // time it is read below.
  activity_.Read([&](const LogEntry& entry) {
    Take(entry);
    auto it = sessions_.find(entry.session);
    if (it != sessions_.end() && it->second.facts.finished && !it->second.stored) finished.push_back(entry.session);
  });
  jobs_.Read();
  // Finishing waits until the job log has been read, since the outcome depends on it. An id may be
  // listed twice when more entries follow the finishing one, and Finish may erase old sessions, so
  // each id is looked up and tested again.
  for (const std::string& id : finished) {
    auto it = sessions_.find(id);
    if (it != sessions_.end() && !it->second.stored) Finish(id, it->second);
  }
}

SessionView FaxSessions::View(const std::string& session) {
  Update();
  SessionView view;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it != sessions_.end()) {
      view.known = true;
      view.facts = it->second.facts;
      view.cancelRequested = it->second.cancelRequested;
      if (view.facts.JobEnded()) view.outcome = OutcomeOf(session, it->second);
      return view;
    }
  }
  if (!sent_) return view;
  // The sent list is asked after mutex_ is released. Its row is turned back into a finished view,
  // and documentPath regains the session and dot that TitleOf took off.
  std::optional<SentFax> row = sent_->BySession(session);
  if (!row) return view;
  view.known = true;
  view.facts.submitted = view.facts.finished = true;
  Outcome o;
  o.good = row->good;
  o.headline = row->headline;
  o.detail = row->detail;
  o.title = row->title;
  o.number = row->number;
  o.pagesSent = row->pagesSent;
  o.pages = row->pages;
  o.lineSeconds = row->lineSeconds;
  view.facts.number = row->number;
  view.facts.documentPath = session + "." + row->document;
  o.kind = OutcomeKindOfWord(row->outcome);
  view.outcome = o;
  return view;
}

CancelResult FaxSessions::Cancel(const std::string& session) {
  Update();
  uint32_t job = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return sent_ && sent_->BySession(session) ? CancelResult::Ended : CancelResult::Unknown;
    Session& s = it->second;
    if (s.facts.JobEnded()) return CancelResult::Ended;
    // Set before the job id is tested: Take acts on it when the id arrives, and OutcomeOf passes
    // it on as cancelledHere.
    s.cancelRequested = true;
    if (!s.facts.job) return CancelResult::Requested;  // still being rendered: aborted once it is queued
    job = s.facts.job;
  }
  return Abort(job) ? CancelResult::Cancelled : CancelResult::Failed;
}

bool FaxSessions::Abort(uint32_t job) {
  HANDLE server = nullptr;
  if (!FaxConnectFaxServerA(nullptr, &server)) return false;
  BOOL ok = FaxAbort(server, job);
  FaxClose(server);
  return ok != FALSE;
}

std::optional<std::vector<QueuedJob>> FaxSessions::Queue() {
  HANDLE server = nullptr;
  if (!FaxConnectFaxServerA(nullptr, &server)) return std::nullopt;
  PFAX_JOB_ENTRYA entries = nullptr;
  DWORD count = 0;
  std::optional<std::vector<QueuedJob>> queue;
  if (FaxEnumJobsA(server, &entries, &count)) {
    // Created only once the listing succeeds, so an empty queue gives an empty vector and a failed
    // call gives nullopt.
    queue.emplace();
    for (DWORD i = 0; i < count; ++i) {
      const FAX_JOB_ENTRYA& e = entries[i];
      QueuedJob j;
      j.id = e.JobId;
      j.document = e.DocumentName ? e.DocumentName : "";
      j.number = faxwire::FaxNumberDigits(e.RecipientNumber ? e.RecipientNumber : "");
      j.active = (e.QueueStatus & JS_INPROGRESS) != 0;
      j.paused = (e.QueueStatus & JS_PAUSED) != 0;
      j.retrying = (e.QueueStatus & JS_RETRYING) != 0;
      queue->push_back(std::move(j));
    }
    // The entries and their strings belong to this buffer; the loop has copied what it needs into
    // QueuedJob by now.
    FaxFreeBuffer(entries);
  }
  FaxClose(server);
  return queue;
}

}  // namespace tormalin::host
