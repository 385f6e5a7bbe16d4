// tormalin-gs-starter: one Ghostscript instance, initialised once, forked
// for every document the renderer sends (faxd/render/gs_starter.h).
//
// The process is single-threaded, and Ghostscript starts no threads for
// the tiffg4 device, so the forked process may call anything.
#include <dirent.h>
#include <fcntl.h>
#include <ghostscript/iapi.h>
#include <ghostscript/gserrors.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "faxd/render/gs_starter.h"

namespace tormalin::render {
namespace {

constexpr const char* kUsage =
    "Usage: tormalin-gs-starter [--fd N] -- GHOSTSCRIPT-SWITCH...\n"
    "Starts Ghostscript once with the switches given and then, for each request\n"
    "on the socket, runs one document in a process of its own. The fax service\n"
    "starts it; it is not meant to be run by hand.\n"
    "\n"
    "  --fd N   descriptor of the SOCK_SEQPACKET socket to the service (default 3)\n"
    "  --help   show this text and exit\n"
    "\n"
    "It ends when the service closes the socket.\n";

// Ghostscript's SAFER mode lets a job read and write below the temporary
// folder it saw at start-up. That must be the job's own scratch folder, as
// for a gs exec'd in it, so each document's process swaps the template of
// the starter's folder for its own. The starter itself starts under a
// folder nothing can be created in, so even a template left over opens
// nothing.
std::string TempFolderTemplate(const std::string& folder) { return folder + "/*"; }

bool Send(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Descriptors open beyond stdin, stdout, stderr and the socket: every
// document's process closes them, so Ghostscript must hold none.
std::vector<int> OtherDescriptors(int socket_fd) {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != socket_fd && fd != own) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

[[noreturn]] void RunDocument(void* gs, const GsStarterRequest& request, const std::string& starter_temp) {
  setpgid(0, 0);
  std::string err_path = request.work_dir + "/stderr.txt";
  int in = open("/dev/null", O_RDONLY);
  int out = open("/dev/null", O_WRONLY);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0 || chdir(request.work_dir.c_str()) != 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  close_range(3, ~0U, 0);
  LimitThisProcess(request.limits);
  signal(SIGPIPE, SIG_DFL);

  clearenv();
  for (const std::string& e : ChildEnvironment(request.work_dir)) {
    auto eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  const std::string old_template = TempFolderTemplate(starter_temp);
  const std::string own_template = TempFolderTemplate(request.work_dir);
  for (int type : {GS_PERMIT_FILE_READING, GS_PERMIT_FILE_WRITING, GS_PERMIT_FILE_CONTROL}) {
    if (gsapi_remove_control_path(gs, type, old_template.c_str()) < 0 ||
        gsapi_add_control_path(gs, type, own_template.c_str()) < 0)
      _exit(kGsStarterNotRun);
  }

  // As gs's own front end ends: a document that quits is a success, and
  // closing the device (gsapi_exit) may still fail while writing pages.
  int exit_code = 0;
  int code = gsapi_run_file(gs, request.input.c_str(), 0, &exit_code);
  if (code == gs_error_Quit) code = 0;
  int closed = gsapi_exit(gs);
  if (code == 0) code = closed;
  std::fflush(nullptr);
  _exit(code == 0 || code == gs_error_Quit || code == gs_error_Info ? 0 : 1);
}

int Main(int argc, char** argv) {
  int socket_fd = 3;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--fd" && i + 1 < argc) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (!end || *end || v < 0 || v > 65535) {
        std::fprintf(stderr, "tormalin-gs-starter: --fd %s is not a descriptor\n", argv[i]);
        return 2;
      }
      socket_fd = static_cast<int>(v);
      continue;
    }
    std::fprintf(stderr, "tormalin-gs-starter: unknown option %s (see --help)\n", a.c_str());
    return 2;
  }
  if (i >= argc) {
    std::fprintf(stderr, "tormalin-gs-starter: no Ghostscript switches after -- (see --help)\n");
    return 2;
  }
  struct stat st {};
  if (fstat(socket_fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fprintf(stderr, "tormalin-gs-starter: descriptor %d is not a socket\n", socket_fd);
    return 2;
  }
  const char* temp = std::getenv("TMPDIR");
  const std::string starter_temp = temp && *temp ? temp : "/dev/null";
  setenv("TMPDIR", starter_temp.c_str(), 1);

  std::vector<char*> gs_args = {const_cast<char*>("gs")};
  for (; i < argc; ++i) gs_args.push_back(argv[i]);
  void* gs = nullptr;
  if (gsapi_new_instance(&gs, nullptr) < 0) {
    std::fprintf(stderr, "tormalin-gs-starter: no Ghostscript instance\n");
    return 1;
  }
  gsapi_set_arg_encoding(gs, GS_ARG_ENCODING_UTF8);
  int code = gsapi_init_with_args(gs, static_cast<int>(gs_args.size()), gs_args.data());
  if (code < 0 && code != gs_error_Quit) {
    std::fprintf(stderr, "tormalin-gs-starter: Ghostscript did not start (error %d)\n", code);
    return 1;
  }
  if (std::vector<int> held = OtherDescriptors(socket_fd); !held.empty()) {
    std::fprintf(stderr, "tormalin-gs-starter: Ghostscript holds descriptor %d after its start\n", held[0]);
    return 1;
  }
  if (!Send(socket_fd, "ready")) return 1;

  std::vector<char> buf(kGsStarterMessageMax);
  for (;;) {
    ssize_t n = recv(socket_fd, buf.data(), buf.size(), 0);
    if (n == 0) return 0;  // the service closed its end
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    GsStarterRequest request;
    if (!DecodeGsStarterRequest(std::string(buf.data(), static_cast<std::size_t>(n)), &request)) {
      if (!Send(socket_fd, "fail the request does not parse")) return 1;
      continue;
    }
    std::fflush(nullptr);
    long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) RunDocument(gs, request, starter_temp);
    std::string answer = pid > 0 ? "pid " + std::to_string(pid) : std::string("fail ") + std::strerror(errno);
    if (!Send(socket_fd, answer)) return 1;
  }
}

}  // namespace
}  // namespace tormalin::render

int main(int argc, char** argv) { return tormalin::render::Main(argc, argv); }
