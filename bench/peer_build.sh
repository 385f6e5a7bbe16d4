# Sourced by the benchmarks that run this tree beside a peer build of
# another revision (bench/compare.sh, bench/host/faxes.sh). The caller sets
# `root`, `build`, `build_tree` (1: build this tree too), `jobs`, `targets`
# and `program` (its name, for errors), then calls:
#
#   peer_build_init PEER-REVISION [PEER-DIR]
#     resolves the revision; sets peer_commit, peer_label, tree_label and
#     peer_tree. Without PEER-DIR the peer goes in a temporary folder,
#     removed at exit; with it, it is kept there, and a later run with the
#     same folder and revision builds only what changed.
#   peer_build_both
#     builds this tree (when build_tree is 1) and the peer, both with this
#     tree's CMake preset default, so with the same flags whatever the
#     peer's presets say; through ccache when it is installed.

configure_and_build() {  # source folder, build folder
  cmake -S "$1" -B "$2" --preset default >/dev/null
  cmake --build "$2" -j"$jobs" --target "${targets[@]}"
}

peer_build_init() {
  peer_commit=$(git -C "$root" rev-parse --verify --quiet "$1^{commit}") ||
    { echo "$program: $1: no such revision" >&2; exit 2; }
  peer_label="peer $(git -C "$root" rev-parse --short "$peer_commit")"
  local changes
  changes=$(git -C "$root" diff --quiet HEAD -- . 2>/dev/null || echo ", with changes")
  tree_label="this tree ($(git -C "$root" rev-parse --short HEAD)$changes)"
  peer_dir="${2:-}"
  peer_keep=1
  if [ -z "$peer_dir" ]; then
    peer_dir=$(mktemp -d /tmp/tormalin-peer.XXXXXX)
    peer_keep=0
  fi
  peer_tree="$peer_dir/tree"
  trap peer_build_cleanup EXIT
}

peer_build_cleanup() {
  if [ "$peer_keep" = 0 ]; then
    git -C "$root" worktree remove --force "$peer_tree" >/dev/null 2>&1 || true
    rm -rf "$peer_dir"
    git -C "$root" worktree prune
  fi
}

peer_build_both() {
  if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
  if [ "$build_tree" = 1 ]; then
    echo "== building this tree into $build"
    configure_and_build "$root" "$build"
  fi
  if [ -d "$peer_tree" ] && [ "$(git -C "$peer_tree" rev-parse HEAD 2>/dev/null)" != "$peer_commit" ]; then
    git -C "$peer_tree" checkout --quiet --detach "$peer_commit"
  elif [ ! -d "$peer_tree" ]; then
    mkdir -p "$peer_dir"
    git -C "$root" worktree add --detach --quiet "$peer_tree" "$peer_commit"
  fi
  echo "== building $peer_label in $peer_tree"
  cp "$root/CMakePresets.json" "$peer_tree/CMakePresets.json"
  configure_and_build "$peer_tree" "$peer_tree/build"
}
