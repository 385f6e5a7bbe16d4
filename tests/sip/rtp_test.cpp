// The RTP playout buffer: packets out of order within its delay play in
// order, a missing one plays as a gap, late and malformed ones are dropped.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "faxd/sip/rtp.h"

namespace tormalin::faxd::sip {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packet i carries 20 ms of one level, i * 1000, so a played frame tells
// which packet it came from. G.711 keeps the levels apart.
Bytes Packet(unsigned i, std::uint32_t first_ts = 123457) {
  std::vector<std::int16_t> samples(RtpFrameSamples, static_cast<std::int16_t>(1000 * (i + 1)));
  Bytes out(12 + RtpFrameSamples);
  out.resize(rtp_build(RtpPcma, static_cast<std::uint16_t>(500 + i), first_ts + i * RtpFrameSamples, 42,
                       samples.data(), samples.size(), out.data()));
  return out;
}

// What each take played: the packet number, or -1 for a gap.
std::vector<int> Play(RtpPlayout* p, unsigned takes) {
  std::vector<int> played;
  for (unsigned t = 0; t < takes; ++t) {
    std::int16_t frame[RtpFrameSamples];
    if (!rtp_playout_take(p, frame)) {
      played.push_back(-1);
      continue;
    }
    played.push_back((frame[0] + 500) / 1000 - 1);
  }
  return played;
}

struct Case {
  const char* name;
  // Each step: packets put (by number), then one take.
  std::vector<std::vector<unsigned>> steps;
  std::vector<int> played;
  std::uint64_t late, gaps;
};

class RtpPlayoutOrder : public ::testing::TestWithParam<Case> {};

TEST_P(RtpPlayoutOrder, PlaysInTimestampOrderAfterTheDelay) {
  const Case& c = GetParam();
  RtpPlayout p;
  rtp_playout_init(&p, RtpPcma, 3);
  std::vector<int> played;
  for (const auto& step : c.steps) {
    for (unsigned i : step) {
      Bytes b = Packet(i);
      rtp_playout_put(&p, b.data(), b.size());
    }
    auto one = Play(&p, 1);
    played.push_back(one[0]);
  }
  EXPECT_EQ(played, c.played);
  EXPECT_EQ(p.stats.late, c.late);
  EXPECT_EQ(p.stats.gaps, c.gaps);
  EXPECT_EQ(p.stats.malformed, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtpPlayoutOrder,
    ::testing::Values(
        // The first two takes wait out the delay (3 frames).
        Case{"InOrder", {{0}, {1}, {2}, {3}, {4}}, {-1, -1, 0, 1, 2}, 0, 0},
        Case{"SwappedWithinTheDelay", {{1, 0}, {3, 2}, {4}, {5}}, {-1, -1, 0, 1}, 0, 0},
        Case{"Missing", {{0}, {1}, {3}, {4}, {5}}, {-1, -1, 0, 1, -1}, 0, 1},
        Case{"LateAfterItsTime", {{0}, {2}, {3}, {}, {1}, {}}, {-1, -1, 0, -1, 2, 3}, 1, 1},
        Case{"Duplicate", {{0}, {0}, {1}, {2}}, {-1, -1, 0, 1}, 1, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RtpPlayout, AFastFarEndIsCaughtUpByDroppingTheOldest) {
  RtpPlayout p;
  rtp_playout_init(&p, RtpPcma, 2);
  for (unsigned i = 0; i < 10; ++i) {
    Bytes b = Packet(i);
    ASSERT_TRUE(rtp_playout_put(&p, b.data(), b.size()));
  }
  auto played = Play(&p, 2);
  // Ten frames held; at most twice the delay is kept.
  EXPECT_EQ(played, (std::vector<int>{-1, 6}));
  EXPECT_EQ(p.stats.skipped, 6u);
}

// Held up for 200 ms, the line finds ten frames queued and runs its late
// takes back to back: they play every frame, where on-time takes would
// have dropped the surplus of a fast far end.
TEST(RtpPlayout, ABacklogTakenWhileCatchingUpPlaysWhole) {
  RtpPlayout p;
  rtp_playout_init(&p, RtpPcma, 2);
  std::vector<int> played;
  for (unsigned i = 0; i < 10; ++i) {
    Bytes b = Packet(i);
    ASSERT_TRUE(rtp_playout_put(&p, b.data(), b.size()));
  }
  for (unsigned t = 0; t < 11; ++t) {
    std::int16_t frame[RtpFrameSamples];
    played.push_back(rtp_playout_take(&p, frame, true) ? (frame[0] + 500) / 1000 - 1 : -1);
  }
  EXPECT_EQ(played, (std::vector<int>{-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(p.stats.skipped, 0u);
}

// Our play point runs ahead of the far end's stream, as when one end's
// thread was held up and the other played on: every packet from then on
// comes after its time. After twice the delay of them the stream is taken
// afresh, and it plays again instead of the rest of the call being lost.
TEST(RtpPlayout, AStreamThatFellBehindThePlayPointPlaysAgain) {
  RtpPlayout p;
  rtp_playout_init(&p, RtpPcma, 3);
  std::vector<int> played;
  for (unsigned i = 0; i < 10; ++i) {
    Bytes b = Packet(i);
    ASSERT_TRUE(rtp_playout_put(&p, b.data(), b.size()));
    played.push_back(Play(&p, 1)[0]);
  }
  // 300 ms played with nothing arriving: packet 10 is due 13 frames ago.
  Play(&p, 15);
  unsigned dropped = 0;
  for (unsigned i = 10; i < 30; ++i) {
    Bytes b = Packet(i);
    if (!rtp_playout_put(&p, b.data(), b.size())) ++dropped;
    played.push_back(Play(&p, 1)[0]);
  }
  EXPECT_EQ(dropped, 6u);
  EXPECT_EQ(p.stats.late, 6u);
  EXPECT_EQ(p.stats.resynced, 1u);
  // Packet 16 starts the stream again; after the delay it plays in order.
  std::vector<int> tail(played.end() - 12, played.end());
  EXPECT_EQ(tail, (std::vector<int>{16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27}));
}

// A far end that repeats every packet is not a stream gone astray.
TEST(RtpPlayout, DuplicatesAloneNeverRestartTheStream) {
  RtpPlayout p;
  rtp_playout_init(&p, RtpPcma, 1);
  std::vector<int> played;
  for (unsigned i = 0; i < 20; ++i) {
    Bytes b = Packet(i);
    rtp_playout_put(&p, b.data(), b.size());
    rtp_playout_put(&p, b.data(), b.size());
    played.push_back(Play(&p, 1)[0]);
  }
  EXPECT_EQ(p.stats.resynced, 0u);
  EXPECT_EQ(p.stats.late, 20u);
  EXPECT_EQ(played.back(), 19);
}

struct Malformed {
  const char* name;
  Bytes packet;
};

class RtpMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(RtpMalformed, IsDroppedAndCounted) {
  RtpPlayout p;
  rtp_playout_init(&p, RtpPcma, 1);
  const Bytes& b = GetParam().packet;
  EXPECT_FALSE(rtp_playout_put(&p, b.data(), b.size()));
  EXPECT_EQ(p.stats.malformed, 1u);
  EXPECT_FALSE(p.started);
}

Bytes WithHeader(std::uint8_t first, std::uint8_t second, std::size_t payload, std::size_t extra = 0) {
  Bytes b(12 + extra + payload, 0xD5);
  b[0] = first;
  b[1] = second;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtpMalformed,
    ::testing::Values(Malformed{"ShorterThanAHeader", Bytes(11, 0x80)},
                      Malformed{"VersionOne", WithHeader(0x40, RtpPcma, 160)},
                      Malformed{"OtherPayloadType", WithHeader(0x80, RtpPcmu, 160)},
                      Malformed{"CsrcsPastTheEnd", WithHeader(0x8F, RtpPcma, 40)},
                      Malformed{"ExtensionPastTheEnd", WithHeader(0x90, RtpPcma, 2)},
                      Malformed{"PaddingLargerThanThePayload", [] {
                                  Bytes b = WithHeader(0xA0, RtpPcma, 160);
                                  b.back() = 200;
                                  return b;
                                }()},
                      Malformed{"NotWholeTenMilliseconds", WithHeader(0x80, RtpPcma, 100)},
                      Malformed{"MoreThanSixtyMilliseconds", WithHeader(0x80, RtpPcma, 560)},
                      Malformed{"NoPayload", WithHeader(0x80, RtpPcma, 0)}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tormalin::faxd::sip
