// The fax client API against a real tormalin-faxd on the scripted line.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "faxwire/faxwire.h"
#include "platform/faxapi.h"
#include "platform/testing.h"
#include "tests/faxd/faxd_harness.h"

namespace tormalin::faxd_test {
namespace {

// Drives the fax client calls end to end: the tests start the service on a scripted network,
// submit documents through a client and compare the events that come back with the job log, the
// accounting log and the service's own log. The number dialled picks the far end's behaviour, so
// this table and the numbers used in the tests must agree. The fixture writes the table and a
// two-page document into a temporary folder before a test body starts the service, which keeps its
// spool and socket in the same folder. Two small subscribers speak to the socket directly where
// the client API is not enough.
const char* const kNetwork =
    "# test network\n"
    "5550100   answer\n"
    "5550101   busy\n"
    "5550102   no-answer\n"
    "5550103   hangup-after 1   # after the first page\n"
    "5550104   not-fax\n"
    "5550105   refuse\n"
    "5550106   no-dial-tone\n"
    "5550107   drops-with-ecm      # drops in page 1 unless ECM is off\n"
    "5550108   trains-at-most 4800\n"
    "5550109   outage              # the network cannot take the call\n"
    "5550110   trains-at-most 2400\n"
    "555*      answer\n";

// Stands for c/docs/two.tif below the test folder, which SetUp writes with two pages. The two
// FEI_SENDING events of a full call and the page counts of 2 in the logs rest on that.
const char* const kTwoPages = "C:\\docs\\two.tif";

class FaxdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(folder.path() + "/network", kNetwork);
    WriteTiff(folder.path() + "/c/docs/two.tif", 2);
  }
  // Puts the network table in front of a test's own options, so a service started through this
  // helper gets the scripted numbers.
  std::vector<std::string> Options(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--network", folder.path() + "/network"});
    return extra;
  }
  // FormatMessageA allocates the text itself and stores its address through the cast pointer, so
  // the text is copied and then released with LocalFree. When there is no text for the code the
  // pointer stays null and the result is empty, which a caller can test for.
  std::string FormatText(DWORD code) {
    LPSTR text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0x400,
                   reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string copy = text ? text : "";
    LocalFree(text);
    return copy;
  }
  // The job log's lines, each split into its fields.
  std::vector<std::vector<std::string>> JobLog() {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(ReadFile(folder.path() + "/spool/jobs.log"));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream split(line);
      // Empty fields between two tabs are kept, but getline yields nothing after a final tab. A
      // line of twelve columns therefore gives twelve fields only when its last column has text.
      for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
      lines.push_back(fields);
    }
    return lines;
  }
  // Finds the first line of twelve fields whose second one is the job id. A job without such a
  // line fails the test but still yields twelve empty strings, so callers can index the result, up
  // to [11], without a check.
  std::vector<std::string> JobLogOf(DWORD job) {
    for (auto& fields : JobLog())
      if (fields.size() == 12 && fields[1] == std::to_string(job)) return fields;
    ADD_FAILURE() << "job " << job << " is not in the job log";
    return std::vector<std::string>(12);
  }
  std::vector<std::string> AccountingLines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(folder.path() + "/spool/accounting.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // As a fixture member it outlives the locals of a test body: the service and its clients are
  // destroyed before the folder they work in.
  TempFolder folder;
};

TEST(FaxClientWithoutService, ConnectFailsWithTheCodeAndItsText) {
  TempFolder folder;
  // The path lies in a folder made just now, so nobody can be listening there and the connect has
  // to fail. The null check below also makes sure that no handle is handed out along with the
  // error.
  setenv("TORMALIN_FAXD_SOCKET", (folder.path() + "/nobody.sock").c_str(), 1);
  HANDLE server = nullptr;
  EXPECT_FALSE(FaxConnectFaxServerA(nullptr, &server));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(server, nullptr);
}

TEST_F(FaxdTest, EachFarEndGivesItsEventsAndEveryJobEndsOnce) {
  FaxService service(folder, Options());
  FaxClient client;
  struct Case {
    const char* number;
    std::vector<DWORD> events;
    DWORD end_status;
    const char* end;  // in the job log
  };
  // The numbers are punctuated in several ways on purpose: (555) 0103 must find the row 5550103,
  // yet the status must show the number as it was submitted. 7770000 matches no row, not even
  // 555*, and so counts as not in service. For the busy number FEI_BUSY does not end the job;
  // FEI_NO_ANSWER does, with a status that still says FPS_BUSY.
  const std::vector<Case> cases = {
      {"5550100", {FEI_JOB_QUEUED, FEI_DIALING, FEI_SENDING, FEI_SENDING, FEI_COMPLETED}, 0, "sent"},
      {"555-0101", {FEI_JOB_QUEUED, FEI_DIALING, FEI_BUSY, FEI_NO_ANSWER}, FPS_BUSY, "busy"},
      {"5550102", {FEI_JOB_QUEUED, FEI_DIALING, FEI_NO_ANSWER}, FPS_NO_ANSWER, "no-answer"},
      // A far end that hangs up between pages does so on purpose: no retry.
      {"(555) 0103", {FEI_JOB_QUEUED, FEI_DIALING, FEI_SENDING, FEI_DISCONNECTED}, FPS_DISCONNECTED, "cut-off"},
      {"5550104", {FEI_JOB_QUEUED, FEI_DIALING, FEI_NO_ANSWER}, FPS_NO_ANSWER, "not-fax"},
      {"5550105", {FEI_JOB_QUEUED, FEI_DIALING, FEI_FATAL_ERROR}, FPS_FATAL_ERROR, "refused"},
      {"5550106", {FEI_JOB_QUEUED, FEI_NO_DIAL_TONE}, FPS_NO_DIAL_TONE, "no-dial-tone"},
      {"7770000", {FEI_JOB_QUEUED, FEI_DIALING, FEI_BAD_ADDRESS}, FPS_BAD_ADDRESS, "not-in-service"},
  };
  // Submitted while the first calls run and their events are read, as the
  // extension reads them: each status read follows its event at once.
  std::map<DWORD, const Case*> by_job;
  std::thread submitter([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::string copy = "job" + std::to_string(i) + ".tif";
      std::filesystem::copy_file(folder.path() + "/c/docs/two.tif", folder.path() + "/c/docs/" + copy);
      // Only this thread touches the map until it is joined, so no lock is needed. A failed
      // submission returns id 0 and leaves a key 0, which the main thread looks for afterwards.
      by_job[client.Send("C:\\docs\\" + copy, cases[i].number)] = &cases[i];
      // The service works from its own copy.
      std::filesystem::remove(folder.path() + "/c/docs/" + copy);
    }
  });

  std::map<DWORD, std::vector<SeenEvent>> seen;
  std::vector<SeenEvent> all;
  std::size_t ended = 0;
  SeenEvent event;
  // Ends when each case has had its terminal event, or when Next gives up; the count check after
  // the join then reports what is missing. Events without a job are kept in the full list only,
  // for the idle count further down.
  while (ended < cases.size() && client.Next(&event)) {
    all.push_back(event);
    if (event.job == NoFaxJob) continue;
    seen[event.job].push_back(event);
    if (IsTerminal(event.event)) ++ended;
  }
  // The join makes the submitter's map entries visible here. It also has to come before the first
  // ASSERT, because a failed ASSERT leaves the body and destroying a thread that is still joinable
  // ends the whole process.
  submitter.join();
  ASSERT_EQ(by_job.count(0), 0u) << "a submission failed";
  ASSERT_EQ(ended, cases.size());
  for (auto& [job, c] : by_job) {
    SCOPED_TRACE(c->number);
    const auto& events = seen[job];
    EXPECT_EQ(EventIds(events), c->events);
    unsigned page = 0;
    for (const SeenEvent& e : events) {
      // FEI_COMPLETED is the one event allowed to come without a readable status; any other
      // without one stops the test.
      ASSERT_TRUE(e.has_status || e.event == FEI_COMPLETED) << e.event;
      if (!e.has_status) continue;
      if (e.event == FEI_JOB_QUEUED) {
        EXPECT_EQ(e.device, 0u);
        continue;
      }
      EXPECT_TRUE(e.device == 1 || e.device == 2);
      EXPECT_EQ(e.phone, c->number);
      EXPECT_EQ(e.pages, 2u);
      if (e.event == FEI_DIALING) { EXPECT_EQ(e.status, static_cast<DWORD>(FPS_DIALING)); }
      if (e.event == FEI_SENDING) {
        // Pages must count up from 1 without gaps: 1 and 2 for the far end that answers, only 1
        // for the one that hangs up after the first page.
        EXPECT_EQ(e.page, ++page);
        EXPECT_EQ(e.status, static_cast<DWORD>(FPS_SENDING));
      }
      if (IsTerminal(e.event)) { EXPECT_EQ(e.status, c->end_status); }
    }
    EXPECT_EQ(JobLogOf(job)[2], c->end);
  }
  // The line of each finished job reports itself idle afterwards.
  SeenEvent idle;
  std::size_t idles = 0;
  // Some lines went idle while other jobs were still running, and those events were already read
  // above. They are counted first, and only the remainder is waited for.
  for (auto& e : all) idles += e.event == FEI_IDLE;
  while (idles < cases.size() && client.Next(&idle, 2000)) idles += idle.event == FEI_IDLE;
  EXPECT_EQ(idles, cases.size());

  // The accounting log has a line for each call, not for each job. Equal counts therefore show
  // that no job was called a second time, the one cut off between pages included.
  auto lines = AccountingLines();
  ASSERT_EQ(lines.size(), cases.size());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("\t5550100\tcompleted\t2\t") != std::string::npos; }),
            1);
  bool stored = false;
  // The answering far end files what it received under its own number in the spool's inbox. A
  // missing folder makes the iterator throw, which fails the test as well.
  for (auto& entry : std::filesystem::directory_iterator(service.Spool() + "/inbox/5550100"))
    stored = stored || entry.path().extension() == ".tif";
  EXPECT_TRUE(stored);
}

TEST_F(FaxdTest, BusyRetriesRunOutIntoNoAnswer) {
  // Two retries make three calls in all, so three pairs of FEI_DIALING and FEI_BUSY are expected
  // but only one FEI_JOB_QUEUED and one closing FEI_NO_ANSWER. The accounting log gets three lines
  // to match.
  FaxService service(folder, Options({"--busy-retries", "2", "--busy-retry-delay", "5"}));
  FaxClient client;
  DWORD job = client.Send(kTwoPages, "5550101");
  ASSERT_NE(job, 0u);
  EXPECT_EQ(EventIds(client.UntilEnd(job)),
            (std::vector<DWORD>{FEI_JOB_QUEUED, FEI_DIALING, FEI_BUSY, FEI_DIALING, FEI_BUSY, FEI_DIALING, FEI_BUSY,
                                FEI_NO_ANSWER}));
  auto lines = AccountingLines();
  EXPECT_EQ(lines.size(), 3u);
  for (auto& line : lines) EXPECT_NE(line.find("\t5550101\tbusy\t0\t"), std::string::npos) << line;
}

// A plain subscriber on the socket: sees the status words of each event,
// which the client API does not show.
class WireSubscriber {
 public:
  explicit WireSubscriber(const std::string& socket_path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte less than the array is copied, so the path stays
    // terminated; copy does not add a terminator itself.
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Limits each receive to 30 seconds, so that a missing event makes ReadMessage fail instead of
    // blocking the test for good.
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    faxwire::Message subscribe(faxwire::op::Subscribe);
    subscribe.SetNumber(faxwire::key::Request, 1);
    EXPECT_TRUE(faxwire::WriteMessage(fd_, subscribe));
  }
  ~WireSubscriber() { close(fd_); }
  WireSubscriber(const WireSubscriber&) = delete;
  WireSubscriber& operator=(const WireSubscriber&) = delete;
  // The result words of `job`'s event `event_id`; "?" when it does not
  // come within 30 s of the last message.
  std::string ResultTextOf(DWORD job, DWORD event_id) {
    faxwire::Message m;
    // Messages that do not match are read and dropped, among them any reply to the subscription,
    // which the constructor does not wait for. Ask for events in the order they come: one that has
    // been passed over cannot be found later.
    while (faxwire::ReadMessage(fd_, &m)) {
      if (m.Op() == faxwire::op::Event && m.Number32(faxwire::key::Job) == job &&
          m.Number32(faxwire::key::Event) == event_id)
        return m.Get(faxwire::status_key::ResultText);
    }
    return "?";
  }

 private:
  int fd_ = -1;
};

// A far end with which the call drops in page 1 while ECM is on: the retry
// sends the whole document again with ECM off, and says so.
TEST_F(FaxdTest, ACallDroppedInAPageIsSentOnTheRetryWithEcmOff) {
  FaxService service(folder, Options({"--fallback-retry-delay", "5"}));
  // Subscribed before the job is sent so that none of its events is missed. They wait in the
  // socket while the client below reads the job to its end.
  WireSubscriber wire(folder.path() + "/faxd.sock");
  FaxClient client;
  DWORD job = client.Send(kTwoPages, "5550107");
  ASSERT_NE(job, 0u);
  std::vector<SeenEvent> events = client.UntilEnd(job);
  // The first call starts page 1 and drops, which gives no terminal event; the second dials again
  // and sends both pages. That makes three FEI_SENDING events and a single end.
  EXPECT_EQ(EventIds(events), (std::vector<DWORD>{FEI_JOB_QUEUED, FEI_DIALING, FEI_SENDING, FEI_DIALING, FEI_SENDING,
                                                  FEI_SENDING, FEI_COMPLETED}));
  // The retry counts its pages from the first again.
  std::vector<DWORD> pages;
  for (const SeenEvent& e : events)
    if (e.event == FEI_SENDING) pages.push_back(e.page);
  EXPECT_EQ(pages, (std::vector<DWORD>{1, 1, 2}));
  EXPECT_EQ(wire.ResultTextOf(job, FEI_COMPLETED), "sent (fallback: ECM off)");

  std::vector<std::string> end = JobLogOf(job);
  EXPECT_EQ(end[2], "sent");
  // Counts the pages of the call that went through. The page begun in the dropped call does not
  // add to it, and that call's accounting line says 0 pages.
  EXPECT_EQ(end[5], "2");
  EXPECT_EQ(end[11], "sent (fallback: ECM off)");
  auto lines = AccountingLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\t5550107\tdisconnected\t0\t"), std::string::npos) << lines[0];
  // The bit rate is followed by the ECM flag and the text. Between the two lines the rate stays at
  // 14400 and only the flag goes from 1 to 0, so the retry changed nothing but ECM.
  EXPECT_NE(lines[0].find("\t14400\t1\tthe call dropped in page 1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\t5550107\tcompleted\t2\t"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\t14400\t0\tsent (fallback: ECM off)"), std::string::npos) << lines[1];
  EXPECT_NE(ReadFile(folder.path() + "/faxd.log").find("the call dropped in a page; called again in 5 s with ECM off"),
            std::string::npos);
}

// Training that fails above a rate: each retry one modem family slower, until
// the fax trains or the retries are spent.
TEST_F(FaxdTest, FailedTrainingStepsDownAModemFamilyPerRetry) {
  // Three retries give four calls. The first runs without a fallback, the second only turns ECM
  // off, the third also goes down to V.29 at 9600 and the fourth to V.27ter at 4800. A far end
  // limited to 4800 trains on the fourth call; one limited to 2400 never does.
  FaxService service(folder, Options({"--fallback-retries", "3", "--fallback-retry-delay", "5"}));
  FaxClient client;
  DWORD trains = client.Send(kTwoPages, "5550108");
  DWORD never = client.Send(kTwoPages, "5550110");
  ASSERT_NE(trains, 0u);
  ASSERT_NE(never, 0u);
  std::map<DWORD, std::vector<DWORD>> seen;
  SeenEvent e;
  // Both jobs are under way together and their events arrive mixed, so one loop sorts them by job
  // id. It stops after two terminal events, or earlier if Next gives up.
  for (int ended = 0; ended < 2 && client.Next(&e);) {
    seen[e.job].push_back(e.event);
    ended += (e.job == trains || e.job == never) && IsTerminal(e.event);
  }
  EXPECT_EQ(seen[trains], (std::vector<DWORD>{FEI_JOB_QUEUED, FEI_DIALING, FEI_DIALING, FEI_DIALING, FEI_DIALING,
                                              FEI_SENDING, FEI_SENDING, FEI_COMPLETED}));
  // Failed training stays silent while retries are left: only the repeated FEI_DIALING shows it.
  // FEI_FATAL_ERROR comes once, after the fourth call.
  EXPECT_EQ(seen[never], (std::vector<DWORD>{FEI_JOB_QUEUED, FEI_DIALING, FEI_DIALING, FEI_DIALING, FEI_DIALING,
                                             FEI_FATAL_ERROR}));

  EXPECT_EQ(JobLogOf(trains)[2], "sent");
  EXPECT_EQ(JobLogOf(trains)[11], "sent (fallback: ECM off, V.27ter 4800)");
  EXPECT_EQ(JobLogOf(never)[2], "refused");
  EXPECT_EQ(JobLogOf(never)[11], "Failed to train with any of the compatible modems (fallback: ECM off, V.27ter 4800)");
  std::vector<std::string> attempts;
  // The lines of both jobs are mixed in the log. Picking them by number keeps the order in which
  // this job's calls were written, so the index below is the number of the attempt less one.
  for (const std::string& line : AccountingLines())
    if (line.find("\t5550108\t") != std::string::npos) attempts.push_back(line);
  ASSERT_EQ(attempts.size(), 4u);
  EXPECT_NE(attempts[0].find("\tfatal-error\t0\t"), std::string::npos) << attempts[0];
  EXPECT_NE(attempts[1].find("(fallback: ECM off)"), std::string::npos) << attempts[1];
  EXPECT_NE(attempts[2].find("(fallback: ECM off, V.29 9600)"), std::string::npos) << attempts[2];
  EXPECT_NE(attempts[3].find("\tcompleted\t2\t"), std::string::npos) << attempts[3];
  EXPECT_NE(attempts[3].find("\t4800\t0\tsent (fallback: ECM off, V.27ter 4800)"), std::string::npos) << attempts[3];
}

// A network that cannot take the call now is tried again, and the job ends
// as a line that could not call out, not as a far end that refused.
TEST_F(FaxdTest, ANetworkOutageIsRetriedThenEndsAsADeadLine) {
  // One call and two retries give three FEI_DIALING events and three accounting lines, but a
  // single FEI_FATAL_ERROR at the end.
  FaxService service(folder, Options({"--outage-retries", "2", "--outage-retry-delay", "5"}));
  FaxClient client;
  DWORD job = client.Send(kTwoPages, "5550109");
  ASSERT_NE(job, 0u);
  EXPECT_EQ(EventIds(client.UntilEnd(job)),
            (std::vector<DWORD>{FEI_JOB_QUEUED, FEI_DIALING, FEI_DIALING, FEI_DIALING, FEI_FATAL_ERROR}));
  auto lines = AccountingLines();
  EXPECT_EQ(lines.size(), 3u);
  for (auto& line : lines) EXPECT_NE(line.find("\t5550109\tfatal-error\t0\t"), std::string::npos) << line;
  // The two logs word this differently: each call is accounted as fatal-error, while the job ends
  // as no-dial-tone. A far end that refuses, such as 5550105, ends its job as refused instead.
  EXPECT_EQ(JobLogOf(job)[2], "no-dial-tone");
  EXPECT_EQ(JobLogOf(job)[11], "the network could not take the call");
}

// The parameter is the number of jobs. Two jobs go to two different numbers; twenty are shared out
// as 7, 7 and 6 over three numbers, so calls to the same number have to wait for each other.
class ManyJobs : public FaxdTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManyJobs, KeepTheirOwnEventsAndOneCallPerNumber) {
  const int count = GetParam();
  FaxService service(folder, Options());
  FaxClient watcher;
  // Submitters share one server handle from several threads.
  FaxClient submitter;
  std::vector<std::string> numbers = {"5552000", "5552001", "5552002"};
  std::vector<DWORD> jobs(static_cast<std::size_t>(count));
  // Calls start while jobs are still being submitted (each document is
  // prepared at submission): the watcher reads meanwhile, as the extension
  // would, so that each status read follows its event at once.
  std::vector<std::thread> threads;
  // Thread t takes the jobs t, t + 4, t + 8 and so on; of twenty, thread 1 has 1, 5, 9, 13 and 17.
  // The vector has its full size beforehand and no two threads share an element, so they write
  // without a lock. With two jobs the last two threads have nothing to do.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < count; i += 4)
        jobs[static_cast<std::size_t>(i)] =
            submitter.Send(kTwoPages, numbers[static_cast<std::size_t>(i) % numbers.size()].c_str());
    });
  }
  std::vector<SeenEvent> job_events;
  int ended = 0;
  SeenEvent e;
  while (ended < count && watcher.Next(&e)) {
    if (e.job == NoFaxJob) continue;
    job_events.push_back(e);
    if (IsTerminal(e.event)) ++ended;
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(ended, count);
  std::map<DWORD, std::string> number_of;
  for (int i = 0; i < count; ++i) {
    ASSERT_NE(jobs[static_cast<std::size_t>(i)], 0u);
    // If an id were given out twice, the later entry would replace the earlier one and the map
    // would end up smaller than the number of jobs.
    number_of[jobs[static_cast<std::size_t>(i)]] = numbers[static_cast<std::size_t>(i) % numbers.size()];
  }
  ASSERT_EQ(number_of.size(), static_cast<std::size_t>(count)) << "job ids are unique";

  // The client hands each line's events over in order, but may hand one
  // line's end over after another line's start: the service's time stamps
  // give the order the calls had.
  std::stable_sort(job_events.begin(), job_events.end(),
                   [](const SeenEvent& a, const SeenEvent& b) { return a.time < b.time; });
  std::map<DWORD, std::vector<SeenEvent>> seen;
  std::map<std::string, DWORD> calling;  // number -> job in a call
  std::set<DWORD> busy_devices;
  for (const SeenEvent& event : job_events) {
    ASSERT_TRUE(number_of.count(event.job)) << "unknown job " << event.job;
    seen[event.job].push_back(event);
    const std::string& number = number_of[event.job];
    // Replays the calls in time order: dialing claims the number and the line, a terminal event
    // releases both. A claim on something still held means that two calls overlapped. No more than
    // two lines may be held, the number the service has without a --lines option.
    if (event.event == FEI_DIALING) {
      EXPECT_EQ(calling.count(number), 0u) << "two calls to " << number;
      calling[number] = event.job;
      EXPECT_TRUE(busy_devices.insert(event.device).second) << "device " << event.device << " already in a call";
      EXPECT_LE(busy_devices.size(), 2u);
    }
    if (IsTerminal(event.event)) {
      calling.erase(number);
      // The terminal event has to name the line its call used. With another device the line would
      // stay claimed here and the next call on it would be reported as an overlap.
      busy_devices.erase(event.device);
    }
  }
  for (auto& [job, events] : seen) {
    SCOPED_TRACE(job);
    EXPECT_EQ(EventIds(events),
              (std::vector<DWORD>{FEI_JOB_QUEUED, FEI_DIALING, FEI_SENDING, FEI_SENDING, FEI_COMPLETED}));
    EXPECT_EQ(events[2].page, 1u);
    EXPECT_EQ(events[3].page, 2u);
    EXPECT_EQ(events[1].phone, number_of[job]);
  }
}

INSTANTIATE_TEST_SUITE_P(OnTwoLines, ManyJobs, ::testing::Values(2, 20));

TEST_F(FaxdTest, AbortEndsJobsInACallAndInTheQueue) {
  // With a single line the second job has to stay in the queue while the first is in its call,
  // which gives one job in each state to abort.
  FaxService service(folder, Options({"--lines", "1", "--speed", "100"}));
  FaxClient client;
  DWORD calling = client.Send(kTwoPages, "5550102");
  DWORD waiting = client.Send(kTwoPages, "5550100");
  ASSERT_NE(calling, 0u);
  ASSERT_NE(waiting, 0u);
  SeenEvent e;
  std::vector<SeenEvent> events;
  // Reads no further than the first dialing event, so the listing and the aborts below happen
  // while that call is running. The events read so far are kept, since later checks may need them.
  while (client.Next(&e)) {
    events.push_back(e);
    if (e.event == FEI_DIALING) break;
  }
  ASSERT_EQ(e.job, calling);

  PFAX_JOB_ENTRYA entries = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(FaxEnumJobsA(client.server(), &entries, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].JobId, calling);
  EXPECT_EQ(entries[0].QueueStatus, static_cast<DWORD>(JS_INPROGRESS));
  EXPECT_EQ(entries[1].JobId, waiting);
  EXPECT_EQ(entries[1].QueueStatus, static_cast<DWORD>(JS_PENDING));
  EXPECT_STREQ(entries[1].RecipientNumber, "5550100");
  EXPECT_EQ(entries[1].PageCount, 2u);
  FaxFreeBuffer(entries);

  // The waiting job goes first. If the call were aborted first, the line would be free and could
  // start on the waiting job before its deletion arrived. The two calls take different routes, but
  // both jobs must end with FEI_ABORTING.
  ASSERT_TRUE(FaxSetJobA(client.server(), waiting, JC_DELETE, nullptr));
  ASSERT_TRUE(FaxAbort(client.server(), calling));
  std::vector<SeenEvent> others;
  auto first = client.UntilEnd(calling, &others);
  EXPECT_EQ(first.back().event, static_cast<DWORD>(FEI_ABORTING));
  bool waiting_aborted = false;
  // The waiting job's end may have been read before the other job's, or among the events set aside
  // while waiting for that one. Both lists are searched before waiting again, because an event
  // already taken out of the queue will not come a second time.
  for (auto& o : events) waiting_aborted |= o.job == waiting && o.event == FEI_ABORTING;
  for (auto& o : others) waiting_aborted |= o.job == waiting && o.event == FEI_ABORTING;
  if (!waiting_aborted) waiting_aborted = client.UntilEnd(waiting).back().event == FEI_ABORTING;
  EXPECT_TRUE(waiting_aborted);

  // A job that has ended is unknown to the service: aborting it again is an invalid parameter,
  // fetching it fails, and the list comes back empty but still as a successful call.
  EXPECT_FALSE(FaxAbort(client.server(), calling));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  PFAX_JOB_ENTRYA entry = nullptr;
  EXPECT_FALSE(FaxGetJobA(client.server(), waiting, &entry));
  ASSERT_TRUE(FaxEnumJobsA(client.server(), &entries, &count));
  EXPECT_EQ(count, 0u);
  FaxFreeBuffer(entries);
}

// After FEI_FAXSVC_ENDED nothing more arrives.
void ExpectEndedOnce(FaxClient& client, const std::set<DWORD>& jobs) {
  SeenEvent e;
  int ended = 0;
  while (client.Next(&e, 5000)) {
    if (e.event == FEI_FAXSVC_ENDED) {
      ++ended;
      EXPECT_EQ(e.job, NoFaxJob);
      break;
    }
    // Jobs cut short by the end of the service get no terminal event of their own; the service's
    // end stands for them all. Callers must therefore pass only jobs that cannot finish before the
    // stop.
    if (jobs.count(e.job)) { EXPECT_FALSE(IsTerminal(e.event)) << "job " << e.job << " ended with " << e.event; }
  }
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(client.Next(&e, 200)) << "event " << e.event << " after the service ended";
}

// A client that subscribes and then reads nothing.
class SilentSubscriber {
 public:
  explicit SilentSubscriber(const std::string& socket_path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    faxwire::Message subscribe(faxwire::op::Subscribe);
    subscribe.SetNumber(faxwire::key::Request, 1);
    EXPECT_TRUE(faxwire::WriteMessage(fd_, subscribe));
  }
  ~SilentSubscriber() { close(fd_); }
  // Reads what the service had sent before it hung up; false if it never did.
  bool DrainsToTheEnd() {
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[65536];
    while (true) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // Zero means that the service closed its side and everything it sent before has been read. A
      // negative result covers errors and the 10 second limit, which is what a connection kept
      // open in silence runs into.
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

 private:
  int fd_ = -1;
};

TEST_F(FaxdTest, AClientThatStopsReadingIsDroppedAndStallsNoLine) {
  FaxService service(folder, Options({"--lines", "8", "--client-backlog", "16"}));
  SilentSubscriber stuck(folder.path() + "/faxd.sock");
  FaxClient client;
  // Enough events to fill the socket's buffer and the backlog many times.
  constexpr int kJobs = 160;
  std::set<DWORD> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.insert(client.Send(kTwoPages, ("555" + std::to_string(3000 + i)).c_str()));
  ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kJobs));
  std::set<DWORD> completed;
  SeenEvent e;
  while (completed.size() < jobs.size() && client.Next(&e)) {
    if (IsTerminal(e.event)) {
      EXPECT_EQ(e.event, static_cast<DWORD>(FEI_COMPLETED)) << "job " << e.job;
      completed.insert(e.job);
    }
  }
  // Comparing the sets shows that the jobs submitted are exactly those completed: the silent
  // client cost the reading one neither a job nor an end event.
  EXPECT_EQ(completed, jobs);
  EXPECT_TRUE(stuck.DrainsToTheEnd()) << "the service kept the silent client";
  EXPECT_NE(ReadFile(folder.path() + "/faxd.log").find("stopped reading"), std::string::npos);
}

// Any number of requests in flight on one connection: a document that never
// finishes rendering holds up neither other requests nor other submissions.
TEST_F(FaxdTest, RequestsOnOneConnectionDoNotWaitForASlowRender) {
  // This PostScript program never ends, so its submission cannot return by itself and keeps one
  // render worker busy for the rest of the test.
  WriteFile(folder.path() + "/c/docs/loop.ps", "%!PS\n{ } loop\n");
  // Both submissions are one client's (untagged): its share is both workers.
  FaxService service(folder, Options({"--render-workers", "2", "--render-share", "2", "--render-timeout", "600"}));
  FaxClient client;
  // Read by the main thread while the other one runs, hence atomic. The error code is a plain
  // variable, but it is written before this flag is set, and the main thread reads it only once
  // the flag is true or the thread is joined.
  std::atomic<bool> loop_returned{false};
  DWORD loop_error = 0;
  std::thread loop([&] {
    client.Send("C:\\docs\\loop.ps", "5550100", &loop_error);
    loop_returned = true;
  });
  // Each render works in a folder of its own below <spool>/render.
  auto rendering = [&] {
    // On an error is_empty returns false and sets ec, so without the second condition a missing
    // folder would count as a render in progress. The order matters, as ec is filled in by the
    // first operand.
    std::error_code ec;
    return !std::filesystem::is_empty(folder.path() + "/spool/render", ec) && !ec;
  };
  // Waits up to 10 seconds, 1000 times 10 ms. Going on before the render has started would prove
  // nothing about requests made during it.
  for (int i = 0; i < 1000 && !rendering(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(rendering());
  PFAX_PORT_INFOA ports = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(FaxEnumPortsA(client.server(), &ports, &count));
  FaxFreeBuffer(ports);
  DWORD job = client.Send(kTwoPages, "5550101");
  EXPECT_NE(job, 0u);
  // Both requests above were answered on the same connection; this makes sure that the endless
  // document was still being rendered at that time, not finished or given up.
  EXPECT_FALSE(loop_returned) << "error " << loop_error;
  // Stopping the service is what releases the submission, which must then return an error. Without
  // it the join would have to wait for the render's own time limit.
  service.Signal(SIGTERM);
  loop.join();
  EXPECT_NE(loop_error, 0u);
}

TEST_F(FaxdTest, DocumentsOfJobsFromBeforeTheStartAreRemoved) {
  // The leftovers are laid out before the service starts. It must have cleared them by the time
  // the constructor below returns, since the folders are checked straight away.
  std::filesystem::create_directories(folder.path() + "/spool/jobs");
  std::filesystem::create_directories(folder.path() + "/spool/render/left-by-a-crash");
  WriteTiff(folder.path() + "/spool/jobs/17.tif", 1);
  WriteFile(folder.path() + "/spool/render/left-by-a-crash/out.tif", "x");
  FaxService service(folder, Options());
  EXPECT_TRUE(std::filesystem::is_empty(folder.path() + "/spool/jobs"));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path() + "/spool/render"));
  // Only the document below jobs is counted; the abandoned render folder goes too but does not add
  // to the number.
  EXPECT_NE(ReadFile(folder.path() + "/faxd.log").find("removed 1 document(s)"), std::string::npos);
  FaxClient client;
  DWORD job = client.Send(kTwoPages, "5550100");
  EXPECT_EQ(client.UntilEnd(job).back().event, static_cast<DWORD>(FEI_COMPLETED));
}

TEST_F(FaxdTest, StoppedServiceTellsEveryClientOnce) {
  FaxService service(folder, Options({"--speed", "10"}));
  FaxClient first, second;
  std::set<DWORD> jobs;
  for (const char* number : {"5550100", "5550100", "5552000"}) jobs.insert(first.Send(kTwoPages, number));
  ASSERT_EQ(jobs.size(), 3u);
  service.Signal(SIGTERM);
  // The process has already exited when the clients are read, so the notice must reach them from
  // what was sent before. SIGTERM counts as an orderly stop and gives exit status 0.
  EXPECT_TRUE(WIFEXITED(service.ExitStatus()) && WEXITSTATUS(service.ExitStatus()) == 0);
  ExpectEndedOnce(first, jobs);
  ExpectEndedOnce(second, jobs);
  DWORD error = 0;
  // Once the service is gone a submission must fail at once with id 0 and the same code as a
  // connect without a service.
  EXPECT_EQ(first.Send(kTwoPages, "5550100", &error), 0u);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_READY));
}

TEST_F(FaxdTest, KilledServiceStillEndsTheQueue) {
  FaxService service(folder, Options({"--speed", "10"}));
  FaxClient client;
  DWORD job = client.Send(kTwoPages, "5550100");
  ASSERT_NE(job, 0u);
  // SIGKILL cannot be caught, so the service has no chance to announce its end. The client side
  // has to produce FEI_FAXSVC_ENDED itself when the connection is lost.
  service.Signal(SIGKILL);
  ExpectEndedOnce(client, {job});
}

TEST_F(FaxdTest, SubmissionsAreCheckedBeforeTheyQueue) {
  FaxService service(folder, Options());
  FaxClient client;
  WriteFile(folder.path() + "/c/docs/doc.pdf", "%PDF-1.4\n%\xE2\xE3\n");
  WriteTiff(folder.path() + "/c/docs/grey.tif", 1, 8);
  // The literal is split after \x7F because the E of ELF is a hex digit and would be read as part
  // of the escape. The length is given as 10, since the zero bytes would otherwise end the string
  // after seven.
  WriteFile(folder.path() + "/c/docs/data.bin", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10));
  std::filesystem::copy_file(folder.path() + "/c/docs/two.tif", folder.path() + "/c/docs/tiff-named.pdf");
  struct Case {
    const char* file;
    std::string number;
    DWORD error;
  };
  // A number may hold punctuation but needs a digit, and its length is bounded: 40 digits pass, 41
  // do not. Letters, a semicolon or a line end make it invalid. A path without its drive is not
  // found even though the file exists. The content decides what a document is, so a TIFF named
  // .pdf is accepted.
  const std::vector<Case> cases = {
      {kTwoPages, "5550100;ATH0", ERROR_INVALID_PARAMETER},
      {kTwoPages, "5550100\r\n", ERROR_INVALID_PARAMETER},
      {kTwoPages, "", ERROR_INVALID_PARAMETER},
      {kTwoPages, "---", ERROR_INVALID_PARAMETER},
      {kTwoPages, std::string(41, '5'), ERROR_INVALID_PARAMETER},
      {kTwoPages, std::string(40, '5'), 0},
      {kTwoPages, "+1 (555) 201-0000", 0},
      {"C:\\docs\\missing.tif", "5550100", ERROR_FILE_NOT_FOUND},
      {"docs\\two.tif", "5550100", ERROR_FILE_NOT_FOUND},
      {"C:\\docs\\doc.pdf", "5550100", ERROR_INVALID_DATA},
      {"C:\\docs\\grey.tif", "5550100", 0},  // rendered into fax pages
      {"C:\\docs\\data.bin", "5550100", ERROR_INVALID_DATA},
      {"C:\\docs\\tiff-named.pdf", "5550100", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " to '" + c.number + "'");
    DWORD error = 0;
    DWORD job = client.Send(c.file, c.number.c_str(), &error);
    EXPECT_EQ(error, c.error);
    // An id is given exactly when there is no error, so callers may test either one.
    EXPECT_EQ(job != 0, c.error == 0);
    if (c.error) { EXPECT_FALSE(FormatText(c.error).empty()); }
  }

  PFAX_JOB_PARAMA params = nullptr;
  PFAX_COVERPAGE_INFOA cover = nullptr;
  // The structures come back with their sizes set but without a recipient, so sending them
  // unchanged must be refused. Each is a buffer of its own and is freed separately.
  ASSERT_TRUE(FaxCompleteJobParamsA(&params, &cover));
  EXPECT_EQ(params->SizeOfStruct, sizeof(FAX_JOB_PARAMA));
  EXPECT_EQ(cover->SizeOfStruct, sizeof(FAX_COVERPAGE_INFOA));
  DWORD job = 0;
  EXPECT_FALSE(FaxSendDocumentA(client.server(), kTwoPages, params, nullptr, &job)) << "no recipient number";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  FaxFreeBuffer(params);
  FaxFreeBuffer(cover);
}

TEST_F(FaxdTest, PlannedFaultsFailClientCalls) {
  FaxService service(folder, Options());
  FaxClient client;
  testing::FaultScope faults;
  // Number and document are both good, so the refusal can only come from the planned fault, and
  // the caller must get exactly the planned code.
  testing::FailNthCall(testing::Call::FaxSendDocumentA, 1, ERROR_ACCESS_DENIED);
  DWORD error = 0;
  EXPECT_EQ(client.Send(kTwoPages, "5550100", &error), 0u);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  testing::FailNthCall(testing::Call::FaxOpenPort, 1, ERROR_BAD_UNIT);
  HANDLE port = nullptr;
  EXPECT_FALSE(FaxOpenPort(client.server(), 1, PORT_OPEN_QUERY, &port));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_UNIT));
}

TEST_F(FaxdTest, PortsAndTheirStatus) {
  FaxService service(folder, Options({"--lines", "3", "--tsid", "Test Station"}));
  FaxClient client;
  PFAX_PORT_INFOA ports = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(FaxEnumPortsA(client.server(), &ports, &count));
  ASSERT_EQ(count, 3u);
  for (DWORD i = 0; i < count; ++i) {
    // Device ids start at 1, not 0, so with three lines the ids are 1 to 3 and opening 4 below is
    // a bad unit.
    EXPECT_EQ(ports[i].DeviceId, i + 1);
    EXPECT_STREQ(ports[i].Tsid, "Test Station");
    EXPECT_EQ(ports[i].State, static_cast<DWORD>(FPS_AVAILABLE));
  }
  FaxFreeBuffer(ports);
  HANDLE port = nullptr, second = nullptr;
  EXPECT_FALSE(FaxOpenPort(client.server(), 4, PORT_OPEN_QUERY, &port));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_UNIT));
  ASSERT_TRUE(FaxOpenPort(client.server(), 2, PORT_OPEN_MODIFY, &port));
  EXPECT_FALSE(FaxOpenPort(client.server(), 2, PORT_OPEN_MODIFY, &second));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  PFAX_DEVICE_STATUSA status = nullptr;
  ASSERT_TRUE(FaxGetDeviceStatusA(port, &status));
  EXPECT_EQ(status->DeviceId, 2u);
  EXPECT_STREQ(status->DeviceName, "Tormalin line 2");
  // An idle line has no status text, and that is a null pointer, not an empty string, so readers
  // must check before using it.
  EXPECT_EQ(status->StatusString, nullptr);
  FaxFreeBuffer(status);
  EXPECT_TRUE(FaxClose(port));
  // A closed handle is remembered as invalid: closing it again fails with an error code and does
  // no harm.
  EXPECT_FALSE(FaxClose(port));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(client.server())) << "only FaxClose closes a fax handle";
}

}  // namespace
}  // namespace tormalin::faxd_test
