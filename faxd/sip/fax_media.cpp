/*
 * Carries one fax call over a UDP socket, either as RTP audio or as T.38 packets in UDPTL, with a
 * spandsp terminal running T.30 on top. After fax_media_init, one of the two start functions
 * builds the terminal, and a later start replaces it when the call changes media. Each
 * fax_media_tick drains the socket into the terminal and sends what it produces, while the T.30
 * callbacks report pages and fill in the result. All of them share the FaxMedia struct, which owns
 * the socket until fax_media_release closes it.
 */
#include "faxd/sip/fax_media.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spandsp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "faxd/line/far_end_strings.h"
#include "faxd/t30/local_offer.h"

namespace tormalin::faxd::sip {

namespace {

// The callbacks are registered with the FaxMedia pointer itself, so the struct must stay at the
// same address while a terminal or UDPTL state exists.
FaxMedia* Of(void* user) { return static_cast<FaxMedia*>(user); }

// The same host, any port (IPv4 and IPv6 as they are).
bool SameHost(const sockaddr* a, const sockaddr* b) {
  // Families must match first, so an IPv4 address and its IPv4-mapped IPv6 form count as different
  // hosts.
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// Unlike SameHost this also compares the port, because two streams from one host differ only
// there. The IPv6 scope and flow label play no part.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

// xorshift: the loss hook's own generator, seeded per record.
bool Drop(FaxMedia* m) {
  // With no loss configured the generator is not advanced.
  if (m->settings.loss <= 0) return false;
  m->random ^= m->random << 13;
  m->random ^= m->random >> 7;
  m->random ^= m->random << 17;
  // The remainder gives a value from 0 up to 0.999999. With loss 0.05, remainders 0 to 49999 drop
  // the packet and 50000 upwards let it through; a loss of 1 drops everything.
  return static_cast<double>(m->random % 1000000) / 1e6 < m->settings.loss;
}

void Send(FaxMedia* m, const std::uint8_t* data, std::size_t length) {
  if (m->withheld) return;  // not a packet of the confirmation goes out
  // Set before the loss hook, so a packet dropped on purpose still counts as sending when
  // seconds_quiet is worked out.
  m->last_sent_tick = m->ticks;
  if (Drop(m)) {
    ++m->stats.dropped_by_loss;
    return;
  }
  ++m->stats.packets_out;
  // A full socket buffer loses the packet as the network would.
  (void)::sendto(m->fd, data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&m->remote), m->remote_len);
}

// Called by the T.38 core for each IFP packet. A count above 1 asks for repeats, and each repeat
// is built and sent as a datagram of its own. Only a failed build returns -1; a packet lost or
// withheld in Send still counts as done.
int T38Out(t38_core_state_t*, void* user, const std::uint8_t* buf, int len, int count) {
  FaxMedia* m = Of(user);
  std::uint8_t datagram[2048];
  for (int i = 0; i < count; ++i) {
    int n = udptl_build_packet(m->udptl, buf, static_cast<std::size_t>(len), datagram, sizeof datagram);
    if (n < 0) return -1;
    Send(m, datagram, static_cast<std::size_t>(n));
  }
  return 0;
}

// Takes IFP packets from the UDPTL layer on to the T.38 core. The UDPTL state is created before
// the terminal, hence the check on t38.
void IfpIn(void* user, const std::uint8_t* ifp, std::size_t length, std::uint16_t seq) {
  FaxMedia* m = Of(user);
  if (m->t38) t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(m->t38), ifp, static_cast<int>(length), seq);
}

// Sees T.30 control frames in both directions and derives from them the page events and the flags
// in the result. An empty job.document means this end receives, and it selects the upper half of
// the function; the sending half follows its return.
void Frame(t30_state_t* t30, void* user, int incoming, const std::uint8_t* msg, int len) {
  FaxMedia* m = Of(user);
  if (!m->job.document.empty()) t30::resolution_fallback_frame(&m->resolution, incoming, msg, len);
  // The first two octets are the HDLC address and control fields, and the third is the facsimile
  // control field read below, so a shorter frame has no command in it.
  if (len < 3) return;
  if (incoming) m->result.answered_as_fax = true;
  int fcf = msg[2] & 0xFE;
  // DTC is DIS with the X bit, which the mask takes off.
  if (incoming && (fcf == T30_DIS || fcf == T30_DCS)) m->result.negotiated = true;
  if (m->job.document.empty()) {
    if (incoming && (fcf == T30_MPS || fcf == T30_EOM || fcf == T30_EOP)) m->last_incoming_post_page = fcf;
    // With error correction the post-page command travels inside PPS as its fourth octet. T30_NULL
    // there marks the end of a block with more of the same page to come, so the earlier value is
    // kept.
    if (incoming && fcf == T30_PPS && len >= 4 && (msg[3] & 0xFE) != T30_NULL) m->last_incoming_post_page = msg[3] & 0xFE;
    // Our MCF to the last page is the caller's word that the fax arrived:
    // it goes only once the fax can be filed. The frame is queued, not yet
    // sent, when T.30 tells it here.
    if (!incoming && fcf == T30_MCF && m->last_incoming_post_page == T30_EOP && m->events.confirm_last_page &&
        !m->withheld) {
      // Setting withheld here makes Send drop everything from now on, including the queued MCF,
      // and fax_media_tick then ends the call at the end of the same tick.
      t30_stats_t st;
      t30_get_transfer_statistics(t30, &st);
      if (!m->events.confirm_last_page(m->events.user, static_cast<unsigned>(st.pages_rx))) m->withheld = true;
    }
    // Receiving: a page begins once we confirmed its training.
    if (!incoming && fcf == T30_CFR && m->events.page_received) {
      t30_stats_t st;
      t30_get_transfer_statistics(t30, &st);
      m->events.page_received(m->events.user, static_cast<unsigned>(st.pages_rx + 1));
    }
    return;
  }
  // Sending: a page starts when training is confirmed (CFR), and when a
  // page confirmed after MPS leads straight on to the next (phase D).
  if (incoming && fcf == T30_CFR && m->events.page_started) {
    t30_stats_t st;
    t30_get_transfer_statistics(t30, &st);
    // pages_tx counts completed pages, so the page now starting is one more: with 2 pages sent,
    // page 3 is reported.
    m->events.page_started(m->events.user, static_cast<unsigned>(st.pages_tx + 1), m->job.total_pages);
  }
  if (!incoming) {
    if (fcf == T30_MPS || fcf == T30_EOM || fcf == T30_EOP) m->last_post_page_command = fcf;
    // Remembered for PhaseD, which is told how the far end answered but not which command it was
    // answering.
    if (fcf == T30_PPS && len >= 4 && (msg[3] & 0xFE) != T30_NULL) m->last_post_page_command = msg[3] & 0xFE;
  }
}

int PhaseB(t30_state_t* t30, void* user, int) { return t30::resolution_fallback_phase_b(&Of(user)->resolution, t30); }

int PhaseD(t30_state_t* t30, void* user, int result) {
  FaxMedia* m = Of(user);
  t30_stats_t st;
  t30_get_transfer_statistics(t30, &st);
  if (m->job.document.empty()) {
    // Receiving: after a page confirmed with MPS the next begins at once.
    if (result == T30_MPS && m->events.page_received)
      m->events.page_received(m->events.user, static_cast<unsigned>(st.pages_rx + 1));
    return T30_ERR_OK;
  }
  // These three answers accept the page. With others, such as RTN, no new page is announced from
  // here.
  if (result != T30_MCF && result != T30_RTP && result != T30_PIP) return T30_ERR_OK;
  // After EOM or EOP no page follows directly. When EOM leads to a new negotiation, the next CFR
  // reports the page from Frame instead.
  if (m->last_post_page_command == T30_MPS && m->events.page_started)
    m->events.page_started(m->events.user, static_cast<unsigned>(st.pages_tx + 1), m->job.total_pages);
  return T30_ERR_OK;
}

// Runs when T.30 finishes, whether normally, by an error or through t30_terminate. Setting done is
// what stops fax_media_tick, and the statistics must be copied now because they belong to a
// terminal that will be freed.
void PhaseE(t30_state_t* t30, void* user, int code) {
  FaxMedia* m = Of(user);
  m->done = true;
  m->result.t30_code = code;
  m->result.text = t30_completion_code_to_str(code);
  t30_stats_t st;
  t30_get_transfer_statistics(t30, &st);
  m->result.pages_sent = static_cast<unsigned>(st.pages_tx);
  m->result.pages_received = static_cast<unsigned>(st.pages_rx);
  m->result.bit_rate = static_cast<unsigned>(st.bit_rate);
  m->result.ecm = st.error_correcting_mode != 0;
  // The identifier may be absent, and as text from the far end it goes through FarEndText with a
  // length limit before it is stored.
  const char* far = t30_get_rx_ident(t30);
  m->result.remote_id = faxd::FarEndText(far ? far : "", faxd::kFarEndIdentMax);
}

void Configure(FaxMedia* m, t30_state_t* t30) {
  m->t30 = t30;
  // T.30 identifiers hold at most 20 characters, so a longer station_id is cut.
  t30_set_tx_ident(t30, m->job.station_id.substr(0, 20).c_str());
  t30::LocalOffer offer;
  if (m->job.modems) offer.modems = m->job.modems;
  offer.ecm = m->job.ecm;
  t30::SetLocalOffer(t30, offer);
  // A document to send selects the sending role; otherwise pages are received into rx_file and
  // stored with T.6 compression. The role is independent of job.calling, which says only who
  // placed the call.
  if (!m->job.document.empty()) {
    t30_set_tx_file(t30, m->job.document.c_str(), -1, -1);
    t30_set_phase_b_handler(t30, PhaseB, m);
    if (!m->job.page_header.empty()) t30_set_tx_page_header_info(t30, m->job.page_header.c_str());
  } else {
    t30_set_rx_file(t30, m->job.rx_file.c_str(), -1);
    t30_set_rx_encoding(t30, T4_COMPRESSION_ITU_T6);
  }
  t30_set_phase_d_handler(t30, PhaseD, m);
  t30_set_phase_e_handler(t30, PhaseE, m);
  t30_set_real_time_frame_handler(t30, Frame, m);
}

// Ends whichever terminal runs, without phase E reaching the result: a
// terminal that is replaced is not the call's end.
void StopTerminals(FaxMedia* m) {
  if (m->audio) {
    // Without this a PhaseE caused by the old terminal would set done, and the call would end in
    // the middle of a switch from audio to T.38.
    t30_set_phase_e_handler(fax_get_t30_state(m->audio), nullptr, nullptr);
    fax_free(m->audio);
  }
  if (m->t38) {
    t30_set_phase_e_handler(t38_terminal_get_t30_state(m->t38), nullptr, nullptr);
    t38_terminal_free(m->t38);
  }
  if (m->udptl) udptl_release(m->udptl);
  m->audio = nullptr;
  m->t38 = nullptr;
  m->udptl = nullptr;
  m->t30 = nullptr;
  m->mode = FaxMediaMode::None;
}

std::string AddressText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

void Note(FaxMedia* m, const std::string& text) {
  if (m->events.note) m->events.note(m->events.user, text);
}

const char* MediaName(const FaxMedia* m) { return m->mode == FaxMediaMode::T38 ? "UDPTL" : "RTP"; }

// Whether a datagram is this call's media by its looks, without using it.
bool LooksOurs(const FaxMedia* m, const std::uint8_t* buf, std::size_t length) {
  if (m->mode == FaxMediaMode::Audio) return rtp_well_formed(buf, length, m->payload_type);
  // Decoded into a local packet, so a datagram from an unknown source leaves the call's UDPTL
  // state as it was.
  UdptlPacket packet;
  return m->mode == FaxMediaMode::T38 && udptl_decode(buf, length, &packet);
}

// Where our media goes as a media (re)starts towards `remote` as named.
void Aim(FaxMedia* m, const sockaddr_storage& remote, socklen_t remote_len) {
  // Compared with the address the signalling named last time, not with the one in use, which may
  // have been learned. Example: the SDP named A, media came from B, and a restart names A again;
  // sending to B continues. If the restart names C, B is forgotten and media goes to C.
  const bool same_as_named = m->announced_len != 0 && SameAddress(remote, m->announced);
  m->announced = remote;
  m->announced_len = remote_len;
  if (same_as_named && m->stats.learned) return;  // the source learned for that address stands
  m->remote = remote;
  m->remote_len = remote_len;
  m->stats.learned = false;
}

// Reads until the socket has nothing left, since several datagrams may have arrived since the last
// tick. It decides whose datagrams count and passes accepted ones to the playout buffer or to
// UDPTL.
void Receive(FaxMedia* m) {
  std::uint8_t buf[2048];
  for (;;) {
    // Both are set up afresh in each pass, because recvfrom overwrites the length with that of the
    // actual address.
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(m->fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return;
    ++m->stats.packets_in;
    if (!SameAddress(from, m->remote)) {
      // Symmetric media (the header): until the far end has been heard in
      // this media, its source is learned from the first datagram that is
      // this call's media by its looks; every other source is dropped.
      const bool may_teach = m->learn_from.ss_family == AF_UNSPEC ||
                             SameHost(reinterpret_cast<const sockaddr*>(&from),
                                      reinterpret_cast<const sockaddr*>(&m->learn_from));
      if (m->heard || !may_teach || !LooksOurs(m, buf, static_cast<std::size_t>(n))) {
        ++m->stats.foreign;
        // One note per call is enough; later foreign datagrams only raise the counter.
        if (!m->noted_foreign) {
          m->noted_foreign = true;
          Note(m, std::string("dropped a datagram from ") + AddressText(from) +
                      (m->heard ? std::string(": this call's ") + MediaName(m) + " comes from " + AddressText(m->remote)
                                : !may_teach ? std::string(": not the SIP peer's host, the only one this call's ") +
                                                   MediaName(m) + " may come from"
                                             : std::string(": not this call's ") + MediaName(m) + " (the SDP names " +
                                                   AddressText(m->announced) + ")"));
        }
        continue;
      }
      m->remote = from;
      m->remote_len = from_len;
      // Computed rather than simply set to true: a source learned earlier can give way to the
      // announced address, as long as nothing usable has been heard.
      m->stats.learned = !SameAddress(from, m->announced);
      if (m->stats.learned && !m->noted_elsewhere) {
        m->noted_elsewhere = true;
        Note(m, std::string("the far end's ") + MediaName(m) + " comes from " + AddressText(from) + ", not " +
                    AddressText(m->announced) + " as its SDP said: ours goes there");
      }
    }
    bool good = false;
    if (m->mode == FaxMediaMode::Audio) good = rtp_playout_put(&m->playout, buf, static_cast<std::size_t>(n));
    else if (m->mode == FaxMediaMode::T38) good = udptl_rx_packet(m->udptl, buf, static_cast<std::size_t>(n)) >= 0;
    // Only a datagram the media layer accepts counts as hearing the far end. Until then another
    // source may still be learned; afterwards heard fixes the address until the next start.
    if (good) {
      m->last_media_tick = m->ticks;
      m->heard = true;
    }
  }
}

}  // namespace

// Must come before either start function. It takes over fd, and it prepares the resolution
// fallback only when there is a document to send.
void fax_media_init(FaxMedia* m, const FaxJob& job, const FaxEvents& events, const FaxMediaSettings& settings,
                    int fd) {
  m->job = job;
  m->events = events;
  m->settings = settings;
  m->fd = fd;
  // The same loss_seed gives the same series of drops, which makes a lossy run repeatable.
  m->random = 0x9E3779B97F4A7C15ull ^ settings.loss_seed;
  m->rtp_ssrc = static_cast<std::uint32_t>(m->random >> 17) ^ static_cast<std::uint32_t>(fd);
  // Taken from bits 40 to 55 of the seeded value: with loss_seed 0 this is 0x3779, so the first
  // packet has number 14201. A restart does not reset it, so the RTP stream continues across media
  // changes.
  m->rtp_seq = static_cast<std::uint16_t>(m->random >> 40);
  if (!job.document.empty()) t30::resolution_fallback_init(&m->resolution, job.document, job.temp_folder);
}

bool fax_media_start_audio(FaxMedia* m, const sockaddr_storage& remote, socklen_t remote_len, int payload_type) {
  // The old terminal goes first, so at most one exists. If creating the new one fails, the mode
  // stays None and a tick handles no media.
  StopTerminals(m);
  Aim(m, remote, remote_len);
  m->payload_type = payload_type;
  rtp_playout_init(&m->playout, payload_type, m->settings.playout_frames);
  m->audio = fax_init(nullptr, m->job.calling);
  if (!m->audio) return false;
  // Has the terminal supply samples even when it has nothing to say, so the RTP stream keeps its
  // pace.
  fax_set_transmit_on_idle(m->audio, true);
  fax_set_tep_mode(m->audio, false);
  Configure(m, fax_get_t30_state(m->audio));
  m->mode = FaxMediaMode::Audio;
  m->last_media_tick = m->ticks;
  m->media_began_tick = m->last_sent_tick = m->ticks;
  // A new start opens address learning again, since the far end may send the new media from
  // another port.
  m->heard = false;
  m->missing_frames = 0;
  return true;
}

bool fax_media_start_t38(FaxMedia* m, const sockaddr_storage& remote, socklen_t remote_len,
                         const T38Parameters& agreed) {
  StopTerminals(m);
  Aim(m, remote, remote_len);
  UdptlSettings us;
  us.max_datagram = static_cast<std::size_t>(agreed.max_datagram);
  us.error_correction = agreed.error_correction;
  // The redundancy count applies only if that scheme was agreed; with any other the primary packet
  // goes without earlier copies.
  us.redundancy = agreed.error_correction == UdptlErrorCorrection::Redundancy ? m->settings.udptl_redundancy : 0;
  // Created before the terminal, because T38Out needs it to build the terminal's packets. If the
  // terminal then fails, StopTerminals or fax_media_release frees it.
  m->udptl = udptl_init(us, &IfpIn, m);
  m->t38 = t38_terminal_init(nullptr, m->job.calling, &T38Out, m);
  if (!m->t38) return false;
  t38_terminal_set_config(m->t38, 0);
  t38_terminal_set_tep_mode(m->t38, false);
  t38_core_state_t* core = t38_terminal_get_t38_core_state(m->t38);
  t38_set_t38_version(core, agreed.version);
  t38_set_data_rate_management_method(core, agreed.transferred_tcf ? T38_DATA_RATE_MANAGEMENT_TRANSFERRED_TCF
                                                                   : T38_DATA_RATE_MANAGEMENT_LOCAL_TCF);
  t38_set_fastest_image_data_rate(core, agreed.max_bit_rate);
  t38_set_max_buffer_size(core, agreed.max_buffer);
  // Room for the primary and its redundancy in one datagram.
  int ifp_max = agreed.max_datagram / static_cast<int>(us.redundancy + 1) - 4;
  // The datagram is shared by the primary and its copies, less 4 octets for each. With
  // max_datagram 400 and redundancy 3, that is 400 / 4 - 4 = 96; without redundancy it is 396.
  // With 200 and 3 the sum is 46, and the floor of 64 applies.
  t38_set_max_datagram_size(core, ifp_max < 64 ? 64 : ifp_max);
  t38_set_fill_bit_removal(core, agreed.fill_bit_removal);
  t38_set_mmr_transcoding(core, agreed.mmr);
  t38_set_jbig_transcoding(core, agreed.jbig);
  // UDPTL's redundancy carries every packet again in the ones after it: the
  // ends of data go once, as analysers expect (a repeated end arrives with
  // no data before it). Indicators keep their repeats, which also give the
  // last packets of a burst something to ride on.
  if (us.redundancy > 0) {
    t38_set_redundancy_control(core, T38_PACKET_CATEGORY_CONTROL_DATA_END, 1);
    t38_set_redundancy_control(core, T38_PACKET_CATEGORY_IMAGE_DATA_END, 1);
  }
  Configure(m, t38_terminal_get_t30_state(m->t38));
  m->mode = FaxMediaMode::T38;
  m->last_media_tick = m->ticks;
  m->media_began_tick = m->last_sent_tick = m->ticks;
  m->heard = false;
  m->missing_frames = 0;
  return true;
}

// Advances the call by one 20 ms step and returns false once it is over. The caller has to keep
// that pace, because ticks are the only clock for the terminals and for the times in stats.
bool fax_media_tick(FaxMedia* m, bool catching_up) {
  if (m->done) return false;
  ++m->ticks;
  Receive(m);
  if (m->mode == FaxMediaMode::Audio) {
    std::int16_t in[RtpFrameSamples];
    // A frame from the playout buffer resets the gap counter. A short gap is bridged by fill-in,
    // so that a modem does not lose its carrier over a few lost packets.
    if (rtp_playout_take(&m->playout, in, catching_up)) {
      m->missing_frames = 0;
      fax_rx(m->audio, in, RtpFrameSamples);
    } else if (++m->missing_frames <= AudioFillInFrames) {
      fax_rx_fillin(m->audio, RtpFrameSamples);
    } else {
      // Fill-in sustains a carrier for ever; a far end gone is silence.
      fax_rx(m->audio, in, RtpFrameSamples);
    }
    // fax_rx can run PhaseE, and nothing more is to be sent after that.
    if (m->done) return false;
    std::int16_t out[RtpFrameSamples];
    int n = fax_tx(m->audio, out, RtpFrameSamples);
    // The packet always carries a full frame, so missing samples are sent as silence.
    if (n < RtpFrameSamples) std::memset(out + n, 0, sizeof(std::int16_t) * (RtpFrameSamples - n));
    // 12 octets of RTP header, then one octet for each sample.
    std::uint8_t packet[12 + RtpFrameSamples];
    std::size_t len = rtp_build(m->payload_type, m->rtp_seq++, m->rtp_ts, m->rtp_ssrc, out, RtpFrameSamples, packet);
    m->rtp_ts += RtpFrameSamples;
    // Sequence number and timestamp have already moved on, so muted time appears to the receiver
    // as missing packets. Muting also leaves last_sent_tick where it is, and seconds_quiet can
    // grow.
    if (!m->audio_muted || !m->audio_muted->load()) Send(m, packet, len);
  } else if (m->mode == FaxMediaMode::T38) {
    // T.38 has no samples to drive it; this call moves the terminal's timers on by one frame, and
    // packets that fall due leave through T38Out.
    t38_terminal_send_timeout(m->t38, RtpFrameSamples);
  }
  m->stats.seconds_since_media = static_cast<double>(m->ticks - m->last_media_tick) * 0.02;
  m->stats.seconds_unheard = m->heard ? 0 : static_cast<double>(m->ticks - m->media_began_tick) * 0.02;
  // Counts from the later of the last good packet in and the last one out, so traffic in either
  // direction restarts it. Last in at tick 100, last out at 150, now 400: (400 - 150) * 0.02 = 5
  // seconds.
  m->stats.seconds_quiet = static_cast<double>(m->ticks - std::max(m->last_media_tick, m->last_sent_tick)) * 0.02;
  m->stats.seconds_of_media = static_cast<double>(m->ticks) * 0.02;
  if (m->withheld) {
    // The confirmation never leaves: T.30 ends here, the call goes next.
    fax_media_hang_up(m);
    return false;
  }
  return !m->done;
}

// Ends the call early. t30_terminate can run PhaseE, which sets done and stores the result, so
// done is tested again before the fallback. Once done, a further call changes nothing.
void fax_media_hang_up(FaxMedia* m) {
  if (m->t30 && !m->done) t30_terminate(m->t30);
  if (!m->done) {
    // A terminal that never started T.30 has no phase E to give.
    m->done = true;
    // A negative code means no outcome has been stored yet; an existing one is kept.
    if (m->result.t30_code < 0) {
      m->result.t30_code = T30_ERR_CALLDROPPED;
      m->result.text = t30_completion_code_to_str(T30_ERR_CALLDROPPED);
    }
  }
}

// Refreshes the counters in stats as well, then returns a reference into m, valid only as long as
// m is. After fax_media_release the UDPTL counters are those saved there.
const FaxMediaResult& fax_media_result(FaxMedia* m) {
  if (m->udptl) m->stats.udptl = udptl_stats(m->udptl);
  m->stats.rtp = m->playout.stats;
  return m->result;
}

void fax_media_release(FaxMedia* m) {
  // Copied first, because udptl_release below takes the counters with it.
  if (m->udptl) m->stats.udptl = udptl_stats(m->udptl);
  m->stats.rtp = m->playout.stats;
  if (m->t30 && !m->done) t30_terminate(m->t30);
  // Freeing the terminal closes the received file.
  if (m->audio) fax_free(m->audio);
  if (m->t38) t38_terminal_free(m->t38);
  if (m->udptl) udptl_release(m->udptl);
  m->audio = nullptr;
  m->t38 = nullptr;
  m->udptl = nullptr;
  m->t30 = nullptr;
  if (m->fd >= 0) ::close(m->fd);
  // With the descriptor at -1 and the pointers null, a second release neither closes nor frees
  // these again.
  m->fd = -1;
  t30::resolution_fallback_release(&m->resolution);
}

// Opens a UDP socket on an even port between low and high, trying them in a circle from start. On
// success the caller owns the descriptor and *port holds the port; on failure it returns -1 and
// leaves *port alone.
int media_socket_open(const std::string& host, unsigned low, unsigned high, unsigned start, unsigned* port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!media_address(host, 0, &address, &length) || low > high || high > 65535) return -1;
  int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Enough room for bursts of a second of packets at either end.
  int size = 256 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // An odd low is rounded up to the next even port. For 10001 to 10007, first is 10002 and span is
  // 5 / 2 + 1 = 3: ports 10002, 10004 and 10006. With start 4 the order is 10004, 10006, 10002.
  unsigned first = low + (low & 1u);
  unsigned span = (high - first) / 2 + 1;
  for (unsigned i = 0; i < span; ++i) {
    unsigned p = first + 2 * ((start + i) % span);
    if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(address).sin_port = htons(static_cast<uint16_t>(p));
    else reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(static_cast<uint16_t>(p));
    // A failed bind leaves the socket unbound, so the same descriptor is tried with the next port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      *port = p;
      return fd;
    }
  }
  ::close(fd);
  return -1;
}

// Accepts numeric addresses only and looks up no names. IPv4 is tried first, then IPv6; on failure
// *length is not written.
bool media_address(const std::string& host, unsigned port, sockaddr_storage* address, socklen_t* length) {
  *address = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
  // Brackets around an IPv6 address, as in a SIP URI, are removed: [::1] becomes ::1. inet_pton
  // would reject them.
  std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace tormalin::faxd::sip
