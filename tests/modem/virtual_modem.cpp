/*
 * Gives each modem a pseudo-terminal behind a symlink and drives it from a single loop in real
 * time. Between deadlines the loop sleeps in ppoll and serves the programs' bytes, opens and
 * closes; at each 20 ms deadline Tick moves one block of audio between the modems and their far
 * ends. Calls in and silence are asked for through a queue under the mutex, with a pipe to wake
 * the loop, which then carries them out itself. Init comes first, then Run on the caller's thread
 * or Start for a thread of its own, and Release last.
 */
#include "tests/modem/virtual_modem.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "tests/modem/modem_state.h"

namespace tormalin::vmodem {

namespace {

// One block of line time: every connected modem sends, the line or the far
// end answers, every connected modem hears.
void Tick(Modem* m) {
  // Zeroed, so a connected port with neither a far end nor a connected peer hears silence.
  std::int16_t sent[2][kBlock] = {}, heard[2][kBlock] = {};
  for (int i = 0; i < m->port_count; ++i) {
    Port* p = &m->ports[i];
    if (p->state != CallState::Connected) continue;
    int n = t31_tx(p->t31, sent[i], kBlock);
    if (n < kBlock) std::memset(sent[i] + n, 0, (kBlock - n) * sizeof(std::int16_t));
  }
  // A pass of its own: both modems must have sent before either hears, or port 0 would get port
  // 1's block before it was made.
  for (int i = 0; i < m->port_count; ++i) {
    Port* p = &m->ports[i];
    if (p->state != CallState::Connected) continue;
    if (p->far) {
      p->far->Step(sent[i], heard[i], ModemSendsImage(p));
    } else if (p->peer && p->peer->state == CallState::Connected) {
      // A direction is named by its sender: port 0 hears direction 1, port 1 direction 0.
      Line(m, 1 - i, sent[1 - i], heard[i]);
    }
  }
  for (int i = 0; i < m->port_count; ++i) {
    Port* p = &m->ports[i];
    if (p->state == CallState::Connected) t31_rx(p->t31, heard[i], kBlock);
  }
  ++m->now;
  // Line time has moved on, so timers are judged at the block's end. A speed change on the pty
  // wakes no poll, hence the DTR check on each tick. TakeInput retries bytes T.31 had no room for:
  // while p->in holds any, ReadProgram reads nothing more.
  for (int i = 0; i < m->port_count; ++i) {
    Port* p = &m->ports[i];
    WatchDtr(p);
    Timers(p);
    TakeInput(p);
    Flush(p);
  }
}

void DoCommands(Modem* m) {
  std::deque<Command> todo;
  {
    // Taken out in one swap, so the commands run without the mutex and callers can go on queueing
    // meanwhile.
    std::lock_guard<std::mutex> lock(m->mutex);
    todo.swap(m->commands);
  }
  for (const Command& c : todo) {
    Port* p = &m->ports[c.port];
    switch (c.kind) {
      case Command::kCallIn: CallInNow(p, c.far); break;
      case Command::kCallInWhenOpened:
        p->callin_armed = true;
        p->callin_far = c.far;
        p->callin_delay = c.delay;
        // With the port already open, WatchOpens will not see the count go from 0 to 1, so the
        // delay starts here instead.
        if (p->opens > 0) p->callin_at = m->now + Blocks(c.delay);
        break;
      case Command::kSilent:
        if (c.silent) {
          GoSilent(p);
        } else {
          ComeBack(p);
        }
        break;
    }
  }
}

void Queue(Modem* m, const Command& c) {
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    m->commands.push_back(c);
  }
  // Written after the push, so the woken loop finds the command. A failed write loses nothing: Run
  // also empties the queue before each tick.
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(m->wake[1], &byte, 1);
}

// On failure, what was opened so far stays in the Port, and Init hands the whole modem to Release
// to close it.
bool OpenPort(Modem* m, int index, const std::string& path, std::string* error) {
  Port* p = &m->ports[index];
  p->modem = m;
  p->index = index;
  p->tag = index ? 'B' : 'A';
  p->link_path = path;
  p->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p->master < 0 || grantpt(p->master) != 0 || unlockpt(p->master) != 0) {
    *error = std::string("a pseudo-terminal cannot be had: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (ptsname_r(p->master, name, sizeof name) != 0) {
    *error = std::string("ptsname: ") + std::strerror(errno);
    return false;
  }
  p->slave_name = name;
  // The modem holds the slave open itself: the pty keeps its raw settings
  // between programs, and the programs' own opens and closes can be told.
  p->slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p->slave < 0) {
    *error = p->slave_name + ": " + std::strerror(errno);
    return false;
  }
  termios tio{};
  tcgetattr(p->slave, &tio);
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  // The speed must not be B0, which WatchDtr takes for DTR dropped.
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  tcsetattr(p->slave, TCSANOW, &tio);
  fcntl(p->master, F_SETFL, fcntl(p->master, F_GETFL) | O_NONBLOCK);
  // Watched only after the modem's own open of the slave, which would otherwise count as a
  // program's, and before the symlink exists, so that opens through it are counted.
  p->notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (p->notify < 0 || inotify_add_watch(p->notify, name, IN_OPEN | IN_CLOSE) < 0) {
    *error = p->slave_name + ": cannot watch it (" + std::strerror(errno) + ")";
    return false;
  }
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      *error = path + ": exists and is not a symlink";
      return false;
    }
    ::unlink(path.c_str());
  }
  if (symlink(name, path.c_str()) != 0) {
    *error = path + ": cannot make the symlink (" + std::strerror(errno) + ")";
    return false;
  }
  ResetModem(p);
  if (!p->t31) {
    *error = "the T.31 modem could not be set up";
    return false;
  }
  return true;
}

void ClosePort(Port* p) {
  if (p->t31) {
    EndCall(p, "the modem was switched off", false);
    FreeT31(p->t31);
    p->t31 = nullptr;
  }
  if (!p->link_path.empty()) {
    char target[256];
    ssize_t n = readlink(p->link_path.c_str(), target, sizeof target - 1);
    // The link goes only if it still points at this slave; another modem may have taken the path
    // over. readlink adds no terminating zero, hence the explicit length.
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == p->slave_name) ::unlink(p->link_path.c_str());
  }
  for (int* fd : {&p->notify, &p->slave, &p->master})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

}  // namespace

Modem* Init(const Options& options, std::string* error) {
  if (options.path.empty()) {
    *error = "the modem's path (--device) is missing";
    return nullptr;
  }
  for (const auto& r : options.numbers) {
    if (r.far_end.kind == FarEndKind::FaxSend) {
      *error = "number " + r.number + ": fax-send calls in, it cannot be dialled";
      return nullptr;
    }
    if (r.far_end.kind == FarEndKind::Peer && options.pair_path.empty()) {
      *error = "number " + r.number + ": peer needs a pair (--pair)";
      return nullptr;
    }
  }
  auto m = std::make_unique<Modem>();
  m->options = options;
  m->port_count = options.pair_path.empty() ? 1 : 2;
  if (pipe2(m->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string* paths[2] = {&options.path, &options.pair_path};
  for (int i = 0; i < m->port_count; ++i) {
    if (!OpenPort(m.get(), i, *paths[i], error)) {
      // Modem has no destructor that closes descriptors or frees T.31, so deleting it through the
      // unique_ptr would leak them.
      Release(m.release());
      return nullptr;
    }
  }
  if (m->port_count == 2 && options.line_delay_ms > 0) {
    // Eight samples to the millisecond at 8000 a second: a delay of 100 ms makes a ring of 800
    // samples for each direction.
    for (auto& ring : m->delay) ring.assign(static_cast<std::size_t>(options.line_delay_ms * 8), 0);
  }
  if (m->port_count == 2 && options.line_noise_dbm0 < 0) {
    // Different seeds keep the two directions' noise from being the same; fixed ones make it
    // repeat from run to run.
    m->noise[0] = awgn_init_dbm0(nullptr, 1234567, static_cast<float>(options.line_noise_dbm0));
    m->noise[1] = awgn_init_dbm0(nullptr, 7654321, static_cast<float>(options.line_noise_dbm0));
  }
  return m.release();
}

void Run(Modem* m) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(20);
  auto start = Clock::now();
  std::int64_t ticks = 0;
  while (!m->stop.load()) {
    // Counted from start rather than from the last tick, so lateness does not add up: the 50th
    // tick is due at 1000 ms however late the 49th ran.
    const auto due = start + (ticks + 1) * kTick;
    for (;;) {
      auto now = Clock::now();
      if (now >= due || m->stop.load()) break;
      pollfd fds[7];
      int n = 0;
      fds[n++] = {m->wake[0], POLLIN, 0};
      for (int i = 0; i < m->port_count; ++i) {
        Port* p = &m->ports[i];
        fds[n++] = {p->notify, POLLIN, 0};
        short events = 0;
        // Bytes that cannot be taken yet must not be polled for, or ppoll would return at once
        // again and again. They wait in the pty, which in time holds the program back.
        if (WantsInput(p)) events |= POLLIN;
        if (!p->out.empty() && !p->paused_by_program) events |= POLLOUT;
        fds[n++] = {p->master, events, 0};
      }
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
      timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
      if (ppoll(fds, static_cast<nfds_t>(n), &ts, nullptr) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char drain[64];
        while (::read(m->wake[0], drain, sizeof drain) > 0) {
        }
      }
      DoCommands(m);
      for (int i = 0; i < m->port_count; ++i) {
        Port* p = &m->ports[i];
        // Slot 0 is the wake pipe; port 0 has slots 1 and 2, port 1 has 3 and 4. Opens are handled
        // before bytes, because Emit drops output while opens is 0 and a program's first command
        // would lose its answer.
        if (fds[1 + 2 * i].revents & POLLIN) WatchOpens(p);
        short r = fds[2 + 2 * i].revents;
        if (r & POLLIN) ReadProgram(p);
        if (r & POLLOUT) Flush(p);
      }
    }
    if (m->stop.load()) break;
    DoCommands(m);
    Tick(m);
    ++ticks;
    // A machine too busy to keep time: start counting again from now
    // rather than rushing blocks out to catch up.
    if (Clock::now() - (start + ticks * kTick) > std::chrono::milliseconds(500)) {
      std::fprintf(stderr, "virtual modem: fell behind real time, the line clock restarts\n");
      start = Clock::now() - ticks * kTick;
    }
  }
}

bool Start(Modem* m, std::string* error) {
  if (m->started) {
    *error = "the modem runs already";
    return false;
  }
  m->stop = false;
  m->thread = std::thread([m] { Run(m); });
  m->started = true;
  return true;
}

// Only asks the loop to end and returns at once; the byte cuts short a ppoll in progress. Release
// does the joining.
void Stop(Modem* m) {
  m->stop.store(true);
  char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(m->wake[1], &byte, 1);
}

void Release(Modem* m) {
  if (!m) return;
  if (m->started) {
    Stop(m);
    m->thread.join();
  }
  // Also reached from Init with ports half opened or untouched: ClosePort skips a null t31, an
  // empty link path and descriptors of -1.
  for (int i = 0; i < m->port_count; ++i) ClosePort(&m->ports[i]);
  for (auto*& n : m->noise)
    if (n) {
      awgn_free(n);
      n = nullptr;
    }
  for (int fd : m->wake)
    if (fd >= 0) ::close(fd);
  delete m;
}

// true means the call was queued, not that it got through: DoCommands drops CallInNow's result.
bool CallIn(Modem* m, int port, const FarEnd& caller) {
  if (port < 0 || port >= m->port_count) return false;
  if (caller.kind != FarEndKind::FaxSend && caller.kind != FarEndKind::Voice) return false;
  Queue(m, Command{Command::kCallIn, port, caller});
  return true;
}

void CallInWhenOpened(Modem* m, int port, const FarEnd& caller, double delay) {
  if (port < 0 || port >= m->port_count) return;
  Command c{Command::kCallInWhenOpened, port, caller};
  c.delay = delay;
  Queue(m, c);
}

void SetSilent(Modem* m, int port, bool silent) {
  if (port < 0 || port >= m->port_count) return;
  Command c{Command::kSilent, port, FarEnd{}};
  c.silent = silent;
  Queue(m, c);
}

std::vector<CallRecord> Calls(Modem* m) {
  std::lock_guard<std::mutex> lock(m->mutex);
  return m->calls;
}

// count is measured against the whole list, not against new calls: to wait for a second call, pass
// 2. Returns false on timeout.
bool WaitForCalls(Modem* m, std::size_t count, double timeout_seconds) {
  std::unique_lock<std::mutex> lock(m->mutex);
  return m->changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                             [&] { return m->calls.size() >= count; });
}

std::string SlaveName(Modem* m, int port) {
  if (port < 0 || port >= m->port_count) return "";
  return m->ports[port].slave_name;
}

}  // namespace tormalin::vmodem
