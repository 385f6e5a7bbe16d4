// What the virtual fax machines received: the fax service stores each fax
// as inbox/<number>/<stem>.tif with one PNG per page beside it, named
// <stem>-<page>.png.
#pragma once

#include <string>

struct mg_connection;

namespace tormalin::host {

struct InboxFolders {
  std::string inbox;  // the fax service's inbox folder
  std::string page;   // the site's inbox.html
};

// JSON: {"faxes":[{"number","name","received","document","pages":[...]}]},
// newest first; URLs point under /inbox/files/.
std::string InboxJson(const std::string& inboxFolder);

int HandleInboxPage(mg_connection* conn, void* cbdata);   // GET /inbox
int HandleInboxList(mg_connection* conn, void* cbdata);   // GET /inbox/list
int HandleInboxFile(mg_connection* conn, void* cbdata);   // GET /inbox/files/<number>/<file>

}  // namespace tormalin::host
