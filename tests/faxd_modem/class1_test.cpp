/*
 * Checks the helper functions behind a Class 1 modem link with no modem present. Nearly all tests
 * feed a table of cases to one function and compare the result. The framing tests cover DleStuff,
 * then DleUnstuffer, then a round trip through both. The bit-order tests take SpanDSP as the
 * reference: bytes in the order a modem sends them must match SpanDSP's own bit-by-bit output. The
 * rest cover reply lines, modulation lists and codes, caller-id lines and dial strings, and no
 * state passes from one test to the next.
 */
#include <gtest/gtest.h>
#include <spandsp.h>

#include <string>
#include <vector>

#include "faxd/modem/class1.h"

namespace tormalin::faxd::modem {
namespace {

using Bytes = std::vector<std::uint8_t>;

// DleStuff doubles 0x10 and adds no end mark of its own. So {0x10, 0x03} becomes {0x10, 0x10,
// 0x03}, which a reader takes as a data 0x10 followed by a plain 0x03, not as the end. XON and
// XOFF (0x11, 0x13) pass through unchanged.
TEST(DleFraming, StuffingDoublesEveryDleAndNothingElse) {
  struct Case {
    const char* name;
    Bytes in, out;
  } cases[] = {
      {"empty", {}, {}},
      {"plain", {0x00, 0xFF, 0x03, 0x11, 0x13}, {0x00, 0xFF, 0x03, 0x11, 0x13}},
      {"one DLE", {0x10}, {0x10, 0x10}},
      {"DLE then ETX stays data", {0x10, 0x03}, {0x10, 0x10, 0x03}},
      {"run of DLEs", {0x10, 0x10, 0x10}, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10}},
  };
  for (const Case& c : cases) {
    Bytes out;
    DleStuff(c.in.data(), c.in.size(), &out);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

// The unstuffer has to keep its place between calls to Feed, because a serial read can stop
// between a DLE and the byte that gives it its meaning.
TEST(DleFraming, UnstuffingEndsAtDleEtxAndSurvivesSplitReads) {
  struct Case {
    const char* name;
    Bytes stream;
    Bytes data;
    // When false, the stream ran out before an end mark, and all its bytes count as used, those of
    // a dropped pair included.
    bool ended;
    std::size_t used;  // bytes taken: up to and including DLE ETX
  } cases[] = {
      {"data then end", {0x01, 0x02, 0x10, 0x03, 0x41}, {0x01, 0x02}, true, 4},
      {"doubled DLE is one DLE", {0x10, 0x10, 0x10, 0x03}, {0x10}, true, 4},
      {"DLE SUB is two DLEs", {0x10, 0x1A, 0x10, 0x03}, {0x10, 0x10}, true, 4},
      {"unknown DLE pair dropped", {0x05, 0x10, 0x41, 0x06}, {0x05, 0x06}, false, 4},
      {"ETX alone is data", {0x03, 0x03}, {0x03, 0x03}, false, 2},
      {"no end yet", {0x7E, 0x7E}, {0x7E, 0x7E}, false, 2},
  };
  for (const Case& c : cases) {
    // Whole, and cut at every point: a DLE pair may straddle two reads.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      // A new unstuffer for each cut, so that a DLE held over from one run cannot change the next.
      DleUnstuffer u;
      Bytes data;
      bool ended = false;
      std::size_t used = u.Feed(c.stream.data(), cut, &data, &ended);
      // The second read happens only if the first did not reach the end. In the first case, cut 3
      // leaves the 0x10 and its 0x03 in different reads, and the two counts must still add up to
      // 4. At cut 4 or 5 the first read already ends the data, and the trailing 0x41 must stay
      // unused.
      if (!ended) {
        bool ended2 = false;
        used += u.Feed(c.stream.data() + cut, c.stream.size() - cut, &data, &ended2);
        ended = ended2;
      }
      EXPECT_EQ(data, c.data) << c.name << ", cut at " << cut;
      EXPECT_EQ(ended, c.ended) << c.name << ", cut at " << cut;
      EXPECT_EQ(used, c.used) << c.name << ", cut at " << cut;
    }
  }
}

// Covers each byte value once, so 0x10 is the only one doubled: 257 stuffed bytes plus the two of
// the end mark make 259, and Feed must take them all. The end mark is pushed by hand because
// DleStuff leaves it to the caller.
TEST(DleFraming, StuffedDataComesBackWhole) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  Bytes stream;
  DleStuff(all.data(), all.size(), &stream);
  stream.push_back(kDle);
  stream.push_back(kEtx);
  DleUnstuffer u;
  Bytes back;
  bool ended = false;
  EXPECT_EQ(u.Feed(stream.data(), stream.size(), &back, &ended), stream.size());
  EXPECT_TRUE(ended);
  EXPECT_EQ(back, all);
}

// One overload returns the reversed byte, the other reverses a buffer in place. For example 0x13
// is 00010011, which reversed is 11001000, or 0xC8; 0x7E and 0xA5 read the same both ways.
TEST(BitOrder, ReversalTable) {
  struct Case {
    std::uint8_t in, out;
  } cases[] = {{0x00, 0x00}, {0xFF, 0xFF}, {0x01, 0x80}, {0x80, 0x01}, {0x03, 0xC0}, {0x13, 0xC8}, {0x7E, 0x7E}, {0xA5, 0xA5}, {0x12, 0x48}};
  for (const Case& c : cases) EXPECT_EQ(ReverseBits(c.in), c.out) << static_cast<int>(c.in);
  Bytes data = {0x01, 0x02, 0x04};
  ReverseBits(data.data(), data.size());
  EXPECT_EQ(data, (Bytes{0x80, 0x40, 0x20}));
}

// SpanDSP's HDLC coder gives bytes whose first bit on the line is the most
// significant; a Class 1 modem sends the least significant bit of a byte
// first. Reversed, the coder's bytes read least-significant-first must be
// the coder's own bit stream, and decode as the frame.
TEST(BitOrder, EcmBytesReachTheLineInTheCodersBitOrder) {
  // The frame holds 0xFF and 0x7E, runs of ones that HDLC must break up with stuffed zero bits.
  // The coded stream therefore does not stay aligned with the frame's bytes, and a wrong bit order
  // cannot pass by chance.
  const std::uint8_t frame[] = {0xFF, 0x03, 0x06, 0x01, 0x10, 0x80, 0x7E, 0x42};
  // Two coders with the same settings and input, since reading a coder moves it on: one is read by
  // bytes, the other by bits.
  hdlc_tx_state_t* bytes_tx = hdlc_tx_init(nullptr, false, 2, false, nullptr, nullptr);
  hdlc_tx_state_t* bits_tx = hdlc_tx_init(nullptr, false, 2, false, nullptr, nullptr);
  hdlc_tx_flags(bytes_tx, 4);
  hdlc_tx_flags(bits_tx, 4);
  hdlc_tx_frame(bytes_tx, frame, sizeof frame);
  hdlc_tx_frame(bits_tx, frame, sizeof frame);
  Bytes line;  // as it goes to the modem
  // Four flags, eight frame bytes, two check bytes and a closing flag need 15 bytes before bit
  // stuffing, so 24 leave room for the whole frame. The closing flag matters, as the receiver
  // reports a frame only when it sees one.
  for (int i = 0; i < 24; ++i) line.push_back(ReverseBits(static_cast<std::uint8_t>(hdlc_tx_get_byte(bytes_tx))));
  for (std::size_t i = 0; i < line.size(); ++i)
    for (int bit = 0; bit < 8; ++bit)
      ASSERT_EQ((line[i] >> bit) & 1, hdlc_tx_get_bit(bits_tx)) << "byte " << i << " bit " << bit;

  struct Got {
    Bytes frame;
    // A count rather than a flag, so that a frame decoded twice fails the test as well.
    int good = 0;
  } got;
  hdlc_rx_state_t* rx = hdlc_rx_init(
      nullptr, false, false, 2,
      [](void* user, const std::uint8_t* msg, int len, int ok) {
        auto* g = static_cast<Got*>(user);
        // SpanDSP also calls this handler with a negative length to report line status, so only a
        // positive length with a good check is a frame.
        if (len > 0 && ok) {
          g->frame.assign(msg, msg + len);
          ++g->good;
        }
      },
      &got);
  // Feeds the receiver least significant bit first, the order in which the modem puts each byte on
  // the line.
  for (std::uint8_t byte : line)
    for (int bit = 0; bit < 8; ++bit) hdlc_rx_put_bit(rx, (byte >> bit) & 1);
  EXPECT_EQ(got.good, 1);
  EXPECT_EQ(got.frame, Bytes(frame, frame + sizeof frame));
  hdlc_rx_free(rx);
  hdlc_tx_free(bytes_tx);
  hdlc_tx_free(bits_tx);
}

// SpanDSP's T.4 coder already gives page bytes least significant bit
// first: the bytes of a chunk, read so, are the coder's bit stream.
TEST(BitOrder, PageBytesNeedNoReversal) {
  const std::string file = std::string(TORMALIN_FIXTURES) + "/fax-ready.tif";
  // Two senders open the same file, because taking a chunk or a bit moves a sender on through the
  // page.
  t4_state_t* chunks = t4_tx_init(nullptr, file.c_str(), -1, -1);
  t4_state_t* bits = t4_tx_init(nullptr, file.c_str(), -1, -1);
  ASSERT_TRUE(chunks && bits);
  t4_tx_start_page(chunks);
  t4_tx_start_page(bits);
  std::uint8_t buffer[64];
  // A full buffer is required here, so the loop below compares only bytes the coder really wrote.
  ASSERT_EQ(t4_tx_get_chunk(chunks, buffer, sizeof buffer), static_cast<int>(sizeof buffer));
  for (std::size_t i = 0; i < sizeof buffer; ++i)
    for (int bit = 0; bit < 8; ++bit)
      ASSERT_EQ((buffer[i] >> bit) & 1, t4_tx_get_bit(bits)) << "byte " << i << " bit " << bit;
  t4_tx_free(chunks);
  t4_tx_free(bits);
}

// A result code must match as a word: "CONNECT 9600" is a connect, but "CONNECTED" and "OKAY" are
// mere information. RING and +FRH:3 are recognised without being final, so neither may be taken as
// the end of a command's replies.
TEST(Replies, EachResultCodeIsRecognised) {
  struct Case {
    const char* line;
    Reply reply;
    bool final_reply;
  } cases[] = {
      {"OK", Reply::Ok, true},
      {"  OK  ", Reply::Ok, true},
      {"CONNECT", Reply::Connect, true},
      {"CONNECT 9600", Reply::Connect, true},
      {"RING", Reply::Ring, false},
      {"NO CARRIER", Reply::NoCarrier, true},
      {"ERROR", Reply::Error, true},
      {"NO DIALTONE", Reply::NoDialTone, true},
      {"NO DIAL TONE", Reply::NoDialTone, true},
      {"BUSY", Reply::Busy, true},
      {"NO ANSWER", Reply::NoAnswer, true},
      {"+FCERROR", Reply::FcError, true},
      {"+FRH:3", Reply::FrhV21, false},
      {"DELAYED 10", Reply::Refused, true},
      {"BLACKLISTED", Reply::Refused, true},
      {"24,48,72,96", Reply::Info, false},
      {"NMBR = 5551234", Reply::Info, false},
      {"OKAY", Reply::Info, false},
      {"CONNECTED", Reply::Info, false},
      {"", Reply::Info, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseReply(c.line), c.reply) << '"' << c.line << '"';
    EXPECT_EQ(IsFinal(ParseReply(c.line)), c.final_reply) << '"' << c.line << '"';
  }
}

// Codes come out in rising order without repeats: "96,24,96" gives 24 and 96, and "(0-2),8"
// expands to 0, 1, 2, 8. Brackets and a leading "+FTM:" are ignored, and "2.0" adds no code of its
// own.
TEST(Lists, ModulationListsInTheFormsModemsSend) {
  struct Case {
    const char* text;
    std::vector<int> codes;
  } cases[] = {
      {"24,48,72,73,74,96,97,98,121,122,145,146", {24, 48, 72, 73, 74, 96, 97, 98, 121, 122, 145, 146}},
      {"(3,24,48)", {3, 24, 48}},
      {"+FTM: 24,48,96", {24, 48, 96}},
      {"0,1,2,2.0", {0, 1, 2}},
      {"(0-2),8", {0, 1, 2, 8}},
      {"96,24,96", {24, 96}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCodeList(c.text), c.codes) << c.text;
}

// The result is a mask of SpanDSP's T30_SUPPORT bits. A modulation with codes lacking is left out
// entirely: 48 without 24 does not give V.27ter, so that list yields 0.
TEST(Lists, ImageModulationsCountOnlyWhenComplete) {
  const std::vector<int> all = {24, 48, 72, 73, 74, 96, 97, 98, 121, 122, 145, 146};
  EXPECT_EQ(SupportedModems(all), T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER);
  EXPECT_EQ(SupportedModems({24, 48, 72, 96}), T30_SUPPORT_V29 | T30_SUPPORT_V27TER);
  EXPECT_EQ(SupportedModems({24, 48}), T30_SUPPORT_V27TER);
  // V.17 without its short-training codes cannot send pages after the first.
  EXPECT_EQ(SupportedModems({24, 48, 73, 97, 121, 145}), T30_SUPPORT_V27TER);
  EXPECT_EQ(SupportedModems({48}), 0);
}

// For V.17 the short-training code is the long one plus 1, as in 73 and 74 or 145 and 146, and
// both share a name. V.29 has one code per rate, so short_train changes nothing there. A pair with
// no code gives -1, whose name is empty.
TEST(Lists, ModulationCodesOfT30sChoices) {
  struct Case {
    int modem, bit_rate;
    bool short_train;
    int code;
    const char* name;
  } cases[] = {
      {T30_MODEM_V27TER, 2400, false, 24, "V.27ter 2400"}, {T30_MODEM_V27TER, 4800, false, 48, "V.27ter 4800"},
      {T30_MODEM_V29, 7200, false, 72, "V.29 7200"},       {T30_MODEM_V29, 9600, true, 96, "V.29 9600"},
      {T30_MODEM_V17, 7200, false, 73, "V.17 7200"},       {T30_MODEM_V17, 7200, true, 74, "V.17 7200"},
      {T30_MODEM_V17, 9600, false, 97, "V.17 9600"},       {T30_MODEM_V17, 12000, true, 122, "V.17 12000"},
      {T30_MODEM_V17, 14400, false, 145, "V.17 14400"},    {T30_MODEM_V17, 14400, true, 146, "V.17 14400"},
      {T30_MODEM_V29, 14400, false, -1, ""},               {T30_MODEM_V21, 300, false, -1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModulationCode(c.modem, c.bit_rate, c.short_train), c.code) << c.bit_rate;
    EXPECT_EQ(ModulationName(c.code), c.name) << c.code;
  }
}

// The separator may be "=" or ":", with or without blanks around it, while blanks inside the
// number are kept. "NMBRX=1" shows that the tag must match in full.
TEST(CallerId, NumberLines) {
  struct Case {
    const char* line;
    bool is_caller_id;
    const char* number;
  } cases[] = {
      {"NMBR = 5551234", true, "5551234"}, {"NMBR=+1 555 0100", true, "+1 555 0100"},
      {"NMBR: 42", true, "42"},            {"NAME = Someone", false, ""},
      {"RING", false, ""},                 {"NMBRX=1", false, ""},
  };
  for (const Case& c : cases) {
    std::string number;
    EXPECT_EQ(ParseCallerId(c.line, &number), c.is_caller_id) << c.line;
    if (c.is_caller_id) {
      EXPECT_EQ(number, c.number) << c.line;
    }
  }
}

// Blanks, brackets, hyphens and the plus sign are dropped from the number, while * and # stay
// because they can be dialled. The prefix goes in front unchanged, so it is checked separately: a
// ";" would return the modem to command mode after dialling, and a carriage return would end the
// command early.
TEST(Dialling, DialStringsAndPrefixes) {
  EXPECT_EQ(DialString("", "+1 (555) 010-0"), "15550100");
  EXPECT_EQ(DialString("9,", "555 0100"), "9,5550100");
  EXPECT_EQ(DialString("T", "*67#123"), "T*67#123");
  for (const char* good : {"", "9,", "0W", "T9,,", "*70", "P", "!@"}) EXPECT_TRUE(ValidDialPrefix(good)) << good;
  for (const char* bad : {"9;", "ATH", "9 ", "\r", "+"}) EXPECT_FALSE(ValidDialPrefix(bad)) << bad;
}

}  // namespace
}  // namespace tormalin::faxd::modem
