// tormalin-faxd: the fax service. See service.h for what it does and
// config.cpp (--help) for its options.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "faxd/config.h"
#include "faxd/log/log.h"
#include "faxd/service.h"

int main(int argc, char** argv) {
  using namespace tormalin::faxd;
  // Everything the service and its converters write (documents, received
  // faxes and their pictures, the logs, the socket) is its user's alone,
  // whatever umask it was started with: much of it is written by libraries
  // and programs (libtiff, SpanDSP, Ghostscript) that take no mode.
  umask(077);
  Config config;
  std::string error;
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (ParseCommandLine(args, &config, &error)) {
    case ParseResult::Help:
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    case ParseResult::Error:
      std::fprintf(stderr, "tormalin-faxd: %s\n", error.c_str());
      return 2;
    case ParseResult::Run:
      break;
  }
  // The converters the service starts must not hold the ready descriptor:
  // whoever waits on it would then see neither the line nor its end.
  if (config.ready_fd >= 0 && fcntl(config.ready_fd, F_SETFD, FD_CLOEXEC) != 0) {
    std::fprintf(stderr, "tormalin-faxd: --ready-fd %d: not an open descriptor\n", config.ready_fd);
    return 2;
  }
  Log log;
  if (!log.Open(config.log_file)) {
    std::fprintf(stderr, "tormalin-faxd: %s: cannot open the log file\n", config.log_file.c_str());
    return 2;
  }

  // Signals are taken by the main loop alone; every thread started later
  // inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (stop_fd < 0) {
    std::perror("tormalin-faxd: signalfd");
    return 1;
  }

  Service service(config, &log);
  if (!service.Start(&error)) {
    log.Write(error);
    return 1;
  }
  if (config.ready_fd >= 0) {
    // The socket listens: whoever started the service may connect. A reader
    // that has gone away costs nothing (SIGPIPE is ignored).
    static const char ready[] = "ready\n";
    ssize_t written = ::write(config.ready_fd, ready, sizeof ready - 1);
    if (written != static_cast<ssize_t>(sizeof ready - 1))
      log.Write("--ready-fd " + std::to_string(config.ready_fd) + ": " + std::strerror(errno));
    ::close(config.ready_fd);
  }
  service.Run(stop_fd);
  service.Stop();
  ::close(stop_fd);
  return 0;
}
