// Throughput of the upload receiver against a plain copy loop, in one run.
//
// A fake host serves a multipart body of the given size from memory (a
// repeating pattern, generated as it is read, so the body is never held
// whole); the receiver writes the document into a file on the disk that
// holds the working directory. The reference copies the same number of
// bytes in 8 KiB reads (from the same generator) and 8 KiB writes into a
// file beside it. The two alternate, each going first in every other round;
// every file is deleted and the dirty pages written back before the next
// run, so each run starts from the same page cache. The medians are
// compared. Peak memory (ru_maxrss) is reported at the end.
//
//   upload_bench --drive-c DIR [--mib N] [--runs N]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/isapi.h"
#include "upload/upload_receiver.h"

namespace {

namespace fs = std::filesystem;

constexpr char Boundary[] = "----BenchBoundary7MA4YWxkTrZu0gW";

// The body: header, size bytes of content, closing line; content bytes
// come from a fixed pattern that never holds the delimiter.
struct BodySource {
  std::string header, trailer;
  unsigned long long contentSize = 0;
  unsigned long long served = 0;
  char pattern[8192 + 64];

  explicit BodySource(unsigned long long size) : contentSize(size) {
    header = std::string("--") + Boundary +
             "\r\nContent-Disposition: form-data; name=\"document\"; filename=\"bench.pdf\"\r\n"
             "Content-Type: application/pdf\r\n\r\n";
    trailer = std::string("\r\n--") + Boundary + "--\r\n";
    for (std::size_t i = 0; i < sizeof(pattern); ++i) pattern[i] = static_cast<char>("%PDF-1.4 stream\r\n"[i % 17]);
  }
  unsigned long long Total() const { return header.size() + contentSize + trailer.size(); }
  // Copies the next n body bytes into out.
  std::size_t Read(char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n && served < Total()) {
      std::size_t take;
      if (served < header.size()) {
        take = std::min<unsigned long long>(n - done, header.size() - served);
        std::memcpy(out + done, header.data() + served, take);
      } else if (served < header.size() + contentSize) {
        unsigned long long at = served - header.size();
        take = std::min<unsigned long long>({n - done, contentSize - at, 8192});
        std::memcpy(out + done, pattern + at % 17, take);
      } else {
        unsigned long long at = served - header.size() - contentSize;
        take = std::min<unsigned long long>(n - done, trailer.size() - at);
        std::memcpy(out + done, trailer.data() + at, take);
      }
      done += take;
      served += take;
    }
    return done;
  }
};

BOOL WINAPI ReadBody(HCONN conn, LPVOID buffer, LPDWORD size) {
  *size = static_cast<DWORD>(static_cast<BodySource*>(conn)->Read(static_cast<char*>(buffer), *size));
  return TRUE;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double RunReceiver(unsigned long long size, DWORD preload) {
  BodySource body(size);
  std::string preloaded(preload, '\0');
  preloaded.resize(body.Read(preloaded.data(), preload));
  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.cbSize = sizeof(ecb);
  ecb.ConnID = &body;
  ecb.cbTotalBytes = static_cast<DWORD>(body.Total());
  ecb.cbAvailable = static_cast<DWORD>(preloaded.size());
  ecb.lpbData = reinterpret_cast<LPBYTE>(preloaded.data());
  std::string contentType = std::string("multipart/form-data; boundary=") + Boundary;
  ecb.lpszContentType = contentType.data();
  ecb.ReadClient = &ReadBody;
  auto start = std::chrono::steady_clock::now();
  LONG code;
  {
    tormalin::UploadReceiver receiver(ecb, "bench");
    code = receiver.GetUploadError();
  }
  double s = Seconds(start);
  if (code != 0) {
    std::fprintf(stderr, "upload_bench: the receiver ended with code %d\n", static_cast<int>(code));
    std::exit(1);
  }
  return s;
}

// The reference: the same bytes from the same generator, 8 KiB read and one
// write(2) of them at a time. shift makes the first write that much
// shorter, so that the later ones straddle pages as the document's do.
double RunPlainCopy(unsigned long long size, const fs::path& file, std::size_t shift) {
  BodySource body(size);
  auto start = std::chrono::steady_clock::now();
  int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::fprintf(stderr, "upload_bench: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
    std::exit(1);
  }
  char chunk[8192];
  std::size_t want = sizeof(chunk) - shift % sizeof(chunk);
  for (std::size_t n; (n = body.Read(chunk, want)) > 0; want = sizeof(chunk)) {
    if (::write(out, chunk, n) != static_cast<ssize_t>(n)) {
      std::fprintf(stderr, "upload_bench: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
      std::exit(1);
    }
  }
  ::close(out);
  return Seconds(start);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Drops the file written last and writes back whatever is still dirty, so
// that no run pays for the one before it.
void Settle(const fs::path& file) {
  fs::remove(file);
  ::sync();
}

}  // namespace

int main(int argc, char** argv) {
  std::string drive, only;
  unsigned long long mib = 1024;
  int runs = 5;
  std::size_t shift = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--drive-c" && i + 1 < argc) drive = argv[++i];
    else if (a == "--mib" && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--plain-shift" && i + 1 < argc) shift = std::strtoul(argv[++i], nullptr, 10);
    else {
      std::printf(
          "usage: upload_bench --drive-c DIR [--mib N] [--runs N] [--only receiver|plain] [--plain-shift N]\n"
          "  --drive-c DIR      folder that stands for drive C (required; winnt\\temp is made in it)\n"
          "  --mib N            document size in MiB (default 1024)\n"
          "  --runs N           runs of each kind, alternating; medians are compared (default 5)\n"
          "  --only KIND        run one kind alone, for profiling (default: both)\n"
          "  --plain-shift N    make the plain copy's first write N bytes short (default 0)\n");
      return a == "--help" ? 0 : 2;
    }
  }
  if (drive.empty() || mib == 0 || mib > 4000 || runs < 1 || (!only.empty() && only != "receiver" && only != "plain")) {
    std::fprintf(stderr, "upload_bench: need --drive-c DIR, --mib 1..4000, --runs >= 1, --only receiver or plain\n");
    return 2;
  }
  setenv("TORMALIN_DRIVE_C", drive.c_str(), 1);
  fs::path dir = fs::path(drive) / "winnt" / "temp";
  fs::create_directories(dir);
  const unsigned long long size = mib << 20;
  const fs::path plainFile = dir / "plain.bin", documentFile = dir / "bench.bench.pdf";

  std::vector<double> receiver, plain;
  for (int r = 0; r < runs; ++r) {
    // Each kind goes first in every other round.
    for (int kind = 0; kind < 2; ++kind) {
      if ((kind + r) % 2 == 0) {
        if (only == "receiver") continue;
        plain.push_back(RunPlainCopy(size, plainFile, shift));
        Settle(plainFile);
      } else {
        if (only == "plain") continue;
        receiver.push_back(RunReceiver(size, 49152));
        Settle(documentFile);
      }
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double mb = static_cast<double>(size) / (1 << 20);
  auto rates = [mb](const std::vector<double>& seconds) {
    std::string text;
    for (double s : seconds) text += " " + std::to_string(static_cast<int>(mb / s));
    return text;
  };
  if (!receiver.empty()) std::printf("receiver MiB/s:%s\n", rates(receiver).c_str());
  if (!plain.empty()) std::printf("plain    MiB/s:%s\n", rates(plain).c_str());
  std::printf("document %llu MiB, %d runs: receiver %.0f MiB/s, plain 8 KiB copy %.0f MiB/s (medians), ratio %.2f, peak RSS %ld KiB\n",
              mib, runs, receiver.empty() ? 0 : mb / Median(receiver), plain.empty() ? 0 : mb / Median(plain),
              receiver.empty() || plain.empty() ? 0 : Median(plain) / Median(receiver), usage.ru_maxrss);
  return 0;
}
