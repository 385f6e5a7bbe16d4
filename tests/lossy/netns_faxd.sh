#!/bin/sh
# tormalin-faxd inside the network namespace TORMALIN_LOSSY_NETNS: the test
# harness starts this in place of the service (same arguments, same
# process, so its signals and its wait reach the service itself).
set -eu
: "${TORMALIN_LOSSY_NETNS:?names the namespace}"
: "${TORMALIN_LOSSY_FAXD:?names tormalin-faxd}"
exec ip netns exec "$TORMALIN_LOSSY_NETNS" "$TORMALIN_LOSSY_FAXD" "$@"
