// Every kind of line the service has. --line finds a kind here by its name;
// a kind joins with its folder, which defines its entry, and a row of the
// table below (its header and its entry).
#include "faxd/line/line.h"

#include "faxd/modem/modem.h"
#include "faxd/scripted/scripted_line.h"
#include "faxd/sip/sip.h"
#include "faxd/t30/service_line.h"

namespace tormalin::faxd {

namespace {

constinit const LineKindOps* const kKinds[] = {
    &kT30Line,
    &kScriptedLine,
    &kModemLine,
    &kSipLine,
};

}  // namespace

const LineKind LineKind::T30{&kT30Line};

const LineKindOps* line_kind_find(std::string_view name) {
  for (const LineKindOps* kind : kKinds)
    if (name == kind->name) return kind;
  return nullptr;
}

std::span<const LineKindOps* const> line_kinds() { return kKinds; }

}  // namespace tormalin::faxd
