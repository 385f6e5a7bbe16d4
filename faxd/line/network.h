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

// What a behaviour's word takes after it.
enum class BehaviourArgument {
  None,
  Pages,    // hangup-after N
  BitRate,  // trains-at-most BITRATE
};

// The network file's behaviours: each one's word and argument, and what the
// far end does. The parser reads the words from here alone, and the host's
// site lists the file's numbers by this enum (host/site_info.h), so a
// behaviour is added by a row here.
struct BehaviourRow {
  Behaviour behaviour;
  const char* word;
  BehaviourArgument argument;
  const char* far_end;
};

inline constexpr BehaviourRow kBehaviourRows[] = {
    {Behaviour::Answer, "answer", BehaviourArgument::None, "a fax machine that receives every page"},
    {Behaviour::Busy, "busy", BehaviourArgument::None, "the busy tone"},
    {Behaviour::NoAnswer, "no-answer", BehaviourArgument::None, "rings until the ring time-out"},
    {Behaviour::HangupAfter, "hangup-after", BehaviourArgument::Pages, "hangs up after page N"},
    {Behaviour::NotFax, "not-fax", BehaviourArgument::None, "answered, but by no fax machine"},
    {Behaviour::Refuse, "refuse", BehaviourArgument::None, "a fax machine that will not receive"},
    {Behaviour::NoDialTone, "no-dial-tone", BehaviourArgument::None, "a dead line"},
    {Behaviour::StandardOnly, "standard-only", BehaviourArgument::None,
     "a fax machine that takes standard resolution only"},
    {Behaviour::NotInService, "not-in-service", BehaviourArgument::None, "no such number"},
    {Behaviour::Outage, "outage", BehaviourArgument::None, "the network cannot take the call now"},
    {Behaviour::DropsWithEcm, "drops-with-ecm", BehaviourArgument::None,
     "a fax machine with which the call drops in page 1 unless ECM is off"},
    {Behaviour::TrainsAtMost, "trains-at-most", BehaviourArgument::BitRate,
     "a fax machine on a line where training above BITRATE fails"},
};

// The row of `behaviour`; every behaviour has one (a test holds it).
const BehaviourRow& BehaviourRowOf(Behaviour behaviour);

struct FarEnd {
  Behaviour behaviour = Behaviour::Answer;
  unsigned hangup_after = 0;    // pages, for HangupAfter
  unsigned trains_at_most = 0;  // bit/s, for TrainsAtMost
};

const char* BehaviourName(Behaviour behaviour);

// One rule of a network file, in the file's order.
struct NetworkRule {
  std::string written;  // the pattern as the file writes it ("555-0100", "555*")
  std::string pattern;  // dialled characters; a prefix when `prefix`
  bool prefix = false;
  FarEnd far_end;
};

class Network {
 public:
  // Every number answers.
  Network() = default;
  // False with `*error` naming the file and line at fault.
  bool Load(const std::string& path, std::string* error);
  FarEnd Lookup(std::string_view number) const;
  // The loaded file's rules; none without a file.
  const std::vector<NetworkRule>& Rules() const { return rules_; }

 private:
  using Rule = NetworkRule;
  bool loaded_ = false;
  std::vector<Rule> rules_;
};

}  // namespace tormalin::faxd
