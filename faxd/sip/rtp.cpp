#include "faxd/sip/rtp.h"

#include <spandsp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tormalin::faxd::sip {

namespace {

constexpr std::uint32_t kRingSamples = 8000;
constexpr std::uint32_t kSlot = 80;  // 10 ms
constexpr std::uint32_t kSlots = kRingSamples / kSlot;

// Signed distance a - b in timestamp units.
std::int32_t Diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

// The 10 ms slot that holds timestamp ts; slots count from the stream's
// first timestamp, so a random first timestamp needs no alignment.
std::uint32_t SlotOf(const RtpPlayout* p, std::uint32_t ts) { return ((ts - p->origin_ts) / kSlot) % kSlots; }

void Reset(RtpPlayout* p) {
  p->started = p->playing = false;
  p->wait_ticks = 0;
  p->late_run = 0;
  std::fill(p->filled.begin(), p->filled.end(), 0u);
}

}  // namespace

std::size_t rtp_build(int payload_type, std::uint16_t seq, std::uint32_t timestamp, std::uint32_t ssrc,
                      const std::int16_t* samples, std::size_t count, std::uint8_t* out) {
  out[0] = 0x80;
  out[1] = static_cast<std::uint8_t>(payload_type & 0x7F);
  out[2] = static_cast<std::uint8_t>(seq >> 8);
  out[3] = static_cast<std::uint8_t>(seq);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  for (std::size_t i = 0; i < count; ++i)
    out[12 + i] = payload_type == RtpPcma ? linear_to_alaw(samples[i]) : linear_to_ulaw(samples[i]);
  return 12 + count;
}

void rtp_playout_init(RtpPlayout* p, int payload_type, unsigned delay_frames) {
  p->payload_type = payload_type;
  p->delay_frames = std::clamp(delay_frames, 1u, 20u);
  p->ring.assign(kRingSamples, 0);
  p->filled.assign(kSlots, 0);
  p->stats = RtpPlayoutStats{};
  Reset(p);
}

namespace {

// The header's length and the payload's, or false when the packet does
// not check out.
bool Parse(const std::uint8_t* b, std::size_t len, int payload_type, std::size_t* header_length,
           std::size_t* payload_length) {
  if (len < 12 || (b[0] >> 6) != 2 || (b[1] & 0x7F) != payload_type) return false;
  std::size_t header = 12 + 4u * (b[0] & 0x0F);
  if (header > len) return false;
  if (b[0] & 0x10) {  // extension: 4 octets, then its length in words
    if (header + 4 > len) return false;
    std::size_t words = (static_cast<std::size_t>(b[header + 2]) << 8) | b[header + 3];
    header += 4 + 4 * words;
    if (header > len) return false;
  }
  std::size_t payload = len - header;
  if (b[0] & 0x20) {  // padding: the last octet says how much
    std::size_t pad = b[len - 1];
    if (pad == 0 || pad > payload) return false;
    payload -= pad;
  }
  if (payload == 0 || payload % kSlot != 0 || payload > 6 * kSlot) return false;
  *header_length = header;
  *payload_length = payload;
  return true;
}

}  // namespace

bool rtp_well_formed(const std::uint8_t* packet, std::size_t length, int payload_type) {
  std::size_t header, payload;
  return Parse(packet, length, payload_type, &header, &payload);
}

bool rtp_playout_put(RtpPlayout* p, const std::uint8_t* b, std::size_t len) {
  std::size_t header, payload;
  if (!Parse(b, len, p->payload_type, &header, &payload)) {
    ++p->stats.malformed;
    return false;
  }
  std::uint32_t ts = (static_cast<std::uint32_t>(b[4]) << 24) | (b[5] << 16) | (b[6] << 8) | b[7];
  std::uint32_t ssrc = (static_cast<std::uint32_t>(b[8]) << 24) | (b[9] << 16) | (b[10] << 8) | b[11];
  const bool behind = p->started && Diff(ts + static_cast<std::uint32_t>(payload), p->play_ts) <= 0;
  if (p->started && (ssrc != p->ssrc || std::abs(Diff(ts, p->play_ts)) > static_cast<std::int32_t>(kRingSamples / 2) ||
                     (behind && p->late_run >= 2 * p->delay_frames))) {
    // Another source, a jump no jitter explains, or a stream that has
    // fallen behind our play point for good: a new stream.
    ++p->stats.resynced;
    Reset(p);
  }
  if (!p->started) {
    p->started = true;
    p->ssrc = ssrc;
    // Half a ring before the first packet: earlier packets within reach
    // count from the same origin.
    p->origin_ts = ts - kRingSamples / 2;
    p->play_ts = ts;
    p->newest_ts = ts;
  } else if (!p->playing && Diff(ts, p->play_ts) < 0 &&
             -Diff(ts, p->play_ts) <= static_cast<std::int32_t>(p->delay_frames * RtpFrameSamples)) {
    // An earlier packet overtaken by a later one before play began.
    p->play_ts = ts;
  }
  if (Diff(ts + static_cast<std::uint32_t>(payload), p->play_ts) <= 0) {
    ++p->stats.late;
    ++p->late_run;
    return false;
  }
  bool fresh = false;
  for (std::size_t off = 0; off < payload; off += kSlot) {
    std::uint32_t slot_ts = ts + static_cast<std::uint32_t>(off);
    if (Diff(slot_ts, p->play_ts) < 0) continue;  // this part is past already
    std::uint32_t slot = SlotOf(p, slot_ts);
    if (p->filled[slot] == slot_ts + 1) continue;
    fresh = true;
    p->filled[slot] = slot_ts + 1;
    std::int16_t* dst = &p->ring[slot * kSlot];
    const std::uint8_t* src = b + header + off;
    for (std::uint32_t i = 0; i < kSlot; ++i)
      dst[i] = p->payload_type == RtpPcma ? alaw_to_linear(src[i]) : ulaw_to_linear(src[i]);
  }
  if (!fresh) {
    ++p->stats.late;
    return false;
  }
  std::uint32_t end = ts + static_cast<std::uint32_t>(payload);
  if (Diff(end, p->newest_ts) > 0) p->newest_ts = end;
  p->late_run = 0;
  ++p->stats.packets;
  return true;
}

bool rtp_playout_take(RtpPlayout* p, std::int16_t out[RtpFrameSamples], bool catching_up) {
  std::memset(out, 0, sizeof(std::int16_t) * RtpFrameSamples);
  if (!p->started) return false;
  if (!p->playing) {
    if (++p->wait_ticks < p->delay_frames) return false;
    p->playing = true;
  }
  // A far end ahead of us: drop the oldest 20 ms rather than grow the delay.
  while (!catching_up &&
         Diff(p->newest_ts, p->play_ts) > static_cast<std::int32_t>(2 * p->delay_frames * RtpFrameSamples)) {
    for (std::uint32_t off = 0; off < RtpFrameSamples; off += kSlot) p->filled[SlotOf(p, p->play_ts + off)] = 0;
    p->play_ts += RtpFrameSamples;
    ++p->stats.skipped;
  }
  bool whole = true;
  for (std::uint32_t off = 0; off < RtpFrameSamples; off += kSlot) {
    std::uint32_t slot_ts = p->play_ts + off;
    std::uint32_t slot = SlotOf(p, slot_ts);
    if (p->filled[slot] == slot_ts + 1) {
      std::memcpy(out + off, &p->ring[slot * kSlot], sizeof(std::int16_t) * kSlot);
      p->filled[slot] = 0;
    } else {
      whole = false;
    }
  }
  p->play_ts += RtpFrameSamples;
  if (!whole) ++p->stats.gaps;
  return whole;
}

}  // namespace tormalin::faxd::sip
