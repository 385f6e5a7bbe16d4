// A process of many requests writing status messages at once, for the test
// of two processes that share one drive C (TORMALIN_DRIVE_C). Once a line
// arrives on its standard input it starts WRITERS threads, each writing
// LINES messages for its own session TAG-<writer>, then it ends.
//   status_log_writers TAG WRITERS LINES
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "status/status_files.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TAG WRITERS LINES\n", argv[0]);
    return 2;
  }
  const std::string tag = argv[1];
  const int writers = std::atoi(argv[2]), lines = std::atoi(argv[3]);
  char go[16];
  if (!std::fgets(go, sizeof go, stdin)) return 1;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      const std::string session = tag + "-" + std::to_string(w);
      char path[255];
      tormalin::ComposeStatusPath(path, session.c_str());
      // Long lines, so that two written over each other cannot pass as one.
      const std::string padding(160, static_cast<char>('a' + w % 26));
      for (int n = 0; n < lines; ++n) {
        const std::string message = "line " + std::to_string(n) + " of " + session + " " + padding;
        tormalin::WriteStatusRecord(path, session.c_str(), message.c_str(), "sendfax\n");
      }
    });
  for (std::thread& t : threads) t.join();
  return 0;
}
