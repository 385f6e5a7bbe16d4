// The UDPTL packet layer on known bytes: what goes out, what a stream with
// losses, reordering and duplicates delivers, and what malformed datagrams
// do (nothing, but count).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "faxd/sip/udptl.h"

namespace tormalin::faxd::sip {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One IFP packet as the receiver handed it on. The defaulted equality compares number and bytes,
// so comparing two vectors of these checks order, numbering and content at once.
struct Delivery {
  std::uint16_t seq;
  Bytes ifp;
  bool operator==(const Delivery&) const = default;
};

// `user` must point to a vector of `Delivery`. The bytes are copied here, so the record doesn't
// depend on the receiver's buffer after the callback returns.
void Collect(void* user, const std::uint8_t* ifp, std::size_t length, std::uint16_t seq) {
  static_cast<std::vector<Delivery>*>(user)->push_back({seq, Bytes(ifp, ifp + length)});
}

// `got` has to stay declared before `s`: members are initialised in that order, and `udptl_init`
// is given its address. The destructor body releases the state while the vector still exists.
struct Receiver {
  std::vector<Delivery> got;
  udptl_state_t* s = udptl_init(UdptlSettings{}, &Collect, &got);
  ~Receiver() { udptl_release(s); }
  // Passes on the receiver's return value: the tests below expect 1 when one packet is newly
  // delivered and -1 when the datagram is malformed.
  int Feed(const Bytes& datagram) { return udptl_rx_packet(s, datagram.data(), datagram.size()); }
};

// The datagrams a sender makes for IFP packets {1}, {2, 2}, {3}, ... in turn.
std::vector<Bytes> SendStream(unsigned count, unsigned redundancy, std::uint16_t first_seq = 0) {
  UdptlSettings settings;
  settings.redundancy = redundancy;
  settings.first_seq = first_seq;
  // No callback is given, because this state only builds datagrams and receives none.
  udptl_state_t* s = udptl_init(settings, nullptr, nullptr);
  std::vector<Bytes> out;
  for (unsigned i = 0; i < count; ++i) {
    // Lengths alternate between 1 and 2 and the value is i + 1, so a mixed-up length or packet
    // shows in the bytes.
    Bytes ifp(i % 2 ? 2 : 1, static_cast<std::uint8_t>(i + 1));
    Bytes datagram(512);
    int n = udptl_build_packet(s, ifp.data(), ifp.size(), datagram.data(), datagram.size());
    EXPECT_GT(n, 0);
    // A refused packet gives -1, which becomes an empty datagram here instead of a huge size.
    datagram.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    out.push_back(datagram);
  }
  udptl_release(s);
  return out;
}

// Must build the same bytes as the loop in `SendStream`, since the expected deliveries are made
// from it.
Bytes IfpOf(unsigned i) { return Bytes(i % 2 ? 2 : 1, static_cast<std::uint8_t>(i + 1)); }

TEST(UdptlSend, PacketsCarryTheirPredecessorsNewestFirst) {
  auto stream = SendStream(4, 2);
  ASSERT_EQ(stream.size(), 4u);
  // seq, primary (length, bytes), redundancy choice, count, secondaries.
  EXPECT_EQ(stream[0], (Bytes{0x00, 0x00, 0x01, 0x01, 0x00, 0x00}));
  // Read in order: number 1, length 2, bytes 02 02, choice 0 for redundancy, one secondary, then
  // its length 1 and byte 01, which is packet 0.
  EXPECT_EQ(stream[1], (Bytes{0x00, 0x01, 0x02, 0x02, 0x02, 0x00, 0x01, 0x01, 0x01}));
  EXPECT_EQ(stream[2], (Bytes{0x00, 0x02, 0x01, 0x03, 0x00, 0x02, 0x02, 0x02, 0x02, 0x01, 0x01}));
  // Three packets came before this one, but the redundancy of 2 keeps only {3} and {2, 2}; packet
  // 0 has dropped out.
  EXPECT_EQ(stream[3], (Bytes{0x00, 0x03, 0x02, 0x04, 0x04, 0x00, 0x02, 0x01, 0x03, 0x02, 0x02, 0x02}));
}

TEST(UdptlSend, LongPacketsTakeTheTwoOctetLengthAndRedundancyYieldsToTheDatagramLimit) {
  UdptlSettings settings;
  settings.redundancy = 3;
  // The parts are sequence number, primary length, primary, choice with count, secondary length
  // and secondary: 408 bytes in all.
  settings.max_datagram = 2 + 2 + 200 + 2 + 2 + 200;  // room for one 200-byte secondary, not two
  udptl_state_t* s = udptl_init(settings, nullptr, nullptr);
  Bytes ifp(200, 0xAB), out(2000);
  ASSERT_EQ(udptl_build_packet(s, ifp.data(), ifp.size(), out.data(), out.size()), 2 + 2 + 200 + 2);
  // A length of 128 or more is written with the top bit set and the rest spread over two octets,
  // so 200 becomes 0x80 0xC8.
  EXPECT_EQ(out[2], 0x80);
  EXPECT_EQ(out[3], 200);
  ASSERT_EQ(udptl_build_packet(s, ifp.data(), ifp.size(), out.data(), out.size()), 2 + 2 + 200 + 2 + 2 + 200);
  // Two predecessors are now available, but carrying both would take 610 bytes, so one is left out
  // to stay within 408.
  int n = udptl_build_packet(s, ifp.data(), ifp.size(), out.data(), out.size());
  ASSERT_GT(n, 0);
  UdptlPacket packet;
  ASSERT_TRUE(udptl_decode(out.data(), static_cast<std::size_t>(n), &packet));
  EXPECT_EQ(packet.seq, 2);
  EXPECT_EQ(packet.secondaries.size(), 1u);
  // An IFP packet that cannot fit alone is refused and takes no number.
  Bytes huge(500, 1);
  // Alone it would need 2 + 2 + 500 + 2 = 506 bytes, over the limit of 408. The output buffer of
  // 2000 is not what stops it.
  EXPECT_EQ(udptl_build_packet(s, huge.data(), huge.size(), out.data(), out.size()), -1);
  EXPECT_EQ(udptl_build_packet(s, huge.data(), 0, out.data(), out.size()), -1);
  n = udptl_build_packet(s, ifp.data(), 1, out.data(), out.size());
  ASSERT_TRUE(udptl_decode(out.data(), static_cast<std::size_t>(n), &packet));
  // Numbers 0 to 2 went to the three long packets, so 3 here shows that neither refusal used one
  // up. The sent count of 4 leaves the refusals out too.
  EXPECT_EQ(packet.seq, 3);
  EXPECT_EQ(udptl_stats(s).packets_sent, 4u);
  udptl_release(s);
}

TEST(UdptlDecode, FecPacketsDecodeAndDeliverTheirPrimary) {
  // seq 5, primary {AA}, FEC: one octet npackets = 3, two entries.
  Bytes fec{0x00, 0x05, 0x01, 0xAA, 0x80, 0x01, 0x03, 0x02, 0x01, 0xBB, 0x02, 0xCC, 0xDD};
  UdptlPacket packet;
  ASSERT_TRUE(udptl_decode(fec.data(), fec.size(), &packet));
  EXPECT_TRUE(packet.fec);
  EXPECT_EQ(packet.seq, 5);
  EXPECT_EQ(packet.fec_packets, 3u);
  ASSERT_EQ(packet.fec_entries.size(), 2u);
  // The second entry is the CC DD at the end of the datagram.
  EXPECT_EQ(packet.fec_entries[1].length, 2u);
  Receiver r;
  // Only the primary is delivered; the FEC entries add nothing to the result. Number 5 is accepted
  // as the start, as nothing came before it.
  EXPECT_EQ(r.Feed(fec), 1);
  EXPECT_EQ(r.got, (std::vector<Delivery>{{5, {0xAA}}}));
}

struct StreamCase {
  const char* name;
  unsigned redundancy;
  std::uint16_t first_seq;
  std::vector<unsigned> arrival;   // indexes into the sent stream, in arrival order
  std::vector<unsigned> delivered; // indexes of IFP packets handed on, in order
  // `recovered` counts packets taken from a later datagram's secondaries, `lost` those that could
  // not be, and `late` datagrams whose own packet had already been handed on.
  std::uint64_t recovered, lost, late;
};

class UdptlStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(UdptlStream, DeliversInOrderAndRecoversFromRedundancy) {
  const StreamCase& c = GetParam();
  // Eight datagrams are made for every row, so `arrival` may use indexes 0 to 7.
  auto stream = SendStream(8, c.redundancy, c.first_seq);
  Receiver r;
  // A late or repeated datagram is not an error, so its return value must still not be negative.
  for (unsigned i : c.arrival) EXPECT_GE(r.Feed(stream[i]), 0) << "packet " << i;
  std::vector<Delivery> expected;
  // The cast wraps as the 16-bit sequence number does: 65534 + 3 becomes 1.
  for (unsigned i : c.delivered) expected.push_back({static_cast<std::uint16_t>(c.first_seq + i), IfpOf(i)});
  EXPECT_EQ(r.got, expected);
  const UdptlStats& st = udptl_stats(r.s);
  EXPECT_EQ(st.recovered, c.recovered);
  EXPECT_EQ(st.lost, c.lost);
  EXPECT_EQ(st.late, c.late);
  EXPECT_EQ(st.malformed, 0u);
}

// With redundancy 3, datagram 4 carries packets 3, 2 and 1, so all three losses are recovered;
// with 2 it carries only 3 and 2, and packet 1 is lost. In `Reordered`, datagram 2 already
// supplies packet 1, so datagram 1 itself then counts as late. A stream first heard at packet 2
// counts nothing as lost or recovered before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdptlStream,
    ::testing::Values(
        StreamCase{"InOrder", 3, 0, {0, 1, 2, 3}, {0, 1, 2, 3}, 0, 0, 0},
        StreamCase{"OneLost", 3, 0, {0, 2, 3}, {0, 1, 2, 3}, 1, 0, 0},
        StreamCase{"ThreeLostInARow", 3, 0, {0, 4, 5}, {0, 1, 2, 3, 4, 5}, 3, 0, 0},
        StreamCase{"MoreLostThanTheRedundancyHolds", 2, 0, {0, 4, 5}, {0, 2, 3, 4, 5}, 2, 1, 0},
        StreamCase{"NoRedundancy", 0, 0, {0, 2, 3}, {0, 2, 3}, 0, 1, 0},
        StreamCase{"Reordered", 3, 0, {0, 2, 1, 3}, {0, 1, 2, 3}, 1, 0, 1},
        StreamCase{"Duplicated", 3, 0, {0, 1, 1, 2, 2}, {0, 1, 2}, 0, 0, 2},
        StreamCase{"FirstPacketsMissing", 3, 0, {2, 3}, {2, 3}, 0, 0, 0},
        StreamCase{"LossAcrossTheWrap", 3, 65534, {0, 3, 4}, {0, 1, 2, 3, 4}, 2, 0, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(UdptlReceive, ASequenceFarBehindIsANewStream) {
  // The numbers run 40000 to 40002, then 7 and 8. The jump to 7 must be taken as a restart and
  // counted once, with 8 following on normally.
  auto first = SendStream(3, 3, 40000), second = SendStream(2, 3, 7);
  Receiver r;
  for (auto& d : first) r.Feed(d);
  for (auto& d : second) r.Feed(d);
  // Stops the test here if packets are missing, as the next lines index up to 4.
  ASSERT_EQ(r.got.size(), 5u);
  EXPECT_EQ(r.got[3].seq, 7);
  EXPECT_EQ(r.got[4].seq, 8);
  EXPECT_EQ(udptl_stats(r.s).resynced, 1u);
}

struct MalformedCase {
  const char* name;
  Bytes datagram;
};

class UdptlMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(UdptlMalformed, IsDroppedAndCountedAndTheStreamGoesOn) {
  Receiver r;
  auto good = SendStream(2, 3);
  ASSERT_EQ(r.Feed(good[0]), 1);
  const Bytes& bad = GetParam().datagram;
  UdptlPacket packet;
  // Decoding is checked on its own first, then through the receiver, which must refuse the same
  // bytes.
  EXPECT_FALSE(udptl_decode(bad.data(), bad.size(), &packet));
  EXPECT_EQ(r.Feed(bad), -1);
  EXPECT_EQ(udptl_stats(r.s).malformed, 1u);
  // All but the two shortest bad datagrams claim number 1, the number of this good one. It must
  // still count as new, so a refused datagram may not move the receiver's expected number on.
  EXPECT_EQ(r.Feed(good[1]), 1);
  EXPECT_EQ(r.got.size(), 2u);
}

// Most rows start from number 1 with the one-octet primary 07 and spoil a single thing after it.
// 0x81 announces a second length octet that isn't there, 0xC1 has both top bits set, which marks a
// fragmented length, and 0x21 claims 33 secondaries. `TrailingOctet` is a complete datagram with
// one octet too many.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdptlMalformed,
    ::testing::Values(MalformedCase{"Empty", {}}, MalformedCase{"OneOctet", {0x00}},
                      MalformedCase{"SequenceOnly", {0x00, 0x01}},
                      MalformedCase{"PrimaryPastTheEnd", {0x00, 0x01, 0x05, 0x01, 0x02}},
                      MalformedCase{"TwoOctetLengthCut", {0x00, 0x01, 0x81}},
                      MalformedCase{"ZeroLengthPrimary", {0x00, 0x01, 0x00, 0x00, 0x00}},
                      MalformedCase{"NoErrorRecoveryField", {0x00, 0x01, 0x01, 0x07}},
                      MalformedCase{"ChoicePaddingSet", {0x00, 0x01, 0x01, 0x07, 0x01, 0x00}},
                      MalformedCase{"SecondaryCountCut", {0x00, 0x01, 0x01, 0x07, 0x00}},
                      MalformedCase{"SecondaryPastTheEnd", {0x00, 0x01, 0x01, 0x07, 0x00, 0x01, 0x03, 0x01}},
                      MalformedCase{"ZeroLengthSecondary", {0x00, 0x01, 0x01, 0x07, 0x00, 0x01, 0x00}},
                      MalformedCase{"TooManySecondaries", {0x00, 0x01, 0x01, 0x07, 0x00, 0x21}},
                      MalformedCase{"FragmentedLength", {0x00, 0x01, 0xC1, 0x07, 0x00, 0x00}},
                      MalformedCase{"TrailingOctet", {0x00, 0x01, 0x01, 0x07, 0x00, 0x00, 0x00}},
                      MalformedCase{"FecWithoutNpackets", {0x00, 0x01, 0x01, 0x07, 0x80, 0x00}},
                      MalformedCase{"FecEntryPastTheEnd", {0x00, 0x01, 0x01, 0x07, 0x80, 0x01, 0x03, 0x01, 0x09}}),
    [](const auto& row) { return std::string(row.param.name); });

// Pins the whole text for default parameters, including the order of the lines and the CRLF after
// the last one.
TEST(T38Sdp, AttributesAreWrittenAsOffered) {
  T38Parameters p;
  EXPECT_EQ(t38_sdp_attributes(p),
            "a=T38FaxVersion:0\r\n"
            "a=T38MaxBitRate:14400\r\n"
            "a=T38FaxRateManagement:transferredTCF\r\n"
            "a=T38FaxMaxBuffer:2000\r\n"
            "a=T38FaxMaxDatagram:400\r\n"
            "a=T38FaxUdpEC:t38UDPRedundancy\r\n");
}

struct ApplyCase {
  const char* name;
  const char* attribute;
  // Null stands for an attribute that came without a value.
  const char* value;
  bool accepted;
  int max_bit_rate, max_datagram;
  UdptlErrorCorrection ec;
  bool transferred_tcf;
};

class T38SdpApply : public ::testing::TestWithParam<ApplyCase> {};

// Each row starts from default parameters and checks all four fields, so a refused value must
// leave the defaults in place and an accepted one may change only its own field.
TEST_P(T38SdpApply, TakesGoodValuesAndRefusesOthersWhole) {
  const ApplyCase& c = GetParam();
  T38Parameters p;
  EXPECT_EQ(t38_sdp_apply(&p, c.attribute, c.value), c.accepted);
  EXPECT_EQ(p.max_bit_rate, c.max_bit_rate);
  EXPECT_EQ(p.max_datagram, c.max_datagram);
  EXPECT_EQ(p.error_correction, c.ec);
  EXPECT_EQ(p.transferred_tcf, c.transferred_tcf);
}

constexpr auto Red = UdptlErrorCorrection::Redundancy;
// `96OO` ends in two letters, so a parser that stopped at 96 would fail the row. The lower-case
// `t38faxratemanagement` shows that names match in any case. An attribute that isn't known, such
// as `ptime`, is accepted but changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, T38SdpApply,
    ::testing::Values(ApplyCase{"BitRate", "T38MaxBitRate", "9600", true, 9600, 400, Red, true},
                      ApplyCase{"BitRateNotANumber", "T38MaxBitRate", "96OO", false, 14400, 400, Red, true},
                      ApplyCase{"BitRateTooHigh", "T38MaxBitRate", "99999999999", false, 14400, 400, Red, true},
                      ApplyCase{"Datagram", "T38FaxMaxDatagram", "272", true, 14400, 272, Red, true},
                      ApplyCase{"DatagramTooSmall", "T38FaxMaxDatagram", "3", false, 14400, 400, Red, true},
                      ApplyCase{"DatagramMissing", "T38FaxMaxDatagram", nullptr, false, 14400, 400, Red, true},
                      ApplyCase{"Fec", "T38FaxUdpEC", "t38UDPFEC", true, 14400, 400, UdptlErrorCorrection::Fec, true},
                      ApplyCase{"EcUnknown", "T38FaxUdpEC", "parity", false, 14400, 400, Red, true},
                      ApplyCase{"LocalTcf", "t38faxratemanagement", "localTCF", true, 14400, 400, Red, false},
                      ApplyCase{"UnknownAttribute", "ptime", "20", true, 14400, 400, Red, true}),
    [](const auto& row) { return std::string(row.param.name); });

// The offer is lower in bit rate and higher in datagram size and version, so the minimum must be
// taken field by field: 9600 from the offer, 400 and 0 from our defaults. Error correction has no
// lesser value; with FEC offered, the answer still says redundancy.
TEST(T38Sdp, TheAnswerTakesTheLesserOfBothSides) {
  T38Parameters ours, offered;
  offered.max_bit_rate = 9600;
  offered.max_datagram = 1400;
  offered.version = 2;
  offered.error_correction = UdptlErrorCorrection::Fec;
  T38Parameters a = t38_answer(ours, offered);
  EXPECT_EQ(a.version, 0);
  EXPECT_EQ(a.max_bit_rate, 9600);
  EXPECT_EQ(a.max_datagram, 400);
  EXPECT_EQ(a.error_correction, UdptlErrorCorrection::Redundancy);
}

}  // namespace
}  // namespace tormalin::faxd::sip
