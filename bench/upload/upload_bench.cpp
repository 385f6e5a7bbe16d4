// Throughput of the upload receiver against a plain copy loop, in one run.
//
// A fake host serves a multipart body of the given size from memory (a
// repeating pattern, generated as it is read, so the body is never held
// whole); the receiver writes the document into a file on the disk that
// holds the working directory. The reference copies the same number of
// bytes in 8 KiB reads (from the same generator) and 8 KiB writes into a
// file beside it. Both runs alternate a few times; the best of each is
// compared. Peak memory (ru_maxrss) is reported at the end.
//
//   upload_bench --drive-c DIR [--mib N] [--rounds N]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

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

double RunPlainCopy(unsigned long long size, const fs::path& file) {
  BodySource body(size);
  auto start = std::chrono::steady_clock::now();
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "upload_bench: cannot write %s\n", file.c_str());
    std::exit(1);
  }
  std::setvbuf(out, nullptr, _IONBF, 0);  // one write(2) per 8 KiB, as the receiver does
  char chunk[8192];
  for (std::size_t n; (n = body.Read(chunk, sizeof(chunk))) > 0;) std::fwrite(chunk, 1, n, out);
  std::fclose(out);
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string drive;
  unsigned long long mib = 1024;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--drive-c" && i + 1 < argc) drive = argv[++i];
    else if (a == "--mib" && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else {
      std::printf(
          "usage: upload_bench --drive-c DIR [--mib N] [--rounds N]\n"
          "  --drive-c DIR  folder that stands for drive C (required; winnt\\temp is made in it)\n"
          "  --mib N        document size in MiB (default 1024)\n"
          "  --rounds N     alternating runs of each kind; the best counts (default 3)\n");
      return a == "--help" ? 0 : 2;
    }
  }
  if (drive.empty() || mib == 0 || mib > 4000 || rounds < 1) {
    std::fprintf(stderr, "upload_bench: need --drive-c DIR, --mib 1..4000 and --rounds >= 1\n");
    return 2;
  }
  setenv("TORMALIN_DRIVE_C", drive.c_str(), 1);
  fs::path dir = fs::path(drive) / "winnt" / "temp";
  fs::create_directories(dir);
  const unsigned long long size = mib << 20;

  double best = 1e30, bestPlain = 1e30;
  for (int r = 0; r < rounds; ++r) {
    // Each kind goes first in every other round: the first one finds the
    // page cache freer.
    for (int kind = 0; kind < 2; ++kind) {
      if ((kind + r) % 2 == 0) {
        bestPlain = std::min(bestPlain, RunPlainCopy(size, dir / "plain.bin"));
        fs::remove(dir / "plain.bin");
      } else {
        best = std::min(best, RunReceiver(size, 49152));
        fs::remove(dir / "bench.bench.pdf");
      }
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double mb = static_cast<double>(size) / (1 << 20);
  std::printf("document %llu MiB: receiver %.0f MiB/s, plain 8 KiB copy %.0f MiB/s, ratio %.2f, peak RSS %ld KiB\n",
              mib, mb / best, mb / bestPlain, bestPlain / best, usage.ru_maxrss);
  return 0;
}
