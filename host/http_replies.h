// Small complete responses the host writes itself.
#pragma once

#include <string>
#include <string_view>

struct mg_connection;

namespace tormalin::host {

// Writes a whole response with a length and "Connection: close"; returns
// status, which handlers hand back to civetweb for the access log.
int SendReply(mg_connection* conn, int status, std::string_view body,
              std::string_view extraHeaders = {},
              std::string_view contentType = "text/plain; charset=utf-8");

int SendJson(mg_connection* conn, int status, std::string_view json);

// A JSON string literal for 8-bit text: the platform's texts are ANSI, so
// bytes above 127 are taken as Latin-1.
std::string JsonString(std::string_view text);

}  // namespace tormalin::host
