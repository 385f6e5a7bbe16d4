// What both ends of a T.30 line offer: SpanDSP's fax terminal with ECM,
// T.4 1D/2D and T.6 coding, V.17, V.29 and V.27ter, the usual page sizes,
// and the fine resolutions unless told otherwise.
#pragma once

#include <string>

struct fax_state_s;

namespace tormalin::t30 {

// calling: the sender's mode (else the answering machine's); ident: the
// station identifier it presents. Null when SpanDSP could not set it up.
fax_state_s* terminal_open(bool calling, const std::string& ident, bool fine);

}  // namespace tormalin::t30
