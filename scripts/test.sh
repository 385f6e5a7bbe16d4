#!/usr/bin/env bash
# Runs every test of Tormalin on a fresh Debian 12 machine: installs what is
# missing, builds, runs the test suite, the unit tests again under
# ASan+UBSan, the 32-bit Windows build check and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)

echo "== build and test"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

echo "== unit tests under ASan+UBSan"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j "$jobs"

if [ -x scripts/check-windows.sh ]; then
  echo "== 32-bit Windows build"
  ./scripts/check-windows.sh
fi

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzz targets"
  ./scripts/fuzz.sh
fi

echo "== all tests passed"
