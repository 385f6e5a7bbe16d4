#include "faxd/sip/sdp.h"

#include <arpa/inet.h>

#include <string_view>

namespace tormalin::faxd::sip {

namespace {

constexpr std::size_t MaxBodyLength = 65536;
// Far-end text quoted in a refusal is cut after this many characters.
constexpr std::size_t MaxQuoted = 48;
// Unusable media lines named in a refusal; the rest are counted.
constexpr int MaxReasons = 4;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The far end's text in a refusal, which ends up in logs and job results:
// printable ASCII as it is, every other byte (the quote and the backslash
// too) as \xNN.
std::string Quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string q = "\"";
  std::size_t shown = 0;
  for (; shown < text.size() && q.size() <= MaxQuoted; ++shown) {
    auto c = static_cast<unsigned char>(text[shown]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      q += static_cast<char>(c);
    } else {
      q += "\\x";
      q += hex[c >> 4];
      q += hex[c & 15];
    }
  }
  if (shown < text.size()) q += "...";
  return q + "\"";
}

// The next blank-separated word of `rest`, taken off it; empty at the end.
std::string_view NextWord(std::string_view* rest) {
  std::size_t start = 0;
  while (start < rest->size() && IsBlank((*rest)[start])) ++start;
  std::size_t end = start;
  while (end < rest->size() && !IsBlank((*rest)[end])) ++end;
  std::string_view word = rest->substr(start, end - start);
  rest->remove_prefix(end);
  return word;
}

// RFC 4566's token: visible ASCII but for " ( ) , / : ; < = > ? @ [ \ ].
bool IsToken(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || std::string_view("\"(),/:;<=>?@[\\]").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

// Tokens joined by '/', as transports are written ("RTP/AVP").
bool IsSlashedTokens(std::string_view word) {
  for (;;) {
    std::size_t slash = word.find('/');
    if (!IsToken(word.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    word.remove_prefix(slash + 1);
  }
}

// A decimal number no greater than `max`, digits only.
bool ParseDecimal(std::string_view text, unsigned long max, unsigned long* value) {
  if (text.empty() || text.size() > 9) return false;
  unsigned long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n > max) return false;
  *value = n;
  return true;
}

enum class Direction { Unset, SendRecv, NotBoth };

// What a c= line gives the media it applies to.
struct Connection {
  bool present = false;
  std::string address;  // numeric unicast, when usable
  std::string problem;  // why it is not, else empty
};

// One m= line and the lines up to the next.
struct Media {
  std::size_t line = 0;
  std::size_t index = 0;  // among the body's m= lines
  std::string_view media, transport, formats;  // formats: the rest of the m= line
  unsigned port = 0;
  bool t38 = false;    // image, udptl, a t38 format
  bool audio = false;  // audio, RTP/AVP
  Connection connection;
  Direction direction = Direction::Unset;
  T38Parameters t38_parameters;
  std::string problem;  // the first of its attributes that could not be taken
  // Well-known payloads whose a=rtpmap names something else.
  bool pcmu_remapped = false, pcma_remapped = false;
};

struct Reader {
  std::string error;  // the body is refused when set
  bool seen_version = false;
  bool in_media = false;
  Connection session_connection;
  Direction session_direction = Direction::Unset;
  Media media;
  MediaDescription audio, t38;
  std::vector<MediaLine> lines;
  std::string reasons;  // why media lines were skipped
  int reason_count = 0;
};

void Refuse(Reader* r, std::size_t line, const std::string& what, std::string_view text) {
  r->error = "session description does not parse: line " + std::to_string(line) + ": " + what + ": " + Quoted(text);
}

// c=<nettype> <addrtype> <address>; false when it does not read so.
bool ReadConnection(std::string_view value, Connection* c) {
  std::string_view rest = value;
  std::string_view nettype = NextWord(&rest), addrtype = NextWord(&rest), address = NextWord(&rest);
  if (!IsToken(nettype) || !IsToken(addrtype) || address.empty() || !NextWord(&rest).empty()) return false;
  *c = Connection{};
  c->present = true;
  bool ip4 = EqualsIgnoringCase(addrtype, "IP4"), ip6 = EqualsIgnoringCase(addrtype, "IP6");
  if (!EqualsIgnoringCase(nettype, "IN") || (!ip4 && !ip6)) {
    c->problem = "c=" + Quoted(value) + " is not IN IP4 or IN IP6";
    return true;
  }
  // A '/' (TTL or address count) belongs to multicast addresses only.
  if (address.find('/') != std::string_view::npos) {
    c->problem = "c=" + Quoted(value) + " is a multicast address";
    return true;
  }
  std::string text(address.substr(0, 64));
  unsigned char bytes[16];
  if (address.size() > 63 || inet_pton(ip4 ? AF_INET : AF_INET6, text.c_str(), bytes) != 1) {
    c->problem = "c=" + Quoted(value) + " is not a numeric " + (ip4 ? "IPv4" : "IPv6") + " address";
    return true;
  }
  if (ip4 ? (bytes[0] & 0xF0) == 0xE0 : bytes[0] == 0xFF) {
    c->problem = "c=" + Quoted(value) + " is a multicast address";
    return true;
  }
  c->address = std::move(text);
  return true;
}

// m=<media> <port>[/<count>] <transport> <format>...; false when it does
// not read so.
bool ReadMediaLine(std::string_view value, std::size_t line, Media* m) {
  std::string_view rest = value;
  std::string_view media = NextWord(&rest), ports = NextWord(&rest), transport = NextWord(&rest);
  std::size_t formats_start = value.size() - rest.size();
  if (!IsToken(media) || !IsSlashedTokens(transport)) return false;
  std::size_t slash = ports.find('/');
  unsigned long port = 0, count = 1;
  if (!ParseDecimal(ports.substr(0, slash), 65535, &port)) return false;
  if (slash != std::string_view::npos && (!ParseDecimal(ports.substr(slash + 1), 65535, &count) || count == 0))
    return false;
  bool rtp_avp = EqualsIgnoringCase(transport, "RTP/AVP");
  bool udptl = EqualsIgnoringCase(transport, "udptl");
  bool any_format = false, t38_format = false;
  for (std::string_view format = NextWord(&rest); !format.empty(); format = NextWord(&rest)) {
    unsigned long payload = 0;
    if (!IsToken(format) || (rtp_avp && !ParseDecimal(format, 127, &payload))) return false;
    any_format = true;
    t38_format = t38_format || EqualsIgnoringCase(format, "t38");
  }
  if (!any_format) return false;
  *m = Media{};
  m->line = line;
  m->media = media;
  m->transport = transport;
  m->formats = value.substr(formats_start);
  m->port = static_cast<unsigned>(port);
  m->t38 = EqualsIgnoringCase(media, "image") && udptl && t38_format;
  m->audio = EqualsIgnoringCase(media, "audio") && rtp_avp;
  return true;
}

// a=rtpmap:<payload> <encoding>/<rate>[/<parameters>]; false when it does
// not read so.
bool ReadRtpmap(std::string_view value, Media* m) {
  std::string_view rest = value;
  std::string_view payload_text = NextWord(&rest), map = NextWord(&rest);
  unsigned long payload = 0, rate = 0;
  if (!ParseDecimal(payload_text, 127, &payload) || !NextWord(&rest).empty()) return false;
  std::size_t slash = map.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view encoding = map.substr(0, slash), after = map.substr(slash + 1);
  std::size_t second = after.find('/');
  std::string_view parameters = second == std::string_view::npos ? std::string_view{} : after.substr(second + 1);
  if (!IsToken(encoding) || !ParseDecimal(after.substr(0, second), 999999999, &rate)) return false;
  if (second != std::string_view::npos && !IsToken(parameters)) return false;
  bool mono_8k = rate == 8000 && (parameters.empty() || parameters == "1");
  if (payload == 0 && !(mono_8k && EqualsIgnoringCase(encoding, "PCMU"))) m->pcmu_remapped = true;
  if (payload == 8 && !(mono_8k && EqualsIgnoringCase(encoding, "PCMA"))) m->pcma_remapped = true;
  return true;
}

void ReadAttribute(Reader* r, std::string_view value) {
  std::size_t colon = value.find(':');
  std::string_view name = value.substr(0, colon);
  bool has_value = colon != std::string_view::npos;
  std::string_view argument = has_value ? value.substr(colon + 1) : std::string_view{};
  while (!argument.empty() && IsBlank(argument.front())) argument.remove_prefix(1);
  if (EqualsIgnoringCase(name, "sendrecv") || EqualsIgnoringCase(name, "sendonly") ||
      EqualsIgnoringCase(name, "recvonly") || EqualsIgnoringCase(name, "inactive")) {
    // A far end that will not both send and receive cannot fax; once one
    // line says so, another cannot take it back.
    Direction* d = r->in_media ? &r->media.direction : &r->session_direction;
    if (*d != Direction::NotBoth) *d = EqualsIgnoringCase(name, "sendrecv") ? Direction::SendRecv : Direction::NotBoth;
    return;
  }
  if (!r->in_media || !r->media.problem.empty()) return;
  Media& m = r->media;
  if (EqualsIgnoringCase(name, "rtpmap")) {
    if (!ReadRtpmap(argument, &m))
      m.problem = "a=" + Quoted(value) + " is not rtpmap:<payload> <encoding>/<rate>";
    return;
  }
  if (!m.t38) return;
  std::string name_text(name), argument_text(argument);
  if (!t38_sdp_apply(&m.t38_parameters, name_text.c_str(), has_value ? argument_text.c_str() : nullptr))
    m.problem = "a=" + Quoted(value) + " is out of range";
}

void Skip(Reader* r, const Media& m, const std::string& why) {
  if (++r->reason_count > MaxReasons) return;
  if (!r->reasons.empty()) r->reasons += "; ";
  r->reasons += "line " + std::to_string(m.line) + " m=" + Quoted(m.media) + ": " + why;
}

// The media line just read, with all its lines: taken when it is the first
// usable one of its kind.
void FinishMedia(Reader* r) {
  const Media& m = r->media;
  r->in_media = false;
  const Connection& c = m.connection.present ? m.connection : r->session_connection;
  Direction direction = m.direction != Direction::Unset ? m.direction : r->session_direction;
  if (!m.t38 && !m.audio) return Skip(r, m, "neither image over udptl t38 nor audio over RTP/AVP");
  if (m.port == 0) return Skip(r, m, "port 0 (refused)");
  if (direction == Direction::NotBoth) return Skip(r, m, "not sendrecv");
  if (!c.present) return Skip(r, m, "no c= line");
  if (!c.problem.empty()) return Skip(r, m, c.problem);
  if (!m.problem.empty()) return Skip(r, m, m.problem);
  if (m.t38) {
    if (r->t38.t38_offered) return;
    r->t38.kind = MediaKind::T38;
    r->t38.t38_offered = true;
    r->t38.line = static_cast<int>(m.index);
    r->t38.address = c.address;
    r->t38.port = m.port;
    r->t38.t38 = m.t38_parameters;
    return;
  }
  if (r->audio.audio_offered) return;
  MediaDescription audio;
  std::string_view rest = m.formats;
  for (std::string_view format = NextWord(&rest); !format.empty(); format = NextWord(&rest)) {
    unsigned long payload = 128;
    ParseDecimal(format, 127, &payload);  // RTP/AVP's formats were checked on its m= line
    bool pcmu = payload == 0 && !m.pcmu_remapped, pcma = payload == 8 && !m.pcma_remapped;
    if (pcmu || pcma) {
      audio.pcmu = audio.pcmu || pcmu;
      audio.pcma = audio.pcma || pcma;
      if (audio.payload_type < 0) audio.payload_type = pcmu ? 0 : 8;
    }
  }
  if (audio.payload_type < 0) return Skip(r, m, "neither PCMU (payload 0) nor PCMA (payload 8)");
  audio.kind = MediaKind::Audio;
  audio.audio_offered = true;
  audio.line = static_cast<int>(m.index);
  audio.address = c.address;
  audio.port = m.port;
  r->audio = audio;
}

// The m= line as an answer or offer gives it back: the formats one blank
// apart (each was checked as a token).
MediaLine KeptLine(const Media& m) {
  MediaLine kept{std::string(m.media), std::string(m.transport), ""};
  std::string_view rest = m.formats;
  for (std::string_view format = NextWord(&rest); !format.empty(); format = NextWord(&rest)) {
    if (!kept.formats.empty()) kept.formats += ' ';
    kept.formats += format;
  }
  return kept;
}

// One line, its end (CR LF, LF) and trailing blanks taken off.
void ReadLine(Reader* r, std::size_t number, std::string_view line) {
  if (line.empty()) return;
  if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=')
    return Refuse(r, number, "not type=value", line);
  char type = line[0];
  std::string_view value = line.substr(2);
  if (!r->seen_version) {
    if (line != "v=0") return Refuse(r, number, "the first line is not v=0", line);
    r->seen_version = true;
    return;
  }
  bool read_here = type == 'm' || type == 'c' || type == 'a';
  if (read_here && (value.empty() || IsBlank(value.front())))
    return Refuse(r, number, std::string(1, type) + "= line without a value right after '='", line);
  switch (type) {
    case 'v':
      return Refuse(r, number, "a second v= line", line);
    case 'm':
      if (r->in_media) FinishMedia(r);
      if (!ReadMediaLine(value, number, &r->media))
        return Refuse(r, number, "not m=<media> <port>[/<count>] <transport> <format>...", line);
      r->in_media = true;
      r->media.index = r->lines.size();
      r->lines.push_back(KeptLine(r->media));
      return;
    case 'c': {
      Connection* c = r->in_media ? &r->media.connection : &r->session_connection;
      Connection read;
      if (!ReadConnection(value, &read))
        return Refuse(r, number, "not c=<nettype> <addrtype> <address>", line);
      if (c->present) {
        c->problem = "more than one c= line";
        return;
      }
      *c = std::move(read);
      return;
    }
    case 'a':
      return ReadAttribute(r, value);
    default:
      return;
  }
}

}  // namespace

bool sdp_read(const char* body, std::size_t length, bool prefer_t38, MediaDescription* out, std::string* error) {
  *out = MediaDescription{};
  if (!body || length == 0) {
    *error = "no session description";
    return false;
  }
  if (length > MaxBodyLength) {
    *error = "session description of " + std::to_string(length) + " bytes, more than " +
             std::to_string(MaxBodyLength);
    return false;
  }
  std::string_view text(body, length);
  // No SDP field holds a NUL, and the T.38 attributes go on as C strings.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    *error = "session description holds a NUL byte (at " + std::to_string(nul) + ")";
    return false;
  }
  Reader r;
  std::size_t number = 0;
  while (!text.empty() && r.error.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (IsBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    ReadLine(&r, ++number, line);
  }
  if (r.error.empty() && !r.seen_version) r.error = "session description does not parse: no v=0 line";
  if (!r.error.empty()) {
    *error = r.error;
    return false;
  }
  if (r.in_media) FinishMedia(&r);
  MediaDescription& audio = r.audio;
  MediaDescription& t38 = r.t38;
  if (!audio.audio_offered && !t38.t38_offered) {
    std::string why = r.reason_count == 0 ? "no m= line" : r.reasons;
    if (r.reason_count > MaxReasons) why += "; " + std::to_string(r.reason_count - MaxReasons) + " more";
    *error = "the session description offers neither G.711 audio nor T.38 (" + why + ")";
    return false;
  }
  bool take_t38 = t38.t38_offered && (prefer_t38 || !audio.audio_offered);
  *out = take_t38 ? t38 : audio;
  out->audio_offered = audio.audio_offered;
  out->t38_offered = t38.t38_offered;
  out->pcmu = audio.pcmu;
  out->pcma = audio.pcma;
  if (take_t38 && audio.audio_offered) out->payload_type = audio.payload_type;
  out->lines = std::move(r.lines);
  return true;
}

namespace {

// Our m= line and its attributes.
std::string OurMediaLine(unsigned port, MediaKind kind, int payload_type, const T38Parameters& t38) {
  std::string s;
  if (kind == MediaKind::T38) {
    s += "m=image " + std::to_string(port) + " udptl t38\r\n";
    s += t38_sdp_attributes(t38);
    return s;
  }
  if (payload_type < 0) {
    s += "m=audio " + std::to_string(port) + " RTP/AVP 0 8\r\n";
    s += "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";
  } else {
    s += "m=audio " + std::to_string(port) + " RTP/AVP " + std::to_string(payload_type) + "\r\n";
    s += payload_type == 8 ? "a=rtpmap:8 PCMA/8000\r\n" : "a=rtpmap:0 PCMU/8000\r\n";
  }
  s += "a=ptime:20\r\na=sendrecv\r\n";
  return s;
}

}  // namespace

std::string sdp_write(const std::string& address, unsigned port, MediaKind kind, int payload_type,
                      const T38Parameters& t38, std::uint64_t session_id, std::uint64_t version,
                      const std::vector<MediaLine>& shape, std::size_t active) {
  const char* family = address.find(':') != std::string::npos ? "IP6" : "IP4";
  std::string s;
  s += "v=0\r\n";
  s += "o=tormalin " + std::to_string(session_id) + " " + std::to_string(version) + " IN " + family + " " + address +
       "\r\n";
  s += "s=Tormalin fax\r\n";
  s += std::string("c=IN ") + family + " " + address + "\r\n";
  s += "t=0 0\r\n";
  if (active >= shape.size()) return s + OurMediaLine(port, kind, payload_type, t38);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i == active) {
      s += OurMediaLine(port, kind, payload_type, t38);
    } else {
      const MediaLine& refused = shape[i];
      s += "m=" + refused.media + " 0 " + refused.transport + " " + refused.formats + "\r\n";
    }
  }
  return s;
}

}  // namespace tormalin::faxd::sip
