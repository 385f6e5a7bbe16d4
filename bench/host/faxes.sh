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
# the same CMake preset (this tree's CMakePresets.json), and removed
# afterwards. JOBS sets the build's parallelism (default 8).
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

peer_commit=$(git -C "$root" rev-parse --verify --quiet "$peer^{commit}") ||
  { echo "faxes.sh: $peer: no such revision" >&2; exit 2; }
peer_label="peer $(git -C "$root" rev-parse --short "$peer_commit")"
changes=$(git -C "$root" diff --quiet HEAD -- . 2>/dev/null || echo ", with changes")
tree_label="this tree ($(git -C "$root" rev-parse --short HEAD)$changes)"

work=$(mktemp -d /tmp/tormalin-peer.XXXXXX)
cleanup() {
  git -C "$root" worktree remove --force "$work/tree" >/dev/null 2>&1 || true
  rm -rf "$work"
  git -C "$root" worktree prune
}
trap cleanup EXIT

configure_and_build() {  # source folder, build folder
  cmake -S "$1" -B "$2" --preset default >/dev/null
  cmake --build "$2" -j"$jobs" --target "${targets[@]}"
}

if [ "$build_tree" = 1 ]; then
  echo "== building this tree into $build"
  configure_and_build "$root" "$build"
fi

echo "== building $peer_label in $work/tree"
git -C "$root" worktree add --detach --quiet "$work/tree" "$peer_commit"
# The same preset, so the same flags, whatever the peer's presets say.
cp "$root/CMakePresets.json" "$work/tree/CMakePresets.json"
configure_and_build "$work/tree" "$work/tree/build"

echo "== running"
python3 "$root/bench/host/fax_burst.py" --rounds "$rounds" --faxes "$faxes" \
  --build "$peer_label=$work/tree/build/bin" --build "$tree_label=$build/bin" "${which[@]}"
