/*
 * Opens a tty as a raw, non-blocking byte pipe to a modem and wraps reads, writes, polling and
 * line control around one file descriptor. serial_open fills the SerialPort the other functions
 * work on; an fd of -1 marks it closed, and calls on a closed port then do nothing or report
 * failure. Reads and writes return 0 when nothing could be moved, so serial_wait is where a caller
 * sleeps until the device is ready.
 */
#include "faxd/modem/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tormalin::faxd::modem {

namespace {

// B0 doubles as the mark for an unlisted speed. serial_open must turn it away, since in termios
// that speed means hang up.
speed_t SpeedCode(unsigned speed) {
  switch (speed) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

}  // namespace

bool serial_speed_supported(unsigned speed) { return SpeedCode(speed) != B0; }

bool serial_open(SerialPort* port, const std::string& device, unsigned speed, ModemFlow flow, std::string* error) {
  // Closing first keeps a second open on the same port from leaking the old descriptor, and leaves
  // fd at -1 if a later step fails.
  serial_close(port);
  port->device = device;
  port->flow = flow;
  port->speed = speed;
  port->xon_active = false;
  speed_t code = SpeedCode(speed);
  if (code == B0) {
    *error = device + ": unsupported speed " + std::to_string(speed);
    return false;
  }
  // O_NONBLOCK: opening a tty whose carrier is down must not wait for it.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + device + ": " + std::strerror(errno);
    return false;
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    *error = device + " is not a serial device: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  ::cfmakeraw(&tio);
  // CLOCAL: the modem's carrier line is the call's business, not the tty's.
  // HUPCL: closing the port drops DTR, which hangs the modem up.
  tio.c_cflag |= CLOCAL | CREAD | HUPCL;
  // cfmakeraw leaves CRTSCTS as the tty's previous user had it, so it is cleared here and set
  // again only for Rts.
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  if (flow == ModemFlow::Rts) tio.c_cflag |= CRTSCTS;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With both at zero a read returns 0 at once when nothing waits, so 0 does not mean end of file
  // here.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, code);
  ::cfsetospeed(&tio, code);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    *error = "cannot set up " + device + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  ::tcflush(fd, TCIOFLUSH);
  port->fd = fd;
  return true;
}

void serial_close(SerialPort* port) {
  if (port->fd >= 0) ::close(port->fd);
  port->fd = -1;
  port->xon_active = false;
}

void serial_honour_xoff(SerialPort* port, bool on) {
  if (port->fd < 0 || port->flow != ModemFlow::Xon || port->xon_active == on) return;
  termios tio{};
  if (::tcgetattr(port->fd, &tio) != 0) return;
  if (on) tio.c_iflag |= IXON;
  else tio.c_iflag &= ~static_cast<tcflag_t>(IXON);  // the driver resumes output stopped by an XOFF
  // xon_active follows what the driver accepted: after a failure the next request tries again
  // instead of being skipped as already done.
  if (::tcsetattr(port->fd, TCSANOW, &tio) == 0) port->xon_active = on;
}

long serial_read(SerialPort* port, std::uint8_t* buffer, std::size_t capacity) {
  if (port->fd < 0) return -1;
  for (;;) {
    ssize_t n = ::read(port->fd, buffer, capacity);
    if (n > 0) return n;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

long serial_write(SerialPort* port, const std::uint8_t* data, std::size_t len) {
  if (port->fd < 0) return -1;
  if (len == 0) return 0;
  for (;;) {
    ssize_t n = ::write(port->fd, data, len);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

bool serial_wait(SerialPort* port, bool want_write, int timeout_ms, bool* readable, bool* writable) {
  *readable = *writable = false;
  if (port->fd < 0) return false;
  pollfd p{port->fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
  int n = ::poll(&p, 1, timeout_ms);
  // A signal that cuts the wait short counts as a quiet round, not as a device failure.
  if (n < 0) return errno == EINTR;
  if (n == 0) return true;
  if (p.revents & (POLLNVAL | POLLHUP | POLLERR)) return false;
  *readable = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  *writable = (p.revents & POLLOUT) != 0;
  return true;
}

void serial_discard_output(SerialPort* port) {
  if (port->fd >= 0) ::tcflush(port->fd, TCOFLUSH);
}

void serial_drop_dtr(SerialPort* port) {
  if (port->fd < 0) return;
  termios tio{};
  if (::tcgetattr(port->fd, &tio) != 0) return;
  // tio keeps the working settings for the restore below; the caller is blocked during the pause.
  termios down = tio;
  ::cfsetispeed(&down, B0);
  ::cfsetospeed(&down, B0);
  ::tcsetattr(port->fd, TCSANOW, &down);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::tcsetattr(port->fd, TCSANOW, &tio);
}

}  // namespace tormalin::faxd::modem
