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

peer_commit=$(git -C "$root" rev-parse --verify --quiet "$peer^{commit}") ||
  { echo "compare.sh: $peer: no such revision" >&2; exit 2; }
peer_label="peer $(git -C "$root" rev-parse --short "$peer_commit")"
changes=$(git -C "$root" diff --quiet HEAD -- . 2>/dev/null || echo ", with changes")
tree_label="this tree ($(git -C "$root" rev-parse --short HEAD)$changes)"

if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

keep=1
if [ -z "$peer_dir" ]; then
  peer_dir=$(mktemp -d /tmp/tormalin-peer.XXXXXX)
  keep=0
fi
cleanup() {
  if [ "$keep" = 0 ]; then
    git -C "$root" worktree remove --force "$peer_dir/tree" >/dev/null 2>&1 || true
    rm -rf "$peer_dir"
    git -C "$root" worktree prune
  fi
}
trap cleanup EXIT

configure_and_build() {  # source folder, build folder
  cmake -S "$1" -B "$2" --preset default >/dev/null
  cmake --build "$2" -j"$jobs" --target "${targets[@]}"
}

started=$(date +%s)
if [ "$build_tree" = 1 ]; then
  echo "== building this tree into $build"
  configure_and_build "$root" "$build"
fi

tree="$peer_dir/tree"
if [ -d "$tree" ] && [ "$(git -C "$tree" rev-parse HEAD 2>/dev/null)" != "$peer_commit" ]; then
  git -C "$tree" checkout --quiet --detach "$peer_commit"
elif [ ! -d "$tree" ]; then
  mkdir -p "$peer_dir"
  git -C "$root" worktree add --detach --quiet "$tree" "$peer_commit"
fi
echo "== building $peer_label in $tree"
# The same preset, so the same flags, whatever the peer's presets say.
cp "$root/CMakePresets.json" "$tree/CMakePresets.json"
configure_and_build "$tree" "$tree/build"
echo "== built in $(( $(date +%s) - started )) s"
[ "$build_only" = 0 ] || exit 0

python3 "$root/bench/compare.py" "${compare_args[@]}" \
  --build "$peer_label=$tree/build/bin" --build "$tree_label=$build/bin"
