#!/usr/bin/env bash
# Runs Tormalin on this machine: installs what is missing, builds, and starts
# the host with the fax service and its virtual line at real-time speed on
# http://127.0.0.1:8080/. Data (drive C, spool, inbox) goes to ./var.
# Stop with Ctrl-C. Further arguments go to tormalin-host (see --help);
# arguments after "--" go to the fax service, e.g. -- --speed fast.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tormalin-host tormalin tormalin-faxd

listen=127.0.0.1:8080
echo "Tormalin: open http://$listen/ in a browser (Ctrl-C stops it)"
exec build/bin/tormalin-host --listen "$listen" --data "$PWD/var" "$@"
