// Fuzzes the reading of a far end's SDP body, as it comes in an INVITE, a
// re-INVITE or an answer: whatever the bytes, the reader answers yes or no;
// what it takes is within range, and a refusal is one short printable line.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "faxd/sip/sdp.h"

namespace {

using tormalin::faxd::sip::MediaDescription;
using tormalin::faxd::sip::MediaKind;

bool Numeric(const std::string& address) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, address.c_str(), bytes) == 1 || inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

void CheckTaken(const MediaDescription& m) {
  if (!m.t38_offered && !m.audio_offered) std::abort();
  if (m.kind == MediaKind::T38 ? !m.t38_offered : m.kind != MediaKind::Audio || !m.audio_offered) std::abort();
  if (m.port == 0 || m.port > 65535 || !Numeric(m.address)) std::abort();
  if (m.audio_offered ? (m.payload_type != 0 && m.payload_type != 8) || !(m.payload_type == 0 ? m.pcmu : m.pcma)
                      : m.payload_type != -1 || m.pcmu || m.pcma)
    std::abort();
  if (m.t38.version < 0 || m.t38.version > 3 || m.t38.max_datagram < 64 || m.t38.max_datagram > 65000 ||
      m.t38.max_bit_rate < 300 || m.t38.max_bit_rate > 33600 || m.t38.max_buffer < 1)
    std::abort();
}

// The far end's m= lines come back in an answer: as many, in order, and
// the answer reads back as what was taken.
void CheckAnswer(const MediaDescription& m, bool prefer_t38) {
  if (m.line < 0 || static_cast<std::size_t>(m.line) >= m.lines.size()) std::abort();
  std::string answer = tormalin::faxd::sip::sdp_write("192.0.2.1", 20000, m.kind, m.payload_type, m.t38, 1, 1, m.lines,
                                                      static_cast<std::size_t>(m.line));
  MediaDescription back;
  std::string error;
  if (!tormalin::faxd::sip::sdp_read(answer.data(), answer.size(), prefer_t38, &back, &error)) std::abort();
  if (back.lines.size() != m.lines.size() || back.line != m.line || back.kind != m.kind || back.port != 20000)
    std::abort();
}

void CheckRefusal(const std::string& error) {
  if (error.empty() || error.size() > 1024) std::abort();
  for (char c : error)
    if (c < 0x20 || c > 0x7E) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (bool prefer_t38 : {true, false}) {
    MediaDescription media;
    std::string error;
    if (tormalin::faxd::sip::sdp_read(reinterpret_cast<const char*>(data), size, prefer_t38, &media, &error)) {
      CheckTaken(media);
      CheckAnswer(media, prefer_t38);
    } else
      CheckRefusal(error);
  }
  return 0;
}
