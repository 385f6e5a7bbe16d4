#!/usr/bin/env bash
# Fax bursts and the hostile document (bench/host/fax_burst.py) on this tree
# and on a peer build of another revision, side by side in one run.
#
# Usage: bench/host/faxes.sh [--build DIR] [--no-build] [--rounds N] [--faxes N]
#                            [--only burst|hostile] [PEER-REVISION]
#
#   --build DIR      this tree's build folder (default: build/, preset default)
#   --no-build       take the programs in the build folder as they are
#   --rounds N       burst rounds per build, interleaved A B B A ... (default 6)
#   --faxes N        requests in one burst (default 200)
#   --only WHAT      run only the burst or only the hostile scenario
#   PEER-REVISION    the revision to compare with (default e4d35c2: the fax
#                    service rendering on each connection's thread)
#
# The peer is checked out in a temporary git worktree under /tmp, built with
# the same CMake preset (this tree's CMakePresets.json, bench/peer_build.sh),
# and removed afterwards. JOBS sets the build's parallelism (default 8).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build"
rounds=6
faxes=200
which=(burst hostile)
peer=e4d35c2
build_tree=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --no-build) build_tree=0; shift ;;
    --rounds) rounds="$2"; shift 2 ;;
    --faxes) faxes="$2"; shift 2 ;;
    --only) which=("$2"); shift 2 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "faxes.sh: unknown option $1" >&2; exit 2 ;;
    *) peer="$1"; shift ;;
  esac
done
jobs="${JOBS:-8}"
targets=(tormalin-host tormalin tormalin-faxd)

program=faxes.sh
# shellcheck source=bench/peer_build.sh
. "$root/bench/peer_build.sh"
peer_build_init "$peer"
peer_build_both

echo "== running"
python3 "$root/bench/host/fax_burst.py" --rounds "$rounds" --faxes "$faxes" \
  --build "$peer_label=$peer_tree/build/bin" --build "$tree_label=$build/bin" "${which[@]}"
