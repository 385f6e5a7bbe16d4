// A real tormalin-faxd for tests: started on a socket in the test's own
// temporary folder, which is also drive C, and stopped at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/faxapi.h"
#include "tests/support/temp_folder.h"

namespace tormalin::faxd_test {

// The test's temporary folder, with c/docs inside for the documents.
class TempFolder : public testsupport::TempFolder {
 public:
  TempFolder();
};

// A bilevel (or, with bits 8, grey) TIFF of `pages` short pages at fine fax
// resolution.
void WriteTiff(const std::string& path, unsigned pages, unsigned bits = 1);
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

class FaxService {
 public:
  // Starts tormalin-faxd with --socket, --spool and --speed fast plus `extra`
  // (on the scripted line unless `extra` names a --line), sets TORMALIN_FAXD_SOCKET and TORMALIN_DRIVE_C, and waits until it listens
  // (it says so on its --ready-fd).
  FaxService(const TempFolder& folder, const std::vector<std::string>& extra);
  ~FaxService();
  void Signal(int signal);  // and waits for the process to end
  int ExitStatus() const { return status_; }
  int pid() const { return pid_; }
  std::string Socket() const { return socket_; }
  std::string Spool() const { return spool_; }

 private:
  void WaitUntilListening(const TempFolder& folder, int ready_fd);
  int pid_ = -1;
  int status_ = -1;
  std::string socket_;
  std::string spool_;
};

// What a client saw of one event, with the device's status read right after
// taking it (as the extension does), when the event is one that reads it.
struct SeenEvent {
  DWORD event = 0;
  DWORD job = 0;
  DWORD device = 0;
  uint64_t time = 0;  // the service's time stamp (FILETIME): its order across lines
  bool has_status = false;
  DWORD status = 0;
  DWORD page = 0;
  DWORD pages = 0;
  std::string phone;
};

// One connection with its event queue on a completion port.
class FaxClient {
 public:
  FaxClient();  // fails the test when it cannot connect
  ~FaxClient();
  HANDLE server() const { return server_; }

  // Submits `windows_path` to `number`; 0 and `*error` on failure.
  DWORD Send(const std::string& windows_path, const char* number, DWORD* error = nullptr);
  // The next event, or false after `timeout_ms` of real time without one.
  bool Next(SeenEvent* seen, DWORD timeout_ms = 10000);
  // Events until `job` has ended (its terminal event included), plus the
  // events of other jobs seen meanwhile in `others`.
  std::vector<SeenEvent> UntilEnd(DWORD job, std::vector<SeenEvent>* others = nullptr);

 private:
  HANDLE server_ = nullptr;
  HANDLE port_ = nullptr;
};

bool IsTerminal(DWORD event);
std::vector<DWORD> EventIds(const std::vector<SeenEvent>& events);

}  // namespace tormalin::faxd_test
