#!/usr/bin/env bash
# Checks that the extension's sources (extension/ upload/ fax/ status/) build
# for 32-bit Windows with the mingw-w64 i686 cross compiler (posix threads),
# against the platform's own <windows.h> and <httpext.h>, with the warnings
# of cmake/Warnings.cmake treated as errors.
#
#   step 1: compile every source to an object file
#   step 2: link tormalin.dll and check its exports (when the entry points exist)
#
# Usage: scripts/check-windows.sh [--keep] [--out=DIR]
#   --keep     leaves the output folder (a new one under /tmp)
#   --out=DIR  builds into DIR and leaves it there (tormalin.dll, libwinfax.a)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

keep=0
out_dir=""
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    --out=?*) out_dir=${arg#--out=} ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "check-windows: unknown option '$arg' (see --help)" >&2; exit 2 ;;
  esac
done

cxx=""
for candidate in i686-w64-mingw32-g++-posix i686-w64-mingw32-g++; do
  if command -v "$candidate" >/dev/null; then cxx=$candidate; break; fi
done
if [ -z "$cxx" ]; then
  echo "check-windows: no i686-w64-mingw32 C++ compiler (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# The warning flags come from the one list the CMake build uses.
warnings=$(sed -n '/set(TORMALIN_WARNINGS/,/)/p' "$root/cmake/Warnings.cmake" |
  sed -e 's/set(TORMALIN_WARNINGS//' -e 's/)//' | tr '\n' ' ')
if [ -z "${warnings// /}" ]; then
  echo "check-windows: no warning flags found in cmake/Warnings.cmake" >&2
  exit 1
fi

if [ -n "$out_dir" ]; then
  mkdir -p "$out_dir"
  out=$(cd "$out_dir" && pwd)
  rm -f "$out/tormalin.dll"  # a failed build leaves no stale DLL behind
  keep=1
else
  out=$(mktemp -d /tmp/tormalin-windows.XXXXXX)
fi
if [ "$keep" -eq 0 ]; then trap 'rm -rf "$out"' EXIT; fi

# shellcheck disable=SC2206
cxxflags=(-std=c++20 $warnings -I "$root" -D_WIN32_WINNT=0x0601)

mapfile -t sources < <(cd "$root" && find extension upload fax status -name '*.cpp' 2>/dev/null | sort)
if [ "${#sources[@]}" -eq 0 ]; then
  echo "check-windows: no sources found under extension/ upload/ fax/ status/" >&2
  exit 1
fi

echo "check-windows: $cxx $(${cxx} -dumpversion), into $out"
failed=0
objects=()

# The platform headers the extension includes must stand on their own there.
for header in win32.h isapi.h text_field.h bounded_format.h faxapi.h fax_events.h; do
  [ -f "$root/platform/$header" ] || continue
  if printf '#include "platform/%s"\n' "$header" |
    "$cxx" "${cxxflags[@]}" -x c++ -fsyntax-only -; then
    echo "  compiled platform/$header"
  else
    echo "  FAILED   platform/$header" >&2
    failed=1
  fi
done
for src in "${sources[@]}"; do
  obj="$out/${src//\//_}.o"
  if "$cxx" "${cxxflags[@]}" -c "$root/$src" -o "$obj"; then
    echo "  compiled $src"
    objects+=("$obj")
  else
    echo "  FAILED   $src" >&2
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "check-windows: compile failed" >&2
  exit 1
fi

# Step 2: link tormalin.dll. The fax client comes from winfax.dll through an
# import library made from our own .def; the DLL's export table must hold
# exactly the three entry points, by their plain names.
if [ -f "$root/extension/entry_points.cpp" ] && [ -f "$root/extension/tormalin.def" ]; then
  dlltool=""
  for candidate in i686-w64-mingw32-dlltool; do
    if command -v "$candidate" >/dev/null; then dlltool=$candidate; break; fi
  done
  if [ -z "$dlltool" ]; then
    echo "check-windows: no i686-w64-mingw32-dlltool (binutils-mingw-w64-i686)" >&2
    exit 1
  fi
  "$dlltool" -k -d "$root/platform/winfax.def" -l "$out/libwinfax.a"
  # The C++ runtime goes into the DLL, so it needs nothing beside it but
  # the system's own DLLs and winfax.dll.
  if ! "$cxx" -shared -o "$out/tormalin.dll" "${objects[@]}" "$root/extension/tormalin.def" \
      -Wl,--enable-stdcall-fixup -static-libgcc -static-libstdc++ -static \
      "$out/libwinfax.a" -luser32 -lkernel32; then
    echo "check-windows: linking tormalin.dll failed" >&2
    exit 1
  fi
  echo "  linked   tormalin.dll"
  objdump=i686-w64-mingw32-objdump
  command -v "$objdump" >/dev/null || objdump=objdump
  exports=$("$objdump" -p "$out/tormalin.dll" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
  expected="GetExtensionVersion HttpExtensionProc TerminateExtension "
  if [ "$exports" != "$expected" ]; then
    echo "check-windows: tormalin.dll exports '$exports', expected '$expected'" >&2
    exit 1
  fi
  echo "  exports  $exports"
  imports=$("$objdump" -p "$out/tormalin.dll" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')
  case " $imports " in
    *" winfax.dll "*) echo "  imports  $imports" ;;
    *) echo "check-windows: tormalin.dll does not import winfax.dll (imports: $imports)" >&2; exit 1 ;;
  esac
fi

echo "check-windows: ${#objects[@]} sources compiled for 32-bit Windows"
