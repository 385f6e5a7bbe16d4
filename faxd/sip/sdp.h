// The session descriptions of a fax call: what we offer and answer (G.711
// audio, or T.38 over UDPTL), and what we take from the far end's, parsed
// with sofia-sip's SDP parser. A body that does not parse, names no usable
// address, or offers nothing we can carry is refused as a whole (the call
// answers 488), never half-used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "faxd/sip/udptl.h"

namespace tormalin::faxd::sip {

enum class MediaKind { None, Audio, T38 };

// One side's media, as offered or agreed.
struct MediaDescription {
  MediaKind kind = MediaKind::None;
  std::string address;     // numeric IPv4 or IPv6
  unsigned port = 0;
  int payload_type = -1;   // audio: the first of PCMU (0) and PCMA (8) on offer
  bool pcmu = false, pcma = false;
  T38Parameters t38;       // T.38: the far end's parameters
  bool t38_offered = false;   // an m=image udptl t38 with a port
  bool audio_offered = false; // an m=audio RTP/AVP with PCMU or PCMA
};

// Parses a far end's body. With prefer_t38, T.38 wins when both are there.
// False (with *error in words) when it cannot be used.
bool sdp_read(const char* body, std::size_t length, bool prefer_t38, MediaDescription* out, std::string* error);

// Our body: `session_id` stays for the call, `version` grows with each
// change. Audio lists PCMU and PCMA when payload_type < 0 (an offer), else
// just that one (an answer).
std::string sdp_write(const std::string& address, unsigned port, MediaKind kind, int payload_type,
                      const T38Parameters& t38, std::uint64_t session_id, std::uint64_t version);

}  // namespace tormalin::faxd::sip
