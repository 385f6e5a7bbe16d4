// The modem line's entry in the table of line kinds, "modem": its line
// level (the modems' locks, held from the service's start, and the health
// check), its settings, its lock and its health check (modem.h).
#include <spandsp.h>

#include <memory>

#include "faxd/modem/modem.h"
#include "faxd/modem/modem_options.h"
#include "faxd/modem/session.h"

namespace tormalin::faxd {

namespace {

// The modem's answer record as the table of line kinds sees it.
struct ModemLineAnswer {
  ModemAnswer answer;
  // Copied in by AnswerInit. The adapters there get the address of this record as their user
  // pointer, so the record must stay where it is while the watch runs.
  AnswerHooks hooks;
};

// Wraps the line kinds' hooks in the modem's own. Those are plain function pointers, so the
// lambdas capture nothing and find the record through user; a hook left null is skipped. The ring
// count is dropped here because the outer ringing hook has no place for it.
void AnswerInit(ModemLineAnswer* r, const AnswerRequest& request, const AnswerHooks& hooks, CallControl* control) {
  r->hooks = hooks;
  ModemAnswerHooks own;
  own.user = r;
  own.ringing = [](void* user, unsigned) {
    auto* self = static_cast<ModemLineAnswer*>(user);
    if (self->hooks.ringing) self->hooks.ringing(self->hooks.user);
  };
  own.answered = [](void* user) {
    auto* self = static_cast<ModemLineAnswer*>(user);
    if (self->hooks.answered) self->hooks.answered(self->hooks.user);
  };
  own.receiving = [](void* user, unsigned page) {
    auto* self = static_cast<ModemLineAnswer*>(user);
    if (self->hooks.receiving) self->hooks.receiving(self->hooks.user, page);
  };
  // Without a line record the watch gets default settings, whose device name is empty.
  modem_answer_init(&r->answer, request.line ? static_cast<const ModemLine*>(request.line)->settings : ModemSettings{},
                    request.inbox, request.pictures, request.station_id, own, control);
}
bool AnswerStep(ModemLineAnswer* r) { return modem_answer_step(&r->answer); }
bool AnswerInCall(const ModemLineAnswer* r) { return modem_answer_in_call(&r->answer); }
// The common fields are converted by ReceivedCallOf. The modem's silence is carried over by hand,
// as line_failed, which is how the service sees that the line itself is at fault and not the call.
ReceivedCall AnswerResult(const ModemLineAnswer* r) {
  const ModemAnswerResult& in = modem_answer_result(&r->answer);
  ReceivedCall out = ReceivedCallOf(in);
  out.line_failed = in.modem_silent;
  return out;
}
void AnswerRelease(ModemLineAnswer* r) { modem_answer_release(&r->answer); }

constinit const LineAnswerOps kModemAnswer =
    LineAnswerOf<ModemLineAnswer, AnswerInit, AnswerStep, AnswerInCall, AnswerResult, AnswerRelease>();

// Seconds a failed line's modem has to answer "AT".
constexpr double kCheckSeconds = 5;

// Every modem line's own record, one per --modem.
struct ModemLines {
  // Held by pointer so that a ModemLine keeps its address while the vector grows: Line gives out
  // raw pointers to them.
  std::vector<std::unique_ptr<ModemLine>> lines;
};

// A modem is ours from the start: no other fax or terminal program opens
// it while the service runs. One that another program holds keeps its
// line offline until its lock goes (Check takes it then); only when no
// modem at all can be had is there nothing to start.
bool Open(const LineKindOpen& open, void** record, std::string* error) {
  // The two branches differ in constness and value category, so the result is a temporary vector,
  // a copy even when there are options. Binding it to a const reference keeps it alive until Open
  // returns.
  const std::vector<ModemSettings>& modems =
      open.settings ? static_cast<const ModemOptions*>(open.settings)->modems : std::vector<ModemSettings>{};
  auto lines = std::make_unique<ModemLines>();
  std::size_t held = 0;
  for (const ModemSettings& settings : modems) {
    auto line = std::make_unique<ModemLine>();
    line->settings = settings;
    std::string why;
    // A modem that cannot be locked still gets its record, so line indexes keep matching the order
    // of the --modem options.
    if (modem_line_lock(&line->lock, settings, &why)) ++held;
    else line->offline = why.empty() ? "cannot lock " + settings.device : why;
    lines->lines.push_back(std::move(line));
  }
  // With three modems and one lock taken the service starts, two lines being offline; with none
  // taken it fails. An empty modem list is no failure and gives a record without lines.
  if (!modems.empty() && held == 0) {
    *error = "no modem can be had:";
    for (const auto& line : lines->lines) *error += " " + line->offline + ";";
    // Drops the semicolon after the last reason.
    error->pop_back();
    // The record is not handed out on this path, so Close will not do it.
    for (const auto& line : lines->lines) modem_line_unlock(&line->lock);
    return false;
  }
  *record = lines.release();
  return true;
}
void Close(void* record) {
  // Takes back the ownership that Open released; the lines are deleted on return, after their
  // locks have been let go.
  std::unique_ptr<ModemLines> lines(static_cast<ModemLines*>(record));
  for (const auto& line : lines->lines) modem_line_unlock(&line->lock);
}
void* Line(void* record, unsigned index) {
  auto* lines = static_cast<ModemLines*>(record);
  // An index past the last modem gives null, which Check and Name accept as a line without a
  // modem.
  return index < lines->lines.size() ? lines->lines[index].get() : nullptr;
}
std::string Offline(const void* record, unsigned index) {
  const auto* lines = static_cast<const ModemLines*>(record);
  if (index >= lines->lines.size() || lines->lines[index]->offline.empty()) return "";
  return lines->lines[index]->offline + "; it is taken when that lock goes";
}
// A modem that was locked by another program when the service started
// is ours once its lock is: the check takes the lock first.
bool Check(void* record, std::string* why) {
  // Here, and in Name and Rings, the record is one ModemLine, not the ModemLines that Open made.
  auto* line = static_cast<ModemLine*>(record);
  if (!line) {
    *why = "the line has no modem";
    return false;
  }
  // The order matters: when the lock cannot be had, the modem is not touched and why keeps the
  // lock's reason. A lock gained here stays with the line even if the modem then fails to answer.
  return (line->lock.owned || modem_line_lock(&line->lock, line->settings, why)) &&
         modem_check(line->settings, kCheckSeconds, why);
}
std::string Name(const void* record, uint32_t device_id) {
  const auto* line = static_cast<const ModemLine*>(record);
  return line ? "Tormalin modem " + line->settings.device : "Tormalin line " + std::to_string(device_id);
}
unsigned Rings(const void* record) { return static_cast<const ModemLine*>(record)->settings.answer_rings; }

// Built by a lambda at compile time (constinit), so the table is complete before any dynamic
// initialisation elsewhere can read it.
constinit const LineLevelOps kModemLevel = [] {
  LineLevelOps level;
  level.help = "calls out over Class 1 fax modems, one line per --modem";
  level.options = LineKindOptionsOf<ModemOptions, ModemOptionRows, modem_options_finish>();
  level.open = Open;
  level.close = Close;
  level.line = Line;
  level.offline = Offline;
  level.check = Check;
  level.name = Name;
  level.rings = Rings;
  level.far_ends_are_virtual_network = false;  // a real line's far ends
  return level;
}();

}  // namespace

// Reads from the inside out: the outgoing call's functions, then the answering ones, then the line
// level. The last two are held by pointer, to constants that live as long as the program.
constinit const LineKindOps kModemLine = WithLineLevel(
    TakingCalls(
        LineKindOf<ModemCall, modem_call_init, modem_call_step, modem_call_result, modem_call_release>("modem"),
        &kModemAnswer),
    &kModemLevel);

// Matches exactly, in lower case; on failure *flow keeps its value.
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

// Takes one item per turn: in "v29,v27" the comma at 3 gives "v29", start becomes 4, and the rest,
// "v27", ends the loop. An empty text or a trailing comma gives an empty item, which fails.
// *modulations is written only on success.
bool ParseModemModulations(const std::string& text, int* modulations, std::string* bad) {
  int mask = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    int one = item == "v17" ? T30_SUPPORT_V17 : item == "v29" ? T30_SUPPORT_V29
              : item == "v27ter" || item == "v27" ? T30_SUPPORT_V27TER : 0;
    // The second test finds repeats by their bit, so "v27ter,v27" fails too, with "v27" as the bad
    // item.
    if (!one || (mask & one)) {
      *bad = item;
      return false;
    }
    mask |= one;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *modulations = mask;
  return true;
}

std::string ModemModulationsName(int modulations) {
  if (!modulations) modulations = T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER;
  std::string text;
  if (modulations & T30_SUPPORT_V17) text += ", V.17";
  if (modulations & T30_SUPPORT_V29) text += ", V.29";
  if (modulations & T30_SUPPORT_V27TER) text += ", V.27ter";
  // Each name was added with a leading comma and space, so the first two characters go. "none" is
  // left for a mask with none of the three bits.
  return text.empty() ? "none" : text.substr(2);
}

bool modem_line_lock(modem::ModemLock* lock, const ModemSettings& settings, std::string* error) {
  return modem::modem_lock_take(lock, settings.device, settings.lock_dir, error);
}

void modem_line_unlock(modem::ModemLock* lock) { modem::modem_lock_release(lock); }

// Uses a lock and a session of its own and sends a bare AT, without the set-up that session_open
// does for a call. Both are given back on success and on failure once the lock has been taken.
bool modem_check(const ModemSettings& settings, double timeout_seconds, std::string* error) {
  modem::ModemLock lock;
  if (!modem::modem_lock_take(&lock, settings.device, settings.lock_dir, error)) return false;
  modem::Session session;
  session.settings = settings;
  bool ok = modem::serial_open(&session.port, settings.device, settings.speed, settings.flow, error);
  if (ok) {
    session.dce = modem::Dce::Idle;
    session.last_write = modem::Clock::now();
    bool timed_out = false;
    modem::Reply reply = modem::session_command(&session, "AT", timeout_seconds, &timed_out);
    // Only OK counts. Another reply in time, such as ERROR, fails as well, and the error then
    // names that reply instead of a silence.
    ok = !timed_out && reply == modem::Reply::Ok;
    if (!ok)
      *error = timed_out ? "the modem on " + settings.device + " does not answer AT"
                         : "the modem on " + settings.device + " answered " + modem::ReplyName(reply) + " to AT";
  }
  // The port is closed before the lock goes, so that another program cannot take the device while
  // it is still open here.
  modem::session_close(&session);
  modem::modem_lock_release(&lock);
  return ok;
}

}  // namespace tormalin::faxd
