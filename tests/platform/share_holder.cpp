// Another process with handles of one file, for the tests of the sharing
// rules between processes. It reads commands from its standard input, one a
// line, and answers each with one line: "ok", or "error N" with the last
// error. The file is the one named on the command line (drive C from
// TORMALIN_DRIVE_C, as in the test).
//   hold ACCESS SHARE DISPOSITION   opens the file and keeps the handle
//   try ACCESS SHARE DISPOSITION    opens the file and closes it again
//   release                         closes the kept handles
//   delete                          deletes the file
// The numbers are those of CreateFileA. At the end of its input it ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win32.h"

namespace {

void Answer(bool ok) {
  if (ok)
    std::printf("ok\n");
  else
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s WINDOWS-PATH\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  std::vector<HANDLE> held;
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    char command[16] = "";
    unsigned long access = 0, share = 0, disposition = 0;
    int fields = std::sscanf(line, "%15s %lu %lu %lu", command, &access, &share, &disposition);
    if (fields == 4 && (!std::strcmp(command, "hold") || !std::strcmp(command, "try"))) {
      HANDLE h = CreateFileA(path, access, share, nullptr, disposition, 0, nullptr);
      Answer(h != INVALID_HANDLE_VALUE);
      if (h == INVALID_HANDLE_VALUE) continue;
      if (!std::strcmp(command, "hold"))
        held.push_back(h);
      else
        CloseHandle(h);
    } else if (fields >= 1 && !std::strcmp(command, "release")) {
      for (HANDLE h : held) CloseHandle(h);
      held.clear();
      Answer(true);
    } else if (fields >= 1 && !std::strcmp(command, "delete")) {
      Answer(DeleteFileA(path) != FALSE);
    } else {
      std::printf("unknown command\n");
      std::fflush(stdout);
    }
  }
  for (HANDLE h : held) CloseHandle(h);
  return 0;
}
