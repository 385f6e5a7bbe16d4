// The byte-level rules of the Class 1 conversation (EIA/TIA-578, ITU-T
// T.31) that need no device: DLE framing of data, result codes, the
// modulation codes of +FTM/+FRM and their lists, caller ID lines, dial
// strings, and the bit order of image and HDLC bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tormalin::faxd::modem {

inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kSub = 0x1A;  // DLE SUB from the modem stands for two DLEs
inline constexpr std::uint8_t kDc1 = 0x11;  // XON
inline constexpr std::uint8_t kDc3 = 0x13;  // XOFF

// Data to the modem: every DLE doubled. The caller ends a block with DLE ETX.
void DleStuff(const std::uint8_t* data, std::size_t len, std::vector<std::uint8_t>* out);

// Data from the modem, fed as it arrives (a DLE pair may straddle two
// reads): DLE DLE and DLE SUB give the data they stand for, DLE ETX ends the
// block, any other DLE pair is dropped.
struct DleUnstuffer {
  bool after_dle = false;
  // Appends the data to *out and returns how many input bytes it used: all
  // of them, or up to and including the DLE ETX, which sets *ended.
  std::size_t Feed(const std::uint8_t* in, std::size_t len, std::vector<std::uint8_t>* out, bool* ended);
};

// A Class 1 modem sends each byte least significant bit first, and so does
// SpanDSP's T.4 coder (t30_non_ecm_get_chunk / put_chunk): page data
// passes as it is. SpanDSP's HDLC coder works most significant bit first
// (hdlc_tx_get_byte / hdlc_rx_put): ECM data sent or received as a bit
// stream with +FTM / +FRM is reversed byte by byte on its way.
std::uint8_t ReverseBits(std::uint8_t byte);
void ReverseBits(std::uint8_t* data, std::size_t len);

// What one line from the modem says.
enum class Reply {
  Info,        // anything else: an echo, a list, caller ID, a blank line
  Ok,
  Connect,     // CONNECT, with or without a speed after it
  Ring,
  NoCarrier,
  Error,
  NoDialTone,  // NO DIALTONE or NO DIAL TONE
  Busy,
  NoAnswer,
  FcError,     // +FCERROR: +FRM heard a different modulation (V.21)
  FrhV21,      // +FRH:3: an adaptive receive switched to V.21 (CONNECT follows)
  Refused,     // DELAYED, BLACKLISTED, NO LINE: the modem will not dial
};

// Leading and trailing white space is ignored; case matters as modems send
// upper case only.
Reply ParseReply(std::string_view line);
// True for the replies that end a command.
bool IsFinal(Reply reply);
const char* ReplyName(Reply reply);

// The numbers of a Class 1 list, as "AT+FTM=?" answers: "24,48,72,96",
// "(3,24,48)", "+FTM: 24,48". Ranges "a-b" give every number between.
std::vector<int> ParseCodeList(std::string_view text);

// The +FTM/+FRM code of a SpanDSP T.30 modem choice (T30_MODEM_V17,
// T30_MODEM_V29, T30_MODEM_V27TER with their bit rate; V.17 has separate
// codes for long and short training). -1 when there is none.
int ModulationCode(int t30_modem, int bit_rate, bool short_train);
// "V.17 14400", "V.29 9600", "V.27ter 4800"; "" for an unknown code.
std::string ModulationName(int code);
// The T30_SUPPORT_V17 / _V29 / _V27TER mask of the image modulations in a
// code list. A family counts when all its codes that T.30 may pick are
// listed.
int SupportedModems(const std::vector<int>& codes);

// The caller's number from a caller ID line ("NMBR = 5551234",
// "NMBR=5551234"); false for any other line.
bool ParseCallerId(std::string_view line, std::string* number);

// What follows ATD: the prefix as given (it may hold dial modifiers such as
// ",", "W", "T", "P") and the number's dial string without its "+"
// (faxwire/fax_number.h).
std::string DialString(std::string_view prefix, std::string_view number);
// True when a dial prefix holds only characters a modem dials with:
// digits, * # , W w T t P p ! @ (no ";", which would end the call
// in command state).
bool ValidDialPrefix(std::string_view prefix);

}  // namespace tormalin::faxd::modem
