#!/usr/bin/env python3
"""Memory of tormalin-faxd under clients that stall in the middle of a frame.

Starts the real service (scripted line) on a socket in a temporary folder,
reads its RSS, opens N clients that each send a frame's length and all of its
body but the last byte (a 1 MiB frame by default, the largest the wire
format allows), then reads the RSS again, closes them, waits for the service
to let them go, and reads it a third time. Meanwhile one ordinary client,
connected before the attack, asks for the port list and is timed.

    python3 bench/faxd/stalled_clients.py --bin build/bin [--clients 300]
        [--frame BYTES] [--warm N] [-- EXTRA-FAXD-OPTIONS...]
"""

import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def threads(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def frame(text):
    body = text.encode()
    return struct.pack("<I", len(body)) + body


def ask_ports(sock, request_id):
    """One op=ports request; the seconds until its reply, or None."""
    start = time.monotonic()
    sock.sendall(frame(f"op=ports\nreq={request_id}\n"))
    sock.settimeout(10)
    try:
        header = b""
        while len(header) < 4:
            chunk = sock.recv(4 - len(header))
            if not chunk:
                return None
            header += chunk
        (length,) = struct.unpack("<I", header)
        body = b""
        while len(body) < length:
            chunk = sock.recv(length - len(body))
            if not chunk:
                return None
            body += chunk
    except socket.timeout:
        return None
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin")
    parser.add_argument("--clients", type=int, default=300)
    parser.add_argument("--frame", type=int, default=1 << 20, help="the length each stalled frame claims")
    parser.add_argument("--warm", type=int, default=0, help="whole frames of that length sent first")
    parser.add_argument("--settle", type=float, default=8.0, help="seconds to wait after closing them")
    parser.add_argument("extra", nargs="*", help="options for tormalin-faxd (after --)")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="tormalin-stalled-")
    sock_path = os.path.join(folder, "faxd.sock")
    read_end, write_end = os.pipe()
    service = subprocess.Popen(
        [os.path.join(args.bin, "tormalin-faxd"), "--socket", sock_path, "--spool", os.path.join(folder, "spool"),
         "--line", "scripted", "--speed", "fast", "--log", os.path.join(folder, "faxd.log"),
         "--ready-fd", str(write_end)] + args.extra,
        pass_fds=(write_end,))
    os.close(write_end)
    if not os.read(read_end, 64):
        sys.exit("tormalin-faxd ended before it listened")
    os.close(read_end)

    for _ in range(args.warm):
        # Whole frames of the same size first (malformed: the service drops
        # each), as an attacker's earlier rounds leave the allocator.
        w = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        w.connect(sock_path)
        try:
            w.sendall(struct.pack("<I", args.frame) + b"x" * args.frame)
            w.settimeout(5)
            w.recv(1)
        except OSError:
            pass
        w.close()
    ordinary = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ordinary.connect(sock_path)
    ask_ports(ordinary, 1)
    time.sleep(0.5)
    before = rss_kib(service.pid), threads(service.pid)

    stalled, refused = [], 0
    payload = b"x" * (args.frame - 1)
    for _ in range(args.clients):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(sock_path)
        s.setblocking(False)
        data = struct.pack("<I", args.frame) + payload
        sent = 0
        deadline = time.monotonic() + 2
        while sent < len(data) and time.monotonic() < deadline:
            try:
                sent += s.send(data[sent:])
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                refused += 1
                break
        stalled.append(s)
    time.sleep(1.0)
    during = rss_kib(service.pid), threads(service.pid)
    reply = ask_ports(ordinary, 2)

    for s in stalled:
        s.close()
    time.sleep(args.settle)
    after = rss_kib(service.pid), threads(service.pid)
    service.terminate()
    service.wait(timeout=30)
    with open(os.path.join(folder, "faxd.log")) as log:
        lines = log.read().splitlines()
    dropped = sum(1 for line in lines if "client" in line and ("disconnected" in line or "refused" in line))

    print(f"{args.clients} clients, each stalled one byte short of a {args.frame}-byte frame")
    print(f"service RSS: before {before[0] / 1024:.1f} MiB ({before[1]} threads), "
          f"during {during[0] / 1024:.1f} MiB ({during[1]} threads), "
          f"{args.settle:.0f} s after they closed {after[0] / 1024:.1f} MiB ({after[1]} threads)")
    print(f"ordinary client's request during the attack: "
          + ("no reply within 10 s" if reply is None else f"{reply * 1000:.1f} ms"))
    print(f"sends that failed (the service had closed the client): {refused}; "
          f"log lines about dropped or refused clients: {dropped}")


if __name__ == "__main__":
    main()
