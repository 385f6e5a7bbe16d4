#!/usr/bin/env bash
# Upload receiver throughput and peak memory, for a small and a large body.
#   bench/upload/run.sh [build dir, default build]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target upload_bench >/dev/null
drive=$(mktemp -d "${TMPDIR:-/var/tmp}/tormalin-bench-XXXXXX")
trap 'rm -rf "$drive"' EXIT
for mib in 64 1024; do
  "$build"/bin/upload_bench --drive-c "$drive" --mib "$mib" --runs 5
done
