#!/bin/sh
# What UDPTL's redundancy did for the T.38 packets a capture caught at one
# end of a call: per direction, the packets that arrived, the sequence
# numbers missing in between, how many of those the redundancy of a later
# packet carried (recovered) and how many no packet carried (lost), and the
# packets that came after a later one (late), taken in the order they
# arrived, as the receiving end takes them (faxd/sip/udptl.h).
#
#   udptl_recovery.sh CAPTURE [PORTS]
#
# PORTS: the UDP ports to decode as UDPTL, tshark's range syntax (default
# 20000-20999, the service's --rtp-ports default). Read the capture of the
# receiving end: the sending end's own shows what left it.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 CAPTURE [PORTS]" >&2; exit 2; }
ports=${2:-20000-20999}
# RTP on the same port before the call moved to T.38 is not UDPTL: its
# first bit is RTP's version 2, where a UDPTL sequence number below 32768
# (ours start at 0) has a 0.
tshark -r "$1" -d "udp.port==$ports,t38" -Y '!(udp.payload[0] & 0x80) && t38.seq_number' \
  -T fields -e ip.src -e udp.srcport -e t38.seq_number -e t38.secondary_ifp_packets 2>/dev/null |
  awk -F'\t' '
    {
      key = $1 ":" $2; seq = $3 + 0; secondaries = ($4 == "" ? 0 : $4 + 0)
      if (!(key in last)) { last[key] = seq; arrived[key] = 1; order[++n] = key; next }
      arrived[key]++
      if (seq <= last[key]) { late[key]++; next }
      for (s = last[key] + 1; s < seq; s++) {
        missing[key]++
        if (seq - s <= secondaries) recovered[key]++; else lost[key]++
      }
      last[key] = seq
    }
    END {
      for (i = 1; i <= n; i++) {
        k = order[i]
        printf "%s: %d arrived, %d missing, %d recovered, %d lost, %d late\n", k, arrived[k], missing[k] + 0,
               recovered[k] + 0, lost[k] + 0, late[k] + 0
      }
    }'
