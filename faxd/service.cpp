/*
 * Carries the fax service through its life and connects the lines to the queue. Start brings the
 * parts up in order of need, Run then hands the thread to the socket server, and Stop takes the
 * parts down. A line draws a job through TakeJob; AttemptEnded either puts it back to wait for a
 * retry or removes it, and CallEnded tells the queue that the call is over and wakes the runner.
 * The hooks are static functions that get the service back as `user`, and those that touch the
 * queue hold mutex_ while they do.
 */
#include "faxd/service.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "faxd/document.h"
#include "faxd/inbox/inbox_index.h"
#include "faxwire/data_folders.h"

namespace tormalin::faxd {
namespace {

// Jobs live in memory only: what is left in these folders belongs to jobs of
// a service that ended and can never be sent.
std::size_t RemoveEverythingIn(const std::string& folder) {
  // A folder that cannot be opened yields an end iterator, so the loop does not run and the result
  // is 0.
  std::error_code ec;
  std::size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code ignored;
    removed += std::filesystem::remove_all(entry.path(), ignored) > 0;
  }
  return removed;
}

}  // namespace

// Members are built in the order the class declares them: config_ comes first because job_end_ and
// runner_ read the copy, not the argument. The log stays a plain pointer and must outlive the
// service, as the destructor's Stop still writes to it.
Service::Service(const Config& config, Log* log)
    : config_(config),
      log_(log),
      job_end_{config_.spool_dir, config_.on_job_end},
      server_(log, SocketServerLimits{config.client_backlog, config.max_clients},
              SocketServerHooks{this, &Service::OnRequest}),
      runner_(config_, &network_, &pictures_, log, RunnerHooks(this)) {}

Service::~Service() { Stop(); }

bool Service::Start(std::string* error) {
  if (!config_.network_file.empty() && !network_.Load(config_.network_file, error)) return false;
  // Converters get an empty folder of their own below <spool>/render, per
  // document; the copies a call makes of its document (page headers, a lower
  // resolution) go to <spool>/tmp. Every folder is ours alone: another user
  // must not read a fax or put a page or a socket of theirs in its place.
  std::string scratch = config_.spool_dir + "/render";
  // An empty network_file skips the load above. From here on, the first step that fails ends
  // Start.
  auto private_folder = [&](const std::string& path, const char* what,
                            faxwire::OthersReading others = faxwire::OthersReading::End) {
    std::string note;
    bool ok = faxwire::PrivateFolder(path, what, error, others, &note);
    // Logged whether or not the folder passed, so the note is not lost when Start gives up.
    if (!note.empty()) log_->Write(note);
    return ok;
  };
  // The spool folder comes before the folders inside it, and || stops at the first failure.
  if (!private_folder(config_.spool_dir, "the spool folder") ||
      !private_folder(config_.spool_dir + "/jobs", "the spool's jobs folder") ||
      !private_folder(TempFolder(), "the spool's temporary folder") ||
      !private_folder(scratch, "the rendering folder") || !private_folder(config_.inbox_dir, "the inbox folder") ||
      !private_folder(faxwire::SocketFolder(config_.socket_path), "the socket's folder", faxwire::OthersReading::Leave))
    return false;
  render::RenderOptions render_options;
  render_options.page_size = config_.page_size;
  render_options.page_cap = static_cast<int>(config_.page_cap);
  render_options.limits.wall_seconds = config_.render_timeout;
  render_options.page_seconds = config_.render_page_timeout;
  // Widened before the shift: 4096 MiB << 20 is 4294967296 bytes, one more than 32 bits can hold.
  render_options.limits.address_space_bytes = std::uint64_t{config_.render_memory_mib} << 20;
  // A pointer to the flag, not its value, so that Stop can reach renders already under way.
  render_options.limits.cancel = &renders_cancelled_;
  render_options.scratch_root = scratch;
  if (!config_.gs_starter) render_options.gs_starter.clear();
  renderer_.Init(render_options);

  if (!accounting_.Open(config_.spool_dir + "/accounting.log", error)) return false;
  PagePicturesOptions pictures;
  pictures.inbox = config_.inbox_dir;
  pictures.workers = 2;  // a burst of faxes leaves a backlog of about half a second a fax
  if (!page_pictures_init(&pictures_, pictures)) {
    *error = "cannot start the page picture worker";
    return false;
  }
  // A configured share of 0 means the default, and no share exceeds the pool: 4 workers with a
  // share of 10 give 4.
  const unsigned render_share = std::min(
      config_.render_workers, config_.render_share ? config_.render_share : DefaultRenderShare(config_.render_workers));
  // The pool keeps working with renderer_, which therefore has to be initialised first and
  // released after it.
  render_pool_ = render_pool_init(config_.render_workers, render_share, &renderer_);
  if (!render_pool_) {
    *error = "cannot start the render workers";
    return false;
  }
  // Only once the socket is ours: a second service started on it by mistake
  // must not take the first one's documents.
  if (!server_.Listen(config_.socket_path, error)) return false;
  std::size_t orphans = RemoveEverythingIn(config_.spool_dir + "/jobs");
  RemoveEverythingIn(scratch);
  // No line runs yet, so none of these copies can belong to a call of this run.
  std::size_t copies = RemoveEverythingIn(TempFolder());
  if (orphans)
    log_->Write("removed " + std::to_string(orphans) + " document(s) of jobs from before the service started");
  if (copies)
    log_->Write("removed " + std::to_string(copies) + " temporary copies of documents from before the service started");
  // Before any line files a fax: what a reception that never ended left,
  // and the inbox's index made to match its folders (faxd/inbox/inbox_index.h).
  inbox::RebuildReport inbox_report = inbox::InboxIndex(config_.inbox_dir).Rebuild();
  if (inbox_report.partialsRemoved)
    log_->Write("removed " + std::to_string(inbox_report.partialsRemoved) +
                " partial fax file(s) of receptions from before the service started");
  if (inbox_report.rebuilt)
    log_->Write("inbox index rebuilt from the inbox's folders: " + std::to_string(inbox_report.faxes) + " fax(es)");

  // The lines' resources (modems, the SIP stack) and records.
  if (!runner_.Open(error)) return false;
  // Hooks may arrive from here on: the accounting log, the pictures and the cleaned folders must
  // be ready by now.
  runner_.Start();
  log_->Write("listening on " + config_.socket_path + " with " + std::to_string(config_.lines) + " line(s) and " +
              std::to_string(config_.render_workers) + " render worker(s), at most " +
              std::to_string(render_share) + " for one client");
  return true;
}

void Service::Run(int stop_fd) { server_.Serve(stop_fd); }

void Service::Stop() {
  {
    // The flag makes a later Stop, such as the destructor's, return at once. The lock ends with
    // this block because the hooks take mutex_ too: holding it through runner_.Join() could block
    // a line that is still reporting.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  runner_.Stop();
  // Set before the pool is released, so a running render is told to give up instead of using up
  // its time limit.
  renders_cancelled_ = true;
  render_pool_release(render_pool_);
  render_pool_ = nullptr;
  renderer_.Release();  // ends the Ghostscript starter
  // Lines may still call hooks until this returns, so the pictures, the server and the queue are
  // let go only afterwards.
  runner_.Join();
  page_pictures_release(&pictures_);
  runner_.Close();
  // Must precede server_.Close(), while there are still clients to tell.
  Emit(FEI_FAXSVC_ENDED, 0, NoFaxJob, faxwire::Message());
  server_.Close();
  queue_.Clear();
  log_->Write("stopped");
}

void Service::Emit(uint32_t event_id, uint32_t device_id, uint32_t job_id, const faxwire::Message& snapshot) {
  server_.Broadcast(EventMessage(event_id, device_id, job_id, snapshot));
}

// ---- The runner's hooks ----

LineRunnerHooks Service::RunnerHooks(Service* service) {
  LineRunnerHooks hooks;
  hooks.user = service;
  hooks.take_job = &Service::TakeJob;
  hooks.job_ready = &Service::JobReady;
  hooks.attempt_ended = &Service::AttemptEnded;
  hooks.job_ended = &Service::JobEnded;
  hooks.call_ended = &Service::CallEnded;
  hooks.line_event = &Service::LineEvent;
  hooks.next_job_id = &Service::NextJobId;
  hooks.call_received = &Service::CallReceived;
  return hooks;
}

// Picking the job and marking it Active happen under one lock, so two lines cannot take the same
// job.
std::shared_ptr<Job> Service::TakeJob(void* user, uint32_t device_id, Clock::time_point* next_ready) {
  auto* service = static_cast<Service*>(user);
  std::lock_guard lock(service->mutex_);
  std::shared_ptr<Job> job = service->queue_.Pick(Clock::now(), next_ready);
  if (!job) return nullptr;
  job->state = Job::State::Active;
  job->device_id = device_id;
  // Each attempt gets a control of its own; a job waiting for a retry has none.
  job->control = std::make_shared<CallControl>(service->config_.speed);
  service->queue_.CallStarted(*job);
  return job;
}

// Changes no job. True is only a hint: another line may take the job first, and TakeJob then
// returns null.
bool Service::JobReady(void* user) {
  auto* service = static_cast<Service*>(user);
  std::lock_guard lock(service->mutex_);
  Clock::time_point next_ready{};
  return service->queue_.Pick(Clock::now(), &next_ready) != nullptr;
}

void Service::AttemptEnded(void* user, uint32_t device_id, const std::shared_ptr<Job>& job, const CallResult& result,
                           const AttemptVerdict& verdict) {
  auto* service = static_cast<Service*>(user);
  // Written before the silent check, so an attempt cut off by the service's end is recorded too.
  service->accounting_.Write(AccountingOfAttempt(*job, device_id, result, UtcTimestamp()));
  if (verdict.silent) return;  // the service's end ends the job
  std::lock_guard lock(service->mutex_);
  if (verdict.retry != RetryKind::None) {
    // Each kind of retry has its own count: two busy attempts and one without an answer leave 2
    // and 1, not 3.
    switch (verdict.retry) {
      case RetryKind::Busy: ++job->busy_attempts; break;
      case RetryKind::NoAnswer: ++job->no_answer_attempts; break;
      case RetryKind::Outage: ++job->outage_attempts; break;
      case RetryKind::Fallback: ++job->fallback_attempts; break;
      case RetryKind::None: break;
    }
    job->fallback = verdict.next_fallback;
    // The wait runs from now, when the attempt is reported, not from when the call began.
    job->not_before = Clock::now() + verdict.retry_after;
    job->state = Job::State::Pending;
    job->retrying = true;
    job->control = nullptr;
  } else {
    std::error_code ec;
    // Deleted only when no retry follows, since a retry sends the whole document again. A failed
    // removal is ignored and the job still leaves the queue.
    std::filesystem::remove(job->spool_file, ec);
    service->queue_.Remove(job->id);
  }
}

// Takes no lock: job_end_ is const and the queue is not touched.
void Service::JobEnded(void* user, const Job& job, const CallResult& result, const AttemptVerdict& verdict) {
  auto* service = static_cast<Service*>(user);
  RecordJobEnd(service->job_end_, JobEndOfCall(job, result, verdict.end_event), service->log_);
}

void Service::CallEnded(void* user, const std::shared_ptr<Job>& job) {
  auto* service = static_cast<Service*>(user);
  {
    // Released before Wake(), because mutex_ is never held while calling the runner.
    std::lock_guard lock(service->mutex_);
    service->queue_.CallEnded(*job);
  }
  service->runner_.Wake();
}

void Service::LineEvent(void* user, uint32_t event_id, uint32_t device_id, uint32_t job_id,
                        const faxwire::Message& snapshot) {
  static_cast<Service*>(user)->Emit(event_id, device_id, job_id, snapshot);
}

uint32_t Service::NextJobId(void* user) {
  auto* service = static_cast<Service*>(user);
  std::lock_guard lock(service->mutex_);
  // Received calls get their ids from the queue's own numbering, under the lock that guards it.
  return service->queue_.NextId();
}

void Service::CallReceived(void* user, uint32_t device_id, uint32_t receive_job, const ReceivedCall& call) {
  auto* service = static_cast<Service*>(user);
  service->accounting_.Write(AccountingOfReceive(receive_job, device_id, call, UtcTimestamp()));
}

}  // namespace tormalin::faxd
