// The lines: one record and one thread per line, which takes jobs and
// sends them, watches an idle line of a kind that takes calls, finishes
// each attempt and each received call, and tries a failed line again. The
// runner reports upward only through its hooks (LineRunnerHooks), the way
// the socket server does; the jobs themselves are the service's (the
// queue, job_queue.h), under the service's lock, never under the runner's.
//
// Locks. The runner's lock guards the line records alone. Its order is
// the runner's first, then the service's queue lock: take_job and
// job_ready are called holding the runner's lock (so that a job is taken
// only by a line that works, and the service's stop reaches every call a
// line took), and take the queue's lock inside. Every other hook is called
// without the runner's lock. So the service never calls the runner while
// it holds its queue lock.
//
// A job that a line took is the line's until attempt_ended: the service
// writes none of its fields meanwhile but through its CallControl (an
// abort), so the line reads them without the queue's lock.
//
// Ordering, kept by the code's order on each line's thread:
//   - a line takes a job only through take_job, under the queue's lock, in
//     which the service queued the job's reply and its FEI_JOB_QUEUED: no
//     line's FEI_DIALING comes before them;
//   - per attempt FEI_DIALING, FEI_SENDING per page, then (each when the
//     verdict says so, JudgeAttempt in job_queue.h) FEI_BUSY, the job's end
//     event, FEI_IDLE, in this order; attempt_ended (the accounting line,
//     the job retried or removed) comes before FEI_BUSY, job_ended (the job
//     log's line and a cut-off marker, job_end_hook.h) before the end event;
//   - call_ended, after which the queue lets another line call the job's
//     number, comes only after this attempt's events: another line's
//     FEI_DIALING to the same number follows this call's end event;
//   - an attempt the service's stop ended posts nothing (FEI_FAXSVC_ENDED,
//     which the service posts after Join, ends every job);
//   - a received call: FEI_RINGING, FEI_ANSWERED, FEI_RECEIVING per page
//     with its receive job (next_job_id, opened by its first event), then
//     call_received (the accounting line) before its end event
//     (ReceiveEndEvent, line_events.h), then FEI_IDLE, or
//     FEI_MODEM_POWERED_OFF when the line failed in the call;
//   - FEI_MODEM_POWERED_ON when a failed line works again, after its state
//     shows it working.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faxd/config.h"
#include "faxd/job_queue.h"
#include "faxd/line/line.h"
#include "faxd/line_events.h"
#include "faxd/log/log.h"
#include "faxd/line/network.h"
#include "faxd/inbox/page_pictures.h"
#include "faxwire/faxwire.h"

namespace tormalin::faxd {

struct LineRunnerHooks {
  void* user = nullptr;
  // Holding the runner's lock: the job line `device_id` takes now, already
  // marked active on it with its CallControl and its number in call
  // (JobQueue::CallStarted), or null, with `*next_ready` as JobQueue::Pick
  // leaves it.
  std::shared_ptr<Job> (*take_job)(void* user, uint32_t device_id, Clock::time_point* next_ready) = nullptr;
  // Holding the runner's lock: whether a job waits that a line could take
  // now (it ends a watch between calls).
  bool (*job_ready)(void* user) = nullptr;
  // An attempt ended and was judged: account it and apply the verdict to
  // the job (retried or removed). Also for a silent verdict.
  void (*attempt_ended)(void* user, uint32_t device_id, const std::shared_ptr<Job>& job, const CallResult& result,
                        const AttemptVerdict& verdict) = nullptr;
  // The job ends with this attempt (verdict.end_event): record its end.
  void (*job_ended)(void* user, const Job& job, const CallResult& result, const AttemptVerdict& verdict) = nullptr;
  // After the attempt's events: the job's number may be called again.
  void (*call_ended)(void* user, const std::shared_ptr<Job>& job) = nullptr;
  // An event of a line, for every client.
  void (*line_event)(void* user, uint32_t event_id, uint32_t device_id, uint32_t job_id,
                     const faxwire::Message& snapshot) = nullptr;
  // An id for a call coming in, from the jobs' counter.
  uint32_t (*next_job_id)(void* user) = nullptr;
  // An answered call ended: account it.
  void (*call_received)(void* user, uint32_t device_id, uint32_t receive_job, const ReceivedCall& call) = nullptr;
};

// What SetOnline did.
enum class LineSwitch {
  NoLine,       // no line of that id
  Unchanged,    // it was so already
  CallStopped,  // taken away in a call: the line's thread ends it and posts FEI_MODEM_POWERED_OFF
  Switched,     // switched; the caller posts the event with the snapshot
};

// A line as the port list shows it.
struct LinePort {
  uint32_t device_id = 0;
  uint32_t state = 0;  // FPS_*, FPS_OFFLINE for a line that is off or failed
  bool takes_calls = false;
  unsigned rings = 0;  // before an idle line answers; 0: never
  std::string name;
};

class LineRunner {
 public:
  // `config`, `network`, `pictures` and `log` outlive the runner.
  LineRunner(const Config& config, const Network* network, PagePictures* pictures, Log* log,
             const LineRunnerHooks& hooks);
  ~LineRunner();
  LineRunner(const LineRunner&) = delete;
  LineRunner& operator=(const LineRunner&) = delete;

  // Takes the lines' resources (the modems' locks, the SIP stack) and makes
  // the line records; false, with `*error`, when there is nothing to start.
  bool Open(std::string* error);
  // One thread per line.
  void Start();
  // The lines stop: the calls in progress are stopped, no line takes
  // another job.
  void Stop();
  // Waits for every line's thread.
  void Join();
  // Gives back the lines' resources; after Join.
  void Close();
  // The queue changed: idle lines look again.
  void Wake();

  // Requests on the lines.
  LineSwitch SetOnline(uint32_t device_id, bool online, faxwire::Message* snapshot);
  std::optional<faxwire::Message> Snapshot(uint32_t device_id) const;
  // FEI_MODEM_POWERED_ON for each working line, for a new subscriber.
  std::vector<faxwire::Message> PoweredOnEvents() const;
  // The status of the line `device_id` (0 when none).
  uint32_t Status(uint32_t device_id) const;
  std::vector<LinePort> Ports() const;

 private:
  struct Line {
    LineState state;
    void* kind_line = nullptr;  // the line's own record from its kind (LineLevelOps::line)
    bool failed = false;  // stopped working (a modem gone silent): checked every 30 s
    bool power_off_requested = false;
    std::shared_ptr<Job> job;
    std::thread thread;
  };
  struct CallContext {
    LineRunner* runner;
    Line* line;
    Job* job;
  };

  // The spots where a line's kind shows.
  bool OpenLines(std::string* error);
  bool TakesCalls() const;
  CallRequest CallRequestFor(const Line& line, const Job& job) const;
  std::string HeadedCopyFor(CallRequest* request) const;
  AnswerRequest AnswerRequestFor(const Line& line) const;
  bool CheckLineWorks(const Line& line, std::string* why);
  unsigned RingsBeforeAnswer(const Line& line) const;
  RetryPolicy RetryPolicyFor() const;

  void LineLoop(Line* line);
  // Called and returns with `lock` held; the call itself runs without it.
  void Send(Line* line, const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock);
  void FinishAttempt(Line* line, const std::shared_ptr<Job>& job, const CallResult& result);
  static void OnDialing(void* user);
  static void OnPageStarted(void* user, unsigned page, unsigned total);

  void Watch(Line* line);
  void ReceiveEvent(Line* line, uint32_t status, uint32_t event_id, const unsigned* page);
  static void OnRinging(void* user);
  static void OnAnswered(void* user);
  static void OnReceiving(void* user, unsigned page);
  void FinishReceive(Line* line, const ReceivedCall& call);
  void PowerOffFailedLine(Line* line, const std::string& why);
  void CheckFailedLine(Line* line, std::unique_lock<std::mutex>& lock);

  // Callers hold mutex_.
  faxwire::Message SnapshotOf(const Line& line) const { return LineSnapshot(line.state, line.job.get(), config_.tsid); }
  Line* FindLine(uint32_t device_id) const;
  void Post(const Line& line, uint32_t event_id, uint32_t job_id, const faxwire::Message& snapshot);
  // Posts the line's event with its snapshot as of now.
  void PostNow(Line* line, uint32_t event_id, uint32_t job_id);

  const Config& config_;
  const Network* network_;
  PagePictures* pictures_;
  Log* log_;
  LineRunnerHooks hooks_;
  const RetryPolicy policy_;
  LineKindLines kind_lines_;  // the kind's resources (its modems' locks, the SIP stack)

  mutable std::mutex mutex_;
  std::condition_variable work_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Line>> lines_;
};

}  // namespace tormalin::faxd
