#!/usr/bin/env bash
# Runs every test of Tormalin on a fresh Debian 12 machine: installs what is
# missing, builds, runs the test suite, the unit tests again under
# ASan+UBSan, the 32-bit Windows build check, the Windows DLL under Wine and
# the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)

# A stage whose tests fail does not hide the results of the stages after it;
# the command fails at the end, naming every failed stage.
failed=()

echo "== build and test"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" || failed+=("tests")

echo "== unit tests under ASan+UBSan"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j "$jobs" || failed+=("ASan+UBSan tests")

if [ -x scripts/check-windows.sh ]; then
  echo "== 32-bit Windows build"
  ./scripts/check-windows.sh --out=build/windows || failed+=("32-bit Windows build")
fi

if [ -x tests/windows/run.sh ]; then
  echo "== 32-bit Windows DLL under Wine"
  tests/windows/run.sh --dll=build/windows/tormalin.dll || failed+=("32-bit Windows DLL under Wine")
fi

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzz targets"
  ./scripts/fuzz.sh || failed+=("fuzz targets")
fi

if ((${#failed[@]})); then
  printf '== FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "== all tests passed"
