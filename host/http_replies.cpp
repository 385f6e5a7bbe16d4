/*
 * Writes complete HTTP replies to a civetweb connection and builds quoted JSON strings for their
 * bodies. SendJson goes through SendReply, and both return the status they were given.
 */
#include "host/http_replies.h"

#include <civetweb.h>

#include <cstdio>

namespace tormalin::host {

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

int SendReply(mg_connection* conn, int status, std::string_view body,
              std::string_view extraHeaders, std::string_view contentType) {
  // extraHeaders lands directly before the blank line, so each header in it must bring its own
  // "\r\n". The explicit lengths are needed because a string_view need not end in a null.
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n%s%.*s\r\n",
            status, ReasonPhrase(status), static_cast<int>(contentType.size()), contentType.data(),
            body.size(), SecurityHeaders, static_cast<int>(extraHeaders.size()), extraHeaders.data());
  // Written by length rather than through a format, so zero bytes and percent signs in the body
  // pass unchanged.
  mg_write(conn, body.data(), body.size());
  return status;
}

int SendJson(mg_connection* conn, int status, std::string_view json) {
  return SendReply(conn, status, json, {}, "application/json");
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  // Unsigned matters: as negative chars, bytes from 0x80 up would fall into the control character
  // branch.
  for (unsigned char c : text) {
    char escape[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Reads the byte as a Latin-1 character and writes it as two bytes of UTF-8: 0xE9 becomes
      // 0xC3 0xA9. Text that is already UTF-8 would be encoded twice.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out += '"';
  return out;
}

}  // namespace tormalin::host
