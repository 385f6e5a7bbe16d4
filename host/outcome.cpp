/*
 * Turns the recorded facts of one fax session into an outcome kind and the sentences shown for it.
 * DescribeOutcome first settles the figures, preferring the job entry over the session, then picks
 * a kind through KindOfRefusal, KindOfEnd or KindOfSession. That kind selects a row of the Rows
 * table, whose function builds the words from a Context holding the facts and the half-filled
 * Outcome. The same table serves the conversions between a kind and its stored word, so a kind's
 * word and its sentences stay together. Nothing here keeps state between calls; the tables are
 * constant.
 */
#include "host/outcome.h"

#include <cmath>
#include <iterator>

#include "platform/faxapi.h"
#include "platform/win32.h"

namespace tormalin::host {
namespace {

namespace job_log = faxwire::job_log;

std::string Pages(unsigned n) { return n == 1 ? "1 page" : std::to_string(n) + " pages"; }

// "the first page", "the first 3 pages".
std::string FirstPages(unsigned n) { return n == 1 ? "the first page" : "the first " + std::to_string(n) + " pages"; }

// Makes the service's free text fit for use as a sentence: trailing dots and spaces go, an ASCII
// lower-case first letter is raised, and exactly one full stop is added, so "bad header. ."
// becomes "Bad header.". Text that is empty, or is nothing but dots and spaces, comes back empty
// rather than as a lone full stop.
std::string Sentence(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  // The range test and the subtraction work on ASCII only and ignore the locale, so a first byte
  // of a UTF-8 sequence is left as it is.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text.empty() ? text : text + ".";
}

// A total of 0 means the page count is not known, and the phrase then vanishes: "after page 2 of
// 5" becomes "after page 2".
std::string Of(unsigned pages) { return pages ? " of " + std::to_string(pages) : std::string(); }

constexpr char FaxableTypes[] =
    "Tormalin faxes PDF, PostScript, plain text and pictures (TIFF, PNG, JPEG and GIF); Word, "
    "OpenDocument and RTF files only where LibreOffice is installed on the server.";

// A refused submission's kind: the service's own (the job log's refusal
// column) where it gave one, else what the platform's error code says.
OutcomeKind KindOfRefusal(const job_log::RefusalKind& refusal, uint32_t code) {
  // The specific refusal wins over the error code, which is coarser: ERROR_INVALID_DATA, for
  // example, can only lead to Damaged. The switch has no default, so a compiler that warns about
  // unhandled enumerators can point out a new refusal; None leaves the switch and lets the code
  // decide.
  switch (refusal.refusal) {
    case job_log::Refusal::FileType: return OutcomeKind::FileType;
    case job_log::Refusal::TooManyPages: return OutcomeKind::TooManyPages;
    case job_log::Refusal::TooComplex: return OutcomeKind::TooComplex;
    case job_log::Refusal::Damaged: return OutcomeKind::Damaged;
    case job_log::Refusal::BadNumber: return OutcomeKind::BadNumber;
    case job_log::Refusal::None: break;
  }
  // Different platform errors can share a kind, as unreadable data and a missing file do here. A
  // code without a case, 0 included, becomes Unknown, whose row quotes the service's text if there
  // is one.
  switch (code) {
    case ERROR_NO_ASSOCIATION: return OutcomeKind::FileType;
    case ERROR_INVALID_PARAMETER: return OutcomeKind::BadNumber;
    case ERROR_NOT_READY: return OutcomeKind::ServiceDown;
    case ERROR_INVALID_DATA:
    case ERROR_FILE_NOT_FOUND: return OutcomeKind::Damaged;
    default: return OutcomeKind::Unknown;
  }
}

// The service's end of a job, as the job log names it.
struct EndRow {
  job_log::End end;
  OutcomeKind kind;
};
// Adding an end to the job log needs a row here, or KindOfEnd reports it as Unknown.
// DescribeOutcome sends DocumentRefused to KindOfRefusal before this table is consulted, so the
// Unknown in its row is only a fallback.
constexpr EndRow EndKinds[] = {
    {job_log::End::Sent, OutcomeKind::Sent},
    {job_log::End::Busy, OutcomeKind::Busy},
    {job_log::End::NoAnswer, OutcomeKind::NoAnswer},
    {job_log::End::NotFax, OutcomeKind::NotFax},
    {job_log::End::NotInService, OutcomeKind::NotInService},
    {job_log::End::NoDialTone, OutcomeKind::NoDialTone},
    {job_log::End::CutOff, OutcomeKind::CutOff},
    {job_log::End::Refused, OutcomeKind::FarEndRefused},
    {job_log::End::Aborted, OutcomeKind::Aborted},
    {job_log::End::LineOff, OutcomeKind::LineOff},
    {job_log::End::LocalFault, OutcomeKind::LocalFault},
    {job_log::End::DocumentRefused, OutcomeKind::Unknown},  // by its refusal's kind
};

// The job log has a single Aborted end for a stopped job. Only cancelledHere can tell that the
// session's own page asked for it, and it changes nothing but Aborted: a fax that was sent before
// the cancel took effect still reads as Sent.
OutcomeKind KindOfEnd(job_log::End end, bool cancelledHere) {
  for (const EndRow& row : EndKinds)
    if (row.end == end) return row.kind == OutcomeKind::Aborted && cancelledHere ? OutcomeKind::Cancelled : row.kind;
  return OutcomeKind::Unknown;
}

// From the activity log alone, for a job the service's log does not know.
OutcomeKind KindOfSession(const SessionFacts& s, bool cancelledHere) {
  // A recorded end outranks any failure event seen along the way, so a session that met a busy
  // signal and was sent later counts as Sent. Only None goes on to the events below.
  switch (s.end) {
    case SessionEnd::Sent: return OutcomeKind::Sent;
    case SessionEnd::Aborted: return cancelledHere ? OutcomeKind::Cancelled : OutcomeKind::Aborted;
    case SessionEnd::LineOff: return OutcomeKind::LineOff;
    case SessionEnd::ServiceEnded: return OutcomeKind::ServiceDown;
    case SessionEnd::None: break;
  }
  switch (s.failureEvent) {
    // One no-answer event covers both cases, and the count of busy signals separates them: with at
    // least one the outcome is Busy, with none it is NoAnswer.
    case FEI_NO_ANSWER: return s.busySignals ? OutcomeKind::Busy : OutcomeKind::NoAnswer;
    case FEI_BAD_ADDRESS: return OutcomeKind::NotInService;
    case FEI_NO_DIAL_TONE: return OutcomeKind::NoDialTone;
    case FEI_DISCONNECTED: return OutcomeKind::CutOff;
    case FEI_FATAL_ERROR: return OutcomeKind::FarEndRefused;
    default: break;
  }
  // With neither an end nor a known failure event, the finished flag decides: an unfinished
  // session is still in progress, while a finished one ended for a reason that was not recorded.
  return s.finished ? OutcomeKind::Unknown : OutcomeKind::InProgress;
}

// What a row's words are made of: the outcome's figures so far, and the facts.
struct Context {
  // Both references point at objects of the DescribeOutcome call, so a Context must not outlive
  // it. The row functions read o after its kind and figures are set but before its headline,
  // detail and title are.
  const OutcomeFacts& facts;
  const Outcome& o;
  std::string to;    // the number, or "the number"
  std::string why;   // the service's words, quoted where a row shows them
  bool serviceEnded; // the service stopped with the job
  // Begins with a space and is empty when no line time is known, so a row can append it straight
  // after a word: " reached 555 0100" plus " after 45 s on the line".
  std::string OnTheLine() const {
    return o.lineSeconds > 0 ? " after " + DurationWords(o.lineSeconds) + " on the line" : "";
  }
};

// What a row says: headline, detail, title.
struct Words {
  std::string headline, detail, title;
};

// One outcome kind: its word (the JSON's and the database's) and its words.
struct OutcomeRow {
  OutcomeKind kind;
  const char* word;
  // A plain function pointer, which the lambdas in Rows convert to because they capture nothing;
  // whatever a row needs must come in through the Context.
  Words (*words)(const Context&);
};

// Rows are found by kind or by word, so their order is free except for the last: RowOf falls back
// to it, and it has to stay Unknown. Words must be unique, since OutcomeKindOfWord takes the first
// match, and changing one makes values stored under the old word read back as Unknown.
const OutcomeRow Rows[] = {
    {OutcomeKind::InProgress, "in-progress",
     [](const Context&) {
       return Words{"The fax is still on its way.",
                    "This page shows the outcome once the fax service has finished with it.", "Sending"};
     }},
    {OutcomeKind::Sent, "sent",
     [](const Context& c) {
       // Three wordings by page count: 1 gives "The page", 3 gives "All 3 pages", and 0, an
       // unknown count, gives "Every page" so that no number is claimed.
       unsigned pages = c.o.pages;
       std::string detail = (pages == 1 ? "The page" : pages ? "All " + Pages(pages) : std::string("Every page")) +
                            " reached " + c.to + c.OnTheLine() + ".";
       if (!c.o.remoteId.empty()) detail += " The receiving machine gave its identifier as \"" + c.o.remoteId + "\".";
       return Words{"Your fax has been sent.", detail, "Fax sent"};
     }},
    {OutcomeKind::Busy, "busy",
     [](const Context& c) {
       // The count comes from the session even when the job entry supplied the kind, so it may be
       // 0 here; 0 and 1 both leave out the "at each of" phrase.
       unsigned tries = c.facts.session.busySignals;
       return Words{"The fax was not sent: the number is busy.",
                    c.to + " was busy" + (tries > 1 ? " at each of " + std::to_string(tries) + " tries" : "") +
                        ". Try again in a few minutes.",
                    "Not sent: busy"};
     }},
    {OutcomeKind::NoAnswer, "no-answer",
     [](const Context& c) {
       return Words{"The fax was not sent: nobody answered.",
                    c.to + " rang" + (c.o.lineSeconds > 0 ? " for " + DurationWords(c.o.lineSeconds) : std::string()) +
                        " without an answer. Check the number, or try again later.",
                    "Not sent: no answer"};
     }},
    {OutcomeKind::NotInService, "not-in-service",
     [](const Context& c) {
       return Words{"The fax was not sent: the number is not in service.",
                    "The telephone network says that " + c.to + " is not a working number. Check it and send again.",
                    "Not sent: no such number"};
     }},
    {OutcomeKind::NoDialTone, "no-dial-tone",
     [](const Context& c) {
       return Words{"The fax was not sent: the fax line is dead.",
                    "There was no dial tone, so " + c.to +
                        " could not be dialled. The server's fax line needs looking at; try again later.",
                    "Not sent: line dead"};
     }},
    {OutcomeKind::CutOff, "cut-off",
     [](const Context& c) {
       const unsigned sent = c.o.pagesSent, pages = c.o.pages;
       // No page arrived, so the wording below, which names the last page that got through, would
       // have nothing to name. Here the advice is to send the whole fax again.
       if (sent == 0)
         return Words{"The fax was cut off before its first page arrived.",
                      "The call to " + c.to + " ended" + c.OnTheLine() + ", before page 1" + Of(pages) +
                          " was through: the far end has none of the pages. Send it again.",
                      "Cut off before page 1"};
       // Names the gap from the two counts. With 2 sent of 3 it is "page 3 did not arrive"; with 2
       // of 5, "pages 3 to 5 did not arrive". A total that is unknown (0) or not above the sent
       // count gives "the rest did not arrive", so no backward range is printed.
       std::string missing = pages == sent + 1 ? "page " + std::to_string(pages) + " did not arrive"
                             : pages > sent + 1
                                 ? "pages " + std::to_string(sent + 1) + " to " + std::to_string(pages) + " did not arrive"
                                 : "the rest did not arrive";
       return Words{"The fax was cut off after page " + std::to_string(sent) + Of(pages) + ".",
                    "The call to " + c.to + " ended" + c.OnTheLine() + " before the fax was complete. The far end has " +
                        FirstPages(sent) + "; " + missing + ". Send the missing pages again.",
                    "Cut off after page " + std::to_string(sent) + Of(pages)};
     }},
    {OutcomeKind::NotFax, "not-fax",
     [](const Context& c) {
       return Words{"The fax was not sent: the number answered, but not as a fax machine.",
                    "Something picked up at " + c.to +
                        " (a telephone or an answering machine, perhaps), but no fax machine answered. Check that it "
                        "is a fax number.",
                    "Not sent: not a fax number"};
     }},
    {OutcomeKind::FarEndRefused, "refused",
     [](const Context& c) {
       return Words{"The fax was not sent: the receiving machine would not take it.",
                    "The fax machine at " + c.to + " answered but did not accept the fax" +
                        (c.why.empty() ? std::string(".") : " (" + c.why + ").") +
                        " It may be out of paper or set not to receive.",
                    "Not sent: refused"};
     }},
    {OutcomeKind::FileType, "file-type",
     [](const Context& c) {
       // The service's code for a type without its program: an office
       // document (or an archive, which looks like one) and no office suite.
       const bool noOfficeSuite = c.facts.job && c.facts.job->error == ERROR_NO_ASSOCIATION;
       // The office suite sentence depends on the job entry's error alone; a refusal known only
       // from the session gets the general list of file types. The std::string around the
       // conditional is needed because two character pointers cannot be added.
       return Words{"This kind of file cannot be faxed.",
                    std::string(noOfficeSuite
                                    ? "It looks like an office document or an archive (such as a .zip), and no office "
                                      "suite is installed on the server. "
                                    : "") +
                        FaxableTypes + " Save the document as a PDF and send that.",
                    "Not sent: file type"};
     }},
    {OutcomeKind::Damaged, "damaged",
     [](const Context& c) {
       // The quoted reason passes through Sentence, so it ends in one full stop before the advice
       // that follows; without a reason the advice stands alone.
       return Words{"The document could not be read: it seems to be damaged.",
                    (c.why.empty() ? std::string() : "The fax service says: " + Sentence(c.why) + " ") +
                        "Open it on your computer, save it again as a PDF and send that.",
                    "Not sent: damaged document"};
     }},
    {OutcomeKind::TooComplex, "too-complex",
     [](const Context& c) {
       return Words{"The document is too large or complex to prepare for faxing.",
                    (c.why.empty() ? std::string() : "The fax service says: " + Sentence(c.why) + " ") +
                        "Send fewer pages at a time, or pictures of a smaller size.",
                    "Not sent: too complex"};
     }},
    {OutcomeKind::TooManyPages, "too-many-pages",
     [](const Context& c) {
       // The cap is known only from a job entry, and 0 means that none was given. A cap of 100
       // puts "at most 100" in the headline and "of at most 100 pages" in the advice; without it
       // both sentences are worded to stand without a number.
       const unsigned cap = c.facts.job ? c.facts.job->refusal.cap : 0;
       return Words{cap ? "The document has too many pages: a fax may have at most " + std::to_string(cap) + "."
                        : "The document has more pages than one fax may have.",
                    "Nothing was sent. Split the document into parts" +
                        (cap ? " of at most " + std::to_string(cap) + " pages" : std::string()) + " and send each one.",
                    "Not sent: too many pages"};
     }},
    {OutcomeKind::BadNumber, "bad-number",
     [](const Context&) {
       return Words{"The fax number is not valid.",
                    "A fax number has at least one digit and at most 40 characters, each a digit, +, space, dash "
                    "or bracket. Check it and send again.",
                    "Not sent: bad number"};
     }},
    {OutcomeKind::ServiceDown, "service-down",
     [](const Context& c) {
       // Two situations share this kind: the service ended during the session, when pages may
       // already have gone out, and a submission refused with ERROR_NOT_READY, when nothing was
       // sent. The session's end tells them apart.
       if (c.serviceEnded)
         return Words{"The fax was not sent: the fax service stopped while sending it.",
                      "The far end may have " + FirstPages(c.o.pagesSent) + " at most. Send it again in a minute.",
                      "Not sent: fax service down"};
       return Words{"The fax was not sent: the fax service is not running.",
                    "Nothing was sent. Try again in a minute; if it happens again, the server's fax service "
                    "(tormalin-faxd) needs to be started.",
                    "Not sent: fax service down"};
     }},
    {OutcomeKind::Cancelled, "cancelled",
     [](const Context& c) {
       // pagesSent separates a cancel that left pages at the far end from one that came before any
       // arrived, because the user may need to tell the recipient about a partial fax.
       const unsigned sent = c.o.pagesSent;
       return Words{"You cancelled the fax.",
                    sent ? "It was stopped after page " + std::to_string(sent) + Of(c.o.pages) + ": the far end has " +
                               FirstPages(sent) + "."
                         : "It was stopped before any page reached " + c.to + ".",
                    "Fax cancelled"};
     }},
    {OutcomeKind::Aborted, "aborted",
     [](const Context& c) {
       return Words{"The fax was stopped at the fax service.",
                    c.o.pagesSent ? "The far end has " + FirstPages(c.o.pagesSent) + "." : "No page reached " + c.to + ".",
                    "Fax stopped"};
     }},
    // The service ends a job so when its line was taken away and when the
    // line failed in the call (a modem gone silent): ours either way.
    {OutcomeKind::LineOff, "line-off",
     [](const Context& c) {
       return Words{"The fax was not sent: the fax line here failed or was switched off.",
                    "This server's fax line stopped working or was taken out of service during the call; " + c.to +
                        " did not refuse the fax. Try again later.",
                    "Not sent: fax line down"};
     }},
    {OutcomeKind::LocalFault, "local-fault",
     [](const Context& c) {
       return Words{"The fax was not sent: the fax line here is not available.",
                    "The fault is on this server's side, not at " + c.to +
                        (c.why.empty() ? std::string() : " (" + c.why + ")") +
                        ". Try again later; if it happens again, the server's fax line needs looking at.",
                    "Not sent: fax line fault"};
     }},
    {OutcomeKind::Unknown, "unknown",
     [](const Context& c) {
       // The last resort, so it must work without any facts: an empty reason gets a sentence of
       // its own instead of an empty quotation.
       return Words{"The fax could not be sent.",
                    c.why.empty() ? "The fax service gave no reason." : "The fax service says: " + Sentence(c.why),
                    "Not sent"};
     }},
};

// Returns a reference into the static table, so it stays valid for the whole run and never fails,
// even for a kind that has no row.
const OutcomeRow& RowOf(OutcomeKind kind) {
  for (const OutcomeRow& row : Rows)
    if (row.kind == kind) return row;
  return Rows[std::size(Rows) - 1];  // Unknown
}

}  // namespace

// The pointer is to a string literal in the table; callers need not copy or free it.
const char* OutcomeWord(OutcomeKind kind) { return RowOf(kind).word; }

// The comparison is exact and case-sensitive, so "Sent" is not "sent" and yields Unknown.
OutcomeKind OutcomeKindOfWord(std::string_view word) {
  for (const OutcomeRow& row : Rows)
    if (word == row.word) return row.kind;
  return OutcomeKind::Unknown;
}

std::string DurationWords(double seconds) {
  // Rounding comes before the choice of unit, so 59.6 becomes 60 and prints as "1 min", not "60
  // s". Negative input counts as 0.
  long s = std::lround(seconds < 0 ? 0 : seconds);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min" + (s % 60 ? " " + std::to_string(s % 60) + " s" : "");
  // Seconds are dropped from an hour on, and a zero part is left out: 3725 gives 3725 / 3600 = 1
  // and 125 / 60 = 2, so "1 h 2 min", while 3600 gives "1 h".
  return std::to_string(s / 3600) + " h" + (s % 3600 / 60 ? " " + std::to_string(s % 3600 / 60) + " min" : "");
}

// The order matters: figures first, then the kind, then the words, because the row functions read
// the figures through the Context's reference to o.
Outcome DescribeOutcome(const OutcomeFacts& facts) {
  const SessionFacts& s = facts.session;
  const std::optional<JobLogEntry>& job = facts.job;
  Outcome o;
  // The job entry's number and page total are used only when they are filled in; an empty number
  // or a total of 0 falls back to what the session recorded.
  o.number = job && !job->number.empty() ? job->number : s.number;
  o.pages = job && job->pages ? job->pages : s.pages;
  // Without a job entry the count is inferred. A sent session delivered all its pages; otherwise
  // the page it had reached counts as incomplete, so a session at page 3 has 2 sent. The test for
  // 0 keeps the unsigned subtraction from wrapping around.
  o.pagesSent = job ? job->pages_sent : (s.end == SessionEnd::Sent ? s.pages : (s.page ? s.page - 1 : 0));
  o.lineSeconds = job ? job->line_seconds : 0;
  o.remoteId = job ? job->remote_id : "";

  // Refusals come first because a refused document has no call whose end could be described. The
  // job's own error code is preferred, and the session's code stands in when there is no job or
  // its error is 0.
  if (s.refused || (job && job->end == JobEnd::DocumentRefused))
    o.kind = KindOfRefusal(job ? job->refusal : RefusalKind{}, job && job->error ? job->error : s.refusalCode);
  else if (job)
    o.kind = KindOfEnd(job->end, facts.cancelledHere);
  else
    o.kind = KindOfSession(s, facts.cancelledHere);

  // A missing number becomes "the number", so the sentences still read properly. The reason comes
  // from the job's result whenever a job exists, even an empty one; the session's refusal text
  // serves only without a job.
  Context context{facts, o, o.number.empty() ? std::string("the number") : o.number, job ? job->result : s.refusalText,
                  s.end == SessionEnd::ServiceEnded};
  const OutcomeRow& row = RowOf(o.kind);
  Words words = row.words(context);
  o.good = o.kind == OutcomeKind::Sent;
  o.headline = std::move(words.headline);
  o.detail = std::move(words.detail);
  o.title = std::move(words.title);
  // Some rows begin the detail with the number's placeholder, so "the number was busy" needs its
  // capital here; details that start with a digit or a capital are left alone.
  if (!o.detail.empty() && o.detail[0] >= 'a' && o.detail[0] <= 'z') o.detail[0] = static_cast<char>(o.detail[0] - 'a' + 'A');
  return o;
}

}  // namespace tormalin::host
