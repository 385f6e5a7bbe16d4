// The far end of one virtual call once it has answered (or, calling in,
// once the modem answered): a SpanDSP fax terminal, or a voice. It hears
// the modem's audio and makes the audio the modem hears, one 20 ms block at
// a time. Inside the virtual modem only; virtual_modem.h is the face.
#pragma once

#include <cstdint>
#include <string>

#include "tests/modem/virtual_modem.h"

struct fax_state_s;

namespace tormalin::vmodem {

constexpr int kBlock = 160;         // 20 ms at 8000 samples a second
constexpr int kBlocksPerSecond = 50;

struct FarEndLine {
  FarEnd behaviour;
  std::string number;   // the number dialled, or the caller
  std::string inbox;
  int serial = 0;       // names the filed fax
  fax_state_s* fax = nullptr;
  bool fax_done = false;       // T.30 reached phase E
  bool cut = false;            // the line went dead
  int pages = 0;               // pages received or confirmed so far
  int image_blocks = 0;        // blocks of image data since page `pages` was done
  std::int64_t blocks = 0;
  std::uint32_t noise = 12345; // speech-like signal: its random syllables
  double phase[8] = {};
  int syllable_left = 0, pause_left = 0;
  int t30_code = -1;
  std::string remote_id;
  int bit_rate = 0, y_resolution = 0;  // the far terminal's figures of its last DCS
  bool ecm = false;
  std::string partial, filed;

  // false with the reason when the fax terminal cannot be set up.
  bool Init(const FarEnd& far_end, const std::string& dialled, const std::string& inbox_folder, int call_serial,
            bool spandsp_log, std::string* error);
  // from_modem: what the modem sent in this block; to_modem: what it hears.
  // modem_sends_image: the modem's fast transmitter is sending page data.
  void Step(const std::int16_t* from_modem, std::int16_t* to_modem, bool modem_sends_image);
  // A fax terminal hangs up (the modem hung up, or the line went dead).
  void Terminate();
  // Frees the terminal and files what arrived; fills the record's far-end fields.
  void Release(CallRecord* record);
  bool Finished() const { return fax_done && !cut; }
};

}  // namespace tormalin::vmodem
