// Who holds the UDP ports of a range: what the log names when the media
// ports (--rtp-ports) run out, since another local user can bind them
// first. Read from /proc/net/udp and /proc/net/udp6 (port, owner's uid,
// socket inode) and /proc/<pid>/fd (which process has that socket open: a
// process of another user is visible to root only).
#pragma once

#include <cstddef>
#include <string>

namespace tormalin::faxd::sip {

// The even ports of [low, high] bound on `host` (a numeric address) or on
// the wildcard address, in words, at most `most` of them: "port 20000 by
// pid 4242 (nc) of uid 1000, port 20002 by uid 1001 (its process not
// visible)", then "and N more" when there are more. "" when /proc shows
// none.
std::string udp_port_holders(const std::string& host, unsigned low, unsigned high, std::size_t most);

}  // namespace tormalin::faxd::sip
