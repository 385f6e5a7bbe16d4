// Fuzzes the reading of a far end's SDP body, as it comes in an INVITE, a
// re-INVITE or an answer: whatever the bytes, the reader answers yes or no,
// and what it takes is within range.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "faxd/sip/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (bool prefer_t38 : {true, false}) {
    tormalin::faxd::sip::MediaDescription media;
    std::string error;
    if (!tormalin::faxd::sip::sdp_read(reinterpret_cast<const char*>(data), size, prefer_t38, &media, &error))
      continue;
    if (!media.t38_offered && !media.audio_offered) std::abort();
  }
  return 0;
}
