#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset "fuzz", clang) and runs each one
# for a short while on a copy of its seed corpus. Exits non-zero on a finding
# (crash, leak, sanitizer report); the reproducer is left in build-fuzz/.
#
#   scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
targets=(upload_receiver_fuzz udptl_fuzz sdp_fuzz)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$t"/* "$corpus"/
  echo "== $t: ${seconds}s"
  (cd build-fuzz &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      ./bin/"$t" -max_total_time="$seconds" -max_len=20000 -print_final_stats=1 \
      -artifact_prefix="$t"- corpus/"$t")
done
