/*
 * Answers a progress poll by turning the session's small status file into JSON. HandleStatus
 * checks the method, then the session, and only then composes a path and opens the file, so a
 * refused identifier never reaches the file system. The record is read into memory and the file
 * closed before StatusRecordJson parses it and the reply goes out, so a slow client does not hold
 * the file open.
 */
#include "host/status_page.h"

#include <civetweb.h>
#include <strings.h>

#include <cstdint>
#include <vector>

#include "host/http_replies.h"
#include "platform/text_field.h"
#include "platform/win32.h"
#include "status/status_files.h"

namespace tormalin::host {
namespace {

// A status record is a phase line and a message; messages are short, but a
// reader takes no more than this of a file that someone else filled.
constexpr DWORD MaxRecordBytes = 64 * 1024;

// Reads the leading digits and stops at the first other character: "120\r" gives 120, and empty
// text gives 0.
uint64_t Number(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::string> StatusSession(const char* queryString) {
  // The query is parsed in a private copy, and the result is returned as a string of its own, so
  // it does not depend on that copy.
  std::string copy = queryString ? queryString : "";
  const char* session = "";
  const QueryField fields[] = {{"Session", &session}};
  ReadQueryFields(copy.data(), fields, 1);
  if (!SessionIsAcceptable(session)) return std::nullopt;
  return std::string(session);
}

// The first newline ends the phase; without one the whole record is the phase and the body is
// empty. "upload\n5000\n1200" gives total 5000 and received 1200.
std::string StatusRecordJson(std::string_view record) {
  size_t newline = record.find('\n');
  std::string_view phase = record.substr(0, newline);
  std::string_view body =
      newline == std::string_view::npos ? std::string_view() : record.substr(newline + 1);
  if (phase == "upload") {
    size_t split = body.find('\n');
    uint64_t total = Number(body.substr(0, split));
    // A record that holds only the total so far counts as nothing received.
    uint64_t received = split == std::string_view::npos ? 0 : Number(body.substr(split + 1));
    return "{\"phase\":\"upload\",\"total\":" + std::to_string(total) +
           ",\"received\":" + std::to_string(received) + "}";
  }
  if (phase.empty()) return "{\"phase\":\"\"}";
  return "{\"phase\":" + JsonString(phase) + ",\"message\":" + JsonString(body) + "}";
}

int HandleStatus(mg_connection* conn, void*) {
  const mg_request_info* ri = mg_get_request_info(conn);
  // strcasecmp gives nonzero for a difference, so the request is refused only when it matches
  // neither method.
  if (strcasecmp(ri->request_method, "GET") && strcasecmp(ri->request_method, "HEAD"))
    return SendReply(conn, 405, "Only GET is served here.\n", "Allow: GET, HEAD\r\n");
  std::optional<std::string> session = StatusSession(ri->query_string);
  if (!session) return SendJson(conn, 400, "{\"error\":\"this session identifier is refused\"}");

  // The name the extension gives the session's status file; the session was
  // checked above, so it fits.
  char path[TextFieldSize];
  ComposeStatusPath(path, session->c_str());
  HANDLE file = CreateFileA(path, GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  // Every failure to open gets this answer, not just a missing file.
  if (file == INVALID_HANDLE_VALUE)
    return SendJson(conn, 404, "{\"error\":\"no status for this session\"}");
  std::vector<char> record(MaxRecordBytes);
  DWORD total = 0;
  for (;;) {
    DWORD got = 0;
    // One read may return less than asked, so reading goes on until the end, a failure or a full
    // buffer. After a failure, the bytes already read are still answered.
    if (!ReadFile(file, record.data() + total, MaxRecordBytes - total, &got, nullptr) || got == 0)
      break;
    total += got;
    if (total == MaxRecordBytes) break;
  }
  CloseHandle(file);
  return SendJson(conn, 200, StatusRecordJson(std::string_view(record.data(), total)));
}

}  // namespace tormalin::host
