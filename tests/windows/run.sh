#!/usr/bin/env bash
# Runs the 32-bit Windows build of the extension, tormalin.dll, where it runs:
# under Wine, loaded by a mingw test program (tests/windows/extension_test.cpp)
# that drives its three entry points with its own EXTENSION_CONTROL_BLOCK,
# against a winfax.dll double of the fax service built from
# platform/winfax.def (tests/windows/winfax_double.cpp).
#
# Every run uses a private Wine prefix of its own (removed afterwards unless
# --keep), with WINEDEBUG=-all and the extension's working directory
# c:\winnt\temp\ created inside it. The test program runs with a time zone
# 13 hours east of UTC, so that a local time stamp in the activity log shows.
#
# Usage: tests/windows/run.sh [--dll=PATH] [--keep] [-- GTEST_OPTIONS...]
#   --dll=PATH  the tormalin.dll to test (default: built here with
#               scripts/check-windows.sh)
#   --keep      leaves the build and the Wine prefix in the folder it names
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

dll=""
keep=0
test_args=()
while (($#)); do
  case "$1" in
    --dll=?*) dll=${1#--dll=} ;;
    --keep) keep=1 ;;
    --) shift; test_args=("$@"); break ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "windows tests: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

cxx=""
for candidate in i686-w64-mingw32-g++-posix i686-w64-mingw32-g++; do
  if command -v "$candidate" >/dev/null; then cxx=$candidate; break; fi
done
[ -n "$cxx" ] || { echo "windows tests: no i686-w64-mingw32 C++ compiler (scripts/install-deps.sh)" >&2; exit 1; }
command -v wine >/dev/null || { echo "windows tests: no wine (scripts/install-deps.sh installs wine and wine32:i386)" >&2; exit 1; }
gtest=/usr/src/googletest/googletest
[ -f "$gtest/src/gtest-all.cc" ] || { echo "windows tests: no GoogleTest sources in $gtest (libgtest-dev)" >&2; exit 1; }
if [ -n "$dll" ] && [ ! -f "$dll" ]; then
  echo "windows tests: no DLL at $dll (did the 32-bit Windows build fail?)" >&2
  exit 1
fi

warnings=$(sed -n '/set(TORMALIN_WARNINGS/,/)/p' "$root/cmake/Warnings.cmake" |
  sed -e 's/set(TORMALIN_WARNINGS//' -e 's/)//' | tr '\n' ' ')

out=$(mktemp -d /tmp/tormalin-wine.XXXXXX)
export WINEPREFIX="$out/prefix" WINEDEBUG=-all
# No prompts for the .NET and HTML runtimes a new prefix would offer.
export WINEDLLOVERRIDES="mscoree,mshtml="
prefix_job=""
cleanup() {
  if [ -n "$prefix_job" ]; then wait "$prefix_job" 2>/dev/null || true; fi
  # Only the wine server of this run's own prefix.
  wineserver -k >/dev/null 2>&1 || true
  if [ "$keep" -eq 0 ]; then rm -rf "$out"; else echo "windows tests: kept $out"; fi
}
trap cleanup EXIT

seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(seconds)" 'BEGIN { printf "%.1f", b - a }'; }
started=$(seconds)

# The prefix's first start takes a while: it runs while the programs build.
(
  t=$(seconds)
  wineboot --init >"$out/wineboot.log" 2>&1 && wineserver -w
  echo "$(elapsed "$t")" >"$out/prefix.seconds"
) &
prefix_job=$!

# shellcheck disable=SC2206
flags=(-std=c++20 -O1 -I "$root" -D_WIN32_WINNT=0x0601)
# shellcheck disable=SC2206
own=($warnings)
mkdir -p "$out/bin" "$out/obj"
build() {  # name, command...: runs in the background, logs to obj/name.log
  local name=$1; shift
  ( "$@" >"$out/obj/$name.log" 2>&1 || { echo "windows tests: building $name failed:" >&2; cat "$out/obj/$name.log" >&2; exit 1; } ) &
}
build gtest "$cxx" "${flags[@]}" -I "$gtest" -isystem "$gtest/include" -c "$gtest/src/gtest-all.cc" -o "$out/obj/gtest-all.o"
build winfax "$cxx" "${flags[@]}" "${own[@]}" -shared -o "$out/bin/winfax.dll" "$root/tests/windows/winfax_double.cpp" \
  "$root/platform/winfax.def" -Wl,--kill-at -static-libgcc -static-libstdc++ -static
build host "$cxx" "${flags[@]}" "${own[@]}" -isystem "$gtest/include" -c "$root/tests/windows/extension_host.cpp" -o "$out/obj/extension_host.o"
build test "$cxx" "${flags[@]}" "${own[@]}" -isystem "$gtest/include" -c "$root/tests/windows/extension_test.cpp" -o "$out/obj/extension_test.o"
if [ -z "$dll" ]; then
  build dll "$root/scripts/check-windows.sh" --out="$out/dll"
fi
failed=0
for job in $(jobs -p); do
  [ "$job" = "$prefix_job" ] && continue
  wait "$job" || failed=1
done
[ "$failed" -eq 0 ] || exit 1
"$cxx" -o "$out/bin/extension_test.exe" "$out/obj/extension_test.o" "$out/obj/extension_host.o" "$out/obj/gtest-all.o" \
  -static-libgcc -static-libstdc++ -static
cp "${dll:-$out/dll/tormalin.dll}" "$out/bin/tormalin.dll"
echo "windows tests: built in $(elapsed "$started") s ($cxx $($cxx -dumpversion))"

if ! wait "$prefix_job"; then
  echo "windows tests: the Wine prefix could not be made:" >&2
  cat "$out/wineboot.log" >&2
  exit 1
fi
echo "windows tests: new Wine prefix in $(cat "$out/prefix.seconds") s ($(wine --version))"
mkdir -p "$WINEPREFIX/drive_c/winnt/temp"

t=$(seconds)
status=0
(cd "$out/bin" && TZ=TST-13 timeout 600 wine extension_test.exe "${test_args[@]}") || status=$?
echo "windows tests: test program ran in $(elapsed "$t") s, $(elapsed "$started") s in all"
exit "$status"
