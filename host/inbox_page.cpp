/*
 * Serves the received faxes to the browser: the inbox page, a JSON list and the single TIFF and
 * PNG files. A list request goes from the query's bounds to the index for one page of entries;
 * each entry is then checked against the disk and filled in from the files beside its TIFF. The
 * URLs put into that JSON lead back to HandleInboxFile, which takes them apart again and admits
 * only two file types. The handlers share the InboxFolders passed as cbdata, and only the list
 * uses its index.
 */
#include "host/inbox_page.h"

#include <civetweb.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "faxwire/inbox_layout.h"
#include "host/http_replies.h"
#include "host/served_files.h"

namespace tormalin::host {
namespace {

namespace fs = std::filesystem;
namespace layout = faxwire::inbox_layout;

struct Fax {
  std::string number, stem, document;
  unsigned cutOffSent = 0, cutOffPages = 0;  // from the ".<stem>.cut-off" marker
  bool cutOff = false;
  std::vector<std::string> pages;
  bool preparing = false;  // its pictures are still being made
  int64_t received = 0;    // seconds since the epoch
};

// The size is compared first: without that, the subtraction would wrap for a text shorter than the
// ending.
bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Percent-encodes every byte but letters, digits and "-_.~", so a slash or a quote in a name
// cannot change the URL's structure. A space (0x20) becomes "%20". The bytes are taken as
// unsigned, since a negative one would index outside the hex digits.
std::string UrlComponent(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The most pictures looked for beside one fax: above any page cap.
constexpr unsigned kMostPictures = 10000;

// One path component from the URL (already decoded by civetweb): no
// separators, no dot names, so that it cannot leave the inbox.
bool SafeComponent(std::string_view name) {
  // Refusing a leading dot covers "." and ".." and also hides the marker and the pictures folder,
  // whose names start with one.
  return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string LineOf(const std::string& folder) { return inbox::LineOfFolder(folder); }

std::string InboxJson(inbox::InboxIndex& index, const std::string& inboxFolder, const InboxQuery& query) {
  size_t total = 0;
  // total comes from the index, so a fax skipped below still counts in it, and a page may hold
  // fewer faxes than the limit.
  std::vector<inbox::InboxEntry> entries = index.Page(query.line, query.offset, query.limit, &total);
  std::vector<Fax> faxes;
  std::error_code ec;
  for (inbox::InboxEntry& entry : entries) {
    fs::path folder = fs::path(inboxFolder) / entry.folder;
    // A fax removed behind the index's back is no fax of the page.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory ||
        fs::symlink_status(folder / layout::FaxName(entry.stem), ec).type() != fs::file_type::regular)
      continue;
    Fax fax;
    fax.number = entry.folder;
    fax.stem = entry.stem;
    fax.received = entry.received;
    std::string base = "/inbox/files/" + UrlComponent(fax.number) + "/";
    fax.document = base + UrlComponent(layout::FaxName(fax.stem));
    fax.preparing = fs::is_directory(folder / layout::PicturesFolderName(fax.stem), ec);
    if (std::ifstream marker(folder / layout::CutOffMarkerName(fax.stem), std::ios::binary); marker) {
      fax.cutOff = true;
      // One byte fewer than the buffer is read, so the zeroed last byte ends the text however long
      // the marker is.
      char text[64] = {};
      marker.read(text, sizeof text - 1);
      // A marker that cannot be parsed still leaves the fax marked as cut off, with the page
      // counts of a default CutOff.
      layout::CutOff cut = layout::ParseCutOff(text).value_or(layout::CutOff{});
      fax.cutOffSent = cut.pages_sent;
      fax.cutOffPages = cut.pages;
    }
    // The pictures are looked at after the folder: a fax whose folder was
    // gone by then has all its pictures in place. They are numbered from 1
    // without gaps once made.
    for (unsigned page = 1; page <= kMostPictures; ++page) {
      std::string name = layout::PictureName(fax.stem, page);
      // The first gap ends the list: with pictures 1, 2 and 4 in place, only 1 and 2 are shown.
      if (fs::symlink_status(folder / name, ec).type() != fs::file_type::regular) break;
      fax.pages.push_back(base + UrlComponent(name));
    }
    faxes.push_back(std::move(fax));
  }
  // The offset reported is held to the total: asked for 50 of 12 faxes, the reply says 12.
  std::string json = "{\"total\":" + std::to_string(total) + ",\"offset\":" + std::to_string(std::min(query.offset, total)) +
                     ",\"faxes\":[";
  for (size_t i = 0; i < faxes.size(); ++i) {
    const Fax& f = faxes[i];
    if (i > 0) json += ',';
    json += "{\"line\":\"" + LineOf(f.number) + "\",\"cutOff\":" +
            (f.cutOff ? "{\"pagesSent\":" + std::to_string(f.cutOffSent) + ",\"pages\":" +
                            std::to_string(f.cutOffPages) + "}"
                      : std::string("null")) +
            ",\"number\":" + JsonString(f.number) + ",\"name\":" + JsonString(f.stem) +
            ",\"received\":" + std::to_string(f.received) +
            ",\"document\":" + JsonString(f.document) + ",\"pages\":[";
    for (size_t p = 0; p < f.pages.size(); ++p) json += (p ? "," : "") + JsonString(f.pages[p]);
    json += std::string("],\"preparing\":") + (f.preparing ? "true" : "false") + "}";
  }
  json += "]}";
  return json;
}

int HandleInboxPage(mg_connection* conn, void* cbdata) {
  const auto& folders = *static_cast<const InboxFolders*>(cbdata);
  // SendFileBelow takes a folder and a name below it, so the configured path is split at its last
  // component.
  fs::path page(folders.page);
  return SendFileBelow(conn, page.parent_path().string(), page.filename().string(),
                       "text/html; charset=utf-8", 60);
}

int HandleInboxList(mg_connection* conn, void* cbdata) {
  const auto& folders = *static_cast<const InboxFolders*>(cbdata);
  const char* q = mg_get_request_info(conn)->query_string;
  InboxQuery query;
  char value[32];
  // Leaves *out at its default when the parameter is missing, empty, too long for the buffer or
  // followed by other characters, as in "20x". strtoull accepts a minus sign and wraps: "-1"
  // becomes the largest value, which the bounds below then cut down.
  auto number = [&](const char* name, size_t* out) {
    if (q && mg_get_var(q, std::strlen(q), name, value, sizeof value) > 0) {
      char* end = nullptr;
      unsigned long long v = std::strtoull(value, &end, 10);
      if (end && !*end) *out = static_cast<size_t>(v);
    }
  };
  number("offset", &query.offset);
  number("limit", &query.limit);
  // Both values come from the client. With these bounds offset plus limit is at most 2^30 + 200,
  // and one request cannot make the host look at the files of more than 200 faxes.
  query.offset = std::min<size_t>(query.offset, size_t{1} << 30);
  query.limit = std::min(query.limit, kInboxListMost);
  // A value that does not fit the buffer counts as absent, which leaves the line empty and so
  // lists both lines.
  if (q && mg_get_var(q, std::strlen(q), "line", value, sizeof value) > 0) query.line = value;
  if (!folders.index) return SendJson(conn, 503, "{\"error\":\"no inbox index\"}");
  return SendJson(conn, 200, InboxJson(*folders.index, folders.inbox, query));
}

int HandleInboxFile(mg_connection* conn, void* cbdata) {
  const auto& folders = *static_cast<const InboxFolders*>(cbdata);
  std::string_view uri = mg_get_request_info(conn)->local_uri;
  constexpr std::string_view prefix = "/inbox/files/";
  if (uri.substr(0, prefix.size()) != prefix) return SendReply(conn, 404, "Not found.\n");
  uri.remove_prefix(prefix.size());
  // Split at the first slash: "42/a-1.png" gives number "42" and file "a-1.png". A further slash
  // stays in the file part, where SafeComponent refuses it.
  size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return SendReply(conn, 404, "Not found.\n");
  std::string_view number = uri.substr(0, slash), file = uri.substr(slash + 1);
  // The ending decides the content type and also whether the file is served at all; it is compared
  // with case, so "a.TIF" gets a 404.
  const char* type = EndsWith(file, ".png")   ? "image/png"
                     : EndsWith(file, ".tif") ? "image/tiff"
                                              : nullptr;
  if (!type || !SafeComponent(number) || !SafeComponent(file))
    return SendReply(conn, 404, "Not found.\n");
  // Opened without following a link: the inbox is written by the fax
  // service, and a link planted there must not lead out of it.
  return SendFileBelow(conn, folders.inbox, std::string(number) + "/" + std::string(file), type, 60);
}

}  // namespace tormalin::host
