// GET /status?Session=ID: a session's status record as JSON, for the upload
// page's progress bar.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct mg_connection;

namespace tormalin::host {

// The session identifier of a status query, read and checked by the calls
// the extension uses on its own query (status/status_files.h: same keys, no
// decoding); none when the extension would refuse it.
std::optional<std::string> StatusSession(const char* queryString);

// {"phase":"upload","total":T,"received":R} for a progress record,
// {"phase":"sendfax"|"quit","message":M} for a message record, and
// {"phase":""} for a file that has just been created.
std::string StatusRecordJson(std::string_view record);

// civetweb handler. Reads the status file through the platform layer with
// every share mode, so that the reader never keeps a writer from writing or
// deleting.
int HandleStatus(mg_connection* conn, void* cbdata);

}  // namespace tormalin::host
