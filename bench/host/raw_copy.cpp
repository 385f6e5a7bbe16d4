// The limit the host's upload is measured against: a loopback socket copied
// into a file with nothing in between. Serves one connection at a time:
// reads of up to --read-bytes, each written in pieces of --write-bytes into
// --file (created afresh for each connection), then answers "ok".
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies until the peer closes its sending side, and only then answers; a client that waits for
// "ok" must shut that side down first. The file is closed here on every path, while the client
// socket stays the caller's to close.
bool CopyOne(int client, const char* path, size_t readBytes, size_t writeBytes) {
  int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (file < 0) {
    std::fprintf(stderr, "bench_raw_copy: cannot create %s: %s\n", path, std::strerror(errno));
    return false;
  }
  std::vector<char> buffer(readBytes);
  bool ok = true;
  for (;;) {
    // recv returns whatever has arrived, up to readBytes, so one pass may bring much less than a
    // full buffer.
    ssize_t got = recv(client, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the peer finished sending; a negative result is an error, and then no "ok" is
    // sent.
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    // With 8192 bytes received and writeBytes at 3000, the writes are 3000, 3000 and 2192. Pieces
    // never span two reads.
    for (size_t at = 0; at < static_cast<size_t>(got);) {
      size_t piece = std::min(writeBytes, static_cast<size_t>(got) - at);
      ssize_t put = write(file, buffer.data() + at, piece);
      if (put <= 0) {
        std::fprintf(stderr, "bench_raw_copy: cannot write %s: %s\n", path, std::strerror(errno));
        close(file);
        return false;
      }
      // Advancing by what write really took lets a short write continue with the rest.
      at += static_cast<size_t>(put);
    }
  }
  close(file);
  // MSG_NOSIGNAL turns a vanished client into a failed send; otherwise SIGPIPE would end the whole
  // server.
  if (ok) send(client, "ok", 2, MSG_NOSIGNAL);
  return ok;
}

// Exits with status 2 on a missing value, no digits, trailing characters as in "8k", or zero. A
// zero read size would make recv return 0, which looks like the end of the stream.
size_t SizeArgument(const char* name, const char* value) {
  char* end = nullptr;
  unsigned long n = std::strtoul(value ? value : "", &end, 10);
  if (!value || end == value || *end || n == 0) {
    std::fprintf(stderr, "bench_raw_copy: %s needs a positive byte count, not '%s'\n", name,
                 value ? value : "");
    std::exit(2);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  size_t readBytes = 8192, writeBytes = 8192;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // SizeArgument doesn't return when the value is missing, so the step over it can't pass the
    // end of argv.
    if (option == "--read-bytes") readBytes = SizeArgument("--read-bytes", value), ++i;
    else if (option == "--write-bytes") writeBytes = SizeArgument("--write-bytes", value), ++i;
    else if (option == "--file" && value) path = value, ++i;
    else {
      std::fprintf(stderr,
                   "usage: bench_raw_copy --file PATH [--read-bytes N (8192)] [--write-bytes N (8192)]\n"
                   "Listens on 127.0.0.1 (port printed on stdout), copies each connection into PATH.\n");
      return option == "--help" ? 0 : 2;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "bench_raw_copy: --file is required\n");
    return 2;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at zero, so the kernel picks a free one; getsockname then writes it back
  // into address for printing.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "bench_raw_copy: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  // Stdout to a pipe is buffered, and the loop below doesn't end by itself, so without the flush a
  // script waiting for the port would hang.
  std::fflush(stdout);
  for (;;) {
    int client = accept(listener, nullptr, nullptr);
    if (client < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // The result is ignored on purpose of the loop: a failed copy ends that connection, and the
    // next one is still served.
    CopyOne(client, path.c_str(), readBytes, writeBytes);
    close(client);
  }
}
