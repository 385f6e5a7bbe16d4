// The modem line's settings, its lock and its health check (modem.h).
#include "faxd/modem/modem.h"
#include "faxd/modem/session.h"

namespace tormalin::faxd {

// constinit has the table filled in at compile time, so it can be used even while other globals
// are being initialised.
constinit const LineKindOps kModemLine =
    LineKindOf<ModemCall, modem_call_init, modem_call_step, modem_call_result, modem_call_release>("modem");

// Accepts exactly the names that ModemFlowName gives; for other text *flow keeps its value.
bool ParseModemFlow(const std::string& text, ModemFlow* flow) {
  if (text == "rts") *flow = ModemFlow::Rts;
  else if (text == "xon") *flow = ModemFlow::Xon;
  else if (text == "none") *flow = ModemFlow::None;
  else return false;
  return true;
}

const char* ModemFlowName(ModemFlow flow) {
  switch (flow) {
    case ModemFlow::Rts: return "rts";
    case ModemFlow::Xon: return "xon";
    case ModemFlow::None: return "none";
  }
  return "?";
}

bool modem_line_lock(modem::ModemLock* lock, const ModemSettings& settings, std::string* error) {
  return modem::modem_lock_take(lock, settings.device, settings.lock_dir, error);
}

void modem_line_unlock(modem::ModemLock* lock) { modem::modem_lock_release(lock); }

// Holds the device's lock for the whole check, so it fails at once if the lock cannot be taken.
bool modem_check(const ModemSettings& settings, double timeout_seconds, std::string* error) {
  modem::ModemLock lock;
  if (!modem::modem_lock_take(&lock, settings.device, settings.lock_dir, error)) return false;
  modem::Session session;
  session.settings = settings;
  bool ok = modem::serial_open(&session.port, settings.device, settings.speed, settings.flow, error);
  if (ok) {
    // The port is opened here without session_open, so the state that session_command works from
    // is set by hand.
    session.dce = modem::Dce::Idle;
    session.last_write = modem::Clock::now();
    bool timed_out = false;
    modem::Reply reply = modem::session_command(&session, "AT", timeout_seconds, &timed_out);
    ok = !timed_out && reply == modem::Reply::Ok;
    if (!ok)
      *error = timed_out ? "the modem on " + settings.device + " does not answer AT"
                         : "the modem on " + settings.device + " answered " + modem::ReplyName(reply) + " to AT";
  }
  // Runs even when the port did not open. The port is closed before the lock is released, so that
  // another program taking the lock does not find the device still in use.
  modem::session_close(&session);
  modem::modem_lock_release(&lock);
  return ok;
}

}  // namespace tormalin::faxd
