// UDPTL, the packet layer that carries T.38's IFP packets over UDP (T.38
// Annex D-style transport): each datagram holds a 16-bit sequence number,
// the primary IFP packet and an error-recovery field, either redundancy (the
// previous IFP packets again, newest first) or forward error correction.
// Every field is in ASN.1 aligned PER: an "open type" is a length
// determinant (one octet below 128, two octets 10xxxxxx xxxxxxxx below
// 16384) followed by the octets.
//
// A packet from the network is checked field by field against its length
// before anything is read; a packet that does not decode exactly (a length
// past its end, a zero-length IFP, the fragmented length form, which no IFP
// within a datagram needs, more than 32 secondaries, bytes left over) is
// dropped and counted, never half-used.
//
// Receiving: IFP packets reach the handler in sequence order with their own
// sequence numbers, which is what SpanDSP's t38_core_rx_ifp_packet wants. A
// gap is filled from the redundancy of the packet that reveals it, oldest
// first; what the redundancy lacks is counted lost (T.38 copes with the
// gap by its own sequence check). A packet older than the last delivered
// (late after a reordering whose content was already recovered, or a
// duplicate) is dropped and counted; one far off either way is taken as
// the far end having started a new sequence. FEC is
// decoded and checked, and its primary delivered, but recovery uses only
// redundancy, the mode this system offers.
//
// Sending: each IFP packet goes out with the next sequence number and as
// many of the previous packets as the settings ask for and the far end's
// largest datagram allows (the oldest left out first).
//
// State record in SpanDSP's shape: udptl_init with its settings and the
// receive handler, udptl_rx_packet and udptl_build_packet the steps that
// feed it, udptl_release. Not thread-safe: one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tormalin::faxd::sip {

// T.38's error-correction choice, as in T38FaxUdpEC.
enum class UdptlErrorCorrection { None, Redundancy, Fec };

struct UdptlSettings {
  // The far end's T38FaxMaxDatagram: no packet we build is longer.
  std::size_t max_datagram = 400;
  // Previous IFP packets repeated in each packet (0..UdptlMaxRedundancy).
  unsigned redundancy = 3;
  UdptlErrorCorrection error_correction = UdptlErrorCorrection::Redundancy;
  std::uint16_t first_seq = 0;  // the sequence number of the first packet sent
};

inline constexpr unsigned UdptlMaxRedundancy = 16;
// Secondaries (or FEC entries) a packet may carry before it counts as malformed.
inline constexpr unsigned UdptlMaxSecondaries = 32;
// A sequence number further than this from the expected one, ahead or
// behind, starts a new sequence (the far end restarted its numbering);
// nearer, it is a gap ahead or a late packet behind.
inline constexpr unsigned UdptlResyncDistance = 1024;

// `seq` is the IFP packet's own sequence number.
using UdptlIfpHandler = void (*)(void* user, const std::uint8_t* ifp, std::size_t length, std::uint16_t seq);

struct UdptlStats {
  std::uint64_t packets_received = 0;  // well-formed packets
  std::uint64_t malformed = 0;         // dropped by the checks
  std::uint64_t delivered = 0;         // IFP packets handed on, recovered ones included
  std::uint64_t recovered = 0;         // taken from redundancy
  std::uint64_t lost = 0;              // gaps redundancy could not fill
  std::uint64_t late = 0;              // older than what was delivered: dropped
  std::uint64_t resynced = 0;          // new sequences taken up
  std::uint64_t packets_sent = 0;
};

// One packet as decoded; the spans point into the datagram.
struct UdptlSpan {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};
struct UdptlPacket {
  std::uint16_t seq = 0;
  UdptlSpan primary;
  bool fec = false;
  std::vector<UdptlSpan> secondaries;  // redundancy: seq-1, seq-2, ... (newest first)
  unsigned fec_packets = 0;            // FEC: how many packets each entry covers
  std::vector<UdptlSpan> fec_entries;
};

// False when the datagram is not exactly one well-formed packet.
bool udptl_decode(const std::uint8_t* datagram, std::size_t length, UdptlPacket* packet);

struct udptl_state_s;
using udptl_state_t = udptl_state_s;

udptl_state_t* udptl_init(const UdptlSettings& settings, UdptlIfpHandler rx_handler, void* rx_user);
// One datagram from the network. Returns the IFP packets handed to the
// handler, or -1 when the datagram was malformed (and dropped).
int udptl_rx_packet(udptl_state_t* s, const std::uint8_t* datagram, std::size_t length);
// Wraps one IFP packet for sending. Returns the datagram's length, or -1
// when the IFP packet is empty or does not fit in max_datagram on its own
// (the packet is then not sent and takes no sequence number).
int udptl_build_packet(udptl_state_t* s, const std::uint8_t* ifp, std::size_t length, std::uint8_t* out,
                       std::size_t capacity);
const UdptlStats& udptl_stats(const udptl_state_t* s);
void udptl_release(udptl_state_t* s);

// T.38's session parameters as SDP carries them (a=T38Fax...).
struct T38Parameters {
  int version = 0;               // T38FaxVersion
  int max_bit_rate = 14400;      // T38MaxBitRate
  bool transferred_tcf = true;   // T38FaxRateManagement: transferredTCF (else localTCF)
  int max_buffer = 2000;         // T38FaxMaxBuffer
  int max_datagram = 400;        // T38FaxMaxDatagram
  UdptlErrorCorrection error_correction = UdptlErrorCorrection::Redundancy;  // T38FaxUdpEC
  bool fill_bit_removal = false; // T38FaxFillBitRemoval
  bool mmr = false;              // T38FaxTranscodingMMR
  bool jbig = false;             // T38FaxTranscodingJBIG
};

// The attribute lines of an m=image section, each "a=NAME[:VALUE]\r\n".
std::string t38_sdp_attributes(const T38Parameters& parameters);
// Applies one attribute (name and value as in "a=NAME:VALUE"; value null
// or empty for a flag). Unknown names are ignored (true); a known name
// with a value out of range or not a number is refused (false) and leaves
// the parameters as they were.
bool t38_sdp_apply(T38Parameters* parameters, const char* name, const char* value);
// What we use towards a far end that offered `offered`, given what we
// support: the lower version and bit rate, the smaller sizes, its error
// correction when we have it (FEC falls back to redundancy, which every
// receiver decodes as plain packets with spare secondaries).
T38Parameters t38_answer(const T38Parameters& ours, const T38Parameters& offered);

}  // namespace tormalin::faxd::sip
