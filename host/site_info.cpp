/*
 * Gathers what the upload page needs before a fax is sent and writes it as JSON. HandleSiteInfo
 * takes its SiteInfoSource from the handler's data pointer, Now makes a snapshot, and SiteInfoJson
 * turns that into text. Now asks the fax service over its Unix socket until it gets one answer,
 * then keeps it; the network file is read only after a yes, each exact number getting its words
 * from FarEndWords. The answer and the numbers are shared between requests under the source's
 * lock.
 */
#include "host/site_info.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "faxd/line/network.h"
#include "faxwire/frames.h"
#include "faxwire/protocol.h"
#include "faxwire/fax_number.h"
#include "host/http_replies.h"
#include "host/refusal_pages.h"
#include "host/service_socket.h"

namespace tormalin::host {
namespace {

// What each far end does, in the site's words, by the service's behaviour
// (faxd/line/network.h); "N" stands for a behaviour's argument.
struct BehaviourWords {
  faxd::Behaviour behaviour;
  // Only the first capital N is replaced, so in a row with an argument no other capital N may
  // stand before it.
  const char* does;
};

constexpr BehaviourWords kBehaviourWords[] = {
    {faxd::Behaviour::Answer, "answers as a fax machine and receives the fax"},
    {faxd::Behaviour::Busy, "is busy"},
    {faxd::Behaviour::NoAnswer, "rings, and nobody answers"},
    {faxd::Behaviour::HangupAfter, "hangs up after page N: the fax is cut off"},
    {faxd::Behaviour::NotFax, "is answered, but not by a fax machine"},
    {faxd::Behaviour::Refuse, "is a fax machine that will not receive"},
    {faxd::Behaviour::NoDialTone, "finds the line dead"},
    {faxd::Behaviour::StandardOnly, "takes standard resolution only"},
    {faxd::Behaviour::NotInService, "is not in service"},
    {faxd::Behaviour::Outage, "cannot be reached just now: a later try gets through"},
    {faxd::Behaviour::DropsWithEcm, "drops the call in page 1 unless error correction is off"},
    {faxd::Behaviour::TrainsAtMost, "takes the fax at N bit/s at most"},
};

}  // namespace

// A behaviour without a row gives "", which NetworkNumbers takes as a reason to leave the number
// out.
std::string FarEndWords(const faxd::FarEnd& far_end) {
  for (const BehaviourWords& row : kBehaviourWords) {
    if (row.behaviour != far_end.behaviour) continue;
    std::string does = row.does;
    unsigned argument = far_end.behaviour == faxd::Behaviour::HangupAfter   ? far_end.hangup_after
                        : far_end.behaviour == faxd::Behaviour::TrainsAtMost ? far_end.trains_at_most
                                                                             : 0;
    // An argument of 0 leaves the letter as it is; hangup_after 2 gives "hangs up after page 2:
    // the fax is cut off".
    if (std::size_t n = does.find('N'); n != std::string::npos && argument != 0)
      does.replace(n, 1, std::to_string(argument));
    return does;
  }
  return "";
}

std::vector<TryNumber> NetworkNumbers(const std::string& path) {
  std::vector<TryNumber> numbers;
  faxd::Network network;
  std::string error;
  // The error text is dropped: the caller gets the same empty list for a refused file as for one
  // without exact numbers.
  if (!network.Load(path, &error)) return numbers;
  for (const faxd::NetworkRule& rule : network.Rules()) {
    if (rule.prefix) continue;
    std::string does = FarEndWords(rule.far_end);
    if (!does.empty()) numbers.push_back({rule.written, does});
  }
  return numbers;
}

std::optional<bool> AskVirtualNetwork(const std::string& socketPath, std::chrono::milliseconds timeout) {
  int fd = ConnectToService(socketPath);
  if (fd < 0) return std::nullopt;
  // Split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us. A
  // timeout of 0 would mean no limit at all to the socket.
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::optional<bool> answer;
  faxwire::Message request(faxwire::op::Ports);
  request.SetNumber(faxwire::key::Request, 1);
  faxwire::Message reply;
  // The first step that fails leaves the answer empty. A reply without the key also counts as no
  // answer, not as "no", so Now will ask again.
  if (faxwire::WriteMessage(fd, request) && faxwire::ReadMessage(fd, &reply) &&
      reply.Op() == faxwire::op::Reply && reply.Has(faxwire::key::VirtualNetwork))
    answer = reply.Number(faxwire::key::VirtualNetwork) != 0;
  close(fd);
  return answer;
}

SiteInfoSource::SiteInfoSource(uint64_t maxBody, const std::vector<std::string>& args, std::string socket)
    : maxBody_(maxBody), socket_(std::move(socket)) {
  for (size_t i = 0; i < args.size(); ++i) {
    // Both spellings are taken and the last one wins; a final "--network" with no value after it
    // is ignored. The 10 below is the length of "--network=".
    if (args[i] == "--network" && i + 1 < args.size()) network_ = args[i + 1];
    else if (args[i].rfind("--network=", 0) == 0) network_ = args[i].substr(10);
  }
}

SiteInfo SiteInfoSource::Now() {
  // Held while the service is asked, so requests that come meanwhile wait and then find the answer
  // instead of each asking too.
  std::lock_guard<std::mutex> hold(lock_);
  if (!virtualNetwork_) {
    virtualNetwork_ = AskVirtualNetwork(socket_, std::chrono::milliseconds(3000));
    if (virtualNetwork_ && *virtualNetwork_ && !network_.empty()) numbers_ = NetworkNumbers(network_);
  }
  SiteInfo info;
  info.maxBody = maxBody_;
  info.virtualLine = virtualNetwork_.value_or(true);
  // Copied while the lock is held, so the caller can use the snapshot after it is released.
  if (info.virtualLine) info.numbers = numbers_;
  return info;
}

std::string SiteInfoJson(const SiteInfo& info) {
  std::string json = "{\"maxBody\":" + std::to_string(info.maxBody) + ",\"maxBodyText\":" +
                     JsonString(SizeWords(info.maxBody)) + ",\"virtualLine\":" +
                     (info.virtualLine ? "true" : "false") + ",\"faxNumber\":{\"pattern\":" +
                     JsonString(std::string(faxwire::FaxNumberPattern)) + ",\"dropped\":" +
                     JsonString(std::string(faxwire::FaxNumberDroppedPattern)) +
                     ",\"maxLength\":" + std::to_string(faxwire::MaxFaxNumberLength) + ",\"rule\":" +
                     JsonString("A fax number has " + std::string(faxwire::FaxNumberRuleWords) + ".") +
                     "},\"numbers\":[";
  // The comma goes before each entry but the first; with no numbers the array is written as [].
  for (size_t i = 0; i < info.numbers.size(); ++i)
    json += std::string(i ? "," : "") + "{\"number\":" + JsonString(info.numbers[i].number) +
            ",\"does\":" + JsonString(info.numbers[i].does) + "}";
  return json + "]}";
}

int HandleSiteInfo(mg_connection* conn, void* cbdata) {
  return SendJson(conn, 200, SiteInfoJson(static_cast<SiteInfoSource*>(cbdata)->Now()));
}

}  // namespace tormalin::host
