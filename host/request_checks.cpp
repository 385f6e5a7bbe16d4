/*
 * Decides whether an incoming request may go on to the handlers, from its header lines,
 * Content-Length, Host and the site it came from. CheckRequest copies what it needs from civetweb
 * into a RequestHead, RefusalStatus judges that without touching the connection, and CheckRequest
 * sends the reply if the answer is not 0. Host names pass through ParseAuthority on their way to a
 * comparison, so both sides share one form: lower case, brackets kept around IPv6, no trailing
 * dot. DefaultServerNames builds a list of accepted names in that form.
 */
#include "host/request_checks.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "host/http_replies.h"
#include "host/options.h"

namespace tormalin::host {

// RefusalStatus treats a full header array as too many lines, which works only while its limit
// equals the size of civetweb's array.
static_assert(VisibleHeaderLines == MG_MAX_HEADERS, "civetweb keeps another number of header lines");

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Empty text is not a number, so an authority ending in a bare colon and an empty Content-Length
// both fail.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsLoopbackName(std::string_view name) {
  if (name == "localhost" || name == "[::1]") return true;
  in_addr address{};
  std::string text(name);
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Name and port of an authority ("name", "name:port", "[v6]:port"); the
// port is empty when none is given.
struct Authority {
  std::string name;
  std::string port;
};

// "Example.COM.:8080" gives the name "example.com" and the port "8080"; "[::1]:80" gives "[::1]"
// and "80". Anything that does not parse whole yields nullopt, which the callers treat as no
// match.
std::optional<Authority> ParseAuthority(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  Authority a;
  std::string_view rest;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.name = Lower(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    // The first colon ends the name, so an IPv6 address without brackets fails: "::1" leaves "::1"
    // as the rest, whose part after the colon is not all digits.
    size_t colon = text.find(':');
    a.name = Lower(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || !AllDigits(rest.substr(1))) return std::nullopt;
    a.port = std::string(rest.substr(1));
  }
  // A trailing dot marks a fully qualified DNS name and means the same host. One is removed before
  // the test for emptiness, so "." alone is refused.
  if (!a.name.empty() && a.name.back() == '.') a.name.pop_back();
  if (a.name.empty() ||
      a.name.find_first_of(" \t/\\@?#%") != std::string::npos)
    return std::nullopt;
  return a;
}

void AddInterfaceAddresses(std::vector<std::string>& names) {
  ifaddrs* list = nullptr;
  // A failure simply adds no names; the caller keeps the ones it already has.
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, and its ifa_addr is then null.
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = "";
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      names.emplace_back(text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      // Brackets and lower case match the form ParseAuthority gives an IPv6 Host; without them the
      // exact comparison in HostIsOurs would miss.
      names.push_back("[" + Lower(text) + "]");
    }
  }
  freeifaddrs(list);
}

const char* Header(const mg_request_info& ri, const char* name) {
  for (int i = 0; i < ri.num_headers; ++i)
    if (!strcasecmp(ri.http_headers[i].name, name)) return ri.http_headers[i].value;
  return nullptr;
}

}  // namespace

std::vector<std::string> DefaultServerNames(const std::string& listen) {
  std::vector<std::string> names = {"localhost", "[::1]"};
  // A wildcard listen address is not a name a client would send, so it is replaced by the
  // addresses of the machine's interfaces. These are read once per call; an address that an
  // interface gains later is not in the returned list.
  bool everyAddress = false;
  for (std::string_view address : ListenAddresses(listen)) {
    if (address.empty() || address == "0.0.0.0" || address == "[::]") everyAddress = true;
    else names.push_back(Lower(address));
  }
  if (everyAddress) AddInterfaceAddresses(names);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<std::string> HostName(std::string_view host) {
  std::optional<Authority> a = ParseAuthority(host);
  if (!a) return std::nullopt;
  return a->name;
}

// The port plays no part. The names must already be in lower case and without a trailing dot,
// since only the Host side is normalised here.
bool HostIsOurs(std::string_view host, const std::vector<std::string>& names) {
  std::optional<std::string> name = HostName(host);
  if (!name) return false;
  return IsLoopbackName(*name) || std::find(names.begin(), names.end(), *name) != names.end();
}

bool SameOrigin(std::string_view url, std::string_view host) {
  url = Trim(url);
  std::string_view defaultPort;
  if (url.size() >= 7 && !strncasecmp(url.data(), "http://", 7)) {
    defaultPort = "80";
    url.remove_prefix(7);
  } else if (url.size() >= 8 && !strncasecmp(url.data(), "https://", 8)) {
    defaultPort = "443";
    url.remove_prefix(8);
  } else {
    return false;  // "null", another scheme, or no URL at all
  }
  // A Referer carries a path and perhaps a query, which are cut off here; an Origin has none, and
  // find_first_of then returns npos, which keeps the whole text.
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  std::optional<Authority> from = ParseAuthority(authority);
  std::optional<Authority> to = ParseAuthority(host);
  if (!from || !to || from->name != to->name) return false;
  std::string fromPort = from->port.empty() ? std::string(defaultPort) : from->port;
  // A Host without a port names the default port of the scheme the client
  // used, which only the Origin tells.
  std::string toPort = to->port.empty() ? std::string(defaultPort) : to->port;
  return fromPort == toPort;
}

bool ContentLengthIsPlain(std::string_view value) { return AllDigits(Trim(value)); }

int RefusalStatus(const RequestHead& head, const RequestPolicy& policy) {
  // This comes first because the later checks rely on seeing all header lines. A full array cannot
  // be told from one that left lines out, so reaching the limit is already a refusal.
  if (head.headerLines >= VisibleHeaderLines) return 431;
  // Repeated Content-Length lines are refused even when they agree, so the body's length never
  // depends on which line is read.
  if (head.contentLengths.size() > 1) return 400;
  for (std::string_view length : head.contentLengths)
    if (!ContentLengthIsPlain(length)) return 400;
  if (head.host) {
    if (!HostIsOurs(*head.host, policy.names)) return 421;
  } else if (head.httpVersion != "1.0" && head.httpVersion != "0.9") {
    return 400;  // HTTP/1.1 requires a Host
  }
  bool safeMethod = head.method == "GET" || head.method == "HEAD" || head.method == "OPTIONS";
  // The extension's path is compared whole and without regard to case. Requests to it get the
  // origin checks below even with GET, while safe methods elsewhere are done here.
  bool extension = head.path.size() == policy.extensionUrl.size() &&
                   !strncasecmp(head.path.data(), policy.extensionUrl.data(), head.path.size());
  if (safeMethod && !extension) return 0;
  // "same-site" is refused too, since it covers sibling subdomains, which are other origins. Other
  // values, such as "same-origin" and "none", go on to the Origin check.
  if (head.fetchSite) {
    std::string site = Lower(Trim(*head.fetchSite));
    if (site == "cross-site" || site == "same-site") return 403;
  }
  // Origin is preferred and Referer only stands in for it. A request with neither passes, as one
  // from a command-line client may.
  std::optional<std::string_view> from = head.origin ? head.origin : head.referer;
  if (!from) return 0;
  // A browser always names the host; without one nothing can match.
  if (!head.host || !SameOrigin(*from, *head.host)) return 403;
  return 0;
}

int CheckRequest(mg_connection* conn, const RequestPolicy& policy) {
  const mg_request_info& ri = *mg_get_request_info(conn);
  // The head's views point into civetweb's request data rather than copying it, so the head must
  // not be kept beyond this call. Null fields become empty strings, as a string_view cannot be
  // built from null.
  RequestHead head;
  head.method = ri.request_method ? ri.request_method : "";
  head.path = ri.local_uri ? ri.local_uri : "";
  head.httpVersion = ri.http_version ? ri.http_version : "";
  auto optional = [&](const char* name) -> std::optional<std::string_view> {
    if (const char* v = Header(ri, name)) return std::string_view(v);
    return std::nullopt;
  };
  head.host = optional("Host");
  head.origin = optional("Origin");
  head.referer = optional("Referer");
  head.fetchSite = optional("Sec-Fetch-Site");
  // Guards the cast: a negative count would turn into a huge size_t and be refused as too many
  // lines.
  head.headerLines = ri.num_headers > 0 ? static_cast<size_t>(ri.num_headers) : 0;
  for (int i = 0; i < ri.num_headers; ++i)
    if (!strcasecmp(ri.http_headers[i].name, "Content-Length"))
      head.contentLengths.emplace_back(ri.http_headers[i].value);
  int status = RefusalStatus(head, policy);
  if (status == 0) return 0;
  mg_disable_connection_keep_alive(conn);  // the body, if any, stays unread
  switch (status) {
    case 400:
      return SendReply(conn, 400, "This request is malformed (its Content-Length or Host).\n");
    case 421:
      return SendReply(conn, 421, "This server does not serve that host name.\n");
    case 403:
      return SendReply(conn, 403, "Requests from other sites are not accepted here.\n");
    case 431:
      // The limit itself is already refused, so the most a client may send is one less.
      return SendReply(conn, 431, "This request has too many header lines (" +
                                      std::to_string(VisibleHeaderLines - 1) + " at most).\n");
    default:
      return SendReply(conn, status, "Refused.\n");
  }
}

}  // namespace tormalin::host
