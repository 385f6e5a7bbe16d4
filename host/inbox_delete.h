// POST /inbox/delete?number=FOLDER&name=STEM: removes one fax from the
// inbox, its TIFF with its page pictures and its marks. A fax whose pictures
// are still being made is left alone (409): the picture worker would write
// them again. The host refuses the request from other sites by its head
// (request_checks.h). cbdata is the InboxFolders.
#pragma once

#include <string>

#include "faxd/inbox/inbox_index.h"

struct mg_connection;

namespace tormalin::host {

// Removes <inbox>/<folder>/<stem>.tif, <stem>-N.png and .<stem>.cut-off;
// both names must be plain (served_files.h). 200 with the count of files
// removed, 404 when there is no such fax, 409 while its pictures are made,
// 400 for a name that is not plain. Once the TIFF is gone the deletion is
// noted in `index` (faxd/inbox/inbox_index.h), when there is one.
int DeleteInboxFax(const std::string& inbox, const std::string& folder, const std::string& stem,
                   std::string* json, inbox::InboxIndex* index = nullptr);

int HandleInboxDelete(mg_connection* conn, void* cbdata);

}  // namespace tormalin::host
