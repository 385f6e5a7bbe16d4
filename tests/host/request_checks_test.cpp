// The host's decisions that need no server: which requests it refuses,
// the pause before a restart of the fax service, and which files it opens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/fax_service.h"
#include "host/request_checks.h"
#include "host/served_files.h"
#include "tests/host/host_harness.h"

namespace tormalin::host {
namespace {

const std::vector<std::string> Names = {"fax.example.org", "192.168.1.5", "[fd00::5]"};

TEST(RequestChecks, HostIsOneOfTheServersNames) {
  struct Case {
    const char* host;
    bool ours;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"127.8.9.10:1", true},
      {"localhost", true},
      {"LocalHost:8080", true},
      {"localhost.:8080", true},
      {"[::1]:8080", true},
      {"fax.example.org", true},
      {"FAX.Example.ORG:443", true},
      {"192.168.1.5:8080", true},
      {"[FD00::5]:8080", true},
      {"evil.example", false},  // a name rebound to this machine
      {"evil.example:8080", false},
      {"fax.example.org.evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"192.168.1.6", false},
      {"", false},
      {"127.0.0.1:80a", false},
      {"127.0.0.1:", false},
      {"[::1", false},
      {"user@127.0.0.1", false},
      {"127.0.0.1/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HostIsOurs(c.host, Names), c.ours) << c.host;
}

TEST(RequestChecks, DefaultNamesAreLoopbackAndTheListenAddress) {
  std::vector<std::string> names = DefaultServerNames("192.168.1.5:8080,127.0.0.1:8081");
  EXPECT_TRUE(HostIsOurs("192.168.1.5:8080", names));
  EXPECT_TRUE(HostIsOurs("localhost", names));
  EXPECT_FALSE(HostIsOurs("192.168.1.6", names));
  // Listening on every address serves the addresses of every interface.
  EXPECT_TRUE(HostIsOurs("127.0.0.1", DefaultServerNames("8080")));
}

TEST(RequestChecks, OriginOrRefererOfTheRequestsOwnOrigin) {
  struct Case {
    const char* url;
    const char* host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/index.html?x=1", "127.0.0.1:8080", true},  // a Referer
      {"HTTP://LOCALHOST:8080", "localhost:8080", true},
      {"https://fax.example.org", "fax.example.org", true},         // behind a proxy
      {"https://fax.example.org:443/", "fax.example.org", true},
      {"http://fax.example.org", "fax.example.org:80", true},
      {"http://127.0.0.1:8080", "localhost:8080", false},           // another origin
      {"http://127.0.0.1:9999", "127.0.0.1:8080", false},           // another local server
      {"https://evil.example", "127.0.0.1:8080", false},
      {"https://fax.example.org", "fax.example.org:8080", false},
      {"http://127.0.0.1", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
      {"file:///home/user/page.html", "127.0.0.1:8080", false},
      {"", "127.0.0.1:8080", false},
      {"http://", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080@evil.example", "127.0.0.1:8080", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameOrigin(c.url, c.host), c.same) << c.url << " to " << c.host;
}

TEST(RequestChecks, RefusedBeforeAnythingIsServed) {
  RequestPolicy policy{Names, "/fax"};
  using H = std::optional<std::string_view>;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    H host, origin, referer, fetchSite;
    std::vector<std::string_view> lengths;
    int status;
  } cases[] = {
      {"page", "GET", "/", "127.0.0.1:8080", {}, {}, {}, {}, 0},
      {"page from another site", "GET", "/", "127.0.0.1:8080", {}, "https://evil.example/x", "cross-site", {}, 0},
      {"rebound name", "GET", "/status", "evil.example:8080", {}, {}, {}, {}, 421},
      {"no host in 1.1", "GET", "/", {}, {}, {}, {}, {}, 400},
      {"script post", "POST", "/fax", "127.0.0.1:8080", {}, {}, {}, {"10"}, 0},
      {"own page post", "POST", "/fax", "127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080/", "same-origin", {"10"}, 0},
      {"other site's post", "POST", "/fax", "127.0.0.1:8080", "https://evil.example", {}, {}, {"10"}, 403},
      {"null origin", "POST", "/fax", "127.0.0.1:8080", "null", {}, {}, {"10"}, 403},
      {"other referer", "POST", "/fax", "127.0.0.1:8080", {}, "https://evil.example/a", {}, {"10"}, 403},
      {"cross-site fetch", "POST", "/fax", "127.0.0.1:8080", {}, {}, "cross-site", {"10"}, 403},
      {"same-site fetch", "POST", "/fax", "localhost:8080", {}, {}, "same-site", {"10"}, 403},
      {"user typed it", "GET", "/fax", "127.0.0.1:8080", {}, {}, "none", {}, 0},
      {"link to the extension", "GET", "/fax", "127.0.0.1:8080", {}, "https://evil.example/", "cross-site", {}, 403},
      {"extension in capitals", "GET", "/FAX", "127.0.0.1:8080", "https://evil.example", {}, {}, {}, 403},
      {"delete from elsewhere", "DELETE", "/index.html", "127.0.0.1:8080", "https://evil.example", {}, {}, {}, 403},
      {"length with letters", "POST", "/fax", "127.0.0.1:8080", {}, {}, {}, {"12abc"}, 400},
      {"signed length", "POST", "/fax", "127.0.0.1:8080", {}, {}, {}, {"+12"}, 400},
      {"empty length", "POST", "/fax", "127.0.0.1:8080", {}, {}, {}, {""}, 400},
      {"two lengths", "POST", "/fax", "127.0.0.1:8080", {}, {}, {}, {"5", "5"}, 400},
      {"length with spaces", "POST", "/fax", "127.0.0.1:8080", {}, {}, {}, {" 12 "}, 0},
  };
  for (const Case& c : cases) {
    RequestHead head;
    head.method = c.method;
    head.path = c.path;
    head.httpVersion = "1.1";
    head.host = c.host;
    head.origin = c.origin;
    head.referer = c.referer;
    head.fetchSite = c.fetchSite;
    head.contentLengths = c.lengths;
    EXPECT_EQ(RefusalStatus(head, policy), c.status) << c.name;
  }
  RequestHead old;
  old.method = "GET";
  old.path = "/";
  old.httpVersion = "1.0";
  EXPECT_EQ(RefusalStatus(old, policy), 0) << "HTTP/1.0 without a Host";
  // civetweb keeps 64 header lines: a head that fills them may hide more.
  for (auto [lines, status] : {std::pair{size_t{63}, 0}, {size_t{64}, 431}}) {
    RequestHead full;
    full.method = "GET";
    full.path = "/";
    full.httpVersion = "1.1";
    full.host = "127.0.0.1:8080";
    full.headerLines = lines;
    EXPECT_EQ(RefusalStatus(full, policy), status) << lines << " header lines";
  }
}

TEST(RestartBackoff, DoublesToThirtySecondsAndStartsOverAfterAMinute) {
  using ms = std::chrono::milliseconds;
  struct Step {
    ms uptime, pause;
  } steps[] = {
      {ms(0), ms(500)},      {ms(100), ms(1000)},  {ms(0), ms(2000)},   {ms(59'999), ms(4000)},
      {ms(0), ms(8000)},     {ms(0), ms(16'000)},  {ms(0), ms(30'000)}, {ms(0), ms(30'000)},
      {ms(60'000), ms(500)}, {ms(0), ms(1000)},    {ms(3'600'000), ms(500)},
  };
  RestartBackoff backoff;
  int i = 0;
  for (const Step& s : steps) EXPECT_EQ(backoff.Next(s.uptime), s.pause) << "step " << i++;
}

TEST(ServedFiles, OnlyRegularFilesBelowTheFolderWithoutLinks) {
  namespace fs = std::filesystem;
  hosttest::TempFolder folder;
  std::string root = folder.path() + "/root";
  fs::create_directories(root + "/555");
  fs::create_directories(folder.path() + "/outside");
  std::ofstream(root + "/555/fax-1.png") << "picture";
  std::ofstream(root + "/index.html") << "page";
  std::ofstream(folder.path() + "/outside/secret.png") << "secret";
  fs::create_symlink(folder.path() + "/outside/secret.png", root + "/555/link.png");
  fs::create_symlink("fax-1.png", root + "/555/relative.png");
  fs::create_symlink(folder.path() + "/outside", root + "/555/folder");
  fs::create_symlink(folder.path() + "/outside", root + "/elsewhere");
  mkfifo((root + "/555/fifo.png").c_str(), 0600);
  fs::create_directories(root + "/555/dir.png");
  struct Case {
    const char* relative;
    const char* content;  // null: not opened
  } cases[] = {
      {"555/fax-1.png", "picture"},
      {"index.html", "page"},
      {"555/link.png", nullptr},        // a link out of the folder
      {"555/relative.png", nullptr},    // a link even to a file inside
      {"555/folder/secret.png", nullptr},
      {"elsewhere/secret.png", nullptr},
      {"555/fifo.png", nullptr},
      {"555/dir.png", nullptr},
      {"555", nullptr},
      {"555/../index.html", nullptr},
      {"../outside/secret.png", nullptr},
      {"./index.html", nullptr},
      {"555//fax-1.png", nullptr},
      {"", nullptr},
      {"555/missing.png", nullptr},
  };
  for (const Case& c : cases) {
    struct stat info;
    int fd = OpenBelow(root, c.relative, info);
    EXPECT_EQ(fd >= 0, c.content != nullptr) << c.relative;
    if (fd < 0) continue;
    char buffer[64] = {};
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), c.content) << c.relative;
  }
}

}  // namespace
}  // namespace tormalin::host
