// The job log between the service and the host (faxwire/job_log_format.h):
// each line the service writes (faxd/job_end_hook.h) read back by the
// host's reader (host/job_log.h), for every end and every refusal kind; and
// the cut-off marker the same end leaves in the inbox
// (faxwire/inbox_layout.h), as the host's inbox list reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "faxd/job_end_hook.h"
#include "faxwire/inbox_layout.h"
#include "host/job_log.h"
#include "tests/support/temp_folder.h"

namespace tormalin {
namespace {

namespace job_log = faxwire::job_log;

faxd::JobEnd Written(job_log::End end, job_log::RefusalKind refusal) {
  faxd::JobEnd e;
  e.job = 4242;
  e.end = end;
  e.number = "+1 (555)\t0103";  // a tab in a field becomes a space
  e.document = "s1.letter\nnext.pdf";
  e.pages_sent = 3;
  e.pages = 7;
  e.line_seconds = 61.26;
  e.remote_id = "FAX 5550103";
  e.error = refusal.refusal == job_log::Refusal::None ? 0 : 13;
  e.received_file = "/inbox/5550103/20261218-4242.tif";
  e.result = "in words: (fallback: ECM off)";
  e.refusal = refusal;
  return e;
}

TEST(JobLogContract, EveryEndAndEveryRefusalKindReadsBackAsWritten) {
  std::set<std::string> words;
  for (const job_log::EndRow& row : job_log::Ends) {
    EXPECT_TRUE(words.insert(row.word).second) << "two ends are " << row.word;
    EXPECT_EQ(job_log::EndOfWord(row.word), row.end);
    for (const job_log::RefusalRow& refusal : job_log::Refusals) {
      job_log::RefusalKind kind{refusal.refusal, refusal.refusal == job_log::Refusal::TooManyPages ? 50u : 0u};
      SCOPED_TRACE(std::string(row.word) + " " + job_log::RefusalText(kind));
      std::string line = faxd::JobLogLine(Written(row.end, kind), "2026-12-18T20:09:30Z");
      ASSERT_EQ(line.back(), '\n');
      line.pop_back();
      EXPECT_EQ(line.find('\n'), std::string::npos);
      std::optional<host::JobLogEntry> read = host::ParseJobLogLine(line);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->when, 1797624570);
      EXPECT_EQ(read->job, 4242u);
      EXPECT_EQ(read->end, row.end);
      EXPECT_EQ(read->number, "+1 (555) 0103");
      EXPECT_EQ(read->document, "s1.letter next.pdf");
      EXPECT_EQ(read->pages_sent, 3u);
      EXPECT_EQ(read->pages, 7u);
      EXPECT_DOUBLE_EQ(read->line_seconds, 61.3);
      EXPECT_EQ(read->remote_id, "FAX 5550103");
      EXPECT_EQ(read->error, kind.refusal == job_log::Refusal::None ? 0u : 13u);
      EXPECT_EQ(read->received_file, "/inbox/5550103/20261218-4242.tif");
      EXPECT_EQ(read->result, "in words: (fallback: ECM off)");
      EXPECT_EQ(read->refusal, kind);
    }
  }
  std::set<std::string> refusals;
  for (const job_log::RefusalRow& row : job_log::Refusals)
    EXPECT_TRUE(refusals.insert(row.word).second) << "two refusal kinds are " << row.word;
}

// The column's words, and what a reader makes of lines from other writers.
TEST(JobLogContract, OlderAndLaterLinesAndWordsNotKnown) {
  struct Case {
    const char* name;
    const char* line;
    bool read;
    job_log::RefusalKind refusal;
  } cases[] = {
      {"twelve columns, written before the refusal's", "2026-12-18T21:00:05Z\t4\tdocument-refused\t5550100\ts5.c.zip"
                                                        "\t0\t0\t0.0\t\t1155\t\tno app",
       true, {}},
      {"the page cap", "T1\t4\tdocument-refused\t1\td\t0\t0\t0.0\t\t13\t\tx\ttoo-many-pages:50", true,
       {job_log::Refusal::TooManyPages, 50}},
      {"too many pages without a cap", "T1\t4\tdocument-refused\t1\td\t0\t0\t0.0\t\t13\t\tx\ttoo-many-pages", true,
       {job_log::Refusal::TooManyPages, 0}},
      {"a column added later is passed over", "T1\t4\tdocument-refused\t1\td\t0\t0\t0.0\t\t13\t\tx\tdamaged\tmore",
       true, {job_log::Refusal::Damaged}},
      {"a refusal kind not known reads as none", "T1\t4\tdocument-refused\t1\td\t0\t0\t0.0\t\t13\t\tx\tsomething",
       true, {}},
      {"an end not known", "T1\t4\tvanished\t1\td\t0\t0\t0.0\t\t0\t\tx\t", false, {}},
      {"eleven columns", "T1\t4\tsent\t1\td\t0\t0\t0.0\t\t0\t", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<job_log::Line> line = job_log::ParseLine(c.line);
    ASSERT_EQ(line.has_value(), c.read);
    if (line) {
      EXPECT_EQ(line->refusal, c.refusal);
    }
  }
  EXPECT_EQ(job_log::RefusalText({job_log::Refusal::TooManyPages, 50}), "too-many-pages:50");
  EXPECT_EQ(job_log::RefusalText({}), "");
  EXPECT_EQ(job_log::RefusalOfText("too-many-pages:50"), (job_log::RefusalKind{job_log::Refusal::TooManyPages, 50}));
}

// A fax the far end filed in part: the service's marker beside it reads
// back with its figures, and the reader takes what a marker holds.
TEST(JobLogContract, TheCutOffMarkerReadsBackAsWritten) {
  namespace layout = faxwire::inbox_layout;
  testsupport::TempFolder folder("tormalin-cut-off-");
  ASSERT_FALSE(folder.path().empty());
  std::filesystem::create_directories(folder.path() + "/inbox/5550103");
  faxd::JobEndTarget target{folder.path(), ""};
  faxd::JobEnd end = Written(job_log::End::CutOff, {});
  end.received_file = folder.path() + "/inbox/5550103/" + layout::FaxName("20261218-4242");
  faxd::Log log;
  faxd::RecordJobEnd(target, end, &log);
  std::ifstream marker(folder.path() + "/inbox/5550103/" + layout::CutOffMarkerName("20261218-4242"));
  ASSERT_TRUE(marker);
  std::stringstream text;
  text << marker.rdbuf();
  EXPECT_EQ(layout::ParseCutOff(text.str()), (layout::CutOff{3, 7}));

  struct Case {
    const char* text;
    std::optional<layout::CutOff> read;
  } cases[] = {
      {"3 7\n", layout::CutOff{3, 7}},
      {"0 12", layout::CutOff{0, 12}},
      {"3", layout::CutOff{3, 0}},  // written in part
      {"3 ", layout::CutOff{3, 0}},
      {"", std::nullopt},
      {"pages", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(layout::ParseCutOff(c.text), c.read) << '"' << c.text << '"';
  EXPECT_EQ(layout::ParseCutOff(layout::CutOffText({5, 9})), (layout::CutOff{5, 9}));
}

// The names beside a fax, as the inbox list and the delete look for them.
TEST(JobLogContract, ThePicturesOfAFaxAreKnownByName) {
  namespace layout = faxwire::inbox_layout;
  EXPECT_EQ(layout::PictureName("20261218-4242", 12), "20261218-4242-12.png");
  EXPECT_TRUE(layout::IsPictureOf(layout::PictureName("s", 1), "s"));
  for (const char* other : {"s-.png", "s-1.tif", "t-1.png", "s-1a.png", "s1.png", ".s.pictures"})
    EXPECT_FALSE(layout::IsPictureOf(other, "s")) << other;
}

}  // namespace
}  // namespace tormalin
