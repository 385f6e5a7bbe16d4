#!/usr/bin/env bash
# The fax service's benchmarks (bench/README.md) on this tree and on a peer
# build of another revision, side by side in one run, in interleaved rounds
# (bench/compare.py): bench_faxd's line and rendering figures, the fax
# bursts and the looping document, the SIP calls at 100 and 200 on T.38
# and G.711, the host's upload and its memory under 100 uploads. Prints a
# table of both and the machine's load.
#
# Usage: bench/compare.sh [--build DIR] [--no-build] [--peer-dir DIR] [--build-only]
#                         [COMPARE-OPTION...] PEER-REVISION
#
#   --build DIR      this tree's build folder (default: build/, preset default)
#   --no-build       take the programs in the build folder as they are
#   --peer-dir DIR   check the peer out and build it in DIR and keep both
#                    there (a later run with the same DIR and revision
#                    builds nothing); by default a temporary folder, removed
#                    afterwards
#   --build-only     build both and stop
#   COMPARE-OPTION   passed to bench/compare.py (bench/compare.py --help):
#                    --rounds N, --sip-calls "100 200", --only NAME, ...
#   PEER-REVISION    the revision to compare with
#
# Both build with this tree's CMake preset default (so with the same flags)
# through ccache when it is installed; JOBS sets the builds' parallelism
# (default 4).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
build_tree=1
build_only=0
peer=""
peer_dir=""
compare_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --no-build) build_tree=0; shift ;;
    --peer-dir) peer_dir=$(realpath -m "$2"); shift 2 ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --rounds|--sip-calls|--only|--skip|--faxd-lines|--render-timeout) compare_args+=("$1" "$2"); shift 2 ;;
    -*) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
    *) [ -z "$peer" ] || { echo "compare.sh: one peer revision, not $peer and $1" >&2; exit 2; }
       peer="$1"; shift ;;
  esac
done
[ -n "$peer" ] || { echo "compare.sh: the peer revision is missing (--help)" >&2; exit 2; }
jobs="${JOBS:-4}"
targets=(tormalin-host tormalin tormalin-faxd tormalin-gs-starter bench_faxd sip_calls bench_raw_copy)

program=compare.sh
# shellcheck source=bench/peer_build.sh
. "$root/bench/peer_build.sh"
peer_build_init "$peer" "$peer_dir"

started=$(date +%s)
peer_build_both
echo "== built in $(( $(date +%s) - started )) s"
[ "$build_only" = 0 ] || exit 0

python3 "$root/bench/compare.py" "${compare_args[@]}" \
  --build "$peer_label=$peer_tree/build/bin" --build "$tree_label=$build/bin"
