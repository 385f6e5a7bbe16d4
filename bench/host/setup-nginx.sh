#!/usr/bin/env bash
# Installs nginx for the upload benchmark (bench/host/upload_versus.sh) and
# for nothing else: the project does not need it, so scripts/install-deps.sh
# leaves it out. Does nothing when nginx is there already. The package's own
# service is kept from starting (it would take port 80): the benchmark runs
# nginx itself, on a port of its own, with a configuration of its own.
#   bench/host/setup-nginx.sh
set -euo pipefail
if command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ]; then
  exit 0
fi
sudo=""
if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# No service starts while packages install.\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod +x "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends nginx
# Whatever the package started all the same goes again.
if [ -f /run/nginx.pid ]; then $sudo /usr/sbin/nginx -s stop 2>/dev/null || true; fi
/usr/sbin/nginx -v
