// The virtual phone network: what the far end of each number does.
//
// The network file holds one rule a line, first match wins; "#" starts a
// comment. A rule is a pattern and a behaviour:
//
//   5550100   answer
//   5550101   busy
//   5550103   hangup-after 1
//   555*      no-answer
//   *         answer
//
// A pattern is an exact number or a prefix ending in "*". Numbers and
// patterns are compared by their dialled characters only (digits and "+"):
// "555-0100" and "(555) 0100" both match 5550100. Behaviours: answer, busy,
// no-answer, hangup-after N (the far end hangs up after page N), not-fax
// (answered, but by no fax machine), refuse (a fax machine that will not
// receive), no-dial-tone (a dead line), standard-only (a machine that takes
// standard resolution only), not-in-service, outage (the network cannot
// take the call now, as a SIP trunk out of reach: worth a retry),
// drops-with-ecm (a fax machine with which the call drops in page 1 unless
// ECM is off), trains-at-most BITRATE (a fax machine on a line where
// training above BITRATE fails: 2400, 4800, 7200, 9600, 12000 or 14400).
// The last two are the far ends a fallback on retry carries (CallFallback,
// faxd/line/line_call.h). With a file, a number no rule matches is not in service;
// without one, every valid number answers.
// faxd/demo.net is the network ./scripts/run.sh starts with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tormalin::faxd {

enum class Behaviour {
  Answer,
  Busy,
  NoAnswer,
  HangupAfter,
  NotFax,
  Refuse,
  NoDialTone,
  StandardOnly,
  NotInService,
  Outage,
  DropsWithEcm,
  TrainsAtMost,
};

struct FarEnd {
  Behaviour behaviour = Behaviour::Answer;
  unsigned hangup_after = 0;    // pages, for HangupAfter
  unsigned trains_at_most = 0;  // bit/s, for TrainsAtMost
};

const char* BehaviourName(Behaviour behaviour);

class Network {
 public:
  // Every number answers.
  Network() = default;
  // False with `*error` naming the file and line at fault.
  bool Load(const std::string& path, std::string* error);
  FarEnd Lookup(std::string_view number) const;

 private:
  struct Rule {
    std::string pattern;  // dialled characters; a prefix when `prefix`
    bool prefix = false;
    FarEnd far_end;
  };
  bool loaded_ = false;
  std::vector<Rule> rules_;
};

}  // namespace tormalin::faxd
