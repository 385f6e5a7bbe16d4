// The fax service: clients on a Unix-domain socket (socket_server.h), their
// requests (requests.cpp), a render pool for submitted documents
// (render_pool.h), the queue of jobs (job_queue.h), the lines that serve it
// (line_runner.h, which reports to the service through its hooks), the
// accounting log (accounting.h) and the job log (job_end_hook.h). The
// service's lock guards the queue alone; the runner's lock the lines (the
// order of the two, and the order of events that follows from it, is the
// runner's contract). The event messages and snapshots are line_events.h's.
//
// Events, each to every subscribed client, with the job's id and the line's
// device id and the device's status as of that event:
//   FEI_JOB_QUEUED (device 0, the queue, whose status names no job) when a
//   job is accepted;
//   per attempt FEI_DIALING (not on a dead line), FEI_SENDING as each page
//   begins, then the attempt's end; after every attempt FEI_IDLE for the line.
// A job ends with exactly one of FEI_COMPLETED, FEI_NO_ANSWER, FEI_BAD_ADDRESS
// (number not in service), FEI_NO_DIAL_TONE, FEI_DISCONNECTED (the far end
// hung up early), FEI_FATAL_ERROR (refused), FEI_ABORTING (FaxAbort or
// FaxSetJobA JC_DELETE), FEI_MODEM_POWERED_OFF (its line was taken away or
// failed in the call; a device event, JobId 0xFFFFFFFF) or FEI_FAXSVC_ENDED
// (the service stopped). A busy attempt posts FEI_BUSY; when no busy
// retries remain, the job ends with FEI_NO_ANSWER. An attempt retried after
// no answer, a network outage (the network could not take the call), a
// failed training or a call dropped in a page posts nothing of its own; the
// retry after a training or a drop falls back (job_queue.h), and every
// retry sends the whole document again, its FEI_SENDING counting from page
// 1. Device events carry JobId 0xFFFFFFFF: FEI_MODEM_POWERED_ON for
// each working line when a client subscribes and when a line comes back,
// FEI_MODEM_POWERED_OFF when one is taken away. JudgeAttempt (job_queue.h)
// decides what follows each attempt.
//
// The event that ends a job's attempt carries, beside the device's status, the
// line's own words for how the call ended (faxwire::status_key::ResultText),
// such as the T.30 result "The call dropped prematurely", with the fallback
// that carried the call (ResultWords, job_end_hook.h).
//
// A job's reply comes before its FEI_JOB_QUEUED on the same stream, and no
// line takes the job before its FEI_JOB_QUEUED; a job aborted while it
// waits ends with FEI_ABORTING from the queue (device 0); FEI_FAXSVC_ENDED
// comes last, once every line has stopped.
//
// The accounting log (<spool>/accounting.log) has one tab-separated line per
// call attempt and received call: its columns are accounting.h's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "faxd/accounting.h"
#include "faxd/config.h"
#include "faxd/job_end_hook.h"
#include "faxd/job_queue.h"
#include "faxd/line_events.h"
#include "faxd/line_runner.h"
#include "faxd/log/log.h"
#include "faxd/line/network.h"
#include "faxd/inbox/page_pictures.h"
#include "faxd/render/render.h"
#include "faxd/render_pool.h"
#include "faxd/socket_server.h"
#include "faxwire/faxwire.h"
#include "platform/faxapi.h"

namespace tormalin::faxd {

class Service {
 public:
  Service(const Config& config, Log* log);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the network, prepares the spool, listens and starts the lines.
  bool Start(std::string* error);
  // Serves until `stop_fd` becomes readable (a signal arrived).
  void Run(int stop_fd);
  // Stops the renders and the lines, tells every client that the service
  // ended, closes.
  void Stop();

 private:
  // A request as a handler sees it; a handler returns its reply, or nothing
  // when it replies later through Reply (a submission, once rendered).
  struct Request {
    ClientRef client;
    const faxwire::Message& message;
  };
  using Reply = std::optional<faxwire::Message>;
  using Handler = Reply (Service::*)(const Request& request);
  static const std::pair<const char*, Handler> kRequests[];

  static void OnRequest(void* user, const ClientRef& client, const faxwire::Message& message);
  void SendReply(const Request& request, faxwire::Message reply);
  Reply OnSubmit(const Request& request);
  Reply OnAbort(const Request& request);
  Reply OnPause(const Request& request);
  Reply OnResume(const Request& request);
  Reply OnSetLine(const Request& request);
  Reply OnSubscribe(const Request& request);
  Reply OnPorts(const Request& request);
  Reply OnStatus(const Request& request);
  Reply OnJobs(const Request& request);
  Reply OnJob(const Request& request);
  Reply PauseOrResume(const Request& request, bool pause);
  void Rendered(const ClientRef& client, const std::string& request_id, const std::shared_ptr<Job>& job,
                const DocumentCheck& check);
  // Of copies of the jobs, taken under mutex_; asks the runner for the
  // status of the lines that send them, so callers do not hold mutex_.
  faxwire::Message JobList(const std::vector<Job>& jobs) const;

  // The runner's hooks (line_runner.h).
  static LineRunnerHooks RunnerHooks(Service* service);
  static std::shared_ptr<Job> TakeJob(void* user, uint32_t device_id, Clock::time_point* next_ready);
  static bool JobReady(void* user);
  static void AttemptEnded(void* user, uint32_t device_id, const std::shared_ptr<Job>& job, const CallResult& result,
                           const AttemptVerdict& verdict);
  static void JobEnded(void* user, const Job& job, const CallResult& result, const AttemptVerdict& verdict);
  static void CallEnded(void* user, const std::shared_ptr<Job>& job);
  static void LineEvent(void* user, uint32_t event_id, uint32_t device_id, uint32_t job_id,
                        const faxwire::Message& snapshot);
  static uint32_t NextJobId(void* user);
  static void CallReceived(void* user, uint32_t device_id, uint32_t receive_job, const ReceivedCall& call);

  // <spool>/tmp: the copies calls make of their documents; emptied at start.
  std::string TempFolder() const { return config_.spool_dir + "/tmp"; }
  // Only queues the event for each client: callers may hold mutex_.
  void Emit(uint32_t event_id, uint32_t device_id, uint32_t job_id, const faxwire::Message& snapshot);

  Config config_;
  Log* log_;
  const JobEndTarget job_end_;
  Network network_;
  render::Renderer renderer_;
  std::atomic<bool> renders_cancelled_{false};
  RenderPool* render_pool_ = nullptr;
  PagePictures pictures_;
  AccountingLog accounting_;
  SocketServer server_;
  LineRunner runner_;

  // Guards the queue and stopping_; never held while calling the runner.
  std::mutex mutex_;
  bool stopping_ = false;
  JobQueue queue_;
};

}  // namespace tormalin::faxd
