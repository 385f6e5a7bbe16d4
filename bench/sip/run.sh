#!/usr/bin/env bash
# The SIP line's benchmark, one command: CALLS simultaneous faxes of the
# line test document (two dense A4 pages, some 90 s a call) at real time
# between two SIP agents on loopback, once as T.38 and once as G.711, each
# line on its own threads as in the service. The calls start all at once,
# or evenly over RAMP seconds when RAMP is set.
#
#   [RAMP=SECONDS] bench/sip/run.sh [BUILD_DIR, default build] [CALLS..., default 100]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
shift || true
counts=("${@:-100}")
cmake --build "$build" --target sip_calls >/dev/null
doc=$here/tests/fixtures/documents/dense-text.tif
ulimit -n 65536 2>/dev/null || true
for n in "${counts[@]}"; do
  for mode in t38 g711; do
    "$build/bin/sip_calls" --ramp "${RAMP:-0}" "$n" "$mode" "$doc" || true
  done
done
