// What the upload page knows before anything is sent (GET /site-info): the
// largest document the host takes; the fax number rule (faxwire/fax_number.h)
// as "faxNumber": {"pattern", "dropped", "maxLength", "rule"}, with which the
// page checks a number and makes the digits it sends, keeping no rule of its
// own; and, when the fax service calls over its virtual line, the numbers of
// its network file with what each one does, so that a visitor can try a busy
// or an unanswered number. Whether it does is the service's to say: its
// reply to op=ports carries its line kind's flag (key::VirtualNetwork,
// faxwire/protocol.h). Until the service has answered, the page is told
// what the host knows without it: a virtual line with no numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mg_connection;

namespace tormalin::faxd {
struct FarEnd;
}

namespace tormalin::host {

struct TryNumber {
  std::string number;
  std::string does;  // "is busy", "rings, and nobody answers", ...
};

struct SiteInfo {
  uint64_t maxBody = 0;
  bool virtualLine = true;
  std::vector<TryNumber> numbers;
};

// What a far end does, in the site's words ("is busy"); every behaviour of
// the network file has words (a test holds it).
std::string FarEndWords(const faxd::FarEnd& far_end);

// The exact numbers of a network file, read by the service's own parser
// (faxd/line/network.h), in its order; patterns with "*" are left out. A
// file the parser refuses lists none: the service does not start with it.
std::vector<TryNumber> NetworkNumbers(const std::string& path);

// The service's answer on the Unix socket at socketPath: whether its line
// kind's far ends are the virtual network. None when it does not answer
// within timeout (not up, or a service that does not say).
std::optional<bool> AskVirtualNetwork(const std::string& socketPath, std::chrono::milliseconds timeout);

// What /site-info serves, from the host's options and the running service.
// The network file is the one the host passes the service (--network FILE
// after "--"); the service is asked once it answers, and its answer kept:
// every start of it has the same arguments.
class SiteInfoSource {
 public:
  SiteInfoSource(uint64_t maxBody, const std::vector<std::string>& faxdArguments, std::string socket);
  SiteInfo Now();

 private:
  uint64_t maxBody_;
  std::string network_, socket_;
  std::mutex lock_;
  std::optional<bool> virtualNetwork_;
  std::vector<TryNumber> numbers_;
};

std::string SiteInfoJson(const SiteInfo& info);

int HandleSiteInfo(mg_connection* conn, void* cbdata);  // cbdata: SiteInfoSource*

}  // namespace tormalin::host
