/*
 * Turns a far end's session description into one MediaDescription, and writes our own as text.
 * Reading goes through stages that can each refuse the body: size, forbidden bytes, a scan of the
 * media lines, and only then sofia-sip's parser. From the parsed session it gathers one audio and
 * one T.38 candidate, then picks between them by the caller's preference. Nothing is kept between
 * calls, and the parser's memory is freed before a result is returned.
 */
#include "faxd/sip/sdp.h"

#include <arpa/inet.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>
#include <strings.h>

namespace tormalin::faxd::sip {

namespace {

// The connection that applies to a media line: its own, else the session's.
const sdp_connection_t* ConnectionOf(const sdp_session_t* s, const sdp_media_t* m) {
  return m->m_connections ? m->m_connections : s->sdp_connection;
}

// inet_pton takes literal addresses only, so a host name in a c= line fails here and no name
// lookup is needed. The 16 bytes hold the larger of the two forms, IPv6.
bool NumericAddress(const char* text) {
  if (!text) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

// Direction: a far end that will not send or will not receive cannot fax.
bool Inactive(const sdp_media_t* m) {
  for (const sdp_attribute_t* a = m->m_attributes; a; a = a->a_next)
    if (a->a_name && (strcasecmp(a->a_name, "inactive") == 0 || strcasecmp(a->a_name, "sendonly") == 0 ||
                      strcasecmp(a->a_name, "recvonly") == 0))
      return true;
  return false;
}

}  // namespace

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Each "m=" line as RFC 4566 writes it, with its formats as its transport
// has them: "t38" over UDPTL, payload type numbers over RTP. sofia-sip's
// parser takes up to 2 GiB of memory on some malformed media lines (an
// "m=image 20000 udptl ?38" among them), none of which could carry a fax.
bool MediaFormatsAreWellFormed(std::string_view text) {
  while (!text.empty()) {
    // Either character ends a line, so "\r\n" gives an empty line in between, which the "m=" test
    // skips. Without a line end, end is npos and the rest of the text is the last line.
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    // The parser takes a line with blanks before it as that line.
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.substr(0, 2) != "m=") continue;
    std::vector<std::string_view> words;
    // Only a space separates words, and a run of them adds no empty word. "m=image 20000 udptl
    // t38" gives image, 20000, udptl and t38; a tab inside the line stays in its word and fails
    // the character checks below.
    for (std::size_t at = 2; at < line.size();) {
      std::size_t space = line.find(' ', at);
      if (space == std::string_view::npos) space = line.size();
      if (space > at) words.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    auto made_of = [](std::string_view word, std::string_view allowed) {
      for (char c : word)
        if (!std::isalnum(static_cast<unsigned char>(c)) && allowed.find(c) == std::string_view::npos) return false;
      return !word.empty();
    };
    if (words.size() < 4 || !made_of(words[0], "") || words[1].find_first_not_of("0123456789/") != std::string_view::npos || !made_of(words[2], "/._-"))
      return false;
    for (std::size_t i = 3; i < words.size(); ++i)
      if (!made_of(words[i], "._-")) return false;
    bool udptl = EqualsIgnoringCase(words[2], "udptl");
    bool rtp = words[2].substr(0, 4) == "RTP/";
    for (std::size_t i = 3; i < words.size(); ++i) {
      if (udptl && !EqualsIgnoringCase(words[i], "t38")) return false;
      if (rtp && words[i].find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
  }
  return true;
}

}  // namespace

// *out is cleared first and filled only at the very end, so after false it holds the defaults.
bool sdp_read(const char* body, std::size_t length, bool prefer_t38, MediaDescription* out, std::string* error) {
  *out = MediaDescription{};
  if (!body || length == 0 || length > 65536) {
    *error = "no session description";
    return false;
  }
  // SDP is text: a byte that no text holds (a control character, or one
  // that UTF-8 never uses) is refused before sofia-sip's parser sees it.
  for (std::size_t i = 0; i < length; ++i) {
    auto byte = static_cast<unsigned char>(body[i]);
    bool control = byte < 0x20 && byte != '\r' && byte != '\n' && byte != '\t';
    if (control || byte == 0x7F || byte == 0xC0 || byte == 0xC1 || byte >= 0xF5) {
      *error = "session description holds a byte no text has (" + std::to_string(byte) + " at " +
               std::to_string(i) + ")";
      return false;
    }
  }
  if (!MediaFormatsAreWellFormed(std::string_view(body, length))) {
    *error = "session description has a media line whose formats its transport cannot carry";
    return false;
  }
  // What the parser returns lives in this home, so each path below frees the parser and the home,
  // and whatever is kept has to be copied out before that.
  su_home_t home[1] = {SU_HOME_INIT(home)};
  sdp_parser_t* parser = sdp_parse(home, body, static_cast<issize_t>(length), 0);
  sdp_session_t* session = sdp_session(parser);
  if (!session) {
    // The text belongs to the parser, so it goes into *error before the parser is freed.
    const char* why = sdp_parsing_error(parser);
    *error = std::string("session description does not parse: ") + (why ? why : "?");
    sdp_parser_free(parser);
    su_home_deinit(home);
    return false;
  }
  MediaDescription audio, t38;
  for (const sdp_media_t* m = session->sdp_media; m; m = m->m_next) {
    // Port 0 is how SDP marks a refused or unused media line.
    if (m->m_port == 0 || m->m_port > 65535 || m->m_rejected || Inactive(m)) continue;
    const sdp_connection_t* c = ConnectionOf(session, m);
    if (!c || !NumericAddress(c->c_address) || c->c_mcast) continue;
    // The first usable line of each kind wins. t38_offered is set only once the attributes have
    // passed, so an image line with a bad value is skipped and a later one can still be taken.
    if (m->m_type == sdp_media_image && m->m_proto == sdp_proto_udptl && !t38.t38_offered) {
      T38Parameters p;
      bool good = true;
      for (const sdp_attribute_t* a = m->m_attributes; a && good; a = a->a_next)
        good = t38_sdp_apply(&p, a->a_name, a->a_value);
      if (!good) continue;
      t38.kind = MediaKind::T38;
      t38.t38_offered = true;
      t38.address = c->c_address;
      t38.port = static_cast<unsigned>(m->m_port);
      t38.t38 = p;
    } else if (m->m_type == sdp_media_audio && m->m_proto == sdp_proto_rtp && !audio.audio_offered) {
      // The far end's order of preference stands; rtpmaps cover the
      // well-known payloads that have no a=rtpmap.
      for (const sdp_rtpmap_t* r = m->m_rtpmaps; r; r = r->rm_next) {
        int pt = -1;
        if (r->rm_pt == 0 || (r->rm_encoding && strcasecmp(r->rm_encoding, "PCMU") == 0 && r->rm_rate == 8000))
          pt = r->rm_pt, audio.pcmu = audio.pcmu || r->rm_pt == 0;
        if (r->rm_pt == 8 || (r->rm_encoding && strcasecmp(r->rm_encoding, "PCMA") == 0 && r->rm_rate == 8000))
          pt = r->rm_pt, audio.pcma = audio.pcma || r->rm_pt == 8;
        // With "RTP/AVP 8 0" payload_type becomes 8 and both flags are set. Another number mapped
        // to PCMU or PCMA, say 96, changes neither the flags nor payload_type.
        if ((pt == 0 || pt == 8) && audio.payload_type < 0) audio.payload_type = pt;
      }
      // Both flags are still false here, since each is set only along with payload type 0 or 8, so
      // a skipped line leaves audio as it was.
      if (audio.payload_type < 0) continue;
      audio.kind = MediaKind::Audio;
      audio.audio_offered = true;
      audio.address = c->c_address;
      audio.port = static_cast<unsigned>(m->m_port);
    }
  }
  sdp_parser_free(parser);
  su_home_deinit(home);
  if (!audio.audio_offered && !t38.t38_offered) {
    *error = "the session description offers neither G.711 audio nor T.38";
    return false;
  }
  bool take_t38 = t38.t38_offered && (prefer_t38 || !audio.audio_offered);
  *out = take_t38 ? t38 : audio;
  // *out has one candidate's address and port, but the flags tell of both, so the caller can see
  // what else was offered. When T.38 is taken, payload_type still names the audio format.
  out->audio_offered = audio.audio_offered;
  out->t38_offered = t38.t38_offered;
  out->pcmu = audio.pcmu;
  out->pcma = audio.pcma;
  if (take_t38 && audio.audio_offered) out->payload_type = audio.payload_type;
  return true;
}

std::string sdp_write(const std::string& address, unsigned port, MediaKind kind, int payload_type,
                      const T38Parameters& t38, std::uint64_t session_id, std::uint64_t version) {
  const char* family = address.find(':') != std::string::npos ? "IP6" : "IP4";
  std::string s;
  s += "v=0\r\n";
  s += "o=tormalin " + std::to_string(session_id) + " " + std::to_string(version) + " IN " + family + " " + address +
       "\r\n";
  s += "s=Tormalin fax\r\n";
  s += std::string("c=IN ") + family + " " + address + "\r\n";
  s += "t=0 0\r\n";
  if (kind == MediaKind::T38) {
    s += "m=image " + std::to_string(port) + " udptl t38\r\n";
    s += t38_sdp_attributes(t38);
  } else {
    if (payload_type < 0) {
      s += "m=audio " + std::to_string(port) + " RTP/AVP 0 8\r\n";
      s += "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";
    } else {
      s += "m=audio " + std::to_string(port) + " RTP/AVP " + std::to_string(payload_type) + "\r\n";
      // Any type but 8 gets the PCMU rtpmap, so the caller has to pass 0 or 8 for the two lines to
      // agree.
      s += payload_type == 8 ? "a=rtpmap:8 PCMA/8000\r\n" : "a=rtpmap:0 PCMU/8000\r\n";
    }
    s += "a=ptime:20\r\na=sendrecv\r\n";
  }
  return s;
}

}  // namespace tormalin::faxd::sip
