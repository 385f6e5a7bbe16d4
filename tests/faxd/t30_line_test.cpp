// The fax client API against a real tormalin-faxd on its T.30 line: users'
// documents are rendered at submission and sent as fax audio to the virtual
// far ends of the network file.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "faxd/render/child.h"
#include "faxd/render/render.h"
#include "platform/faxapi.h"
#include "tests/faxd/faxd_harness.h"
#include "tests/support/tiff_pages.h"

namespace tormalin::faxd_test {
namespace {

namespace fs = std::filesystem;

const char* const kNetwork =
    "5550101   busy\n"
    "5550102   no-answer\n"
    "5550103   hangup-after 1\n"
    "5550104   not-fax\n"
    "5550105   refuse\n"
    "5550106   no-dial-tone\n"
    "5550107   standard-only\n"
    "5550108   drops-with-ecm\n"
    "5550109   outage\n"
    "5550110   trains-at-most 9600\n"
    "555*      answer\n";

std::string Fixture(const std::string& name) { return std::string(TORMALIN_FIXTURES) + "/" + name; }

using testsupport::TiffPage;
constexpr auto ReadPages = testsupport::ReadTiffPages;

class FaxdOnT30Line : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(folder.path() + "/network", kNetwork); }
  std::vector<std::string> Options(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--line", "t30", "--network", folder.path() + "/network"});
    return extra;
  }
  // C:\docs\<name>, copied from the fixtures.
  std::string Document(const std::string& fixture) {
    fs::copy_file(Fixture(fixture), folder.path() + "/c/docs/" + fixture, fs::copy_options::overwrite_existing);
    return "C:\\docs\\" + fixture;
  }
  // Accounting lines by job id, each split at its tabs.
  std::map<DWORD, std::vector<std::string>> Accounting() {
    std::map<DWORD, std::vector<std::string>> by_job;
    std::istringstream in(ReadFile(folder.path() + "/spool/accounting.log"));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream split(line);
      for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
      if (fields.size() > 1) by_job[static_cast<DWORD>(std::stoul(fields[1]))] = fields;
    }
    return by_job;
  }
  // Runs every submitted job to its end; events by job.
  std::map<DWORD, std::vector<SeenEvent>> UntilAllEnd(FaxClient& client, std::size_t jobs) {
    std::map<DWORD, std::vector<SeenEvent>> seen;
    std::size_t ended = 0;
    SeenEvent event;
    while (ended < jobs && client.Next(&event, 30000)) {
      if (event.job == NoFaxJob) continue;
      seen[event.job].push_back(event);
      ended += IsTerminal(event.event);
    }
    EXPECT_EQ(ended, jobs);
    return seen;
  }

  TempFolder folder;
};

TEST_F(FaxdOnT30Line, DocumentsArriveInTheInboxAsFaxPages) {
  FaxService service(folder, Options());
  FaxClient client;
  struct Case {
    const char* fixture;
    const char* number;
    unsigned pages;
  };
  std::vector<Case> cases = {
      {"two-pages.pdf", "5551001", 2},
      {"picture.png", "5551002", 1},
      {"utf8.txt", "5551003", 2},  // a form feed starts page 2
  };
  if (!render::FindProgram("soffice").empty()) cases.push_back({"letter.rtf", "5551004", 1});
  // Rendering takes a while: the first calls run while later documents are
  // still being submitted, and their events are read as they come, as the
  // extension reads them.
  std::vector<std::string> documents;
  for (const Case& c : cases) documents.push_back(Document(c.fixture));
  std::map<DWORD, const Case*> by_job;
  std::vector<DWORD> errors(cases.size());
  std::thread submitter([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      DWORD job = client.Send(documents[i], cases[i].number, &errors[i]);
      by_job[job] = &cases[i];
    }
  });
  auto seen = UntilAllEnd(client, cases.size());
  submitter.join();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(errors[i], 0u) << cases[i].fixture;
  ASSERT_EQ(by_job.count(0), 0u) << ReadFile(folder.path() + "/faxd.log");
  auto accounting = Accounting();
  for (auto& [job, c] : by_job) {
    SCOPED_TRACE(c->fixture);
    std::vector<DWORD> expected = {FEI_JOB_QUEUED, FEI_DIALING};
    expected.insert(expected.end(), c->pages, FEI_SENDING);
    expected.push_back(FEI_COMPLETED);
    ASSERT_EQ(EventIds(seen[job]), expected);
    for (unsigned page = 1; page <= c->pages; ++page) {
      const SeenEvent& sending = seen[job][1 + page];
      EXPECT_EQ(sending.page, page);
      EXPECT_EQ(sending.pages, c->pages);
    }

    // The virtual fax machine filed one fax of the document's pages, and a
    // picture of each page for the site, made after the call: while they
    // are being made, a hidden folder stands beside the fax.
    std::string inbox = service.Spool() + "/inbox/" + c->number;
    std::vector<fs::path> faxes, pictures, waiting;
    auto look = [&] {
      faxes.clear(), pictures.clear(), waiting.clear();
      for (auto& entry : fs::directory_iterator(inbox)) {
        if (entry.path().extension() == ".tif") faxes.push_back(entry.path());
        if (entry.path().extension() == ".png") pictures.push_back(entry.path());
        if (entry.path().extension() == ".pictures") waiting.push_back(entry.path());
      }
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (look(); !waiting.empty() && std::chrono::steady_clock::now() < until; look())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(waiting.empty()) << "pictures still not made";
    look();  // one listing wholly after the folder went
    ASSERT_EQ(faxes.size(), 1u);
    EXPECT_TRUE(faxes[0].filename().string().ends_with("-" + std::to_string(job) + ".tif")) << faxes[0];
    auto pages = ReadPages(faxes[0].string());
    ASSERT_EQ(pages.size(), c->pages);
    for (const TiffPage& page : pages) {
      EXPECT_EQ(page.width, 1728u);
      // An A4 sheet at fine resolution, the header line over its top margin.
      EXPECT_EQ(page.length, 2292u);
    }
    EXPECT_EQ(pictures.size(), c->pages);

    // UTC time, job, line, number, outcome, pages, seconds, remote id, bit rate, ECM, result.
    const auto& line = accounting[job];
    ASSERT_EQ(line.size(), 11u);
    EXPECT_EQ(line[4], "completed");
    EXPECT_EQ(line[5], std::to_string(c->pages));
    EXPECT_EQ(line[7], c->number);
    EXPECT_EQ(line[8], "14400");
    EXPECT_EQ(line[9], "1");
    EXPECT_FALSE(line[10].empty());
  }
  // Nothing of the jobs is left in the spool.
  EXPECT_TRUE(fs::is_empty(service.Spool() + "/jobs"));
  EXPECT_TRUE(fs::is_empty(service.Spool() + "/render"));
}

TEST_F(FaxdOnT30Line, EachFarEndEndsTheJobWithItsEvent) {
  FaxService service(folder, Options());
  FaxClient client;
  WriteTiff(folder.path() + "/c/docs/two.tif", 2);
  struct Case {
    const char* number;
    std::vector<DWORD> events;
    const char* outcome;  // in the accounting log
  };
  const std::vector<Case> cases = {
      {"5550100", {FEI_JOB_QUEUED, FEI_DIALING, FEI_SENDING, FEI_SENDING, FEI_COMPLETED}, "completed"},
      {"5550101", {FEI_JOB_QUEUED, FEI_DIALING, FEI_BUSY, FEI_NO_ANSWER}, "busy"},
      {"5550102", {FEI_JOB_QUEUED, FEI_DIALING, FEI_NO_ANSWER}, "no-answer"},
      {"5550103", {FEI_JOB_QUEUED, FEI_DIALING, FEI_SENDING, FEI_DISCONNECTED}, "disconnected"},
      {"5550104", {FEI_JOB_QUEUED, FEI_DIALING, FEI_NO_ANSWER}, "no-answer"},
      {"5550105", {FEI_JOB_QUEUED, FEI_DIALING, FEI_FATAL_ERROR}, "fatal-error"},
      {"5550106", {FEI_JOB_QUEUED, FEI_NO_DIAL_TONE}, "no-dial-tone"},
      // Sent at standard resolution, which every fax machine takes.
      {"5550107", {FEI_JOB_QUEUED, FEI_DIALING, FEI_SENDING, FEI_SENDING, FEI_COMPLETED}, "completed"},
      {"7770000", {FEI_JOB_QUEUED, FEI_DIALING, FEI_BAD_ADDRESS}, "bad-address"},
  };
  std::map<DWORD, const Case*> by_job;
  for (const Case& c : cases) {
    DWORD job = client.Send("C:\\docs\\two.tif", c.number);
    ASSERT_NE(job, 0u) << c.number;
    by_job[job] = &c;
  }
  auto seen = UntilAllEnd(client, cases.size());
  auto accounting = Accounting();
  for (auto& [job, c] : by_job) {
    SCOPED_TRACE(c->number);
    EXPECT_EQ(EventIds(seen[job]), c->events);
    const auto& line = accounting[job];
    ASSERT_EQ(line.size(), 11u);
    EXPECT_EQ(line[4], c->outcome);
    EXPECT_FALSE(line[10].empty()) << "the call's end in words";
  }
  // The far end that hung up kept the page it confirmed.
  auto pages = 0u;
  for (auto& entry : fs::directory_iterator(service.Spool() + "/inbox/5550103"))
    if (entry.path().extension() == ".tif") pages += static_cast<unsigned>(ReadPages(entry.path().string()).size());
  EXPECT_EQ(pages, 1u);
}

// On a real T.30 session: the far end loses the call in page 1 while ECM
// is on, a network that cannot take the call is tried again, and an answer
// by no fax machine is told by the line's flag.
TEST_F(FaxdOnT30Line, ADropInPageOneWithEcmAnOutageAndNoFaxMachine) {
  FaxService service(folder,
                     Options({"--fallback-retries", "0", "--outage-retries", "1", "--outage-retry-delay", "5"}));
  FaxClient client;
  // Pages of a real length: the drop comes while page 1 goes out.
  DWORD drops = client.Send(Document("dense-text.tif"), "5550108");
  DWORD outage = client.Send(Document("dense-text.tif"), "5550109");
  DWORD not_fax = client.Send(Document("dense-text.tif"), "5550104");
  ASSERT_NE(drops, 0u);
  ASSERT_NE(outage, 0u);
  ASSERT_NE(not_fax, 0u);
  auto seen = UntilAllEnd(client, 3);
  EXPECT_EQ(EventIds(seen[drops]), (std::vector<DWORD>{FEI_JOB_QUEUED, FEI_DIALING, FEI_SENDING, FEI_DISCONNECTED}));
  EXPECT_EQ(EventIds(seen[outage]), (std::vector<DWORD>{FEI_JOB_QUEUED, FEI_DIALING, FEI_DIALING, FEI_FATAL_ERROR}));
  auto accounting = Accounting();
  ASSERT_EQ(accounting[drops].size(), 11u);
  EXPECT_EQ(accounting[drops][4], "disconnected");
  EXPECT_EQ(accounting[drops][5], "0") << "no page was confirmed";
  EXPECT_EQ(accounting[drops][9], "1") << "the page went with ECM";
  std::string jobs = ReadFile(folder.path() + "/spool/jobs.log");
  EXPECT_NE(jobs.find("\t" + std::to_string(drops) + "\tcut-off\t"), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("\t" + std::to_string(outage) + "\tno-dial-tone\t"), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("\t" + std::to_string(not_fax) + "\tnot-fax\t"), std::string::npos) << jobs;
}

// Training above the far end's rate does not get through, on either
// medium: T.30 ends the session as a failed training, and the job is tried
// again with the first fallback.
class FaxdOnT30LineMedia : public FaxdOnT30Line, public ::testing::WithParamInterface<const char*> {};

TEST_P(FaxdOnT30LineMedia, TrainingAboveTheFarEndsRateFailsAndIsTriedAgain) {
  FaxService service(folder, Options({"--fallback-retries", "1", "--fallback-retry-delay", "5", "--t30-medium",
                                      GetParam()}));
  FaxClient client;
  DWORD job = client.Send(Document("dense-text.tif"), "5550110");
  ASSERT_NE(job, 0u);
  auto seen = UntilAllEnd(client, 1);
  EXPECT_EQ(EventIds(seen[job]), (std::vector<DWORD>{FEI_JOB_QUEUED, FEI_DIALING, FEI_DIALING, FEI_FATAL_ERROR}));
  std::istringstream accounting(ReadFile(folder.path() + "/spool/accounting.log"));
  unsigned attempts = 0;
  for (std::string line; std::getline(accounting, line); ++attempts)
    EXPECT_NE(line.find("\tfatal-error\t0\t"), std::string::npos) << line;
  EXPECT_EQ(attempts, 2u);
  EXPECT_NE(ReadFile(folder.path() + "/faxd.log").find("training failed; called again in 5 s with ECM off"),
            std::string::npos)
      << ReadFile(folder.path() + "/faxd.log");
}

INSTANTIATE_TEST_SUITE_P(Media, FaxdOnT30LineMedia, ::testing::Values("t38", "audio"),
                         [](const ::testing::TestParamInfo<const char*>& medium) { return std::string(medium.param); });

TEST_F(FaxdOnT30Line, AbortStopsTheCallOnItsLine) {
  // Paced, so that the call is still on the line when the abort comes.
  FaxService service(folder, Options({"--lines", "1", "--speed", "40"}));
  FaxClient client;
  WriteTiff(folder.path() + "/c/docs/two.tif", 2);
  DWORD calling = client.Send("C:\\docs\\two.tif", "5550100");
  DWORD waiting = client.Send("C:\\docs\\two.tif", "5550100");
  ASSERT_NE(calling, 0u);
  ASSERT_NE(waiting, 0u);
  SeenEvent event;
  while (client.Next(&event) && !(event.job == calling && event.event == FEI_SENDING)) {
  }
  ASSERT_EQ(event.event, static_cast<DWORD>(FEI_SENDING));
  ASSERT_TRUE(FaxAbort(client.server(), calling));
  std::vector<SeenEvent> others;
  auto events = client.UntilEnd(calling, &others);
  EXPECT_EQ(events.back().event, static_cast<DWORD>(FEI_ABORTING));
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const SeenEvent& e) { return IsTerminal(e.event); }), 1);
  // The line is free again: the next job goes out whole.
  auto next = client.UntilEnd(waiting);
  EXPECT_EQ(next.back().event, static_cast<DWORD>(FEI_COMPLETED));
}

TEST_F(FaxdOnT30Line, DocumentsThatDoNotRenderAreRefusedAtSubmission) {
  FaxService service(folder, Options({"--page-cap", "1"}));
  FaxClient client;
  std::string pdf = ReadFile(Fixture("two-pages.pdf"));
  WriteFile(folder.path() + "/c/docs/truncated.pdf", pdf.substr(0, pdf.size() / 2));
  const std::vector<std::string> refused = {"C:\\docs\\truncated.pdf", Document("two-pages.pdf")};
  for (const std::string& document : refused) {
    SCOPED_TRACE(document);
    DWORD error = 0;
    EXPECT_EQ(client.Send(document, "5550100", &error), 0u);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
  }
  EXPECT_NE(ReadFile(folder.path() + "/faxd.log").find(render::PageCapText(1)), std::string::npos);
  EXPECT_TRUE(fs::is_empty(service.Spool() + "/jobs")) << "nothing half-rendered is kept";
  EXPECT_TRUE(fs::is_empty(service.Spool() + "/render"));
  PFAX_JOB_ENTRYA entries = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(FaxEnumJobsA(client.server(), &entries, &count));
  EXPECT_EQ(count, 0u);
  FaxFreeBuffer(entries);
}

}  // namespace
}  // namespace tormalin::faxd_test
