/*
 * Serves the inbox page, a JSON list of the received faxes, and the stored documents and pictures
 * themselves. Nothing is cached: InboxJson walks the folders anew for each list request, gathers
 * one Fax per .tif, attaches its .png pictures, sorts, and then cuts out the part asked for. The
 * URLs it writes come back to HandleInboxFile, which takes them apart and passes the pieces to
 * SendFileBelow. The handlers share only the InboxFolders given as cbdata, which must live as long
 * as the server.
 */
#include "host/inbox_page.h"

#include <civetweb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "host/http_replies.h"
#include "host/served_files.h"

namespace tormalin::host {
namespace {

namespace fs = std::filesystem;

// One .tif of the inbox while a list is built. pages holds bare file names until they are matched
// and sorted, and only then URLs.
struct Fax {
  std::string number, stem, document;
  unsigned cutOffSent = 0, cutOffPages = 0;  // from the ".<stem>.cut-off" marker
  bool cutOff = false;
  std::vector<std::string> pages;
  bool preparing = false;  // its pictures are still being made
  int64_t received = 0;    // seconds since the epoch
};

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Percent-encodes the bytes outside the unreserved set: a space becomes %20, and a / becomes %2F
// and cannot split the path. The loop variable is unsigned because a byte from 0x80 up could
// otherwise give a negative index into hex.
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

// Returns 0 when the time cannot be read, such as for a file deleted since the listing; that fax
// then sorts as the oldest. The file clock's epoch need not be 1970, hence the conversion to
// system time.
int64_t ModifiedSeconds(const fs::path& path) {
  std::error_code ec;
  auto when = fs::last_write_time(path, ec);
  if (ec) return 0;
  auto system = std::chrono::file_clock::to_sys(when);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

// Page images sort by their page number, which may lack leading zeros.
bool PageBefore(const std::string& a, const std::string& b) {
  // Names of one fax differ only after the stem, so the shorter one has the smaller number:
  // x-2.png comes before x-10.png, which plain text order would reverse.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// One path component from the URL (already decoded by civetweb): no
// separators, no dot names, so that it cannot leave the inbox.
bool SafeComponent(std::string_view name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string LineOf(const std::string& folder) { return folder == "received" ? "received" : "virtual"; }

std::string InboxJson(const std::string& inboxFolder, const InboxQuery& query) {
  std::vector<Fax> faxes;
  std::error_code ec;
  // An inbox that is missing or cannot be opened gives an empty range through ec, and so a list
  // with a total of 0.
  for (const fs::directory_entry& numberDir : fs::directory_iterator(inboxFolder, ec)) {
    if (numberDir.symlink_status(ec).type() != fs::file_type::directory) continue;  // links are not served
    std::string number = numberDir.path().filename().string();
    if (!query.line.empty() && query.line != LineOf(number)) continue;
    std::string base = "/inbox/files/" + UrlComponent(number) + "/";
    auto fileNames = [&] {
      std::vector<std::string> names;
      for (const fs::directory_entry& file : fs::directory_iterator(numberDir.path(), ec))
        if (file.symlink_status(ec).type() == fs::file_type::regular)
          names.push_back(file.path().filename().string());
      return names;
    };
    // Marks where this folder's faxes begin, so that its pictures are matched only against them.
    size_t first = faxes.size();
    for (const std::string& name : fileNames()) {
      // The suffix test comes first and proves the name non-empty before name[0] is read. Skipping
      // dot names also drops a bare ".tif", so no stem is empty.
      if (!EndsWith(name, ".tif") || name[0] == '.') continue;
      Fax fax;
      fax.number = number;
      fax.stem = name.substr(0, name.size() - 4);
      fax.document = base + UrlComponent(name);
      fax.received = ModifiedSeconds(numberDir.path() / name);
      fax.preparing = fs::is_directory(numberDir.path() / ("." + fax.stem + ".pictures"), ec);
      // The marker's presence alone makes the fax cut off; an empty one leaves both counts at 0.
      if (std::ifstream marker(numberDir.path() / ("." + fax.stem + ".cut-off")); marker) {
        fax.cutOff = true;
        marker >> fax.cutOffSent >> fax.cutOffPages;
      }
      faxes.push_back(std::move(fax));
    }
    // The pictures are listed after the folders were looked at: a fax whose
    // folder was gone by then has all its pictures in place.
    std::vector<std::string> names = fileNames();
    for (size_t i = first; i < faxes.size(); ++i) {
      Fax& fax = faxes[i];
      // The - required right after the stem keeps the pictures of fax ab away from fax a: ab-1.png
      // has a b in that place.
      for (const std::string& other : names)
        if (EndsWith(other, ".png") && other.size() > fax.stem.size() &&
            other.compare(0, fax.stem.size(), fax.stem) == 0 && other[fax.stem.size()] == '-')
          fax.pages.push_back(other);
      std::sort(fax.pages.begin(), fax.pages.end(), PageBefore);
      for (std::string& page : fax.pages) page = base + UrlComponent(page);
    }
  }
  std::sort(faxes.begin(), faxes.end(), [](const Fax& a, const Fax& b) {
    return a.received != b.received ? a.received > b.received : a.stem > b.stem;
  });
  size_t first = std::min(query.offset, faxes.size());
  // Written without offset + limit, which would wrap with the default limit, the largest size_t.
  // With 10 faxes, offset 8 and limit 5 this gives 8 + min(5, 2) = 10; an offset of 20 is cut to
  // 10 and lists nothing.
  size_t last = first + std::min(query.limit, faxes.size() - first);
  std::string json = "{\"total\":" + std::to_string(faxes.size()) + ",\"offset\":" + std::to_string(first) +
                     ",\"faxes\":[";
  for (size_t i = first; i < last; ++i) {
    const Fax& f = faxes[i];
    if (i > first) json += ',';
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
  fs::path page(folders.page);
  return SendFileBelow(conn, page.parent_path().string(), page.filename().string(),
                       "text/html; charset=utf-8", 60);
}

int HandleInboxList(mg_connection* conn, void* cbdata) {
  const auto& folders = *static_cast<const InboxFolders*>(cbdata);
  const char* q = mg_get_request_info(conn)->query_string;
  InboxQuery query;
  char value[32];
  auto number = [&](const char* name, size_t* out) {
    // A missing or overlong value gives a negative result and an empty one gives 0; the default
    // then stays.
    if (q && mg_get_var(q, std::strlen(q), name, value, sizeof value) > 0) {
      char* end = nullptr;
      unsigned long long v = std::strtoull(value, &end, 10);
      // Text after the digits, as in 12x, also leaves the default in place.
      if (end && !*end) *out = static_cast<size_t>(v);
    }
  };
  number("offset", &query.offset);
  number("limit", &query.limit);
  // A word other than "received" or "virtual" equals no LineOf result and gives an empty list.
  if (q && mg_get_var(q, std::strlen(q), "line", value, sizeof value) > 0) query.line = value;
  return SendJson(conn, 200, InboxJson(folders.inbox, query));
}

int HandleInboxFile(mg_connection* conn, void* cbdata) {
  const auto& folders = *static_cast<const InboxFolders*>(cbdata);
  std::string_view uri = mg_get_request_info(conn)->local_uri;
  constexpr std::string_view prefix = "/inbox/files/";
  if (uri.substr(0, prefix.size()) != prefix) return SendReply(conn, 404, "Not found.\n");
  uri.remove_prefix(prefix.size());
  // The first slash parts folder and file; a further one stays in file, where SafeComponent
  // refuses it.
  size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return SendReply(conn, 404, "Not found.\n");
  std::string_view number = uri.substr(0, slash), file = uri.substr(slash + 1);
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
