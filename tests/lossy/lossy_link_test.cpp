// Two fax services on SIP lines, each on a simulated machine of its own (a
// network namespace), faxing through a link that loses and delays packets
// (tests/lossy/lossy_link.sh: VDE hubs and a wirefilter between them). Real
// time: every call sends the line's test document, two dense A4 pages, and
// each case is a ctest test of its own, so that the cases run side by side.
//
// T.38 with UDPTL redundancy must bring every page through, pixel for
// pixel. G.711 audio need not survive heavy loss, but the job must end
// with an outcome that says how far it got: the job log's end, the pages
// the far end confirmed and the result in words.
//
// Needs root (namespaces, taps): skipped, saying why, without root, without
// `ip netns` or without vde2.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/faxapi.h"
#include "tests/faxd/faxd_harness.h"
#include "tests/support/tiff_pages.h"

namespace tormalin::faxd_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The private /24 of every case (each case has namespaces of its own, so
// they may share it): the sender is .1, the receiver .2.
constexpr const char* kSubnet = "10.231.77";
const std::string kSenderAddress = std::string(kSubnet) + ".1";
const std::string kReceiverAddress = std::string(kSubnet) + ".2";

// How long a job may take at most, from its submission: two dense pages
// take some 95 s of line time, retransmissions more, and a G.711 job two
// attempts (up to 185 s measured); within ctest's 300 s for the case.
constexpr auto kJobDeadline = std::chrono::seconds(270);

enum class Expect {
  Delivered,  // sent, every page filed at the receiver as it left
  Outcome,    // any end, so long as the job log says how far it got
};

struct LinkCase {
  const char* name;  // the test's and the namespaces' name
  const char* t38;   // --t38 of both services
  double loss;       // percent of the frames lost in each direction
  unsigned delay_ms, jitter_ms;  // one way
  bool reorder;      // a packet may overtake one delayed longer
  Expect expect;
};

// For gtest's listing: the case's name.
void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

std::string RunShell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *status = -1;
    return out;
  }
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  *status = pclose(pipe);
  return out;
}

bool OnPath(const char* program) {
  int status = 0;
  RunShell(std::string("command -v ") + program + " >/dev/null 2>&1", &status);
  return status == 0;
}

// Why this machine cannot run the cases, or "" when it can.
std::string Unsupported() {
  if (geteuid() != 0) return "needs root (network namespaces and taps)";
  int status = 0;
  RunShell("ip netns list >/dev/null 2>&1", &status);
  if (status != 0) return "`ip netns` is not available";
  for (const char* program : {"vde_switch", "wirefilter"})
    if (!OnPath(program)) return std::string(program) + " is missing (Debian's vde2)";
  return "";
}

// The job log's line of a job (faxd/job_end_hook.h), split at its tabs.
struct JobLogLine {
  std::string end;
  unsigned pages_sent = 0, pages = 0;
  double line_seconds = 0;
  std::string text;
};

std::optional<JobLogLine> JobLogOf(const std::string& spool, DWORD job) {
  std::istringstream log(ReadFile(spool + "/jobs.log"));
  std::string line;
  while (std::getline(log, line)) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream split(line);
    while (std::getline(split, field, '\t')) fields.push_back(field);
    if (fields.size() < 12 || fields[1] != std::to_string(job)) continue;
    JobLogLine entry;
    entry.end = fields[2];
    entry.pages_sent = static_cast<unsigned>(std::stoul(fields[5]));
    entry.pages = static_cast<unsigned>(std::stoul(fields[6]));
    entry.line_seconds = std::stod(fields[7]);
    entry.text = fields[11];
    return entry;
  }
  return std::nullopt;
}

std::vector<std::string> FilesEndingIn(const std::string& folder, const std::string& extension) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == extension) files.push_back(entry.path().string());
  // The received faxes' names begin with their time.
  std::sort(files.begin(), files.end());
  return files;
}

// The lines of the service log that tell of the media and of the call's
// end, for the record of each case.
std::string MediaLines(const std::string& log_path) {
  std::istringstream log(ReadFile(log_path));
  std::string line, picked;
  while (std::getline(log, line))
    if (line.find("udptl") != std::string::npos || line.find("UDPTL") != std::string::npos ||
        line.find("rtp") != std::string::npos || line.find("RTP") != std::string::npos ||
        line.find("ended") != std::string::npos || line.find("received") != std::string::npos)
      picked += "  " + line + "\n";
  return picked;
}

class LossyLink : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    std::string why = Unsupported();
    if (!why.empty()) GTEST_SKIP() << "lossy-link cases skipped: " << why;
    const LinkCase& c = GetParam();
    std::ostringstream command;
    command << TORMALIN_LOSSY_LINK << " up " << c.name << " " << kSubnet << " " << c.loss << " " << c.delay_ms << " "
            << c.jitter_ms << " " << getpid() << (c.reorder ? " reorder" : "") << " 2>&1";
    int status = 0;
    std::string out = RunShell(command.str(), &status);
    ASSERT_EQ(status, 0) << "the link did not come up: " << out;
    // The last line is the folder.
    std::string trimmed = out.substr(0, out.find_last_not_of('\n') + 1);
    link_folder_ = trimmed.substr(trimmed.find_last_of('\n') + 1);
    ASSERT_TRUE(fs::is_directory(link_folder_)) << out;
    link_up_ = true;
    // The services' folders go inside the link's, so that a killed test's
    // leftovers go with the link's watchdog.
    setenv("TMPDIR", link_folder_.c_str(), 1);
    setenv("TORMALIN_LOSSY_FAXD", TORMALIN_LOSSY_FAXD_PATH, 1);
    // A capture at both ends, to look at afterwards (with
    // TORMALIN_KEEP_TEST_FOLDERS, which keeps the link's folder).
    if (std::getenv("TORMALIN_LOSSY_CAPTURE")) {
      out = RunShell(std::string(TORMALIN_LOSSY_LINK) + " capture " + c.name + " 2>&1", &status);
      ASSERT_EQ(status, 0) << out;
    }
  }

  void TearDown() override {
    if (!link_up_) return;
    int status = 0;
    std::string out = RunShell(std::string(TORMALIN_LOSSY_LINK) + " down " + GetParam().name + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(fs::exists(link_folder_));
  }

  static std::string Namespace(const char* side) {
    return std::string("tormalin-lossy-") + GetParam().name + "-" + side;
  }

  std::string link_folder_;
  bool link_up_ = false;
};

TEST_P(LossyLink, TheJobEndsSayingHowFarItGot) {
  const LinkCase& c = GetParam();
  const std::string document = std::string(TORMALIN_FIXTURES) + "/dense-text.tif";
  const auto sent_pages = testsupport::DecodePages(document);
  ASSERT_EQ(sent_pages.size(), 2u);
  {
    TempFolder receiving, sending;
    fs::copy_file(document, sending.path() + "/c/docs/dense-text.tif");
    std::vector<std::string> common = {"--line", "sip", "--lines", "1", "--speed", "realtime",
                                       "--rtp-ports", "20000-20019", "--t38", c.t38, "--page-header", ""};
    // T.38 must carry the fax at the first attempt. G.711 gets the
    // service's fallback (ECM off), once and soon, to stay in time.
    if (c.expect == Expect::Delivered) common.insert(common.end(), {"--fallback-retries", "0"});
    else common.insert(common.end(), {"--fallback-retries", "1", "--fallback-retry-delay", "5"});
    std::vector<std::string> receiver_options = common;
    receiver_options.insert(receiver_options.end(),
                            {"--sip-listen", kReceiverAddress + ":5060", "--sip-allow", kSenderAddress});
    std::vector<std::string> sender_options = common;
    sender_options.insert(sender_options.end(), {"--sip-listen", kSenderAddress + ":5060", "--sip-proxy",
                                                 "sip:" + kReceiverAddress + ":5060"});
    // The wrapper starts each service inside the namespace it is told.
    setenv("TORMALIN_LOSSY_NETNS", Namespace("b").c_str(), 1);
    FaxService receiver(receiving, receiver_options);
    setenv("TORMALIN_LOSSY_NETNS", Namespace("a").c_str(), 1);
    // The last service started is the one the client finds.
    FaxService sender(sending, sender_options);
    FaxClient client;

    const auto submitted = Clock::now();
    DWORD job = client.Send("C:\\docs\\dense-text.tif", "5550100");
    ASSERT_NE(job, 0u);
    bool ended = false;
    SeenEvent e;
    while (!ended && Clock::now() - submitted < kJobDeadline)
      if (client.Next(&e, 5000) && e.job == job && IsTerminal(e.event)) ended = true;
    const double wall_seconds = std::chrono::duration<double>(Clock::now() - submitted).count();
    ASSERT_TRUE(ended) << "the job did not end within " << kJobDeadline.count() << " s\nsender log:\n"
                       << ReadFile(sending.path() + "/faxd.log");

    // The job log's line is written before the end event goes out.
    std::optional<JobLogLine> entry = JobLogOf(sender.Spool(), job);
    ASSERT_TRUE(entry.has_value()) << ReadFile(sender.Spool() + "/jobs.log");
    EXPECT_EQ(entry->pages, 2u);
    EXPECT_LE(entry->pages_sent, entry->pages);
    EXPECT_GT(entry->line_seconds, 0);
    EXPECT_FALSE(entry->text.empty());
    EXPECT_NE(entry->text.find(std::string(c.t38) == "off" ? "G.711" : "T.38"), std::string::npos) << entry->text;

    // The receiver files the pages it took, also of a call cut off, once
    // its own end of the call is over (it may hear of it later than us).
    std::vector<std::string> faxes = FilesEndingIn(receiving.path() + "/spool/inbox/received", ".tif");
    for (int i = 0; i < 150 && faxes.empty() && entry->pages_sent > 0; ++i) {
      usleep(100 * 1000);
      faxes = FilesEndingIn(receiving.path() + "/spool/inbox/received", ".tif");
    }
    // A retried call leaves a fax of each attempt that got a page through:
    // the last attempt's is the newest.
    std::vector<testsupport::PagePixels> filed;
    if (!faxes.empty()) filed = testsupport::DecodePages(faxes.back());
    std::istringstream accounting(ReadFile(sender.Spool() + "/accounting.log"));
    std::string attempt, attempts;
    bool last_ecm = true;
    while (std::getline(accounting, attempt)) {
      std::vector<std::string> fields;
      std::string field;
      std::istringstream split(attempt);
      while (std::getline(split, field, '\t')) fields.push_back(field);
      if (fields.size() < 11) continue;
      attempts += "\n  attempt: " + fields[4] + ", " + fields[5] + " page(s), " + fields[6] + " s, " + fields[8] +
                  " bit/s, ECM " + fields[9] + ", " + fields[10];
      last_ecm = fields[9] == "1";
    }
    // Pages as they left, and how many rows of each differ (without ECM a
    // lost packet damages the rows it carried; the rest of the page stands).
    unsigned identical = 0;
    std::string damage;
    for (std::size_t i = 0; i < filed.size() && i < sent_pages.size(); ++i) {
      if (filed[i] == sent_pages[i]) ++identical;
      std::size_t rows = std::max(filed[i].size(), sent_pages[i].size()), differing = 0;
      for (std::size_t y = 0; y < rows; ++y)
        if (y >= filed[i].size() || y >= sent_pages[i].size() || filed[i][y] != sent_pages[i][y]) ++differing;
      damage += " " + std::to_string(differing) + "/" + std::to_string(sent_pages[i].size());
    }

    std::ostringstream record;
    record << "case " << c.name << " (" << (std::string(c.t38) == "off" ? "G.711" : "T.38") << ", loss "
           << c.loss << " %, delay " << c.delay_ms << "+-" << c.jitter_ms << " ms" << (c.reorder ? ", reordered" : "")
           << "): end " << entry->end
           << ", pages confirmed " << entry->pages_sent << " of " << entry->pages << ", line seconds "
           << entry->line_seconds << ", wall seconds " << wall_seconds << ", pages filed " << filed.size()
           << " (" << identical << " pixel-identical; rows differing" << damage << "), result \"" << entry->text
           << "\"" << attempts << "\nsender:\n"
           << MediaLines(sending.path() + "/faxd.log") << "receiver:\n"
           << MediaLines(receiving.path() + "/faxd.log");
    std::printf("%s\n", record.str().c_str());
    RecordProperty("end", entry->end);
    RecordProperty("pages_sent", static_cast<int>(entry->pages_sent));
    RecordProperty("line_seconds", static_cast<int>(entry->line_seconds));

    if (c.expect == Expect::Delivered) {
      EXPECT_EQ(entry->end, "sent") << record.str();
      EXPECT_EQ(entry->pages_sent, 2u) << record.str();
      ASSERT_EQ(faxes.size(), 1u) << record.str();
      EXPECT_EQ(filed.size(), 2u) << record.str();
      EXPECT_EQ(identical, 2u) << record.str();
    } else {
      // Whatever the end, the pages it counts as confirmed are pages the
      // receiver filed: as they left when the attempt had ECM.
      EXPECT_GE(filed.size(), entry->pages_sent) << record.str();
      if (last_ecm) {
        EXPECT_GE(identical, entry->pages_sent) << record.str();
      }
      if (entry->end == "sent") EXPECT_EQ(entry->pages_sent, 2u) << record.str();
      else EXPECT_LT(entry->pages_sent, 2u) << record.str();
    }
  }
}

const LinkCase kCases[] = {
    {"t38-loss1", "prefer", 1, 0, 0, false, Expect::Delivered},
    {"t38-loss5", "prefer", 5, 0, 0, false, Expect::Delivered},
    {"t38-delay", "prefer", 0, 100, 20, false, Expect::Delivered},
    {"t38-all", "prefer", 5, 100, 20, true, Expect::Delivered},
    {"g711-loss1", "off", 1, 0, 0, false, Expect::Outcome},
    {"g711-loss5", "off", 5, 0, 0, false, Expect::Outcome},
    {"g711-delay", "off", 0, 100, 20, false, Expect::Outcome},
    {"g711-all", "off", 5, 100, 20, true, Expect::Outcome},
};

std::string CaseName(const ::testing::TestParamInfo<LinkCase>& row) {
  std::string name;
  bool upper = true;
  for (const char* p = row.param.name; *p; ++p) {
    if (*p == '-') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(toupper(*p)) : *p;
    upper = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LossyLink, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace tormalin::faxd_test
