// Whether a fax being received can be filed, asked before the caller is
// told that its last page arrived (our MCF to its EOP): a caller so told
// takes the fax as delivered, so the confirmation goes only to a fax that
// can be kept. The modem and SIP lines ask it through
// faxd/inbox/inbox_filing.h (ReceivedFaxFileable), which asks it again as it
// files; a false answer at the confirmation withholds it and ends the call.
#pragma once

#include <string>

namespace tormalin::faxd {

// True when `partial` holds at least one readable page, `folder` is a
// folder on the partial's file system (the filing is one rename), and,
// unless `description` is "", the fax's description `description` can be
// created there (the filing writes it whole once the call has ended).
// Otherwise false with *why.
bool CanFileReceived(const std::string& partial, const std::string& folder, const std::string& description,
                     std::string* why);

}  // namespace tormalin::faxd
