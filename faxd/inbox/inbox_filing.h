// Filing a received fax in the inbox: the one way every line kind (the
// virtual fax machine, the modem, the SIP line) puts what it received where
// the host's inbox page and the inbox's index find it.
//
// A line receives into a partial TIFF in <inbox>/.receiving/
// (inbox::ReceivingPath: on the inbox's file system, hidden from every
// reader) and hands it over here with the call's figures once the call has
// ended. FileReceivedFax then, in this order:
//   1. checks the fax (ReceivedFaxFileable, faxd/inbox/filing_check.h): pages
//      in the file, the target folder on the partial's file system;
//   2. writes the description <stem>.txt beside the target, whole under a
//      hidden name and renamed into place (lines that describe; see below);
//   3. makes the pictures folder .<stem>.pictures (faxd/inbox/page_pictures.h),
//      when there is a picture worker;
//   4. renames the partial to <folder>/<stem>.tif: the fax appears, with
//      its description and its pictures folder already there;
//   5. records it in the inbox's index (faxd/inbox/inbox_index.h);
//   6. hands it to the picture worker.
// A reader of the folder so never sees the fax without its description or
// without the sign that its pictures are coming (host/inbox_page.cpp: a
// fax without the folder has all the pictures it will get). A failure at
// 1, 2 or 4 files nothing: the partial, the description and the folder are
// removed, and the code says which step failed. A record the index could
// not take leaves the fax filed (the service's next start rebuilds the
// index from the folders).
//
// The description, one "key: value" a line, every value one line of
// printable ASCII (anything else becomes '?') and bounded:
//   received      the call's start, UTC, ISO 8601 (2025-01-01T12:00:00Z)
//   line          the line kind's name, as --line names it ("modem", "sip")
//   caller_id     the number the network gave, "" when none
//   remote_id     the calling fax machine's identifier (T.30 TSI)
//   pages         pages received
//   modulation    what carried the pages ("V.17", "T.38", "G.711 PCMU")
//   bit_rate      bit/s of the last page
//   ecm           1 when error correction was on, else 0
//   line_seconds  the call's length on the line
//   modem         the modem's device; only on a modem line
// Nothing reads it but people and the tests: the host lists faxes from the
// index and serves the file as it is. The virtual fax machine's copies
// stand for what a far end's machine printed and have no description.
#pragma once

#include <ctime>
#include <string>

namespace tormalin::faxd {

struct PagePictures;

// A fax a line received, and the figures of its call.
struct ReceivedFax {
  std::string partial;       // the TIFF the line received into (inbox::ReceivingPath)
  std::string tiff;          // where it is filed: <inbox>/<folder>/<stem>.tif
  bool described = true;     // writes <stem>.txt beside it
  std::string line;          // the line kind's name
  std::string device;        // the modem's device; "" on other kinds
  std::string caller_id;     // as the network gave it
  std::string remote_id;     // the far end's T.30 identifier, as it sent it
  unsigned pages = 0;        // pages received; 0 files nothing
  std::string modulation;
  unsigned bit_rate = 0;
  bool ecm = false;
  double line_seconds = 0;
  std::time_t received_at = 0;  // the call's start: the description's and the index's time
};

// The call's figures from a kind's own account of a received call, whose
// fields have these names (the modem's and the SIP line's results).
template <class KindResult>
void CopyCallFigures(const KindResult& result, ReceivedFax* fax) {
  fax->caller_id = result.caller_id;
  fax->remote_id = result.remote_id;
  fax->pages = result.pages;
  fax->modulation = result.modulation;
  fax->bit_rate = result.bit_rate;
  fax->ecm = result.ecm;
  fax->line_seconds = result.line_seconds;
  fax->received_at = result.received_at;
}

enum class Filing {
  Filed,            // the fax is in the inbox
  NothingReceived,  // no page arrived: nothing to file, and nothing kept
  NotFileable,      // the check failed (step 1)
  NotDescribed,     // the description could not be written (step 2)
  NotRenamed,       // the fax could not be renamed into place (step 4)
};

// "<stem>.txt" beside the fax `tiff` names.
std::string DescriptionPath(const std::string& tiff);

// Whether `fax` can be filed, asked before the caller is told that its
// last page arrived (faxd/inbox/filing_check.h); the description's place is
// tried for lines that describe. False with *why.
bool ReceivedFaxFileable(const ReceivedFax& fax, std::string* why);

// Files `fax` (the steps above). `pictures` null: no pictures. Anything
// but Filed leaves nothing of the fax, and *why (when given) says what
// failed. *indexed (when given) tells whether the index took the record.
Filing FileReceivedFax(const ReceivedFax& fax, PagePictures* pictures, std::string* why, bool* indexed = nullptr);

// What a line does with a fax it does not file (the caller was not told
// that it arrived): removes the partial and what the check left.
void DiscardReceivedFax(const ReceivedFax& fax);

// The description as FileReceivedFax writes it.
std::string DescriptionText(const ReceivedFax& fax);

}  // namespace tormalin::faxd
