// Every kind of line the service has. --line finds a kind here by its name;
// a kind joins with its entry, defined in its own file, on a line of the
// table below.
#include "faxd/line.h"
#include "faxd/modem/modem.h"
#include "faxd/scripted_line.h"
#include "faxd/sip/sip.h"
#include "faxd/t30/service_line.h"

namespace tormalin::faxd {

namespace {

const LineKindOps* const kKinds[] = {
    &kT30Line,
    &kScriptedLine,
    &kModemLine,
    &kSipLine,
};

}  // namespace

const LineKind LineKind::T30{&kT30Line};
const LineKind LineKind::Scripted{&kScriptedLine};

const LineKindOps* line_kind_find(std::string_view name) {
  for (const LineKindOps* kind : kKinds)
    if (name == kind->name) return kind;
  return nullptr;
}

}  // namespace tormalin::faxd
