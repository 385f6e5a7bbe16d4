// RTP for G.711 fax audio: packets out (RFC 3550 header, 20 ms of PCMU or
// PCMA each) and a small playout buffer in: packets from the network are put
// in place by their timestamp and taken out 20 ms at a time, after a fixed
// delay, so that jitter and reordering within that delay do not reach the
// fax modems. A frame that has not arrived when it is due is played as a
// gap (the modem's fill-in); a packet that comes after its time is dropped;
// a far end whose clock runs faster than ours is caught up by dropping the
// oldest audio once the buffer holds twice the delay. Packets that keep
// coming after their time (twice the delay's worth in a row) mean the far
// end's clock and ours have parted, as when either end's thread was held
// up and skipped or caught up ticks: play starts afresh from them rather
// than drop the rest of the call.
//
// Time is counted in the buffer's own ticks (one take a tick), not on a
// clock, so that it runs the same paced or unpaced.
//
// Packets are checked against their length: shorter than a header, not
// version 2, CSRCs or an extension past the end, padding larger than the
// payload, another payload type, or a payload that is not a whole number of
// 10 ms up to 60 ms: dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tormalin::faxd::sip {

inline constexpr int RtpPcmu = 0;
inline constexpr int RtpPcma = 8;
inline constexpr int RtpFrameSamples = 160;  // 20 ms at 8000 samples a second

// 20 ms of linear audio in G.711 (payload type PCMU or PCMA) behind an RTP
// header. Returns the packet's length (12 + samples).
std::size_t rtp_build(int payload_type, std::uint16_t seq, std::uint32_t timestamp, std::uint32_t ssrc,
                      const std::int16_t* samples, std::size_t count, std::uint8_t* out);

struct RtpPlayoutStats {
  std::uint64_t packets = 0;    // accepted
  std::uint64_t malformed = 0;  // dropped by the checks
  std::uint64_t late = 0;       // after their time, or duplicates
  std::uint64_t gaps = 0;       // frames played without audio
  std::uint64_t skipped = 0;    // frames dropped to catch up with a fast far end
  std::uint64_t resynced = 0;   // timestamp jumps or runs of late packets taken as a new stream
};

struct RtpPlayout {
  int payload_type = RtpPcmu;
  unsigned delay_frames = 3;
  bool started = false;     // a packet has arrived
  bool playing = false;     // the delay has passed
  std::uint32_t ssrc = 0;
  std::uint32_t origin_ts = 0;  // the stream's first timestamp
  std::uint32_t play_ts = 0;    // timestamp of the next sample to play
  std::uint32_t newest_ts = 0;  // end of the newest audio held
  unsigned wait_ticks = 0;
  unsigned late_run = 0;        // packets in a row that came after their time
  // 1 s of audio, indexed by timestamp; filled[] per 10 ms slot, holding
  // the slot's timestamp + 1 (0 = empty) so a stale slot is never played.
  std::vector<std::int16_t> ring;
  std::vector<std::uint32_t> filled;
  RtpPlayoutStats stats;
};

void rtp_playout_init(RtpPlayout* p, int payload_type, unsigned delay_frames);
// One packet from the network; false when it was dropped.
bool rtp_playout_put(RtpPlayout* p, const std::uint8_t* packet, std::size_t length);
// Whether a datagram passes the checks above as G.711 of `payload_type`
// (nothing is kept or counted): how symmetric media tells a far end's
// packets from stray ones.
bool rtp_well_formed(const std::uint8_t* packet, std::size_t length, int payload_type);
// The next 20 ms. Returns false when nothing is due yet or the frame is
// missing; `out` then holds silence and the caller plays a gap.
// catching_up: the caller was held up and runs its late takes back to
// back; what the buffer holds beyond the delay is then its own backlog,
// which those takes play, not a fast far end's surplus, and none of it is
// dropped.
bool rtp_playout_take(RtpPlayout* p, std::int16_t out[RtpFrameSamples], bool catching_up = false);

}  // namespace tormalin::faxd::sip
