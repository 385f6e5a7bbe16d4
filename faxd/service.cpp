#include "faxd/service.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "faxd/document.h"
#include "faxd/inbox_index.h"
#include "faxd/job_end_hook.h"
#include "faxd/t30/call_fallback.h"
#include "faxd/t30/page_header.h"
#include "faxwire/data_folders.h"

namespace tormalin::faxd {
namespace {

namespace sk = faxwire::status_key;
namespace key = faxwire::key;
using faxwire::FileTimeNow;

// The far end chooses its identifier: it must not break a log line or a field.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

// Jobs live in memory only: what is left in these folders belongs to jobs of
// a service that ended and can never be sent.
std::size_t RemoveEverythingIn(const std::string& folder) {
  std::error_code ec;
  std::size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code ignored;
    removed += std::filesystem::remove_all(entry.path(), ignored) > 0;
  }
  return removed;
}

// "60 s", "2.5 s": a retry's delay in line seconds, as its option gives it.
std::string SecondsText(double line_seconds) {
  std::ostringstream text;
  text << line_seconds << " s";
  return text.str();
}

// What a fallback leaves out, for the log: "ECM off, V.29 9600 at most".
std::string FallbackWords(const CallFallback& fallback) {
  std::string words;
  auto add = [&](const std::string& part) { words += (words.empty() ? "" : ", ") + part; };
  if (fallback.ecm_off) add("ECM off");
  if (fallback.slower_steps)
    add(t30::fastest_modulation(t30::fallback_modems(t30::all_modems(), fallback.slower_steps)) + " at most");
  if (fallback.t38_off) add("T.38 off");
  return words.empty() ? "no fallback" : words;
}

}  // namespace

const char* ReceivedOutcome(CallOutcome outcome, bool not_fax) {
  if (not_fax && outcome != CallOutcome::Completed && outcome != CallOutcome::Stopped) return "not-fax";
  return CallOutcomeName(outcome);
}

faxwire::Message EventMessage(uint32_t event_id, uint32_t device_id, uint32_t job_id,
                              const faxwire::Message& snapshot) {
  faxwire::Message event = snapshot;
  event.Set(key::Op, faxwire::op::Event);
  event.SetNumber(key::Device, device_id);
  event.SetNumber(key::Event, event_id);
  event.SetNumber(key::Job, job_id);
  event.SetNumber(key::Time, FileTimeNow());
  return event;
}

Service::Service(const Config& config, Log* log)
    : config_(config),
      log_(log),
      server_(log, SocketServerLimits{config.client_backlog, config.max_clients},
              SocketServerHooks{this, &Service::OnRequest}) {}

Service::~Service() { Stop(); }

bool Service::Start(std::string* error) {
  if (!config_.network_file.empty() && !network_.Load(config_.network_file, error)) return false;
  // Converters get an empty folder of their own below <spool>/render, per
  // document; the copies a call makes of its document (page headers, a lower
  // resolution) go to <spool>/tmp. Every folder is ours alone: another user
  // must not read a fax or put a page or a socket of theirs in its place.
  std::string scratch = config_.spool_dir + "/render";
  auto private_folder = [&](const std::string& path, const char* what,
                            faxwire::OthersReading others = faxwire::OthersReading::End) {
    std::string note;
    bool ok = faxwire::PrivateFolder(path, what, error, others, &note);
    if (!note.empty()) log_->Write(note);
    return ok;
  };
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
  render_options.limits.address_space_bytes = std::uint64_t{config_.render_memory_mib} << 20;
  render_options.limits.cancel = &renders_cancelled_;
  render_options.scratch_root = scratch;
  if (!config_.gs_starter) render_options.gs_starter.clear();
  renderer_.Init(render_options);

  std::string accounting_path = config_.spool_dir + "/accounting.log";
  accounting_.open(accounting_path, std::ios::app);
  if (!accounting_) {
    *error = accounting_path + ": cannot open the accounting log";
    return false;
  }
  PagePicturesOptions pictures;
  pictures.inbox = config_.inbox_dir;
  pictures.workers = 2;  // a burst of faxes leaves a backlog of about half a second a fax
  if (!page_pictures_init(&pictures_, pictures)) {
    *error = "cannot start the page picture worker";
    return false;
  }
  const unsigned render_share = std::min(
      config_.render_workers, config_.render_share ? config_.render_share : DefaultRenderShare(config_.render_workers));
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
  std::size_t copies = RemoveEverythingIn(TempFolder());
  if (orphans)
    log_->Write("removed " + std::to_string(orphans) + " document(s) of jobs from before the service started");
  if (copies)
    log_->Write("removed " + std::to_string(copies) + " temporary copies of documents from before the service started");
  // Before any line files a fax: what a reception that never ended left,
  // and the inbox's index made to match its folders (faxd/inbox_index.h).
  inbox::RebuildReport inbox_report = inbox::InboxIndex(config_.inbox_dir).Rebuild();
  if (inbox_report.partialsRemoved)
    log_->Write("removed " + std::to_string(inbox_report.partialsRemoved) +
                " partial fax file(s) of receptions from before the service started");
  if (inbox_report.rebuilt)
    log_->Write("inbox index rebuilt from the inbox's folders: " + std::to_string(inbox_report.faxes) + " fax(es)");

  // A modem is ours from the start: no other fax or terminal program opens
  // it while the service runs. One that another program holds keeps its
  // line offline until its lock goes (CheckFailedLine takes it then); only
  // when no modem at all can be had is there nothing to start.
  modem_locks_.resize(config_.modems.size());
  std::vector<std::string> locked_out(config_.modems.size());
  std::size_t held = 0;
  for (std::size_t i = 0; i < config_.modems.size(); ++i) {
    std::string why;
    if (modem_line_lock(&modem_locks_[i], config_.modems[i], &why)) ++held;
    else locked_out[i] = why.empty() ? "cannot lock " + config_.modems[i].device : why;
  }
  if (!config_.modems.empty() && held == 0) {
    *error = "no modem can be had:";
    for (const std::string& why : locked_out) *error += " " + why + ";";
    error->pop_back();
    for (auto& lock : modem_locks_) modem_line_unlock(&lock);
    return false;
  }
  if (config_.line_kind.ops == &kSipLine) {
    SipSettings sip = config_.sip;
    sip.log = log_;
    sip_ = sip_agent_init(sip, error);
    if (!sip_) return false;
  }
  for (unsigned i = 0; i < config_.lines; ++i) {
    auto line = std::make_unique<Line>();
    line->device_id = i + 1;
    line->name = "Tormalin line " + std::to_string(i + 1);
    if (i < config_.modems.size()) {
      line->modem = &config_.modems[i];
      line->name = "Tormalin modem " + config_.modems[i].device;
      if (!locked_out[i].empty()) {
        line->failed = true;
        line->status = FPS_OFFLINE;
        log_->Write("line " + std::to_string(line->device_id) + " (" + line->name + ") is offline: " +
                    locked_out[i] + "; it is taken when that lock goes (checked every 30 s)");
      }
    }
    lines_.push_back(std::move(line));
  }
  for (auto& line : lines_) line->thread = std::thread([this, raw = line.get()] { LineLoop(raw); });
  log_->Write("listening on " + config_.socket_path + " with " + std::to_string(config_.lines) + " line(s) and " +
              std::to_string(config_.render_workers) + " render worker(s), at most " +
              std::to_string(render_share) + " for one client");
  return true;
}

void Service::Run(int stop_fd) { server_.Serve(stop_fd); }

void Service::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& line : lines_)
      if (line->job && line->job->control) line->job->control->Stop();
    work_.notify_all();
  }
  renders_cancelled_ = true;
  render_pool_release(render_pool_);
  render_pool_ = nullptr;
  renderer_.Release();  // ends the Ghostscript starter
  for (auto& line : lines_)
    if (line->thread.joinable()) line->thread.join();
  page_pictures_release(&pictures_);
  sip_agent_release(sip_);
  sip_ = nullptr;
  for (auto& lock : modem_locks_) modem_line_unlock(&lock);
  modem_locks_.clear();
  Emit(FEI_FAXSVC_ENDED, 0, NoFaxJob, faxwire::Message());
  server_.Close();
  queue_.Clear();
  log_->Write("stopped");
}

// ---- Lines ----

void Service::LineLoop(Line* line) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Clock::time_point next_ready{};
    bool working = line->online && !line->failed;
    std::shared_ptr<Job> job = working ? queue_.Pick(Clock::now(), &next_ready) : nullptr;
    if (job) {
      Send(line, job, lock);
    } else if (line->online && line->failed) {
      CheckFailedLine(line, lock);
    } else if (working && TakesCalls()) {
      lock.unlock();
      Watch(line);
      lock.lock();
    } else if (next_ready != Clock::time_point{}) {
      work_.wait_until(lock, next_ready);
    } else {
      work_.wait(lock);
    }
  }
}

// Called and returns with `lock` held; the call itself runs without it.
void Service::Send(Line* line, const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock) {
  {
    job->state = Job::State::Active;
    job->device_id = line->device_id;
    job->control = std::make_shared<CallControl>(config_.speed);
    queue_.CallStarted(*job);
    line->job = job;
    line->page = 0;
    line->remote_id.clear();
    line->start_time = FileTimeNow();

    CallRequest request;
    request.job_id = job->id;
    request.device_id = line->device_id;
    request.number = job->number;
    request.far_end = network_.Lookup(job->number);
    request.document = job->spool_file;
    request.pages = job->pages;
    request.tsid = job->tsid;
    request.inbox = config_.inbox_dir;
    request.temp_folder = TempFolder();
    request.page_header = config_.page_header;
    request.t30_medium = config_.t30_medium;
    request.pictures = &pictures_;
    request.modem = line->modem;
    request.sip = sip_;
    request.fallback = job->fallback;
    lock.unlock();
    // The modem and SIP lines send the document as it is: its header line
    // is drawn over each page's top margin here (the virtual line's sender
    // draws its own).
    std::string headed;
    if ((request.modem || request.sip) && !request.page_header.empty()) {
      headed = t30::page_header_copy(request.document, {request.page_header, request.tsid, std::time(nullptr)},
                                     request.temp_folder);
      if (!headed.empty()) {
        request.document = headed;
        request.page_header.clear();
      }
    }

    HookContext context{this, line, job.get()};
    CallHooks hooks;
    hooks.user = &context;
    hooks.dialing = &Service::OnDialing;
    hooks.page_started = &Service::OnPageStarted;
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
    FinishAttempt(line, job, result);
    lock.lock();
  }
}

void Service::OnDialing(void* user) {
  auto* context = static_cast<HookContext*>(user);
  faxwire::Message snapshot;
  {
    std::lock_guard lock(context->service->mutex_);
    context->line->status = FPS_DIALING;
    snapshot = context->service->LineSnapshot(*context->line);
  }
  context->service->Emit(FEI_DIALING, context->line->device_id, context->job->id, snapshot);
}

void Service::OnPageStarted(void* user, unsigned page, unsigned total) {
  auto* context = static_cast<HookContext*>(user);
  (void)total;
  faxwire::Message snapshot;
  {
    std::lock_guard lock(context->service->mutex_);
    context->line->status = FPS_SENDING;
    context->line->page = page;
    context->line->remote_id = context->job->number;
    snapshot = context->service->LineSnapshot(*context->line);
  }
  context->service->Emit(FEI_SENDING, context->line->device_id, context->job->id, snapshot);
}

void Service::FinishAttempt(Line* line, const std::shared_ptr<Job>& job, const CallResult& result) {
  Account(*line, *job, result);
  RetryPolicy policy;
  policy.busy_retries = config_.busy_retries;
  policy.busy_retry_delay = config_.busy_retry_delay;
  policy.no_answer_retries = config_.no_answer_retries;
  policy.no_answer_retry_delay = config_.no_answer_retry_delay;
  policy.outage_retries = config_.outage_retries;
  policy.outage_retry_delay = config_.outage_retry_delay;
  policy.fallback_retries = config_.fallback_retries;
  policy.fallback_retry_delay = config_.fallback_retry_delay;
  policy.t38_step = config_.line_kind.ops == &kSipLine && config_.sip.t38;
  policy.speed = config_.speed;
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
    facts.page_begun = line->page;
    facts.pages_sent = result.pages_sent;
    facts.fallback = job->fallback;
    if (result.line_failed) line->failed = true;
    verdict = JudgeAttempt(facts, policy);
    line->power_off_requested = false;
    if (verdict.silent) {
      line->job = nullptr;
      line->page = 0;
      queue_.CallEnded(*job);
      return;  // FEI_FAXSVC_ENDED ends every job
    }
    // The attempt's own events still show the job on the line.
    if (verdict.post_busy) {
      line->status = FPS_BUSY;
      busy_snapshot = LineSnapshot(*line);
    }
    line->status = verdict.end_status;
    end_snapshot = LineSnapshot(*line);
    if (!result_words.empty()) end_snapshot.Set(sk::ResultText, result_words);
    line->job = nullptr;
    line->page = 0;
    line->status = verdict.line_status_after;
    idle_snapshot = LineSnapshot(*line);
    if (verdict.retry != RetryKind::None) {
      switch (verdict.retry) {
        case RetryKind::Busy: ++job->busy_attempts; break;
        case RetryKind::NoAnswer: ++job->no_answer_attempts; break;
        case RetryKind::Outage: ++job->outage_attempts; break;
        case RetryKind::Fallback: ++job->fallback_attempts; break;
        case RetryKind::None: break;
      }
      job->fallback = verdict.next_fallback;
      job->not_before = Clock::now() + verdict.retry_after;
      job->state = Job::State::Pending;
      job->retrying = true;
      job->control = nullptr;
    } else {
      std::error_code ec;
      std::filesystem::remove(job->spool_file, ec);
      queue_.Remove(job->id);
    }
    work_.notify_all();
  }
  if (verdict.post_busy) Emit(FEI_BUSY, line->device_id, job->id, busy_snapshot);
  if (verdict.retry == RetryKind::Outage || verdict.retry == RetryKind::Fallback)
    log_->Write("job " + std::to_string(job->id) + ": " +
                (verdict.retry == RetryKind::Outage ? "the network could not take the call"
                                                    : TrainingFailed(result.t30_code) ? "training failed"
                                                                                      : "the call dropped in a page") +
                "; called again in " +
                SecondsText(verdict.retry == RetryKind::Outage ? policy.outage_retry_delay
                                                               : policy.fallback_retry_delay) +
                (verdict.retry == RetryKind::Fallback ? " with " + FallbackWords(verdict.next_fallback) : ""));
  if (verdict.end_event) {
    RecordJobEnd(JobEndTarget{config_.spool_dir, config_.on_job_end}, JobEndOfCall(*job, result, verdict.end_event), log_);
    log_->Write("job " + std::to_string(job->id) + " ended: " + CallOutcomeName(result.outcome) +
                (!verdict.end_is_device_event ? ""
                 : result.line_failed        ? " (the line failed)"
                                             : " (line taken away)") +
                ", " +
                std::to_string(result.pages_sent) + " page(s) sent" +
                (result_words.empty() ? "" : ": " + result_words));
    Emit(verdict.end_event, line->device_id, verdict.end_is_device_event ? NoFaxJob : job->id, end_snapshot);
  }
  if (verdict.post_idle) Emit(FEI_IDLE, line->device_id, NoFaxJob, idle_snapshot);
  // Only now may another line call the number: its FEI_DIALING must come
  // after this call's end.
  std::lock_guard lock(mutex_);
  queue_.CallEnded(*job);
  work_.notify_all();
}

// ---- Shared helpers ----

faxwire::Message Service::LineSnapshot(const Line& line) const {
  faxwire::Message s;
  s.SetNumber(sk::DeviceId, line.device_id);
  s.Set(sk::DeviceName, line.name);
  s.SetNumber(sk::Status, line.online || line.job ? line.status : FPS_OFFLINE);
  s.Set(sk::Tsid, config_.tsid);
  if (const Job* job = line.job.get()) {
    s.SetNumber(sk::JobType, JT_SEND);
    s.Set(sk::PhoneNumber, job->number);
    s.SetNumber(sk::CurrentPage, line.page);
    s.SetNumber(sk::TotalPages, job->pages);
    s.Set(sk::DocumentName, job->document_name);
    s.SetNumber(sk::Size, job->size);
    s.SetNumber(sk::StartTime, line.start_time);
    s.SetNumber(sk::SubmittedTime, job->submitted);
    if (!job->tsid.empty()) s.Set(sk::Tsid, job->tsid);
    if (!line.remote_id.empty()) s.Set(sk::Csid, line.remote_id);
    if (!job->recipient.empty()) s.Set(sk::RecipientName, job->recipient);
    if (!job->sender.empty()) s.Set(sk::SenderName, job->sender);
    if (!job->user.empty()) s.Set(sk::UserName, job->user);
  } else if (line.receive_job) {
    s.SetNumber(sk::JobType, JT_RECEIVE);
    s.SetNumber(sk::CurrentPage, line.page);
    s.SetNumber(sk::StartTime, line.start_time);
    if (!line.caller_id.empty()) s.Set(sk::CallerId, line.caller_id);
  } else {
    s.SetNumber(sk::JobType, JT_UNKNOWN);
  }
  return s;
}

faxwire::Message Service::QueueSnapshot() const {
  // The same for every job in the queue, so that a status read while handling
  // one job's FEI_JOB_QUEUED cannot show another job.
  faxwire::Message s;
  s.SetNumber(sk::DeviceId, 0);
  s.Set(sk::DeviceName, "Tormalin queue");
  s.SetNumber(sk::Status, FPS_AVAILABLE);
  s.SetNumber(sk::JobType, JT_UNKNOWN);
  s.Set(sk::Tsid, config_.tsid);
  return s;
}

Service::Line* Service::FindLine(uint32_t device_id) {
  for (auto& line : lines_)
    if (line->device_id == device_id) return line.get();
  return nullptr;
}

void Service::Emit(uint32_t event_id, uint32_t device_id, uint32_t job_id, const faxwire::Message& snapshot) {
  server_.Broadcast(EventMessage(event_id, device_id, job_id, snapshot));
}

void Service::Account(const Line& line, const Job& job, const CallResult& result) {
  AccountLine(job.id, line, job.number, CallOutcomeName(result.outcome), result.pages_sent, result.line_seconds,
              result.remote_id, result.bit_rate, result.ecm, ResultWords(result));
}

void Service::AccountLine(uint32_t job_id, const Line& line, const std::string& number, const char* outcome,
                          unsigned pages, double line_seconds, const std::string& remote_id, unsigned bit_rate,
                          bool ecm, const std::string& result_text) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(1);
  text << UtcTimestamp() << '\t' << job_id << '\t' << line.device_id << '\t' << number << '\t'
       << outcome << '\t' << pages << '\t' << line_seconds << '\t' << OneLine(remote_id) << '\t'
       << bit_rate << '\t' << (ecm ? 1 : 0) << '\t' << OneLine(result_text) << '\n';
  std::lock_guard lock(accounting_mutex_);
  accounting_ << text.str();
  accounting_.flush();
}

}  // namespace tormalin::faxd
