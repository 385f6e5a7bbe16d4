/*
 * Runs the fax lines, one thread to a line, from taking a job to posting the events of its end.
 * LineLoop decides what a line does next; Send carries one call through, with OnDialing and
 * OnPageStarted reporting progress, and FinishAttempt has the result judged and tells the service.
 * The threads and the request methods share the line records under mutex_, and work_ wakes the
 * lines that have nothing to do. Events are built as snapshots under the lock and posted after it
 * is let go. The order of use is Open, Start, Stop, Join, Close.
 */
#include "faxd/line_runner.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "faxd/accounting.h"
#include "faxd/job_end_hook.h"
#include "faxd/t30/page_header.h"
#include "platform/faxapi.h"

namespace tormalin::faxd {

namespace sk = faxwire::status_key;

// RetryPolicyFor reads config_, so config_ must stay declared before policy_ in the class: members
// are initialised in the order of declaration.
LineRunner::LineRunner(const Config& config, const Network* network, PagePictures* pictures, Log* log,
                       const LineRunnerHooks& hooks)
    : config_(config), network_(network), pictures_(pictures), log_(log), hooks_(hooks), policy_(RetryPolicyFor()) {}

// The threads use the kind's resources until they are joined, so Close comes last.
LineRunner::~LineRunner() {
  Stop();
  Join();
  Close();
}

// ---- The spots where a line's kind shows ----

// The kind's resources are had from the start (a modem's lock: no other
// program opens it while the service runs). A line whose own resource
// another program holds starts offline and is checked every 30 s
// (CheckLineWorks); only when nothing at all can be had is there nothing
// to start.
bool LineRunner::OpenLines(std::string* error) {
  if (!line_kind_open(&kind_lines_, config_.line_kind, config_.kind_settings, config_.lines, log_, error)) return false;
  // Device ids count from 1, the kind's own lines from 0: with two lines, devices 1 and 2 are the
  // kind's 0 and 1. Device 0 stands for the queue.
  for (unsigned i = 0; i < config_.lines; ++i) {
    // Held by pointer, so that a record keeps its address when lines_ grows: the line's thread and
    // its calls hold it raw.
    auto line = std::make_unique<Line>();
    line->state.device_id = i + 1;
    line->kind_line = line_kind_line(&kind_lines_, i);
    line->state.name = line_kind_line_name(config_.line_kind, line->kind_line, line->state.device_id);
    line->state.status = FPS_AVAILABLE;
    if (std::string offline = line_kind_offline(&kind_lines_, i); !offline.empty()) {
      // state.online stays true: it tells what was asked for, failed whether the line works.
      // LineLoop needs both to send the line to its check.
      line->failed = true;
      line->state.status = FPS_OFFLINE;
      log_->Write("line " + std::to_string(line->state.device_id) + " (" + line->state.name + ") is offline: " +
                  offline + " (checked every 30 s)");
    }
    lines_.push_back(std::move(line));
  }
  return true;
}

// An idle line of a kind that takes calls is watched for them.
bool LineRunner::TakesCalls() const { return config_.line_kind.ops && config_.line_kind.ops->answer; }

CallRequest LineRunner::CallRequestFor(const Line& line, const Job& job) const {
  CallRequest request;
  request.job_id = job.id;
  request.device_id = line.state.device_id;
  request.number = job.number;
  request.far_end = network_->Lookup(job.number);
  request.document = job.spool_file;
  request.pages = job.pages;
  request.tsid = job.tsid;
  request.inbox = config_.inbox_dir;
  request.temp_folder = config_.spool_dir + "/tmp";
  request.page_header = config_.page_header;
  request.pictures = pictures_;
  request.line = line.kind_line;
  request.fallback = job.fallback;
  return request;
}

// A kind that sends the document as it is (modem, SIP) gets it with its
// header line drawn over each page's top margin here (the virtual line's
// sender draws its own). Returns the copy to remove after the call, "" for
// none.
std::string LineRunner::HeadedCopyFor(CallRequest* request) const {
  if (line_kind_draws_page_header(config_.line_kind) || request->page_header.empty()) return "";
  std::string headed = t30::page_header_copy(request->document, {request->page_header, request->tsid, std::time(nullptr)},
                                             request->temp_folder);
  // Without a copy the request stays as it was, and the call goes out with the original document.
  if (!headed.empty()) {
    request->document = headed;
    request->page_header.clear();
  }
  return headed;
}

unsigned LineRunner::RingsBeforeAnswer(const Line& line) const {
  return line_kind_rings(config_.line_kind, line.kind_line);
}

RetryPolicy LineRunner::RetryPolicyFor() const {
  RetryPolicy policy;
  policy.busy_retries = config_.busy_retries;
  policy.busy_retry_delay = config_.busy_retry_delay;
  policy.no_answer_retries = config_.no_answer_retries;
  policy.no_answer_retry_delay = config_.no_answer_retry_delay;
  policy.outage_retries = config_.outage_retries;
  policy.outage_retry_delay = config_.outage_retry_delay;
  policy.fallback_retries = config_.fallback_retries;
  policy.fallback_retry_delay = config_.fallback_retry_delay;
  policy.t38_step = line_kind_t38_step(config_.line_kind, config_.kind_settings);
  policy.speed = config_.speed;
  return policy;
}

// ---- Life ----

bool LineRunner::Open(std::string* error) { return OpenLines(error); }

void LineRunner::Start() {
  for (auto& line : lines_) line->thread = std::thread([this, raw = line.get()] { LineLoop(raw); });
}

void LineRunner::Stop() {
  std::lock_guard lock(mutex_);
  // A line takes its job and records it in line->job without letting go of the lock between. So a
  // call is either seen by the loop below and stopped, or never begun, because its line sees
  // stopping_ first.
  stopping_ = true;
  for (auto& line : lines_)
    if (line->job && line->job->control) line->job->control->Stop();
  work_.notify_all();
}

void LineRunner::Join() {
  // Not under mutex_: a thread needs it to finish its attempt and leave its loop.
  for (auto& line : lines_)
    if (line->thread.joinable()) line->thread.join();
}

void LineRunner::Close() { line_kind_close(&kind_lines_); }

void LineRunner::Wake() {
  // LineLoop holds the lock from its look at the queue until it waits. Taking it here keeps the
  // notification from falling between the two and being lost.
  std::lock_guard lock(mutex_);
  work_.notify_all();
}

// ---- Requests ----

LineRunner::Line* LineRunner::FindLine(uint32_t device_id) const {
  for (auto& line : lines_)
    if (line->state.device_id == device_id) return line.get();
  return nullptr;
}

LineSwitch LineRunner::SetOnline(uint32_t device_id, bool online, faxwire::Message* snapshot) {
  std::lock_guard lock(mutex_);
  Line* line = FindLine(device_id);
  if (!line) return LineSwitch::NoLine;
  if (line->state.online == online) return LineSwitch::Unchanged;
  line->state.online = online;
  if (!online && line->job) {
    // Set before the call is stopped, so that FinishAttempt hands it to the verdict. `*snapshot`
    // is left alone here, since the line's thread posts the event when the call has ended.
    line->power_off_requested = true;
    line->job->control->Stop();
    return LineSwitch::CallStopped;
  }
  line->state.status = online ? FPS_AVAILABLE : FPS_OFFLINE;
  *snapshot = SnapshotOf(*line);
  work_.notify_all();
  return LineSwitch::Switched;
}

std::optional<faxwire::Message> LineRunner::Snapshot(uint32_t device_id) const {
  std::lock_guard lock(mutex_);
  const Line* line = FindLine(device_id);
  if (!line) return std::nullopt;
  return SnapshotOf(*line);
}

std::vector<faxwire::Message> LineRunner::PoweredOnEvents() const {
  std::vector<faxwire::Message> events;
  std::lock_guard lock(mutex_);
  for (auto& line : lines_)
    if (line->state.online && !line->failed)
      events.push_back(EventMessage(FEI_MODEM_POWERED_ON, line->state.device_id, NoFaxJob, SnapshotOf(*line)));
  return events;
}

uint32_t LineRunner::Status(uint32_t device_id) const {
  std::lock_guard lock(mutex_);
  const Line* line = FindLine(device_id);
  return line ? line->state.status : 0;
}

std::vector<LinePort> LineRunner::Ports() const {
  std::vector<LinePort> ports;
  std::lock_guard lock(mutex_);
  for (auto& line : lines_) {
    LinePort port;
    port.device_id = line->state.device_id;
    // A line switched off during a call is listed offline at once, though its own status still
    // shows the call.
    port.state = line->state.online && !line->failed ? line->state.status : FPS_OFFLINE;
    port.takes_calls = TakesCalls();
    port.rings = RingsBeforeAnswer(*line);
    port.name = line->state.name;
    ports.push_back(std::move(port));
  }
  return ports;
}

// ---- Events ----

void LineRunner::Post(const Line& line, uint32_t event_id, uint32_t job_id, const faxwire::Message& snapshot) {
  hooks_.line_event(hooks_.user, event_id, line.state.device_id, job_id, snapshot);
}

void LineRunner::PostNow(Line* line, uint32_t event_id, uint32_t job_id) {
  faxwire::Message snapshot;
  {
    // The lock covers only the snapshot, since line_event must be called without it.
    std::lock_guard lock(mutex_);
    snapshot = SnapshotOf(*line);
  }
  Post(*line, event_id, job_id, snapshot);
}

// ---- Sending ----

void LineRunner::LineLoop(Line* line) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The zero time means that no job has a time to wait for; take_job may set a real one.
    Clock::time_point next_ready{};
    bool working = line->state.online && !line->failed;
    // A line that is off or failed doesn't ask for a job, so none is marked active on it.
    std::shared_ptr<Job> job =
        working ? hooks_.take_job(hooks_.user, line->state.device_id, &next_ready) : nullptr;
    if (job) {
      Send(line, job, lock);
    } else if (line->state.online && line->failed) {
      CheckFailedLine(line, lock);
    } else if (working && TakesCalls()) {
      lock.unlock();
      Watch(line);
      lock.lock();
    } else if (next_ready != Clock::time_point{}) {
      // Wake, SetOnline and Stop can end this wait early; the loop then looks at everything
      // afresh.
      work_.wait_until(lock, next_ready);
    } else {
      // A line switched off waits here too, until SetOnline or another notification wakes it.
      work_.wait(lock);
    }
  }
}

void LineRunner::Send(Line* line, const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock) {
  // From here Stop and SetOnline can reach the call through the job's control.
  line->job = job;
  // Cleared of the last call's page, because FinishAttempt reads it as the page this attempt had
  // begun.
  line->state.page = 0;
  line->state.remote_id.clear();
  line->state.start_time = faxwire::FileTimeNow();
  CallRequest request = CallRequestFor(*line, *job);
  // The call's hooks take the lock themselves, and other lines and requests must get on during a
  // long call.
  lock.unlock();
  const std::string headed = HeadedCopyFor(&request);
  CallContext context{this, line, job.get()};
  CallHooks hooks;
  hooks.user = &context;
  hooks.dialing = &LineRunner::OnDialing;
  hooks.page_started = &LineRunner::OnPageStarted;
  LineCall call;
  line_call_init(&call, config_.line_kind, request, hooks, job->control.get());
  while (line_call_step(&call)) {
  }
  CallResult result = line_call_result(&call);
  line_call_release(&call);
  if (!headed.empty()) {
    std::error_code ec;
    std::filesystem::remove(headed, ec);
  }
  // Called before the lock is taken again: FinishAttempt locks mutex_ itself, and a std::mutex
  // cannot be locked twice by one thread.
  FinishAttempt(line, job, result);
  lock.lock();
}

void LineRunner::OnDialing(void* user) {
  auto* context = static_cast<CallContext*>(user);
  faxwire::Message snapshot;
  {
    // The status is changed and pictured in one go, so that the event shows this very state.
    std::lock_guard lock(context->runner->mutex_);
    context->line->state.status = FPS_DIALING;
    snapshot = context->runner->SnapshotOf(*context->line);
  }
  context->runner->Post(*context->line, FEI_DIALING, context->job->id, snapshot);
}

void LineRunner::OnPageStarted(void* user, unsigned page, unsigned total) {
  auto* context = static_cast<CallContext*>(user);
  (void)total;
  faxwire::Message snapshot;
  {
    std::lock_guard lock(context->runner->mutex_);
    context->line->state.status = FPS_SENDING;
    context->line->state.page = page;
    // The far end is shown by the number dialled, and only once a page goes out.
    context->line->state.remote_id = context->job->number;
    snapshot = context->runner->SnapshotOf(*context->line);
  }
  context->runner->Post(*context->line, FEI_SENDING, context->job->id, snapshot);
}

// Works in two halves. Under the lock it gathers the facts, gets the verdict and takes a snapshot
// for each event to come; then, without the lock, it calls the hooks and posts those snapshots in
// their fixed order.
void LineRunner::FinishAttempt(Line* line, const std::shared_ptr<Job>& job, const CallResult& result) {
  const std::string result_words = OneLine(ResultWords(result));
  AttemptVerdict verdict;
  faxwire::Message busy_snapshot, end_snapshot, idle_snapshot;
  {
    std::lock_guard lock(mutex_);
    AttemptFacts facts;
    facts.outcome = result.outcome;
    facts.service_stopping = stopping_;
    facts.power_off_requested = line->power_off_requested;
    facts.line_failed = result.line_failed;
    facts.busy_attempts = job->busy_attempts;
    facts.no_answer_attempts = job->no_answer_attempts;
    facts.outage_attempts = job->outage_attempts;
    facts.fallback_attempts = job->fallback_attempts;
    facts.network_outage = result.network_outage;
    facts.t30_code = result.t30_code;
    // The last page announced by OnPageStarted, 0 when the call never got that far: a call that
    // breaks off in page 3 gives 3 here, whatever pages_sent says.
    facts.page_begun = line->state.page;
    facts.pages_sent = result.pages_sent;
    facts.fallback = job->fallback;
    // Set before the lock is let go, so that the line's next round goes to its check and takes no
    // job.
    if (result.line_failed) line->failed = true;
    verdict = JudgeAttempt(facts, policy_);
    // Used up by this verdict; left set, it would count against the line's next attempt.
    line->power_off_requested = false;
    if (!verdict.silent) {
      // The attempt's own events still show the job on the line.
      if (verdict.post_busy) {
        // Pictured before end_status replaces it, since both events may be posted for one attempt.
        line->state.status = FPS_BUSY;
        busy_snapshot = SnapshotOf(*line);
      }
      line->state.status = verdict.end_status;
      end_snapshot = SnapshotOf(*line);
      if (!result_words.empty()) end_snapshot.Set(sk::ResultText, result_words);
    }
    // Only after the snapshots above, which show the job, and before the idle one, which must not.
    // The caller's own pointer keeps the job alive for the hooks below.
    line->job = nullptr;
    line->state.page = 0;
    if (!verdict.silent) {
      line->state.status = verdict.line_status_after;
      idle_snapshot = SnapshotOf(*line);
    }
  }
  hooks_.attempt_ended(hooks_.user, line->state.device_id, job, result, verdict);
  // call_ended is still due, or the queue would go on holding the number as in a call.
  if (verdict.silent) {
    hooks_.call_ended(hooks_.user, job);
    return;  // FEI_FAXSVC_ENDED ends every job
  }
  if (verdict.post_busy) Post(*line, FEI_BUSY, job->id, busy_snapshot);
  // Matters only for outage and fallback retries: for others RetryWords returns "" and the delay
  // goes unused.
  const double delay = verdict.retry == RetryKind::Outage ? policy_.outage_retry_delay : policy_.fallback_retry_delay;
  if (std::string words = RetryWords(job->id, verdict, result.t30_code, delay); !words.empty()) log_->Write(words);
  // 0 when the job does not end with this attempt, as when it is to be retried.
  if (verdict.end_event) {
    hooks_.job_ended(hooks_.user, *job, result, verdict);
    log_->Write(JobEndWords(job->id, result, verdict, result_words));
    Post(*line, verdict.end_event, verdict.end_is_device_event ? NoFaxJob : job->id, end_snapshot);
  }
  if (verdict.post_idle) Post(*line, FEI_IDLE, NoFaxJob, idle_snapshot);
  // Only now may another line call the number: its FEI_DIALING must come
  // after this call's end.
  hooks_.call_ended(hooks_.user, job);
}

}  // namespace tormalin::faxd
