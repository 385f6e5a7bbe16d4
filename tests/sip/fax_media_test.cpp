// Two fax sessions over real UDP sockets on loopback, ticked in step and as
// fast as the CPU allows: two dense pages go across as T.38 through
// UDPTL with packets lost both ways, and as G.711 audio through RTP and
// the playout buffer; the received pages must be the sent ones, pixel for
// pixel.
#include <gtest/gtest.h>
#include <spandsp.h>
#include <tiffio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <sys/socket.h>

#include "faxd/sip/fax_media.h"
#include "tests/support/port_block.h"
#include "tests/support/temp_folder.h"
#include "tests/sip/sip_test_support.h"

namespace tormalin::faxd::sip {
namespace {

using testsip::DecodePages;

// Two dense A4 pages (the line test document): 40-45 line seconds each.
const std::string kTwoPages = std::string(TORMALIN_FIXTURES) + "/dense-text.tif";

// This process's own 100 media ports: a port a test leaves unused on
// purpose must not be another test's meanwhile.
unsigned PortBlock() {
  static const unsigned base = testsupport::ReservePortBlock(30000, 39999, 100);
  return base;
}

// One end of the call. The callbacks get its address as their user pointer, so it must stay in
// place until its media is released.
struct Side {
  FaxMedia media;
  unsigned port = 0;
  std::vector<std::string> events;
};

void PageStarted(void* user, unsigned page, unsigned total) {
  static_cast<Side*>(user)->events.push_back("sending " + std::to_string(page) + "/" + std::to_string(total));
}
void PageReceived(void* user, unsigned page) {
  static_cast<Side*>(user)->events.push_back("receiving " + std::to_string(page));
}

// Opens the two ends on loopback sockets (the first free from `start` in
// 30000-39999), sets each up with its job and settings and starts each
// towards the other: on T.38, or on G.711 with `payload_type`.
void StartBoth(Side& sender, const FaxJob& send_job, const FaxMediaSettings& send_settings, Side& receiver,
               const FaxJob& receive_job, const FaxMediaSettings& receive_settings, unsigned start, bool t38,
               int payload_type) {
  int fd_a = media_socket_open("127.0.0.1", PortBlock(), PortBlock() + 99, start, &sender.port);
  int fd_b = media_socket_open("127.0.0.1", PortBlock(), PortBlock() + 99, start, &receiver.port);
  ASSERT_GE(fd_a, 0);
  ASSERT_GE(fd_b, 0);
  fax_media_init(&sender.media, send_job, FaxEvents{&sender, &PageStarted, nullptr}, send_settings, fd_a);
  fax_media_init(&receiver.media, receive_job, FaxEvents{&receiver, nullptr, &PageReceived}, receive_settings, fd_b);
  sockaddr_storage to_b{}, to_a{};
  socklen_t len_b = 0, len_a = 0;
  ASSERT_TRUE(media_address("127.0.0.1", receiver.port, &to_b, &len_b));
  ASSERT_TRUE(media_address("127.0.0.1", sender.port, &to_a, &len_a));
  if (t38) {
    ASSERT_TRUE(fax_media_start_t38(&sender.media, to_b, len_b, T38Parameters{}));
    ASSERT_TRUE(fax_media_start_t38(&receiver.media, to_a, len_a, T38Parameters{}));
  } else {
    ASSERT_TRUE(fax_media_start_audio(&sender.media, to_b, len_b, payload_type));
    ASSERT_TRUE(fax_media_start_audio(&receiver.media, to_a, len_a, payload_type));
  }
}

struct Case {
  const char* name;
  bool t38;
  double loss;
  unsigned seed = 7;
  bool standard_only = false;  // the receiver offers standard resolution alone, as some machines do
};

class FaxMediaLoopback : public ::testing::TestWithParam<Case> {};

TEST_P(FaxMediaLoopback, TwoPagesArrivePixelIdentical) {
  const Case& c = GetParam();
  tormalin::testsupport::TempFolder folder("sip-media-");
  ASSERT_FALSE(folder.path().empty());
  Side sender, receiver;
  FaxJob send_job;
  send_job.calling = true;
  send_job.document = kTwoPages;
  send_job.total_pages = 2;
  send_job.station_id = "+1 555 0100";
  FaxJob receive_job;
  receive_job.calling = false;
  receive_job.rx_file = folder.path() + "/received.tif";
  receive_job.station_id = "+1 555 0199";
  FaxMediaSettings send_settings;
  send_settings.loss = c.loss;
  send_settings.loss_seed = c.seed;
  FaxMediaSettings receive_settings = send_settings;
  receive_settings.loss_seed = c.seed * 31 + 1;
  ASSERT_NO_FATAL_FAILURE(StartBoth(sender, send_job, send_settings, receiver, receive_job, receive_settings,
                                    static_cast<unsigned>(::getpid()) % 4000, c.t38, RtpPcma));
  if (c.standard_only) t30_set_supported_resolutions(receiver.media.t30, T30_SUPPORT_STANDARD_RESOLUTION);
  // Ten minutes of line time at most.
  bool a = true, b = true;
  for (int tick = 0; tick < 30000 && (a || b); ++tick) {
    if (a) a = fax_media_tick(&sender.media);
    if (b) b = fax_media_tick(&receiver.media);
  }
  FaxMediaResult sent = fax_media_result(&sender.media), got = fax_media_result(&receiver.media);
  FaxMediaStats sender_stats = sender.media.stats, receiver_stats = receiver.media.stats;
  const int sent_lines_per_inch = sender.media.resolution.sent_lines_per_inch;
  fax_media_release(&sender.media);
  fax_media_release(&receiver.media);

  EXPECT_EQ(sent.t30_code, T30_ERR_OK) << sent.text;
  EXPECT_EQ(got.t30_code, T30_ERR_OK) << got.text;
  EXPECT_EQ(sent.pages_sent, 2u);
  EXPECT_EQ(got.pages_received, 2u);
  EXPECT_EQ(sent.remote_id, "+1 555 0199");
  EXPECT_EQ(got.remote_id, "+1 555 0100");
  EXPECT_EQ(sent.bit_rate, 14400u);
  EXPECT_EQ(sender.events, (std::vector<std::string>{"sending 1/2", "sending 2/2"}));
  EXPECT_EQ(receiver.events, (std::vector<std::string>{"receiving 1", "receiving 2"}));
  auto pages = DecodePages(receive_job.rx_file);
  ASSERT_EQ(pages.size(), 2u);
  std::string expected = kTwoPages;
  if (c.standard_only) {
    // The same call, with the pages at 98 lines per inch.
    EXPECT_EQ(sent_lines_per_inch, t30::kStandardLinesPerInch);
    expected = folder.path() + "/standard.tif";
    std::string error;
    ASSERT_EQ(t30::resolution_copy(kTwoPages, expected, t30::kStandardLinesPerInch, &error), t30::ResolutionCopy::Made)
        << error;
    EXPECT_EQ(pages[0].size(), 1146u) << "rows of the first page";
  }
  EXPECT_TRUE(pages == DecodePages(expected)) << "the received pages differ from the sent ones";
  if (c.loss > 0) {
    // The loss hook did drop packets, and redundancy made up for them.
    EXPECT_GT(sender_stats.dropped_by_loss, 0u);
    EXPECT_GT(receiver_stats.dropped_by_loss, 0u);
    EXPECT_GT(receiver_stats.udptl.recovered, 0u);
    EXPECT_GT(sender_stats.udptl.recovered, 0u);
  }
  EXPECT_EQ(receiver_stats.udptl.malformed + receiver_stats.rtp.malformed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FaxMediaLoopback,
                         ::testing::Values(Case{"T38", true, 0}, Case{"T38WithFivePercentLost", true, 0.05, 7},
                                           Case{"T38WithFivePercentLostOtherPackets", true, 0.05, 8},
                                           Case{"T38WithFivePercentLostYetOthers", true, 0.05, 9},
                                           Case{"G711Audio", false, 0},
                                           Case{"T38ToAStandardOnlyMachine", true, 0, 7, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A far end whose media leaves from another port than its SDP named (a
// NAT without SIP help, a session border controller): the end told the
// wrong port learns the far end's source from its first packets, answers
// there, and the fax goes through whole. A stray source sending before the
// call and, in the middle of it, packets that look like the call's own is
// dropped and counted; the log hears of both once.
struct ElsewhereCase {
  const char* name;
  bool t38;
  bool sender_learns;  // else the receiver is the one told the wrong port
};

void Noted(void* user, const std::string& text) { static_cast<Side*>(user)->events.push_back("note: " + text); }

class MediaFromElsewhere : public ::testing::TestWithParam<ElsewhereCase> {};

TEST_P(MediaFromElsewhere, IsLearnedFromItsFirstPackets) {
  const ElsewhereCase& c = GetParam();
  tormalin::testsupport::TempFolder folder("sip-elsewhere-");
  ASSERT_FALSE(folder.path().empty());
  Side sender, receiver;
  unsigned stray_port = 0, unused_port = 0;
  const unsigned start = static_cast<unsigned>(::getpid()) % 4000 + 11;
  int fd_a = media_socket_open("127.0.0.1", PortBlock(), PortBlock() + 99, start, &sender.port);
  int fd_b = media_socket_open("127.0.0.1", PortBlock(), PortBlock() + 99, start, &receiver.port);
  int stray = media_socket_open("127.0.0.1", PortBlock(), PortBlock() + 99, start, &stray_port);
  // A port with nobody on it: what the learner's far end announced.
  int unused = media_socket_open("127.0.0.1", PortBlock(), PortBlock() + 99, start, &unused_port);
  ASSERT_GE(fd_a, 0);
  ASSERT_GE(fd_b, 0);
  ASSERT_GE(stray, 0);
  ASSERT_GE(unused, 0);
  ::close(unused);

  FaxJob send_job;
  send_job.document = kTwoPages;
  send_job.total_pages = 2;
  FaxJob receive_job;
  receive_job.calling = false;
  receive_job.rx_file = folder.path() + "/received.tif";
  fax_media_init(&sender.media, send_job, FaxEvents{&sender, &PageStarted, nullptr, &Noted}, FaxMediaSettings{}, fd_a);
  fax_media_init(&receiver.media, receive_job, FaxEvents{&receiver, nullptr, &PageReceived, &Noted}, FaxMediaSettings{},
                 fd_b);
  Side& learner = c.sender_learns ? sender : receiver;
  Side& far = c.sender_learns ? receiver : sender;
  sockaddr_storage to_far{}, to_learner{}, to_nobody{};
  socklen_t len_far = 0, len_learner = 0, len_nobody = 0;
  ASSERT_TRUE(media_address("127.0.0.1", far.port, &to_far, &len_far));
  ASSERT_TRUE(media_address("127.0.0.1", learner.port, &to_learner, &len_learner));
  ASSERT_TRUE(media_address("127.0.0.1", unused_port, &to_nobody, &len_nobody));
  if (c.t38) {
    ASSERT_TRUE(fax_media_start_t38(&learner.media, to_nobody, len_nobody, T38Parameters{}));
    ASSERT_TRUE(fax_media_start_t38(&far.media, to_learner, len_learner, T38Parameters{}));
  } else {
    ASSERT_TRUE(fax_media_start_audio(&learner.media, to_nobody, len_nobody, RtpPcmu));
    ASSERT_TRUE(fax_media_start_audio(&far.media, to_learner, len_learner, RtpPcmu));
  }
  // The stray's first datagram is no media at all; the ones in the middle
  // of the call are: RTP of the call's payload type, or UDPTL.
  auto stray_send = [&](const std::uint8_t* data, std::size_t length) {
    ASSERT_EQ(::sendto(stray, data, length, 0, reinterpret_cast<const sockaddr*>(&to_learner), len_learner),
              static_cast<ssize_t>(length));
  };
  const std::uint8_t junk[] = "not media";
  stray_send(junk, sizeof junk);
  bool a = true, b = true, strayed = false;
  for (int tick = 0; tick < 30000 && (a || b); ++tick) {
    if (a) a = fax_media_tick(&sender.media);
    if (b) b = fax_media_tick(&receiver.media);
    // Once the learner has the far end's source, in the call's phase B.
    if (!strayed && learner.media.heard && a && b) {
      strayed = true;
      std::uint8_t packet[400];
      std::size_t length;
      if (c.t38) {
        UdptlSettings us;
        us.first_seq = 40000;
        udptl_state_t* u = udptl_init(us, nullptr, nullptr);
        const std::uint8_t no_signal[] = {0x00};
        length = static_cast<std::size_t>(udptl_build_packet(u, no_signal, sizeof no_signal, packet, sizeof packet));
        udptl_release(u);
      } else {
        std::int16_t silence[RtpFrameSamples] = {};
        length = rtp_build(RtpPcmu, 7, 160000, 0x5757, silence, RtpFrameSamples, packet);
      }
      for (int i = 0; i < 5; ++i) stray_send(packet, length);
    }
  }
  FaxMediaResult sent = fax_media_result(&sender.media), got = fax_media_result(&receiver.media);
  FaxMediaStats stats = learner.media.stats;
  fax_media_release(&sender.media);
  fax_media_release(&receiver.media);
  ::close(stray);

  EXPECT_EQ(sent.t30_code, T30_ERR_OK) << sent.text;
  EXPECT_EQ(got.t30_code, T30_ERR_OK) << got.text;
  EXPECT_EQ(sent.pages_sent, 2u);
  auto pages = DecodePages(receive_job.rx_file);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_TRUE(pages == DecodePages(kTwoPages)) << "the received pages differ from the sent ones";
  EXPECT_TRUE(stats.learned);
  EXPECT_EQ(stats.foreign, 6u) << "the stray's datagrams";
  const std::string from_far = "127.0.0.1:" + std::to_string(far.port);
  const std::string from_stray = "127.0.0.1:" + std::to_string(stray_port);
  std::vector<std::string> notes;
  for (const auto& e : learner.events)
    if (e.rfind("note: ", 0) == 0) notes.push_back(e);
  const std::string kind = c.t38 ? "UDPTL" : "RTP";
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "note: dropped a datagram from " + from_stray + ": not this call's " + kind +
                           " (the SDP names 127.0.0.1:" + std::to_string(unused_port) + ")",
                       "note: the far end's " + kind + " comes from " + from_far + ", not 127.0.0.1:" +
                           std::to_string(unused_port) + " as its SDP said: ours goes there"}));
  for (const auto& e : far.events) EXPECT_NE(e.rfind("note: ", 0), 0u) << e;
}

INSTANTIATE_TEST_SUITE_P(Cases, MediaFromElsewhere,
                         ::testing::Values(ElsewhereCase{"T38Receiver", true, false},
                                           ElsewhereCase{"T38Sender", true, true},
                                           ElsewhereCase{"G711Receiver", false, false},
                                           ElsewhereCase{"G711Sender", false, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A far end that vanishes five line seconds into a dense page, with no BYE
// and not one more packet: the end still there must come to its own end by
// T.30's timers (SpanDSP's audio fill-in would hold a modem's carrier for
// ever), or, where T.30 waits with no timer, fall quiet both ways, which
// the call judges (sip.h): a T.38 receiver whose ECM page stopped arriving.
// The sender goes on through the receiver's silence to the page's end.
struct GoneCase {
  const char* name;
  bool t38;
  bool sender_gone;  // else the receiver vanishes
  bool judged_by_t30;  // else by the quiet
};

class FarEndGone : public ::testing::TestWithParam<GoneCase> {};

TEST_P(FarEndGone, MidPageTheOtherEndGivesUpByItsTimers) {
  const GoneCase& c = GetParam();
  tormalin::testsupport::TempFolder folder("sip-gone-");
  ASSERT_FALSE(folder.path().empty());
  Side sender, receiver;
  FaxJob send_job;
  send_job.document = kTwoPages;
  send_job.total_pages = 2;
  FaxJob receive_job;
  receive_job.calling = false;
  receive_job.rx_file = folder.path() + "/received.tif";
  ASSERT_NO_FATAL_FAILURE(StartBoth(sender, send_job, FaxMediaSettings{}, receiver, receive_job, FaxMediaSettings{},
                                    static_cast<unsigned>(::getpid()) % 4000 + 7, c.t38, RtpPcmu));
  // Both up to five seconds into the first page.
  int into_page = -1;
  for (int tick = 0; tick < 6000 && into_page < 250; ++tick) {
    ASSERT_TRUE(fax_media_tick(&sender.media));
    ASSERT_TRUE(fax_media_tick(&receiver.media));
    if (!receiver.events.empty()) ++into_page;
  }
  ASSERT_EQ(into_page, 250) << "the first page did not begin";
  // Then one side is gone; the other goes on ticking, five minutes at most.
  FaxMedia& left = c.sender_gone ? receiver.media : sender.media;
  int ticks = 0;
  bool ticking = true;
  while (ticks < 15000 && (ticking = fax_media_tick(&left)) && left.stats.seconds_quiet <= 10) ++ticks;
  FaxMediaResult result = fax_media_result(&left);
  const double quiet = left.stats.seconds_quiet;
  fax_media_release(&sender.media);
  fax_media_release(&receiver.media);
  ASSERT_LT(ticks, 15000) << "five line minutes and no end";
  if (c.judged_by_t30) {
    EXPECT_FALSE(ticking) << "quiet for " << quiet << " s, and T.30 still waiting";
    EXPECT_NE(result.t30_code, T30_ERR_OK);
    EXPECT_GE(result.t30_code, 0) << "T.30 did not reach its end";
  } else {
    EXPECT_TRUE(ticking) << result.text;
    EXPECT_GT(quiet, 10);
  }
  if (!c.sender_gone) {
    EXPECT_GT(ticks, 30 * 50) << "the sender stopped before its page's end";
  }
  EXPECT_EQ(result.pages_sent + result.pages_received, 0u) << result.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, FarEndGone,
                         ::testing::Values(GoneCase{"T38Sender", true, true, false},
                                           GoneCase{"T38Receiver", true, false, true},
                                           GoneCase{"G711Sender", false, true, true},
                                           GoneCase{"G711Receiver", false, false, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tormalin::faxd::sip
