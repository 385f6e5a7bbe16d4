#!/usr/bin/env bash
# Installs what Tormalin needs to build, run and test on Debian 12.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

packages=(
  # build and test
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # the include cycles test (scripts/check_includes.py) and the benchmarks' scripts
  python3
  # the 32-bit Windows cross build, and Wine to run it (wine32 is i386's)
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386
  # the fax service: T.30, TIFF and document rendering
  libspandsp-dev libtiff-dev libtiff-tools libfreetype-dev ghostscript libgs-dev imagemagick paps
  libpng-dev
  poppler-utils netpbm fonts-dejavu-core
  # a Class 1 fax program of another make, for the virtual modem's tests
  efax
  # the SIP line: the SIP stack, and far ends and an analyser of other makes for its tests
  libsofia-sip-ua-dev sip-tester tshark
  # links with loss, delay and jitter between network namespaces, for the SIP line's tests
  vde2
  # the host
  libcivetweb-dev libsqlite3-dev curl
  # the browser test (Node.js and npm come with the machine, or from Debian)
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

# wine32 comes from the i386 architecture, which a fresh machine lacks.
if [[ " ${missing[*]} " == *" wine32:i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo dpkg --add-architecture i386
fi

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # tshark's package asks whether non-root users may capture; the answer is no.
  echo 'wireshark-common wireshark-common/install-setuid boolean false' | $sudo debconf-set-selections
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The cross compiler must be the posix-thread variant: std::mutex and
# std::thread are used by the fax event router.
if command -v update-alternatives >/dev/null && [ -e /usr/bin/i686-w64-mingw32-g++-posix ]; then
  cur=$(readlink -f /usr/bin/i686-w64-mingw32-g++ 2>/dev/null || true)
  if [ "$cur" != "/usr/bin/i686-w64-mingw32-g++-posix" ]; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo update-alternatives --set i686-w64-mingw32-g++ /usr/bin/i686-w64-mingw32-g++-posix >/dev/null 2>&1 || true
    $sudo update-alternatives --set i686-w64-mingw32-gcc /usr/bin/i686-w64-mingw32-gcc-posix >/dev/null 2>&1 || true
  fi
fi

# npm packages of the browser test (playwright-core drives Debian's chromium).
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/tests/browser/package.json" ] && [ ! -d "$here/tests/browser/node_modules/playwright-core" ]; then
  (cd "$here/tests/browser" && npm install --no-audit --no-fund --silent)
fi
