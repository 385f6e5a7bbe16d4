// The fax service: clients on a Unix-domain socket, a queue of jobs, and the
// lines that serve it.
//
// Jobs wait in submission order; each free line takes the first job that is
// not paused, not waiting for a retry and whose number no other line is
// calling (one call per destination at a time).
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
// FaxSetJobA JC_DELETE), FEI_MODEM_POWERED_OFF (its line was taken away; a
// device event, JobId 0xFFFFFFFF) or FEI_FAXSVC_ENDED (the service stopped).
// A busy attempt posts FEI_BUSY; when no busy retries remain, the job ends
// with FEI_NO_ANSWER. A no-answer attempt that will be retried posts nothing
// of its own. Device events carry JobId 0xFFFFFFFF: FEI_MODEM_POWERED_ON for
// each working line when a client subscribes and when a line comes back,
// FEI_MODEM_POWERED_OFF when one is taken away.
//
// The event that ends a job's attempt carries, beside the device's status, the
// line's own words for how the call ended (ResultTextKey below), such as the
// T.30 result "The call dropped prematurely".
//
// The accounting log (<spool>/accounting.log) has one tab-separated line per
// call attempt: UTC time, job, line, number, outcome, pages sent, line seconds,
// remote identifier, bit rate, ECM (1 or 0), and the result in words.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faxd/config.h"
#include "faxd/line.h"
#include "faxd/log.h"
#include "faxd/network.h"
#include "faxd/render/render.h"
#include "platform/faxapi.h"
#include "platform/linux/fax_wire.h"

namespace tormalin::faxd {

// Key of the result text in the status sent with a job's end event.
inline constexpr const char* ResultTextKey = "s.result";

// Digits, "+", space, "-", "(" and ")"; 1 to 40 characters with a digit among them.
bool ValidFaxNumber(std::string_view number);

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
  // Stops the lines, tells every client that the service ended, closes.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  struct Job {
    enum class State { Pending, Active };
    uint32_t id = 0;
    std::string number, recipient, tsid, sender, company, dept, billing, document_name, user;
    std::string spool_file;
    unsigned pages = 0;
    uint64_t size = 0;
    uint64_t submitted = 0;  // FILETIME
    State state = State::Pending;
    bool paused = false;
    bool retrying = false;
    unsigned busy_attempts = 0;
    unsigned no_answer_attempts = 0;
    Clock::time_point not_before{};
    std::shared_ptr<CallControl> control;
    uint32_t device_id = 0;
  };

  struct Line {
    uint32_t device_id = 0;
    std::string name;
    bool online = true;
    bool power_off_requested = false;
    uint32_t status = FPS_AVAILABLE;
    std::shared_ptr<Job> job;
    unsigned page = 0;
    uint64_t start_time = 0;
    std::string remote_id;
    std::thread thread;
  };

  struct Client {
    int fd = -1;
    std::mutex write_mutex;
    bool subscribed = false;  // guarded by clients_mutex_
    bool done = false;        // guarded by clients_mutex_
    std::thread thread;
  };

  struct HookContext {
    Service* service;
    Line* line;
    Job* job;
  };

  void AcceptClient();
  void ReapClients(bool all);
  void ServeClient(Client* client);
  faxwire::Message Handle(Client* client, const faxwire::Message& request, bool* replied);
  faxwire::Message Submit(const faxwire::Message& request, Client* client, bool* replied);
  faxwire::Message EndJobByRequest(uint32_t job_id);
  faxwire::Message SetLineOnline(uint32_t device_id, bool online);

  void LineLoop(Line* line);
  std::shared_ptr<Job> PickJob(Clock::time_point now, Clock::time_point* next_ready);
  void FinishAttempt(Line* line, const std::shared_ptr<Job>& job, const CallResult& result);
  static void OnDialing(void* user);
  static void OnPageStarted(void* user, unsigned page, unsigned total);

  // Callers hold mutex_.
  faxwire::Message LineSnapshot(const Line& line) const;
  faxwire::Message QueueSnapshot() const;
  Line* FindLine(uint32_t device_id);
  std::shared_ptr<Job> FindJob(uint32_t job_id);
  void RemoveJob(uint32_t job_id);

  // Callers hold neither mutex_ nor clients_mutex_.
  void Emit(uint32_t event_id, uint32_t device_id, uint32_t job_id, const faxwire::Message& snapshot);
  void Account(const Line& line, const Job& job, const CallResult& result);

  Config config_;
  Log* log_;
  Network network_;
  render::Renderer renderer_;
  int listen_fd_ = -1;

  std::mutex mutex_;
  std::condition_variable work_;
  bool stopping_ = false;
  uint32_t next_job_id_ = 1;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::set<std::string> numbers_in_call_;
  std::vector<std::unique_ptr<Line>> lines_;

  std::mutex clients_mutex_;
  std::list<std::unique_ptr<Client>> clients_;

  std::mutex accounting_mutex_;
  std::ofstream accounting_;
};

}  // namespace tormalin::faxd
