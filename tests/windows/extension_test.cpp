// tormalin.dll as the web server drives it on 32-bit Windows: loaded with
// LoadLibrary, started with GetExtensionVersion, a table of requests served
// through HttpExtensionProc at the same time (each on its own thread, as the
// server does), stopped with TerminateExtension and unloaded. The fax service
// is the winfax.dll double beside the test (winfax_double.h).
//
// The tests run in the order they are registered in main(): loading, the
// refused sessions (alone, so the working directory can be compared whole),
// the request table, the activity log over all of them, the three jobs at
// once, and unloading with the fax service's ledger.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "tests/windows/extension_host.h"

namespace wintest {
namespace {

using faxservice::QueueDevice;

// The pause after the redirect goes through Sleep(3000): measured here as a
// lower bound, less one tick of the system timer.
constexpr double PauseLowerBoundMs = 3000 - 16;
// The last status record, which has to stand in the file during the pause that follows the
// redirect.
constexpr char QuitRecord[] = "quit\nBye from faxserver";
// A batch takes a few seconds; a request not back after this never comes.
constexpr std::chrono::seconds BatchPatience{120};

// Makes control and non-ASCII bytes visible, so that a failed comparison can be read in the test
// output. The loop variable is unsigned; with a signed char, bytes from 0x80 up would be negative
// and print as more than two hex digits.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else
      out += static_cast<char>(c);
  }
  return out;
}

// With ALLOCATE_BUFFER the function stores a pointer to its own buffer in text, which is why the
// address is cast. If the system has no message for the code, text stays null, the result is empty
// and LocalFree has nothing to do. System messages normally end in CR LF, and that ending is kept
// here.
std::string SystemText(DWORD code) {
  LPSTR text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                 MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string result = text ? text : "";
  LocalFree(text);
  return result;
}

// Title and ErrorText go into the Location line percent-encoded, without
// line breaks.
std::string Encoded(const std::string& value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    // Dropped rather than encoded, so the line end of a system message does not reach the Location
    // line.
    if (c == '\r' || c == '\n') continue;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte picks the first digit: a space, 0x20, becomes %20. As c is
      // unsigned, both indexes stay within 0 to 15.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Redirect(const std::string& page, const std::string& faxno, const std::string& title, int uploadError,
                     int faxError, const std::string& errorText) {
  // Builds the whole expected response. Faxno goes in as it stands, while Title and ErrorText are
  // encoded. Lines end in a bare line feed, and the second one at the end closes the header.
  return "HTTP/1.0 301 Redirected\nLocation: " + page + "?Faxno=" + faxno + "&Title=" + Encoded(title) +
         "&Error=" + std::to_string(uploadError) + "&FaxError=" + std::to_string(faxError) +
         "&ErrorText=" + Encoded(errorText) + "\n\n";
}

std::string UploadRecord(DWORD total, DWORD received) {
  char record[64];
  // Always 48 characters: "upload" and a line feed are 7, then two numbers of 20 digits with a
  // line feed between them. The fixed width means a later record overwrites an earlier one
  // completely.
  std::snprintf(record, sizeof record, "upload\n%020lu\n%020lu", static_cast<unsigned long>(total),
                static_cast<unsigned long>(received));
  return record;
}

// ---- Bodies ----

constexpr char Boundary[] = "----TormalinBoundary7d3a";
// In the body each delimiter has two more dashes in front of this boundary value.
const std::string ContentType = std::string("multipart/form-data; boundary=") + Boundary;

// Document bytes of every value, with what a careless scan would take for
// the end of the part: a line break and dashes with most of the boundary,
// an empty line, NUL bytes.
std::string Document(std::size_t size, unsigned seed) {
  // The bytes depend on size and seed alone, so every run posts the same document and each row can
  // have its own.
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    // Bits 23 to 30 of the generator's state become the byte; the low bits of such a generator
    // repeat after short periods.
    c = static_cast<char>(x >> 23);
  }
  // Line break, two dashes, the first 20 of the boundary's 24 characters and then an X: 25 bytes
  // that differ from the real delimiter only near its end.
  const std::string nearDelimiter = std::string("\r\n--") + std::string(Boundary).substr(0, 20) + "X";
  // The decoys start at byte 977 and return every 8191 bytes, so against reads of 8192 bytes each
  // sits one byte earlier than the one before. The margin of 40 keeps both replacements inside the
  // text; documents of up to 1017 bytes get none.
  for (std::size_t at = 977; at + 40 < size; at += 8191) {
    bytes.replace(at, nearDelimiter.size(), nearDelimiter);
    // Replaces four bytes with four, so the size stays as asked. An empty line here must not be
    // taken for the end of the part header.
    bytes.replace(at + 30, 4, "\r\n\r\n");
  }
  return bytes;
}

// The line break before the closing delimiter belongs to the delimiter, not to the document, and
// must not end up in the stored file. The first empty line of the body is the end of the part
// header, which ServesRow uses to find where the document starts.
std::string MultipartBody(const std::string& fileName, const std::string& content) {
  return std::string("--") + Boundary + "\r\nContent-Disposition: form-data; name=\"document\"; filename=\"" +
         fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + Boundary +
         "--\r\n";
}

// ---- Scripts of the fax service ----

// Texts that scripts point to live as long as the program.
const char* Kept(const std::string& text) {
  static std::set<std::string> texts;
  // A set never moves its elements, so the returned pointer stays good when more texts are added.
  // Equal texts share one copy. There is no lock: the calls come from MakeRows, which runs on one
  // thread.
  return texts.insert(text).first->c_str();
}

// Everything not named here starts as zero, including the flags that the wrappers below switch on.
// The phone number is held as a pointer, so its text has to outlive the script: a literal, or a
// string passed through Kept.
DoubleEvent On(DWORD eventId, DWORD device, const char* phone = nullptr, DWORD page = 0, DWORD pages = 0) {
  DoubleEvent e{};
  e.EventId = eventId;
  e.DeviceId = device;
  e.PhoneNumber = phone;
  e.CurrentPage = page;
  e.TotalPages = pages;
  return e;
}

// Works on a copy and returns it, so the wrappers can be nested around On inside an event list.
DoubleEvent AtOnce(DoubleEvent e) {
  e.AtOnce = TRUE;
  return e;
}

DoubleEvent PortRefused(DoubleEvent e) {
  e.PortRefused = TRUE;
  return e;
}

DoubleEvent StatusRefused(DoubleEvent e) {
  e.StatusRefused = TRUE;
  return e;
}

struct Plan {
  // Identifies the job towards the double: ServesRow asks for the submitted document by this
  // number, so no two rows may share one.
  std::string Number;
  // Nonzero for a submission the service turns down; such a plan has no job id and no events.
  DWORD RefusalError = 0;
  DWORD JobId = 0;
  DWORD Group = 0;
  DWORD GroupSize = 0;
  std::vector<DoubleEvent> Events;

  void Register() const {
    // The script points into this Plan. The plans belong to the static table that Rows returns, so
    // these pointers hold until the program ends.
    DoubleScript script{Number.c_str(), RefusalError, JobId,
                        Group,          GroupSize,    Events.data(),
                        static_cast<DWORD>(Events.size())};
    TheExtension().AddScript(&script);
  }
};

// ---- The request table ----

struct Row {
  // One request, what the fax service does with it and everything the host should then observe.
  // All rows run at the same time in one directory and one activity log, so each needs its own
  // session and fax number.
  std::string Name;
  std::string Session;
  std::string Content;  // the document posted
  RequestInput Request;
  // Empty when the upload fails: no job may start then.
  std::optional<Plan> Service;  // the fax job the request submits
  bool DocumentStored = true;   // the document file holds Content at the redirect
  std::string Redirect;
  std::optional<std::string> StatusAtRedirect;  // missing: no status file then
  std::vector<std::string> Messages;            // the session's activity log, in order
};

// Title is what the extension should make of FileName. It is given separately because the two
// differ when the name carries folders. An empty Page leaves the parameter out of the query, and
// ready.asp is expected.
struct Upload {
  std::string Session, Faxno, Page, FileName, Title;
  std::string Content;
  DWORD Preloaded = 0;
  std::vector<DWORD> Deliveries;
};

// Fills the request and the paths, but none of the expected results apart from Content; the caller
// adds those.
Row MakeRow(std::string name, const Upload& u) {
  Row row;
  row.Name = std::move(name);
  row.Session = u.Session;
  row.Content = u.Content;
  RequestInput& r = row.Request;
  r.Query = "Session=" + u.Session + "&Faxno=" + u.Faxno + (u.Page.empty() ? "" : "&Page=" + u.Page);
  r.ContentType = ContentType;
  r.Body = MultipartBody(u.FileName, u.Content);
  r.Preloaded = u.Preloaded;
  r.Deliveries = u.Deliveries;
  // Session s17 with title letter.doc gives s17.log and s17.letter.doc in the working directory.
  r.StatusPath = std::string(WorkingDirectory) + u.Session + ".log";
  r.DocumentPath = std::string(WorkingDirectory) + u.Session + "." + u.Title;
  return row;
}

// Needs the document path, so it can be called only after MakeRow has set it.
std::string QueueMessage(const Row& row, const std::string& number, DWORD jobId) {
  return "Document <" + row.Request.DocumentPath + "> to " + number + " in queue(JobID = " + std::to_string(jobId) +
         ")";
}

// An upload whose fax goes through at once.
Row SentUpload(std::string name, Upload u, DWORD jobId, DWORD device) {
  Row row = MakeRow(std::move(name), u);
  // The shortest successful job: queued, then completed. No dialing or page events means no such
  // messages in the expected log below.
  row.Service = Plan{u.Faxno, 0, jobId, 0, 0, {On(faxservice::FeiJobQueued, QueueDevice), On(faxservice::FeiCompleted, device)}};
  row.Redirect = Redirect(u.Page.empty() ? "ready.asp" : u.Page, u.Faxno, u.Title, 0, 0, "");
  row.StatusAtRedirect = "sendfax\nDocument sent successfully!";
  row.Messages = {"Sending document...", QueueMessage(row, u.Faxno, jobId), "JobId in queue...",
                  "Document sent successfully!", "Bye from faxserver"};
  return row;
}

std::vector<Row> MakeRows() {
  using namespace faxservice;
  std::vector<Row> rows;
  const DWORD IisPreload = 49152;  // the web server's default read-ahead

  {
    Row row = MakeRow("ExampleRedirect", {"s17", "555", "", "letter.doc", "letter.doc", Document(900, 1), IisPreload, {}});
    // The deletion that follows the completion adds no message and leaves the result as it was.
    row.Service = Plan{"555", 0, 17, 0, 0,
                       {On(FeiJobQueued, QueueDevice), On(FeiDialing, 1, "555"), On(FeiSending, 1, "555", 1, 2),
                        On(FeiSending, 1, "555", 2, 2), On(FeiCompleted, 1), AtOnce(On(FeiDeleted, 1))}};
    // Byte for byte: 102 bytes, every line ended by a bare line feed.
    row.Redirect =
        "HTTP/1.0 301 Redirected\n"
        "Location: ready.asp?Faxno=555&Title=letter.doc&Error=0&FaxError=0&ErrorText=\n"
        "\n";
    row.StatusAtRedirect = "sendfax\nDocument sent successfully!";
    row.Messages = {"Sending document...",        QueueMessage(row, "555", 17), "JobId in queue...",
                    "Calling fax number: 555...", "Page 1 of 2 is sent...",     "Page 2 of 2 is sent...",
                    "Document sent successfully!", "Bye from faxserver"};
    rows.push_back(row);
  }
  {
    Row row = MakeRow("BusyNumber", {"busy1", "0301234", "done.asp", "memo.txt", "memo.txt", Document(5000, 2), IisPreload, {}});
    // A busy line does not end the wait. The expected log goes on to the missing answer, whose
    // text is also the status at the redirect, together with FaxError 23. The ringing event and
    // the final deletion add no line of their own.
    row.Service = Plan{"0301234", 0, 18, 0, 0,
                       {On(FeiJobQueued, QueueDevice), On(FeiDialing, 2, "0301234"), On(FeiBusy, 2, "0301234"),
                        On(FeiRinging, 2), On(FeiNoAnswer, 2, "0301234"), AtOnce(On(FeiDeleted, 2))}};
    row.Redirect = Redirect("done.asp", "0301234", "memo.txt", 0, 23, "");
    row.StatusAtRedirect = "sendfax\nNo answer(6)...";
    row.Messages = {"Sending document...",
                    QueueMessage(row, "0301234", 18),
                    "JobId in queue...",
                    "Calling fax number: 0301234...",
                    "Status: 5...",
                    "No answer(6)...",
                    "Bye from faxserver"};
    rows.push_back(row);
  }
  for (DWORD refusal : {DWORD{ERROR_INVALID_DATA}, DWORD{7011}}) {
    // 7011 is one of the fax service's own codes, which the system may have
    // no text for; either way the text is what FormatMessageA gives here.
    std::string session = "refused" + std::to_string(refusal);
    // Gives 99913 and 9997011, so the two refusals keep separate scripts in the double.
    std::string number = "999" + std::to_string(refusal);
    Row row = MakeRow("RefusedSubmission" + std::to_string(refusal),
                      {session, number, "", "scan.tif", "scan.tif", Document(3000, 3), IisPreload, {}});
    row.Service = Plan{number, refusal, 0, 0, 0, {}};
    // Asked of the system at run time, because the wording depends on its language and on whether
    // it knows the code at all.
    const std::string text = SystemText(refusal);
    char codes[48];
    // The code is written in lower-case hex: 13 gives (0xd, 23) and 7011 gives (0x1b63, 23).
    std::snprintf(codes, sizeof codes, "(0x%lx, 23)", static_cast<unsigned long>(refusal));
    // Keeps the line end of the system text, unlike the redirect. The logged message may therefore
    // run over two lines, which ParseLog joins again.
    const std::string error = "<b>Error:</b>&nbsp" + text + codes;
    row.Redirect = Redirect("ready.asp", number, "scan.tif", 0, 23, text);
    row.StatusAtRedirect = "sendfax\n" + error;
    row.Messages = {"Sending document...", error, "Bye from faxserver"};
    rows.push_back(row);
  }
  {
    Row row = MakeRow("UnreadableDeviceStatus", {"quiet1", "4711", "", "fax.pdf", "fax.pdf", Document(2500, 4), IisPreload, {}});
    // The three events flagged as refused leave no line in the log, and the job must still reach
    // its completion.
    row.Service = Plan{"4711", 0, 19, 0, 0,
                       {On(FeiJobQueued, QueueDevice), PortRefused(On(FeiDialing, 6, "4711")),
                        StatusRefused(On(FeiSending, 6, "4711", 1, 1)), PortRefused(On(FeiNoAnswer, 6)),
                        On(FeiCompleted, 6)}};
    row.Redirect = Redirect("ready.asp", "4711", "fax.pdf", 0, 0, "");
    row.StatusAtRedirect = "sendfax\nDocument sent successfully!";
    row.Messages = {"Sending document...", QueueMessage(row, "4711", 19), "JobId in queue...",
                    "Document sent successfully!", "Bye from faxserver"};
    rows.push_back(row);
  }

  // Uploads cut into chunks of many sizes; each goes on to a fax that is
  // sent at once.
  rows.push_back(SentUpload("WholeBodyPreloaded", {"up1", "601", "", "a.bin", "a.bin", Document(3000, 11), IisPreload, {}}, 101, 11));
  // All of the body has to come through ReadClient, in several calls, as ServesRow allows at most
  // 8192 bytes for each.
  rows.push_back(SentUpload("NothingPreloaded", {"up2", "602", "", "b.bin", "b.bin", Document(20000, 12), 0, {}}, 102, 12));
  // Each read yields a single byte, so the progress record is checked after every byte and every
  // delimiter is split at every place.
  rows.push_back(SentUpload("OneByteReads", {"up3", "603", "", "c.bin", "c.bin", Document(600, 13), 0, {1}}, 103, 13));
  // The list adds up to 26116 bytes and more than 70000 follow the preload, so it is gone through
  // at least twice and the cuts fall at changing places.
  rows.push_back(SentUpload("ReadsOfManySizes",
                            {"up4", "604", "", "d.bin", "d.bin", Document(120000, 14), IisPreload,
                             {1, 2, 3, 7, 100, 511, 4096, 8191, 8192, 13, 5000}},
                            104, 14));
  // The part header is 137 bytes long. Ten come preloaded and at most 17 with each read, so it is
  // complete no earlier than the eighth read.
  rows.push_back(SentUpload("HeaderOverManyReads", {"up5", "605", "", "e.bin", "e.bin", Document(5000, 15), 10, {17}}, 105, 15));
  // The document file must exist with no bytes in it; a missing file would fail the check at the
  // redirect.
  rows.push_back(SentUpload("EmptyDocument", {"up6", "606", "", "f.txt", "f.txt", "", 0, {}}, 106, 16));
  // The title is what follows the last backslash. Its space stays in the file name but appears as
  // %20 in the redirect.
  rows.push_back(SentUpload("TitleBehindFolders",
                            {"up7", "607", "done.asp", "C:\\Docs\\my letter.doc", "my letter.doc", Document(4000, 17), 0, {3000}},
                            107, 17));
  {
    Row row = MakeRow("NoBoundary", {"up8", "608", "", "report.doc", "report.doc", Document(1000, 18), IisPreload, {}});
    // Without a boundary the part can't be found. The redirect carries Error 5, no status file may
    // appear at any read or at the redirect, and the log gets just the closing message.
    row.Request.ContentType = "multipart/form-data";
    row.DocumentStored = false;
    row.Redirect = Redirect("ready.asp", "608", "report.doc", 5, 0, "");
    row.StatusAtRedirect = std::nullopt;
    row.Messages = {"Bye from faxserver"};
    rows.push_back(row);
  }
  {
    Row row = MakeRow("ReadFailsHalfWay", {"up9", "609", "", "report.doc", "report.doc", Document(30000, 19), 0, {4000}});
    // Reads of up to 4000 bytes reach 12000 exactly, and the next one fails. The last progress
    // record, 12000 of 30174 bytes, is still in place at the redirect, and Error is 6.
    row.Request.FailReadAt = 12000;
    row.DocumentStored = false;
    row.Redirect = Redirect("ready.asp", "609", "report.doc", 6, 0, "");
    row.StatusAtRedirect = UploadRecord(static_cast<DWORD>(row.Request.Body.size()), 12000);
    row.Messages = {"Bye from faxserver"};
    rows.push_back(row);
  }

  // Three jobs in flight at once, their events interleaved in the port.
  for (DWORD j = 0; j < 3; ++j) {
    std::string letter(1, static_cast<char>('A' + j));
    // A local string that ends with this turn of the loop, while the events keep pointers to the
    // number; hence Kept below.
    std::string number = "70" + std::to_string(j + 1);
    DWORD jobId = 31 + j, device = 3 + j;
    Row row = MakeRow("ThreeAtOnce" + letter, {"three" + letter, number, "", "page.tif", "page.tif",
                                               Document(7000 + 1000 * j, 20 + j), 0, {}});
    // All three plans name group 1 with size 3, which ties them together in the double. Job ids
    // are 31 to 33 and devices 3 to 5, so each event can be matched to its job.
    row.Service = Plan{number, 0, jobId, 1, 3,
                       {On(FeiJobQueued, QueueDevice), On(FeiDialing, device, Kept(number)),
                        On(FeiSending, device, Kept(number), 1, 3), On(FeiSending, device, Kept(number), 2, 3),
                        On(FeiSending, device, Kept(number), 3, 3), On(FeiCompleted, device)}};
    row.Redirect = Redirect("ready.asp", number, "page.tif", 0, 0, "");
    row.StatusAtRedirect = "sendfax\nDocument sent successfully!";
    row.Messages = {"Sending document...",         QueueMessage(row, number, jobId), "JobId in queue...",
                    "Calling fax number: " + number + "...", "Page 1 of 3 is sent...", "Page 2 of 3 is sent...",
                    "Page 3 of 3 is sent...",      "Document sent successfully!",    "Bye from faxserver"};
    rows.push_back(row);
  }
  return rows;
}

// Built once, at the first call, which main makes while registering. The table never changes
// afterwards, so the threads of the batch read it without a lock.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = MakeRows();
  return rows;
}

// ---- The activity log ----

struct LogEntry {
  std::string Stamp;  // "dd.mm.yyyy hh:mm:ss"
  std::string Session;
  std::string Message;
  bool WellFormed = false;
};

// Checks the shape alone: a 0 stands for any digit, and the other characters, including the final
// space, must match as they are. Impossible dates such as 99.99.9999 pass.
bool IsStamp(const std::string& line) {
  static const char shape[] = "00.00.0000 00:00:00 ";
  if (line.size() < sizeof shape - 1) return false;
  for (std::size_t i = 0; i + 1 < sizeof shape; ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// Lines end in CR LF; a message with line breaks of its own continues on
// the lines after its first.
std::vector<LogEntry> ParseLog(const std::string& text, bool& endsWithLineEnd) {
  std::vector<std::string> raw;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A last line without its line end is still kept; the flag set below reports the missing end.
    at = end == std::string::npos ? text.size() : end + 2;
    // A line without a stamp continues the message before it, so the line break is put back. At
    // the very start there is nothing to continue, and the line stands alone.
    if (IsStamp(line) || raw.empty())
      raw.push_back(line);
    else
      raw.back() += "\r\n" + line;
  }
  endsWithLineEnd = text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
  std::vector<LogEntry> entries;
  for (const std::string& r : raw) {
    LogEntry e;
    e.Stamp = r.substr(0, 19);
    // The stamp takes positions 0 to 18 and a space follows, so the session begins at 20. The
    // search starts there, past the colons of the time.
    std::size_t colon = r.find(": \"", 20);
    // The size test makes sure that the closing quote is not the opening one: an entry ending
    // right after its first quote is too short.
    if (IsStamp(r) && colon != std::string::npos && r.back() == '"' && r.size() >= colon + 4) {
      e.WellFormed = true;
      e.Session = r.substr(20, colon - 20);
      // For session s17 the colon is at 23 and the message begins at 26. The four characters taken
      // off the rest are the colon, the space and the two quotes.
      e.Message = r.substr(colon + 3, r.size() - colon - 4);
    } else {
      // Keeps the whole text, so that a failing test can show what the line looked like.
      e.Message = r;
    }
    entries.push_back(e);
  }
  return entries;
}

// Reads fixed positions and throws if there are no digits, so it may be given only the stamp of a
// well-formed entry. The result is in units of 100 ns with no time zone applied, and is comparable
// with UtcNow. An impossible date gives 0, which lies before any batch.
ULONGLONG StampTime(const std::string& stamp) {
  SYSTEMTIME t{};
  t.wDay = static_cast<WORD>(std::stoi(stamp.substr(0, 2)));
  t.wMonth = static_cast<WORD>(std::stoi(stamp.substr(3, 2)));
  t.wYear = static_cast<WORD>(std::stoi(stamp.substr(6, 4)));
  t.wHour = static_cast<WORD>(std::stoi(stamp.substr(11, 2)));
  t.wMinute = static_cast<WORD>(std::stoi(stamp.substr(14, 2)));
  t.wSecond = static_cast<WORD>(std::stoi(stamp.substr(17, 2)));
  FILETIME f{};
  if (!SystemTimeToFileTime(&t, &f)) return 0;
  return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

ULONGLONG UtcNow() {
  FILETIME f;
  GetSystemTimeAsFileTime(&f);
  return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// ---- The batch: every row at once ----

struct BatchResult {
  // In the order of Rows, so the same index belongs to both.
  std::vector<Observation> Seen;
  ULONGLONG Start = 0, End = 0;  // UTC, in FILETIME units
  std::string LogText;
  std::vector<LogEntry> Log;
  bool LogEndsWithLineEnd = false;
  double Ms = 0;
};

// Serves every row on its own thread at once and collects the records. The scripts and the
// observer must be in place before the first thread starts, since a request may submit its fax
// right away.
BatchResult RunBatch() {
  BatchResult result;
  const std::vector<Row>& rows = Rows();
  for (const Row& row : rows)
    if (row.Service) row.Service->Register();
  ObserveJobStarts();
  // Sized beforehand, so that no thread makes the vector grow while others use it.
  result.Seen.resize(rows.size());
  result.Start = UtcNow();
  const double start = NowMs();
  // The extension waits for its fax events without a time limit: a request
  // that never comes back ends the program here, naming itself.
  std::mutex lock;
  std::condition_variable finished;
  std::vector<char> done(rows.size(), 0);
  std::size_t returned = 0;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < rows.size(); ++i)
    threads.emplace_back([&, i] {
      // Runs outside the lock; holding it here would serve the requests one after another.
      Observation seen = Serve(rows[i].Request);
      std::lock_guard<std::mutex> hold(lock);
      result.Seen[i] = std::move(seen);
      done[i] = 1;
      ++returned;
      finished.notify_all();
    });
  {
    std::unique_lock<std::mutex> hold(lock);
    // Releases the lock while it waits and counts again after every notification, so requests that
    // came back before the wait began are not missed.
    if (!finished.wait_for(hold, BatchPatience, [&] { return returned == rows.size(); })) {
      std::printf("[  FAILED  ] requests still inside HttpExtensionProc after %lld s:",
                  static_cast<long long>(BatchPatience.count()));
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (!done[i]) std::printf(" %s", rows[i].Name.c_str());
      std::printf("\nfax service faults:\n%s", TheExtension().FaultText().c_str());
      // TerminateProcess flushes no streams, so the message has to be written out first.
      std::fflush(stdout);
      // Threads are still inside the extension and cannot be joined; a normal exit would run
      // destructors beneath them.
      TerminateProcess(GetCurrentProcess(), 1);
    }
  }
  for (std::thread& t : threads) t.join();
  result.Ms = NowMs() - start;
  result.End = UtcNow();
  // Read after all threads have been joined, when every request has returned from the extension.
  result.LogText = ReadWholeFile(ActivityLog).Content;
  result.Log = ParseLog(result.LogText, result.LogEndsWithLineEnd);
  double shortest = 1e9;
  for (const Observation& seen : result.Seen) shortest = std::min(shortest, seen.RedirectToReturnMs);
  std::printf("[ batch    ] %u requests at once in %.0f ms; from redirect to return at least %.1f ms\n",
              static_cast<unsigned>(rows.size()), result.Ms, shortest);
  return result;
}

// The first test that asks runs the whole batch, and later ones share its result. Picking a single
// request with a filter therefore still serves all rows.
const BatchResult& Batch() {
  static const BatchResult result = RunBatch();
  return result;
}

std::vector<std::string> MessagesOf(const std::string& session) {
  std::vector<std::string> messages;
  // Keeps the order of the log; lines of other sessions may stand between them in the file.
  for (const LogEntry& e : Batch().Log)
    if (e.WellFormed && e.Session == session) messages.push_back(e.Message);
  return messages;
}

// Guards each later test, so that a failed load is reported instead of calling through a null
// pointer.
bool Loaded() { return TheExtension().HttpExtensionProc != nullptr; }

// ---- Tests ----

void OpensTheFaxSession() {
  // The working directory is the machine's; the extension never creates it.
  ASSERT_NE(GetFileAttributesA(WorkingDirectory), INVALID_FILE_ATTRIBUTES)
      << WorkingDirectory << " is missing (tests/windows/run.sh creates it in the Wine prefix)";
  // Load fills the function pointers that all other tests use, so this test has to run first.
  Extension& extension = TheExtension();
  std::string problem = extension.Load();
  ASSERT_EQ(problem, "");
  HSE_VERSION_INFO version{};
  EXPECT_TRUE(extension.GetExtensionVersion(&version));
  DoubleLedger ledger = extension.Ledger();
  EXPECT_EQ(ledger.ServersConnected, 1u);
  EXPECT_EQ(ledger.QueuesBound, 1u);
  EXPECT_EQ(extension.FaultText(), "");
}

// Posts a complete, valid upload whose one fault is a character in the session that could lead out
// of the working directory or name another drive or stream. It must run with no other request in
// progress, since it compares the whole directory and the double's totals.
void RefusesSession(const std::string& session) {
  ASSERT_TRUE(Loaded());
  RequestInput input;
  input.Query = "Session=" + session + "&Faxno=1&Page=done.asp";
  input.ContentType = ContentType;
  // Nothing is preloaded, so any attempt to read this body would show up in Asked.
  input.Body = MultipartBody("letter.doc", Document(20000, 9));
  // The session can't form a file name, so these two paths merely give the host something to look
  // at.
  input.StatusPath = std::string(WorkingDirectory) + "refused.log";
  input.DocumentPath = std::string(WorkingDirectory) + "refused.letter.doc";
  input.WatchPause = false;
  // The activity log lies in this directory as well, so a refused request may not add a line to it
  // either.
  const std::vector<std::string> before = ListWorkingDirectory();
  const DoubleLedger ledgerBefore = TheExtension().Ledger();

  Observation seen = Serve(input);

  EXPECT_EQ(seen.Result, static_cast<DWORD>(HSE_STATUS_SUCCESS));
  // Title stays empty although the body names a file, because the body is never read.
  EXPECT_EQ(Printable(seen.Response),
            Printable("HTTP/1.0 301 Redirected\nLocation: done.asp?Faxno=1&Title=&Error=3&FaxError=0&ErrorText=\n\n"));
  EXPECT_EQ(seen.WriteClientCalls, 1u);
  EXPECT_TRUE(seen.Asked.empty()) << "the body of a refused request is not read";
  EXPECT_EQ(ListWorkingDirectory(), before) << "a refused request touches no file";
  EXPECT_FALSE(seen.JobStarted);
  const DoubleLedger ledgerAfter = TheExtension().Ledger();
  EXPECT_EQ(ledgerAfter.RecordsHanded, ledgerBefore.RecordsHanded);
  EXPECT_EQ(ledgerAfter.PortsOpened, ledgerBefore.PortsOpened);
  EXPECT_LT(seen.CallMs, PauseLowerBoundMs) << "a refused request returns without the pause";
}

// Compares the record of one row with its expectations, roughly in the order in which things
// happened: response, reads, progress, document, fax job, redirect, pause, files left behind and
// log.
void ServesRow(std::size_t i) {
  ASSERT_TRUE(Loaded());
  const Row& row = Rows()[i];
  const Observation& seen = Batch().Seen[i];
  const RequestInput& request = row.Request;
  const DWORD total = static_cast<DWORD>(request.Body.size());

  EXPECT_EQ(seen.Result, static_cast<DWORD>(HSE_STATUS_SUCCESS));
  EXPECT_EQ(seen.WriteClientCalls, 1u) << "one WriteClient, with the whole response";
  EXPECT_EQ(seen.WriteClientFlags, 0u);
  EXPECT_EQ(Printable(seen.Response), Printable(row.Redirect));
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(seen.OtherHostCalls.empty()) << seen.OtherHostCalls.front();

  // The host's reads: within the body, at most 8192 bytes each.
  EXPECT_FALSE(seen.AskedBeyondBody);
  for (DWORD asked : seen.Asked) {
    EXPECT_GT(asked, 0u);
    EXPECT_LE(asked, 8192u);
  }
  if (request.Preloaded >= total) {
    EXPECT_TRUE(seen.Asked.empty()) << "a preloaded body needs no ReadClient";
  }

  // The progress record between reads: none before the part header has
  // arrived, and afterwards the whole body received so far, in 48 bytes.
  const DWORD headerEnd = static_cast<DWORD>(request.Body.find("\r\n\r\n") + 4);
  // False only for the row without a boundary. The row whose read fails stores no complete
  // document but does write progress records up to that point.
  const bool saving = row.DocumentStored || request.FailReadAt != 0xFFFFFFFF;
  for (const ProgressSnapshot& p : seen.Progress) {
    SCOPED_TRACE("ReadClient after " + std::to_string(p.ReceivedBefore) + " bytes");
    if (p.ReceivedBefore < headerEnd || !saving) {
      EXPECT_FALSE(p.Exists) << Printable(p.Content);
    } else if (p.ReceivedBefore == headerEnd) {
      // Exactly at the end of the header both are right: the file may have just been created, or
      // may already hold its first record.
      EXPECT_TRUE(p.Content.empty() || p.Content == UploadRecord(total, p.ReceivedBefore)) << Printable(p.Content);
    } else {
      EXPECT_EQ(Printable(p.Content), Printable(UploadRecord(total, p.ReceivedBefore)));
    }
  }

  // The document while the request is still inside the extension, and as
  // the fax service took it.
  if (row.DocumentStored) {
    EXPECT_TRUE(seen.DocumentAtRedirect.Exists) << request.DocumentPath;
    EXPECT_EQ(seen.DocumentAtRedirect.Content.size(), row.Content.size());
    // Compared with == inside EXPECT_TRUE, so that a difference does not print the whole binary
    // document.
    EXPECT_TRUE(seen.DocumentAtRedirect.Content == row.Content) << "the stored document differs from the posted one";
  } else {
    // A failed upload may leave a part of the document behind, but not all of it.
    EXPECT_FALSE(seen.DocumentAtRedirect.Exists && seen.DocumentAtRedirect.Content == row.Content);
  }
  if (row.Service) {
    EXPECT_TRUE(seen.JobStarted);
    EXPECT_EQ(Printable(seen.StatusAtJob.Content), Printable(UploadRecord(total, total)))
        << "the last progress record when the fax job starts";
    // One byte more than expected, so a document that is too long is noticed, and the buffer is
    // not empty even for an empty document.
    std::string taken(row.Content.size() + 1, '\0');
    char path[MAX_PATH] = "";
    DWORD length = TheExtension().SubmittedDocument(row.Service->Number.c_str(), reinterpret_cast<BYTE*>(taken.data()),
                                                    static_cast<DWORD>(taken.size()), path, sizeof path);
    ASSERT_NE(length, 0xFFFFFFFFu) << "no submission for " << row.Service->Number;
    // The reported length may exceed the buffer. The text then keeps its extra byte and differs
    // from the content.
    taken.resize(std::min<std::size_t>(length, taken.size()));
    EXPECT_EQ(std::string(path), request.DocumentPath);
    EXPECT_TRUE(taken == row.Content) << "the fax service took " << length << " bytes, not the posted "
                                      << row.Content.size();
  } else {
    EXPECT_FALSE(seen.JobStarted) << "no fax job after a failed upload";
  }

  // The redirect comes after the job has ended and before its final record.
  if (row.StatusAtRedirect) {
    EXPECT_EQ(Printable(seen.StatusAtRedirect.Content), Printable(*row.StatusAtRedirect));
  } else {
    EXPECT_FALSE(seen.StatusAtRedirect.Exists) << Printable(seen.StatusAtRedirect.Content);
  }

  // The pause after the redirect, with the final record in place.
  EXPECT_GE(seen.RedirectToReturnMs, PauseLowerBoundMs);
  EXPECT_EQ(Printable(seen.StatusInPause.Content), Printable(QuitRecord));
  if (row.DocumentStored) {
    EXPECT_TRUE(seen.DocumentInPause) << "the document is kept through the pause";
  }
  EXPECT_FALSE(seen.StatusAfter) << request.StatusPath;
  EXPECT_FALSE(seen.DocumentAfter) << request.DocumentPath;

  // The session's messages, in order.
  std::vector<std::string> expected, got;
  for (const std::string& m : row.Messages) expected.push_back(Printable(m));
  for (const std::string& m : MessagesOf(row.Session)) got.push_back(Printable(m));
  EXPECT_EQ(got, expected);
}

void WritesActivityLogLines() {
  ASSERT_TRUE(Loaded());
  const BatchResult& batch = Batch();
  SYSTEMTIME utc, local;
  GetSystemTime(&utc);
  GetLocalTime(&local);
  // If both clocks showed the same hour, stamps in local time would pass for UTC.
  ASSERT_NE(utc.wHour, local.wHour) << "run with a time zone far from UTC (tests/windows/run.sh sets TZ), so "
                                       "that a local time stamp shows";

  std::size_t expected = 0;
  for (const Row& row : Rows()) expected += row.Messages.size();
  EXPECT_EQ(batch.Log.size(), expected) << "one line per message, none lost, none else";
  EXPECT_TRUE(batch.LogEndsWithLineEnd);
  // Stamps have whole seconds: the window opens at the batch's second.
  const ULONGLONG second = 10000000;
  // Rounds the start down to a full second: a batch begun at 12:00:05.7 may log 12:00:05. The end
  // needs no rounding, as cutting off the fraction only makes a stamp earlier.
  const ULONGLONG from = batch.Start / second * second, to = batch.End;
  for (const LogEntry& e : batch.Log) {
    SCOPED_TRACE(Printable(e.Stamp + " " + e.Session + ": " + e.Message));
    // Has to stop the test here, because StampTime throws on a stamp it cannot read.
    ASSERT_TRUE(e.WellFormed) << "not \"dd.mm.yyyy hh:mm:ss session: \\\"message\\\"\\r\\n\"";
    ULONGLONG at = StampTime(e.Stamp);
    EXPECT_GE(at, from) << "time stamps are UTC";
    EXPECT_LE(at, to) << "time stamps are UTC";
  }
}

void KeepsThreeJobsApart() {
  ASSERT_TRUE(Loaded());
  const BatchResult& batch = Batch();
  EXPECT_EQ(TheExtension().FaultText().find("in flight at once"), std::string::npos) << TheExtension().FaultText();
  // With the three jobs' events interleaved in the port, every job's first
  // page is reported before any job's last.
  std::size_t latestFirst = 0, earliestLast = batch.Log.size();
  for (const char* session : {"threeA", "threeB", "threeC"}) {
    for (std::size_t i = 0; i < batch.Log.size(); ++i) {
      const LogEntry& e = batch.Log[i];
      if (e.Session != session) continue;
      // Positions in the log serve as the clock. First pages at 40, 41 and 43 with last pages at
      // 47, 50 and 52 pass, since 43 is before 47; jobs run one after another would not.
      if (e.Message == "Page 1 of 3 is sent...") latestFirst = std::max(latestFirst, i);
      if (e.Message == "Page 3 of 3 is sent...") earliestLast = std::min(earliestLast, i);
    }
  }
  EXPECT_LT(latestFirst, earliestLast) << "the three jobs did not run at the same time";
}

void ClosesAndUnloads() {
  ASSERT_TRUE(Loaded());
  Extension& extension = TheExtension();
  // Waits up to 20 seconds, so that the scripted events are all posted before the extension is
  // stopped and the counts are compared.
  EXPECT_TRUE(extension.WaitPosted(20000)) << "the fax service still has events to post";
  // Events of another client's line, still in the port or on their way
  // when the extension stops: released all the same.
  extension.PostStray(faxservice::FeiIdle, 9, 3);
  EXPECT_TRUE(extension.TerminateExtension(HSE_TERM_MUST_UNLOAD));
  EXPECT_TRUE(extension.PortClosed()) << "the completion port is closed";

  // Taken after TerminateExtension, which has to release what is left, and before FreeLibrary,
  // which may take the double away together with the extension.
  DoubleLedger l = extension.Ledger();
  EXPECT_EQ(l.ServersConnected, 1u);
  EXPECT_EQ(l.ServersClosed, 1u);
  EXPECT_EQ(l.RecordsFreed, l.RecordsHanded) << "records of the fax service not freed";
  EXPECT_EQ(l.PortsClosed, l.PortsOpened) << "device ports not closed";
  EXPECT_EQ(l.EventsReleased, l.EventsPosted) << "FAX_EVENTs not released";
  // Without this the equal counts above could also mean that nothing was ever opened.
  EXPECT_GT(l.PortsOpened, 0u);
  EXPECT_EQ(extension.FaultText(), "");

  EXPECT_TRUE(FreeLibrary(extension.Module));
  // A reference left over from anywhere would keep the module loaded, and this lookup would still
  // find it.
  EXPECT_EQ(GetModuleHandleA("tormalin.dll"), nullptr) << "tormalin.dll is still loaded";
  // A thread of the extension still running would now fault in unloaded code.
  Sleep(300);
  std::printf("[ ledger   ] %lu records, %lu ports, %lu events, %lu submissions\n",
              static_cast<unsigned long>(l.RecordsHanded), static_cast<unsigned long>(l.PortsOpened),
              static_cast<unsigned long>(l.EventsPosted), static_cast<unsigned long>(l.Submissions));
}

// Lets a plain function run as a googletest test. An ASSERT that fails inside returns from that
// function, which ends the test.
class Step : public testing::Test {
 public:
  explicit Step(std::function<void()> body) : body_(std::move(body)) {}
  void TestBody() override { body_(); }

 private:
  std::function<void()> body_;
};

// The factory holds its own copy of the body and makes a new Step for the run; googletest deletes
// it afterwards. The return type is spelled out because googletest takes the fixture class from
// it, and all tests of one suite must agree on that class.
void Register(const char* suite, const std::string& name, std::function<void()> body) {
  testing::RegisterTest(suite, name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                        [body]() -> testing::Test* { return new Step(body); });
}

}  // namespace
}  // namespace wintest

int main(int argc, char** argv) {
  using namespace wintest;
  testing::InitGoogleTest(&argc, argv);
  Register("Loading", "OpensTheFaxSession", OpensTheFaxSession);
  // Each of the three sessions holds one character that has a meaning in a Windows path.
  const std::pair<const char*, const char*> refused[] = {{"Slash", "a/b"}, {"Colon", "c:x"}, {"Backslash", "x\\y"}};
  for (const auto& [name, session] : refused)
    Register("RefusedSession", name, [session = std::string(session)] { RefusesSession(session); });
  // One test for each row, named after it, so names must be unique. Only the index is captured, as
  // the table is static.
  for (std::size_t i = 0; i < Rows().size(); ++i) Register("Requests", Rows()[i].Name, [i] { ServesRow(i); });
  Register("ActivityLog", "LinesInUtc", WritesActivityLogLines);
  Register("Concurrency", "ThreeJobsAtOnce", KeepsThreeJobsApart);
  // Registered last, because nothing can be served once the extension is unloaded. The tests
  // depend on this order and cannot be shuffled.
  Register("Unloading", "TerminateExtensionAndFreeLibrary", ClosesAndUnloads);
  return RUN_ALL_TESTS();
}
