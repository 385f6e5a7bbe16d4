// A fax request's outcome in words, from the activity log's lines and the
// fax service's job log as the real programs write them: every way a fax
// can end, read back from the logs, in one table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "host/activity_log.h"
#include "host/fax_sessions.h"
#include "host/job_log.h"
#include "host/outcome.h"
#include "host/refusal_pages.h"
#include "host/sent_faxes.h"
#include "tests/support/temp_folder.h"

namespace tormalin::host {
namespace {

namespace fs = std::filesystem;

// The activity log's line for a message, as the extension writes it.
std::string LogLine(const std::string& session, const std::string& message, int second = 0) {
  // The date and minute are fixed and only the seconds vary, so the times of two lines differ by
  // exactly the difference of their second arguments. The reader test relies on this.
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "18.12.2026 20:09:%02d ", second);
  return stamp + session + ": \"" + message + "\"\r\n";
}

// Builds the facts the way the host would: every message becomes a full log line of session s1, is
// parsed back, and is applied to the same SessionFacts. The order of the messages therefore
// matters, since a later one can add to or undo what an earlier one set.
SessionFacts FactsOf(const std::vector<std::string>& messages) {
  SessionFacts facts;
  for (const std::string& m : messages) {
    std::string line = LogLine("s1", m);
    std::string_view rest;
    // rest is a view into line and starts just after the opening quote, so line has to stay alive
    // and unchanged until the message is copied out below.
    std::optional<LogEntry> entry = ParseEntryHead(line, &rest);
    EXPECT_TRUE(entry) << line;
    // Only the last three characters go. A CR LF inside the message, as the error texts have,
    // stays part of it.
    entry->message = std::string(rest.substr(0, rest.size() - 3));  // less "\"\r\n"
    ApplyMessage(facts, *entry);
  }
  return facts;
}

// The job log's line of job 17, as the service writes it (faxwire/job_log_format.h).
JobLogEntry Job(const std::string& end, unsigned sent, unsigned pages, double seconds, const std::string& text,
                uint32_t error = 0, const std::string& remote = "", RefusalKind refusal = {}) {
  namespace job_log = faxwire::job_log;
  // The entry makes a round trip: the service's own FormatLine writes it and the host's
  // ParseJobLogLine reads it back. A change of the format on one side alone fails here, before any
  // outcome is judged.
  job_log::Line written;
  written.time = "2026-12-18T20:09:30Z";
  written.job = 17;
  // A word that is no known end falls back to Sent so that the helper can go on; the expectation
  // on the next line is what reports the misspelt word.
  written.end = job_log::EndOfWord(end).value_or(job_log::End::Sent);
  EXPECT_TRUE(job_log::EndOfWord(end)) << end;
  written.number = "5550103";
  written.document = "s1.letter.pdf";
  written.pages_sent = sent;
  written.pages = pages;
  written.line_seconds = seconds;
  written.remote_id = remote;
  written.error = error;
  written.result = text;
  // The refusal carries a kind and, for too many pages, the limit as a number: {TooManyPages, 50}
  // is where the 50 in the expected headline comes from.
  written.refusal = refusal;
  std::string line = job_log::FormatLine(written);
  line.pop_back();  // the line end
  std::optional<JobLogEntry> e = ParseJobLogLine(line);
  EXPECT_TRUE(e) << line;
  // A failed parse has already been reported, so an empty entry is returned and the remaining rows
  // of the table still run.
  return e.value_or(JobLogEntry{});
}

// The opening that the queued faxes share. Its second message carries the document path, the
// number 5550103 and job 17, the same values that Job() writes, so change them together; the
// ApplyMessage test reads them back one by one.
const std::vector<std::string> kQueued = {"Sending document...",
                                          "Document <c:\\winnt\\temp\\s1.letter.pdf> to 5550103 in queue(JobID = 17)",
                                          "JobId in queue...", "Calling fax number: 5550103..."};

// lines is taken by value, so appending to it leaves the shared kQueued as it was.
std::vector<std::string> With(std::vector<std::string> lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// The activity log alone can't tell all ends apart: "No answer(6)..." occurs in the busy,
// no-answer and not-a-fax-machine rows, and there the job log's end word decides. The rows without
// a job entry pin what is still said from the activity log: two "Status: 5..." lines before "No
// answer(6)..." give busy "at each of 2 tries".
TEST(DescribeOutcome, EveryEndInWords) {
  // The rows are filled by position, so a new field belongs at the end, or every row has to change
  // with it.
  struct Case {
    const char* name;
    std::vector<std::string> log;
    // Empty stands for a fax of which the job log has no line, as when the service is down, is
    // still sending, or ended in the middle of a fax.
    std::optional<JobLogEntry> job;
    // Separates two outcomes that look alike in both logs: "Fax aborting!" with the end "aborted"
    // is Cancelled when this is true and Aborted when it is false.
    bool cancelledHere;
    OutcomeKind kind;
    const char* headline;
    // Only a part of the detail, found anywhere in it, while headline and title must match in
    // full. Rewording the rest of a detail does not break its row.
    const char* detailHas;
    const char* title;
  } cases[] = {
      {"sent", With(kQueued, {"Page 1 of 2 is sent...", "Page 2 of 2 is sent...", "Document sent successfully!"}),
       Job("sent", 2, 2, 72.4, "OK", 0, "5550103"), false, OutcomeKind::Sent, "Your fax has been sent.",
       "All 2 pages reached 5550103 after 1 min 12 s on the line. The receiving machine gave its identifier as "
       "\"5550103\".",
       "Fax sent"},
      {"busy", With(kQueued, {"Status: 5...", "No answer(6)..."}), Job("busy", 0, 2, 1.9, "the number is busy"), false,
       OutcomeKind::Busy, "The fax was not sent: the number is busy.", "5550103 was busy. Try again", "Not sent: busy"},
      {"busy, from the activity log alone", With(kQueued, {"Status: 5...", "Status: 5...", "No answer(6)..."}),
       std::nullopt, false, OutcomeKind::Busy, "The fax was not sent: the number is busy.", "at each of 2 tries",
       "Not sent: busy"},
      {"no answer", With(kQueued, {"No answer(6)..."}), Job("no-answer", 0, 2, 45, "no answer after 45 s of ringing"),
       false, OutcomeKind::NoAnswer, "The fax was not sent: nobody answered.", "5550103 rang for 45 s without an answer",
       "Not sent: no answer"},
      {"not in service", With(kQueued, {"No answer(7)..."}), Job("not-in-service", 0, 2, 0, "number not in service"),
       false, OutcomeKind::NotInService, "The fax was not sent: the number is not in service.",
       "5550103 is not a working number", "Not sent: no such number"},
      {"not in service, from the activity log alone", With(kQueued, {"No answer(7)..."}), std::nullopt, false,
       OutcomeKind::NotInService, "The fax was not sent: the number is not in service.", "not a working number",
       "Not sent: no such number"},
      {"cut off after page 1 of 2", With(kQueued, {"Page 1 of 2 is sent...", "No answer(9)..."}),
       Job("cut-off", 1, 2, 19, "The call dropped prematurely: the far end hung up"), false, OutcomeKind::CutOff,
       "The fax was cut off after page 1 of 2.",
       "ended after 19 s on the line before the fax was complete. The far end has the first page; page 2 did not "
       "arrive.",
       "Cut off after page 1 of 2"},
      {"cut off after page 2 of 5", With(kQueued, {"Page 3 of 5 is sent...", "No answer(9)..."}),
       Job("cut-off", 2, 5, 60, "The call dropped prematurely"), false, OutcomeKind::CutOff,
       "The fax was cut off after page 2 of 5.", "The far end has the first 2 pages; pages 3 to 5 did not arrive.",
       "Cut off after page 2 of 5"},
      {"cut off before page 1", With(kQueued, {"No answer(9)..."}), Job("cut-off", 0, 3, 8, "The call dropped"),
       false, OutcomeKind::CutOff, "The fax was cut off before its first page arrived.",
       "before page 1 of 3 was through: the far end has none of the pages", "Cut off before page 1"},
      {"not a fax machine", With(kQueued, {"No answer(6)..."}),
       Job("not-fax", 0, 2, 60, "Timed out waiting for initial communication"), false, OutcomeKind::NotFax,
       "The fax was not sent: the number answered, but not as a fax machine.", "no fax machine answered",
       "Not sent: not a fax number"},
      {"refused by the far end", With(kQueued, {"No answer(10)..."}),
       Job("refused", 0, 2, 12, "the far end is not able to receive"), false, OutcomeKind::FarEndRefused,
       "The fax was not sent: the receiving machine would not take it.", "(the far end is not able to receive)",
       "Not sent: refused"},
      {"a .zip: no office suite",
       {"Sending document...",
        "<b>Error:</b>&nbspNo application is associated with this file type for this action.\r\n(0x483, 23)"},
       Job("document-refused", 0, 0, 0,
           "No application is associated with this file type for this action: office documents need LibreOffice, "
           "which is not installed",
           1155, "", {faxwire::job_log::Refusal::FileType}),
       false, OutcomeKind::FileType, "This kind of file cannot be faxed.",
       "an archive (such as a .zip), and no office suite is installed on the server. Tormalin faxes PDF, PostScript, "
       "plain text and pictures",
       "Not sent: file type"},
      {"random bytes",
       {"Sending document...", "<b>Error:</b>&nbspThe data is invalid.\r\n(0xd, 23)"},
       Job("document-refused", 0, 0, 0,
           "the document is of a type the fax service does not render (it takes PDF, PostScript, TIFF, PNG, JPEG, "
           "GIF, plain text and office documents)",
           13, "", {faxwire::job_log::Refusal::FileType}),
       false, OutcomeKind::FileType, "This kind of file cannot be faxed.", "Save the document as a PDF and send that.",
       "Not sent: file type"},
      {"a type refused, from the activity log alone",
       {"Sending document...", "<b>Error:</b>&nbspNo application is associated.\r\n(0x483, 23)"}, std::nullopt,
       false, OutcomeKind::FileType, "This kind of file cannot be faxed.", "Tormalin faxes PDF", "Not sent: file type"},
      {"damaged",
       {"Sending document...", "<b>Error:</b>&nbspThe data is invalid.\r\n(0xd, 23)"},
       Job("document-refused", 0, 0, 0, "rendering the PDF document gave no pages: it is damaged or truncated", 13,
           "", {faxwire::job_log::Refusal::Damaged}),
       false, OutcomeKind::Damaged, "The document could not be read: it seems to be damaged.",
       "The fax service says: Rendering the PDF document gave no pages: it is damaged or truncated. Open it",
       "Not sent: damaged document"},
      {"too many pages",
       {"Sending document...", "<b>Error:</b>&nbspThe data is invalid.\r\n(0xd, 23)"},
       Job("document-refused", 0, 0, 0, "the document has more than 50 pages, the most the service sends", 13, "",
           {faxwire::job_log::Refusal::TooManyPages, 50}),
       false,
       OutcomeKind::TooManyPages, "The document has too many pages: a fax may have at most 50.",
       "Split the document into parts of at most 50 pages", "Not sent: too many pages"},
      {"too complex",
       {"Sending document...", "<b>Error:</b>&nbspThe data is invalid.\r\n(0xd, 23)"},
       Job("document-refused", 0, 0, 0, "rendering the PostScript document took longer than 120 s and was stopped",
           13, "", {faxwire::job_log::Refusal::TooComplex}),
       false, OutcomeKind::TooComplex, "The document is too large or complex to prepare for faxing.",
       "took longer than 120 s", "Not sent: too complex"},
      {"the fax service not running", {"Sending document...", "<b>Error:</b>&nbspThe device is not ready.\r\n(0x15, 23)"},
       std::nullopt, false, OutcomeKind::ServiceDown, "The fax was not sent: the fax service is not running.",
       "(tormalin-faxd) needs to be started", "Not sent: fax service down"},
      {"the fax service ended while sending", With(kQueued, {"Page 1 of 2 is sent...", "Fax service ended!"}),
       std::nullopt, false, OutcomeKind::ServiceDown, "The fax was not sent: the fax service stopped while sending it.",
       "Send it again", "Not sent: fax service down"},
      {"a bad number", {"Sending document...", "<b>Error:</b>&nbspThe parameter is incorrect.\r\n(0x57, 23)"},
       std::nullopt, false, OutcomeKind::BadNumber, "The fax number is not valid.", "at most 40 characters",
       "Not sent: bad number"},
      {"cancelled here while sending page 2 of 3", With(kQueued, {"Page 2 of 3 is sent...", "Fax aborting!"}),
       Job("aborted", 1, 3, 30, "stopped"), true, OutcomeKind::Cancelled, "You cancelled the fax.",
       "It was stopped after page 1 of 3: the far end has the first page.", "Fax cancelled"},
      {"cancelled here while it waited", With(kQueued, {"Fax aborting!"}), Job("aborted", 0, 3, 0, "aborted while it waited"),
       true, OutcomeKind::Cancelled, "You cancelled the fax.", "It was stopped before any page reached 5550103.",
       "Fax cancelled"},
      {"aborted by someone else", With(kQueued, {"Fax aborting!"}), Job("aborted", 0, 3, 0, "stopped"), false,
       OutcomeKind::Aborted, "The fax was stopped at the fax service.", "No page reached 5550103.", "Fax stopped"},
      {"the line taken away", With(kQueued, {"Modem turned off!"}), Job("line-off", 0, 2, 3, "stopped"), false,
       OutcomeKind::LineOff, "The fax was not sent: the fax line here failed or was switched off.",
       "taken out of service during the call; 5550103 did not refuse the fax", "Not sent: fax line down"},
      // Our own faults, told by the job log's end and never by the far end:
      // a modem whose device failed in the call, no free media port, a
      // modem that another program holds.
      {"a modem that failed in the call", With(kQueued, {"Modem turned off!"}),
       Job("line-off", 0, 2, 4, "the line failed: the modem's device /dev/ttyACM0 failed [/dev/ttyACM0]"), false,
       OutcomeKind::LineOff, "The fax was not sent: the fax line here failed or was switched off.",
       "This server's fax line stopped working", "Not sent: fax line down"},
      {"no free media port", With(kQueued, {"No answer(10)..."}),
       Job("local-fault", 0, 2, 0, "no free media port in 20000-20009"), false, OutcomeKind::LocalFault,
       "The fax was not sent: the fax line here is not available.",
       "The fault is on this server's side, not at 5550103 (no free media port in 20000-20009). Try again later",
       "Not sent: fax line fault"},
      {"a modem another program holds", With(kQueued, {"No answer(10)..."}),
       Job("local-fault", 0, 2, 0, "/dev/ttyACM0 is in use by process 4242 (lock file /var/lock/LCK..ttyACM0)"),
       false, OutcomeKind::LocalFault, "The fax was not sent: the fax line here is not available.",
       "not at 5550103", "Not sent: fax line fault"},
      {"a dead line", With(kQueued, {"No answer(8)..."}), Job("no-dial-tone", 0, 2, 0, "no dial tone: the line is dead"),
       false, OutcomeKind::NoDialTone, "The fax was not sent: the fax line is dead.", "There was no dial tone",
       "Not sent: line dead"},
      {"still sending", With(kQueued, {"Page 1 of 2 is sent..."}), std::nullopt, false, OutcomeKind::InProgress,
       "The fax is still on its way.", "once the fax service has finished", "Sending"},
  };
  for (const Case& c : cases) {
    // Names the row in every failure below, including those raised inside FactsOf.
    SCOPED_TRACE(c.name);
    OutcomeFacts facts;
    facts.session = FactsOf(c.log);
    // Where the logs differ on pages, the expected words follow the job log. In the row cut off
    // after page 2 of 5 the activity log already names page 3, but the job entry has 2 pages sent,
    // so the detail says that pages 3 to 5 did not arrive.
    facts.job = c.job;
    facts.cancelledHere = c.cancelledHere;
    Outcome o = DescribeOutcome(facts);
    // Compared as words and not as enum values, so that a failure prints a readable name. The
    // std::string makes it a comparison of text and not of pointers.
    EXPECT_EQ(OutcomeWord(o.kind), std::string(OutcomeWord(c.kind)));
    EXPECT_EQ(o.headline, c.headline);
    EXPECT_NE(o.detail.find(c.detailHas), std::string::npos) << o.detail;
    EXPECT_EQ(o.title, c.title);
    // Sent alone counts as good; a fax that the user cancelled on purpose does not.
    EXPECT_EQ(o.good, c.kind == OutcomeKind::Sent);
  }
}

// The table of rows: every kind has its own word, read back as that kind,
// and its words; every end the service writes is a kind of its own.
TEST(OutcomeRows, EveryKindHasItsWordAndWords) {
  std::set<std::string> words;
  // The loop needs the kinds to be numbered from 0 without gaps and Unknown to stay last: a kind
  // added after Unknown would not be visited.
  for (int k = 0; k <= static_cast<int>(OutcomeKind::Unknown); ++k) {
    OutcomeKind kind = static_cast<OutcomeKind>(k);
    std::string word = OutcomeWord(kind);
    SCOPED_TRACE(word);
    // insert gives false in second when the word is already in the set, which is how a word shared
    // by two kinds shows.
    EXPECT_TRUE(words.insert(word).second) << "two kinds are " << word;
    EXPECT_EQ(OutcomeKindOfWord(word), kind);
    // A kind that was left out of the table comes back as "unknown", so only Unknown itself may
    // have that word.
    EXPECT_TRUE(kind == OutcomeKind::Unknown || word != "unknown") << "kind " << k << " has no row";
  }
  // A word that is in no row gives Unknown and not an error, so text read from elsewhere may be
  // passed in as it is.
  EXPECT_EQ(OutcomeKindOfWord("no-such-word"), OutcomeKind::Unknown);
  std::set<OutcomeKind> ofEnds;
  for (const faxwire::job_log::EndRow& row : faxwire::job_log::Ends) {
    if (row.end == JobEnd::DocumentRefused) continue;  // by its refusal's kind
    OutcomeFacts facts;
    // No session messages and an empty result text: the kind, headline, detail and title have to
    // come from the job log's end alone.
    facts.job = Job(row.word, 0, 1, 0, "");
    Outcome o = DescribeOutcome(facts);
    EXPECT_NE(o.kind, OutcomeKind::Unknown) << row.word;
    EXPECT_FALSE(o.headline.empty() || o.detail.empty() || o.title.empty()) << row.word;
    // No two ends may share a kind, or the reader of the outcome could not tell them apart.
    EXPECT_TRUE(ofEnds.insert(o.kind).second) << row.word << " gives the kind of another end";
  }
  // Each refusal kind of the job log gives its own outcome, whatever the
  // service's sentence says.
  std::set<OutcomeKind> ofRefusals;
  for (const faxwire::job_log::RefusalRow& row : faxwire::job_log::Refusals) {
    if (row.refusal == faxwire::job_log::Refusal::None) continue;
    OutcomeFacts facts;
    // The same error message for all refusal kinds, and below it the same sentence and error code,
    // so the refusal field is the only thing that can tell them apart.
    facts.session = FactsOf({"Sending document...", "<b>Error:</b>&nbspThe data is invalid.\r\n(0xd, 23)"});
    // 9 stands in the place of the page limit. It is passed for all kinds so that one call serves
    // the whole table.
    facts.job = Job("document-refused", 0, 0, 0, "words of no importance", 13, "", {row.refusal, 9});
    Outcome o = DescribeOutcome(facts);
    // The job log's word for a refusal and the outcome's word must be the same text. Renaming one
    // in its table without the other fails here.
    EXPECT_EQ(OutcomeWord(o.kind), std::string(row.word));
    EXPECT_TRUE(ofRefusals.insert(o.kind).second) << row.word;
  }
}

TEST(RefusalPage, SaysWhatToDoAndLeadsBack) {
  struct Case {
    int status;
    const char* text;
    const char* headline;
  } cases[] = {
      {413, "The document is larger than this server accepts (50 MiB at most).\n", "The document is too large to fax"},
      {411, "A request body needs a Content-Length.\n", "The document did not say how large it is"},
      {503, "Every line of this server is busy; please try again shortly.\n", "The fax server is busy just now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string page = RefusalPage(c.status, c.text);
    // With the tags on both sides the headline has to be the whole heading, not just a part of it.
    EXPECT_NE(page.find(std::string("<h1>") + c.headline + "</h1>"), std::string::npos) << page;
    std::string text(c.text);
    // The texts end in a line feed, which the page must drop: the sentence has to stand directly
    // before the closing tag.
    EXPECT_NE(page.find(text.substr(0, text.size() - 1) + "</p>"), std::string::npos) << page;
    EXPECT_NE(page.find("<a class=\"button\" href=\"/\">Back to the upload page</a>"), std::string::npos);
    // The pages carry a policy of 'self' only: no inline script or style.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // Looks for the attribute on any element; the next check looks for a style element.
    EXPECT_EQ(page.find("style="), std::string::npos);
    EXPECT_EQ(page.find("<style"), std::string::npos);
  }
  // The text is escaped before it goes into the page. The ampersand has to be handled first or in
  // a single pass, or the "&lt;" made from "<" would turn into "&amp;lt;". This text has no line
  // feed at its end and must lose nothing.
  EXPECT_NE(RefusalPage(413, "a <b> & \"c\"").find("a &lt;b&gt; &amp; &quot;c&quot;"), std::string::npos);
  EXPECT_EQ(SizeWords(50ull << 20), "50 MiB");
  // 1536 / 1024 is 1.5, shown with one decimal, while the whole 50 MiB above is shown without one.
  // Below 1024 the plain number of bytes is given.
  EXPECT_EQ(SizeWords(1536), "1.5 KiB");
  EXPECT_EQ(SizeWords(700), "700 bytes");
}

// Seconds are rounded to whole ones first: 44.6 gives 45 s and 72.4 gives 72, which is 1 min 12 s.
// A remainder of zero is left out, so 60 is just "1 min". From an hour on the seconds are dropped:
// 3725 is 1 h 2 min 5 s and reads "1 h 2 min".
TEST(DurationWords, SecondsMinutesHours) {
  struct Case {
    double seconds;
    const char* words;
  } cases[] = {{0, "0 s"}, {44.6, "45 s"}, {60, "1 min"}, {72.4, "1 min 12 s"}, {3600, "1 h"}, {3725, "1 h 2 min"}};
  for (const Case& c : cases) EXPECT_EQ(DurationWords(c.seconds), c.words) << c.seconds;
}

TEST(ApplyMessage, WhatEachMessageTells) {
  SessionFacts f = FactsOf(With(kQueued, {"Page 2 of 3 is sent..."}));
  EXPECT_TRUE(f.submitted);
  EXPECT_EQ(f.job, 17u);
  EXPECT_EQ(f.documentPath, "c:\\winnt\\temp\\s1.letter.pdf");
  // The name is what follows the last backslash of the path. It still has the session and a dot in
  // front, the form in which the job log names the document.
  EXPECT_EQ(f.DocumentName(), "s1.letter.pdf");
  EXPECT_EQ(f.number, "5550103");
  EXPECT_EQ(f.page, 2u);
  EXPECT_EQ(f.pages, 3u);
  // A page message reports progress only; the job counts as ended after messages such as "Fax
  // aborting!".
  EXPECT_FALSE(f.JobEnded());
  // A title holding the queue message's own words is taken whole.
  f = FactsOf({"Sending document...", "Document <c:\\winnt\\temp\\s1.a> to b.pdf> to 555 in queue(JobID = 4)"});
  // The split is at the last "> to ". Splitting at the first would give the path
  // "c:\winnt\temp\s1.a" and the number "b.pdf> to 555".
  EXPECT_EQ(f.documentPath, "c:\\winnt\\temp\\s1.a> to b.pdf");
  EXPECT_EQ(f.number, "555");
  EXPECT_EQ(f.job, 4u);
  // Sending again starts the session afresh.
  f = FactsOf(With(kQueued, {"Fax aborting!", "Bye from faxserver", "Sending document..."}));
  // The second "Sending document..." clears the job number and the earlier abort. Otherwise a new
  // fax in the same session would at once look ended, with the old fax's result.
  EXPECT_EQ(f.job, 0u);
  EXPECT_FALSE(f.JobEnded());
}

TEST(ActivityLogReader, WholeEntriesOnlyAcrossReadsAndLineBreaks) {
  testsupport::TempFolder dir("tormalin-outcome-");
  std::string path = dir.path() + "/Tormalin.log";
  // Binary mode keeps CR LF as written. The stream stays open through the test, like the log of a
  // running program that is read while it grows.
  std::ofstream log(path, std::ios::binary);
  std::vector<LogEntry> seen;
  ActivityLogReader reader(path);
  // The flush comes first because the reader sees the file and not the stream's buffer. seen keeps
  // growing over the calls, so the indexes below count from the start of the log.
  auto read = [&] {
    log.flush();
    reader.Read([&](const LogEntry& e) { seen.push_back(e); });
  };
  log << LogLine("s1", "Sending document...", 1) << LogLine("s2", "Page 1 of 2 is sent...", 2);
  // An error text ends in CR LF: the entry runs on to the closing quote.
  log << "18.12.2026 20:09:03 s1: \"<b>Error:</b>&nbspThe data is invalid.\r\n";
  read();
  // Two and not three: the error entry has no closing quote yet and is held back. ASSERT is used
  // because the next lines index into seen.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].session, "s2");
  EXPECT_EQ(seen[1].message, "Page 1 of 2 is sent...");
  log << "(0xd, 23)\"\r\n" << LogLine("", "Bye from faxserver", 4);  // an empty session is one too
  log << "18.12.2026 20:09:05 s3: \"half a li";
  read();
  // The finished error entry and the one with the empty session are new. The half line of s3 is
  // held back in its turn.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].message, "<b>Error:</b>&nbspThe data is invalid.\r\n(0xd, 23)");
  EXPECT_EQ(seen[3].session, "");
  // Written with seconds 4 and 1, hence 3 apart.
  EXPECT_EQ(seen[3].when, seen[0].when + 3);  // UTC, to the second
  log << "ne\"\r\n";
  read();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].message, "half a line");
  // A reader that starts where another stopped sees nothing twice.
  ActivityLogReader later(path, reader.offset());
  EXPECT_EQ(later.Read([](const LogEntry&) {}), 0u);
}

TEST(JobLog, FindsEndsByJobAndDocumentAndRefusalsBySession) {
  testsupport::TempFolder dir("tormalin-outcome-");
  std::string path = dir.path() + "/jobs.log";
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // Read. The tab-separated fields are time, job, end, number, document, pages sent, pages,
  // seconds, remote identifier, error, received file and result.
  std::ofstream(path) << "2026-12-18T20:09:29Z\t3\tbusy\t5550101\ts1.a.pdf\t0\t2\t1.9\t\t0\t\tthe number is busy\n"
                         // the same job number after a restart of the service, for another session
                         "2026-12-18T21:00:00Z\t3\tsent\t5550100\ts9.b.pdf\t1\t1\t20.0\tX\t0\t/in/x.tif\tOK\n"
                         "2026-12-18T21:00:05Z\t4\tdocument-refused\t5550100\ts5.c.zip\t0\t0\t0.0\t\t1155\t\tno app\n"
                         "not a line of the job log\n"
                         "2026-12-18T21:00:06Z\t5\tsent\t5550100\ts7.d.pdf";  // still being written
  JobLog jobs(path);
  // The line that isn't in the format is passed over without ending the read, and the last line,
  // which has no line end yet, is left for a later Read.
  jobs.Read();
  ASSERT_TRUE(jobs.Find(3, "s1.a.pdf"));
  EXPECT_EQ(jobs.Find(3, "s1.a.pdf")->end, JobEnd::Busy);
  // Job 3 is in the log twice, so the job number alone is not enough; the document name picks the
  // entry.
  EXPECT_EQ(jobs.Find(3, "s9.b.pdf")->received_file, "/in/x.tif");
  EXPECT_FALSE(jobs.Find(4, "s1.a.pdf"));
  // A refused document gets no "in queue" message and so no job number in the activity log. Its
  // entry is found by the session in front of the document name, "s5" in "s5.c.zip", and by a time
  // that it must not be older than.
  ASSERT_TRUE(jobs.FindRefusal("s5", 0));
  EXPECT_EQ(jobs.FindRefusal("s5", 0)->error, 1155u);
  // Asking from ten seconds after the refusal finds nothing, so an old refusal is not taken for
  // the result of a new request in the same session.
  EXPECT_FALSE(jobs.FindRefusal("s5", jobs.FindRefusal("s5", 0)->when + 10));  // from before the request
  EXPECT_FALSE(jobs.FindRefusal("s", 0));  // a session that is the start of another's is not it
  EXPECT_FALSE(jobs.Find(5, "s7.d.pdf"));
  // Appends the rest of job 5's line and its line end. The next Read must join it to the part
  // already in the file and not take it for a line of its own.
  std::ofstream(path, std::ios::app) << "\t1\t1\t30.0\t\t0\t\tOK\n";
  jobs.Read();
  EXPECT_TRUE(jobs.Find(5, "s7.d.pdf"));
}

TEST(PlaceInQueue, WaitingForALineOrForTheSameNumber) {
  // After job, document and number come three flags: on a line, paused, retrying. The order of the
  // list is the order in which the faxes came.
  std::vector<QueuedJob> queue = {
      {1, "s1.a", "5550100", true, false, false},   // on a line
      {2, "s2.a", "5550101", false, false, false},  // waits
      {3, "s3.a", "5550100", false, false, false},  // same number as job 1
      {4, "s4.a", "5550102", false, true, false},   // paused
      {5, "s5.a", "5550100", false, false, false},
      {6, "s6.a", "5550109", false, false, true},  // retrying
  };
  struct Case {
    uint32_t job;
    const char* document;
    bool found;
    // A waiting fax to the same number counts in sameNumber and not in ahead; one on a line counts
    // only in sameNumber, and a paused one to another number in neither. For job 5, ahead is 1
    // (job 2) and sameNumber is 2 (jobs 1 and 3). For job 6, ahead is 3 (jobs 2, 3 and 5).
    unsigned ahead, sameNumber;
    const char* words;
  } cases[] = {
      {2, "s2.a", true, 0, 0, "Waiting for a free line."},
      {3, "s3.a", true, 1, 1, "Waiting for 1 earlier fax to the same number: a number gets one call at a time."},
      {5, "s5.a", true, 1, 2, "Waiting for 2 earlier faxes to the same number: a number gets one call at a time."},
      {6, "s6.a", true, 3, 0, "Waiting to call again."},
      {2, "s9.a", false, 0, 0, ""},  // the same number of another run of the service
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    QueuePlace p = PlaceInQueue(queue, c.job, c.document);
    EXPECT_EQ(p.found, c.found);
    // The counts and the words mean nothing for a fax that is not in the queue.
    if (!p.found) continue;
    EXPECT_EQ(p.ahead, c.ahead);
    EXPECT_EQ(p.sameNumber, c.sameNumber);
    // One reason is given even where several hold. Retrying comes before the queue, as job 6 shows
    // with 3 ahead, and the same number comes before the wait for a line, as jobs 3 and 5 show
    // with 1 ahead.
    EXPECT_EQ(WaitingWords(p), c.words);
  }
  // Made by hand because no row above has faxes ahead without also retrying or sharing a number,
  // so the plain waiting text with a count would go untested.
  QueuePlace threeAhead;
  threeAhead.found = true;
  threeAhead.ahead = 3;
  EXPECT_EQ(WaitingWords(threeAhead), "Waiting for a free line: 3 faxes ahead.");
}

TEST(FaxSessions, EachFaxIntoTheSentListOnceAsItsRequestEnds) {
  testsupport::TempFolder dir("tormalin-outcome-");
  std::string activity = dir.path() + "/Tormalin.log", jobs = dir.path() + "/jobs.log";
  std::ofstream log(activity, std::ios::binary);
  std::ofstream(jobs) << "2026-12-18T20:09:30Z\t17\tcut-off\t5550103\ts1.letter.pdf\t1\t2\t19.0\t5550103\t0\t\tdropped\n";
  // The job has ended here but the request has not: "Bye from faxserver" for s1 is held back until
  // later, and the test checks the state in between.
  for (const std::string& m : With(kQueued, {"Page 1 of 2 is sent...", "No answer(9)..."})) log << LogLine("s1", m, 10);
  log << LogLine("s2", "Bye from faxserver", 11);  // an upload that failed: no fax
  log.flush();
  {
    // sent is declared before sessions, which keeps a pointer to it, so it is destroyed after it.
    // The end of this block closes both before the list is opened again below, as a restart would.
    SentFaxes sent;
    std::string error;
    ASSERT_TRUE(sent.Open(dir.path() + "/sent.sqlite", error)) << error;
    FaxSessions sessions({activity, jobs}, &sent);
    // No Update was called before, yet the outcome must already be there: it doesn't wait for the
    // request to end, unlike the row in the sent list.
    SessionView view = sessions.View("s1");
    ASSERT_TRUE(view.known);
    ASSERT_TRUE(view.outcome);
    EXPECT_EQ(view.outcome->headline, "The fax was cut off after page 1 of 2.");
    // Starts at a value that is not expected anywhere, so the 1 checked later has to come from
    // Page.
    size_t total = 9;
    EXPECT_TRUE(sent.Page(0, 10, &total).empty()) << "written when the request ends";
    // There is nothing left to stop once the job has ended, and Cancel says so.
    EXPECT_EQ(sessions.Cancel("s1"), CancelResult::Ended);
    log << LogLine("s1", "Bye from faxserver", 12);
    log.flush();
    sessions.Update();
    // The second Update finds nothing new in the log and must not add the row again.
    sessions.Update();
    std::vector<SentFax> rows = sent.Page(0, 10, &total);
    // One row also shows that s2, which never queued a fax, added none.
    ASSERT_EQ(total, 1u);
    // The list keeps the user's name for the document, without the "s1." in front.
    EXPECT_EQ(rows[0].document, "letter.pdf");
    EXPECT_EQ(rows[0].outcome, "cut-off");
    EXPECT_EQ(rows[0].pagesSent, 1u);
    EXPECT_EQ(rows[0].pages, 2u);
    EXPECT_FALSE(sessions.View("s2").known);
    // The place in the log is kept with the list. Setting it to 0 makes the next start read the
    // log from its beginning, with the entries of a fax that is already listed.
    sent.SetLogOffset(0);  // as if the host stopped before it stored its place
  }
  // After a restart the list is still there, and reading the log again adds nothing.
  SentFaxes sent;
  std::string error;
  ASSERT_TRUE(sent.Open(dir.path() + "/sent.sqlite", error)) << error;
  FaxSessions sessions({activity, jobs}, &sent);
  sessions.Update();
  size_t total = 0;
  sent.Page(0, 10, &total);
  // Still one: the fax met again in the log is recognised as the one already listed.
  EXPECT_EQ(total, 1u);
  // The view of a fax from before the restart is rebuilt from the two logs, with the same outcome.
  SessionView view = sessions.View("s1");
  ASSERT_TRUE(view.outcome);
  EXPECT_EQ(view.outcome->title, "Cut off after page 1 of 2");
}

}  // namespace
}  // namespace tormalin::host
