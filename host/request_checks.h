// Which requests the host serves at all, decided from the request head
// before civetweb or any handler acts on it:
//   - a head with as many header lines as civetweb keeps (MG_MAX_HEADERS,
//     64) or more: 431. civetweb drops the lines past its 64th without a
//     word, so the checks below could not see an Origin or a Host there;
//     a request at the limit is refused too, since nothing tells it apart
//     from one past it;
//   - a Content-Length that is not plain digits, or given twice: 400;
//   - a Host that is not one of this server's names: 421, so that a page
//     whose name was rebound to this machine's address reads nothing here;
//   - a request that changes state (any method but GET, HEAD and OPTIONS,
//     and every request to the extension's URL) sent by another site: 403.
//     Another site is an Origin, or without one a Referer, that is not
//     this request's own origin (the scheme http or https with the Host's
//     name and port), and a Sec-Fetch-Site of cross-site or same-site.
//     A request without any of them (a script, curl) is served.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct mg_connection;

namespace tormalin::host {

struct RequestPolicy {
  std::vector<std::string> names;  // lower case, IPv6 addresses in brackets
  std::string extensionUrl;
};

// The names served without --server-name: localhost, every 127.x.x.x and
// [::1], and the addresses of listen (comma-separated HOST:PORT or PORT);
// one that listens on every address adds those of the machine's
// interfaces.
std::vector<std::string> DefaultServerNames(const std::string& listen);

// The name part of a Host value ("name", "name:port", "[v6]:port"), lower
// case, without a trailing dot; nullopt when the value is malformed.
std::optional<std::string> HostName(std::string_view host);

bool HostIsOurs(std::string_view host, const std::vector<std::string>& names);

// True when the scheme and authority at the start of url (an Origin, or a
// Referer with its path) are those of a request to host (a Host value).
bool SameOrigin(std::string_view url, std::string_view host);

// A Content-Length value as the host takes it: digits only, around them
// nothing but spaces and tabs.
bool ContentLengthIsPlain(std::string_view value);

// How many header lines civetweb keeps of a request (its MG_MAX_HEADERS);
// a head with this many is refused.
inline constexpr size_t VisibleHeaderLines = 64;

// What the head of a request holds that the checks look at; headers that
// are absent are nullopt.
struct RequestHead {
  std::string_view method;
  std::string_view path;  // decoded, without the query
  std::string_view httpVersion;  // "1.1"
  std::optional<std::string_view> host, origin, referer, fetchSite;
  std::vector<std::string_view> contentLengths;
  size_t headerLines = 0;  // as civetweb counted them, VisibleHeaderLines at most
};

// 0 to serve the request, else the status to refuse it with.
int RefusalStatus(const RequestHead& head, const RequestPolicy& policy);

// civetweb's begin_request: answers a refused request and returns its
// status, or returns 0 to let it through. policy is the context's user data.
int CheckRequest(mg_connection* conn, const RequestPolicy& policy);

}  // namespace tormalin::host
