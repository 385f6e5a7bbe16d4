/*
 * Answers the site's requests about fax sessions: one session's state, its cancelling, and the
 * list of sent faxes, mostly as JSON built by hand. Every string whose content is not fixed here
 * goes through JsonText, which keeps the result well formed. The handlers share one SessionPages,
 * handed to them as cbdata, through which they reach the live sessions, the database and the site
 * folder. SessionServices owns what those pointers lead to: Open fills them in and must succeed
 * before Register, and the object has to stay in place as long as the server runs.
 */
#include "host/session_pages.h"

#include <civetweb.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/fax_sessions.h"
#include "host/http_replies.h"
#include "host/served_files.h"
#include "host/status_page.h"

namespace tormalin::host {
namespace {

bool Method(mg_connection* conn, const char* method) {
  return !strcasecmp(mg_get_request_info(conn)->request_method, method);
}

// Length of the UTF-8 sequence at text[i], or 0 when none starts there.
size_t Utf8Length(const std::string& text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text counts as none; this also keeps the loop below
  // inside the string.
  if (!n || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string OutcomeJson(const Outcome& o) {
  return "{\"kind\":" + JsonText(OutcomeWord(o.kind)) + ",\"good\":" + (o.good ? "true" : "false") +
         ",\"headline\":" + JsonText(o.headline) + ",\"detail\":" + JsonText(o.detail) +
         ",\"title\":" + JsonText(o.title) + ",\"number\":" + JsonText(o.number) +
         ",\"pagesSent\":" + std::to_string(o.pagesSent) + ",\"pages\":" + std::to_string(o.pages) +
         ",\"lineSeconds\":" + Number(o.lineSeconds) + ",\"remoteId\":" + JsonText(o.remoteId) + "}";
}

// The fallback stands for a value that is missing, empty, too long for the buffer or followed by
// other characters, such as "20x". A number above most is lowered to it rather than refused:
// limit=500 gives 200.
size_t QueryNumber(const char* query, const char* name, size_t fallback, size_t most) {
  char value[32];
  if (!query || mg_get_var(query, std::strlen(query), name, value, sizeof value) <= 0) return fallback;
  char* end = nullptr;
  unsigned long long v = std::strtoull(value, &end, 10);
  if (!end || *end) return fallback;
  return v > most ? most : static_cast<size_t>(v);
}

}  // namespace

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (size_t n = Utf8Length(text, i)) {
        out.append(text, i, n);
        // The loop's own step adds the last one.
        i += n - 1;
      } else {
        // A byte that starts no sequence is taken as Latin-1 and written as two bytes of UTF-8, so
        // the reply stays readable: E9 becomes C3 A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int HandleOutcome(mg_connection* conn, void* cbdata) {
  auto& pages = *static_cast<SessionPages*>(cbdata);
  if (!Method(conn, "GET") && !Method(conn, "HEAD"))
    return SendReply(conn, 405, "Only GET is served here.\n", "Allow: GET, HEAD\r\n");
  std::optional<std::string> session = StatusSession(mg_get_request_info(conn)->query_string);
  if (!session || session->empty())
    return SendJson(conn, 400, "{\"error\":\"this session identifier is refused\"}");
  SessionView view = pages.sessions->View(*session);
  if (!view.known) return SendJson(conn, 404, "{\"known\":false}");
  const SessionFacts& f = view.facts;
  // Tested from the last stage back to the first, so the furthest one reached wins: a fax with
  // both a job and a page is "sending", not "queued".
  std::string state = view.outcome ? "ended"
                      : f.page     ? "sending"
                      : f.dialled  ? "dialling"
                      : f.job      ? "queued"
                                   : "preparing";
  // f.page is the page under way, so on page 3 two are done. The test for 0 keeps the unsigned
  // subtraction from wrapping before the first page.
  unsigned pagesDone = view.outcome ? view.outcome->pagesSent : (f.page ? f.page - 1 : 0);
  std::string json = "{\"known\":true,\"state\":\"" + state + "\",\"number\":" + JsonText(f.number) +
                     ",\"document\":" + JsonText(TitleOf(f.DocumentName(), *session)) +
                     ",\"page\":" + std::to_string(f.page) + ",\"pages\":" + std::to_string(f.pages) +
                     ",\"pagesDone\":" + std::to_string(pagesDone) + ",\"busySignals\":" +
                     std::to_string(f.busySignals) + ",\"cancelRequested\":" +
                     (view.cancelRequested ? "true" : "false") + ",\"cancellable\":" +
                     (!view.outcome && !view.cancelRequested ? "true" : "false");
  // The queue is asked for only while the fax waits in it. When it cannot be had, or the job is
  // not found there or is already active, the three fields are left out, so a reader of the reply
  // must not count on them.
  if (state == "queued") {
    if (std::optional<std::vector<QueuedJob>> queue = FaxSessions::Queue()) {
      QueuePlace place = PlaceInQueue(*queue, f.job, f.DocumentName());
      if (place.found && !place.active)
        json += ",\"ahead\":" + std::to_string(place.ahead) + ",\"sameNumber\":" + std::to_string(place.sameNumber) +
                ",\"waiting\":" + JsonText(WaitingWords(place));
    }
  }
  if (view.outcome) json += ",\"outcome\":" + OutcomeJson(*view.outcome);
  return SendJson(conn, 200, json + "}");
}

int HandleCancel(mg_connection* conn, void* cbdata) {
  auto& pages = *static_cast<SessionPages*>(cbdata);
  // Insisting on POST means that merely following a link cancels nothing, and it puts the request
  // under the request checks' rule for methods that change state.
  if (!Method(conn, "POST")) return SendReply(conn, 405, "Cancel with POST.\n", "Allow: POST\r\n");
  std::optional<std::string> session = StatusSession(mg_get_request_info(conn)->query_string);
  if (!session || session->empty())
    return SendJson(conn, 400, "{\"error\":\"this session identifier is refused\"}");
  switch (pages.sessions->Cancel(*session)) {
    case CancelResult::Cancelled: return SendJson(conn, 200, "{\"result\":\"cancelled\"}");
    case CancelResult::Requested: return SendJson(conn, 202, "{\"result\":\"requested\"}");
    case CancelResult::Ended: return SendJson(conn, 409, "{\"result\":\"ended\"}");
    case CancelResult::Unknown: return SendJson(conn, 404, "{\"result\":\"unknown\"}");
    case CancelResult::Failed: break;
  }
  // Only Failed gets here.
  return SendJson(conn, 503, "{\"result\":\"failed\"}");
}

int HandleSentPage(mg_connection* conn, void* cbdata) {
  auto& pages = *static_cast<SessionPages*>(cbdata);
  return SendFileBelow(conn, pages.site, "sent.html", "text/html; charset=utf-8", 0);
}

int HandleSentList(mg_connection* conn, void* cbdata) {
  auto& pages = *static_cast<SessionPages*>(cbdata);
  const char* query = mg_get_request_info(conn)->query_string;
  size_t offset = QueryNumber(query, "offset", 0, 1u << 30);
  size_t limit = QueryNumber(query, "limit", 20, 200);
  size_t total = 0;
  // Without a database the list is empty and total stays 0, still a 200. The reply gives offset
  // and limit as they were applied, so a caller can see when its limit was lowered.
  std::vector<SentFax> rows = pages.sent ? pages.sent->Page(offset, limit, &total) : std::vector<SentFax>{};
  std::string json = "{\"total\":" + std::to_string(total) + ",\"offset\":" + std::to_string(offset) +
                     ",\"limit\":" + std::to_string(limit) + ",\"faxes\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const SentFax& f = rows[i];
    // The detail text is left out of the list.
    json += std::string(i ? "," : "") + "{\"ended\":" + std::to_string(f.ended) + ",\"number\":" + JsonText(f.number) +
            ",\"document\":" + JsonText(f.document) + ",\"pagesSent\":" + std::to_string(f.pagesSent) +
            ",\"pages\":" + std::to_string(f.pages) + ",\"outcome\":" + JsonText(f.outcome) +
            ",\"good\":" + (f.good ? "true" : "false") + ",\"title\":" + JsonText(f.title) +
            ",\"headline\":" + JsonText(f.headline) + ",\"lineSeconds\":" + Number(f.lineSeconds) + "}";
  }
  return SendJson(conn, 200, json + "]}");
}

// The database comes first, because the sessions are given a pointer to it and a failure here then
// leaves nothing started. On false, pages_ and info_ have not been filled in, so Register must not
// follow.
bool SessionServices::Open(const HostOptions& o, std::string& error) {
  if (!sent_.Open(o.data + "/sent.sqlite", error)) return false;
  sessions_ = std::make_unique<FaxSessions>(
      FaxSessions::Paths{o.driveC + "/winnt/temp/Tormalin.log", o.spool + "/jobs.log"}, &sent_);
  sessions_->Start();
  pages_.sessions = sessions_.get();
  pages_.sent = &sent_;
  pages_.site = o.site;
  info_ = std::make_unique<SiteInfoSource>(o.maxBody, o.faxdArguments, o.faxdSocket);
  return true;
}

void SessionServices::Register(mg_context* server) {
  // The closing $ ties a pattern to the end of the path; without it "/sent" would also match
  // "/sent/list". civetweb keeps the last argument as a bare pointer and passes it to the handler
  // on each request.
  mg_set_request_handler(server, "/outcome$", HandleOutcome, &pages_);
  mg_set_request_handler(server, "/cancel$", HandleCancel, &pages_);
  mg_set_request_handler(server, "/sent$", HandleSentPage, &pages_);
  mg_set_request_handler(server, "/sent/list$", HandleSentList, &pages_);
  mg_set_request_handler(server, "/site-info$", HandleSiteInfo, info_.get());
}

}  // namespace tormalin::host
