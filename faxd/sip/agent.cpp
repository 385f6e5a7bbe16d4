#include "faxd/sip/agent.h"

#include <sofia-sip/msg_addr.h>
#include <sofia-sip/msg_header.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_log.h>
#include <sofia-sip/su_tag.h>
#include <sofia-sip/su_tagarg.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/tport_tag.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "faxd/line/far_end_strings.h"
#include "faxd/sip/port_holders.h"

// sofia-sip's logs of its parts: exported by the library, declared in no
// header it installs.
extern "C" {
extern su_log_t nua_log[];
extern su_log_t nta_log[];
extern su_log_t tport_log[];
extern su_log_t sresolv_log[];
}

namespace tormalin::faxd {

// "fax:5060" gives host "fax" and port 5060, and "[a:b]:5060" gives "a:b" without the brackets. On
// false, the host may already have been overwritten, so callers should not use it.
bool ParseHostPort(const std::string& text, std::string* host, unsigned* port) {
  std::size_t colon;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    *host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    // Splits at the last colon, so an unbracketed host may itself contain colons: "a:b:5060" gives
    // host "a:b".
    colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    *host = text.substr(0, colon);
  }
  std::string digits = text.substr(colon + 1);
  // At most five digits reach stoul, so it can neither throw nor overflow; 65536 still gets
  // through here and is refused by the range check below.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long p = std::stoul(digits);
  if (p < 1 || p > 65535 || host->empty()) return false;
  *port = static_cast<unsigned>(p);
  return true;
}

namespace sip {

namespace {

using Clock = std::chrono::steady_clock;

// The SIP socket's receive buffer. Calls arrive in bursts (a trunk's
// calls at the top of the hour, every line's re-INVITE to T.38 a moment
// after its answer): with the kernel's default of some 200 KB a burst of a
// few hundred calls overflows it, and every datagram lost there is a
// retransmission half a second or more later, which T.30's timers on the
// lines do not wait for. 8 MB holds the messages of over a thousand calls.
// Without CAP_NET_ADMIN the kernel caps it at net.core.rmem_max.
constexpr unsigned kSipReceiveBuffer = 8u << 20;

// ---- sofia-sip's own messages ----
//
// sofia-sip writes its messages (at the levels its logs are set to, 3 by
// default, or by NUA_DEBUG, NTA_DEBUG, TPORT_DEBUG, SRESOLV_DEBUG and
// SOFIA_DEBUG) through a logger per log, which is process-wide. While an
// agent with a service log runs, every one of its logs goes to that log: a
// line per message, with the log's name, the time and the service's prefix
// (Log::Write). A message comes in pieces (a call without a line end goes
// on in the next) and may hold line ends of its own; they become blanks.
// The logger is given no message's level, only its text. A text that
// holds an Authorization header or the account's password is shown
// without it.
struct SofiaLog {
  su_log_t* log;
  const char* name;
  std::string pending;  // the message so far (under SofiaLogs::mutex)
};

struct SofiaLogs {
  std::mutex mutex;
  std::vector<std::pair<Log*, std::string>> sinks;  // running agents' logs and passwords, oldest first
  SofiaLog logs[5] = {{su_log_default, "sofia", {}}, {nua_log, "nua", {}}, {nta_log, "nta", {}},
                      {tport_log, "tport", {}}, {sresolv_log, "sresolv", {}}};
};

SofiaLogs& Sofia() {
  static SofiaLogs logs;
  return logs;
}

constexpr std::size_t kMaxSofiaMessage = 2000;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The message as it goes to the log: one line of printable text, with no
// credentials in it.
std::string SofiaLine(std::string raw, const std::string& password) {
  // Line ends and runs of blanks become one blank each.
  std::string text;
  for (char c : raw) {
    bool blank = c == '\r' || c == '\n' || c == '\t' || c == ' ';
    if (blank && (text.empty() || text.back() == ' ')) continue;
    text += blank ? ' ' : c;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::string lower = Lower(text);
  for (const char* header : {"proxy-authorization:", "authorization:"}) {
    std::size_t at = lower.find(header);
    if (at == std::string::npos) continue;
    // The lines of a message are joined by now: all after the name goes.
    std::size_t value = at + std::strlen(header);
    text = text.substr(0, value) + " (hidden)";
    lower = lower.substr(0, value) + " (hidden)";
  }
  static constexpr std::string_view kHidden = "(hidden)";
  if (!password.empty())
    for (std::size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + kHidden.size()))
      text.replace(at, password.size(), kHidden);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

// The message held for `log` goes out as one line. Under all.mutex.
void SofiaFlush(SofiaLogs& all, SofiaLog* log) {
  if (log->pending.empty()) return;
  std::string text = std::move(log->pending);
  log->pending.clear();
  if (all.sinks.empty()) return;
  // Most messages name their part themselves ("nta: ...").
  std::string own = std::string(log->name) + ":";
  std::string prefix = text.rfind(own, 0) == 0       ? "sofia-sip "
                       : log->log == su_log_default ? "sofia-sip: "
                                                    : "sofia-sip " + own + " ";
  all.sinks.front().first->Write(prefix + SofiaLine(std::move(text), all.sinks.front().second));
}

// A message may come in several calls: one without a line end goes on in
// the next, and one that starts with a blank (sofia-sip's continuation
// lines, "\treported by ...") belongs to the one before. So a message is
// written when the next one begins, or after the agent's turn of its
// event loop (SofiaLogsFlush).
void SofiaLogger(void* stream, char const* format, va_list ap) {
  auto* log = static_cast<SofiaLog*>(stream);
  char buffer[1024];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (n <= 0) return;
  std::size_t length = std::min(static_cast<std::size_t>(n), sizeof buffer - 1);
  SofiaLogs& all = Sofia();
  std::lock_guard lock(all.mutex);
  const bool continues = buffer[0] == ' ' || buffer[0] == '\t' ||
                         (!log->pending.empty() && log->pending.back() != '\n');
  if (!continues || log->pending.size() >= kMaxSofiaMessage) SofiaFlush(all, log);
  if (log->pending.size() < kMaxSofiaMessage) log->pending.append(buffer, length);
}

void SofiaLogsFlush() {
  SofiaLogs& all = Sofia();
  std::lock_guard lock(all.mutex);
  for (SofiaLog& l : all.logs) SofiaFlush(all, &l);
}

// An agent with a service log takes sofia-sip's messages while it runs.
void SofiaLogsTake(Log* log, const std::string& password) {
  if (!log) return;
  SofiaLogs& all = Sofia();
  std::lock_guard lock(all.mutex);
  all.sinks.push_back({log, password});
  if (all.sinks.size() == 1)
    for (SofiaLog& l : all.logs) su_log_redirect(l.log, &SofiaLogger, &l);
}

void SofiaLogsGive(Log* log) {
  if (!log) return;
  SofiaLogs& all = Sofia();
  std::lock_guard lock(all.mutex);
  for (SofiaLog& l : all.logs) SofiaFlush(all, &l);
  auto it = std::find_if(all.sinks.begin(), all.sinks.end(), [log](const auto& sink) { return sink.first == log; });
  if (it != all.sinks.end()) all.sinks.erase(it);
  if (all.sinks.empty())
    for (SofiaLog& l : all.logs) {
      su_log_redirect(l.log, nullptr, nullptr);
      l.pending.clear();
    }
}

void Note(AgentCore* a, const std::string& line) {
  if (a->settings.log && !line.empty()) a->settings.log->Write(line);
}

AgentCore* AgentOf(nua_magic_t* magic) { return static_cast<AgentCore*>(magic); }

std::string HostForUri(const std::string& host) {
  // A colon means an IPv6 address, which a URI needs in brackets to tell it from the port.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Returns a shared_ptr of its own, so the dialog stays valid for the caller even if Forget erases
// it from the table.
std::shared_ptr<Dialog> Find(AgentCore* a, nua_handle_t* nh) {
  auto it = a->dialogs.find(nh);
  return it == a->dialogs.end() ? nullptr : it->second;
}

void Forget(AgentCore* a, nua_handle_t* nh) {
  auto it = a->dialogs.find(nh);
  if (it == a->dialogs.end()) return;
  // Commands still queued for this dialog test the handle for null, so it must be cleared before
  // the stack's handle is destroyed. Runs on the SIP thread, like the other uses of the table.
  it->second->handle = nullptr;
  a->dialogs.erase(it);
  nua_handle_destroy(nh);
}

// The condition is signalled without the dialog's mutex, so callers change the state first under
// that mutex and wake afterwards.
void Wake(Dialog* d) { d->changed.notify_all(); }

// The user part of a sip: URI, "" when there is none.
std::string UserOf(const std::string& uri) {
  std::size_t colon = uri.find(':'), at = uri.find('@');
  if (colon == std::string::npos || at == std::string::npos || at < colon) return "";
  return uri.substr(colon + 1, at - colon - 1);
}

// The host of a sip: URI or of HOST[:PORT], lowercase, without user, port
// or parameters.
std::string HostOf(std::string uri) {
  if (uri.rfind("sip:", 0) == 0) uri = uri.substr(4);
  if (std::size_t at = uri.find('@'); at != std::string::npos) uri = uri.substr(at + 1);
  uri = uri.substr(0, uri.find(';'));
  if (!uri.empty() && uri.front() == '[') return Lower(uri.substr(1, uri.find(']') - 1));
  return Lower(uri.substr(0, uri.find(':')));
}

// Whether we answer a challenge of this realm: one of --sip-realm, or by
// default the account's domain or the proxy's host. A realm the challenger
// picks at will would let it collect digests to crack offline.
bool RealmAllowed(const AgentCore* a, const std::string& realm) {
  const std::string wanted = Lower(realm);
  if (!a->settings.realms.empty()) {
    for (const std::string& r : a->settings.realms)
      if (Lower(r) == wanted) return true;
    return false;
  }
  return wanted == HostOf(a->settings.account) || (!a->settings.proxy.empty() && wanted == HostOf(a->settings.proxy));
}

// Digest credentials for a challenge, as NUTAG_AUTH wants them:
// Digest:"realm":user:password. Only digest is answered, never Basic (the
// password in Base64 on the wire), and only for a realm of ours. False
// when we have none to give; `refused` then says why, for the log.
bool Credentials(AgentCore* a, const sip_t* sip, std::string* out, std::string* refused) {
  if (!sip || a->settings.account.empty()) return false;
  for (const msg_auth_t* list : {sip->sip_www_authenticate, sip->sip_proxy_authenticate})
    for (const msg_auth_t* challenge = list; challenge; challenge = challenge->au_next) {
      if (!challenge->au_scheme) continue;
      if (Lower(challenge->au_scheme) != "digest") {
        *refused = std::string("a challenge of scheme ") + challenge->au_scheme + " (only digest is answered)";
        continue;
      }
      const char* realm = msg_params_find(challenge->au_params, "realm=");
      if (!realm) continue;
      std::string bare = realm;
      if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') bare = bare.substr(1, bare.size() - 2);
      if (!RealmAllowed(a, bare)) {
        *refused = "a digest challenge of realm \"" + FarEndText(bare) + "\", which is not ours (--sip-realm)";
        continue;
      }
      *out = "Digest:\"" + bare + "\":" + UserOf(a->settings.account) + ":" + a->settings.password;
      return true;
    }
  return false;
}

// A challenge we do not answer, told once per agent and reason.
void LogRefusedChallenge(AgentCore* a, const std::string& why) {
  if (why.empty() || !a->settings.log || !a->refused_challenges.insert(why).second) return;
  a->settings.log->Write("SIP: not answered: " + why + "; the request ends unauthenticated");
}

// The caller's user part as the line keeps it: printable ASCII, at most
// kSipCallerIdMax characters. It names files and goes into logs; a far end
// may send hundreds of characters, or bytes that are not text.
std::string CallerId(const char* user) { return FarEndText(user, kSipCallerIdMax); }

bool HasBody(const sip_t* sip) { return sip && sip->sip_payload && sip->sip_payload->pl_data; }

// The source of the message the current event brings, as the transport
// received the datagram (not what its Via or Contact say); false for a
// message that came from no network (our own stack's answers).
bool SourceOf(nua_t* nua, sockaddr_storage* out) {
  msg_t* msg = nua ? nua_current_request(nua) : nullptr;
  su_addrinfo_t* ai = msg ? msg_addrinfo(msg) : nullptr;
  if (!ai || !ai->ai_addr || ai->ai_addrlen == 0 || ai->ai_addrlen > sizeof *out) return false;
  *out = sockaddr_storage{};
  std::memcpy(out, ai->ai_addr, ai->ai_addrlen);
  return out->ss_family == AF_INET || out->ss_family == AF_INET6;
}

// The far end's media address as we believe it (peers.h): its SDP's when
// that is the SIP peer's own host or the peer is our proxy; else the peer's
// own host, at the port its SDP names. Symmetric media may then learn the
// far end's port from that host only. Under the dialog's mutex.
void Believe(AgentCore* a, Dialog* d, const sockaddr_storage* source, MediaDescription* remote) {
  if (!source || remote->kind == MediaKind::None) return;
  const auto* from = reinterpret_cast<const sockaddr*>(source);
  if (sip_peer_vouches(a->peers, from)) {
    d->media_peer = sockaddr_storage{};
    return;
  }
  d->media_peer = *source;
  sockaddr_storage named;
  socklen_t named_len;
  if (media_address(remote->address, remote->port, &named, &named_len) &&
      same_host(reinterpret_cast<const sockaddr*>(&named), from))
    return;
  const std::string own = address_host(from);
  if (!d->noted_sdp_elsewhere) {
    d->noted_sdp_elsewhere = true;
    Note(a, "SIP: the SDP from " + own + " names " + remote->address.substr(0, 64) +
                " for its media, which is not its own address, and it is not our proxy: its media goes to " + own);
  }
  remote->address = own;
}

// The far end's media as it describes it now: restarted on the line only
// when where it goes or what it is changes (the same description again, a
// session refresh, leaves the media as it runs).
void Agree(Dialog* d, const MediaDescription& remote) {
  bool change = remote.kind != d->remote.kind || remote.address != d->remote.address || remote.port != d->remote.port;
  d->remote = remote;
  d->shape = remote.lines;
  d->active = remote.line >= 0 ? static_cast<std::size_t>(remote.line) : 0;
  if (change) d->media_changed = true;
}

// Our media as the far end's answer settles it: the T.38 parameters both
// sides keep to (the answer then carries them), or its audio payload type.
void TakeAnswer(Dialog* d, MediaDescription* answer) {
  if (answer->kind == MediaKind::T38) {
    d->local_t38 = t38_answer(d->local_t38, answer->t38);
    answer->t38 = d->local_t38;
  } else {
    d->payload_type = answer->payload_type;
  }
  d->local_kind = answer->kind;
}

// The far end's answer in the ACK to our offer in a 2xx (a delayed offer,
// or a re-INVITE without one). False when it gives none we can use.
bool TakeAnswerInAck(AgentCore* a, Dialog* d, const sip_t* sip, const sockaddr_storage* source, std::string* error) {
  MediaDescription answer;
  if (!HasBody(sip)) {
    *error = "no session description in the ACK";
    return false;
  }
  if (!sdp_read(sip->sip_payload->pl_data, sip->sip_payload->pl_len, a->settings.t38, &answer, error)) return false;
  Believe(a, d, source, &answer);
  if (answer.kind == MediaKind::T38 && d->local_kind != MediaKind::T38) {
    *error = "the answer in the ACK takes T.38, which our offer did not hold";
    return false;
  }
  TakeAnswer(d, &answer);
  d->audio_muted = answer.kind == MediaKind::T38;
  Agree(d, answer);
  return true;
}

// The far end's re-INVITE: answered at once from here, as the media the
// line runs is only told (media_changed) to follow. Without an offer (a
// session refresh) ours goes in the 200 and the answer comes in the ACK.
void OnReinvite(AgentCore* a, nua_handle_t* nh, Dialog* d, const sip_t* sip, const sockaddr_storage* source) {
  MediaDescription offer;
  std::string error;
  std::string answer;
  {
    std::lock_guard lock(d->mutex);
    if (!HasBody(sip)) {
      answer = agent_local_sdp(*d);
      d->offer_in_ok = true;
    } else if (!sdp_read(sip->sip_payload->pl_data, sip->sip_payload->pl_len, a->settings.t38 && !d->audio_only,
                         &offer, &error) ||
               (offer.kind == MediaKind::T38 && (!a->settings.t38 || d->audio_only))) {
      answer.clear();
    } else {
      Believe(a, d, source, &offer);
      if (offer.kind == MediaKind::T38) {
        d->local_t38 = t38_answer(T38Parameters{}, offer.t38);
        offer.t38 = d->local_t38;
      } else {
        d->payload_type = offer.payload_type;
      }
      d->audio_muted = offer.kind == MediaKind::T38;
      d->local_kind = offer.kind;
      Agree(d, offer);
      answer = agent_local_sdp(*d);
    }
  }
  if (answer.empty()) {
    nua_respond(nh, SIP_488_NOT_ACCEPTABLE, TAG_END());
    return;
  }
  nua_respond(nh, SIP_200_OK, SIPTAG_CONTENT_TYPE_STR("application/sdp"), SIPTAG_PAYLOAD_STR(answer.c_str()),
              TAG_END());
  Wake(d);
}

// An INVITE that opens a call. With an offer, it is read here (488 when it
// cannot be used); without one (a delayed offer), the line answers with
// ours and the media waits for the far end's answer in the ACK.
void OnIncomingInvite(AgentCore* a, nua_t* nua, nua_handle_t* nh, const sip_t* sip) {
  // A stranger gets nothing: no line, no media port, a log line at most
  // once a minute (peers.h).
  sockaddr_storage source;
  const bool known = SourceOf(nua, &source);
  if (!known || !sip_peer_allowed(a->peers, reinterpret_cast<const sockaddr*>(&source))) {
    const std::string who = known ? address_host(reinterpret_cast<const sockaddr*>(&source)) : "an unknown source";
    if (refusal_log_take(&a->strangers, who, Clock::now()))
      Note(a, "SIP: an INVITE from " + who + " refused (403): not a peer of --sip-allow (" + a->peers.described +
                  "); from there, logged at most once a minute");
    nua_respond(nh, SIP_403_FORBIDDEN, TAG_END());
    nua_handle_destroy(nh);
    return;
  }
  auto d = std::make_shared<Dialog>();
  d->incoming = true;
  d->handle = nh;
  if (sip && sip->sip_from && sip->sip_from->a_url->url_user) d->caller_id = CallerId(sip->sip_from->a_url->url_user);
  std::string error;
  if (!HasBody(sip)) {
    d->delayed_offer = true;
  } else if (!sdp_read(sip->sip_payload->pl_data, sip->sip_payload->pl_len, a->settings.t38, &d->remote, &error) ||
             (d->remote.kind == MediaKind::T38 && !a->settings.t38 && !d->remote.audio_offered)) {
    nua_respond(nh, SIP_488_NOT_ACCEPTABLE, TAG_END());
    nua_handle_destroy(nh);
    return;
  } else {
    Believe(a, d.get(), &source, &d->remote);
    d->shape = d->remote.lines;
    d->active = d->remote.line >= 0 ? static_cast<std::size_t>(d->remote.line) : 0;
  }
  // A delayed offer's answer comes in the ACK (Believe then); until then
  // the media may be learned from this peer's host only.
  if (d->delayed_offer && !sip_peer_vouches(a->peers, reinterpret_cast<const sockaddr*>(&source)))
    d->media_peer = source;
  a->dialogs[nh] = d;
  nua_handle_bind(nh, d.get());
  bool at_limit = false;
  if (!answerer_offer(a, d, &at_limit)) {
    if (at_limit && refusal_log_take(&a->busy, "busy", Clock::now()))
      Note(a, "SIP: an INVITE from " + address_host(reinterpret_cast<const sockaddr*>(&source)) +
                  " answered 486: calls in hold the " + std::to_string(a->settings.incoming_lines) +
                  " line(s) they may take (--sip-incoming-lines), the others are kept for faxes going out");
    nua_respond(nh, SIP_486_BUSY_HERE, TAG_END());
    d->released = true;
  }
}

void Callback(nua_event_t event, int status, char const* phrase, nua_t* nua, nua_magic_t* magic, nua_handle_t* nh,
              nua_hmagic_t*, sip_t const* sip, tagi_t tags[]) {
  AgentCore* a = AgentOf(magic);
  if (event == nua_r_shutdown) {
    if (status >= 200) a->shutdown_done = true;
    return;
  }
  if (nh && nh == a->register_handle) {
    if (event != nua_r_register && event != nua_r_unregister) return;
    std::string credentials;
    std::string refused;
    if ((status == 401 || status == 407) && a->register_auth_tries < 2 &&
        Credentials(a, sip, &credentials, &refused)) {
      ++a->register_auth_tries;
      nua_authenticate(nh, NUTAG_AUTH(credentials.c_str()), TAG_END());
      return;
    }
    LogRefusedChallenge(a, refused);
    if (status < 200) return;
    if (event == nua_r_unregister) return;
    std::string line;
    {
      std::lock_guard lock(a->mutex);
      if (status < 300) {
        a->registration = "registered";
        a->register_backoff = 5;
        a->register_auth_tries = 0;
        if (!a->registered)
          line = "SIP registration of " + a->settings.account + " with " + a->settings.proxy + ": registered";
        a->registered = true;
      } else {
        std::string answer = std::to_string(status) + " " + FarEndText(phrase ? phrase : "");
        a->registration = "failed: " + answer;
        a->register_retry_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(a->register_backoff));
        char next[32];
        std::snprintf(next, sizeof next, "%.0f", a->register_backoff);
        line = "SIP registration of " + a->settings.account + " with " + a->settings.proxy + " failed: " +
               SofiaLine(answer, a->settings.password) + "; next try in " + next + " s (no call comes in meanwhile)";
        a->register_backoff = std::min(a->register_backoff * 2, 300.0);
        a->registered = false;
      }
    }
    // A challenge left unanswered keeps the handle's registration waiting
    // for credentials, and a REGISTER asked of it again never leaves: the
    // next try starts on a handle of its own.
    if (status >= 300) {
      nua_handle_destroy(a->register_handle);
      a->register_handle = nullptr;
    }
    Note(a, line);
    return;
  }
  if (event == nua_i_invite && nh && !Find(a, nh)) {
    OnIncomingInvite(a, nua, nh, sip);
    return;
  }
  std::shared_ptr<Dialog> d = nh ? Find(a, nh) : nullptr;
  if (!d) {
    // Nothing of ours: an answer to a dialog already forgotten, or a request
    // outside any call (OPTIONS is answered by the stack).
    if (event == nua_i_invite) nua_respond(nh, SIP_481_NO_TRANSACTION, TAG_END());
    return;
  }
  switch (event) {
    case nua_r_invite: {
      std::string credentials;
      std::string refused;
      if ((status == 401 || status == 407) && d->auth_tries < 2 && Credentials(a, sip, &credentials, &refused)) {
        ++d->auth_tries;
        nua_authenticate(nh, NUTAG_AUTH(credentials.c_str()), TAG_END());
        return;
      }
      LogRefusedChallenge(a, refused);
      std::lock_guard lock(d->mutex);
      if (d->answered) {
        // The answer to our re-INVITE.
        if (status < 200) break;
        d->reinvite_pending = false;
        MediaDescription answer;
        std::string error;
        const bool was_t38_offer = d->local_kind == MediaKind::T38;
        if (status < 300 && HasBody(sip) &&
            sdp_read(sip->sip_payload->pl_data, sip->sip_payload->pl_len, true, &answer, &error) &&
            answer.kind == MediaKind::T38 && was_t38_offer) {
          sockaddr_storage source;
          const bool known = SourceOf(nua, &source);
          Believe(a, d.get(), known ? &source : nullptr, &answer);
          TakeAnswer(d.get(), &answer);
          Agree(d.get(), answer);
        } else if (was_t38_offer) {
          // Refused (488 and the like), or a 2xx that does not take the
          // image line (port 0, or the audio line again): the call stays
          // on G.711 as it was. A 491 is no refusal: both ends asked at
          // once (RFC 3261 14.1), and the line asks again after a pause.
          if (status == 491) d->t38_glare = true;
          else d->t38_refused = true;
          d->local_kind = MediaKind::Audio;
          d->audio_muted = false;
        }
        break;
      }
      d->status = status;
      d->phrase = FarEndText(phrase ? phrase : "");
      if (status == 180 || status == 183) d->ringing = true;
      if (status >= 200 && status < 300) {
        MediaDescription answer;
        std::string error;
        if (sip && sip->sip_payload && sip->sip_payload->pl_data &&
            sdp_read(sip->sip_payload->pl_data, sip->sip_payload->pl_len, true, &answer, &error)) {
          sockaddr_storage source;
          const bool known = SourceOf(nua, &source);
          Believe(a, d.get(), known ? &source : nullptr, &answer);
          TakeAnswer(d.get(), &answer);
          d->remote = answer;
          d->shape = answer.lines;
          d->active = answer.line >= 0 ? static_cast<std::size_t>(answer.line) : 0;
          d->answered = true;
        } else {
          // An answer we cannot use: the call is refused on our side.
          d->failed = true;
          d->status = 488;
          d->phrase = "unusable answer: " + error;
          nua_bye(nh, TAG_END());
        }
      } else if (status >= 300) {
        d->failed = true;
        // nta marks the responses it makes itself (a time-out, a transport
        // error): bit 15 of the flags, NTA_INTERNAL_MSG in its own headers.
        d->refused_by_stack = !sip || (static_cast<unsigned>(sip->sip_flags) & (1u << 15)) != 0;
      }
      break;
    }
    case nua_i_invite: {
      sockaddr_storage source;
      const bool known = SourceOf(nua, &source);
      OnReinvite(a, nh, d.get(), sip, known ? &source : nullptr);
      return;
    }
    case nua_i_ack: {
      std::lock_guard lock(d->mutex);
      d->confirmed = true;
      if (!d->offer_in_ok) break;
      d->offer_in_ok = false;
      std::string error;
      sockaddr_storage source;
      const bool known = SourceOf(nua, &source);
      if (TakeAnswerInAck(a, d.get(), sip, known ? &source : nullptr, &error)) break;
      if (d->remote.kind == MediaKind::None) {
        // A delayed offer left unanswered: no media to run, the call ends.
        d->phrase = "unusable answer in the ACK: " + error;
        nua_bye(nh, TAG_END());
      }
      // A session refresh's broken answer: the media goes on as agreed.
      break;
    }
    case nua_i_bye:
    case nua_i_cancel: {
      std::lock_guard lock(d->mutex);
      d->bye_received = true;
      d->ended = true;
      break;
    }
    case nua_i_state: {
      int state = nua_callstate_init;
      tl_gets(tags, NUTAG_CALLSTATE_REF(state), TAG_END());
      if (state == nua_callstate_terminated) {
        {
          std::lock_guard lock(d->mutex);
          d->ended = true;
          if (!d->answered && !d->failed && !d->incoming) {
            d->failed = true;
            if (d->status < 300) d->status = status >= 300 ? status : 500;
          }
        }
        Wake(d.get());
        if (d->released) Forget(a, nh);
        return;
      }
      break;
    }
    case nua_i_terminated:
    case nua_r_bye:
    case nua_r_cancel:
      if (event == nua_r_bye || event == nua_i_terminated) {
        std::lock_guard lock(d->mutex);
        d->ended = true;
      }
      if (d->released && (event != nua_r_cancel || status >= 200)) {
        Wake(d.get());
        Forget(a, nh);
        return;
      }
      break;
    default:
      return;
  }
  Wake(d.get());
}

void Register(AgentCore* a) {
  // The handle is made once and reused by retries, and Callback recognises registration replies by
  // it.
  if (!a->register_handle)
    a->register_handle = nua_handle(a->nua, nullptr, SIPTAG_TO_STR(a->settings.account.c_str()),
                                    SIPTAG_FROM_STR(a->settings.account.c_str()), TAG_END());
  a->register_auth_tries = 0;
  {
    std::lock_guard lock(a->mutex);
    a->registration = "registering";
  }
  nua_register(a->register_handle, NUTAG_REGISTRAR(a->settings.proxy.c_str()),
               NUTAG_M_USERNAME(UserOf(a->settings.account).c_str()), TAG_END());
}

void Run(AgentCore* a) {
  SofiaLogsTake(a->settings.log, a->settings.password);
  // nua checks a registration by an OPTIONS to our own contact (through
  // the registrar) and keeps it alive with more: traffic no trunk asked
  // for, so only with --sip-keepalive.
  const std::string outbound =
      a->settings.keepalive_seconds ? "no-validate options-keepalive" : "no-validate no-options-keepalive";
  su_init();
  su_home_t home[1] = {SU_HOME_INIT(home)};
  a->root = su_root_create(a);
  std::string url = "sip:" + HostForUri(a->host) + ":" + std::to_string(a->port) + ";transport=udp";
  if (a->root)
    a->nua = nua_create(a->root, &Callback, a, NUTAG_URL(url.c_str()), TPTAG_UDP_RMEM(kSipReceiveBuffer),
                        NUTAG_MEDIA_ENABLE(0), NUTAG_AUTOANSWER(0), NUTAG_AUTOACK(1), NUTAG_ENABLEINVITE(1),
                        NUTAG_SESSION_TIMER(0), NUTAG_OUTBOUND(outbound.c_str()),
                        NUTAG_KEEPALIVE(a->settings.keepalive_seconds * 1000), SIPTAG_USER_AGENT_STR("Tormalin"),
                        SIPTAG_ALLOW_STR("INVITE, ACK, BYE, CANCEL, OPTIONS, UPDATE"), TAG_END());
  {
    std::lock_guard lock(a->mutex);
    a->started = true;
    if (!a->nua) a->start_error = a->settings.listen + ": cannot listen for SIP there";
    a->started_cv.notify_all();
  }
  if (!a->nua) {
    if (a->root) su_root_destroy(a->root);
    a->root = nullptr;
    su_home_deinit(home);
    su_deinit();
    SofiaLogsGive(a->settings.log);
    return;
  }
  if (a->settings.register_account) Register(a);
  for (;;) {
    std::deque<std::function<void()>> commands;
    bool stop = false, retry_register = false;
    {
      std::lock_guard lock(a->mutex);
      commands.swap(a->commands);
      stop = a->stopping;
      retry_register = a->settings.register_account && a->register_retry_at != Clock::time_point{} &&
                       Clock::now() >= a->register_retry_at;
      if (retry_register) a->register_retry_at = {};
    }
    for (auto& command : commands) command();
    if (retry_register) Register(a);
    if (stop) break;
    su_root_step(a->root, 5);
    SofiaLogsFlush();
    const auto now = Clock::now();
    Note(a, refusal_log_summary(&a->strangers, now, "INVITEs refused (403, not a peer of --sip-allow)"));
    Note(a, refusal_log_summary(&a->busy, now, "INVITEs answered 486 (--sip-incoming-lines)"));
  }
  // Every call still up ends; the stack says goodbye and unregisters.
  for (auto& [nh, d] : a->dialogs) {
    std::lock_guard lock(d->mutex);
    if (d->answered || d->confirmed) nua_bye(nh, TAG_END());
    else if (!d->incoming) nua_cancel(nh, TAG_END());
  }
  if (a->register_handle) nua_unregister(a->register_handle, TAG_END());
  nua_shutdown(a->nua);
  auto give_up = Clock::now() + std::chrono::seconds(5);
  while (!a->shutdown_done && Clock::now() < give_up) {
    su_root_step(a->root, 50);
    SofiaLogsFlush();
  }
  a->dialogs.clear();
  nua_destroy(a->nua);
  su_root_destroy(a->root);
  a->nua = nullptr;
  a->root = nullptr;
  su_home_deinit(home);
  su_deinit();
  SofiaLogsGive(a->settings.log);
}

}  // namespace

// May be called from any thread and returns before the command has run. Commands run in the order
// posted, and each captures a shared_ptr that keeps its dialog alive until then.
void agent_post(AgentCore* a, std::function<void()> command) {
  std::lock_guard lock(a->mutex);
  a->commands.push_back(std::move(command));
}

namespace {

bool MediaIs(const std::string& media, const char* name) { return Lower(media) == name; }

// Where our line goes among the session's: the active one, unless that is
// of another media than ours (our re-INVITE to T.38 on the audio line)
// and the session has a line of our media, which then carries ours and
// the active one is refused, as gateways move to T.38.
std::size_t OurLine(const Dialog& d) {
  const char* ours = d.local_kind == MediaKind::T38 ? "image" : "audio";
  if (d.active >= d.shape.size() || MediaIs(d.shape[d.active].media, ours)) return d.active;
  for (std::size_t i = 0; i < d.shape.size(); ++i)
    if (MediaIs(d.shape[i].media, ours)) return i;
  return d.active;
}

}  // namespace

std::string agent_local_sdp(Dialog& d) {
  const std::size_t line = OurLine(d);
  auto write = [&d, line](std::uint64_t version) {
    return sdp_write(d.local_address, d.local_port, d.local_kind, d.payload_type, d.local_t38, d.sdp_session, version,
                     d.shape, line);
  };
  if (d.sdp_sent.empty()) {
    d.sdp_sent_version = d.sdp_version;
    d.sdp_sent = write(d.sdp_sent_version);
    return d.sdp_sent;
  }
  std::string sdp = write(d.sdp_sent_version);
  if (sdp != d.sdp_sent) {
    sdp = write(++d.sdp_sent_version);
    d.sdp_sent = sdp;
  }
  return sdp;
}

// Only queues the call; its progress and any failure show up in the dialog, whose waiters are
// woken.
void agent_invite(AgentCore* a, const std::shared_ptr<Dialog>& d, const std::string& uri) {
  agent_post(a, [a, d, uri] {
    std::string offer;
    {
      std::lock_guard lock(d->mutex);
      offer = agent_local_sdp(*d);
    }
    nua_handle_t* nh = nua_handle(a->nua, d.get(), SIPTAG_TO_STR(uri.c_str()), SIPTAG_FROM_STR(a->from.c_str()),
                                  TAG_END());
    if (!nh) {
      std::lock_guard lock(d->mutex);
      d->failed = true;
      d->status = 500;
      d->phrase = "the SIP stack could not make the call";
      d->ended = true;
      Wake(d.get());
      return;
    }
    d->handle = nh;
    // Entered before the INVITE goes out, because Callback looks up each event's dialog here and
    // drops those it cannot find.
    a->dialogs[nh] = d;
    nua_invite(nh, SIPTAG_CONTENT_TYPE_STR("application/sdp"), SIPTAG_PAYLOAD_STR(offer.c_str()), TAG_END());
  });
}

// The offer is whatever local media the dialog describes when the command runs, so the caller sets
// that first. reinvite_pending stays set until a final reply arrives.
void agent_reinvite(AgentCore* a, const std::shared_ptr<Dialog>& d) {
  agent_post(a, [d] {
    if (!d->handle) return;
    std::string offer;
    {
      std::lock_guard lock(d->mutex);
      if (d->ended) return;
      d->reinvite_pending = true;
      offer = agent_local_sdp(*d);
    }
    nua_invite(d->handle, SIPTAG_CONTENT_TYPE_STR("application/sdp"), SIPTAG_PAYLOAD_STR(offer.c_str()), TAG_END());
  });
}

void agent_respond(AgentCore* a, const std::shared_ptr<Dialog>& d, int status, const char* phrase) {
  agent_post(a, [d, status, phrase] {
    if (!d->handle) return;
    if (status >= 200 && status < 300) {
      std::string answer;
      {
        std::lock_guard lock(d->mutex);
        if (d->ended) return;
        answer = agent_local_sdp(*d);
        // A delayed offer: this is ours, the answer comes in the ACK.
        if (d->delayed_offer && d->remote.kind == MediaKind::None) d->offer_in_ok = true;
      }
      nua_respond(d->handle, status, phrase, SIPTAG_CONTENT_TYPE_STR("application/sdp"),
                  SIPTAG_PAYLOAD_STR(answer.c_str()), TAG_END());
      std::lock_guard lock(d->mutex);
      d->answered = true;
    } else {
      nua_respond(d->handle, status, phrase, TAG_END());
    }
  });
}

// Ends the call but keeps the dialog, so its result can still be read; agent_release lets it go.
// The way out depends on the stage: BYE once established, CANCEL for our own unanswered call, 480
// for an incoming one.
void agent_hang_up(AgentCore* a, const std::shared_ptr<Dialog>& d) {
  agent_post(a, [d] {
    if (!d->handle) return;
    bool established, incoming;
    {
      std::lock_guard lock(d->mutex);
      if (d->ended) return;
      established = d->answered || d->confirmed;
      incoming = d->incoming;
    }
    if (established) nua_bye(d->handle, TAG_END());
    else if (!incoming) nua_cancel(d->handle, TAG_END());
    else nua_respond(d->handle, SIP_480_TEMPORARILY_UNAVAILABLE, TAG_END());
  });
}

void agent_release(AgentCore* a, const std::shared_ptr<Dialog>& d) {
  agent_post(a, [a, d] {
    // Set even when there is no handle, and before the call is ended below, so the end events that
    // follow find it set and forget the dialog. For an answered call, that is the reply to the
    // BYE.
    d->released = true;
    if (!d->handle) return;
    bool ended;
    {
      std::lock_guard lock(d->mutex);
      ended = d->ended;
    }
    // A dialog still up is ended first; its handle goes once the stack
    // reports the end (the callback forgets released dialogs).
    if (ended) {
      Forget(a, d->handle);
      return;
    }
    bool established = d->answered || d->confirmed;
    if (established) nua_bye(d->handle, TAG_END());
    else if (!d->incoming) nua_cancel(d->handle, TAG_END());
    else nua_respond(d->handle, SIP_480_TEMPORARILY_UNAVAILABLE, TAG_END());
  });
}

int agent_media_socket(AgentCore* a, unsigned* port) {
  unsigned start;
  {
    std::lock_guard lock(a->mutex);
    // Successive calls start their search one port apart, so they rarely try the same port first.
    start = a->port_hint++;
  }
  return media_socket_open(a->host, a->settings.rtp_low, a->settings.rtp_high, start, port);
}

std::string agent_no_media_port(AgentCore* a) {
  const std::string range = std::to_string(a->settings.rtp_low) + "-" + std::to_string(a->settings.rtp_high);
  const auto now = Clock::now();
  bool fresh = false;
  std::string holders;
  {
    std::lock_guard lock(a->mutex);
    fresh = a->ports_checked == Clock::time_point{} || now - a->ports_checked >= std::chrono::seconds(60);
    if (fresh) a->ports_checked = now;
    holders = a->port_holders;
  }
  if (fresh) {
    holders = udp_port_holders(a->host, a->settings.rtp_low, a->settings.rtp_high, 4);
    std::lock_guard lock(a->mutex);
    a->port_holders = holders;
  }
  std::string text = "no free media port on our side: every even port of --rtp-ports " + range + " on " + a->host +
                     " is in use" + (holders.empty() ? "" : " (" + holders + ")");
  if (fresh) Note(a, "SIP: " + text + "; told once a minute");
  return text;
}

}  // namespace sip

SipAgent* sip_agent_init(const SipSettings& settings, std::string* error) {
  auto* a = new SipAgent;
  a->settings = settings;
  if (!ParseHostPort(settings.listen, &a->host, &a->port)) {
    *error = "--sip-listen " + settings.listen + ": not HOST:PORT";
    delete a;
    return nullptr;
  }
  sockaddr_storage probe;
  socklen_t probe_len;
  if (!sip::media_address(a->host, 0, &probe, &probe_len)) {
    *error = "--sip-listen " + settings.listen + ": the host must be a numeric IPv4 or IPv6 address";
    delete a;
    return nullptr;
  }
  if (!settings.proxy.empty()) {
    const std::string& p = settings.proxy;
    if (p.rfind("sip:", 0) != 0 || p.size() <= 4) {
      *error = "--sip-proxy " + p + ": not a sip: URI";
      delete a;
      return nullptr;
    }
    std::string rest = p.substr(4);
    std::size_t at = rest.find('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find(';'));
    if (rest.empty()) {
      *error = "--sip-proxy " + p + ": names no host";
      delete a;
      return nullptr;
    }
    a->proxy_host = rest;
  }
  if (settings.register_account && (settings.account.empty() || settings.proxy.empty())) {
    *error = "--sip-register needs --sip-account and --sip-proxy";
    delete a;
    return nullptr;
  }
  std::string peers_note;
  a->peers = sip::sip_peers_make(settings.allow, a->proxy_host, &peers_note);
  sip::Note(a, peers_note);
  sip::Note(a, "SIP: calls are taken from " + a->peers.described +
                   (settings.incoming_lines >= 0
                        ? ", on " + std::to_string(settings.incoming_lines) + " line(s) at most"
                        : std::string()));
  a->from = !settings.account.empty() ? settings.account : "sip:tormalin@" + sip::HostForUri(a->host);
  a->port_hint = static_cast<unsigned>(::getpid());
  a->thread = std::thread([a] { sip::Run(a); });
  std::unique_lock lock(a->mutex);
  a->started_cv.wait(lock, [a] { return a->started; });
  if (!a->start_error.empty()) {
    *error = a->start_error;
    lock.unlock();
    a->thread.join();
    delete a;
    return nullptr;
  }
  return a;
}

// Null is accepted. The join comes before the delete because Run uses the agent until its last
// line; no other thread may still be using it by then.
void sip_agent_release(SipAgent* a) {
  if (!a) return;
  {
    std::lock_guard lock(a->mutex);
    a->stopping = true;
  }
  if (a->thread.joinable()) a->thread.join();
  delete a;
}

// Returns a copy made under the lock, as the SIP thread rewrites the text, for example from
// "registering" to "registered".
std::string sip_agent_registration(SipAgent* a) {
  std::lock_guard lock(a->mutex);
  return a->registration;
}

}  // namespace tormalin::faxd
