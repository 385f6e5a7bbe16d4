// The far end's session description as real peers write it: T.38
// gateways, G.711 phones and trunks, answers with a stream refused, and
// the bodies the fuzz target found. What is taken, what is skipped, and
// that every refusal says why without passing the far end's bytes on raw.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "faxd/sip/sdp.h"

namespace tormalin::faxd::sip {
namespace {

// The lines of a body, each ended by `eol`.
std::string Body(std::initializer_list<const char*> lines, const char* eol = "\r\n") {
  // The line end follows the last line too, so an empty string in the list becomes an empty line
  // in the body. Two in a row at the end make the trailing blank lines of one row below, and
  // passing "\r" or "\n" as `eol` changes how the whole body is split without touching its text.
  std::string body;
  for (const char* line : lines) body += std::string(line) + eol;
  return body;
}

// One row of the table: a body, the preference it is read with, and either a refusal or the media
// taken. The defaults stand for "not offered" or "not taken", so a row names only what differs
// from them. The rows use designated initializers, which C++ accepts only in the order of
// declaration, so a new field has to be placed with that in mind.
struct Offer {
  const char* name;
  std::string body;
  // A preference and not a filter. A body with T.38 alone is still taken as T.38 when this is
  // false, and one with G.711 alone is still taken as audio when it is true. It decides only where
  // both are usable.
  bool prefer_t38 = true;
  // A refusal: part of its words. Otherwise what is taken.
  const char* refused = nullptr;
  // The fields from here on are compared only when `refused` is null. A refusal row can leave them
  // alone, and filling them in there would check nothing.
  MediaKind kind = MediaKind::None;
  const char* address = "";
  unsigned port = 0;
  // -1 means no G.711 payload was found on a usable audio line. Otherwise it is the first of
  // payloads 0 and 8 in the far end's own order that no rtpmap rules out: "18 8 0" gives 8, and "0
  // 8" with "a=rtpmap:0 PCMU/16000" also gives 8. It is set even where T.38 is the media taken, so
  // a T.38 row with audio beside it expects a payload here.
  int payload_type = -1;
  bool pcmu = false, pcma = false;
  // These tell whether a usable line of that kind was there, not whether one was merely written.
  // An image line with port 0, or one marked a=inactive, leaves `t38_offered` false, and an audio
  // line refused with port 0 leaves `audio_offered` and both codec flags false.
  bool audio_offered = false, t38_offered = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Offer`. Without it a failure would print the parameter as raw bytes instead of the row's name.
void PrintTo(const Offer& offer, std::ostream* os) { *os << offer.name; }

class SdpRead : public testing::TestWithParam<Offer> {};

// Runs once per row of `kOffers`. A refusal row ends early after checking the words and that
// nothing was chosen. Any other row compares every field of the expected result, so a flag set by
// mistake fails as surely as one left out.
TEST_P(SdpRead, TakesWhatAFaxCallCanUse) {
  const Offer& o = GetParam();
  MediaDescription media;
  std::string error;
  // The body goes in as pointer and length, not as a C string. That is what lets the row with a
  // NUL byte reach the parser whole and be refused by the byte's position.
  bool read = sdp_read(o.body.data(), o.body.size(), o.prefer_t38, &media, &error);
  if (o.refused) {
    EXPECT_FALSE(read);
    EXPECT_NE(error.find(o.refused), std::string::npos) << error;
    // A caller that looks at `kind` after a refusal must not find a media to use, even where a
    // usable line came before the malformed one that refused the body.
    EXPECT_EQ(media.kind, MediaKind::None);
    return;
  }
  // Fatal on purpose: after a failed read the comparisons below would only add noise to the one
  // error that matters.
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(media.kind, o.kind);
  EXPECT_EQ(media.address, o.address);
  EXPECT_EQ(media.port, o.port);
  EXPECT_EQ(media.payload_type, o.payload_type);
  EXPECT_EQ(media.pcmu, o.pcmu);
  EXPECT_EQ(media.pcma, o.pcma);
  EXPECT_EQ(media.audio_offered, o.audio_offered);
  EXPECT_EQ(media.t38_offered, o.t38_offered);
}

// A gateway's re-INVITE offer after a call started on G.711.
const char* const kGatewayT38[] = {
    "v=0", "o=gw 4711 4712 IN IP4 192.0.2.20", "s=session", "c=IN IP4 192.0.2.20", "t=0 0",
    "m=image 30000 udptl t38", "a=T38FaxVersion:0", "a=T38MaxBitRate:14400", "a=T38FaxFillBitRemoval:0",
    "a=T38FaxTranscodingMMR:0", "a=T38FaxTranscodingJBIG:0", "a=T38FaxRateManagement:transferredTCF",
    "a=T38FaxMaxBuffer:262", "a=T38FaxMaxDatagram:176", "a=T38FaxUdpEC:t38UDPRedundancy"};

// Kept apart from `Body` because that takes a braced list, while these lines sit in an array so
// that several tests can share them. The line end is a parameter so the same offer can be read
// with bare LF as well as CRLF.
std::string GatewayT38(const char* eol = "\r\n") {
  std::string body;
  for (const char* line : kGatewayT38) body += std::string(line) + eol;
  return body;
}

// Two kinds of trouble are kept apart here. A line that breaks the grammar refuses the whole body,
// even after usable media; a media line that is well formed but unusable (port 0, wrong transport,
// not sendrecv, attribute out of range) is skipped, and the body is refused only if no other line
// can be taken. In the `nul_byte` row the three lines take 5, 20 and 24 bytes and the attribute 17
// more, so the NUL sits at offset 66, counted from 0. It is added as a char, since a string
// literal would end there.
const Offer kOffers[] = {
    {.name = "gateway_t38",
     .body = GatewayT38(),
     .kind = MediaKind::T38, .address = "192.0.2.20", .port = 30000, .t38_offered = true},
    {.name = "gateway_t38_lf_only",
     .body = GatewayT38("\n"),
     .kind = MediaKind::T38, .address = "192.0.2.20", .port = 30000, .t38_offered = true},
    {.name = "gateway_t38_without_audio_taken_when_audio_preferred",
     .body = GatewayT38(), .prefer_t38 = false,
     .kind = MediaKind::T38, .address = "192.0.2.20", .port = 30000, .t38_offered = true},
    {.name = "t38_and_audio_t38_preferred",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.30", "s=-", "c=IN IP4 192.0.2.30", "t=0 0",
                   "m=image 30002 UDPTL T38", "a=T38FaxVersion:0", "a=T38FaxUdpEC:t38UDPRedundancy",
                   "m=audio 30004 RTP/AVP 8 0 101", "a=rtpmap:8 PCMA/8000", "a=rtpmap:0 PCMU/8000",
                   "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15"}),
     .kind = MediaKind::T38, .address = "192.0.2.30", .port = 30002, .payload_type = 8, .pcmu = true,
     .pcma = true, .audio_offered = true, .t38_offered = true},
    {.name = "t38_and_audio_audio_preferred",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.30", "s=-", "c=IN IP4 192.0.2.30", "t=0 0",
                   "m=image 30002 udptl t38", "a=T38FaxVersion:0", "m=audio 30004 RTP/AVP 8 0 101",
                   "a=rtpmap:101 telephone-event/8000"}),
     .prefer_t38 = false,
     .kind = MediaKind::Audio, .address = "192.0.2.30", .port = 30004, .payload_type = 8, .pcmu = true,
     .pcma = true, .audio_offered = true, .t38_offered = true},
    {.name = "g711_with_rtpmap",
     .body = Body({"v=0", "o=phone 1 1 IN IP4 198.51.100.7", "s=call", "c=IN IP4 198.51.100.7", "t=0 0",
                   "m=audio 16384 RTP/AVP 0 8 18 101", "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000",
                   "a=rtpmap:18 G729/8000", "a=fmtp:18 annexb=no", "a=rtpmap:101 telephone-event/8000",
                   "a=ptime:20", "a=sendrecv"}),
     .kind = MediaKind::Audio, .address = "198.51.100.7", .port = 16384, .payload_type = 0, .pcmu = true,
     .pcma = true, .audio_offered = true},
    {.name = "g711_without_rtpmap_far_end_order_stands",
     .body = Body({"v=0", "o=- 1 1 IN IP4 198.51.100.7", "s=-", "c=IN IP4 198.51.100.7", "t=0 0",
                   "m=audio 16384 RTP/AVP 18 8 0"}),
     .prefer_t38 = false,
     .kind = MediaKind::Audio, .address = "198.51.100.7", .port = 16384, .payload_type = 8, .pcmu = true,
     .pcma = true, .audio_offered = true},
    {.name = "g711_rtpmap_names_in_any_case",
     .body = Body({"v=0", "o=- 1 1 IN IP4 198.51.100.7", "s=-", "c=IN IP4 198.51.100.7", "t=0 0",
                   "m=audio 16384 RTP/AVP 8", "a=rtpmap:8 pcma/8000/1"}),
     .kind = MediaKind::Audio, .address = "198.51.100.7", .port = 16384, .payload_type = 8, .pcma = true,
     .audio_offered = true},
    {.name = "g711_rtpmap_at_another_rate_rules_that_payload_out",
     .body = Body({"v=0", "o=- 1 1 IN IP4 198.51.100.7", "s=-", "c=IN IP4 198.51.100.7", "t=0 0",
                   "m=audio 16384 RTP/AVP 0 8", "a=rtpmap:0 PCMU/16000"}),
     .kind = MediaKind::Audio, .address = "198.51.100.7", .port = 16384, .payload_type = 8, .pcma = true,
     .audio_offered = true},
    {.name = "g711_only_on_a_dynamic_payload",
     .body = Body({"v=0", "o=- 1 1 IN IP4 198.51.100.7", "s=-", "c=IN IP4 198.51.100.7", "t=0 0",
                   "m=audio 16384 RTP/AVP 96", "a=rtpmap:96 PCMU/8000"}),
     .refused = "neither PCMU (payload 0) nor PCMA (payload 8)"},
    {.name = "audio_over_srtp",
     .body = Body({"v=0", "o=- 1 1 IN IP4 198.51.100.7", "s=-", "c=IN IP4 198.51.100.7", "t=0 0",
                   "m=audio 16384 RTP/SAVP 0"}),
     .refused = "neither image over udptl t38 nor audio over RTP/AVP"},
    {.name = "media_c_wins_over_session_c",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m=audio 4000 RTP/AVP 0", "m=image 4002 udptl t38", "c=IN IP4 192.0.2.2"}),
     .kind = MediaKind::T38, .address = "192.0.2.2", .port = 4002, .payload_type = 0, .pcmu = true,
     .audio_offered = true, .t38_offered = true},
    {.name = "session_c_for_media_without_their_own",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m=image 4002 udptl t38", "c=IN IP4 192.0.2.2", "m=audio 4000 RTP/AVP 0"}),
     .prefer_t38 = false,
     .kind = MediaKind::Audio, .address = "192.0.2.1", .port = 4000, .payload_type = 0, .pcmu = true,
     .audio_offered = true, .t38_offered = true},
    {.name = "media_c_only",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "t=0 0", "m=audio 4000 RTP/AVP 8",
                   "c=IN IP4 192.0.2.9"}),
     .kind = MediaKind::Audio, .address = "192.0.2.9", .port = 4000, .payload_type = 8, .pcma = true,
     .audio_offered = true},
    {.name = "missing_c",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "t=0 0", "m=audio 4000 RTP/AVP 8"}),
     .refused = "line 5 m=\"audio\": no c= line"},
    {.name = "answer_with_t38_accepted_and_audio_refused",
     .body = Body({"v=0", "o=- 1 2 IN IP4 192.0.2.40", "s=-", "c=IN IP4 192.0.2.40", "t=0 0",
                   "m=audio 0 RTP/AVP 0", "m=image 6000 udptl t38", "a=T38FaxVersion:0"}),
     .kind = MediaKind::T38, .address = "192.0.2.40", .port = 6000, .t38_offered = true},
    {.name = "t38_refused_with_port_0_leaves_audio",
     .body = Body({"v=0", "o=- 1 2 IN IP4 192.0.2.40", "s=-", "c=IN IP4 192.0.2.40", "t=0 0",
                   "m=image 0 udptl t38", "m=audio 6000 RTP/AVP 0"}),
     .kind = MediaKind::Audio, .address = "192.0.2.40", .port = 6000, .payload_type = 0, .pcmu = true,
     .audio_offered = true},
    {.name = "port_0_only",
     .body = Body({"v=0", "o=- 1 2 IN IP4 192.0.2.40", "s=-", "c=IN IP4 192.0.2.40", "t=0 0",
                   "m=image 0 udptl t38"}),
     .refused = "port 0"},
    {.name = "first_usable_image_line_taken",
     .body = Body({"v=0", "o=- 1 2 IN IP4 192.0.2.40", "s=-", "c=IN IP4 192.0.2.40", "t=0 0",
                   "m=image 0 udptl t38", "m=image 6002 udptl t38", "m=image 6004 udptl t38"}),
     .kind = MediaKind::T38, .address = "192.0.2.40", .port = 6002, .t38_offered = true},
    {.name = "port_count_takes_the_first_port",
     .body = Body({"v=0", "o=- 1 2 IN IP4 192.0.2.40", "s=-", "c=IN IP4 192.0.2.40", "t=0 0",
                   "m=audio 6000/2 RTP/AVP 0"}),
     .kind = MediaKind::Audio, .address = "192.0.2.40", .port = 6000, .payload_type = 0, .pcmu = true,
     .audio_offered = true},
    {.name = "inactive_media_skipped",
     .body = Body({"v=0", "o=- 1 2 IN IP4 192.0.2.40", "s=-", "c=IN IP4 192.0.2.40", "t=0 0",
                   "m=image 6000 udptl t38", "a=inactive", "m=audio 6002 RTP/AVP 0", "a=sendrecv"}),
     .kind = MediaKind::Audio, .address = "192.0.2.40", .port = 6002, .payload_type = 0, .pcmu = true,
     .audio_offered = true},
    {.name = "sendonly_media",
     .body = Body({"v=0", "o=- 1 2 IN IP4 192.0.2.40", "s=-", "c=IN IP4 192.0.2.40", "t=0 0",
                   "m=audio 6002 RTP/AVP 0", "a=sendonly"}),
     .refused = "not sendrecv"},
    {.name = "recvonly_after_sendrecv_stands",
     .body = Body({"v=0", "o=- 1 2 IN IP4 192.0.2.40", "s=-", "c=IN IP4 192.0.2.40", "t=0 0",
                   "m=audio 6002 RTP/AVP 0", "a=recvonly", "a=sendrecv"}),
     .refused = "not sendrecv"},
    {.name = "session_inactive_applies_to_every_media",
     .body = Body({"v=0", "o=- 1 2 IN IP4 192.0.2.40", "s=-", "c=IN IP4 192.0.2.40", "t=0 0", "a=inactive",
                   "m=audio 6002 RTP/AVP 0", "m=image 6004 udptl t38"}),
     .refused = "not sendrecv"},
    {.name = "media_sendrecv_overrides_session_sendonly",
     .body = Body({"v=0", "o=- 1 2 IN IP4 192.0.2.40", "s=-", "c=IN IP4 192.0.2.40", "t=0 0", "a=sendonly",
                   "m=audio 6002 RTP/AVP 0", "m=image 6004 udptl t38", "a=sendrecv"}),
     .prefer_t38 = false,
     .kind = MediaKind::T38, .address = "192.0.2.40", .port = 6004, .t38_offered = true},
    {.name = "multicast",
     .body = Body({"v=0", "o=- 1 1 IN IP4 224.2.17.12", "s=-", "c=IN IP4 224.2.17.12/127", "t=0 0",
                   "m=audio 6000 RTP/AVP 0"}),
     .refused = "multicast"},
    {.name = "multicast_without_ttl",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 239.255.0.1", "t=0 0",
                   "m=image 6000 udptl t38"}),
     .refused = "multicast"},
    {.name = "multicast_ipv6",
     .body = Body({"v=0", "o=- 1 1 IN IP6 2001:db8::1", "s=-", "c=IN IP6 ff0e::101", "t=0 0",
                   "m=image 6000 udptl t38"}),
     .refused = "multicast"},
    {.name = "ipv6",
     .body = Body({"v=0", "o=- 1 1 IN IP6 2001:db8::1", "s=-", "c=IN IP6 2001:db8::1", "t=0 0",
                   "m=image 6000 udptl t38", "a=T38FaxVersion:0"}),
     .kind = MediaKind::T38, .address = "2001:db8::1", .port = 6000, .t38_offered = true},
    {.name = "ipv6_address_said_to_be_ipv4",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 2001:db8::1", "t=0 0",
                   "m=image 6000 udptl t38"}),
     .refused = "not a numeric IPv4 address"},
    {.name = "host_name",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 gw.example.net", "t=0 0",
                   "m=image 6000 udptl t38"}),
     .refused = "c=\"IN IP4 gw.example.net\" is not a numeric IPv4 address"},
    {.name = "two_c_lines_for_one_media",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "t=0 0", "m=image 6000 udptl t38",
                   "c=IN IP4 192.0.2.1", "c=IN IP4 192.0.2.2"}),
     .refused = "more than one c= line"},
    {.name = "t38_attribute_out_of_range_skips_that_media",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m=image 6000 udptl t38", "a=T38FaxMaxDatagram:10", "m=audio 6002 RTP/AVP 8"}),
     .kind = MediaKind::Audio, .address = "192.0.2.1", .port = 6002, .payload_type = 8, .pcma = true,
     .audio_offered = true},
    {.name = "t38_attribute_out_of_range",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m=image 6000 udptl t38", "a=T38FaxUdpEC:t38UDPSomething"}),
     .refused = "a=\"T38FaxUdpEC:t38UDPSomething\" is out of range"},
    {.name = "unknown_udptl_format",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m=image 6000 udptl t37"}),
     .refused = "neither image over udptl t38"},
    {.name = "malformed_rtpmap_skips_that_media",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m=audio 6000 RTP/AVP 0", "a=rtpmap:0 PCMU"}),
     .refused = "is not rtpmap:<payload> <encoding>/<rate>"},
    {.name = "lines_of_unknown_types_and_attributes_ignored",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s= ", "i=a fax", "u=http://example.net/", "e=fax@example.net",
                   "b=AS:64", "c=IN IP4 192.0.2.1", "t=0 0", "r=604800 3600 0 90000", "z=2882844526 -1h",
                   "k=prompt", "x=what this is nobody knows", "a=tool:gateway 1.0", "m=audio 6000 RTP/AVP 0",
                   "b=TIAS:64000", "a=maxptime:40", "a=silenceSupp:off - - - -", "a=rtcp:6001"}),
     .kind = MediaKind::Audio, .address = "192.0.2.1", .port = 6000, .payload_type = 0, .pcmu = true,
     .audio_offered = true},
    {.name = "trailing_blanks_and_empty_lines_tolerated",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1 ", "t=0 0", "",
                   "m=audio 6000 RTP/AVP 0 8 \t", "a=sendrecv ", "", ""}),
     .kind = MediaKind::Audio, .address = "192.0.2.1", .port = 6000, .payload_type = 0, .pcmu = true,
     .pcma = true, .audio_offered = true},
    {.name = "garbage_line",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m=image 6000 udptl t38", "ererredcy", "m=audio 6002 RTP/AVP 0"}),
     .refused = "line 7: not type=value: \"ererredcy\""},
    {.name = "blanks_before_a_line",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m=image 6000 udptl t38", "  a=sendonly"}),
     .refused = "line 7: not type=value"},
    {.name = "blank_before_equals",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c =IN IP4 192.0.2.1", "t=0 0",
                   "m=image 6000 udptl t38"}),
     .refused = "line 4: not type=value"},
    {.name = "blank_after_equals",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m= image 6000 udptl t38"}),
     .refused = "line 6: m= line without a value right after '='"},
    {.name = "upper_case_type",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "M=image 6000 udptl t38"}),
     .refused = "line 6: not type=value"},
    {.name = "letters_in_a_port",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m=audio 40P0R0T /AVP 8", "m=audio 4000 RTP/AVP 8"}),
     .refused = "line 6: not m=<media> <port>"},
    {.name = "port_past_65535",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m=audio 65536 RTP/AVP 8"}),
     .refused = "line 6: not m=<media> <port>"},
    {.name = "rtp_format_that_is_no_payload_number",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m=audio 4000 RTP/AVP 8 PCMU"}),
     .refused = "line 6: not m=<media> <port>"},
    {.name = "media_line_without_formats",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0", "m=image 6000 udptl"}),
     .refused = "line 6: not m=<media> <port>"},
    {.name = "connection_with_a_field_missing",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN 192.0.2.1", "t=0 0", "m=image 6000 udptl t38"}),
     .refused = "line 4: not c=<nettype> <addrtype> <address>"},
    {.name = "a_malformed_line_refuses_the_body_even_after_usable_media",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m=image 6000 udptl t38", "m=audio 6002 RTP/AVP 0 8", "c=IN IP4"}),
     .refused = "line 8: not c=<nettype>"},
    {.name = "no_version_line",
     .body = Body({"o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0", "m=image 6000 udptl t38"}),
     .refused = "line 1: the first line is not v=0"},
    {.name = "another_version",
     .body = Body({"v=1", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                   "m=image 6000 udptl t38"}),
     .refused = "the first line is not v=0"},
    {.name = "two_descriptions_in_one_body",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0", "m=audio 6000 RTP/AVP 0",
                   "v=0", "m=image 6002 udptl t38"}),
     .refused = "line 7: a second v= line"},
    {.name = "session_only",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0"}),
     .refused = "offers neither G.711 audio nor T.38 (no m= line)"},
    {.name = "blank_lines_only", .body = "\r\n\r\n", .refused = "no v=0 line"},
    {.name = "old_mac_line_ends",
     .body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0", "m=image 6000 udptl t38"},
                  "\r"),
     .refused = "line 1: the first line is not v=0"},
    {.name = "nul_byte",
     .body = Body({"v=0", "c=IN IP4 192.0.2.1", "m=image 6000 udptl t38"}) + "a=T38FaxVersion:0" + '\0' + "7\r\n",
     .refused = "NUL byte (at 66)"},
    {.name = "empty", .body = "", .refused = "no session description"},
    {.name = "past_64_kib",
     .body = GatewayT38() + "a=" + std::string(65536, 'x') + "\r\n",
     .refused = "more than 65536"},
};

// The row's name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores only; GoogleTest rejects anything else when the tests are
// registered.
INSTANTIATE_TEST_SUITE_P(Offers, SdpRead, testing::ValuesIn(kOffers),
                         [](const testing::TestParamInfo<Offer>& offer) { return std::string(offer.param.name); });

// T.38 parameters as gateways of different makes write them, each taken
// as t38_sdp_apply reads it.
TEST(SdpReadT38, TakesEveryAttributeOfTheImageLine) {
  struct Case {
    std::string body;
    T38Parameters want;
  };
  // Only what the rows spell out as numbers is set. The offer's transferredTCF, its redundancy and
  // its flags of 0 are left to the defaults of `T38Parameters`, so this expectation holds only as
  // long as those defaults agree with the gateway's lines. Changing a default means setting the
  // field here.
  T38Parameters gateway;
  gateway.version = 0;
  gateway.max_bit_rate = 14400;
  gateway.max_buffer = 262;
  gateway.max_datagram = 176;
  // Set against deliberately uneven spellings: a name in lower case, a fill bit attribute with no
  // value that counts as true, "T38MaxDatagram" without "Fax", and a blank after the colon of the
  // error correction. All are to be read as if written in the usual form.
  T38Parameters other;
  other.version = 3;
  other.max_bit_rate = 9600;
  other.transferred_tcf = false;
  other.max_buffer = 1800;
  other.max_datagram = 1400;
  other.error_correction = UdptlErrorCorrection::Fec;
  other.fill_bit_removal = true;
  other.mmr = true;
  // Its body carries version 2 at session level and a bit rate of 2400 under the audio line.
  // Neither may reach the result, so the version and rate expected are the defaults, and only the
  // error correction written under the image line differs.
  T38Parameters plain;
  plain.error_correction = UdptlErrorCorrection::None;
  const Case cases[] = {
      {GatewayT38(), gateway},
      {Body({"v=0", "o=- 7 7 IN IP4 203.0.113.5", "s=-", "c=IN IP4 203.0.113.5", "t=0 0",
             "m=image 5004 udptl t38", "a=t38faxversion:3", "a=T38MaxBitRate:9600", "a=T38FaxFillBitRemoval",
             "a=T38FaxTranscodingMMR:1", "a=T38FaxRateManagement:localTCF", "a=T38FaxMaxBuffer:1800",
             "a=T38MaxDatagram:1400", "a=T38FaxUdpEC: t38UDPFEC"}),
       other},
      // Attributes at session level and on other media are not the image line's.
      {Body({"v=0", "o=- 7 7 IN IP4 203.0.113.5", "s=-", "a=T38FaxVersion:2", "c=IN IP4 203.0.113.5", "t=0 0",
             "m=audio 5002 RTP/AVP 0", "a=T38MaxBitRate:2400", "m=image 5004 udptl t38",
             "a=T38FaxUdpEC:t38UDPNoEC"}),
       plain},
  };
  for (const Case& c : cases) {
    // The rows share one test, so the trace is what tells which body a failure belongs to.
    SCOPED_TRACE(c.body);
    // Declared inside the loop so that a value left by the previous body cannot satisfy the checks
    // for this one.
    MediaDescription media;
    std::string error;
    ASSERT_TRUE(sdp_read(c.body.data(), c.body.size(), true, &media, &error)) << error;
    // The T.38 fields are worth comparing only if the image line was the one taken. The third body
    // has audio as well, which is why the read above prefers T.38.
    ASSERT_EQ(media.kind, MediaKind::T38);
    EXPECT_EQ(media.t38.version, c.want.version);
    EXPECT_EQ(media.t38.max_bit_rate, c.want.max_bit_rate);
    EXPECT_EQ(media.t38.transferred_tcf, c.want.transferred_tcf);
    EXPECT_EQ(media.t38.max_buffer, c.want.max_buffer);
    EXPECT_EQ(media.t38.max_datagram, c.want.max_datagram);
    EXPECT_EQ(media.t38.error_correction, c.want.error_correction);
    EXPECT_EQ(media.t38.fill_bit_removal, c.want.fill_bit_removal);
    EXPECT_EQ(media.t38.mmr, c.want.mmr);
    EXPECT_EQ(media.t38.jbig, c.want.jbig);
  }
}

// What we write, we read back as written: our own offers and answers
// reach another Tormalin.
TEST(SdpReadT38, ReadsWhatSdpWriteWrites) {
  // Three fields are given values of their own and read back below; the rest stay at their
  // defaults and are not compared in this test.
  T38Parameters t38;
  t38.version = 1;
  t38.max_datagram = 320;
  t38.fill_bit_removal = true;
  // Both address families go through because the family on the c= line has to agree with the
  // address: the reader refuses an IPv6 address announced as IP4, so a writer that named the wrong
  // one would fail the first read here.
  for (const char* address : {"192.0.2.77", "2001:db8::77"}) {
    SCOPED_TRACE(address);
    std::string image = sdp_write(address, 20002, MediaKind::T38, -1, t38, 1, 2);
    // With payload -1 the writer offers both G.711 codecs, 0 before 8, so the read gives payload 0
    // with both flags set. The answer below names payload 8 and must list that one alone, which
    // leaves PCMU unset when it is read.
    std::string offer = sdp_write(address, 20004, MediaKind::Audio, -1, t38, 1, 1);
    std::string answer = sdp_write(address, 20006, MediaKind::Audio, 8, t38, 1, 1);
    MediaDescription media;
    std::string error;
    ASSERT_TRUE(sdp_read(image.data(), image.size(), true, &media, &error)) << error;
    EXPECT_EQ(media.kind, MediaKind::T38);
    EXPECT_EQ(media.address, address);
    EXPECT_EQ(media.port, 20002u);
    EXPECT_EQ(media.t38.version, 1);
    EXPECT_EQ(media.t38.max_datagram, 320);
    EXPECT_TRUE(media.t38.fill_bit_removal);
    ASSERT_TRUE(sdp_read(offer.data(), offer.size(), true, &media, &error)) << error;
    EXPECT_EQ(media.payload_type, 0);
    EXPECT_TRUE(media.pcmu && media.pcma);
    ASSERT_TRUE(sdp_read(answer.data(), answer.size(), true, &media, &error)) << error;
    EXPECT_EQ(media.payload_type, 8);
    // The same `media` was filled by the offer just before, with `pcmu` true. The check therefore
    // also shows that a read clears what an earlier one left in its output.
    EXPECT_FALSE(media.pcmu);
  }
}

// The m= lines of a body, in order.
std::vector<std::string> MediaLines(const std::string& body) {
  // Only CRLF ends a line here, which is what the writer is expected to produce, and "m=" counts
  // only at the start of a line. Attributes and session lines are passed over. For "v=0\r\nm=image
  // 1\r\n" the first line ends at 3, the next begins at 5 and is kept up to 14, and the scan stops
  // at 16, the size of the body.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find("\r\n", at);
    // A last line without CRLF still counts. `end` is then the size, and adding 2 below puts `at`
    // past it, which ends the loop without another lookup.
    if (end == std::string::npos) end = body.size();
    if (body.compare(at, 2, "m=") == 0) lines.push_back(body.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// RFC 3264's answer: as many m= lines as the offer, in its order, ours on
// the line taken and every other one refused with port 0 and the offer's
// formats. Offers as trunks, gateways and phones send them.
struct Answer {
  // One exchange: the media part of an offer and what our answer to it must look like. The session
  // lines are supplied by the test, and the rows are filled by position, so the order of these
  // fields matters to `kAnswers`.
  const char* name;
  std::vector<const char*> media;  // the offer's m= lines and their attributes
  bool prefer_t38;
  std::vector<std::string> want;   // the answer's m= lines
};

void PrintTo(const Answer& answer, std::ostream* os) { *os << answer.name; }

class SdpAnswer : public testing::TestWithParam<Answer> {};

// Takes an offer through the whole path: read it, hand its list of media lines and the index of
// the one taken to the writer, then read the answer back. The first half checks the text, the
// second that our own reader finds the same choice in it.
TEST_P(SdpAnswer, HasTheOffersLinesInItsOrder) {
  const Answer& a = GetParam();
  // The session's c= line serves all the media lines, so a row needs none of its own. A line is
  // then left out for its own sake and not for want of an address.
  std::string body = Body({"v=0", "o=trunk 1 1 IN IP4 198.51.100.7", "s=-", "c=IN IP4 198.51.100.7", "t=0 0"});
  for (const char* line : a.media) body += std::string(line) + "\r\n";
  MediaDescription offer;
  std::string error;
  ASSERT_TRUE(sdp_read(body.data(), body.size(), a.prefer_t38, &offer, &error)) << error;
  // Must come before the cast below: a negative index would turn into a huge `std::size_t` and no
  // longer point at the line that was taken.
  ASSERT_GE(offer.line, 0);
  T38Parameters t38;
  // Our address and port replace the far end's on the taken line, and the payload is the one the
  // read chose. For "m=audio 5000 RTP/AVP 8 0" that is 8, so the answer says "m=audio 20002
  // RTP/AVP 8" and not both formats.
  std::string answer = sdp_write("192.0.2.10", 20002, offer.kind, offer.payload_type, t38, 9, 1, offer.lines,
                                 static_cast<std::size_t>(offer.line));
  EXPECT_EQ(MediaLines(answer), a.want) << answer;
  // The answer reads back as what was taken.
  MediaDescription ours;
  ASSERT_TRUE(sdp_read(answer.data(), answer.size(), a.prefer_t38, &ours, &error)) << error;
  EXPECT_EQ(ours.kind, offer.kind);
  EXPECT_EQ(ours.port, 20002u);
  // The index has to survive the round trip, since an answer is matched to its offer by position.
  // With the other lines at port 0, ours is the only one left to take, whatever the preference.
  EXPECT_EQ(ours.line, offer.line);
  // `lines` holds the refused and unknown lines as well as the usable ones. If lines with port 0
  // were left out of it, the count would fall short and an answer built from it would lose its
  // match with the offer.
  EXPECT_EQ(ours.lines.size(), offer.lines.size());
}

// A refused line keeps its media, transport and formats, even those we don't know, such as video
// or TCP/MSRP, and changes only its port to 0. Runs of tabs come out as single blanks. Where two
// audio lines could serve, the first is taken; where the first has no G.711, the second is.
// Attributes in the offer affect the reading but are not looked at in the answer.
const Answer kAnswers[] = {
    {"audio_and_image_t38_preferred",
     {"m=audio 5000 RTP/AVP 0 8 101", "a=rtpmap:101 telephone-event/8000", "m=image 5002 udptl t38"},
     true,
     {"m=audio 0 RTP/AVP 0 8 101", "m=image 20002 udptl t38"}},
    {"audio_and_image_t38_off",
     {"m=audio 5000 RTP/AVP 8 0", "m=image 5002 udptl t38"},
     false,
     {"m=audio 20002 RTP/AVP 8", "m=image 0 udptl t38"}},
    {"image_before_audio",
     {"m=image 5002 udptl t38", "m=audio 5000 RTP/AVP 8 0"},
     true,
     {"m=image 20002 udptl t38", "m=audio 0 RTP/AVP 8 0"}},
    {"video_we_cannot_take",
     {"m=video 5004 RTP/AVP 31 96", "a=rtpmap:96 H264/90000", "m=audio 5000 RTP/AVP 0"},
     true,
     {"m=video 0 RTP/AVP 31 96", "m=audio 20002 RTP/AVP 0"}},
    {"a_line_the_offerer_refused_itself",
     {"m=image 0 udptl t38", "m=audio 5000 RTP/AVP 0"},
     true,
     {"m=image 0 udptl t38", "m=audio 20002 RTP/AVP 0"}},
    {"second_audio_line",
     {"m=audio 5000 RTP/AVP 8", "m=audio 5006 RTP/AVP 0"},
     true,
     {"m=audio 20002 RTP/AVP 8", "m=audio 0 RTP/AVP 0"}},
    {"audio_without_g711_then_audio_with",
     {"m=audio 5000 RTP/AVP 18", "m=audio 5006 RTP/AVP 0"},
     true,
     {"m=audio 0 RTP/AVP 18", "m=audio 20002 RTP/AVP 0"}},
    {"formats_apart_by_tabs",
     {"m=audio 5000\tRTP/AVP\t0\t\t8", "m=application 5010 TCP/MSRP *"},
     true,
     {"m=audio 20002 RTP/AVP 0", "m=application 0 TCP/MSRP *"}},
    {"image_alone", {"m=image 5002 udptl t38"}, true, {"m=image 20002 udptl t38"}},
};

INSTANTIATE_TEST_SUITE_P(Offers, SdpAnswer, testing::ValuesIn(kAnswers),
                         [](const testing::TestParamInfo<Answer>& answer) { return std::string(answer.param.name); });

// Without the far end's shape (our own offer) we write our line alone.
TEST(SdpAnswerShape, NoShapeIsOurLineAlone) {
  T38Parameters t38;
  // Payload -1 together with no list of lines is our own offer, so both codecs are written, in the
  // order 0 then 8.
  EXPECT_EQ(MediaLines(sdp_write("192.0.2.10", 20002, MediaKind::Audio, -1, t38, 9, 1)),
            (std::vector<std::string>{"m=audio 20002 RTP/AVP 0 8"}));
  // A single audio line is the whole shape, while the media we write is T.38. With index 0 our
  // image line takes that line's place, and no refused audio is left beside it.
  std::vector<MediaLine> shape = {{"audio", "RTP/AVP", "0"}};
  EXPECT_EQ(MediaLines(sdp_write("192.0.2.10", 20002, MediaKind::T38, -1, t38, 9, 2, shape, 0)),
            (std::vector<std::string>{"m=image 20002 udptl t38"}));
  // Index 1 is one past the end of the list. Our line must still be written alone, and not be lost
  // among refused ones or looked up outside the list.
  EXPECT_EQ(MediaLines(sdp_write("192.0.2.10", 20002, MediaKind::T38, -1, t38, 9, 2, shape, 1)),
            (std::vector<std::string>{"m=image 20002 udptl t38"}));
}

// The far end's bytes reach logs and job results through a refusal: quoted,
// with nothing but printable ASCII, and cut short.
TEST(SdpReadRefusal, QuotesTheFarEndsTextSafely) {
  std::string body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-"}) + "\x1b[2J\xff\"" + std::string(500, 'z') +
                     "\r\n";
  MediaDescription media;
  std::string error;
  ASSERT_FALSE(sdp_read(body.data(), body.size(), true, &media, &error));
  // Even the quote mark is written as \x22, so far-end text cannot close the quotation early and
  // pass for our own words. The printable "[2J" between the escapes stays as it is.
  EXPECT_NE(error.find("line 4: not type=value: \"\\x1b[2J\\xff\\x22zzz"), std::string::npos) << error;
  EXPECT_NE(error.find("...\""), std::string::npos) << error;
  // The line alone is over 500 bytes, so staying under 200 shows that the quote was cut and not
  // merely marked with dots.
  EXPECT_LT(error.size(), 200u) << error;
  // Holds whether char is signed or not: a raw 0xFF fails the lower bound as -1 or the upper one
  // as 255. DEL (0x7F) is ruled out too.
  for (char c : error) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << error;
}

TEST(SdpReadRefusal, NamesTheFirstFewUnusableMediaLines) {
  std::string body = Body({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0"});
  for (int i = 0; i < 100; ++i) body += "m=video 0 RTP/AVP 96\r\n";
  MediaDescription media;
  std::string error;
  ASSERT_FALSE(sdp_read(body.data(), body.size(), true, &media, &error));
  EXPECT_NE(error.find("(line 6 m=\"video\": neither image"), std::string::npos) << error;
  // Of 100 unusable lines, 96 are only counted, which leaves four named with their reasons. The
  // count keeps the message short however many lines a peer sends.
  EXPECT_NE(error.find("; 96 more)"), std::string::npos) << error;
  EXPECT_LT(error.size(), 400u) << error;
}

// The fuzz target's findings, as files: each is answered, as it should be.
TEST(SdpReadRefusal, FuzzFindingsAreAnswered) {
  // `kind` is compared only for a file that is read, and only when T.38 is preferred. In the
  // refusal rows it is just a filler.
  struct Finding {
    const char* file;
    const char* refused;  // part of the refusal; null when read
    MediaKind kind;
  };
  const Finding findings[] = {
      {"audio.sdp", nullptr, MediaKind::Audio},
      {"t38-and-audio.sdp", nullptr, MediaKind::T38},
      {"blanks-before-media-line.sdp", "line 7: not type=value", MediaKind::None},
      {"ff-run-in-attribute.sdp", "line 6: not m=<media>", MediaKind::None},
      {"letters-in-port.sdp", "line 4: not m=<media>", MediaKind::None},
      {"malformed-media-line.sdp", "line 6: not m=<media>", MediaKind::None},
      {"unknown-udptl-format.sdp", "line 6: not m=<media>", MediaKind::None},
  };
  for (const Finding& f : findings) {
    SCOPED_TRACE(f.file);
    // Binary mode keeps the bytes and line ends as they are in the file; text mode could change
    // CRLF on some platforms and with it the very input that was found.
    std::ifstream in(std::filesystem::path(TORMALIN_SDP_CORPUS) / f.file, std::ios::binary);
    ASSERT_TRUE(in) << TORMALIN_SDP_CORPUS;
    // The extra parentheses around the first argument are needed: without them this would declare
    // a function named `body` and not a string.
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A malformed body must be refused with the same words under either preference, since its
    // grammar does not depend on what we would like to take.
    for (bool prefer_t38 : {true, false}) {
      MediaDescription media;
      std::string error;
      bool read = sdp_read(body.data(), body.size(), prefer_t38, &media, &error);
      if (f.refused) {
        EXPECT_FALSE(read);
        EXPECT_NE(error.find(f.refused), std::string::npos) << error;
      } else {
        ASSERT_TRUE(read) << error;
        // Without the preference, the file with both kinds may well give audio, so the expected
        // kind applies to this pass alone. The other pass checks only that the body is read.
        if (prefer_t38) {
          EXPECT_EQ(media.kind, f.kind);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tormalin::faxd::sip
