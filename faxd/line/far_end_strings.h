// What a far end says of itself, as the service keeps it: the calling or
// called fax machine's identifier (T.30 TSI, CSI, as SpanDSP hands them:
// up to 20 bytes of anything), a SIP From's user part, the phrase of a SIP
// answer, a realm, a modem's caller ID line. Such a string goes into file
// names, the service log, the accounting and job logs, the received fax's
// description and the inbox's index; a far end may send hundreds of
// characters, line breaks, control characters, path separators or bytes
// that are not text. So each is bounded and made plain once, where it
// enters the service: printable ASCII is kept, anything else (control
// characters, DEL, bytes above 0x7F, '/' and '\') becomes '?', and at most
// `most` characters are kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tormalin::faxd {

// T.30's identifiers are 20 characters.
inline constexpr std::size_t kFarEndIdentMax = 20;
// Any other string a far end sends (a SIP phrase, a realm).
inline constexpr std::size_t kFarEndTextMax = 64;

inline std::string FarEndText(std::string_view text, std::size_t most = kFarEndTextMax) {
  std::string plain;
  for (char c : text) {
    if (plain.size() >= most) break;
    const auto u = static_cast<unsigned char>(c);
    plain += u >= 0x20 && u < 0x7F && c != '/' && c != '\\' ? c : '?';
  }
  return plain;
}

}  // namespace tormalin::faxd
