// The text form of a far end (virtual_modem.h: ParseFarEnd).
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/modem/virtual_modem.h"

namespace tormalin::vmodem {

namespace {

// Pairs a kind with its spelling. The table is read both ways, by FarEndKindName and ParseFarEnd,
// so a new kind needs an entry here to be parsed and named.
struct KindName {
  FarEndKind kind;
  const char* name;
};
constexpr KindName kKinds[] = {
    {FarEndKind::FaxReceive, "fax-receive"}, {FarEndKind::FaxSend, "fax-send"}, {FarEndKind::Busy, "busy"},
    {FarEndKind::NoAnswer, "no-answer"},     {FarEndKind::NoDialTone, "no-dialtone"}, {FarEndKind::Voice, "voice"},
    {FarEndKind::Peer, "peer"},
};

// The whole text must be a number from 0 to 3600: "1.5" passes, while "", "5s" and "-1" are
// refused. On failure *out keeps its value, so a default survives.
bool ParseSeconds(const std::string& value, double* out) {
  char* end = nullptr;
  double v = std::strtod(value.c_str(), &end);
  if (value.empty() || *end || v < 0 || v > 3600) return false;
  *out = v;
  return true;
}

}  // namespace

const char* FarEndKindName(FarEndKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.name;
  return "unknown";
}

// Drops everything but digits, '+', '*' and '#', so "T555-1000" and "555 1000" both become
// "5551000". Text with none of them gives an empty string.
std::string DialledDigits(const std::string& dial_string) {
  std::string digits;
  for (char c : dial_string)
    if ((c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#') digits.push_back(c);
  return digits;
}

// The result is built in a local FarEnd and copied out only at the end, so on failure *far_end is
// unchanged and *error holds the reason.
bool ParseFarEnd(const std::string& text, FarEnd* far_end, std::string* error) {
  std::vector<std::string> parts;
  // Splits at every comma and always gives at least one part, so parts[0] exists. There is no
  // escape: a file name or station with a comma cannot be written.
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string head = parts[0], arg;
  // Only the first ':' divides, so "fax-send:a:b" names the document "a:b".
  if (std::size_t colon = head.find(':'); colon != std::string::npos) {
    arg = head.substr(colon + 1);
    head.resize(colon);
  }
  FarEnd f;
  bool known = false;
  for (const auto& k : kKinds)
    if (head == k.name) {
      f.kind = k.kind;
      known = true;
    }
  if (!known) {
    *error = "'" + text + "': unknown far end '" + head +
             "' (fax-receive, fax-send:FILE, busy, no-answer, no-dialtone, voice, peer)";
    return false;
  }
  if (f.kind == FarEndKind::FaxSend) {
    if (arg.empty()) {
      *error = "'" + text + "': fax-send needs the document, as fax-send:FILE";
      return false;
    }
    f.document = arg;
  } else if (f.kind == FarEndKind::Voice) {
    // Plain "voice" and "voice:silence" mean the same; speech then keeps its default.
    if (arg == "speech") {
      f.speech = true;
    } else if (!arg.empty() && arg != "silence") {
      *error = "'" + text + "': voice is voice:silence or voice:speech";
      return false;
    }
  } else if (!arg.empty()) {
    *error = "'" + text + "': " + head + " takes no ':' argument";
    return false;
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // The first '=' divides, so a value may contain more of them. Without any, the key is the
    // whole part and ok starts false, which leads to the "not a setting" branch.
    std::size_t eq = parts[i].find('=');
    std::string key = parts[i].substr(0, eq), value = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
    bool fax = f.kind == FarEndKind::FaxReceive || f.kind == FarEndKind::FaxSend;
    bool ok = eq != std::string::npos;
    // Each setting is matched together with the kinds that accept it. "busy,station=X" therefore
    // fails as not a setting of busy, while a matched key with a bad value is reported after the
    // chain.
    if (ok && key == "answer-after" && (f.kind == FarEndKind::FaxReceive || f.kind == FarEndKind::Voice)) {
      ok = ParseSeconds(value, &f.answer_after);
    } else if (ok && key == "after" &&
               (f.kind == FarEndKind::Busy || f.kind == FarEndKind::NoAnswer || f.kind == FarEndKind::NoDialTone)) {
      ok = ParseSeconds(value, &f.after);
    } else if (ok && key == "drop-after" && fax) {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      // A whole number from 0 to 999. 0 is valid and cuts the line in the first page. f is
      // assigned even when ok is false, which does no harm as f is then dropped.
      ok = !value.empty() && !*end && n >= 0 && n < 1000;
      f.drop_after_pages = static_cast<int>(n);
    } else if (ok && key == "station" && fax) {
      // An identifier longer than 20 characters is refused here rather than cut short later.
      ok = value.size() <= 20;
      f.station_id = value;
    } else if (ok && key == "caller" && (f.kind == FarEndKind::FaxSend || f.kind == FarEndKind::Voice)) {
      f.caller = value;
    } else {
      *error = "'" + text + "': '" + parts[i] + "' is not a setting of " + head;
      return false;
    }
    if (!ok) {
      *error = "'" + text + "': bad value in '" + parts[i] + "'";
      return false;
    }
  }
  *far_end = f;
  return true;
}

}  // namespace tormalin::vmodem
