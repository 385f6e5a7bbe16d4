/*
 * Packs and unpacks UDPTL datagrams, and carries T.38's parameters to and from SDP attributes. An
 * arriving datagram is decoded into spans that point into it, compared with the expected sequence
 * number, and handed to the handler before udptl_rx_packet returns. A packet to send is framed
 * with copies of earlier ones from the history, then saved there itself. Apart from the counters,
 * the two directions use separate fields of one state record; the SDP functions keep no state.
 */
#include "faxd/sip/udptl.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace tormalin::faxd::sip {

struct udptl_state_s {
  UdptlSettings settings;
  UdptlIfpHandler rx_handler = nullptr;
  void* rx_user = nullptr;
  UdptlStats stats;
  // Until the first packet sets this, rx_expected means nothing: a stream may begin at whatever
  // number.
  bool rx_started = false;
  std::uint16_t rx_expected = 0;  // the sequence number after the last delivered
  std::uint16_t tx_seq = 0;
  // The last IFP packets sent, for redundancy: history[(tx_seq - 1 - i) % size] is seq tx_seq-1-i.
  std::array<std::vector<std::uint8_t>, UdptlMaxRedundancy> history;
  // Grows to UdptlMaxRedundancy and stays there; it keeps the builder from repeating slots not yet
  // filled.
  unsigned history_count = 0;
};

namespace {

// Reads a length determinant at *pos; false past the end or for the
// fragmented form.
bool ReadLength(const std::uint8_t* buf, std::size_t len, std::size_t* pos, std::size_t* value) {
  if (*pos >= len) return false;
  std::uint8_t first = buf[(*pos)++];
  // One octet 0x05 is 5; the two octets 0x81 0x2C are (1 << 8) | 0x2C = 300. *pos moves as octets
  // are read, even when the result is false, so callers give up on the packet then.
  if ((first & 0x80) == 0) {
    *value = first;
    return true;
  }
  if ((first & 0xC0) == 0xC0) return false;
  if (*pos >= len) return false;
  *value = (static_cast<std::size_t>(first & 0x3F) << 8) | buf[(*pos)++];
  return true;
}

bool ReadOpenType(const std::uint8_t* buf, std::size_t len, std::size_t* pos, UdptlSpan* span) {
  std::size_t n = 0;
  if (!ReadLength(buf, len, pos, &n)) return false;
  // Comparing with what is left cannot wrap, since *pos is at most len here.
  if (n > len - *pos) return false;
  span->data = buf + *pos;
  span->length = n;
  *pos += n;
  return true;
}

// Has to agree with WriteLength: udptl_build_packet checks the size with this one before it writes
// with the other.
std::size_t LengthSize(std::size_t n) { return n < 128 ? 1 : 2; }

// n < 16384 (checked by the callers).
std::uint8_t* WriteLength(std::uint8_t* out, std::size_t n) {
  if (n < 128) {
    *out++ = static_cast<std::uint8_t>(n);
  } else {
    *out++ = static_cast<std::uint8_t>(0x80 | (n >> 8));
    *out++ = static_cast<std::uint8_t>(n & 0xFF);
  }
  return out;
}

std::uint8_t* WriteOpenType(std::uint8_t* out, const std::uint8_t* data, std::size_t n) {
  out = WriteLength(out, n);
  std::memcpy(out, data, n);
  return out + n;
}

void Deliver(udptl_state_t* s, const UdptlSpan& ifp, std::uint16_t seq) {
  ++s->stats.delivered;
  if (s->rx_handler) s->rx_handler(s->rx_user, ifp.data, ifp.length, seq);
}

}  // namespace

bool udptl_decode(const std::uint8_t* buf, std::size_t len, UdptlPacket* packet) {
  *packet = UdptlPacket{};
  if (!buf || len < 2) return false;
  std::size_t pos = 0;
  packet->seq = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
  pos = 2;
  if (!ReadOpenType(buf, len, &pos, &packet->primary) || packet->primary.length == 0) return false;
  if (pos >= len) return false;  // the error-recovery field is not optional
  // The top bit is the choice: 0x00 means secondary packets, 0x80 error correction entries, and
  // other values are refused.
  std::uint8_t choice = buf[pos++];
  if (choice & 0x7F) return false;  // the padding bits after the choice are zero
  if ((choice & 0x80) == 0) {
    std::size_t count = 0;
    if (!ReadLength(buf, len, &pos, &count) || count > UdptlMaxSecondaries) return false;
    for (std::size_t i = 0; i < count; ++i) {
      UdptlSpan secondary;
      if (!ReadOpenType(buf, len, &pos, &secondary) || secondary.length == 0) return false;
      packet->secondaries.push_back(secondary);
    }
  } else {
    packet->fec = true;
    // fec-npackets: an unconstrained INTEGER, in practice one octet.
    std::size_t octets = 0;
    // The check against len - pos covers the reads in the loop below, which has none of its own.
    // Two octets 0x01 0x02 give 258.
    if (!ReadLength(buf, len, &pos, &octets) || octets < 1 || octets > 2 || octets > len - pos) return false;
    unsigned npackets = 0;
    for (std::size_t i = 0; i < octets; ++i) npackets = (npackets << 8) | buf[pos++];
    packet->fec_packets = npackets;
    std::size_t count = 0;
    if (!ReadLength(buf, len, &pos, &count) || count > UdptlMaxSecondaries) return false;
    for (std::size_t i = 0; i < count; ++i) {
      UdptlSpan entry;
      if (!ReadOpenType(buf, len, &pos, &entry)) return false;
      packet->fec_entries.push_back(entry);
    }
  }
  return pos == len;
}

udptl_state_t* udptl_init(const UdptlSettings& settings, UdptlIfpHandler rx_handler, void* rx_user) {
  auto* s = new udptl_state_t;
  s->settings = settings;
  // The history has UdptlMaxRedundancy slots, so there is nothing further back to repeat.
  s->settings.redundancy = std::min(settings.redundancy, UdptlMaxRedundancy);
  if (settings.error_correction != UdptlErrorCorrection::Redundancy) s->settings.redundancy = 0;
  s->rx_handler = rx_handler;
  s->rx_user = rx_user;
  s->tx_seq = settings.first_seq;
  return s;
}

int udptl_rx_packet(udptl_state_t* s, const std::uint8_t* datagram, std::size_t length) {
  UdptlPacket packet;
  if (!udptl_decode(datagram, length, &packet)) {
    ++s->stats.malformed;
    return -1;
  }
  ++s->stats.packets_received;
  const std::uint16_t seq = packet.seq;
  int delivered = 0;
  // The first packet has nothing before it to compare with, so its secondaries are ignored and
  // only its primary is delivered.
  if (!s->rx_started) {
    s->rx_started = true;
  } else {
    // The 16-bit subtraction keeps this right across the wrap: with 65535 expected and 1 arriving,
    // ahead is 2. With 10 expected and 8 arriving, ahead is 65534 and behind is 2, a late packet.
    std::uint16_t ahead = static_cast<std::uint16_t>(seq - s->rx_expected);
    std::uint16_t behind = static_cast<std::uint16_t>(s->rx_expected - seq);
    if ((ahead < 0x8000 && ahead > UdptlResyncDistance) || (ahead >= 0x8000 && behind > UdptlResyncDistance)) {
      ++s->stats.resynced;
    } else if (ahead >= 0x8000) {
      ++s->stats.late;
      return 0;
    } else if (ahead > 0) {
      // seq - 1 - i is in secondaries[i]; fill the gap oldest first.
      std::size_t have = std::min<std::size_t>(ahead, packet.secondaries.size());
      // With 15 expected, 20 arriving and three secondaries, ahead is 5: 15 and 16 are lost, then
      // 17, 18 and 19 are delivered before 20. An FEC packet has no secondaries, so its whole gap
      // is lost.
      s->stats.lost += ahead - have;
      for (std::size_t i = have; i-- > 0;) {
        Deliver(s, packet.secondaries[i], static_cast<std::uint16_t>(seq - 1 - i));
        ++s->stats.recovered;
        ++delivered;
      }
    }
  }
  Deliver(s, packet.primary, seq);
  // Set after the handler has run, so the handler must not feed this state another packet.
  s->rx_expected = static_cast<std::uint16_t>(seq + 1);
  return delivered + 1;
}

int udptl_build_packet(udptl_state_t* s, const std::uint8_t* ifp, std::size_t length, std::uint8_t* out,
                       std::size_t capacity) {
  const std::size_t limit = std::min(capacity, s->settings.max_datagram);
  if (!ifp || length == 0 || length >= 16384) return -1;
  // Sequence number, the IFP packet's length and octets, the choice octet and the count, which
  // needs one octet since it is at most 16. An IFP packet of 100 octets makes 2 + 1 + 100 + 1 + 1
  // = 105.
  std::size_t size = 2 + LengthSize(length) + length + 1 + 1;
  // Nothing has been written or counted yet, so a refused packet leaves the state as it was.
  if (size > limit) return -1;
  // As many previous packets as fit, newest first.
  unsigned secondaries = 0;
  unsigned wanted = std::min(s->settings.redundancy, s->history_count);
  // With a limit of 400, a new packet and earlier ones of 100 octets each, 105 grows to 206 and
  // 307; a third would make 408, so two go out.
  for (; secondaries < wanted; ++secondaries) {
    // The index stays right when tx_seq wraps to 0 because UdptlMaxRedundancy divides 65536: 0 -
    // 1u and 65535 both fall in slot 15. A size that is not a power of two would break this.
    const auto& previous = s->history[(s->tx_seq - 1u - secondaries) % UdptlMaxRedundancy];
    std::size_t more = LengthSize(previous.size()) + previous.size();
    if (size + more > limit) break;
    size += more;
  }
  std::uint8_t* p = out;
  *p++ = static_cast<std::uint8_t>(s->tx_seq >> 8);
  *p++ = static_cast<std::uint8_t>(s->tx_seq & 0xFF);
  p = WriteOpenType(p, ifp, length);
  *p++ = 0x00;  // error recovery: secondary IFP packets
  p = WriteLength(p, secondaries);
  for (unsigned i = 0; i < secondaries; ++i) {
    const auto& previous = s->history[(s->tx_seq - 1u - i) % UdptlMaxRedundancy];
    p = WriteOpenType(p, previous.data(), previous.size());
  }
  // Saved only after the secondaries are written: this slot may hold the packet 16 back, which is
  // the oldest secondary at full redundancy.
  s->history[s->tx_seq % UdptlMaxRedundancy].assign(ifp, ifp + length);
  s->history_count = std::min(s->history_count + 1, UdptlMaxRedundancy);
  ++s->tx_seq;
  ++s->stats.packets_sent;
  return static_cast<int>(p - out);
}

const UdptlStats& udptl_stats(const udptl_state_t* s) { return s->stats; }

void udptl_release(udptl_state_t* s) { delete s; }

// ---- SDP ----

namespace {

const char* EcName(UdptlErrorCorrection ec) {
  switch (ec) {
    case UdptlErrorCorrection::None: return "t38UDPNoEC";
    case UdptlErrorCorrection::Redundancy: return "t38UDPRedundancy";
    case UdptlErrorCorrection::Fec: return "t38UDPFEC";
  }
  return "t38UDPRedundancy";
}

// A decimal number in [low, high], nothing else.
bool ParseNumber(const char* text, long low, long high, int* value) {
  if (!text || !*text) return false;
  for (const char* c = text; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  // At most nine digits, so strtol cannot overflow even where long has 32 bits.
  if (std::strlen(text) > 9) return false;
  long n = std::strtol(text, nullptr, 10);
  if (n < low || n > high) return false;
  *value = static_cast<int>(n);
  return true;
}

bool NameIs(const char* name, const char* wanted) { return strcasecmp(name, wanted) == 0; }

// A flag attribute is set when it stands alone or says 1; 0 clears it.
bool ParseFlag(const char* value, bool* flag) {
  if (!value || !*value || std::strcmp(value, "1") == 0) {
    *flag = true;
    return true;
  }
  if (std::strcmp(value, "0") == 0) {
    *flag = false;
    return true;
  }
  return false;
}

}  // namespace

std::string t38_sdp_attributes(const T38Parameters& p) {
  std::string a;
  a += "a=T38FaxVersion:" + std::to_string(p.version) + "\r\n";
  a += "a=T38MaxBitRate:" + std::to_string(p.max_bit_rate) + "\r\n";
  if (p.fill_bit_removal) a += "a=T38FaxFillBitRemoval\r\n";
  if (p.mmr) a += "a=T38FaxTranscodingMMR\r\n";
  if (p.jbig) a += "a=T38FaxTranscodingJBIG\r\n";
  a += std::string("a=T38FaxRateManagement:") + (p.transferred_tcf ? "transferredTCF" : "localTCF") + "\r\n";
  a += "a=T38FaxMaxBuffer:" + std::to_string(p.max_buffer) + "\r\n";
  a += "a=T38FaxMaxDatagram:" + std::to_string(p.max_datagram) + "\r\n";
  a += std::string("a=T38FaxUdpEC:") + EcName(p.error_correction) + "\r\n";
  return a;
}

bool t38_sdp_apply(T38Parameters* p, const char* name, const char* value) {
  if (!name) return false;
  // Changes go to a copy, so a refused value leaves *p alone. Attributes not seen keep what the
  // caller had there, which is why sdp_read starts from fresh defaults for each image line.
  T38Parameters t = *p;
  bool ok = true;
  if (NameIs(name, "T38FaxVersion")) {
    ok = ParseNumber(value, 0, 3, &t.version);
  } else if (NameIs(name, "T38MaxBitRate")) {
    ok = ParseNumber(value, 300, 33600, &t.max_bit_rate);
  } else if (NameIs(name, "T38FaxRateManagement")) {
    if (value && strcasecmp(value, "transferredTCF") == 0) t.transferred_tcf = true;
    else if (value && strcasecmp(value, "localTCF") == 0) t.transferred_tcf = false;
    else ok = false;
  } else if (NameIs(name, "T38FaxMaxBuffer")) {
    ok = ParseNumber(value, 1, 1 << 20, &t.max_buffer);
  } else if (NameIs(name, "T38FaxMaxDatagram") || NameIs(name, "T38MaxDatagram")) {
    // Smaller than a few IFP packets cannot carry a page; larger than a
    // datagram cannot be.
    ok = ParseNumber(value, 64, 65000, &t.max_datagram);
  } else if (NameIs(name, "T38FaxUdpEC")) {
    if (value && strcasecmp(value, "t38UDPRedundancy") == 0) t.error_correction = UdptlErrorCorrection::Redundancy;
    else if (value && strcasecmp(value, "t38UDPFEC") == 0) t.error_correction = UdptlErrorCorrection::Fec;
    else if (value && strcasecmp(value, "t38UDPNoEC") == 0) t.error_correction = UdptlErrorCorrection::None;
    else ok = false;
  } else if (NameIs(name, "T38FaxFillBitRemoval")) {
    ok = ParseFlag(value, &t.fill_bit_removal);
  } else if (NameIs(name, "T38FaxTranscodingMMR")) {
    ok = ParseFlag(value, &t.mmr);
  } else if (NameIs(name, "T38FaxTranscodingJBIG")) {
    ok = ParseFlag(value, &t.jbig);
  }
  if (ok) *p = t;
  return ok;
}

// Numbers take the smaller side (14400 against 33600 gives 14400) and the optional features need
// both sides; the way TCF is handled follows the offer alone.
T38Parameters t38_answer(const T38Parameters& ours, const T38Parameters& offered) {
  T38Parameters a = ours;
  a.version = std::min(ours.version, offered.version);
  a.max_bit_rate = std::min(ours.max_bit_rate, offered.max_bit_rate);
  a.transferred_tcf = offered.transferred_tcf;
  a.max_buffer = std::min(ours.max_buffer, offered.max_buffer);
  a.max_datagram = std::min(ours.max_datagram, offered.max_datagram);
  a.error_correction = offered.error_correction == UdptlErrorCorrection::None ? UdptlErrorCorrection::None
                                                                              : UdptlErrorCorrection::Redundancy;
  a.fill_bit_removal = ours.fill_bit_removal && offered.fill_bit_removal;
  a.mmr = ours.mmr && offered.mmr;
  a.jbig = ours.jbig && offered.jbig;
  return a;
}

}  // namespace tormalin::faxd::sip
