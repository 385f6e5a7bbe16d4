// The service's requests: one small handler each, found by the request's op.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "faxd/job_end_hook.h"
#include "faxd/service.h"
#include "faxwire/fax_number.h"

namespace tormalin::faxd {
namespace {

namespace key = faxwire::key;
namespace sub = faxwire::submit_key;
namespace jf = faxwire::job_field;
namespace pf = faxwire::port_field;

// The refusal key is added only for a specific kind, so its absence means that error and text are
// all there is.
faxwire::Message Refusal(DWORD error, const std::string& why, RefusalKind kind = {}) {
  faxwire::Message reply(faxwire::op::Reply);
  reply.Set(key::Ok, "0");
  reply.SetNumber(key::Error, error);
  reply.Set(key::Text, why);
  if (kind.refusal != faxwire::job_log::Refusal::None) reply.Set(key::Refusal, faxwire::job_log::RefusalText(kind));
  return reply;
}

faxwire::Message Accepted() {
  faxwire::Message reply(faxwire::op::Reply);
  reply.Set(key::Ok, "1");
  return reply;
}

}  // namespace

const std::pair<const char*, Service::Handler> Service::kRequests[] = {
    {faxwire::op::Submit, &Service::OnSubmit},       {faxwire::op::Abort, &Service::OnAbort},
    {faxwire::op::Pause, &Service::OnPause},         {faxwire::op::Resume, &Service::OnResume},
    {faxwire::op::SetLine, &Service::OnSetLine},     {faxwire::op::Subscribe, &Service::OnSubscribe},
    {faxwire::op::Ports, &Service::OnPorts},         {faxwire::op::Status, &Service::OnStatus},
    {faxwire::op::Jobs, &Service::OnJobs},           {faxwire::op::Job, &Service::OnJob},
};

// Finds the handler by comparing the op with each row of the table. A handler that returns no
// reply has sent one itself or arranged for one later, so nothing more is sent here. An op without
// a row is refused by name.
void Service::OnRequest(void* user, const ClientRef& client, const faxwire::Message& message) {
  auto* service = static_cast<Service*>(user);
  Request request{client, message};
  std::string op = message.Op();
  for (const auto& [name, handler] : kRequests) {
    if (op != name) continue;
    if (Reply reply = (service->*handler)(request)) service->SendReply(request, std::move(*reply));
    return;
  }
  service->SendReply(request, Refusal(ERROR_NOT_SUPPORTED, "unknown request '" + op + "'"));
}

// Copies the request's id into the reply so that the client can match the two. Code that sends a
// reply without this method has to set the id itself.
void Service::SendReply(const Request& request, faxwire::Message reply) {
  reply.Set(key::Request, request.message.Get(key::Request));
  server_.Send(request.client, reply);
}

// Checks the number, takes an id, fills in the job and passes the document to the render pool. It
// returns no reply on success, because the answer depends on the render and is sent by Rendered.
Service::Reply Service::OnSubmit(const Request& request) {
  const faxwire::Message& m = request.message;
  std::string number = m.Get(sub::Number);
  if (!faxwire::FaxNumberValid(number)) {
    const std::string why = "the fax number must have " + std::string(faxwire::FaxNumberRuleWords);
    log_->Write("refused a job: " + why);
    return Refusal(ERROR_INVALID_PARAMETER, why, {faxwire::job_log::Refusal::BadNumber});
  }
  auto job = std::make_shared<Job>();
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that gives out the id, so a service already stopping uses up no
    // id for this request.
    if (stopping_) return Refusal(ERROR_NOT_READY, "the fax service is stopping");
    job->id = queue_.NextId();
  }
  job->number = number;
  job->recipient = m.Get(sub::Recipient);
  // Only a missing TSID falls back to the configured one; one sent empty stays empty.
  job->tsid = m.Has(sub::Tsid) ? m.Get(sub::Tsid) : config_.tsid;
  job->sender = m.Get(sub::Sender);
  job->company = m.Get(sub::Company);
  job->dept = m.Get(sub::Dept);
  job->billing = m.Get(sub::Billing);
  job->document_name = m.Get(sub::Document);
  job->user = m.Get(sub::User);
  // The job id makes the file name: job 42 is written to jobs/42.tif under the spool directory.
  job->spool_file = config_.spool_dir + "/jobs/" + std::to_string(job->id) + ".tif";
  job->submitted = faxwire::FileTimeNow();
  RenderTask task;
  task.client = m.Get(sub::Client).substr(0, faxwire::ClientTagMax);
  task.source = m.Get(sub::Path);
  task.spool_file = job->spool_file;
  // The callback can run after this request is gone, so it holds its own copies of the client
  // reference and the request id. It shares ownership of the job, which is in no queue until the
  // render succeeds.
  task.done = [this, client = request.client, id = m.Get(key::Request), job](const DocumentCheck& check) {
    Rendered(client, id, job, check);
  };
  render_pool_submit(render_pool_, std::move(task));
  return std::nullopt;
}

// Second half of a submission, run by the pool's callback: normally on a worker thread, but on the
// submitting or releasing thread when the pool is stopping. It either refuses the job or puts it
// in the queue, and answers the client in both cases.
void Service::Rendered(const ClientRef& client, const std::string& request_id, const std::shared_ptr<Job>& job,
                       const DocumentCheck& check) {
  if (check.error != ERROR_SUCCESS) {
    log_->Write("refused job " + std::to_string(job->id) + ": " + check.why);
    RecordJobEnd(job_end_, JobEndOfRefusal(*job, check.error, check.why, check.refusal), log_);
    faxwire::Message refusal = Refusal(check.error, check.why, check.refusal);
    refusal.Set(key::Request, request_id);
    server_.Send(client, refusal);
    return;
  }
  // Written without the lock, since no other thread can reach the job before it is added to the
  // queue below.
  job->pages = check.pages;
  job->size = check.size;
  faxwire::Message reply = Accepted();
  reply.SetNumber(key::Job, job->id);
  reply.SetNumber(key::Pages, job->pages);
  reply.Set(key::Request, request_id);
  log_->Write("queued job " + std::to_string(job->id) + " to " + job->number + ", " + std::to_string(job->pages) +
              " page(s)");
  // In one step for the lines and the other requests: the job is listed
  // from its reply on, and no line takes it (LineRunnerHooks::take_job,
  // under this lock) before its FEI_JOB_QUEUED, which follows the reply on
  // the same stream. Sending only queues.
  {
    std::lock_guard lock(mutex_);
    // Tested again because the service may have begun to stop during the render. The finished
    // pages are deleted, as no queued job will refer to them.
    if (stopping_) {
      std::error_code ec;
      std::filesystem::remove(job->spool_file, ec);
      faxwire::Message refusal = Refusal(ERROR_NOT_READY, "the fax service is stopping");
      refusal.Set(key::Request, request_id);
      server_.Send(client, refusal);
      return;
    }
    queue_.Add(job);
    server_.Send(client, reply);
    Emit(FEI_JOB_QUEUED, 0, job->id, QueueSnapshot(config_.tsid));
  }
  // Called after the lock is released, so a line that wakes does not first have to wait for this
  // thread to give it up.
  runner_.Wake();
}

// An active job is only told to stop, and its line ends the call later, so the acceptance can
// reach the client before the call is over. A waiting job is removed here, with its spool file,
// before the reply.
Service::Reply Service::OnAbort(const Request& request) {
  uint32_t job_id = request.message.Number32(key::Job);
  faxwire::Message snapshot;
  JobEnd aborted;
  {
    std::lock_guard lock(mutex_);
    auto job = queue_.Find(job_id);
    if (!job) return Refusal(ERROR_INVALID_PARAMETER, "no job " + std::to_string(job_id));
    if (job->state == Job::State::Active) {
      // The line ends the call and posts FEI_ABORTING itself.
      job->control->Stop();
      return Accepted();
    }
    snapshot = QueueSnapshot(config_.tsid);
    std::error_code ec;
    std::filesystem::remove(job->spool_file, ec);
    // Made while the job is still in the queue and under the lock; the log, the job-end record and
    // the event follow once the lock is free.
    aborted = JobEndOfAbort(*job);
    queue_.Remove(job_id);
  }
  log_->Write("aborted job " + std::to_string(job_id) + " while it waited");
  RecordJobEnd(job_end_, aborted, log_);
  Emit(FEI_ABORTING, 0, job_id, snapshot);
  return Accepted();
}

Service::Reply Service::OnPause(const Request& request) { return PauseOrResume(request, true); }

Service::Reply Service::OnResume(const Request& request) { return PauseOrResume(request, false); }

// Sets the flag to the wanted value rather than toggling it, so pausing a paused job is accepted
// and changes nothing. A job already being sent is refused, since the flag is for jobs that wait.
Service::Reply Service::PauseOrResume(const Request& request, bool pause) {
  {
    std::lock_guard lock(mutex_);
    auto job = queue_.Find(request.message.Number32(key::Job));
    if (!job) return Refusal(ERROR_INVALID_PARAMETER, "no job " + request.message.Get(key::Job));
    if (job->state == Job::State::Active) return Refusal(ERROR_INVALID_PARAMETER, "the job is being sent");
    job->paused = pause;
  }
  runner_.Wake();
  return Accepted();
}

Service::Reply Service::OnSetLine(const Request& request) {
  uint32_t device_id = request.message.Number32(key::Device);
  bool online = request.message.Number(key::Online) != 0;
  faxwire::Message snapshot;
  // The runner reports what the switch did, and that decides who announces it. Only a completed
  // switch is logged and sent as an event from here.
  switch (runner_.SetOnline(device_id, online, &snapshot)) {
    case LineSwitch::NoLine: return Refusal(ERROR_BAD_UNIT, "no device " + std::to_string(device_id));
    case LineSwitch::Unchanged:
    case LineSwitch::CallStopped: return Accepted();  // the line's thread posts FEI_MODEM_POWERED_OFF
    case LineSwitch::Switched: break;
  }
  log_->Write("line " + std::to_string(device_id) + (online ? " powered on" : " powered off"));
  Emit(online ? FEI_MODEM_POWERED_ON : FEI_MODEM_POWERED_OFF, device_id, NoFaxJob, snapshot);
  return Accepted();
}

// Hands the reply and the powered-on events to the server as one list with the reply first. Since
// this bypasses SendReply, the request id is set here.
Service::Reply Service::OnSubscribe(const Request& request) {
  faxwire::Message reply = Accepted();
  reply.Set(key::Request, request.message.Get(key::Request));
  std::vector<faxwire::Message> first{reply};
  for (faxwire::Message& event : runner_.PoweredOnEvents()) first.push_back(std::move(event));
  server_.Subscribe(request.client, first);
  return std::nullopt;
}

Service::Reply Service::OnPorts(const Request&) {
  const std::vector<LinePort> ports = runner_.Ports();
  faxwire::Message reply = Accepted();
  reply.SetNumber(key::Count, ports.size());
  const LineLevelOps* level = config_.line_kind.ops->level;
  // A line kind may have no line level at all, which counts as not being a virtual network.
  reply.SetNumber(key::VirtualNetwork, level != nullptr && level->far_ends_are_virtual_network ? 1 : 0);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const LinePort& port = ports[i];
    auto field = [i](const char* name) { return faxwire::PortKey(i, name); };
    reply.SetNumber(field(pf::Device), port.device_id);
    reply.SetNumber(field(pf::State), port.state);
    reply.SetNumber(field(pf::Flags), port.takes_calls ? FPF_SEND | FPF_RECEIVE : FPF_SEND);
    reply.SetNumber(field(pf::Rings), port.rings);
    // Priority is the position in the runner's list counted from 1, while the field keys count
    // from 0: the port with index 0 has priority 1.
    reply.SetNumber(field(pf::Priority), i + 1);
    reply.Set(field(pf::Name), port.name);
    reply.Set(field(pf::Tsid), config_.tsid);
    reply.Set(field(pf::Csid), config_.tsid);
  }
  return reply;
}

// Device 0 stands for the queue as a whole; any other id must name a line, or the request is
// refused.
Service::Reply Service::OnStatus(const Request& request) {
  uint32_t device_id = request.message.Number32(key::Device);
  faxwire::Message reply;
  if (device_id == 0) reply = QueueSnapshot(config_.tsid);
  else if (std::optional<faxwire::Message> line = runner_.Snapshot(device_id)) reply = std::move(*line);
  else return Refusal(ERROR_BAD_UNIT, "no device " + std::to_string(device_id));
  // The snapshot was not built by Accepted, so the op and the success mark are set on it here to
  // make it a reply.
  reply.Set(key::Op, faxwire::op::Reply);
  reply.Set(key::Ok, "1");
  return reply;
}

// Copies the jobs under the lock, so the list is built afterwards from values that other threads
// cannot change, and asking the runner for a line's status happens without the lock.
Service::Reply Service::OnJobs(const Request&) {
  std::vector<Job> listed;
  {
    std::lock_guard lock(mutex_);
    for (auto& job : queue_.All()) listed.push_back(*job);
  }
  return JobList(listed);
}

// Answers in the same form as the full list, with a count of 1, so both replies can be read alike.
// An unknown id is a refusal, not an empty list.
Service::Reply Service::OnJob(const Request& request) {
  std::vector<Job> listed;
  {
    std::lock_guard lock(mutex_);
    auto job = queue_.Find(request.message.Number32(key::Job));
    if (!job) return Refusal(ERROR_INVALID_PARAMETER, "no job " + request.message.Get(key::Job));
    listed.push_back(*job);
  }
  return JobList(listed);
}

faxwire::Message Service::JobList(const std::vector<Job>& jobs) const {
  faxwire::Message reply = Accepted();
  reply.SetNumber(key::Count, jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    auto field = [i](const char* name) { return faxwire::JobKey(i, name); };
    // Starts from a waiting job. Paused and retrying are added as flags and may both be set, while
    // an active job replaces the value and is the only one with a line status; the others report
    // 0.
    uint32_t queue = JS_PENDING;
    uint32_t status = 0;
    if (job.state == Job::State::Active) {
      queue = JS_INPROGRESS;
      status = runner_.Status(job.device_id);
    } else {
      if (job.paused) queue |= JS_PAUSED;
      if (job.retrying) queue |= JS_RETRYING;
    }
    reply.SetNumber(field(jf::Id), job.id);
    reply.SetNumber(field(jf::Type), JT_SEND);
    reply.SetNumber(field(jf::Queue), queue);
    reply.SetNumber(field(jf::Status), status);
    reply.SetNumber(field(jf::Size), job.size);
    reply.SetNumber(field(jf::Pages), job.pages);
    reply.Set(field(jf::Number), job.number);
    reply.Set(field(jf::Document), job.document_name);
    const std::pair<const char*, const std::string*> optional[] = {
        {jf::User, &job.user},     {jf::Recipient, &job.recipient}, {jf::Tsid, &job.tsid},
        {jf::Sender, &job.sender}, {jf::Company, &job.company},     {jf::Dept, &job.dept},
        {jf::Billing, &job.billing}};
    // Empty values are left out, so a reader has to take a missing field as empty.
    for (const auto& [name, value] : optional)
      if (!value->empty()) reply.Set(field(name), *value);
  }
  return reply;
}

}  // namespace tormalin::faxd
