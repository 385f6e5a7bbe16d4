// What the virtual fax machines received: the fax service stores each fax
// as inbox/<number>/<stem>.tif with one PNG per page beside it, named
// <stem>-<page>.png. The pictures come after the fax: while they are being
// made a hidden folder .<stem>.pictures stands beside it
// (faxd/inbox/page_pictures.h), and once it is gone the fax has every
// picture it will get. The names are faxwire/inbox_layout.h's, the
// service's own.
#pragma once

#include <cstddef>
#include <string>

#include "faxd/inbox/inbox_index.h"

struct mg_connection;

namespace tormalin::host {

struct InboxFolders {
  std::string inbox;  // the fax service's inbox folder
  std::string page;   // the site's inbox.html
  inbox::InboxIndex* index = nullptr;  // the inbox's index (faxd/inbox/inbox_index.h)
};

// The most faxes one list request returns, as for the sent list.
inline constexpr size_t kInboxListMost = 200;

// Which faxes a list holds: those of one line ("received": what the
// service's real lines received, filed in inbox/received/; "virtual": the
// copies the virtual fax machines keep, one folder per number; "" both),
// and which of them: `limit` from `offset` on, newest first.
struct InboxQuery {
  std::string line;
  size_t offset = 0;
  size_t limit = 20;
};

// "received" for the real lines' folder, else "virtual".
std::string LineOf(const std::string& folder);

// JSON: {"total","offset","faxes":[{"line","cutOff","number","name",
// "received","document","pages":[...],"preparing"}]}, newest first, read
// a page at a time from the inbox's index (a fax whose TIFF is gone is
// left out of the page); URLs
// point under /inbox/files/. "pages" are the pictures in place;
// "preparing" is true while more may come; "cutOff" is null, or the pages
// sent and the document's pages of a fax the call dropped
// (".<stem>.cut-off", faxd/job_end_hook.h).
std::string InboxJson(inbox::InboxIndex& index, const std::string& inboxFolder, const InboxQuery& query = {});

int HandleInboxPage(mg_connection* conn, void* cbdata);   // GET /inbox
int HandleInboxList(mg_connection* conn, void* cbdata);   // GET /inbox/list?line=&offset=&limit= (limit at most kInboxListMost)
int HandleInboxFile(mg_connection* conn, void* cbdata);   // GET /inbox/files/<number>/<file>

}  // namespace tormalin::host
