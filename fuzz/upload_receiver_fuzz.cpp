// Fuzzes the upload receiver with a body fed in fuzzer-chosen chunk sizes.
//
// The first input byte picks the mode:
//  - even: the rest is a file; the target wraps it in a form body (with a
//    text field in front, an epilogue or a further part behind, as the
//    following bytes choose) and checks that the stored document is the
//    file, byte for byte. The file's bytes may look like delimiters; the
//    boundary is chosen so that the file cannot hold the whole delimiter.
//  - odd: the rest is the raw body; the target checks only that the
//    receiver ends with a valid code without crashing or leaking.
// Chunk sizes and the preloaded length come from the input too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing.h"
#include "tests/upload/fake_host.h"
#include "upload/upload_receiver.h"

namespace {

namespace fs = std::filesystem;
using tormalin::testing::FakeHost;

fs::path& WorkingDirectory() {
  static fs::path dir = [] {
    char pattern[] = "/tmp/tormalin-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    setenv("TORMALIN_DRIVE_C", pattern, 1);
    fs::path d = fs::path(pattern) / "winnt" / "temp";
    fs::create_directories(d);
    tormalin::testing::UseVirtualClock(true);  // destruction's retries take no real time
    return d;
  }();
  return dir;
}

struct Input {
  const uint8_t* data;
  size_t size;
  uint8_t Take() {
    if (!size) return 0;
    --size;
    return *data++;
  }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = WorkingDirectory();
  Input in{data, size};
  const uint8_t mode = in.Take();
  const uint8_t shape = in.Take();
  FakeHost host;
  host.preload = static_cast<DWORD>(in.Take()) * 3;
  const uint8_t a = in.Take(), b = in.Take();
  host.deliveries = {static_cast<DWORD>(a) + 1, static_cast<DWORD>(b) * 40 + 1};

  std::string file(reinterpret_cast<const char*>(in.data), in.size);
  // A boundary the file cannot contain whole: longer than any run of 'q' in it.
  std::string boundary = "q";
  while (file.find(boundary) != std::string::npos && boundary.size() < 64) boundary += 'q';
  if (boundary.size() == 64)
    for (char& c : file)
      if (c == 'q') c = 'p';
  const bool raw = mode & 1;
  if (raw) {
    host.body = file;
    host.contentType = "multipart/form-data; boundary=" + std::string(shape & 1 ? "q" : "\"q\"; x=y");
  } else {
    host.contentType = "multipart/form-data; boundary=" + boundary + (shape & 2 ? "; charset=utf-8" : "");
    if (shape & 4) host.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"Faxno\"\r\n\r\n1\r\n";
    if (shape & 32) {  // the body ends without its closing line
      host.body += tormalin::testing::FilePartHeader(boundary, "f.bin") + file;
    } else {
      host.body += tormalin::testing::FormBody(boundary, "f.bin", file);
      if (shape & 8) host.body.resize(host.body.size() - 2);  // no final CR LF
      if (shape & 16) host.body += "epilogue\r\n--" + boundary + "\r\n\r\nmore";
    }
  }

  LONG code;
  std::string documentPath;
  {
    tormalin::UploadReceiver receiver(host.Request(), "fz");
    code = receiver.GetUploadError();
    documentPath = receiver.GetDocumentPath();
    if (code < 0 || code > 6) std::abort();
    if (!raw) {
      if (code != 0) std::abort();
      if (Slurp(dir / "fz.f.bin") != file) std::abort();
    }
  }
  if (tormalin::testing::OpenFileCount() != 0) std::abort();
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) fs::remove(entry.path(), ignored);
  return 0;
}
