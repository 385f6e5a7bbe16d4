// The fax service: clients on a Unix-domain socket (socket_server.h), their
// requests (requests.cpp), a render pool for submitted documents
// (render_pool.h), the queue of jobs (job_queue.h) and the lines that serve
// it.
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
// The accounting log (<spool>/accounting.log) has one tab-separated line per
// call attempt and received call: UTC time, job, line, number (the caller's
// for a received call, "-" when none came), outcome (CallOutcomeName; for a
// received call from no fax machine, not-fax), pages sent, line seconds,
// remote identifier, bit rate, ECM (1 or 0), and the result in words with
// the attempt's fallback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faxd/config.h"
#include "faxd/job_queue.h"
#include "faxd/line.h"
#include "faxd/log.h"
#include "faxd/network.h"
#include "faxd/page_pictures.h"
#include "faxd/render/render.h"
#include "faxd/render_pool.h"
#include "faxd/socket_server.h"
#include "faxwire/faxwire.h"
#include "platform/faxapi.h"

namespace tormalin::faxd {

// The accounting log's outcome of a received call: CallOutcomeName, or
// "not-fax" for a caller that sent no fax (however the line ended it).
const char* ReceivedOutcome(CallOutcome outcome, bool not_fax);

// The service log's line for an answered call (receiving.cpp): what came
// from which fax machine, or, for a caller that sent no fax (a voice call,
// ReceivedCall::not_fax), that.
std::string ReceivedCallWords(uint32_t device_id, const ReceivedCall& call);

// An event as clients receive it: the device's status as of the event, with
// what happened, to which device and job, and when.
faxwire::Message EventMessage(uint32_t event_id, uint32_t device_id, uint32_t job_id,
                              const faxwire::Message& snapshot);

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
  struct Line {
    uint32_t device_id = 0;
    std::string name;
    void* kind_line = nullptr;  // the line's own record from its kind (LineLevelOps::line)
    bool online = true;
    bool failed = false;  // stopped working (a modem gone silent): checked every 30 s
    bool power_off_requested = false;
    uint32_t status = FPS_AVAILABLE;
    std::shared_ptr<Job> job;
    unsigned page = 0;
    uint64_t start_time = 0;
    std::string remote_id;
    // A call coming in: its receive job's id (0: none), the caller's number.
    uint32_t receive_job = 0;
    std::string caller_id;
    std::thread thread;
  };

  struct HookContext {
    Service* service;
    Line* line;
    Job* job;
  };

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

  void LineLoop(Line* line);
  void Send(Line* line, const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock);
  // <spool>/tmp: the copies calls make of their documents; emptied at start.
  std::string TempFolder() const { return config_.spool_dir + "/tmp"; }
  // Receiving (receiving.cpp): an idle line of a kind that takes calls.
  bool TakesCalls() const { return config_.line_kind.ops && config_.line_kind.ops->answer; }
  AnswerRequest AnswerRequestFor(const Line& line);
  void Watch(Line* line);
  void FinishReceive(Line* line, const ReceivedCall& call);
  void PowerOffFailedLine(Line* line, const std::string& why);
  void CheckFailedLine(Line* line, std::unique_lock<std::mutex>& lock);
  void ReceiveEvent(Line* line, uint32_t status, uint32_t event_id, const unsigned* page);
  static void OnRinging(void* user);
  static void OnAnswered(void* user);
  static void OnReceiving(void* user, unsigned page);
  void EmitLineEvent(Line* line, uint32_t event_id, uint32_t job_id);
  void FinishAttempt(Line* line, const std::shared_ptr<Job>& job, const CallResult& result);
  static void OnDialing(void* user);
  static void OnPageStarted(void* user, unsigned page, unsigned total);

  // Callers hold mutex_.
  faxwire::Message LineSnapshot(const Line& line) const;
  faxwire::Message QueueSnapshot() const;
  faxwire::Message JobList(const std::vector<const Job*>& jobs) const;
  Line* FindLine(uint32_t device_id);

  // Only queues the event for each client: callers may hold mutex_.
  void Emit(uint32_t event_id, uint32_t device_id, uint32_t job_id, const faxwire::Message& snapshot);
  void Account(const Line& line, const Job& job, const CallResult& result);
  void AccountLine(uint32_t job_id, const Line& line, const std::string& number, const char* outcome, unsigned pages,
                   double line_seconds, const std::string& remote_id, unsigned bit_rate, bool ecm,
                   const std::string& text);

  Config config_;
  Log* log_;
  Network network_;
  render::Renderer renderer_;
  std::atomic<bool> renders_cancelled_{false};
  RenderPool* render_pool_ = nullptr;
  LineKindLines kind_lines_;  // the kind's resources (its modems' locks, the SIP stack)
  PagePictures pictures_;
  SocketServer server_;

  std::mutex mutex_;
  std::condition_variable work_;
  bool stopping_ = false;
  JobQueue queue_;
  std::vector<std::unique_ptr<Line>> lines_;

  std::mutex accounting_mutex_;
  std::ofstream accounting_;
};

}  // namespace tormalin::faxd
