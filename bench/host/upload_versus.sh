#!/usr/bin/env bash
# The upload benchmark against nginx and a raw copy, in one command: builds
# what it needs, installs nginx when it is missing (setup-nginx.sh), runs
# upload_versus.py (its options follow the build folder; see its --help).
#   bench/host/upload_versus.sh [build dir, default build] [--rounds N] [--mib N] [--content zeros|text]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then build=$1; shift; fi
cmake --build "$build" --target tormalin-host tormalin tormalin-faxd bench_raw_copy >/dev/null
bench/host/setup-nginx.sh
exec python3 bench/host/upload_versus.py --bin "$build/bin" "$@"
