// Every kind of refused document, end to end: the real host, extension and
// fax service. The service decides the kind where it refuses; the host's
// result words (/outcome, which the result page shows) come from that kind,
// never from the service's sentences.
#include <gtest/gtest.h>

#include <thread>

#include "tests/host/host_harness.h"

namespace tormalin::hosttest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(TORMALIN_TEST_FIXTURES) + "/" + name);
}

TEST(RefusalWords, EachKindOfRefusalGetsItsOwnWords) {
  TempFolder folder;
  // A cap of 2 pages and a render time-out of 3 s keep the documents small
  // and the run short.
  HostProcess host(folder.path(),
                   {"--", "--speed", "fast", "--page-cap", "2", "--render-timeout", "3", "--render-page-timeout", "3"});
  ASSERT_TRUE(host.serving()) << host.ErrorOutput();
  std::string three_pages;
  for (int line = 0; line < 200; ++line) three_pages += "line " + std::to_string(line) + "\n";
  struct Case {
    const char* session;
    const char* number;
    const char* name;
    std::string content;
    const char* kind;
    const char* headline;
    const char* title;
  } cases[] = {
      {"unknowntype", "5550100", "program.bin", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10), "file-type",
       "This kind of file cannot be faxed.", "Not sent: file type"},
      {"overcap", "5550100", "three-pages.txt", three_pages, "too-many-pages",
       "The document has too many pages: a fax may have at most 2.", "Not sent: too many pages"},
      {"overlimits", "5550100", "loop.ps", "%!PS\n{ } loop\n", "too-complex",
       "The document is too large or complex to prepare for faxing.", "Not sent: too complex"},
      {"damaged", "5550100", "cut.pdf", Fixture("two-pages.pdf").substr(0, 400), "damaged",
       "The document could not be read: it seems to be damaged.", "Not sent: damaged document"},
      {"badnumber", "call-me", "letter.txt", "Dear reader,\n", "bad-number", "The fax number is not valid.",
       "Not sent: bad number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    Exchange x = Talk(host.port(), MultipartRequest(std::string("/fax?Session=") + c.session + "&Faxno=" + c.number,
                                                    c.name, c.content));
    EXPECT_NE(x.response.find("HTTP/1.0 301 Redirected"), std::string::npos) << x.response;
    Reply outcome;
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      outcome = Get(host.port(), std::string("/outcome?Session=") + c.session);
      if (outcome.body.find("\"state\":\"ended\"") != std::string::npos) break;
    }
    EXPECT_NE(outcome.body.find(std::string("\"kind\":\"") + c.kind + "\""), std::string::npos) << outcome.body;
    EXPECT_NE(outcome.body.find(std::string("\"headline\":\"") + c.headline + "\""), std::string::npos)
        << outcome.body;
    EXPECT_NE(outcome.body.find(std::string("\"title\":\"") + c.title + "\""), std::string::npos) << outcome.body;
    EXPECT_NE(outcome.body.find("\"good\":false"), std::string::npos) << outcome.body;
  }
  // The job log says which kind each refused document was, by its own column.
  std::string jobs = ReadFile(folder.path() + "/data/spool/jobs.log");
  for (const char* kind : {"\tfile-type\n", "\ttoo-many-pages:2\n", "\ttoo-complex\n", "\tdamaged\n"})
    EXPECT_NE(jobs.find(kind), std::string::npos) << kind << " in\n" << jobs;
}

}  // namespace
}  // namespace tormalin::hosttest
