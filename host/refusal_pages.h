// The host's own refusals of a fax request (405, 411, 413, 503) as small pages a
// person can read: what went wrong, what to do, and a way back to the upload
// page. A client that does not ask for HTML gets the same words as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct mg_connection;

namespace tormalin::host {

// "50 MiB", "512 KiB", "700 bytes".
std::string SizeWords(uint64_t bytes);

// The page for status, with `text` (the plain answer) as its message.
std::string RefusalPage(int status, std::string_view text);

// Answers with the page, or with text to a client that does not accept
// HTML; returns status.
int SendRefusal(mg_connection* conn, int status, std::string_view text, std::string_view extraHeaders = {});

}  // namespace tormalin::host
