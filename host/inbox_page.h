// What the virtual fax machines received: the fax service stores each fax
// as inbox/<number>/<stem>.tif with one PNG per page beside it, named
// <stem>-<page>.png. The pictures come after the fax: while they are being
// made a hidden folder .<stem>.pictures stands beside it
// (faxd/page_pictures.h), and once it is gone the fax has every picture it
// will get.
#pragma once

#include <string>

struct mg_connection;

namespace tormalin::host {

struct InboxFolders {
  std::string inbox;  // the fax service's inbox folder
  std::string page;   // the site's inbox.html
};

// JSON: {"faxes":[{"number","name","received","document","pages":[...],
// "preparing"}]}, newest first; URLs point under /inbox/files/. "pages" are
// the pictures in place; "preparing" is true while more may come.
std::string InboxJson(const std::string& inboxFolder);

int HandleInboxPage(mg_connection* conn, void* cbdata);   // GET /inbox
int HandleInboxList(mg_connection* conn, void* cbdata);   // GET /inbox/list
int HandleInboxFile(mg_connection* conn, void* cbdata);   // GET /inbox/files/<number>/<file>

}  // namespace tormalin::host
