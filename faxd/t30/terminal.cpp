/*
 * Opens SpanDSP terminals for audio or T.38 with one common offer of capabilities, and carries
 * T.38 packets between two of them in memory. A terminal's packets are queued on its wire as it
 * runs and reach the other end only when the wire is delivered.
 */
#include "faxd/t30/terminal.h"

#include <spandsp.h>

#include "faxd/t30/local_offer.h"

namespace tormalin::t30 {

namespace {

void Offer(t30_state_t* t30, const std::string& ident, bool fine) {
  t30_set_tx_ident(t30, ident.c_str());
  LocalOffer offer;
  offer.fine = fine;
  SetLocalOffer(t30, offer);
}

// `count` asks for redundant copies, for a network that loses packets;
// this line loses none.
int Hold(t38_core_state_t*, void* user, const std::uint8_t* buf, int len, int /*count*/) {
  auto* wire = static_cast<PacketWire*>(user);
  // Lengths are stored in 16 bits, and a packet that would not fit is refused, not cut.
  if (len < 0 || len > 0xFFFF) return -1;
  wire->bytes.insert(wire->bytes.end(), buf, buf + len);
  wire->lengths.push_back(static_cast<std::uint16_t>(len));
  return 0;
}

}  // namespace

fax_state_s* terminal_open(bool calling, const std::string& ident, bool fine) {
  fax_state_t* fax = fax_init(nullptr, calling);
  if (!fax) return nullptr;
  fax_set_transmit_on_idle(fax, true);
  fax_set_tep_mode(fax, false);
  Offer(fax_get_t30_state(fax), ident, fine);
  return fax;
}

t38_terminal_state_s* t38_terminal_open(bool calling, const std::string& ident, bool fine, PacketWire* out) {
  // SpanDSP keeps `out` for the handler, so the wire must outlive the terminal.
  t38_terminal_state_t* t38 = t38_terminal_init(nullptr, calling, Hold, out);
  if (!t38) return nullptr;
  t38_terminal_set_config(t38, 0);  // paced at the modem's rate: line time as on audio
  t38_terminal_set_tep_mode(t38, false);
  Offer(t38_terminal_get_t30_state(t38), ident, fine);
  return t38;
}

void packet_wire_deliver(PacketWire* wire, t38_terminal_state_s* to) {
  std::size_t at = 0;
  // Receiving may make `to` send, so its own output must go to a different wire than the one
  // walked here. With no terminal the packets are dropped and the sequence number stays put.
  for (std::uint16_t len : wire->lengths) {
    if (to)
      t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(to), wire->bytes.data() + at, len, wire->sequence++);
    at += len;
  }
  wire->bytes.clear();
  wire->lengths.clear();
}

}  // namespace tormalin::t30
