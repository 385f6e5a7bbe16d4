// What the virtual fax machines received: the fax service stores each fax
// as inbox/<number>/<stem>.tif with one PNG per page beside it, named
// <stem>-<page>.png. The pictures come after the fax: while they are being
// made a hidden folder .<stem>.pictures stands beside it
// (faxd/page_pictures.h), and once it is gone the fax has every picture it
// will get.
#pragma once

#include <cstddef>
#include <string>

struct mg_connection;

namespace tormalin::host {

struct InboxFolders {
  std::string inbox;  // the fax service's inbox folder
  std::string page;   // the site's inbox.html
};

// Which faxes a list holds: those of one line ("received": what the
// service's real lines received, filed in inbox/received/; "virtual": the
// copies the virtual fax machines keep, one folder per number; "" both),
// and which of them: `limit` from `offset` on, newest first.
struct InboxQuery {
  std::string line;
  size_t offset = 0;
  size_t limit = static_cast<size_t>(-1);
};

// "received" for the real lines' folder, else "virtual".
std::string LineOf(const std::string& folder);

// JSON: {"total","offset","faxes":[{"line","cutOff","number","name",
// "received","document","pages":[...],"preparing"}]}, newest first; URLs
// point under /inbox/files/. "pages" are the pictures in place;
// "preparing" is true while more may come; "cutOff" is null, or the pages
// sent and the document's pages of a fax the call dropped
// (".<stem>.cut-off", faxd/job_end_hook.h).
std::string InboxJson(const std::string& inboxFolder, const InboxQuery& query = {});

int HandleInboxPage(mg_connection* conn, void* cbdata);   // GET /inbox
int HandleInboxList(mg_connection* conn, void* cbdata);   // GET /inbox/list?line=&offset=&limit=
int HandleInboxFile(mg_connection* conn, void* cbdata);   // GET /inbox/files/<number>/<file>

}  // namespace tormalin::host
