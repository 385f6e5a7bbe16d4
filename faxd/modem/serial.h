// The serial device a modem hangs on: raw bytes at a fixed speed, no echo,
// no line editing, non-blocking. Flow control is the tty driver's: RTS/CTS
// in hardware, or XON/XOFF from the modem honoured on what we send (only
// while we send: what the modem sends us is binary and may hold DC1/DC3).
// A write that the driver does not take is flow control: the caller keeps
// the bytes and offers them again once the port is writable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tormalin::faxd {

enum class ModemFlow { Rts, Xon, None };

namespace modem {

struct SerialPort {
  int fd = -1;
  std::string device;
  ModemFlow flow = ModemFlow::Rts;
  unsigned speed = 115200;
  bool xon_active = false;  // IXON set at present
};

// false, with *error naming the device, when it cannot be opened or set up.
bool serial_open(SerialPort* port, const std::string& device, unsigned speed, ModemFlow flow, std::string* error);
void serial_close(SerialPort* port);
// True for the speeds the port can be set to.
bool serial_speed_supported(unsigned speed);
// XON/XOFF on our output, for the flow "xon" only; a no-op otherwise.
void serial_honour_xoff(SerialPort* port, bool on);
// Bytes read, 0 when none are waiting, -1 when the device failed (unplugged).
long serial_read(SerialPort* port, std::uint8_t* buffer, std::size_t capacity);
// Bytes the driver took, 0 when it took none (flow control or a full
// buffer), -1 when the device failed.
long serial_write(SerialPort* port, const std::uint8_t* data, std::size_t len);
// Waits up to timeout_ms for input (and, with want_write, for room to
// write). Returns false on a device error, and on a hang-up: the port is
// opened with CLOCAL, so the driver hangs it up only when the device went
// away (a USB modem unplugged, the pty's other side closed); reads then
// give nothing for ever.
bool serial_wait(SerialPort* port, bool want_write, int timeout_ms, bool* readable, bool* writable);
// Throws away what the driver has not sent yet.
void serial_discard_output(SerialPort* port);
// Drops DTR for a moment (speed 0), which hangs a modem up.
void serial_drop_dtr(SerialPort* port);

}  // namespace modem
}  // namespace tormalin::faxd
