// The files the host serves, the site's and the inbox's: regular files
// inside their folder and nothing else. Each name below the folder is
// opened relative to the one above it with O_NOFOLLOW, so a symbolic link
// anywhere below the folder (one planted in the inbox, say) is never
// followed and no name climbs out; the file is then sent from the
// descriptor it was opened as, never looked up again by its path.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

struct mg_connection;

namespace tormalin::host {

// A part of a path as the host takes it: a plain name, neither empty nor
// hidden (".", "..", ".x"), without a separator or NUL.
bool PlainName(std::string_view name);

// Opens root/relative for reading, relative being plain names joined by
// '/'. The descriptor (close-on-exec), with info filled; -1 when a part is
// missing, is not a plain name or a symbolic link, or the last one is not
// a regular file.
int OpenBelow(const std::string& root, std::string_view relative, struct stat& info);

// Sends the open file as a whole response with its type, length, the
// security headers, an ETag and max-age caching; 304 to a matching
// If-None-Match, and no body for HEAD. Closes fd; returns the status.
int SendOpenFile(mg_connection* conn, int fd, const struct stat& info, std::string_view type,
                 unsigned maxAgeSeconds);

// Opens and sends root/relative, or answers 404.
int SendFileBelow(mg_connection* conn, const std::string& root, std::string_view relative,
                  std::string_view type, unsigned maxAgeSeconds);

// The Content-Type of a site file, by the end of its name.
std::string_view SiteFileType(std::string_view name);

// civetweb handler for every path no other handler takes: the site's
// files; a path ending in '/' stands for its index.html. cbdata is the
// site folder (a std::string).
int HandleSiteFile(mg_connection* conn, void* cbdata);

}  // namespace tormalin::host
