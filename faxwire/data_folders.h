// Where the fax service, the host and the fax client keep their data and
// meet when nobody tells them, and how each of them makes or checks a
// folder of its own. One definition for the service (--socket, --spool,
// --inbox), the host (--data, --faxd-socket, --spool, --inbox) and the fax
// client in the platform library (TORMALIN_FAXD_SOCKET unset), so that all
// three find the same socket:
//
//   data folder  $XDG_STATE_HOME/tormalin, else $HOME/.local/state/tormalin
//                (each variable counts only when it is an absolute path);
//                none without either
//   socket       $XDG_RUNTIME_DIR/tormalin-faxd.sock when XDG_RUNTIME_DIR is
//                an absolute path (the XDG rules make it the user's own,
//                mode 0700), else <data>/faxd.sock, else (no data folder,
//                or a path longer than MaxSocketPath) faxd.sock in the
//                private folder /tmp/tormalin-<uid>
//   spool        <data>/spool, else /tmp/tormalin-<uid>/spool
//   inbox        <data>/inbox, else <spool>/inbox
//
// Other local users must neither read what these folders hold (documents,
// session identifiers, the service's socket) nor put anything into them
// (a rendered page, a socket of their own): PrivateFolder makes each folder
// with mode 0700, closes one of ours that others may read, and refuses one
// that another user owns or may write to.
// Linux only: the Windows build of the extension never includes this.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace tormalin::faxwire {

// The longest socket path the service takes (sockaddr_un holds 108 bytes).
inline constexpr std::size_t MaxSocketPath = 100;

namespace data_folders_detail {

inline std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return (value && value[0] == '/') ? std::string(value) : std::string();
}

inline std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

}  // namespace data_folders_detail

// /tmp/tormalin-<uid>: a folder of the user's own where neither a runtime
// nor a data folder is known. Another user can make it first, as anything
// in /tmp; PrivateFolder then refuses it.
inline std::string PrivateRuntimeFolder() { return "/tmp/tormalin-" + std::to_string(geteuid()); }

// "" when neither XDG_STATE_HOME nor HOME is an absolute path.
inline std::string DefaultDataFolder() {
  using data_folders_detail::AbsoluteVariable;
  if (std::string state = AbsoluteVariable("XDG_STATE_HOME"); !state.empty()) return state + "/tormalin";
  if (std::string home = AbsoluteVariable("HOME"); !home.empty()) return home + "/.local/state/tormalin";
  return "";
}

inline std::string DefaultSocketPath() {
  std::string runtime = data_folders_detail::AbsoluteVariable("XDG_RUNTIME_DIR");
  if (!runtime.empty()) {
    std::string path = runtime + "/tormalin-faxd.sock";
    if (path.size() <= MaxSocketPath) return path;
  }
  std::string data = DefaultDataFolder();
  if (!data.empty() && data.size() + 10 <= MaxSocketPath) return data + "/faxd.sock";
  return PrivateRuntimeFolder() + "/faxd.sock";
}

inline std::string DefaultSpoolFolder() {
  std::string data = DefaultDataFolder();
  return data.empty() ? PrivateRuntimeFolder() + "/spool" : data + "/spool";
}

inline std::string DefaultInboxFolder() {
  std::string data = DefaultDataFolder();
  return data.empty() ? DefaultSpoolFolder() + "/inbox" : data + "/inbox";
}

// The folder a socket path lies in ("." for a bare name).
inline std::string SocketFolder(const std::string& socket_path) {
  std::string folder = std::filesystem::path(socket_path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// What PrivateFolder does with an existing folder of ours that others may
// read or enter (made by an earlier version under umask 022).
enum class OthersReading {
  End,    // it is made 0700 (and *note says so): it holds our data alone (spool, inbox)
  Leave,  // left as it is: it may hold others' things too (the socket's folder may be a home)
};

// Makes `path` a folder of ours that nobody else may write to, or checks
// that it is one. Missing, it is made with mode 0700 whatever the umask
// (missing parents with the umask's mode: they are not ours alone, as
// ~/.local). Existing, it must be a folder itself, not a symbolic link to
// one (looked at with lstat), belong to the effective user and be writable
// by neither its group nor others; the folder it lies in must belong to the
// user or to root and be writable by nobody else unless sticky (as /tmp).
// False with *error naming the folder, `what` it is ("the spool folder")
// and what is wrong.
inline bool PrivateFolder(const std::string& path, std::string_view what, std::string* error,
                          OthersReading others_reading = OthersReading::End, std::string* note = nullptr) {
  using data_folders_detail::UserName;
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) folder = ".";
  auto fail = [&](const std::string& why) {
    *error = folder + ": " + std::string(what) + " " + why;
    return false;
  };
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) return fail(std::string("cannot be looked at: ") + std::strerror(errno));
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(folder).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return fail("cannot be made: " + parent.string() + ": " + ec.message());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(std::string("cannot be made: ") + std::strerror(errno));
    if (::lstat(folder.c_str(), &info) != 0) return fail(std::string("cannot be looked at: ") + std::strerror(errno));
  }
  if (S_ISLNK(info.st_mode)) return fail("is a symbolic link: give the folder itself");
  if (!S_ISDIR(info.st_mode)) return fail("is not a folder");
  if (info.st_uid != geteuid())
    return fail("belongs to " + UserName(info.st_uid) + ", not to " + UserName(geteuid()) +
                ", who runs this: use a folder of this user's own");
  auto mode_text = [](mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return std::string(text);
  };
  if (info.st_mode & (S_IWGRP | S_IWOTH))
    return fail(std::string("is writable by ") + ((info.st_mode & S_IWOTH) ? "others" : "its group") + " (mode " +
                mode_text(info.st_mode) + "): chmod go-w " + folder);
  // Whoever may write to the folder it lies in may move it away and put
  // another in its place; a sticky folder (/tmp) lets only its owner.
  std::string parent = std::filesystem::path(folder).parent_path().string();
  if (parent.empty()) parent = ".";
  struct stat above {};
  if (::stat(parent.c_str(), &above) != 0) return fail("lies in " + parent + ", which cannot be looked at");
  if (above.st_uid != geteuid() && above.st_uid != 0)
    return fail("lies in " + parent + ", which belongs to " + UserName(above.st_uid) +
                ": they could put another folder in its place");
  if ((above.st_mode & (S_IWGRP | S_IWOTH)) && !(above.st_mode & S_ISVTX))
    return fail("lies in " + parent + ", which " + ((above.st_mode & S_IWOTH) ? "others" : "its group") +
                " may write to (mode " + mode_text(above.st_mode) + "): they could put another folder in its place");
  if (others_reading == OthersReading::End && (info.st_mode & 077)) {
    if (::chmod(folder.c_str(), 0700) != 0)
      return fail("is open to others (mode " + mode_text(info.st_mode) + ") and cannot be made 0700: " +
                  std::strerror(errno));
    if (note) *note = folder + ": " + std::string(what) + " was open to others (mode " + mode_text(info.st_mode) +
                      "): made 0700";
  }
  return true;
}

}  // namespace tormalin::faxwire
