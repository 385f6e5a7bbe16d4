// What the upload page knows before anything is sent (GET /site-info): the
// largest document the host takes; the fax number rule (faxwire/fax_number.h)
// as "faxNumber": {"pattern", "dropped", "maxLength", "rule"}, with which the
// page checks a number and makes the digits it sends, keeping no rule of its
// own; and, when the fax service calls over its virtual line, the numbers of
// its network file with what each one does, so that a visitor can try a busy
// or an unanswered number.
#pragma once

#include <cstdint>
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

// From the fax service's arguments: --network FILE and --line KIND. The
// line is virtual unless it is a modem or SIP line.
SiteInfo SiteInfoFor(uint64_t maxBody, const std::vector<std::string>& faxdArguments);

std::string SiteInfoJson(const SiteInfo& info);

int HandleSiteInfo(mg_connection* conn, void* cbdata);  // cbdata: const SiteInfo*

}  // namespace tormalin::host
