// The session descriptions of a fax call: what we offer and answer (G.711
// audio, or T.38 over UDPTL), and what we take from the far end's.
//
// The far end's body is read line by line (CRLF or LF) in one pass, in
// time and memory bounded by its length, taking only what a fax call
// needs: c= (the session's applies to media without their own), m=
// (media, port, optional /count, transport, formats) and, per media,
// a=rtpmap, the direction (sendrecv, inactive, sendonly, recvonly; the
// session's is the default) and the T.38 attributes as t38_sdp_apply
// takes them. Lines of other types and unknown attributes are ignored.
//
// Nothing half-read is used:
// - The body is refused as a whole when it is empty or longer than 64 KiB,
//   holds a NUL byte, does not start with v=0 or holds a second v=, has a
//   line that is not type=value (a lowercase letter and '=' at its start,
//   so a line with blanks before it is not), an m=, c= or a= line with a
//   blank right after '=', or an m= or c= line that does not follow its
//   grammar (fields that are not RFC 4566 tokens, a port past 65535,
//   RTP/AVP formats that are not payload numbers). Empty lines and blanks
//   at a line's end are tolerated.
// - A media line is skipped with all its lines when it is not image over
//   udptl with a t38 format nor audio over RTP/AVP, its port is 0, it is
//   not sendrecv, it has no c= (nor has the session) or more than one, its
//   c= is not IN IP4|IP6 with a numeric unicast address, one of its
//   a=rtpmap does not follow its grammar, or a T.38 attribute is out of
//   range. The first usable line of each kind is taken.
// Audio is PCMU (payload 0) and PCMA (8), what our RTP sends, in the far
// end's order. They need no a=rtpmap; one that names another encoding
// (any case) or a rate other than 8000 rules that payload out. A body
// left with neither audio nor T.38 is refused, the call answered 488.
// Every refusal says why in one line of printable ASCII, naming the line
// at fault if there is one; the far end's text in it is quoted, with other
// bytes written \xNN, and cut short.
//
// Every m= line of a body that is read is kept as written (media,
// transport, formats), usable or not: RFC 3264 wants an answer with as
// many m= lines as the offer, in its order, and every later offer of the
// session with at least those. sdp_write writes such a shape: the line we
// take carries our media, every other one is refused (port 0, with the
// offer's media, transport and formats).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "faxd/sip/udptl.h"

namespace tormalin::faxd::sip {

enum class MediaKind { None, Audio, T38 };

// One m= line as the far end wrote it.
struct MediaLine {
  std::string media;      // "audio", "image", "video", ...
  std::string transport;  // "RTP/AVP", "udptl", ...
  std::string formats;    // as written: "0 8 101", "t38"
};

// One side's media, as offered or agreed.
struct MediaDescription {
  MediaKind kind = MediaKind::None;
  std::string address;     // numeric IPv4 or IPv6
  unsigned port = 0;
  int payload_type = -1;   // audio: the first of PCMU (0) and PCMA (8) on offer
  bool pcmu = false, pcma = false;
  T38Parameters t38;       // T.38: the far end's parameters
  bool t38_offered = false;   // a usable m=image udptl t38
  bool audio_offered = false; // a usable m=audio RTP/AVP with PCMU or PCMA
  std::vector<MediaLine> lines;  // every m= line of the body, in order
  int line = -1;              // the index in `lines` of the one taken (kind)
};

// Parses a far end's body. With prefer_t38, T.38 wins when both are there.
// False (with *error in words) when it cannot be used.
bool sdp_read(const char* body, std::size_t length, bool prefer_t38, MediaDescription* out, std::string* error);

// Our body: `session_id` stays for the call, `version` grows with each
// change. Audio lists PCMU and PCMA when payload_type < 0 (an offer), else
// just that one (an answer). With a `shape` (the session's m= lines, as
// the far end last described them), one line for each of it, in its order:
// ours of `kind` at index `active`, the others refused. An empty shape, or
// an `active` past its end, is our line alone.
std::string sdp_write(const std::string& address, unsigned port, MediaKind kind, int payload_type,
                      const T38Parameters& t38, std::uint64_t session_id, std::uint64_t version,
                      const std::vector<MediaLine>& shape = {}, std::size_t active = 0);

}  // namespace tormalin::faxd::sip
