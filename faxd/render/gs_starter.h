// Ghostscript started once and forked per document.
//
// Starting Ghostscript (linking, colour management, init files, the font
// map) costs more CPU than rendering a short document. The starter program
// (tormalin-gs-starter, faxd/render/gs_starter_program.cpp) pays that once:
// it initialises one Ghostscript instance with the renderer's fixed
// switches and runs no document itself. For each document it forks a
// process that takes the same terms as a converter of RunChild's
// (faxd/render/child.h): its own process group, the job's scratch folder as
// cwd, HOME and TMPDIR, stdin /dev/null, stdout /dev/null, stderr
// <scratch>/stderr.txt, the same limits, no other descriptors. That process
// runs the document, closes the device (which writes out.tif) and exits 0,
// or non-zero on any error.
//
// The document's process is forked with clone(CLONE_PARENT), so it is the
// renderer's child, not the starter's: the renderer waits for it, times it
// out, kills its group and reads its status with WaitForChild, exactly as
// for an exec'd converter, and the starter never has to track, reap or
// report an end. The starter only names the pid.
//
// State record for the renderer: init (starts the program, does not wait
// for it), run (one document), release. Any thread may call run; requests
// go one at a time over the starter's socket, each a millisecond or two. A
// starter that is missing, dead or does not answer makes run return -1, and
// the renderer execs gs instead; a starter found dead is started again for
// a later document.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "faxd/render/child.h"

namespace tormalin::render {

struct GsStarter;

// program: the starter (full path); settings: the Ghostscript switches
// every document runs under (no program name, no input). Never null.
GsStarter* gs_starter_init(const std::string& program, const std::vector<std::string>& settings);
void gs_starter_release(GsStarter* s);

// Starts Ghostscript on input (relative to work_dir) in work_dir under
// limits (the wall time and cancel flag are the caller's to apply, with
// WaitForChild). The pid of the caller's child, or -1 when the starter
// cannot take the document.
int gs_starter_run(GsStarter* s, const std::string& work_dir, const std::string& input,
                   const ChildLimits& limits);

struct GsStarterCounts {
  int pid = 0;       // of the starter process now running, 0 when none
  int starts = 0;    // processes started
  int documents = 0;  // documents it took
};
GsStarterCounts gs_starter_counts(GsStarter* s);

// The exit status with which a document's process says that the document
// never ran (the renderer then execs gs after all), as a failed execve.
inline constexpr int kGsStarterNotRun = 127;

// The wire between renderer and starter: one datagram a message on a
// SOCK_SEQPACKET socket. The starter says "ready" once Ghostscript is up;
// a request is these fields, each ended by a NUL; the answer "pid N" or
// "fail WHY".
struct GsStarterRequest {
  std::string work_dir;
  std::string input;
  ChildLimits limits;  // cpu, address space and file size only
};
std::string EncodeGsStarterRequest(const GsStarterRequest& request);
bool DecodeGsStarterRequest(const std::string& bytes, GsStarterRequest* request);
inline constexpr std::size_t kGsStarterMessageMax = 16384;

}  // namespace tormalin::render
