// The virtual modem's state records and the steps its files share. Inside
// the virtual modem only; virtual_modem.h is the face.
//   virtual_modem.cpp  the record, the pty, the run loop, the public calls
//   port_io.cpp        the program's side: AT bytes in and out, flow control,
//                      opens, closes and DTR, a modem gone silent
//   calls.cpp          calls on the line: dialling, ringing, answering,
//                      hanging up, the far end and the pair's line
#pragma once

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/modem/far_end.h"
#include "tests/modem/virtual_modem.h"

namespace tormalin::vmodem {

constexpr char kDle = 0x10, kEtx = 0x03, kXon = 0x11, kXoff = 0x13;
constexpr std::size_t kMaxPendingOutput = 1 << 20;

enum class CallState { Idle, Dialling, Ringing, Connected };

inline std::int64_t Blocks(double seconds) { return static_cast<std::int64_t>(seconds * kBlocksPerSecond + 0.5); }

struct Port {
  Modem* modem = nullptr;
  int index = 0;
  char tag = 'A';
  std::string link_path, slave_name;
  int master = -1, slave = -1, notify = -1;
  int opens = 0;   // open file descriptions of the slave held by programs
  bool dtr = true;
  t31_state_t* t31 = nullptr;
  FlowControl flow = FlowControl::XonXoff;
  int dtr_mode = 2;                 // AT&Dn: 0 and 1 ignore DTR, 2 hangs up, 3 also resets

  std::string out;                  // to the program, not yet written
  bool paused_by_program = false;   // the program sent XOFF
  std::string in;                   // from the program, not yet taken by T.31
  bool dle = false;                 // the last byte taken in a DLE-framed mode was a lone DLE
  int last_mode = -1;
  std::string command_line;
  int commands = 0;
  bool silent = false;
  std::int64_t silent_until = -1;

  CallState state = CallState::Idle;
  bool incoming = false;
  std::string number;
  FarEnd far_spec;
  std::unique_ptr<FarEndLine> far;
  Port* peer = nullptr;             // the pair's other modem, while a call joins them
  std::int64_t due = -1;            // Dialling: the far end answers, or the result is given
  std::int64_t next_ring = -1, ring_end = -1;
  std::int64_t hangup_at = -1;      // the far end is gone: NO CARRIER then
  bool hangup_told = false;

  bool callin_armed = false;        // CallInWhenOpened
  FarEnd callin_far;
  double callin_delay = 0;
  std::int64_t callin_at = -1;
};

struct Command {
  enum Kind { kCallIn, kCallInWhenOpened, kSilent } kind;
  int port;
  FarEnd far;
  double delay = 0;
  bool silent = false;
};

struct Modem {
  Options options;
  Port ports[2];
  int port_count = 1;
  std::int64_t now = 0;   // blocks of audio since Run began
  int serial = 0;
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::thread thread;
  bool started = false;
  awgn_state_t* noise[2] = {nullptr, nullptr};
  // Pair: the line's bulk delay, one ring of samples per direction.
  std::vector<std::int16_t> delay[2];
  std::size_t delay_at[2] = {0, 0};

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CallRecord> calls;
  std::deque<Command> commands;
};

// port_io.cpp
void Trace(Port* p, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Flush(Port* p);
void Emit(Port* p, const char* data, std::size_t len);
void EmitFlowControl(Port* p, char c);
int AtTx(at_state_t*, void* user, const std::uint8_t* buf, std::size_t len);
void FreeT31(t31_state_t* t31);
void ResetModem(Port* p);
void GoSilent(Port* p);
void ComeBack(Port* p);
int RoomForPageData(Port* p);
void TakeInput(Port* p);
bool WantsInput(Port* p);
void ReadProgram(Port* p);
void WatchOpens(Port* p);
void WatchDtr(Port* p);

// calls.cpp
void Record(Modem* m, const CallRecord& record);
void EndCall(Port* p, const char* outcome, bool tell_program);
int Control(t31_state_t*, void* user, int op, const char* num);
bool CallInNow(Port* p, const FarEnd& caller);
bool ModemSendsImage(Port* p);
void Line(Modem* m, int direction, const std::int16_t* in, std::int16_t* out);
void Timers(Port* p);

}  // namespace tormalin::vmodem
