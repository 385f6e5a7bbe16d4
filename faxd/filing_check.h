// Whether a fax being received can be filed, asked before the caller is
// told that its last page arrived (our MCF to its EOP): a caller so told
// takes the fax as delivered, so the confirmation goes only to a fax that
// can be kept. The modem and SIP lines ask it; a false answer withholds
// the confirmation and ends the call.
#pragma once

#include <string>

namespace tormalin::t30 {

// True when `partial` holds at least one readable page, `folder` is a
// folder on the partial's file system (the filing is one rename), and the
// fax's description `description` can be created there (the filing's first
// step; the line writes it whole once the call has ended). Otherwise false
// with *why.
bool received_fax_fileable(const std::string& partial, const std::string& folder, const std::string& description,
                           std::string* why);

}  // namespace tormalin::t30
