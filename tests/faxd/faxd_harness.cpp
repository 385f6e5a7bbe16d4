/*
 * Starts tormalin-faxd as a child process and talks to it through the Windows fax client API, so a
 * test sees the events and statuses that a real client would. The service must be constructed
 * before a client: its constructor puts the socket path and drive C into this process's
 * environment, and returns once the service listens or the start has failed. A client then submits
 * documents and takes events from its completion port, reading the device status where the event
 * calls for it, until a job's terminal event arrives. The file helpers make the input documents
 * and read back what the service wrote.
 */
#include "tests/faxd/faxd_harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

namespace tormalin::faxd_test {

TempFolder::TempFolder() : testsupport::TempFolder("tormalin-faxd-test-") {
  EXPECT_FALSE(path().empty());
  std::filesystem::create_directories(path() + "/c/docs");
}

// The fatal assertion ends only this function, so a caller goes on without a file when the path
// cannot be opened.
void WriteTiff(const std::string& path, unsigned pages, unsigned bits) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  const uint32_t width = 1728, height = 40;
  // A bilevel row packs eight pixels to a byte, 1728 / 8 = 216 bytes; a grey row takes one byte
  // per pixel, 1728. Zero is white in the bilevel case and black in the grey one, because the
  // photometric tag below differs.
  std::vector<unsigned char> row(bits == 1 ? width / 8 : width, 0);
  for (unsigned page = 0; page < pages; ++page) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bits));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(1));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, bits == 1 ? COMPRESSION_CCITTFAX4 : COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(page), static_cast<uint16_t>(pages));
    // Fine fax resolution: the service takes such pages as they are instead
    // of running a converter on them.
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 196.0f);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, static_cast<uint16_t>(RESUNIT_INCH));
    for (uint32_t y = 0; y < height; ++y) {
      row[(y * 7 + page) % row.size()] = 0xF0;
      TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    // This closes the current page and starts an empty directory, which is why the loop sets every
    // tag again for each page.
    TIFFWriteDirectory(tiff);
  }
  TIFFClose(tiff);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes have left its buffer
  // before the caller hands the path to the service.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string and fails no test by itself.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

FaxService::FaxService(const TempFolder& folder, const std::vector<std::string>& extra) {
  socket_ = folder.path() + "/faxd.sock";
  spool_ = folder.path() + "/spool";
  // Set before the fork, so the service inherits both variables too. They outlive this object, and
  // the next FaxService overwrites them.
  setenv("TORMALIN_FAXD_SOCKET", socket_.c_str(), 1);
  setenv("TORMALIN_DRIVE_C", (folder.path() + "/c").c_str(), 1);
  std::vector<std::string> args = {TORMALIN_FAXD_PATH, "--socket", socket_, "--spool", spool_,
                                   "--speed", "fast", "--log", folder.path() + "/faxd.log"};
  if (std::find(extra.begin(), extra.end(), "--line") == extra.end()) args.insert(args.end(), {"--line", "scripted"});
  args.insert(args.end(), extra.begin(), extra.end());
  // The service writes a line to the ready pipe once its socket listens;
  // the pipe's end without a line means it ended first.
  int ready[2];
  // Close-on-exec on both ends keeps the read end out of the service; the child lifts the flag
  // from the write end alone.
  if (pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "ready pipe: " << std::strerror(errno);
    return;
  }
  // The descriptor number stays valid in the service because fork and exec both keep it.
  args.insert(args.end(), {"--ready-fd", std::to_string(ready[1])});
  pid_ = fork();
  if (pid_ == 0) {
    fcntl(ready[1], F_SETFD, 0);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when exec fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, and the closing pipe lets the parent report exit status 127.
    _exit(127);
  }
  // The parent has to drop its own write end, or the pipe would never reach its end when the
  // service dies early, and the wait would run its full 60 s.
  close(ready[1]);
  EXPECT_GT(pid_, 0);
  // The wait is a method of its own because a fatal gtest assertion returns from its function
  // without a value, which a constructor does not allow.
  if (pid_ > 0) WaitUntilListening(folder, ready[0]);
  close(ready[0]);
}

void FaxService::WaitUntilListening(const TempFolder& folder, int ready_fd) {
  pollfd p{ready_fd, POLLIN, 0};
  // poll also wakes when the write end closes, so the read below tells a ready line from an early
  // death. On a time-out pid_ stays set, and the destructor still stops the process.
  if (poll(&p, 1, 60000) <= 0) FAIL() << "tormalin-faxd did not listen on " << socket_ << " within 60 s";
  char line[16];
  if (read(ready_fd, line, sizeof line) > 0) return;
  int status = 0;
  waitpid(pid_, &status, 0);
  // The process has been reaped and its id may be reused, so the destructor must not signal it.
  pid_ = -1;
  FAIL() << "tormalin-faxd exited at start (" << (WIFEXITED(status) ? "exit status " : "signal ")
         << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status))
         << "): " << ReadFile(folder.path() + "/faxd.log");
}

FaxService::~FaxService() {
  if (pid_ > 0) Signal(SIGTERM);
}

// Blocks without a time limit until the process ends, so send only signals that end it. status_
// keeps the raw wait status: exit code 1 is stored as 256 and needs WEXITSTATUS. A second call
// does nothing.
void FaxService::Signal(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  waitpid(pid_, &status_, 0);
  pid_ = -1;
}

FaxClient::FaxClient() {
  // On failure both handles stay null, which the destructor allows for.
  if (!FaxConnectFaxServerA(nullptr, &server_)) {
    ADD_FAILURE() << "cannot connect, error " << GetLastError();
    return;
  }
  port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  EXPECT_NE(port_, nullptr);
  EXPECT_TRUE(FaxInitializeEventQueue(server_, port_, 0, nullptr, 0)) << GetLastError();
}

FaxClient::~FaxClient() {
  // Events still in the port are ours to free.
  SeenEvent ignored;
  if (server_) FaxClose(server_);
  // A zero timeout takes only what is already queued, and each successful Next frees the event it
  // took.
  while (port_ && Next(&ignored, 0)) {
  }
  if (port_) CloseHandle(port_);
}

DWORD FaxClient::Send(const std::string& windows_path, const char* number, DWORD* error) {
  PFAX_JOB_PARAMA params = nullptr;
  PFAX_COVERPAGE_INFOA cover = nullptr;
  EXPECT_TRUE(FaxCompleteJobParamsA(&params, &cover));
  params->RecipientNumber = number;
  DWORD job = 0;
  BOOL ok = FaxSendDocumentA(server_, windows_path.c_str(), params, nullptr, &job);
  // Saved before the buffers are freed, so the caller gets the submission's error and the check
  // below has a value to compare with.
  DWORD last = GetLastError();
  FaxFreeBuffer(params);
  FaxFreeBuffer(cover);
  EXPECT_EQ(GetLastError(), last) << "FaxFreeBuffer must keep the last error";
  if (error) *error = ok ? 0 : last;
  return ok ? job : 0;
}

// The events after which the extension reads the device's status.
static bool ReadsStatus(DWORD event) {
  switch (event) {
    case FEI_DIALING: case FEI_SENDING: case FEI_RECEIVING: case FEI_BUSY: case FEI_NO_ANSWER:
    case FEI_BAD_ADDRESS: case FEI_NO_DIAL_TONE: case FEI_DISCONNECTED: case FEI_FATAL_ERROR:
    case FEI_MODEM_POWERED_ON: case FEI_IDLE: case FEI_JOB_QUEUED:
      return true;
    // Completion, abort, power-off and the service's end land here, so has_status stays false for
    // them.
    default:
      return false;
  }
}

bool FaxClient::Next(SeenEvent* seen, DWORD timeout_ms) {
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED overlapped = nullptr;
  if (!GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, timeout_ms)) return false;
  // The port carries the event's address in the overlapped slot. Whoever dequeues it owns it,
  // hence the LocalFree at the end.
  auto* event = reinterpret_cast<FAX_EVENT*>(overlapped);
  *seen = SeenEvent{};
  seen->event = event->EventId;
  seen->job = event->JobId;
  seen->device = event->DeviceId;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  seen->time = (uint64_t{event->TimeStamp.dwHighDateTime} << 32) | event->TimeStamp.dwLowDateTime;
  EXPECT_EQ(event->SizeOfStruct, sizeof(FAX_EVENT));
  if (ReadsStatus(seen->event)) {
    HANDLE port = nullptr;
    // A status that cannot be read does not fail the call; has_status just stays false. The read
    // comes after the event was taken, so it may already show a later state.
    if (FaxOpenPort(server_, event->DeviceId, PORT_OPEN_QUERY, &port)) {
      PFAX_DEVICE_STATUSA status = nullptr;
      if (FaxGetDeviceStatusA(port, &status)) {
        seen->has_status = true;
        seen->status = status->Status;
        seen->page = status->CurrentPage;
        seen->pages = status->TotalPages;
        seen->phone = status->PhoneNumber ? status->PhoneNumber : "";
        EXPECT_EQ(status->DeviceId, event->DeviceId);
        FaxFreeBuffer(status);
      }
      FaxClose(port);
    }
  }
  LocalFree(event);
  return true;
}

// The default timeout of Next applies to each wait, not to the whole job, so a job that keeps
// posting events may run longer. When the service's end arrives under another job id, it is added
// to both lists.
std::vector<SeenEvent> FaxClient::UntilEnd(DWORD job, std::vector<SeenEvent>* others) {
  std::vector<SeenEvent> mine;
  SeenEvent seen;
  while (Next(&seen)) {
    if (seen.job == job) {
      mine.push_back(seen);
      if (IsTerminal(seen.event)) return mine;
    } else {
      if (others) others->push_back(seen);
      if (seen.event == FEI_FAXSVC_ENDED) {
        mine.push_back(seen);
        return mine;
      }
    }
  }
  ADD_FAILURE() << "job " << job << " did not end";
  return mine;
}

bool IsTerminal(DWORD event) {
  // The range covers no answer, bad address, no dial tone, disconnected and fatal error, which
  // have consecutive numbers. Busy lies just below it and is left out, because a busy job may be
  // retried.
  return event == FEI_COMPLETED || (event >= FEI_NO_ANSWER && event <= FEI_FATAL_ERROR) || event == FEI_ABORTING ||
         event == FEI_MODEM_POWERED_OFF || event == FEI_FAXSVC_ENDED;
}

std::vector<DWORD> EventIds(const std::vector<SeenEvent>& events) {
  std::vector<DWORD> ids;
  for (const auto& e : events) ids.push_back(e.event);
  return ids;
}

}  // namespace tormalin::faxd_test
