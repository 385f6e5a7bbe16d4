// The inbox's index: which faxes the inbox holds, in the order they were
// filed, so that a list of them is read a page at a time from the end
// instead of from every folder of the inbox. The fax service writes a
// record as each fax is filed; the host writes one as it deletes a fax and
// reads the pages. This header is the one definition of the file both use.
//
// The file is <inbox>/.index (a hidden name: nothing below the inbox that
// the host serves or lists). One record a line, tab-separated, each
// appended with one write (O_APPEND), so that records of two processes
// never mix:
//   F <folder> <stem> <received>   a fax filed as <inbox>/<folder>/<stem>.tif,
//                                  received in seconds since the epoch (UTC)
//   D <folder> <stem>              that fax deleted
// Folder and stem are plain names (no separator, tab, line break or control
// character, not starting with a dot); a record naming anything else is
// never written and skipped when read. Pictures and marks beside a fax
// (faxd/inbox/page_pictures.h, faxd/job_end_hook.h) are looked up for the faxes
// of a page only.
//
// The service rebuilds the file from the folders at its start when it is
// missing or does not match them (a fax filed or removed by hand, a record
// lost), or holds deletions: the file is written whole under a
// temporary name and renamed into place. The host notices the file replaced
// and reads it afresh.
//
// The class is the index's whole face, so that the records can move into
// another store (a database) without a change to its users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tormalin::inbox {

struct InboxEntry {
  std::string folder;    // "received" for the real lines, else the virtual fax machine's number
  std::string stem;      // the fax is <folder>/<stem>.tif
  int64_t received = 0;  // seconds since the epoch
  friend bool operator==(const InboxEntry&, const InboxEntry&) = default;
};

// "received" for the real lines' folder, else "virtual".
std::string LineOfFolder(std::string_view folder);

// A name that may stand in a record and below the inbox.
bool PlainInboxName(std::string_view name);

struct RebuildReport {
  bool rebuilt = false;     // the file was written anew
  size_t faxes = 0;         // faxes it lists
  size_t partialsRemoved = 0;  // hidden files of receptions that never ended
};

class InboxIndex {
 public:
  explicit InboxIndex(std::string inboxFolder);

  // The service, as it files a fax. False when the record could not be
  // written (the fax is filed; the next start's rebuild lists it).
  bool Filed(const InboxEntry& entry);
  // The host, once it removed the fax's TIFF.
  bool Deleted(const std::string& folder, const std::string& stem);

  // Newest first: `limit` faxes from `offset` on, of one line ("received",
  // "virtual") or of both (""); *total is how many that line holds (none
  // for a line of another name).
  std::vector<InboxEntry> Page(const std::string& line, size_t offset, size_t limit, size_t* total);

  // The service at its start, before any line files a fax: removes the
  // partial files of receptions that never ended (those in .receiving/,
  // and hidden ".<name>.part", ".<name>.partial.tif" beside the faxes) and
  // rebuilds the index when it does not match
  // the folders.
  RebuildReport Rebuild();

  const std::string& path() const { return path_; }

 private:
  bool Append(const std::string& record);
  void Follow();  // takes in records added since the last call (under mutex_)

  std::string inbox_, path_;
  std::mutex mutex_;
  uint64_t offset_ = 0;  // what Follow has read
  uint64_t inode_ = 0;
  size_t received_ = 0, virtual_ = 0;  // faxes listed, by line
};

// Where a fax being received grows until it is filed:
// <inbox>/.receiving/<name>.tif, the folder made when missing; "" when it
// cannot be. Hidden from the list and the host, on the inbox's own file
// system (so the filing is one rename, whatever file system the spool is
// on), and emptied by Rebuild at the service's start.
std::string ReceivingPath(const std::string& inboxFolder, const std::string& name);

// The record of a fax just filed as <inbox>/<folder>/<stem>.tif, from its
// path: what the filing of a received fax (faxd/inbox/inbox_filing.h) calls once
// the TIFF is in place.
bool RecordFiled(const std::string& tiff, int64_t received);

}  // namespace tormalin::inbox
