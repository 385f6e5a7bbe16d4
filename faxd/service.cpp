#include "faxd/service.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "faxd/document.h"

namespace tormalin::faxd {
namespace {

namespace sk = faxwire::status_key;
using faxwire::FileTimeNow;

// An event as clients receive it: the line's status as of the event, with
// what happened, to which device and job, and when.
faxwire::Message EventMessage(uint32_t event_id, uint32_t device_id, uint32_t job_id,
                              const faxwire::Message& snapshot) {
  faxwire::Message event = snapshot;
  event.Set("op", "event");
  event.SetNumber("device", device_id);
  event.SetNumber("event", event_id);
  event.SetNumber("job", job_id);
  event.SetNumber("time", FileTimeNow());
  return event;
}

faxwire::Message Refusal(DWORD error, const std::string& why) {
  faxwire::Message reply("reply");
  reply.Set("ok", "0");
  reply.SetNumber("error", error);
  reply.Set("text", why);
  return reply;
}

faxwire::Message Accepted() {
  faxwire::Message reply("reply");
  reply.Set("ok", "1");
  return reply;
}

uint32_t LineStatusAfter(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::Completed: return FPS_COMPLETED;
    case CallOutcome::Busy: return FPS_BUSY;
    case CallOutcome::NoAnswer: return FPS_NO_ANSWER;
    case CallOutcome::BadAddress: return FPS_BAD_ADDRESS;
    case CallOutcome::NoDialTone: return FPS_NO_DIAL_TONE;
    case CallOutcome::Disconnected: return FPS_DISCONNECTED;
    case CallOutcome::FatalError: return FPS_FATAL_ERROR;
    case CallOutcome::Stopped: return FPS_ABORTING;
  }
  return FPS_FATAL_ERROR;
}

uint32_t EndEvent(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::Completed: return FEI_COMPLETED;
    case CallOutcome::Busy: return FEI_NO_ANSWER;  // busy retries ran out
    case CallOutcome::NoAnswer: return FEI_NO_ANSWER;
    case CallOutcome::BadAddress: return FEI_BAD_ADDRESS;
    case CallOutcome::NoDialTone: return FEI_NO_DIAL_TONE;
    case CallOutcome::Disconnected: return FEI_DISCONNECTED;
    case CallOutcome::FatalError: return FEI_FATAL_ERROR;
    case CallOutcome::Stopped: return FEI_ABORTING;
  }
  return FEI_FATAL_ERROR;
}

// The far end chooses its identifier: it must not break a log line or a field.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

}  // namespace

bool ValidFaxNumber(std::string_view number) {
  if (number.empty() || number.size() > 40) return false;
  bool digit = false;
  for (char c : number) {
    if (std::isdigit(static_cast<unsigned char>(c))) digit = true;
    else if (c != '+' && c != ' ' && c != '-' && c != '(' && c != ')') return false;
  }
  return digit;
}

Service::Service(const Config& config, Log* log) : config_(config), log_(log) {}

Service::~Service() { Stop(); }

bool Service::Start(std::string* error) {
  if (!config_.network_file.empty() && !network_.Load(config_.network_file, error)) return false;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(config_.spool_dir) / "jobs", ec);
  if (ec) {
    *error = config_.spool_dir + ": cannot create the spool folder: " + ec.message();
    return false;
  }
  std::filesystem::create_directories(config_.inbox_dir, ec);
  if (ec) {
    *error = config_.inbox_dir + ": cannot create the inbox folder: " + ec.message();
    return false;
  }
  // Converters get an empty folder of their own below this one, per document.
  std::string scratch = config_.spool_dir + "/render";
  std::filesystem::create_directories(scratch, ec);
  if (ec) {
    *error = scratch + ": cannot create the rendering folder: " + ec.message();
    return false;
  }
  render::RenderOptions render_options;
  render_options.page_size = config_.page_size;
  render_options.page_cap = static_cast<int>(config_.page_cap);
  render_options.limits.wall_seconds = config_.render_timeout;
  render_options.scratch_root = scratch;
  renderer_.Init(render_options);

  std::string accounting_path = config_.spool_dir + "/accounting.log";
  accounting_.open(accounting_path, std::ios::app);
  if (!accounting_) {
    *error = accounting_path + ": cannot open the accounting log";
    return false;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (config_.socket_path.size() >= sizeof(address.sun_path)) {
    *error = config_.socket_path + ": socket path too long";
    return false;
  }
  std::memcpy(address.sun_path, config_.socket_path.data(), config_.socket_path.size());
  // A socket file left by a service that died is taken over; a live one is not.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (live) {
      *error = config_.socket_path + ": another fax service is listening there";
      return false;
    }
  }
  struct stat existing {};
  if (::lstat(config_.socket_path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode))
    ::unlink(config_.socket_path.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    *error = config_.socket_path + ": cannot listen: " + std::strerror(errno);
    return false;
  }
  ::chmod(config_.socket_path.c_str(), 0600);  // the service's own user only

  for (unsigned i = 0; i < config_.lines; ++i) {
    auto line = std::make_unique<Line>();
    line->device_id = i + 1;
    line->name = "Tormalin line " + std::to_string(i + 1);
    lines_.push_back(std::move(line));
  }
  for (auto& line : lines_) line->thread = std::thread([this, raw = line.get()] { LineLoop(raw); });
  log_->Write("listening on " + config_.socket_path + " with " + std::to_string(config_.lines) + " line(s)");
  return true;
}

void Service::Run(int stop_fd) {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, 500);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) AcceptClient();
    ReapClients(false);
  }
}

void Service::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& line : lines_)
      if (line->job && line->job->control) line->job->control->Stop();
    work_.notify_all();
  }
  for (auto& line : lines_)
    if (line->thread.joinable()) line->thread.join();
  Emit(FEI_FAXSVC_ENDED, 0, NoFaxJob, faxwire::Message());
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(config_.socket_path.c_str());
    listen_fd_ = -1;
  }
  {
    std::lock_guard lock(clients_mutex_);
    for (auto& client : clients_) ::shutdown(client->fd, SHUT_RDWR);
  }
  ReapClients(true);
  std::error_code ec;
  for (auto& job : jobs_) std::filesystem::remove(job->spool_file, ec);
  jobs_.clear();
  log_->Write("stopped");
}

// ---- Clients ----

void Service::AcceptClient() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  auto client = std::make_unique<Client>();
  client->fd = fd;
  Client* raw = client.get();
  std::lock_guard lock(clients_mutex_);
  clients_.push_back(std::move(client));
  raw->thread = std::thread([this, raw] { ServeClient(raw); });
}

void Service::ReapClients(bool all) {
  std::list<std::unique_ptr<Client>> finished;
  {
    std::lock_guard lock(clients_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& client : finished) {
    if (client->thread.joinable()) client->thread.join();
    ::close(client->fd);
  }
}

void Service::ServeClient(Client* client) {
  faxwire::Message request;
  while (faxwire::ReadMessage(client->fd, &request)) {
    bool replied = false;
    faxwire::Message reply = Handle(client, request, &replied);
    if (!replied) {
      reply.Set("req", request.Get("req"));
      std::lock_guard lock(client->write_mutex);
      if (!faxwire::WriteMessage(client->fd, reply)) break;
    }
    request = faxwire::Message();
  }
  std::lock_guard lock(clients_mutex_);
  client->done = true;
  client->subscribed = false;
}

faxwire::Message Service::Handle(Client* client, const faxwire::Message& request, bool* replied) {
  std::string op = request.Op();
  if (op == "submit") return Submit(request, client, replied);
  if (op == "abort") return EndJobByRequest(request.Number32("job"));
  if (op == "line") return SetLineOnline(request.Number32("device"), request.Number("online") != 0);

  if (op == "subscribe") {
    std::vector<std::pair<uint32_t, faxwire::Message>> powered;
    {
      std::lock_guard lock(mutex_);
      for (auto& line : lines_)
        if (line->online) powered.emplace_back(line->device_id, LineSnapshot(*line));
    }
    faxwire::Message reply = Accepted();
    reply.Set("req", request.Get("req"));
    std::lock_guard lock(clients_mutex_);
    std::lock_guard write(client->write_mutex);
    faxwire::WriteMessage(client->fd, reply);
    client->subscribed = true;
    for (auto& [device_id, snapshot] : powered)
      faxwire::WriteMessage(client->fd, EventMessage(FEI_MODEM_POWERED_ON, device_id, NoFaxJob, snapshot));
    *replied = true;
    return reply;
  }

  std::lock_guard lock(mutex_);
  if (op == "ports") {
    faxwire::Message reply = Accepted();
    reply.SetNumber("n", lines_.size());
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const Line& line = *lines_[i];
      std::string p = "p." + std::to_string(i) + ".";
      reply.SetNumber(p + "device", line.device_id);
      reply.SetNumber(p + "state", line.online ? line.status : FPS_OFFLINE);
      reply.SetNumber(p + "flags", FPF_SEND);
      reply.SetNumber(p + "rings", 0);
      reply.SetNumber(p + "priority", i + 1);
      reply.Set(p + "name", line.name);
      reply.Set(p + "tsid", config_.tsid);
      reply.Set(p + "csid", config_.tsid);
    }
    return reply;
  }
  if (op == "status") {
    uint32_t device_id = request.Number32("device");
    faxwire::Message snapshot;
    if (device_id == 0) snapshot = QueueSnapshot();
    else if (Line* line = FindLine(device_id)) snapshot = LineSnapshot(*line);
    else return Refusal(ERROR_BAD_UNIT, "no device " + std::to_string(device_id));
    faxwire::Message reply = snapshot;
    reply.Set("op", "reply");
    reply.Set("ok", "1");
    return reply;
  }
  if (op == "jobs" || op == "job") {
    std::vector<const Job*> listed;
    if (op == "job") {
      auto job = FindJob(request.Number32("job"));
      if (!job) return Refusal(ERROR_INVALID_PARAMETER, "no job " + request.Get("job"));
      listed.push_back(job.get());
    } else {
      for (auto& job : jobs_) listed.push_back(job.get());
    }
    faxwire::Message reply = Accepted();
    reply.SetNumber("n", listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const Job& job = *listed[i];
      std::string j = "j." + std::to_string(i) + ".";
      uint32_t queue = JS_PENDING;
      uint32_t status = 0;
      if (job.state == Job::State::Active) {
        queue = JS_INPROGRESS;
        if (Line* line = FindLine(job.device_id)) status = line->status;
      } else {
        if (job.paused) queue |= JS_PAUSED;
        if (job.retrying) queue |= JS_RETRYING;
      }
      reply.SetNumber(j + "id", job.id);
      reply.SetNumber(j + "type", JT_SEND);
      reply.SetNumber(j + "queue", queue);
      reply.SetNumber(j + "status", status);
      reply.SetNumber(j + "size", job.size);
      reply.SetNumber(j + "pages", job.pages);
      reply.Set(j + "number", job.number);
      reply.Set(j + "document", job.document_name);
      if (!job.user.empty()) reply.Set(j + "user", job.user);
      if (!job.recipient.empty()) reply.Set(j + "recipient", job.recipient);
      if (!job.tsid.empty()) reply.Set(j + "tsid", job.tsid);
      if (!job.sender.empty()) reply.Set(j + "sender", job.sender);
      if (!job.company.empty()) reply.Set(j + "company", job.company);
      if (!job.dept.empty()) reply.Set(j + "dept", job.dept);
      if (!job.billing.empty()) reply.Set(j + "billing", job.billing);
    }
    return reply;
  }
  if (op == "pause" || op == "resume") {
    auto job = FindJob(request.Number32("job"));
    if (!job) return Refusal(ERROR_INVALID_PARAMETER, "no job " + request.Get("job"));
    if (job->state == Job::State::Active) return Refusal(ERROR_INVALID_PARAMETER, "the job is being sent");
    job->paused = op == "pause";
    work_.notify_all();
    return Accepted();
  }
  return Refusal(ERROR_NOT_SUPPORTED, "unknown request '" + op + "'");
}

faxwire::Message Service::Submit(const faxwire::Message& request, Client* client, bool* replied) {
  std::string number = request.Get("number");
  if (!ValidFaxNumber(number)) {
    log_->Write("refused a job: the fax number must be 1 to 40 digits, '+', spaces, '-', '(' or ')'");
    return Refusal(ERROR_INVALID_PARAMETER,
                   "the fax number must be 1 to 40 characters: digits, '+', spaces, '-', '(' and ')'");
  }
  auto job = std::make_shared<Job>();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Refusal(ERROR_NOT_READY, "the fax service is stopping");
    job->id = next_job_id_++;
  }
  job->number = number;
  job->recipient = request.Get("recipient");
  job->tsid = request.Has("tsid") ? request.Get("tsid") : config_.tsid;
  job->sender = request.Get("sender");
  job->company = request.Get("company");
  job->dept = request.Get("dept");
  job->billing = request.Get("billing");
  job->document_name = request.Get("document");
  job->user = request.Get("user");
  job->spool_file = config_.spool_dir + "/jobs/" + std::to_string(job->id) + ".tif";
  job->submitted = FileTimeNow();

  DocumentCheck check = classify_and_prepare(request.Get("path"), job->spool_file, renderer_);
  if (check.error != ERROR_SUCCESS) {
    log_->Write("refused job " + std::to_string(job->id) + ": " + check.why);
    return Refusal(check.error, check.why);
  }
  job->pages = check.pages;
  job->size = check.size;

  faxwire::Message reply = Accepted();
  reply.SetNumber("job", job->id);
  reply.SetNumber("pages", job->pages);
  reply.Set("req", request.Get("req"));
  {
    std::lock_guard write(client->write_mutex);
    faxwire::WriteMessage(client->fd, reply);
  }
  *replied = true;
  log_->Write("queued job " + std::to_string(job->id) + " to " + number + ", " + std::to_string(job->pages) +
              " page(s)");
  faxwire::Message snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = QueueSnapshot();
  }
  Emit(FEI_JOB_QUEUED, 0, job->id, snapshot);
  std::lock_guard lock(mutex_);
  jobs_.push_back(job);
  work_.notify_all();
  return reply;
}

faxwire::Message Service::EndJobByRequest(uint32_t job_id) {
  faxwire::Message snapshot;
  {
    std::lock_guard lock(mutex_);
    auto job = FindJob(job_id);
    if (!job) return Refusal(ERROR_INVALID_PARAMETER, "no job " + std::to_string(job_id));
    if (job->state == Job::State::Active) {
      // The line ends the call and posts FEI_ABORTING itself.
      job->control->Stop();
      return Accepted();
    }
    snapshot = QueueSnapshot();
    std::error_code ec;
    std::filesystem::remove(job->spool_file, ec);
    RemoveJob(job_id);
  }
  log_->Write("aborted job " + std::to_string(job_id) + " while it waited");
  Emit(FEI_ABORTING, 0, job_id, snapshot);
  return Accepted();
}

faxwire::Message Service::SetLineOnline(uint32_t device_id, bool online) {
  faxwire::Message snapshot;
  {
    std::lock_guard lock(mutex_);
    Line* line = FindLine(device_id);
    if (!line) return Refusal(ERROR_BAD_UNIT, "no device " + std::to_string(device_id));
    if (line->online == online) return Accepted();
    line->online = online;
    if (!online && line->job) {
      // The line's thread ends the call and posts FEI_MODEM_POWERED_OFF.
      line->power_off_requested = true;
      line->job->control->Stop();
      return Accepted();
    }
    line->status = online ? FPS_AVAILABLE : FPS_OFFLINE;
    snapshot = LineSnapshot(*line);
    work_.notify_all();
  }
  log_->Write("line " + std::to_string(device_id) + (online ? " powered on" : " powered off"));
  Emit(online ? FEI_MODEM_POWERED_ON : FEI_MODEM_POWERED_OFF, device_id, NoFaxJob, snapshot);
  return Accepted();
}

// ---- Lines ----

std::shared_ptr<Service::Job> Service::PickJob(Clock::time_point now, Clock::time_point* next_ready) {
  for (auto& job : jobs_) {
    if (job->state != Job::State::Pending || job->paused) continue;
    if (numbers_in_call_.count(DialledDigits(job->number))) continue;
    if (job->not_before > now) {
      if (*next_ready == Clock::time_point{} || job->not_before < *next_ready) *next_ready = job->not_before;
      continue;
    }
    return job;
  }
  return nullptr;
}

void Service::LineLoop(Line* line) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Clock::time_point next_ready{};
    std::shared_ptr<Job> job = line->online ? PickJob(Clock::now(), &next_ready) : nullptr;
    if (!job) {
      if (next_ready != Clock::time_point{}) work_.wait_until(lock, next_ready);
      else work_.wait(lock);
      continue;
    }
    job->state = Job::State::Active;
    job->device_id = line->device_id;
    job->control = std::make_shared<CallControl>(config_.speed);
    numbers_in_call_.insert(DialledDigits(job->number));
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
    request.page_header = config_.page_header;
    lock.unlock();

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
  uint32_t end_event = 0;       // 0: the job goes on
  uint32_t end_job_id = job->id;
  bool retry = false;
  bool powered_off = false;
  faxwire::Message busy_snapshot, end_snapshot, idle_snapshot;
  {
    std::lock_guard lock(mutex_);
    if (result.outcome == CallOutcome::Stopped && stopping_) {
      numbers_in_call_.erase(DialledDigits(job->number));
      line->job = nullptr;
      return;  // FEI_FAXSVC_ENDED ends every job
    }
    line->status = LineStatusAfter(result.outcome);
    if (result.outcome == CallOutcome::Busy) {
      busy_snapshot = LineSnapshot(*line);
      retry = job->busy_attempts < config_.busy_retries;
      if (retry) {
        ++job->busy_attempts;
        job->not_before = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(config_.busy_retry_delay / config_.speed));
      }
    } else if (result.outcome == CallOutcome::NoAnswer && job->no_answer_attempts < config_.no_answer_retries) {
      retry = true;
      ++job->no_answer_attempts;
      job->not_before = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(config_.no_answer_retry_delay / config_.speed));
    }
    if (result.outcome == CallOutcome::Stopped && line->power_off_requested) {
      powered_off = true;
      line->power_off_requested = false;
      line->status = FPS_OFFLINE;
      end_event = FEI_MODEM_POWERED_OFF;
      end_job_id = NoFaxJob;
    } else if (!retry) {
      end_event = EndEvent(result.outcome);
    }
    if (!retry) line->status = powered_off ? FPS_OFFLINE : LineStatusAfter(result.outcome);
    end_snapshot = LineSnapshot(*line);
    if (!result.text.empty()) end_snapshot.Set(ResultTextKey, OneLine(result.text));
    if (retry) {
      job->state = Job::State::Pending;
      job->retrying = true;
      job->control = nullptr;
    } else {
      std::error_code ec;
      std::filesystem::remove(job->spool_file, ec);
      RemoveJob(job->id);
    }
    line->job = nullptr;
    line->page = 0;
    if (!powered_off) line->status = FPS_AVAILABLE;
    idle_snapshot = LineSnapshot(*line);
    work_.notify_all();
  }
  if (result.outcome == CallOutcome::Busy) Emit(FEI_BUSY, line->device_id, job->id, busy_snapshot);
  if (end_event) {
    log_->Write("job " + std::to_string(job->id) + " ended: " + CallOutcomeName(result.outcome) +
                (powered_off ? " (line taken away)" : "") + ", " + std::to_string(result.pages_sent) + " page(s) sent" +
                (result.text.empty() ? "" : ": " + OneLine(result.text)));
    Emit(end_event, line->device_id, end_job_id, end_snapshot);
  }
  if (!powered_off) Emit(FEI_IDLE, line->device_id, NoFaxJob, idle_snapshot);
  // Only now may another line call the number: its FEI_DIALING must come
  // after this call's end.
  std::lock_guard lock(mutex_);
  numbers_in_call_.erase(DialledDigits(job->number));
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

std::shared_ptr<Service::Job> Service::FindJob(uint32_t job_id) {
  for (auto& job : jobs_)
    if (job->id == job_id) return job;
  return nullptr;
}

void Service::RemoveJob(uint32_t job_id) {
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if ((*it)->id == job_id) {
      jobs_.erase(it);
      return;
    }
  }
}

void Service::Emit(uint32_t event_id, uint32_t device_id, uint32_t job_id, const faxwire::Message& snapshot) {
  faxwire::Message event = EventMessage(event_id, device_id, job_id, snapshot);
  std::lock_guard lock(clients_mutex_);
  for (auto& client : clients_) {
    if (!client->subscribed || client->done) continue;
    std::lock_guard write(client->write_mutex);
    if (!faxwire::WriteMessage(client->fd, event)) ::shutdown(client->fd, SHUT_RDWR);
  }
}

void Service::Account(const Line& line, const Job& job, const CallResult& result) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(1);
  text << UtcTimestamp() << '\t' << job.id << '\t' << line.device_id << '\t' << job.number << '\t'
       << CallOutcomeName(result.outcome) << '\t' << result.pages_sent << '\t' << result.line_seconds << '\t'
       << OneLine(result.remote_id) << '\t' << result.bit_rate << '\t' << (result.ecm ? 1 : 0) << '\t'
       << OneLine(result.text) << '\n';
  std::lock_guard lock(accounting_mutex_);
  accounting_ << text.str();
  accounting_.flush();
}

}  // namespace tormalin::faxd
