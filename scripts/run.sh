#!/usr/bin/env bash
# Runs Tormalin on this machine: installs what is missing, builds, and starts
# the host with the fax service and its virtual line at real-time speed on
# http://127.0.0.1:8080/ (or the address of --listen). Data (drive C, spool,
# inbox, the sent list) goes to ./var. The virtual line's numbers come from
# faxd/demo.net (a busy number, one that never answers, one that hangs up
# after page 1, ...) unless the fax service is given a --network of its own.
# Stop with Ctrl-C. Further arguments go to tormalin-host (see --help);
# arguments after "--" go to the fax service, e.g. -- --speed fast.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tormalin-host tormalin tormalin-faxd

listen=""
host_args=()
faxd_args=()
network=0
while (($#)); do
  case "$1" in
    --) shift; faxd_args=("$@"); break ;;
    --listen) listen="${2:-}"; host_args+=("$1" "${2:-}"); shift $(( $# > 1 ? 2 : 1 )); continue ;;
    --listen=*) listen="${1#--listen=}" ;;
  esac
  host_args+=("$1")
  shift
done
for a in "${faxd_args[@]+"${faxd_args[@]}"}"; do
  [[ "$a" == --network || "$a" == --network=* ]] && network=1
done
((network)) || faxd_args+=(--network "$PWD/faxd/demo.net")
if [ -z "$listen" ]; then
  listen=127.0.0.1:8080
  host_args+=(--listen "$listen")
fi

case "$listen" in
  *:0) echo "Tormalin: open the address the host names below in a browser (Ctrl-C stops it)" ;;
  *) echo "Tormalin: open http://$listen/ in a browser (Ctrl-C stops it)" ;;
esac
exec build/bin/tormalin-host --data "$PWD/var" "${host_args[@]}" -- "${faxd_args[@]}"
