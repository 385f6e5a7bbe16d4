// Inside the SIP line (sip.h is the face): the agent's thread, which owns
// sofia-sip, and the dialog record it shares with a line's thread.
//
// A line's thread never calls sofia-sip: it posts a command, which the
// agent's thread runs between turns of its event loop. The agent's thread
// writes what the far end did into the dialog under the dialog's mutex and
// wakes the line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faxd/sip/peers.h"
#include "faxd/sip/sdp.h"
#include "faxd/sip/sip.h"

struct nua_s;
struct nua_handle_s;
struct su_root_s;

namespace tormalin::faxd::sip {

struct Dialog {
  std::mutex mutex;
  std::condition_variable changed;
  bool incoming = false;

  // Written by the agent's thread.
  int status = 0;               // the last final (or 18x) status of our INVITE
  std::string phrase;
  bool ringing = false;         // 180 or 183
  bool answered = false;        // 2xx to the first INVITE
  bool failed = false;          // a final refusal of the first INVITE
  bool refused_by_stack = false;  // that refusal came from our own SIP stack (nothing came from the network)
  bool confirmed = false;       // incoming: the ACK came
  bool ended = false;           // BYE either way, CANCEL, or the dialog terminated
  bool bye_received = false;
  MediaDescription remote;      // the far end's media as last agreed (kind None: not known yet)
  bool media_changed = false;   // remote changed since the line last looked
  bool delayed_offer = false;   // incoming: the INVITE had no offer; ours goes in the 200
  bool offer_in_ok = false;     // our 2xx carried an offer: the far end's answer comes in the ACK
  // The session's m= lines as the far end last described them, and ours
  // among them: every description we write has them all, in their order.
  std::vector<MediaLine> shape;
  std::size_t active = 0;
  bool reinvite_pending = false;// our re-INVITE awaits its answer
  bool t38_refused = false;     // the far end refused our re-INVITE
  bool t38_glare = false;       // our re-INVITE crossed the far end's (491): the line asks again later
  bool audio_only = false;      // the line keeps this call on G.711: the far end's T.38 offers get 488
  std::atomic<bool> audio_muted{false};  // T.38 offered or agreed: no more RTP
  std::string caller_id;
  // Where symmetric media may learn the far end's source from: the SIP
  // peer's own host when it vouches for no other (peers.h); AF_UNSPEC:
  // anywhere (a proxy's call).
  sockaddr_storage media_peer{};
  bool noted_sdp_elsewhere = false;  // the log told that its SDP named another host

  // Ours; set by the line before it posts the INVITE or the answer, then
  // read by the agent for re-INVITEs from the far end.
  std::string local_address;
  unsigned local_port = 0;
  MediaKind local_kind = MediaKind::Audio;
  int payload_type = -1;
  T38Parameters local_t38;
  // The o= line's session id, and the version of our first description;
  // each later one that differs from the last that went out counts one up
  // (agent_local_sdp).
  std::uint64_t sdp_session = 0, sdp_version = 0;
  std::string sdp_sent;         // our last description as it went out
  std::uint64_t sdp_sent_version = 0;

  // The agent's thread only.
  nua_handle_s* handle = nullptr;
  unsigned auth_tries = 0;
  bool released = false;        // the line is done with it
};

struct Answerer;  // a SipAnswer waiting for a call (call.cpp)

struct AgentCore {
  SipSettings settings;
  std::string host;             // our address, as SDP and Contact give it
  unsigned port = 0;
  std::string proxy_host;       // the host part of --sip-proxy, with its port
  std::string from;             // our From

  std::thread thread;
  std::mutex mutex;             // commands, answerers, registration, port hint
  std::condition_variable started_cv;
  bool started = false;
  std::string start_error;
  std::deque<std::function<void()>> commands;
  bool stopping = false;
  std::deque<Answerer*> answerers;  // waiting, first come first served
  unsigned port_hint = 0;
  std::string registration;
  unsigned incoming_calls = 0;  // incoming calls that hold a line (SipSettings::incoming_lines)
  std::chrono::steady_clock::time_point ports_checked{};  // when port_holders was last read
  std::string port_holders;     // who held the media ports then

  SipPeers peers;               // made at init, read only after

  // The agent's thread only.
  su_root_s* root = nullptr;
  nua_s* nua = nullptr;
  nua_handle_s* register_handle = nullptr;
  unsigned register_auth_tries = 0;
  bool registered = false;      // the last REGISTER was accepted
  double register_backoff = 5;
  std::chrono::steady_clock::time_point register_retry_at{};
  bool shutdown_done = false;
  std::map<nua_handle_s*, std::shared_ptr<Dialog>> dialogs;
  std::set<std::string> refused_challenges;  // told in the log once each
  RefusalLog strangers;         // INVITEs refused 403 (not on the allow-list)
  RefusalLog busy;              // INVITEs refused 486 (the lines calls in may take are in use)
};

// Runs `command` on the agent's thread (soon; in order).
void agent_post(AgentCore* agent, std::function<void()> command);
// Commands (to be posted): an INVITE to `uri` with our offer; a re-INVITE
// with our current description; the answer to the far end's INVITE
// (status with our description when 2xx: our answer, or our offer after
// a delayed offer, whose answer the ACK brings); hang up (BYE, or CANCEL
// before the answer); and the line's leave of the dialog.
void agent_invite(AgentCore* agent, const std::shared_ptr<Dialog>& dialog, const std::string& uri);
void agent_reinvite(AgentCore* agent, const std::shared_ptr<Dialog>& dialog);
void agent_respond(AgentCore* agent, const std::shared_ptr<Dialog>& dialog, int status, const char* phrase);
void agent_hang_up(AgentCore* agent, const std::shared_ptr<Dialog>& dialog);
void agent_release(AgentCore* agent, const std::shared_ptr<Dialog>& dialog);
// Our description of the dialog's media as it stands, as it goes out now:
// its o= version one up from the last that went out when it differs from
// that one (RFC 3264), the same when it does not. Under the dialog's mutex.
std::string agent_local_sdp(Dialog& dialog);
// A media socket on our address within --rtp-ports, or -1.
int agent_media_socket(AgentCore* agent, unsigned* port);
// Why agent_media_socket found no port, in words for the call's result:
// the range, and who holds its ports (port_holders.h, read at most once a
// minute). Logged too, at most once a minute.
std::string agent_no_media_port(AgentCore* agent);

// call.cpp: an incoming INVITE for a waiting answerer (false: none took
// it; *at_limit: because incoming calls hold as many lines as they may).
bool answerer_offer(AgentCore* agent, const std::shared_ptr<Dialog>& dialog, bool* at_limit);

}  // namespace tormalin::faxd::sip

namespace tormalin::faxd {
struct SipAgent : sip::AgentCore {};
}  // namespace tormalin::faxd
