// Fuzzes the UDPTL receiver and the T.38 SDP attributes with what the
// network may send.
//
// The first input byte picks the mode:
//  - even: the rest is a stream of datagrams, each a length octet and that
//    many bytes, fed in turn to one receiver. Every IFP packet handed on
//    must lie inside its datagram and be non-empty, and what decodes must
//    decode the same again.
//  - odd: the rest is SDP attribute lines ("NAME:VALUE" or "NAME"), applied
//    in turn; whatever they say, the parameters stay in their ranges.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "faxd/sip/udptl.h"

namespace {

using namespace tormalin::faxd::sip;

struct Current {
  const std::uint8_t* begin = nullptr;
  std::size_t length = 0;
};

void Check(void* user, const std::uint8_t* ifp, std::size_t length, std::uint16_t) {
  auto* d = static_cast<Current*>(user);
  if (length == 0 || ifp < d->begin || ifp + length > d->begin + d->length) std::abort();
}

void Datagrams(const std::uint8_t* data, std::size_t size) {
  Current current;
  udptl_state_t* s = udptl_init(UdptlSettings{}, &Check, &current);
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t n = data[pos++];
    if (n > size - pos) n = size - pos;
    // Each datagram in a buffer of its own, so a read past it is caught.
    std::vector<std::uint8_t> datagram(data + pos, data + pos + n);
    current = {datagram.data(), datagram.size()};
    UdptlPacket a, b;
    bool ok = udptl_decode(datagram.data(), datagram.size(), &a);
    if (ok != udptl_decode(datagram.data(), datagram.size(), &b) || (ok && a.secondaries.size() != b.secondaries.size()))
      std::abort();
    int delivered = udptl_rx_packet(s, datagram.data(), datagram.size());
    if ((delivered < 0) == ok) std::abort();
    pos += n;
  }
  const UdptlStats& st = udptl_stats(s);
  if (st.recovered > st.delivered) std::abort();
  udptl_release(s);
}

void Attributes(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  T38Parameters p;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    t38_sdp_apply(&p, name.c_str(), value.c_str());
    pos = end + 1;
  }
  if (p.max_datagram < 64 || p.max_bit_rate < 300 || p.max_buffer < 1) std::abort();
  T38Parameters answer = t38_answer(T38Parameters{}, p);
  if (answer.max_datagram > 400 || answer.max_bit_rate > 14400) std::abort();
  (void)t38_sdp_attributes(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) Datagrams(data + 1, size - 1);
  else Attributes(data + 1, size - 1);
  return 0;
}
