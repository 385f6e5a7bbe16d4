// Both ends of a T.30 line: SpanDSP's fax terminal offering what every
// line offers (faxd/t30/local_offer.h): ECM, every modem family, and the
// fine resolutions unless told otherwise.
//
// The line carries T.30 one of two ways (faxd::T30Medium): as audio, each
// end a fax terminal whose modems modulate and demodulate every sample, or
// as T.38 packets, each end a T.38 terminal, the way a fax crosses an IP
// network. Packets are paced at the modem's bit rate, so line time and
// the session are the same; only the signal processing is left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct fax_state_s;
struct t38_terminal_state_s;

namespace tormalin::t30 {

// calling: the sender's mode (else the answering machine's); ident: the
// station identifier it presents. Null when SpanDSP could not set it up.
fax_state_s* terminal_open(bool calling, const std::string& ident, bool fine);

// One direction of the packet line: what a T.38 terminal sent during a
// step, held until the call hands it to the other end after the step, so
// no terminal is entered again from inside its own sending.
struct PacketWire {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint16_t> lengths;
  std::uint16_t sequence = 0;  // of the next packet delivered: the far end numbers from its first
};

// The T.38 form of terminal_open: what the terminal sends goes onto `out`.
t38_terminal_state_s* t38_terminal_open(bool calling, const std::string& ident, bool fine, PacketWire* out);
// Hands what is on the wire to `to`, in order, and empties it; with no
// terminal at that end (nobody answered, or it hung up) the packets are lost.
void packet_wire_deliver(PacketWire* wire, t38_terminal_state_s* to);

}  // namespace tormalin::t30
