// The render pool's fairness against the real service: a client renders at
// most its share of the workers at once, and the workers take documents
// round-robin across clients (faxd/render_pool.h). A client is what the
// submission's tag names (platform/fax_client_tag.h); untagged submissions
// are one client together.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fax_client_tag.h"
#include "tests/faxd/faxd_harness.h"

namespace tormalin::faxd_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// PostScript is a program: this one (13 bytes) runs until a time-out stops it.
const char* const kLoop = "%!PS\n{ } loop";

class RenderShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(folder.path() + "/network", "* answer\n");
    WriteTiff(folder.path() + "/c/docs/two.tif", 2);
    for (int i = 0; i < 15; ++i) WriteFile(folder.path() + "/c/docs/loop" + std::to_string(i) + ".ps", kLoop);
  }
  std::vector<std::string> Options(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--network", folder.path() + "/network"});
    return extra;
  }
  // Documents being rendered now: each has a folder of its own below
  // <spool>/render while its converter runs.
  std::size_t Rendering() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder.path() + "/spool/render", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  bool WaitForRendering(std::size_t n) {
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(10ms))
      if (Rendering() >= n) return true;
    return false;
  }

  TempFolder folder;
};

// Submissions answered, in the order their answers came.
class Answers {
 public:
  void Add(const std::string& name, DWORD job, DWORD error) {
    std::lock_guard lock(mutex_);
    order_.push_back({name, job, error});
  }
  struct Answer {
    std::string name;
    DWORD job;
    DWORD error;
  };
  std::vector<Answer> Get() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  // The place of `name` among the answers; -1 when it has none yet.
  int Place(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < order_.size(); ++i)
      if (order_[i].name == name) return static_cast<int>(i);
    return -1;
  }

 private:
  std::mutex mutex_;
  std::vector<Answer> order_;
};

// Submissions, each on a thread of its own under its client's tag. Threads
// still waiting at the end (a failed expectation returned early) end with
// the service.
class Submissions {
 public:
  Submissions(FaxService& service, FaxClient& client) : service_(service), client_(client) {}
  ~Submissions() {
    if (std::any_of(threads_.begin(), threads_.end(), [](const std::thread& t) { return t.joinable(); }))
      service_.Signal(SIGTERM);
    Join();
  }
  void Submit(const std::string& tag, const std::string& name, const std::string& windows_path) {
    threads_.emplace_back([this, tag, name, windows_path] {
      platform::ScopedFaxClientTag named(tag);  // "" = none
      DWORD error = 0;
      DWORD job = client_.Send(windows_path, "5550100", &error);
      answers.Add(name, job, error);
    });
  }
  void Join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  Answers answers;

 private:
  FaxService& service_;
  FaxClient& client_;
  std::vector<std::thread> threads_;
};

TEST_F(RenderShareTest, AFloodOfLoopingDocumentsFromOneClientHoldsItsShareAndDelaysNoOtherClient) {
  // Four workers, two a client. The time-out is far beyond the test: every
  // loop renders until the service stops.
  FaxService service(folder, Options({"--render-workers", "4", "--render-timeout", "600",
                                      "--render-page-timeout", "600"}));
  FaxClient client;
  Submissions submissions(service, client);
  Answers& answers = submissions.answers;
  for (int i = 0; i < 15; ++i)
    submissions.Submit("192.0.2.66", "loop" + std::to_string(i), "C:\\docs\\loop" + std::to_string(i) + ".ps");
  ASSERT_TRUE(WaitForRendering(2)) << "the loops were never rendered";
  // Its share and no more, however long its documents wait.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Rendering(), 2u) << "one client holds more than its share of the workers";

  // Another client's fax, and one that names no client: each renders on a
  // free worker at once, ahead of the flood's waiting documents.
  submissions.Submit("192.0.2.10", "other", "C:\\docs\\two.tif");
  submissions.Submit("", "untagged", "C:\\docs\\two.tif");
  for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (answers.Place("other") >= 0 && answers.Place("untagged") >= 0) break;
  std::vector<Answers::Answer> before_stop = answers.Get();
  ASSERT_EQ(before_stop.size(), 2u) << "a document of the flood was answered, or another client's was not";
  for (const auto& a : before_stop) {
    EXPECT_TRUE(a.name == "other" || a.name == "untagged") << a.name;
    EXPECT_NE(a.job, 0u) << a.name << " was refused with error " << a.error;
  }

  service.Signal(SIGTERM);
  submissions.Join();
  // The flood's documents end with the service, refused, none rendered.
  for (const auto& a : answers.Get()) {
    if (a.name.rfind("loop", 0) == 0) {
      EXPECT_EQ(a.job, 0u) << a.name;
    }
  }
}

TEST_F(RenderShareTest, WorkersTakeTheClientsInTurn) {
  // One worker: client A's loop holds it until the time-out, while A queues
  // three more documents and B one. Once the loop is refused the worker
  // goes round the clients: A's next, then B's, then A's rest, not every
  // one of A's before B's.
  FaxService service(folder, Options({"--render-workers", "1", "--render-timeout", "3"}));
  FaxClient client;
  Submissions submissions(service, client);
  submissions.Submit("A", "A-loop", "C:\\docs\\loop0.ps");
  ASSERT_TRUE(WaitForRendering(1));
  for (int i = 1; i <= 3; ++i) {
    submissions.Submit("A", "A" + std::to_string(i), "C:\\docs\\two.tif");
    // In this order on the one connection.
    std::this_thread::sleep_for(100ms);
  }
  submissions.Submit("B", "B1", "C:\\docs\\two.tif");
  submissions.Join();
  Answers& answers = submissions.answers;

  // The one worker queues each job as it is rendered: the log's order is
  // the render order.
  std::map<std::string, std::string> name_of_job;
  for (const auto& a : answers.Get()) {
    EXPECT_EQ(a.job != 0, a.name != "A-loop") << a.name << " error " << a.error;
    if (a.job) name_of_job[std::to_string(a.job)] = a.name;
  }
  std::vector<std::string> order;
  std::string log = ReadFile(folder.path() + "/faxd.log");
  static const std::regex queued(R"(queued job (\d+) )");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), queued); it != std::sregex_iterator(); ++it)
    order.push_back(name_of_job[(*it)[1]]);
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "A2", "A3"})) << log;
}

}  // namespace
}  // namespace tormalin::faxd_test
