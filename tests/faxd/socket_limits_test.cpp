// What a client may cost the real service, and how long a client waits on
// a service that hangs: frames longer than any request, frames left
// unfinished, more clients than allowed, a stopped service.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "faxwire/faxwire.h"
#include "platform/faxapi.h"
#include "tests/faxd/faxd_harness.h"

namespace tormalin::faxd_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kTwoPages = "C:\\docs\\two.tif";

int Connect(const std::string& socket_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

std::string Length(uint32_t n) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return bytes;
}

void SendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// How long until the service ended the connection (read everything it
// sent); -1 ms when it did not within `within`.
std::chrono::milliseconds UntilClosed(int fd, Clock::time_point since, std::chrono::milliseconds within) {
  auto deadline = since + within;
  char sink[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::chrono::milliseconds(-1);
    ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  }
}

// A ping, and whether its reply came back within 5 s.
bool Pings(int fd, uint32_t id) {
  faxwire::Message ping(faxwire::op::Ping);
  ping.SetNumber(faxwire::key::Request, id);
  if (!faxwire::WriteMessage(fd, ping)) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) <= 0) return false;
  faxwire::Message reply;
  return faxwire::ReadMessage(fd, &reply) && reply.Op() == faxwire::op::Reply &&
         reply.Number32(faxwire::key::Request) == id && reply.Number(faxwire::key::Ok) == 1;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool AwaitLogText(const TempFolder& folder, const std::string& text, std::chrono::seconds within) {
  for (auto deadline = Clock::now() + within; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
    if (ReadFile(folder.path() + "/faxd.log").find(text) != std::string::npos) return true;
  return false;
}

TEST(FaxdSocket, AFrameLongerThanAnyRequestOrLeftUnfinishedDropsItsClient) {
  struct Case {
    const char* name;
    std::string bytes;
    bool stalls;  // dropped at the frame deadline (5 s), else at once
    std::string logged;
  } cases[] = {
      {"a frame of 1 MiB", Length(1u << 20) + std::string(4000, 'x'), false,
       "sent a frame of 1048576 bytes, longer than any request (65536): disconnected"},
      {"one byte over the largest request", Length(65537) + std::string(10, 'x'), false,
       "sent a frame of 65537 bytes, longer than any request (65536): disconnected"},
      {"a body that stops", Length(200) + "op=ports\n", true, "left a frame unfinished for 5000 ms: disconnected"},
      {"a length that stops", std::string("\x20\x00", 2), true, "left a frame unfinished for 5000 ms: disconnected"},
      {"an empty frame", Length(0), false, "sent a malformed frame: disconnected"},
  };
  // A service for each, so that each case's line is logged (a service logs
  // one such line in 10 s), all at once.
  std::vector<std::unique_ptr<TempFolder>> folders;
  std::vector<std::unique_ptr<FaxService>> services;
  std::vector<int> fds;
  std::vector<Clock::time_point> sent;
  for (Case& c : cases) {
    folders.push_back(std::make_unique<TempFolder>());
    services.push_back(std::make_unique<FaxService>(*folders.back(), std::vector<std::string>{}));
    fds.push_back(Connect(services.back()->Socket()));
    SendAll(fds.back(), c.bytes);
    sent.push_back(Clock::now());
  }
  // Idle between frames is no stall: a client that sent nothing, and one
  // that sent whole frames, the largest a request may be among them.
  int idle = Connect(services[0]->Socket());
  int whole = Connect(services[0]->Socket());
  faxwire::Message largest(faxwire::op::Ports);
  largest.SetNumber(faxwire::key::Request, 1);
  largest.Set("padding", "");
  largest.Set("padding", std::string(faxwire::MaxRequestFrame - largest.Encode().size(), 'p'));
  ASSERT_EQ(largest.Encode().size(), faxwire::MaxRequestFrame);
  ASSERT_TRUE(faxwire::WriteMessage(whole, largest));
  faxwire::Message reply;
  ASSERT_TRUE(faxwire::ReadMessage(whole, &reply));
  EXPECT_EQ(reply.Number(faxwire::key::Ok), 1u) << "the largest request is taken";

  // Those dropped at once first, while the others still wait.
  for (bool stalls : {false, true}) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (cases[i].stalls != stalls) continue;
      SCOPED_TRACE(cases[i].name);
      auto closed = UntilClosed(fds[i], sent[i], 15s);
      EXPECT_GE(closed.count(), 0) << "still connected after 15 s";
      if (stalls) EXPECT_GE(closed.count(), 4500);
      else EXPECT_LT(closed.count(), 2000);
      close(fds[i]);
      EXPECT_NE(ReadFile(folders[i]->path() + "/faxd.log").find(cases[i].logged), std::string::npos)
          << ReadFile(folders[i]->path() + "/faxd.log");
    }
  }
  EXPECT_TRUE(Pings(idle, 7)) << "an idle client is kept";
  EXPECT_TRUE(Pings(whole, 8)) << "a client between frames is kept";
  close(idle);
  close(whole);
}

// The clients beyond the limit are closed at once, with one log line for
// all of them; the clients in the attack, stalled in the middle of frames
// of the largest size, are dropped at the frame deadline; an ordinary client,
// connected before the attack, sends a fax meanwhile.
TEST(FaxdSocket, ClientsBeyondTheLimitAreRefusedAndAnOrdinaryClientKeepsWorking) {
  TempFolder folder;
  WriteTiff(folder.path() + "/c/docs/two.tif", 2);
  FaxService service(folder, {"--max-clients", "8"});
  FaxClient ordinary;
  std::vector<int> stalled;
  for (int i = 0; i < 7; ++i) {
    stalled.push_back(Connect(service.Socket()));
    SendAll(stalled.back(), Length(faxwire::MaxRequestFrame) + std::string(faxwire::MaxRequestFrame - 1, 'x'));
  }
  auto attack = Clock::now();
  constexpr int kRefused = 20;
  for (int i = 0; i < kRefused; ++i) {
    int fd = Connect(service.Socket());
    auto closed = UntilClosed(fd, Clock::now(), 3s);
    EXPECT_GE(closed.count(), 0) << "connection " << i << " beyond the limit was kept";
    EXPECT_LT(closed.count(), 1000);
    close(fd);
  }
  DWORD job = ordinary.Send(kTwoPages, "5550100");
  ASSERT_NE(job, 0u);
  EXPECT_EQ(ordinary.UntilEnd(job).back().event, static_cast<DWORD>(FEI_COMPLETED));
  EXPECT_LT(Clock::now() - attack, 4s) << "the fax went through while the attack held its slots";
  std::string log = ReadFile(folder.path() + "/faxd.log");
  EXPECT_EQ(Count(log, "refused a connection: 8 clients are connected, the most allowed (--max-clients)"), 1u) << log;

  for (int fd : stalled) {
    auto closed = UntilClosed(fd, attack, 15s);
    EXPECT_GE(closed.count(), 4000) << "dropped before the frame deadline";
    close(fd);
  }
  FaxClient later;
  DWORD second = later.Send(kTwoPages, "5550100");
  ASSERT_NE(second, 0u) << "the slots are free again";
  EXPECT_EQ(later.UntilEnd(second).back().event, static_cast<DWORD>(FEI_COMPLETED));
  EXPECT_TRUE(AwaitLogText(folder, std::to_string(kRefused - 1) + " more connections refused at the client limit in the last",
                           15s))
      << ReadFile(folder.path() + "/faxd.log");
}

// A stopped service answers nothing: the client's waits end by its own
// deadline (a ping after 5 s of silence, 15 s more for an answer) with the
// codes of a service that ended.
TEST(FaxdSocket, AStoppedServiceEndsTheWaitsOfItsClients) {
  TempFolder folder;
  WriteFile(folder.path() + "/network", "5550102 no-answer\n");
  WriteTiff(folder.path() + "/c/docs/two.tif", 2);
  FaxService service(folder, {"--speed", "1", "--network", folder.path() + "/network"});
  FaxClient client;
  DWORD job = client.Send(kTwoPages, "5550102");  // rings 45 s
  ASSERT_NE(job, 0u);
  SeenEvent e;
  while (client.Next(&e) && e.event != FEI_DIALING) {
  }
  ASSERT_EQ(e.event, static_cast<DWORD>(FEI_DIALING));
  ASSERT_EQ(kill(service.pid(), SIGSTOP), 0);
  auto stopped = Clock::now();
  auto listing = std::async(std::launch::async, [&] {
    PFAX_JOB_ENTRYA jobs = nullptr;
    DWORD count = 0;
    BOOL ok = FaxEnumJobsA(client.server(), &jobs, &count);
    DWORD error = GetLastError();
    if (ok) FaxFreeBuffer(jobs);
    return ok ? DWORD{0} : error;
  });
  bool ended = false;
  while (!ended && client.Next(&e, 40000)) ended = e.event == FEI_FAXSVC_ENDED;
  EXPECT_TRUE(ended) << "no FEI_FAXSVC_ENDED within 40 s of the stop";
  bool returned = listing.wait_for(40s - (Clock::now() - stopped)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "FaxEnumJobsA still waits 40 s after the stop";
  service.Signal(SIGKILL);  // and so frees a wait that had no end
  EXPECT_EQ(listing.get(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_GE(Clock::now() - stopped, 5s);
}

// A reply that takes long (a render of 25 s) is waited for as long as the
// service answers the pings meanwhile.
TEST(FaxdSocket, ASlowReplyIsWaitedForWhileTheServiceAnswers) {
  TempFolder folder;
  WriteFile(folder.path() + "/c/docs/loop.ps", "%!PS\n{ } loop\n");
  WriteTiff(folder.path() + "/c/docs/two.tif", 2);
  FaxService service(folder, {"--render-timeout", "25"});
  FaxClient client;
  auto start = Clock::now();
  DWORD error = 0;
  EXPECT_EQ(client.Send("C:\\docs\\loop.ps", "5550100", &error), 0u);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA)) << "the render's time-out, not a lost service";
  EXPECT_GE(Clock::now() - start, 24s);
  DWORD job = client.Send(kTwoPages, "5550100");
  ASSERT_NE(job, 0u);
  EXPECT_EQ(client.UntilEnd(job).back().event, static_cast<DWORD>(FEI_COMPLETED));
}

// The client sends no request the service would drop the connection for.
TEST(FaxdSocket, ARequestLongerThanTheServiceTakesIsRefusedBeforeItIsSent) {
  TempFolder folder;
  WriteTiff(folder.path() + "/c/docs/two.tif", 2);
  FaxService service(folder, {});
  FaxClient client;
  PFAX_JOB_PARAMA params = nullptr;
  PFAX_COVERPAGE_INFOA cover = nullptr;
  ASSERT_TRUE(FaxCompleteJobParamsA(&params, &cover));
  std::string name(faxwire::MaxRequestFrame, 'n');
  params->RecipientNumber = "5550100";
  params->RecipientName = name.c_str();
  DWORD job = 0;
  EXPECT_FALSE(FaxSendDocumentA(client.server(), kTwoPages, params, nullptr, &job));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  FaxFreeBuffer(params);
  FaxFreeBuffer(cover);
  job = client.Send(kTwoPages, "5550100");
  ASSERT_NE(job, 0u) << "the connection goes on";
  EXPECT_EQ(client.UntilEnd(job).back().event, static_cast<DWORD>(FEI_COMPLETED));
  EXPECT_EQ(ReadFile(folder.path() + "/faxd.log").find("disconnected"), std::string::npos);
}

}  // namespace
}  // namespace tormalin::faxd_test
