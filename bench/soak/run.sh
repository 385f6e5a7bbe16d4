#!/usr/bin/env bash
# The soak: builds the host, the extension and the fax service, then runs
# bench/soak/soak.py against them (thousands of mixed requests; figures and
# checks on stdout, exit status 1 when a check fails); with --attacks,
# ordinary faxes for --duration seconds with attacks mixed in, each
# reported (bench/README.md, "With attacks").
#   bench/soak/run.sh [--build DIR] [soak.py options, see soak.py --help]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
if [ "${1:-}" = "--build" ]; then
  build=$2
  shift 2
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target tormalin-host tormalin tormalin-faxd >/dev/null
exec python3 bench/soak/soak.py --bin "$build/bin" "$@"
