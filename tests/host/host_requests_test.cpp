// What the real host serves to whom: requests from other sites and for
// other names are refused before anything runs, pages carry the security
// headers, and only regular files inside the site and the inbox are sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/host/host_harness.h"
#include "tests/host/probe_host.h"

namespace tormalin::hosttest {
namespace {

// Twelve characters hold the version, a space and the three digits, as in HTTP/1.1 403. An empty
// response gives an empty string, so a connection closed without an answer shows up as a failed
// comparison rather than an exception.
std::string Status(const Exchange& x) { return x.response.substr(0, 12); }

size_t CallsOf(const std::string& notes, const std::string& call) {
  size_t n = 0;
  for (size_t at = notes.find(call); at != std::string::npos; at = notes.find(call, at + 1)) ++n;
  return n;
}

// One host takes the rows in turn, and each row is checked twice: by the status the client sees
// and by whether the notes gained a call. The second check catches a request that is answered with
// a refusal after the extension has already run.
TEST_F(HostTest, RequestsOfOtherSitesAndNamesChangeNothing) {
  auto host = Start({"--server-name", "fax.example.org"});
  std::string self = "127.0.0.1:" + std::to_string(host->port());
  // headers goes between two header lines, so it is either empty or a run of lines that each end
  // in CRLF. The length of 5 matches hello.
  auto post = [&](const std::string& headers) {
    return "POST /fax?mode=echo HTTP/1.1\r\nHost: " + self + "\r\n" + headers + "Content-Length: 5\r\n\r\nhello";
  };
  // In these rows the version tells who answered: where called is true the extension's own reply
  // starts with HTTP/1.0, and the host's refusals start with HTTP/1.1. A 200 from the host itself
  // would therefore fail the row.
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    bool called;
  } cases[] = {
      {"script without origin", post(""), "HTTP/1.0 200", true},
      {"own page", post("Origin: http://" + self + "\r\nSec-Fetch-Site: same-origin\r\n"), "HTTP/1.0 200", true},
      {"own page by referer", post("Referer: http://" + self + "/index.html\r\n"), "HTTP/1.0 200", true},
      {"other origin", post("Origin: https://evil.example\r\n"), "HTTP/1.1 403", false},
      {"other referer", post("Referer: https://evil.example/form.html\r\n"), "HTTP/1.1 403", false},
      {"null origin", post("Origin: null\r\n"), "HTTP/1.1 403", false},
      {"cross-site fetch", post("Sec-Fetch-Site: cross-site\r\n"), "HTTP/1.1 403", false},
      {"other local server", post("Origin: http://127.0.0.1:1\r\n"), "HTTP/1.1 403", false},
      {"get of the extension from elsewhere",
       "GET /fax?mode=echo HTTP/1.1\r\nHost: " + self + "\r\nSec-Fetch-Site: cross-site\r\n\r\n", "HTTP/1.1 403", false},
      {"rebound name", "POST /fax?mode=echo HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 421", false},
      {"rebound name, page", "GET /status?Session=probe HTTP/1.1\r\nHost: evil.example:80\r\n\r\n", "HTTP/1.1 421",
       false},
      {"proxy's name", "POST /fax?mode=echo HTTP/1.1\r\nHost: fax.example.org\r\nOrigin: https://fax.example.org\r\n"
                       "Content-Length: 5\r\n\r\nhello", "HTTP/1.0 200", true},
      {"length with letters", "POST /fax?mode=echo HTTP/1.1\r\nHost: " + self + "\r\nContent-Length: 5abc\r\n\r\nhello",
       "HTTP/1.1 400", false},
      {"two lengths", "POST /fax?mode=echo HTTP/1.1\r\nHost: " + self +
                          "\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400", false},
  };
  for (const Case& c : cases) {
    size_t callsBefore = 0;
    for (size_t at = Notes().find("call echo"); at != std::string::npos; at = Notes().find("call echo", at + 1))
      ++callsBefore;
    Exchange x = Talk(host->port(), c.request);
    EXPECT_EQ(Status(x), c.status) << c.name << ": " << x.response;
    size_t callsAfter = 0;
    for (size_t at = Notes().find("call echo"); at != std::string::npos; at = Notes().find("call echo", at + 1))
      ++callsAfter;
    EXPECT_EQ(callsAfter - callsBefore, c.called ? 1u : 0u) << c.name;
  }
}

// The Origin comes last so that it is the first line to be lost when the server keeps just 64. A
// head that fills the 64 is refused whatever its Origin says; with 63 lines the Origin decides,
// 403 for the other site and 200 for the host's own.
TEST_F(HostTest, HeadsWithMoreLinesThanTheServerSeesAreRefused) {
  auto host = Start();
  std::string self = "127.0.0.1:" + std::to_string(host->port());
  std::string own = "http://" + self;
  // lines header lines in all, Host first and the Origin last.
  auto post = [&](int lines, const std::string& origin) {
    std::string request = "POST /fax?mode=echo HTTP/1.1\r\nHost: " + self + "\r\nContent-Length: 5\r\n";
    for (int i = 3; i < lines; ++i) request += "X-Filler-" + std::to_string(i) + ": x\r\n";
    return request + "Origin: " + origin + "\r\n\r\nhello";
  };
  struct Case {
    int lines;
    std::string origin;
    const char* status;
  } cases[] = {
      {70, "https://evil.example", "HTTP/1.1 431"},  // the Origin past civetweb's 64th line
      {65, "https://evil.example", "HTTP/1.1 431"},
      {64, "https://evil.example", "HTTP/1.1 431"},  // the last line civetweb keeps
      {64, own, "HTTP/1.1 431"},                     // nothing tells it from a head past the limit
      {63, "https://evil.example", "HTTP/1.1 403"},
      {63, own, "HTTP/1.0 200"},
  };
  for (const Case& c : cases) {
    size_t before = CallsOf(Notes(), "call echo");
    Exchange x = Talk(host->port(), post(c.lines, c.origin));
    EXPECT_EQ(Status(x), c.status) << c.lines << " lines, Origin " << c.origin << ": " << x.response;
    // The expected count follows the status that came, not the one in the table, so a row with a
    // wrong status is reported for that above and fails here only if the reply and the call
    // disagree.
    EXPECT_EQ(CallsOf(Notes(), "call echo") - before, Status(x) == "HTTP/1.0 200" ? 1u : 0u) << c.lines;
  }
}

TEST_F(HostTest, PagesAndRepliesCarryTheSecurityHeaders) {
  auto host = Start();
  for (const char* path : {"/", "/index.html", "/ready.asp?Error=0", "/upload.js", "/style.css", "/inbox",
                           "/inbox/list", "/status?Session=none", "/missing.html", "/inbox/files/1/x.png"}) {
    Exchange x = Talk(host->port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // The + 2 keeps the CRLF of the last header line, so the searches below, which want a CRLF on
    // both sides, also find a header that stands last. Without a blank line in the response npos +
    // 2 wraps to 1 and the searches fail.
    std::string head = x.response.substr(0, x.response.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("\r\nContent-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"),
              std::string::npos) << path << ":\n" << head;
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << path;
    EXPECT_NE(head.find("\r\nReferrer-Policy: same-origin\r\n"), std::string::npos) << path;
    // No other site may read what it fetches from here.
    EXPECT_EQ(head.find("Access-Control-Allow-Origin"), std::string::npos) << path;
  }
}

// The tree is laid out before the host starts, with secret.txt one level above the site so that a
// link, a linked folder and an encoded .. each have a real file to reach.
TEST_F(HostTest, OnlyRegularFilesInsideTheSiteAndTheInboxAreSent) {
  namespace fs = std::filesystem;
  std::string site = folder.path() + "/site";
  std::string inbox = folder.path() + "/data/inbox";
  fs::create_directories(site + "/sub");
  fs::create_directories(inbox + "/555");
  std::ofstream(site + "/index.html") << "<p>index</p>";
  std::ofstream(site + "/inbox.html") << "<p>inbox</p>";
  std::ofstream(site + "/sub/index.html") << "<p>sub</p>";
  std::ofstream(folder.path() + "/secret.txt") << "SECRET";
  std::ofstream(inbox + "/555/fax-1.png") << "PNG";
  fs::create_symlink(folder.path() + "/secret.txt", site + "/leak.html");
  fs::create_symlink(folder.path(), site + "/up");
  fs::create_symlink(folder.path() + "/secret.txt", inbox + "/555/leak.png");
  fs::create_symlink(folder.path(), inbox + "/556");
  // Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody
  // does here. A host that opened the path before looking at its type would hang on this row
  // instead of answering 404.
  mkfifo((site + "/pipe.html").c_str(), 0600);
  auto host = Start({"--site", site});
  // A null body leaves the text of the reply open. /sub/ gives the folder's index, while /sub
  // without the slash is a 404 rather than a redirect.
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<p>index</p>"},
      {"/sub/", 200, "<p>sub</p>"},
      {"/inbox", 200, "<p>inbox</p>"},
      {"/inbox/files/555/fax-1.png", 200, "PNG"},
      {"/leak.html", 404, nullptr},
      {"/up/secret.txt", 404, nullptr},
      {"/inbox/files/555/leak.png", 404, nullptr},
      {"/inbox/files/556/secret.png", 404, nullptr},
      {"/pipe.html", 404, nullptr},
      {"/sub", 404, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr},
      {"/.hidden", 404, nullptr},
  };
  for (const Case& c : cases) {
    Reply r = Get(host->port(), c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.path;
  }
  // A page that has not changed is not sent again.
  Exchange first = Talk(host->port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  size_t at = first.response.find("ETag: ");
  ASSERT_NE(at, std::string::npos) << first.response;
  // The header's name, colon and space are 6 characters, so the value starts at at + 6 and runs to
  // the end of the line. Its quotes stay in it, as If-None-Match has to repeat the tag exactly.
  std::string etag = first.response.substr(at + 6, first.response.find("\r\n", at) - at - 6);
  Exchange again = Talk(host->port(), "GET / HTTP/1.1\r\nHost: localhost\r\nIf-None-Match: " + etag + "\r\n\r\n");
  EXPECT_EQ(Status(again), "HTTP/1.1 304") << again.response;
  EXPECT_EQ(again.response.find("<p>index</p>"), std::string::npos);
}

// The inbox list with the real fax service behind the host: the service
// indexes the inbox at its start (and clears what receptions that never
// ended left), the host pages from the index, at most 200 faxes a request
// as the sent list, and a deletion leaves the list at once.
TEST_F(HostTest, TheInboxListIsPagedFromTheIndexAndCapped) {
  namespace fs = std::filesystem;
  std::string inbox = folder.path() + "/data/inbox";
  fs::create_directories(inbox + "/5550100");
  fs::create_directories(inbox + "/received");
  fs::create_directories(inbox + "/.receiving");
  auto now = fs::file_time_type::clock::now();
  // The four digits after T10 are the counter, not a clock: i = 249 gives a name ending in
  // T100249Z-249. The time stamps rise with i as well, from 1000 s ago for i = 0 to 751 s ago for
  // i = 249, so name and file time agree on which fax is newest.
  for (int i = 0; i < 250; ++i) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "20261218T10%04dZ-%d", i, i);
    std::string tif = inbox + "/5550100/" + stem + ".tif";
    std::ofstream(tif) << "II*";
    std::ofstream(inbox + "/5550100/" + stem + "-1.png") << "PNG";
    fs::last_write_time(tif, now - std::chrono::seconds(1000 - i));
  }
  std::ofstream(inbox + "/received/.20261218T120000Z-sip-5550111-abcdef.partial.tif") << "II*";
  std::ofstream(inbox + "/.receiving/20261218T120100Z-sip-5550112-abcdef.tif") << "II*";
  auto host = Start({"--faxd=" + BinaryFolder() + "/tormalin-faxd", "--", "--speed", "fast"});
  auto names = [](const std::string& body) {
    size_t count = 0;
    for (size_t at = body.find("\"name\":"); at != std::string::npos; at = body.find("\"name\":", at + 1)) ++count;
    return count;
  };
  Reply all = Get(host->port(), "/inbox/list?line=virtual&offset=0&limit=1000");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body.find("{\"total\":250,\"offset\":0,"), 0u) << all.body.substr(0, 200);
  EXPECT_EQ(names(all.body), 200u) << "a request gets 200 faxes at most";
  EXPECT_NE(all.body.find("\"name\":\"20261218T100249Z-249\""), std::string::npos);
  // The closing quote ties the search to the name: a page of the same fax ends in -249-1.png and
  // cannot match.
  EXPECT_LT(all.body.find("-249\""), all.body.find("-248\"")) << "newest first";
  // Of 250 faxes 245 are skipped, which leaves i = 4 down to 0. A limit of 10 that reaches past
  // the end gives these 5 and no error.
  Reply last = Get(host->port(), "/inbox/list?line=virtual&offset=245&limit=10");
  EXPECT_EQ(names(last.body), 5u) << last.body;
  EXPECT_NE(last.body.find("\"name\":\"20261218T100000Z-0\""), std::string::npos) << last.body;
  EXPECT_NE(last.body.find("\"pages\":[\"/inbox/files/5550100/20261218T100000Z-0-1.png\"]"), std::string::npos)
      << last.body;

  Exchange deleted = Talk(host->port(),
                          "POST /inbox/delete?number=5550100&name=20261218T100249Z-249 HTTP/1.1\r\nHost: localhost\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(deleted), "HTTP/1.1 200") << deleted.response;
  // With limit=1 just the newest fax comes back, so the deleted 249 has to make way for 248 both
  // in the total and in the list.
  Reply after = Get(host->port(), "/inbox/list?line=virtual&offset=0&limit=1");
  EXPECT_EQ(after.body.find("{\"total\":249,"), 0u) << after.body;
  EXPECT_NE(after.body.find("-248\""), std::string::npos) << after.body;
  EXPECT_TRUE(FolderEntries(inbox + "/.receiving").empty());
  EXPECT_FALSE(FileExists(inbox + "/received/.20261218T120000Z-sip-5550111-abcdef.partial.tif"));
}

}  // namespace
}  // namespace tormalin::hosttest
