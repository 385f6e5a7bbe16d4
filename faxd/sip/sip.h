// The SIP line: fax calls over SIP, sending and receiving, with the
// signalling by sofia-sip's NUA and the media by faxd/sip/fax_media.h
// (G.711 audio over RTP, or T.38 over UDPTL).
//
// One SipAgent per service: the SIP stack, listening on one UDP address,
// on a thread of its own; every line's calls go through it. Each call is a
// record of its own, driven from the line's thread like every line kind:
//   SipCall: one outgoing call (the service's CallRequest): INVITE to
//     sip:NUMBER@<proxy host>, 100/18x, 200 and ACK; then, with T.38
//     preferred, a re-INVITE to image/t38 unless the far end sent one
//     first (a refused re-INVITE leaves the call on G.711). CANCEL when no
//     final answer came within the ring time or the call is stopped; BYE
//     at the end. Digest authentication (401, 407) with the account. A
//     retry's CallFallback applies: ecm_off sends without ECM,
//     slower_steps leaves out the fastest modulations (by modem family:
//     faxd/t30/call_fallback.h), t38_off keeps the call on G.711 (no
//     re-INVITE of ours, and the far end's is answered 488); the result's
//     fallback names what carried the call ("ECM off, V.29 9600, G.711").
//   SipAnswer: an idle line waiting for an incoming INVITE; the agent
//     gives each INVITE of an allowed source to a waiting SipAnswer and
//     answers 486 when none waits or calls in hold incoming_lines lines
//     (403 to any other source). The fax is received as offered (T.38, or audio and then a
//     re-INVITE to T.38 when preferred) and filed in <inbox>/received/.
//     An INVITE without SDP (a delayed offer) gets our offer (G.711) in
//     the 200, and the media starts once the ACK brings the answer.
// Every answer, to an INVITE or a re-INVITE, has the offer's m= lines in
// its order, the one taken ours and the others refused (port 0). A
// re-INVITE that changes nothing (no SDP, or the same description again,
// as session refreshes are) leaves the media as it runs; T.30 goes on.
//
// Outcomes of an outgoing call: 486 and 600 -> Busy; 480, 408 and no final
// answer within the ring time -> NoAnswer (a CANCEL goes out); 404, 484
// and 604 -> BadAddress; 5xx and other refusals -> FatalError. A refusal
// our own SIP stack makes (no answer from the proxy: its 408 time-out, a
// transport error's 503) and a 503 from the network are a passing outage
// (CallResult::network_outage, worth a retry; a Retry-After is not
// read), with the outcome its status gives; see sip_refusal. An answer by
// no fax machine (no T.30 frame came; not one media packet within
// media_timeout of the answer is the same) -> NoAnswer; BYE from the far
// end, or T.30 giving up on a far end gone quiet, before the last page was
// confirmed -> Disconnected, with the confirmed pages counted. Silence
// from the far end is never timed once it has sent anything: a T.38
// receiver sends nothing through each page, and T.30's own timers judge a
// far end that is gone.
//
// Nothing from the network is trusted: sofia-sip parses and checks every
// SIP message; bodies are read by faxd/sip/sdp.h, media by udptl.h and
// rtp.h; what does not check out is refused or dropped and counted, as is
// media from any other source than the far end's (learned from its first
// packets when it is not where its SDP said: fax_media.h). The
// account's password is held for digest answers only: never logged,
// never shown.
//
// Strangers: an INVITE from a source address not on the allow-list is
// answered 403 before anything is given to it; the address in an SDP is
// believed only from the peer it is the source of, or from the proxy
// (faxd/sip/peers.h). Incoming calls take at most incoming_lines lines at
// once (486 beyond), so that faxes going out keep a line. A call, either
// way, on which the far end's DIS or DCS has not come within
// first_signal_timeout of media (T.30's T1) is ended as no fax: media
// that is noise, which T.30 itself waits on for ever, holds no line.
// A media port range with no free port fails the call as our own fault
// (the log names the range and who holds its ports, port_holders.h).
//
// Time: media runs at real time times `speed` (both ends of a call must
// run the same speed; a real trunk needs 1); signalling timers are real.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "faxd/line/line_call.h"
#include "faxd/line/line.h"
#include "faxd/log/log.h"
#include "faxd/sip/fax_media.h"

namespace tormalin::faxd {

struct PagePictures;

struct SipSettings {
  std::string listen = "127.0.0.1:5060";  // our SIP address (UDP), HOST:PORT
  std::string proxy;          // where INVITEs go: sip:HOST[:PORT]
  std::string account;        // sip:USER@DOMAIN: our From and the digest user ("" = none)
  std::string password;       // the account's password (from --sip-password-file)
  std::vector<std::string> realms;  // digest realms answered; empty: the account's domain and the proxy's host
  bool register_account = false;  // REGISTER the account with the proxy, refreshed
  unsigned keepalive_seconds = 0;  // OPTIONS keep-alives of the registration this often (0: none)
  unsigned rtp_low = 20000, rtp_high = 20999;  // media ports (RTP and UDPTL)
  // Who may call (--sip-allow's items: addresses, networks, "proxy",
  // "any"); empty: the proxy's addresses, or loopback without a proxy
  // (faxd/sip/peers.h).
  std::vector<std::string> allow;
  // Calls in at once at most; more INVITEs get 486. -1: no limit (the
  // service gives all its lines but one, --sip-incoming-lines).
  int incoming_lines = -1;
  bool t38 = true;            // prefer T.38 (re-INVITE to image/t38); false: G.711 only
  double ring_seconds = 60;   // no final answer by then: CANCEL, no answer
  double media_timeout = 10;  // line seconds after the answer (or the move to T.38) with not one media packet: hang up
  // Line seconds of media, from its start, within which the far end's DIS
  // or DCS must have come (T.30's T1); else the call ends as no fax.
  double first_signal_timeout = 35;
  double t38_wait = 2;        // caller: seconds for the far end to switch to T.38 first
  double speed = 1;           // media line seconds per real second
  sip::FaxMediaSettings media;  // playout delay, UDPTL redundancy, loss hook (tests)
  // The service's log (the service sets it; null: nothing is logged):
  // each failed registration with the answer and the next try, the first
  // success and each recovery, and sofia-sip's own messages.
  Log* log = nullptr;
};

// HOST:PORT into its parts; false when either is missing or the port is
// not 1-65535. "[v6]:port" is accepted.
bool ParseHostPort(const std::string& text, std::string* host, unsigned* port);

struct SipAgent;

// The SIP line's entry in the table of line kinds (faxd/line/line.h), "sip".
extern const LineKindOps kSipLine;

// Starts the SIP stack on settings.listen. Null with *error naming the
// address or setting at fault.
SipAgent* sip_agent_init(const SipSettings& settings, std::string* error);
// Ends every call (BYE or CANCEL), unregisters, stops the stack.
void sip_agent_release(SipAgent* agent);
// "registered", "registering", "failed: ..." or "" when not registering.
std::string sip_agent_registration(SipAgent* agent);

namespace sip {
struct CallState;
}

// How a final refusal of our INVITE ends the call: its outcome, whether it
// is a passing outage, and its text ("SIP 503 Service Unavailable").
// by_our_stack: our own SIP stack made the answer, nothing came from the
// network.
struct SipRefusal {
  CallOutcome outcome = CallOutcome::FatalError;
  bool network_outage = false;
  std::string text;
};
SipRefusal sip_refusal(int status, const std::string& phrase, bool by_our_stack);

// How an answered outgoing call ended, from what the line saw: its
// outcome and its words (the media's name is added after them). A BYE, a
// loss of media or a stop ends T.30 with "call dropped" unless T.30 had
// already failed for a reason of its own (the far end went silent after a
// page, say, and our DCN made it hang up): that reason is the call's, so
// the retry policy judges the failure T.30 saw, not the BYE that followed.
struct SipCallEnding {
  bool stopped = false;      // the CallControl said stop
  bool no_media = false;     // nothing came for media_timeout after the media began
  bool media_lost = false;   // neither end sent anything for media_timeout (T.38)
  bool far_hung_up = false;  // the far end's BYE ended the call
  int t30_code = -1;         // T.30's completion code
  std::string t30_text;      // ... in words
  bool answered_as_fax = false;  // a T.30 frame came from the far end
  double no_signal_seconds = 0;  // > 0: no DIS came within that many seconds of media, and the line hung up
};
struct SipCallEnd {
  CallOutcome outcome = CallOutcome::Stopped;
  std::string text;
};
SipCallEnd sip_call_ending(const SipCallEnding& e);

struct SipCall {
  CallResult result;
  sip::CallState* state = nullptr;
};

void sip_call_init(SipCall* call, SipAgent* agent, const CallRequest& request, const CallHooks& hooks,
                   CallControl* control);
// About a tenth of a second of the call; false once it has ended.
bool sip_call_step(SipCall* call);
const CallResult& sip_call_result(const SipCall* call);
void sip_call_release(SipCall* call);

// Events of an incoming call, on the line's thread.
struct SipAnswerHooks {
  void* user = nullptr;
  void (*ringing)(void* user) = nullptr;                   // an INVITE came to this line
  void (*answered)(void* user) = nullptr;                  // 200 sent
  void (*receiving)(void* user, unsigned page) = nullptr;  // each page as it begins
  void (*filed)(void* user, const std::string& tiff) = nullptr;  // a fax is in the inbox, its pictures queued
};

// The longest caller ID kept from a far end's From: it names the received
// fax and goes into the log and the fax's description, and a far end may
// send hundreds of characters, or bytes that are not text ('?' then).
inline constexpr std::size_t kSipCallerIdMax = 64;

struct SipAnswerResult {
  bool answered = false;      // a call came (the fields below describe it)
  bool not_fax = false;       // the caller sent no fax (a voice call)
  CallOutcome outcome = CallOutcome::Stopped;
  unsigned pages = 0;         // pages received and filed
  std::string caller_id;      // the user part of the caller's From, at most kSipCallerIdMax printable characters
  std::string remote_id;      // the calling fax machine's station identifier (TSI)
  unsigned bit_rate = 0;
  bool ecm = false;
  std::string modulation;     // "T.38" or "G.711 PCMU" / "G.711 PCMA"
  std::time_t received_at = 0;
  double line_seconds = 0;
  std::string tiff;           // the filed fax, "" when no page arrived
  std::string info;           // the fax's description beside it
  std::string text;           // how the call ended, in words
};

namespace sip {
struct AnswerState;
}

// Waits for an incoming call and receives it, presenting station_id as our
// CSI. What arrives is filed in <inbox>/received/ as every line kind files
// (faxd/inbox/inbox_filing.h): <stem>.tif and its description <stem>.txt (line
// "sip"), grown in <inbox>/.receiving/ and renamed into place once its
// description and, with a picture worker (`pictures`, null for none), its
// pictures folder stand beside it; then recorded in the inbox's index and
// handed to the worker. Before the caller's
// last page is confirmed (our MCF to its EOP) the fax must be fileable
// (its pages in the file, the received folder a folder on the same file
// system, the description creatable there); otherwise the MCF is withheld
// and the call ends, so the caller learns that the fax did not arrive,
// and the reception ends as a fatal error with no pages and nothing kept.
// A fax whose filing fails after all is not counted as received either.
// The step returns false once a call has been received or has failed, or
// at once when the CallControl says stop (a call in progress gets BYE).
struct SipAnswer {
  SipAnswerResult result;
  sip::AnswerState* state = nullptr;
};

void sip_answer_init(SipAnswer* answer, SipAgent* agent, const std::string& inbox, PagePictures* pictures,
                     const std::string& station_id, const SipAnswerHooks& hooks, CallControl* control);
bool sip_answer_step(SipAnswer* answer);
// True while a call is ringing in or being received: the line is busy.
bool sip_answer_in_call(const SipAnswer* answer);
const SipAnswerResult& sip_answer_result(const SipAnswer* answer);
void sip_answer_release(SipAnswer* answer);

}  // namespace tormalin::faxd
