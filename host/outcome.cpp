#include "host/outcome.h"

#include <cmath>
#include <cstdlib>

namespace tormalin::host {
namespace {

// The platform's codes a refused submission carries.
constexpr uint32_t ErrorFileNotFound = 2;
constexpr uint32_t ErrorInvalidData = 13;
constexpr uint32_t ErrorNotReady = 21;
constexpr uint32_t ErrorInvalidParameter = 87;
constexpr uint32_t ErrorNoAssociation = 1155;

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string Pages(unsigned n) { return n == 1 ? "1 page" : std::to_string(n) + " pages"; }

// "the first page", "the first 3 pages".
std::string FirstPages(unsigned n) { return n == 1 ? "the first page" : "the first " + std::to_string(n) + " pages"; }

std::string Sentence(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text.empty() ? text : text + ".";
}

constexpr char FaxableTypes[] =
    "Tormalin faxes PDF, PostScript, plain text and pictures (TIFF, PNG, JPEG and GIF); Word, "
    "OpenDocument and RTF files only where LibreOffice is installed on the server.";

// The page cap from the service's "more than N pages" words.
unsigned CapOf(const std::string& text) {
  size_t at = text.find("more than ");
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(text.c_str() + at + 10, nullptr, 10));
}

OutcomeKind KindOfRefusal(uint32_t code, const std::string& why) {
  if (code == ErrorNoAssociation || Has(why, "of a type")) return OutcomeKind::FileType;
  if (Has(why, "pages, the most")) return OutcomeKind::TooManyPages;
  if (Has(why, "took longer than") || Has(why, "memory") || Has(why, "CPU time") || Has(why, "too much output"))
    return OutcomeKind::TooComplex;
  switch (code) {
    case ErrorInvalidParameter: return OutcomeKind::BadNumber;
    case ErrorNotReady: return OutcomeKind::ServiceDown;
    case ErrorInvalidData:
    case ErrorFileNotFound: return OutcomeKind::Damaged;
    default: return OutcomeKind::Unknown;
  }
}

OutcomeKind KindOfEnd(const std::string& end, bool cancelledHere) {
  if (end == "sent") return OutcomeKind::Sent;
  if (end == "busy") return OutcomeKind::Busy;
  if (end == "no-answer") return OutcomeKind::NoAnswer;
  if (end == "not-fax") return OutcomeKind::NotFax;
  if (end == "not-in-service") return OutcomeKind::NotInService;
  if (end == "no-dial-tone") return OutcomeKind::NoDialTone;
  if (end == "cut-off") return OutcomeKind::CutOff;
  if (end == "refused") return OutcomeKind::FarEndRefused;
  if (end == "aborted") return cancelledHere ? OutcomeKind::Cancelled : OutcomeKind::Aborted;
  if (end == "line-off") return OutcomeKind::LineOff;
  if (end == "local-fault") return OutcomeKind::LocalFault;
  if (end == "service-ended") return OutcomeKind::ServiceDown;
  return OutcomeKind::Unknown;
}

// From the activity log alone, for a job the service's log does not know.
OutcomeKind KindOfSession(const SessionFacts& s, bool cancelledHere) {
  if (!s.end.empty()) return KindOfEnd(s.end, cancelledHere);
  switch (s.failureEvent) {
    case 6: return s.busySignals ? OutcomeKind::Busy : OutcomeKind::NoAnswer;  // FEI_NO_ANSWER
    case 7: return OutcomeKind::NotInService;                                  // FEI_BAD_ADDRESS
    case 8: return OutcomeKind::NoDialTone;                                    // FEI_NO_DIAL_TONE
    case 9: return OutcomeKind::CutOff;                                        // FEI_DISCONNECTED
    case 10: return OutcomeKind::FarEndRefused;                                // FEI_FATAL_ERROR
    default: break;
  }
  return s.finished ? OutcomeKind::Unknown : OutcomeKind::InProgress;
}

}  // namespace

const char* OutcomeWord(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::InProgress: return "in-progress";
    case OutcomeKind::Sent: return "sent";
    case OutcomeKind::Busy: return "busy";
    case OutcomeKind::NoAnswer: return "no-answer";
    case OutcomeKind::NotInService: return "not-in-service";
    case OutcomeKind::NoDialTone: return "no-dial-tone";
    case OutcomeKind::CutOff: return "cut-off";
    case OutcomeKind::NotFax: return "not-fax";
    case OutcomeKind::FarEndRefused: return "refused";
    case OutcomeKind::FileType: return "file-type";
    case OutcomeKind::Damaged: return "damaged";
    case OutcomeKind::TooComplex: return "too-complex";
    case OutcomeKind::TooManyPages: return "too-many-pages";
    case OutcomeKind::BadNumber: return "bad-number";
    case OutcomeKind::ServiceDown: return "service-down";
    case OutcomeKind::Cancelled: return "cancelled";
    case OutcomeKind::Aborted: return "aborted";
    case OutcomeKind::LineOff: return "line-off";
    case OutcomeKind::LocalFault: return "local-fault";
    case OutcomeKind::Unknown: break;
  }
  return "unknown";
}

std::string DurationWords(double seconds) {
  long s = std::lround(seconds < 0 ? 0 : seconds);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min" + (s % 60 ? " " + std::to_string(s % 60) + " s" : "");
  return std::to_string(s / 3600) + " h" + (s % 3600 / 60 ? " " + std::to_string(s % 3600 / 60) + " min" : "");
}

Outcome DescribeOutcome(const OutcomeFacts& facts) {
  const SessionFacts& s = facts.session;
  const std::optional<JobLogEntry>& job = facts.job;
  Outcome o;
  o.number = job && !job->number.empty() ? job->number : s.number;
  o.pages = job && job->pages ? job->pages : s.pages;
  o.pagesSent = job ? job->pagesSent : (s.end == "sent" ? s.pages : (s.page ? s.page - 1 : 0));
  o.lineSeconds = job ? job->lineSeconds : 0;
  o.remoteId = job ? job->remoteId : "";
  const std::string to = o.number.empty() ? std::string("the number") : o.number;
  const std::string why = job ? job->text : s.refusalText;

  if (s.refused || (job && job->end == "document-refused"))
    o.kind = KindOfRefusal(job && job->error ? job->error : s.refusalCode, why);
  else if (job)
    o.kind = KindOfEnd(job->end, facts.cancelledHere);
  else
    o.kind = KindOfSession(s, facts.cancelledHere);

  auto onTheLine = [&] { return o.lineSeconds > 0 ? " after " + DurationWords(o.lineSeconds) + " on the line" : ""; };
  switch (o.kind) {
    case OutcomeKind::InProgress:
      o.headline = "The fax is still on its way.";
      o.detail = "This page shows the outcome once the fax service has finished with it.";
      o.title = "Sending";
      break;
    case OutcomeKind::Sent:
      o.good = true;
      o.headline = "Your fax has been sent.";
      o.detail = (o.pages == 1 ? "The page" : o.pages ? "All " + Pages(o.pages) : std::string("Every page")) + " reached " +
                 to + onTheLine() + ".";
      if (!o.remoteId.empty()) o.detail += " The receiving machine gave its identifier as \"" + o.remoteId + "\".";
      o.title = "Fax sent";
      break;
    case OutcomeKind::Busy:
      o.headline = "The fax was not sent: the number is busy.";
      o.detail = to + " was busy" + (s.busySignals > 1 ? " at each of " + std::to_string(s.busySignals) + " tries" : "") +
                 ". Try again in a few minutes.";
      o.title = "Not sent: busy";
      break;
    case OutcomeKind::NoAnswer:
      o.headline = "The fax was not sent: nobody answered.";
      o.detail = to + " rang" + (o.lineSeconds > 0 ? " for " + DurationWords(o.lineSeconds) : std::string()) +
                 " without an answer. Check the number, or try again later.";
      o.title = "Not sent: no answer";
      break;
    case OutcomeKind::NotInService:
      o.headline = "The fax was not sent: the number is not in service.";
      o.detail = "The telephone network says that " + to + " is not a working number. Check it and send again.";
      o.title = "Not sent: no such number";
      break;
    case OutcomeKind::NoDialTone:
      o.headline = "The fax was not sent: the fax line is dead.";
      o.detail = "There was no dial tone, so " + to +
                 " could not be dialled. The server's fax line needs looking at; try again later.";
      o.title = "Not sent: line dead";
      break;
    case OutcomeKind::CutOff:
      if (o.pagesSent == 0) {
        o.headline = "The fax was cut off before its first page arrived.";
        o.detail = "The call to " + to + " ended" + onTheLine() + ", before page 1" +
                   (o.pages ? " of " + std::to_string(o.pages) : std::string()) +
                   " was through: the far end has none of the pages. Send it again.";
        o.title = "Cut off before page 1";
      } else {
        std::string of = o.pages ? " of " + std::to_string(o.pages) : std::string();
        o.headline = "The fax was cut off after page " + std::to_string(o.pagesSent) + of + ".";
        std::string missing = o.pages == o.pagesSent + 1 ? "page " + std::to_string(o.pages) + " did not arrive"
                              : o.pages > o.pagesSent + 1
                                  ? "pages " + std::to_string(o.pagesSent + 1) + " to " + std::to_string(o.pages) +
                                        " did not arrive"
                                  : "the rest did not arrive";
        o.detail = "The call to " + to + " ended" + onTheLine() + " before the fax was complete. The far end has " +
                   FirstPages(o.pagesSent) + "; " + missing + ". Send the missing pages again.";
        o.title = "Cut off after page " + std::to_string(o.pagesSent) + of;
      }
      break;
    case OutcomeKind::NotFax:
      o.headline = "The fax was not sent: the number answered, but not as a fax machine.";
      o.detail = "Something picked up at " + to +
                 " (a telephone or an answering machine, perhaps), but no fax machine answered. Check that it is a "
                 "fax number.";
      o.title = "Not sent: not a fax number";
      break;
    case OutcomeKind::FarEndRefused:
      o.headline = "The fax was not sent: the receiving machine would not take it.";
      o.detail = "The fax machine at " + to + " answered but did not accept the fax" +
                 (why.empty() ? std::string(".") : " (" + why + ").") + " It may be out of paper or set not to receive.";
      o.title = "Not sent: refused";
      break;
    case OutcomeKind::FileType:
      o.headline = "This kind of file cannot be faxed.";
      o.detail = std::string(Has(why, "LibreOffice") ? "It looks like an office document or an archive (such as a "
                                                       ".zip), and no office suite is installed on the server. "
                                                     : "") +
                 FaxableTypes + " Save the document as a PDF and send that.";
      o.title = "Not sent: file type";
      break;
    case OutcomeKind::Damaged:
      o.headline = "The document could not be read: it seems to be damaged.";
      o.detail = (why.empty() ? std::string() : "The fax service says: " + Sentence(why) + " ") +
                 "Open it on your computer, save it again as a PDF and send that.";
      o.title = "Not sent: damaged document";
      break;
    case OutcomeKind::TooComplex:
      o.headline = "The document is too large or complex to prepare for faxing.";
      o.detail = (why.empty() ? std::string() : "The fax service says: " + Sentence(why) + " ") +
                 "Send fewer pages at a time, or pictures of a smaller size.";
      o.title = "Not sent: too complex";
      break;
    case OutcomeKind::TooManyPages: {
      unsigned cap = CapOf(why);
      o.headline = cap ? "The document has too many pages: a fax may have at most " + std::to_string(cap) + "."
                       : "The document has more pages than one fax may have.";
      o.detail = "Nothing was sent. Split the document into parts" +
                 (cap ? " of at most " + std::to_string(cap) + " pages" : std::string()) + " and send each one.";
      o.title = "Not sent: too many pages";
      break;
    }
    case OutcomeKind::BadNumber:
      o.headline = "The fax number is not valid.";
      o.detail = "A fax number has at least one digit and at most 40 characters, each a digit, +, space, dash or bracket. "
                 "Check it and send again.";
      o.title = "Not sent: bad number";
      break;
    case OutcomeKind::ServiceDown:
      if (s.end == "service-ended" || (job && job->end == "service-ended")) {
        o.headline = "The fax was not sent: the fax service stopped while sending it.";
        o.detail = "The far end may have " + FirstPages(o.pagesSent) + " at most. Send it again in a minute.";
      } else {
        o.headline = "The fax was not sent: the fax service is not running.";
        o.detail = "Nothing was sent. Try again in a minute; if it happens again, the server's fax service "
                   "(tormalin-faxd) needs to be started.";
      }
      o.title = "Not sent: fax service down";
      break;
    case OutcomeKind::Cancelled:
      o.headline = "You cancelled the fax.";
      o.detail = o.pagesSent ? "It was stopped after page " + std::to_string(o.pagesSent) +
                                   (o.pages ? " of " + std::to_string(o.pages) : std::string()) + ": the far end has " +
                                   FirstPages(o.pagesSent) + "."
                             : "It was stopped before any page reached " + to + ".";
      o.title = "Fax cancelled";
      break;
    case OutcomeKind::Aborted:
      o.headline = "The fax was stopped at the fax service.";
      o.detail = o.pagesSent ? "The far end has " + FirstPages(o.pagesSent) + "." : "No page reached " + to + ".";
      o.title = "Fax stopped";
      break;
    case OutcomeKind::LineOff:
      // The service ends a job so when its line was taken away and when
      // the line failed in the call (a modem gone silent): ours either way.
      o.headline = "The fax was not sent: the fax line here failed or was switched off.";
      o.detail = "This server's fax line stopped working or was taken out of service during the call; " + to +
                 " did not refuse the fax. Try again later.";
      o.title = "Not sent: fax line down";
      break;
    case OutcomeKind::LocalFault:
      o.headline = "The fax was not sent: the fax line here is not available.";
      o.detail = "The fault is on this server's side, not at " + to +
                 (why.empty() ? std::string() : " (" + why + ")") +
                 ". Try again later; if it happens again, the server's fax line needs looking at.";
      o.title = "Not sent: fax line fault";
      break;
    case OutcomeKind::Unknown:
      o.headline = "The fax could not be sent.";
      o.detail = why.empty() ? "The fax service gave no reason." : "The fax service says: " + Sentence(why);
      o.title = "Not sent";
      break;
  }
  if (!o.detail.empty() && o.detail[0] >= 'a' && o.detail[0] <= 'z') o.detail[0] = static_cast<char>(o.detail[0] - 'a' + 'A');
  return o;
}

}  // namespace tormalin::host
