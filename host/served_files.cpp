/*
 * Maps a request path to a regular file below a folder and streams it. HandleSiteFile turns the
 * URL into a relative name and picks its type, SendFileBelow has OpenBelow walk to the file, and
 * SendOpenFile writes the response. The open descriptor is passed along that path, and
 * SendOpenFile closes it. Size and time come from the fstat of that same descriptor, so they
 * describe the file that is sent.
 */
#include "host/served_files.h"

#include <civetweb.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/http_replies.h"

namespace tormalin::host {
namespace {

// Ignores letter case, so "A.PDF" has the same type as "a.pdf".
bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() &&
         !strncasecmp(text.data() + text.size() - end.size(), end.data(), end.size());
}

int NotFound(mg_connection* conn) { return SendReply(conn, 404, "Not found.\n"); }

}  // namespace

// A NUL has to be refused because openat stops at it and would open a shorter name than the one
// checked.
bool PlainName(std::string_view name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

int OpenBelow(const std::string& root, std::string_view relative, struct stat& info) {
  // The root itself is the administrator's choice and may be a link.
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  for (;;) {
    size_t slash = relative.find('/');
    // Without a slash the whole rest is the last part. "a//b" and "a/" each produce an empty part,
    // which PlainName refuses.
    std::string name(relative.substr(0, slash));
    if (!PlainName(name)) {
      close(dir);
      return -1;
    }
    bool last = slash == std::string_view::npos;
    // O_NOFOLLOW fails on a link as the last part; O_DIRECTORY with it
    // fails on a link to a folder. O_NONBLOCK keeps a FIFO from blocking
    // the open; the type is checked below.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    int next = openat(dir, name.c_str(), flags);
    // The parent is closed whether or not openat worked, so one descriptor at most is held between
    // rounds and the failure return leaks none.
    close(dir);
    if (next < 0) return -1;
    if (last) {
      if (fstat(next, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(next);
        return -1;
      }
      // O_NONBLOCK was wanted for the open alone; the caller gets a descriptor with ordinary
      // blocking reads.
      int f = fcntl(next, F_GETFL);
      if (f >= 0) fcntl(next, F_SETFL, f & ~O_NONBLOCK);
      return next;
    }
    dir = next;
    relative.remove_prefix(slash + 1);
  }
}

int SendOpenFile(mg_connection* conn, int fd, const struct stat& info, std::string_view type,
                 unsigned maxAgeSeconds) {
  // Three 64-bit numbers in hex take at most 48 characters, and with quotes, separators and NUL
  // 53, so 64 is enough. A file of 255 bytes changed at second 16 exactly gets "10.0-ff".
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%" PRIx64 ".%" PRIx64 "-%" PRIx64 "\"",
                static_cast<uint64_t>(info.st_mtim.tv_sec), static_cast<uint64_t>(info.st_mtim.tv_nsec),
                static_cast<uint64_t>(info.st_size));
  const mg_request_info* ri = mg_get_request_info(conn);
  bool head = !strcasecmp(ri->request_method, "HEAD");
  const char* match = mg_get_header(conn, "If-None-Match");
  // Looks for the tag anywhere in the header, so a list of tags or a W/ prefix matches too. The
  // quotes are part of the tag, which keeps it from matching inside a longer one.
  bool unchanged = match && std::strstr(match, etag) != nullptr;
  int status = unchanged ? 304 : 200;
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: %.*s\r\nContent-Length: %" PRIu64
            "\r\nCache-Control: max-age=%u\r\nETag: %s\r\nConnection: close\r\n%s\r\n",
            status, ReasonPhrase(status), static_cast<int>(type.size()), type.data(),
            unchanged ? uint64_t{0} : static_cast<uint64_t>(info.st_size), maxAgeSeconds, etag,
            SecurityHeaders);
  if (!unchanged && !head) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      // An interrupted read is retried. End of file, a read error or a failed write ends the loop;
      // the status line has gone out by then and cannot change.
      ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || mg_write(conn, buffer.data(), static_cast<size_t>(n)) <= 0) break;
    }
  }
  close(fd);
  return status;
}

// A missing file, a link and a bad name get the same 404. After a successful open the descriptor
// belongs to SendOpenFile.
int SendFileBelow(mg_connection* conn, const std::string& root, std::string_view relative,
                  std::string_view type, unsigned maxAgeSeconds) {
  struct stat info;
  int fd = OpenBelow(root, relative, info);
  if (fd < 0) return NotFound(conn);
  return SendOpenFile(conn, fd, info, type, maxAgeSeconds);
}

// The table is static and refers to literals, so the returned view stays valid.
std::string_view SiteFileType(std::string_view name) {
  struct Type {
    std::string_view end, type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"}, {".asp", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".png", "image/png"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"}, {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"}, {".pdf", "application/pdf"}, {".tif", "image/tiff"},
  };
  for (const Type& t : types)
    if (EndsWith(name, t.end)) return t.type;
  return "application/octet-stream";
}

int HandleSiteFile(mg_connection* conn, void* cbdata) {
  const std::string& site = *static_cast<const std::string*>(cbdata);
  const mg_request_info* ri = mg_get_request_info(conn);
  if (strcasecmp(ri->request_method, "GET") && strcasecmp(ri->request_method, "HEAD"))
    return SendReply(conn, 405, "Only GET is served here.\n", "Allow: GET, HEAD\r\n");
  std::string path = ri->local_uri ? ri->local_uri : "/";
  if (path.empty() || path[0] != '/') return NotFound(conn);
  // Has to come before the type is chosen: "/docs/" becomes "docs/index.html" and is sent as HTML.
  if (path.back() == '/') path += "index.html";
  std::string_view relative = std::string_view(path).substr(1);
  // The pages change with the build, not while the host runs.
  return SendFileBelow(conn, site, relative, SiteFileType(relative), 60);
}

}  // namespace tormalin::host
