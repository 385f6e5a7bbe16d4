/*
 * Plays the far end of a call for a sender that works in audio or in packets. line_model_init
 * turns the configured behaviour into flags and limits in the LineModel, and the other functions
 * act on those. The caller supplies the time in samples and calls line_model_step for audio or
 * line_model_tick for packets; both first let the line answer or drop when its time has come.
 * line_model_carry filters the sender's packets on their way, and line_model_release ends the
 * machine and returns what it filed.
 */
#include "faxd/t30/line_model.h"

#include <spandsp.h>

#include <algorithm>

namespace tormalin::t30 {

namespace {

using faxd::Behaviour;

// The machine's last frames after the sender's phase E.
constexpr std::int64_t kMachineGrace = 5 * 8000;
// How far into page 1 a drops-with-ecm call drops: well within a typed
// page (40 s and more at 14,400 bit/s).
constexpr std::int64_t kDropIntoPage = 2 * 8000;

}  // namespace

// Flags are set but not cleared, so the LineModel should come in with its defaults. After a false
// return, line_model_release still frees the tone descriptor.
bool line_model_init(LineModel* line, const LineModelParams& params) {
  line->answer_at = params.answer_at;
  line->ring_limit = params.ring_limit;
  line->machine_params = params.machine;
  const Behaviour behaviour = params.far_end.behaviour;
  switch (behaviour) {
    case Behaviour::NotInService: line->not_in_service = true; break;
    case Behaviour::NoDialTone: line->dead_line = true; break;
    case Behaviour::Outage: line->network_down = true; break;
    case Behaviour::Busy:
      // The exchange's busy signal: 480 + 620 Hz, half a second on, half off.
      line->busy_tone_desc = tone_gen_descriptor_init(nullptr, 480, -10, 620, -10, 500, 500, 0, 0, true);
      line->busy_tone = tone_gen_init(nullptr, line->busy_tone_desc);
      if (!line->busy_tone) return false;
      break;
    case Behaviour::NoAnswer: line->rings_out = true; break;
    case Behaviour::NotFax: line->answers = true; break;
    case Behaviour::Answer:
    case Behaviour::HangupAfter:
    case Behaviour::Refuse:
    case Behaviour::StandardOnly:
    case Behaviour::DropsWithEcm:
    case Behaviour::TrainsAtMost:
      line->answers = line->fax_machine = true;
      line->drops_with_ecm = behaviour == Behaviour::DropsWithEcm;
      if (behaviour == Behaviour::TrainsAtMost) line->trains_at_most = params.far_end.trains_at_most;
      line->machine_params.fine = behaviour != Behaviour::StandardOnly;
      line->machine_params.receives = behaviour != Behaviour::Refuse;
      if (behaviour == Behaviour::HangupAfter) line->hangs_up_after = params.far_end.hangup_after;
      line->packets = params.packets_to_sender != nullptr;
      line->machine_params.packets_out = params.packets_to_sender;
      break;
  }
  // The caller's machine settings were copied whole, so a packet output they held is removed when
  // this call does not use packets.
  if (!line->packets) line->machine_params.packets_out = nullptr;
  return true;
}

namespace {

// answered is set before the machine is tried, so a machine that fails to start is not tried again
// and the line stays silent. drop_at is likewise reset before the hang-up, so a drop happens once.
void Answer(LineModel* line, std::int64_t now) {
  if (line->answers && !line->answered && now >= line->answer_at) {
    line->answered = true;
    if (line->fax_machine) line->has_machine = receiving_machine_init(&line->machine, line->machine_params);
  }
  if (line->drop_at >= 0 && now >= line->drop_at) {
    line->drop_at = -1;
    line_model_hang_up(line);
  }
}

}  // namespace

void line_model_tick(LineModel* line, std::int64_t now, int samples) {
  Answer(line, now);
  if (line->has_machine && !line->machine.done) receiving_machine_tick(&line->machine, samples);
}

namespace {

// The bit rate of an IFP packet's page-modem data (T.38's t30-data types);
// 0 for an indicator, V.21 and every other kind.
unsigned DataBitRate(const std::uint8_t* ifp, std::uint16_t length) {
  // The first octet: data field present, type of message (1: t30-data),
  // the type's extension bit, then the data type in four bits.
  if (length < 1 || !(ifp[0] & 0x40) || (ifp[0] & 0x20)) return 0;
  // The data type sits in the four bits above the lowest: 0xC8 shifted right by one and masked
  // gives 4, which is V.29 at 9600.
  switch ((ifp[0] >> 1) & 0x0F) {
    case T38_DATA_V27TER_2400: return 2400;
    case T38_DATA_V27TER_4800: return 4800;
    case T38_DATA_V29_7200:
    case T38_DATA_V17_7200: return 7200;
    case T38_DATA_V29_9600:
    case T38_DATA_V17_9600: return 9600;
    case T38_DATA_V17_12000: return 12000;
    case T38_DATA_V17_14400: return 14400;
    default: return 0;
  }
}

}  // namespace

// Takes out page-modem data faster than trains_at_most, the training check included, so training
// fails at those rates. Indicators and V.21 have rate 0 and pass, which lets the two ends go on
// negotiating. A limit of 0 means no filter.
void line_model_carry(LineModel* line, PacketWire* wire) {
  if (!line->trains_at_most) return;
  std::size_t at = 0, kept_at = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < wire->lengths.size(); ++i) {
    std::uint16_t length = wire->lengths[i];
    if (DataBitRate(wire->bytes.data() + at, length) <= line->trains_at_most) {
      // Kept packets close up towards the front of the same buffer. With lengths 10, 40 and 10 and
      // the middle one too fast, the third moves from offset 50 to 10, leaving 20 bytes and two
      // lengths.
      std::copy(wire->bytes.begin() + at, wire->bytes.begin() + at + length, wire->bytes.begin() + kept_at);
      wire->lengths[kept++] = length;
      kept_at += length;
    }
    at += length;
  }
  wire->bytes.resize(kept_at);
  wire->lengths.resize(kept);
}

// Null before the answer, after the machine is done and for a far end that is no fax machine, so
// the caller has to check.
t38_terminal_state_s* line_model_packet_sink(LineModel* line) {
  return line->has_machine && !line->machine.done ? line->machine.t38 : nullptr;
}

// to_sender is written only by a machine or the busy tone, so the caller must pass it in already
// silent. from_sender may be blanked in place.
void line_model_step(LineModel* line, std::int64_t now, std::int16_t* from_sender, std::int16_t* to_sender,
                     int samples) {
  Answer(line, now);
  if (line->has_machine && !line->machine.done) {
    // Once the machine has taken a DCS above its rate, the sender's
    // training (and whatever follows) does not get through.
    if (line->trains_at_most) {
      t30_stats_t stats;
      t30_get_transfer_statistics(line->machine.t30, &stats);
      if (stats.bit_rate > static_cast<int>(line->trains_at_most)) std::fill(from_sender, from_sender + samples, 0);
    }
    receiving_machine_step(&line->machine, from_sender, to_sender, samples);
  }
  if (line->busy_tone) tone_gen(line->busy_tone, to_sender, samples);
}

// The drop is armed only if page 1 runs with ECM, so a call without ECM gets through. A page
// starting at 400,000 is cut at the first step or tick from 416,000 on.
void line_model_page_begins(LineModel* line, std::int64_t now, int page) {
  if (!line->drops_with_ecm || page != 1 || !line->has_machine || line->machine.done) return;
  t30_stats_t stats;
  t30_get_transfer_statistics(line->machine.t30, &stats);
  if (stats.error_correcting_mode) line->drop_at = now + kDropIntoPage;
}

// A limit of 0 means the far end does not hang up; with 2 this is true from the second page on.
bool line_model_hangs_up(const LineModel* line, int pages) {
  return line->hangs_up_after > 0 && pages >= static_cast<int>(line->hangs_up_after);
}

void line_model_hang_up(LineModel* line) {
  if (line->has_machine) receiving_machine_hang_up(&line->machine);
}

bool line_model_far_end_done(LineModel* line, std::int64_t now) {
  if (!line->has_machine || line->machine.done) return true;
  bool done = now >= line->sender_done_at + kMachineGrace;
  if (line->sender_done_at < 0) line->sender_done_at = now;
  return done;
}

// The result is empty when no machine ran. Clearing has_machine and the tone pointers lets a
// second call pass without freeing anything twice.
std::string line_model_release(LineModel* line) {
  std::string filed;
  if (line->has_machine) filed = receiving_machine_release(&line->machine);
  line->has_machine = false;
  if (line->busy_tone) tone_gen_free(line->busy_tone);
  if (line->busy_tone_desc) tone_gen_descriptor_free(line->busy_tone_desc);
  line->busy_tone = nullptr;
  line->busy_tone_desc = nullptr;
  return filed;
}

}  // namespace tormalin::t30
