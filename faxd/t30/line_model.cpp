#include "faxd/t30/line_model.h"

#include <spandsp.h>

namespace tormalin::t30 {

namespace {

using faxd::Behaviour;

// The machine's last frames after the sender's phase E.
constexpr std::int64_t kMachineGrace = 5 * 8000;
// How far into page 1 a drops-with-ecm call drops: well within a typed
// page (40 s and more at 14,400 bit/s).
constexpr std::int64_t kDropIntoPage = 2 * 8000;

}  // namespace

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
      line->machine_params.fine = behaviour != Behaviour::StandardOnly;
      line->machine_params.receives = behaviour != Behaviour::Refuse;
      if (behaviour == Behaviour::HangupAfter) line->hangs_up_after = params.far_end.hangup_after;
      line->packets = params.packets_to_sender != nullptr;
      line->machine_params.packets_out = params.packets_to_sender;
      break;
  }
  if (!line->packets) line->machine_params.packets_out = nullptr;
  return true;
}

namespace {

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

t38_terminal_state_s* line_model_packet_sink(LineModel* line) {
  return line->has_machine && !line->machine.done ? line->machine.t38 : nullptr;
}

void line_model_step(LineModel* line, std::int64_t now, std::int16_t* from_sender, std::int16_t* to_sender,
                     int samples) {
  Answer(line, now);
  if (line->has_machine && !line->machine.done) {
    receiving_machine_step(&line->machine, from_sender, to_sender, samples);
  }
  if (line->busy_tone) tone_gen(line->busy_tone, to_sender, samples);
}

void line_model_page_begins(LineModel* line, std::int64_t now, int page) {
  if (!line->drops_with_ecm || page != 1 || !line->has_machine || line->machine.done) return;
  t30_stats_t stats;
  t30_get_transfer_statistics(line->machine.t30, &stats);
  if (stats.error_correcting_mode) line->drop_at = now + kDropIntoPage;
}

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
