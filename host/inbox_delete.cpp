/*
 * Deletes one received fax on request: the handler takes folder and stem from the query, and
 * DeleteInboxFax does the work on open descriptors and fills in the JSON reply. The refusals come
 * first (a bad name, no such fax, pictures being made), so nothing is unlinked until all of them
 * have passed. The inbox index is told last, and only when this call removed the TIFF itself.
 */
#include "host/inbox_delete.h"

#include <civetweb.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "faxwire/inbox_layout.h"
#include "host/http_replies.h"
#include "host/inbox_page.h"
#include "host/served_files.h"

namespace tormalin::host {
namespace {

namespace layout = faxwire::inbox_layout;

}  // namespace

int DeleteInboxFax(const std::string& inbox, const std::string& folder, const std::string& stem, std::string* json,
                   inbox::InboxIndex* index) {
  if (!PlainName(folder) || !PlainName(stem)) {
    *json = "{\"error\":\"not a fax of the inbox\"}";
    return 400;
  }
  int root = open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    *json = "{\"error\":\"no such fax\"}";
    return 404;
  }
  // The folder is opened below the inbox without following a link, and
  // every name is removed relative to it.
  int dir = openat(root, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(root);
  struct stat info {};
  if (dir < 0 || fstatat(dir, layout::FaxName(stem).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (dir >= 0) close(dir);
    *json = "{\"error\":\"no such fax\"}";
    return 404;
  }
  // Only the presence of the name counts, whatever kind of entry bears it.
  if (fstatat(dir, layout::PicturesFolderName(stem).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    close(dir);
    *json = "{\"error\":\"its page pictures are still being made\"}";
    return 409;
  }
  // The TIFF stands first: it is unlinked first, and the loop below knows it by names.front().
  std::vector<std::string> names = {layout::FaxName(stem), layout::CutOffMarkerName(stem)};
  // closedir closes the descriptor it was given, so the listing gets a duplicate and dir stays
  // open for unlinkat.
  if (int listing = dup(dir); listing >= 0) {
    if (DIR* d = fdopendir(listing)) {
      while (dirent* e = readdir(d))
        if (layout::IsPictureOf(e->d_name, stem)) names.emplace_back(e->d_name);
      closedir(d);
    } else {
      close(listing);
    }
  }
  int removed = 0;
  bool faxGone = false;
  // A name that is not there fails to unlink and goes uncounted: a TIFF with three pictures and no
  // marker gives a count of 4.
  for (const std::string& name : names) {
    bool gone = unlinkat(dir, name.c_str(), 0) == 0;
    removed += gone;
    if (gone && name == names.front()) faxGone = true;
  }
  close(dir);
  if (faxGone && index) index->Deleted(folder, stem);
  *json = "{\"deleted\":" + std::to_string(removed) + "}";
  return 200;
}

int HandleInboxDelete(mg_connection* conn, void* cbdata) {
  const auto& folders = *static_cast<const InboxFolders*>(cbdata);
  if (strcasecmp(mg_get_request_info(conn)->request_method, "POST"))
    return SendReply(conn, 405, "Delete with POST.\n", "Allow: POST\r\n");
  const char* q = mg_get_request_info(conn)->query_string;
  char number[256] = "", name[256] = "";
  if (q) {
    mg_get_var(q, std::strlen(q), "number", number, sizeof number);
    mg_get_var(q, std::strlen(q), "name", name, sizeof name);
  }
  std::string json;
  int status = DeleteInboxFax(folders.inbox, number, name, &json, folders.index);
  return SendJson(conn, status, json);
}

}  // namespace tormalin::host
