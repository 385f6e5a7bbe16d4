/*
 * Answers a refused request with either a small HTML page or plain text, depending on what the
 * client says it accepts. SendRefusal makes that choice and, for HTML, has RefusalPage join the
 * caller's reason to a headline and advice picked by status code. SizeWords is a separate helper
 * that puts byte counts into words.
 */
#include "host/refusal_pages.h"

#include <civetweb.h>

#include "host/http_replies.h"

namespace tormalin::host {
namespace {

// Works in one pass over the input, so the & of an entity it has just written is not escaped
// again. Single quotes pass unchanged: the result fits element text and double-quoted attributes.
std::string Html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Words {
  const char* headline;
  const char* advice;
};

// Any status without its own case gets the general wording, so a new code still gives a complete
// page.
Words WordsFor(int status) {
  switch (status) {
    case 411:
      return {"The document did not say how large it is",
              "Send it again from the upload page: a browser's form always gives the size."};
    case 413:
      return {"The document is too large to fax",
              "Make it smaller (fewer pages, or pictures at a lower resolution), or send it in parts."};
    case 503:
      return {"The fax server is busy just now", "Wait a minute, then send the document again."};
    default:
      return {"The request was refused", "Go back to the upload page and try again."};
  }
}

}  // namespace

std::string SizeWords(uint64_t bytes) {
  auto one = [](uint64_t value, uint64_t unit, const char* name) {
    // The tenth is cut, not rounded, and left out when 0: 1536 gives "1.5 KiB", 1048575 gives
    // "1023.9 KiB", 52428800 gives "50 MiB". The remainder is below 2^30, so multiplying it by 10
    // cannot overflow.
    uint64_t whole = value / unit, tenth = (value % unit) * 10 / unit;
    return std::to_string(whole) + (tenth ? "." + std::to_string(tenth) : "") + " " + name;
  };
  if (bytes >= (1ull << 30)) return one(bytes, 1ull << 30, "GiB");
  if (bytes >= (1ull << 20)) return one(bytes, 1ull << 20, "MiB");
  if (bytes >= (1ull << 10)) return one(bytes, 1ull << 10, "KiB");
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string RefusalPage(int status, std::string_view text) {
  Words w = WordsFor(status);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // The site's own style sheet, and no inline style or script: the pages
  // carry a policy that allows nothing else.
  return std::string(
             "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Tormalin: ") +
         Html(w.headline) +
         "</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n"
         "<header><nav><a class=\"brand\" href=\"/\">Tormalin</a><a href=\"/sent\">Sent faxes</a>"
         "<a href=\"/inbox\">Received faxes</a></nav></header>\n<main>\n<h1>" +
         Html(w.headline) + "</h1>\n<section class=\"card\">\n<p class=\"outcome bad\">" + Html(text) +
         "</p>\n<p>" + Html(w.advice) + "</p>\n<p class=\"hint\">Nothing was sent (HTTP " + std::to_string(status) +
         ").</p>\n</section>\n<a class=\"button\" href=\"/\">Back to the upload page</a>\n</main>\n</body>\n</html>\n";
}

int SendRefusal(mg_connection* conn, int status, std::string_view text, std::string_view extraHeaders) {
  const char* accept = mg_get_header(conn, "Accept");
  if (!accept || std::string_view(accept).find("text/html") == std::string_view::npos)
    return SendReply(conn, status, text, extraHeaders);
  return SendReply(conn, status, RefusalPage(status, text), extraHeaders, "text/html; charset=utf-8");
}

}  // namespace tormalin::host
