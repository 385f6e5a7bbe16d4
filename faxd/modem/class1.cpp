/*
 * Translates between what a Class 1 modem sends and expects and the values the service works with.
 * Data for the modem goes through DleStuff and data from it through DleUnstuffer::Feed, whose
 * after_dle flag is the only state kept between calls. ParseReply names a result line and IsFinal
 * then tells whether the command is over. Answers to list commands pass through ParseCodeList,
 * whose sorted output SupportedModems relies on, while one table links the modulation codes to
 * SpanDSP's modem constants and to their names.
 */
#include "faxd/modem/class1.h"
#include "faxwire/fax_number.h"

#include <spandsp.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tormalin::faxd::modem {

namespace {

// The result points into the caller's text and lives no longer than it. The casts matter because
// std::isspace is undefined for negative char values.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Bit n of the index becomes bit 7 - n of the entry: 0x01 gives 0x80, and 0x06 gives 0x40 | 0x20 =
// 0x60.
constexpr std::array<std::uint8_t, 256> MakeReverseTable() {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (i & (1 << bit)) r |= 0x80 >> bit;
    table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(r);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kReverse = MakeReverseTable();

struct Modulation {
  int code;
  int t30_modem;
  int bit_rate;
  bool short_train;  // V.17 only: the other modulations have one training
  const char* name;
};

// V.17 has two codes for each rate, long training and then short, under one name: 145 and 146 are
// both "V.17 14400".
constexpr Modulation kModulations[] = {
    {24, T30_MODEM_V27TER, 2400, false, "V.27ter 2400"},
    {48, T30_MODEM_V27TER, 4800, false, "V.27ter 4800"},
    {72, T30_MODEM_V29, 7200, false, "V.29 7200"},
    {96, T30_MODEM_V29, 9600, false, "V.29 9600"},
    {73, T30_MODEM_V17, 7200, false, "V.17 7200"},
    {74, T30_MODEM_V17, 7200, true, "V.17 7200"},
    {97, T30_MODEM_V17, 9600, false, "V.17 9600"},
    {98, T30_MODEM_V17, 9600, true, "V.17 9600"},
    {121, T30_MODEM_V17, 12000, false, "V.17 12000"},
    {122, T30_MODEM_V17, 12000, true, "V.17 12000"},
    {145, T30_MODEM_V17, 14400, false, "V.17 14400"},
    {146, T30_MODEM_V17, 14400, true, "V.17 14400"},
};

}  // namespace

void DleStuff(const std::uint8_t* data, std::size_t len, std::vector<std::uint8_t>* out) {
  // An estimate that avoids most regrowth: 640 bytes reserve 640 + 10 + 2. Data with more DLEs
  // still fits, as push_back grows the vector.
  out->reserve(out->size() + len + len / 64 + 2);
  for (std::size_t i = 0; i < len; ++i) {
    if (data[i] == kDle) out->push_back(kDle);
    out->push_back(data[i]);
  }
}

// The bytes 41 10 10 42 10 03 4F append 41 10 42, set *ended and return 6. The 4F is left for the
// caller, since what follows DLE ETX is no longer block data.
std::size_t DleUnstuffer::Feed(const std::uint8_t* in, std::size_t len, std::vector<std::uint8_t>* out,
                               bool* ended) {
  *ended = false;
  for (std::size_t i = 0; i < len; ++i) {
    std::uint8_t byte = in[i];
    if (!after_dle) {
      if (byte == kDle) after_dle = true;
      else out->push_back(byte);
      continue;
    }
    // Cleared before the ETX test, so the same record is ready for the next block.
    after_dle = false;
    if (byte == kEtx) {
      *ended = true;
      return i + 1;
    }
    if (byte == kDle) {
      out->push_back(kDle);
    } else if (byte == kSub) {
      out->push_back(kDle);
      out->push_back(kDle);
    }
  }
  return len;
}

std::uint8_t ReverseBits(std::uint8_t byte) { return kReverse[byte]; }

void ReverseBits(std::uint8_t* data, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) data[i] = kReverse[data[i]];
}

Reply ParseReply(std::string_view line) {
  line = Trim(line);
  if (line == "OK") return Reply::Ok;
  // The space in the prefix lets "CONNECT 9600" through while "CONNECTED" stays Info.
  if (line == "CONNECT" || line.starts_with("CONNECT ")) return Reply::Connect;
  if (line == "RING") return Reply::Ring;
  if (line == "NO CARRIER") return Reply::NoCarrier;
  if (line == "ERROR") return Reply::Error;
  if (line == "NO DIALTONE" || line == "NO DIAL TONE") return Reply::NoDialTone;
  if (line == "BUSY") return Reply::Busy;
  if (line == "NO ANSWER") return Reply::NoAnswer;
  if (line == "+FCERROR") return Reply::FcError;
  if (line == "+FRH:3" || line == "+FRH: 3") return Reply::FrhV21;
  if (line == "DELAYED" || line.starts_with("DELAYED ") || line == "BLACKLISTED" || line == "NO LINE")
    return Reply::Refused;
  return Reply::Info;
}

bool IsFinal(Reply reply) {
  switch (reply) {
    case Reply::Info:
    case Reply::Ring:
    case Reply::FrhV21:
      return false;
    // A value added to Reply ends a command unless it is listed above.
    default:
      return true;
  }
}

const char* ReplyName(Reply reply) {
  switch (reply) {
    case Reply::Info: return "a line of information";
    case Reply::Ok: return "OK";
    case Reply::Connect: return "CONNECT";
    case Reply::Ring: return "RING";
    case Reply::NoCarrier: return "NO CARRIER";
    case Reply::Error: return "ERROR";
    case Reply::NoDialTone: return "NO DIALTONE";
    case Reply::Busy: return "BUSY";
    case Reply::NoAnswer: return "NO ANSWER";
    case Reply::FcError: return "+FCERROR";
    case Reply::FrhV21: return "+FRH:3";
    case Reply::Refused: return "a refusal to dial";
  }
  return "?";
}

std::vector<int> ParseCodeList(std::string_view text) {
  text = Trim(text);
  // Drops a leading name such as "+FTM:", so that only what follows the colon is searched for
  // numbers.
  if (text.starts_with("+F")) {
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) text.remove_prefix(colon + 1);
  }
  std::vector<int> codes;
  std::size_t i = 0;
  // Reads digits at i and moves past them; with no digit there it returns false and leaves i
  // alone, so the main loop has to skip the character.
  auto number = [&](int* out) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    int value = 0;
    // The limit keeps value from overflowing: 12345678 is read as 123456, and the remaining 78
    // becomes a number of its own.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value < 100000)
      value = value * 10 + (text[i++] - '0');
    *out = value;
    return true;
  };
  while (i < text.size()) {
    int first = 0;
    if (!number(&first)) {
      ++i;
      continue;
    }
    int last = first;
    if (i < text.size() && text[i] == '-') {
      ++i;
      // "96-98" gives 96, 97 and 98. A range that lacks its end, runs backwards or spans more than
      // 1000 gives only its first number: "48-24" yields 48, and the 24 is dropped.
      if (!number(&last) || last < first || last - first > 1000) last = first;
    }
    for (int code = first; code <= last; ++code) codes.push_back(code);
  }
  // SupportedModems searches this list by bisection, which needs it sorted.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

// short_train decides only for V.17: V.29 at 9600 is 96 either way.
int ModulationCode(int t30_modem, int bit_rate, bool short_train) {
  for (const Modulation& m : kModulations)
    if (m.t30_modem == t30_modem && m.bit_rate == bit_rate && (t30_modem != T30_MODEM_V17 || m.short_train == short_train))
      return m.code;
  return -1;
}

std::string ModulationName(int code) {
  for (const Modulation& m : kModulations)
    if (m.code == code) return m.name;
  return "";
}

// codes must be sorted, as ParseCodeList returns them. The list 24, 48, 72, 96 gives V.29 and
// V.27ter; a list that lacks only 146 loses V.17 altogether.
int SupportedModems(const std::vector<int>& codes) {
  auto all = [&](std::initializer_list<int> wanted) {
    for (int code : wanted)
      if (!std::binary_search(codes.begin(), codes.end(), code)) return false;
    return true;
  };
  int mask = 0;
  if (all({73, 74, 97, 98, 121, 122, 145, 146})) mask |= T30_SUPPORT_V17;
  if (all({72, 96})) mask |= T30_SUPPORT_V29;
  if (all({24, 48})) mask |= T30_SUPPORT_V27TER;
  return mask;
}

// A line with nothing after the sign, "NMBR=", still returns true, with an empty number. On false
// *number is untouched.
bool ParseCallerId(std::string_view line, std::string* number) {
  line = Trim(line);
  if (!line.starts_with("NMBR")) return false;
  line.remove_prefix(4);
  line = Trim(line);
  if (line.empty() || (line.front() != '=' && line.front() != ':')) return false;
  line.remove_prefix(1);
  *number = std::string(Trim(line));
  return true;
}

std::string DialString(std::string_view prefix, std::string_view number) {
  return std::string(prefix) + faxwire::FaxNumberDialString(number, faxwire::PlusSign::Dropped);
}

// An empty prefix is valid.
bool ValidDialPrefix(std::string_view prefix) {
  for (char c : prefix)
    if (!((c >= '0' && c <= '9') || std::string_view("*#,WwTtPp!@").find(c) != std::string_view::npos))
      return false;
  return true;
}

}  // namespace tormalin::faxd::modem
