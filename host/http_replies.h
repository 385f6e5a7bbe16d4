// Small complete responses the host writes itself.
#pragma once

#include <string>
#include <string_view>

struct mg_connection;

namespace tormalin::host {

// Carried by every page and every reply the host writes (each line ends in
// CR LF): the site's pages load nothing but their own files and are framed
// by nobody, nothing is sniffed into another type, and other sites learn no
// path of this one.
inline constexpr char SecurityHeaders[] =
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: same-origin\r\n";

// Writes a whole response with a length, the security headers and
// "Connection: close"; returns
// status, which handlers hand back to civetweb for the access log.
int SendReply(mg_connection* conn, int status, std::string_view body,
              std::string_view extraHeaders = {},
              std::string_view contentType = "text/plain; charset=utf-8");

// "Not Found" for 404; "Error" for a status without a phrase here.
const char* ReasonPhrase(int status);

int SendJson(mg_connection* conn, int status, std::string_view json);

// A JSON string literal for 8-bit text: the platform's texts are ANSI, so
// bytes above 127 are taken as Latin-1.
std::string JsonString(std::string_view text);

}  // namespace tormalin::host
