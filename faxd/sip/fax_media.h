// One fax session over a SIP call's media: SpanDSP's T.30 engine behind
// either its audio fax terminal (G.711 over RTP, through the playout buffer
// of rtp.h) or its T.38 terminal (IFP packets over UDPTL, udptl.h), on one
// UDP socket. The call starts on audio and may move to T.38 (a re-INVITE
// to image/t38): T.30 then starts afresh on the T.38 terminal, which is
// what both ends do when the media changes under them.
//
// Time: each tick is 20 ms of line time (160 samples): the socket is
// drained, what arrived is fed in, and 20 ms of audio or of T.38 timing go
// out. The caller paces the ticks (real time on a network; as fast as it
// likes when both ends tick in step, as in the tests).
//
// A far end gone quiet is judged by T.30's own timers, which run as long
// as the ticks go on: a T.38 receiver is silent through every page we send,
// so its silence alone says nothing. On audio, a gap of up to
// AudioFillInFrames is bridged (the demodulator keeps its state, as over a
// lost packet or two), and a longer one is played as the silence it is, so
// that the modem loses its carrier and T.30 goes on from there. On T.38,
// SpanDSP's terminal ends a reception whose packets stop mid-page, but an
// ECM page cut off so leaves its T.30 waiting with no timer; the stats say
// how long neither end has sent anything (seconds_quiet), which the call
// judges (sip.h).
//
// The far end's media is taken from where it comes (symmetric RTP and
// UDPTL, as fax servers and border controllers do): the signalling names
// an address, but a far end behind a NAT without SIP help, or a session
// border controller, sends from another. Until a good packet has come from
// the named address in this media, the first datagram from anywhere that
// checks out as this call's media (RTP of the agreed payload type that
// passes rtp.h's checks; UDPTL that decodes exactly) makes its source the
// far end's: it is fed in, our media goes there from then on, and the note
// says so once. From then on, as before, datagrams from any other source
// are dropped and counted (stats.foreign; the first one noted). A change
// of media that names the same address as before keeps the source learned
// for it. With learn_from set, only a source on that host is learned (the
// SIP peer's own, when no proxy vouches for another): no call makes our
// media go to a third host.
//
// For tests, loss drops that share of the packets we send (a seeded
// generator, so a run can be repeated).
//
// State record in SpanDSP's shape: fax_media_init (the socket is ours from
// then on), fax_media_start_audio / fax_media_start_t38, fax_media_tick
// until it returns false (T.30 reached its end), fax_media_result,
// fax_media_release.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "faxd/sip/rtp.h"
#include "faxd/t30/resolution_fallback.h"
#include "faxd/sip/udptl.h"

struct fax_state_s;
struct t38_terminal_state_s;
struct t30_state_s;

namespace tormalin::faxd::sip {

struct FaxJob {
  bool calling = true;       // we placed the call (we send CNG, the far end answers)
  std::string document;      // a TIFF-F to send; "" = we receive
  unsigned total_pages = 0;  // the document's pages, for "page n of m"
  std::string rx_file;       // receiving: where the pages go
  std::string station_id;    // our TSI or CSI, at most 20 characters
  std::string page_header;   // text of each sent page's header line; "" = none
  std::string temp_folder;   // where a copy of the document goes (<spool>/tmp); "" = the system's
  bool ecm = true;           // offer and use error correction
  // The modem families T.30 may use (SpanDSP's T30_SUPPORT_V17 / _V29 /
  // _V27TER); 0 = all three. A retry's slower modulations leave some out
  // (faxd/t30/call_fallback.h).
  int modems = 0;
};

// Called from the ticking thread.
struct FaxEvents {
  void* user = nullptr;
  void (*page_started)(void* user, unsigned page, unsigned total) = nullptr;  // sending
  void (*page_received)(void* user, unsigned page) = nullptr;  // receiving, as each page begins
  // Something about the media for the operator's log, in words (a few a
  // call at most).
  void (*note)(void* user, const std::string& text) = nullptr;
  // Receiving: asked as we are about to confirm the last page (our MCF to
  // the caller's EOP), with the pages received. False withholds the
  // confirmation: nothing more goes out, T.30 ends and the call is to be
  // hung up, so the caller learns that the fax did not arrive.
  bool (*confirm_last_page)(void* user, unsigned pages) = nullptr;
};

struct FaxMediaSettings {
  double loss = 0;             // share of our packets dropped (tests)
  unsigned loss_seed = 1;
  unsigned playout_frames = 3; // playout delay, in 20 ms
  unsigned udptl_redundancy = 3;
};

enum class FaxMediaMode { None, Audio, T38 };

// Missing audio frames in a row bridged by SpanDSP's fill-in; past them the
// gap is silence (1 s).
inline constexpr unsigned AudioFillInFrames = 50;

struct FaxMediaResult {
  int t30_code = -1;           // SpanDSP's completion code, -1 before phase E
  std::string text;            // the code in words
  unsigned pages_sent = 0;     // confirmed by the far end
  unsigned pages_received = 0; // received whole
  std::string remote_id;       // the far end's TSI or CSI
  unsigned bit_rate = 0;
  bool ecm = false;
  bool answered_as_fax = false;  // a T.30 frame came from the far end
  bool negotiated = false;       // its DIS, DTC or DCS came: T.30 is under way (kept across a move to T.38)
};

struct FaxMediaStats {
  std::uint64_t packets_in = 0, packets_out = 0, dropped_by_loss = 0;
  std::uint64_t foreign = 0;  // datagrams from another source than the far end's, dropped
  bool learned = false;       // the far end's media comes from elsewhere than the signalling said
  RtpPlayoutStats rtp;
  UdptlStats udptl;
  double seconds_since_media = 0;  // line time since the last good packet
  // Line time since this media began (start_audio / start_t38) while not
  // one good packet has come from the far end; 0 once one has.
  double seconds_unheard = 0;
  // Line time since a packet went either way (ours counted as sent when
  // the loss hook drops them).
  double seconds_quiet = 0;
  // Line time since the first media began, across a move to T.38.
  double seconds_of_media = 0;
};

struct FaxMedia {
  FaxJob job;
  FaxEvents events;
  FaxMediaSettings settings;
  int fd = -1;
  sockaddr_storage remote{};   // where our media goes: the far end's source once learned
  socklen_t remote_len = 0;
  sockaddr_storage announced{};  // the address the signalling named
  socklen_t announced_len = 0;
  // The only host (any port) whose datagrams may teach us the far end's
  // source: the SIP peer's own, when no proxy of ours vouches for another
  // (faxd/sip/peers.h). AF_UNSPEC: any.
  sockaddr_storage learn_from{};
  bool noted_elsewhere = false, noted_foreign = false;
  FaxMediaMode mode = FaxMediaMode::None;
  // Sending: the copy at standard resolution for a far end without fine,
  // one for the call, kept across the move from audio to T.38.
  t30::ResolutionFallback resolution;
  fax_state_s* audio = nullptr;
  t38_terminal_state_s* t38 = nullptr;
  t30_state_s* t30 = nullptr;
  udptl_state_t* udptl = nullptr;
  RtpPlayout playout;
  int payload_type = RtpPcmu;
  std::uint16_t rtp_seq = 0;
  std::uint32_t rtp_ts = 0, rtp_ssrc = 0;
  std::uint64_t random = 1;
  std::uint64_t ticks = 0, last_media_tick = 0, last_sent_tick = 0, media_began_tick = 0;
  bool heard = false;          // a good packet since this media began
  unsigned missing_frames = 0; // audio: frames in a row the playout did not have
  bool done = false;
  // No RTP goes out while this says so: T.38 has been offered or agreed on
  // this port, and audio arriving there after that would read as broken
  // UDPTL. Set by the signalling's thread, the moment before it sends.
  const std::atomic<bool>* audio_muted = nullptr;
  int last_post_page_command = 0;
  int last_incoming_post_page = 0;  // receiving: the caller's last MPS, EOM or EOP (alone or in a PPS)
  bool withheld = false;            // receiving: the last page's confirmation was withheld (events above)
  FaxMediaResult result;
  FaxMediaStats stats;
};

// `fd`: a bound, non-blocking UDP socket, owned by the record from here on.
void fax_media_init(FaxMedia* m, const FaxJob& job, const FaxEvents& events, const FaxMediaSettings& settings,
                    int fd);
// Starts (or restarts) T.30 on the audio terminal towards `remote`.
bool fax_media_start_audio(FaxMedia* m, const sockaddr_storage& remote, socklen_t remote_len, int payload_type);
// Starts T.30 afresh on the T.38 terminal, with what both sides agreed.
bool fax_media_start_t38(FaxMedia* m, const sockaddr_storage& remote, socklen_t remote_len,
                         const T38Parameters& agreed);
// 20 ms. False once T.30 has ended (see the result), or the last page's
// confirmation was withheld. catching_up: this
// tick is one of a run of late ones after the ticking thread was held up
// (the audio that queued meanwhile is played, not dropped).
bool fax_media_tick(FaxMedia* m, bool catching_up = false);
// The far end is gone (BYE): T.30 ends with "call dropped" on the next tick.
void fax_media_hang_up(FaxMedia* m);
const FaxMediaResult& fax_media_result(FaxMedia* m);
void fax_media_release(FaxMedia* m);

// A UDP socket bound to `host` on a free even port of [low, high]
// (non-blocking), or -1. The search begins at the start'th even port and
// wraps, so that calls set up one after another do not all try the same
// ports first. *port gets the port.
int media_socket_open(const std::string& host, unsigned low, unsigned high, unsigned start, unsigned* port);
// "HOST" and port to an address; false when HOST is not a numeric IPv4 or
// IPv6 address.
bool media_address(const std::string& host, unsigned port, sockaddr_storage* address, socklen_t* length);

}  // namespace tormalin::faxd::sip
