#!/usr/bin/env python3
"""The site's answer time while slow clients hold connections to the host.

Starts tormalin-host with the real extension and fax service, opens --slow
connections that send their request head a byte every --byte-interval
seconds (from loopback addresses 127.0.1.x, at most --per-address each, so
that the per-client connection limit lets them all in), reopens each one the
host closes, and meanwhile times plain page requests from 127.0.0.1:
GET /, GET /status?Session=..., GET /inbox/list, one every --interval
seconds for --seconds. Prints the answer times (p50, p99, max) and how many
slow connections were open while they were measured.

Usage: bench/host/slow_clients.py [--bin build/bin] [--slow 500] [--seconds 30]
"""
import argparse, os, re, selectors, socket, statistics, subprocess, sys, tempfile, threading, time

SLOW_HEAD = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4000


def start_host(bin_dir, folder, host_args):
    proc = subprocess.Popen([os.path.join(bin_dir, "tormalin-host"), "--listen", "127.0.0.1:0",
                             "--data", os.path.join(folder, "data"),
                             "--access-log", os.path.join(folder, "access.log")] + host_args +
                            ["--", "--speed", "fast"],
                            stdout=subprocess.PIPE, stderr=open(os.path.join(folder, "host.err"), "w"))
    line = proc.stdout.readline().decode()
    m = re.search(r"127\.0\.0\.1:(\d+)/", line)
    if not m:
        raise SystemExit("host did not start: " + open(os.path.join(folder, "host.err")).read())
    return proc, int(m.group(1))


class SlowClients:
    """Keeps `count` connections open, each trickling its head."""

    def __init__(self, port, count, per_address, byte_interval):
        self.port, self.count, self.per_address = port, count, per_address
        self.byte_interval = byte_interval
        self.selector = selectors.DefaultSelector()
        self.open = 0
        self.opened = 0
        self.closed_by_host = 0
        self.refused = 0
        self.stop = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def address(self, slot):
        return f"127.0.1.{1 + slot // self.per_address}"

    def connect(self, slot):
        s = socket.socket()
        s.setblocking(True)
        s.bind((self.address(slot), 0))
        try:
            s.connect(("127.0.0.1", self.port))
        except OSError:
            self.refused += 1
            s.close()
            return
        s.setblocking(False)
        self.selector.register(s, selectors.EVENT_READ, [slot, 0])
        self.open += 1
        self.opened += 1

    def run(self):
        for slot in range(self.count):
            self.connect(slot)
        next_byte = time.monotonic()
        while not self.stop:
            timeout = max(0.0, next_byte - time.monotonic())
            for key, _ in self.selector.select(timeout):
                # The host answered (408 at the head time-out) or closed: reopen.
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    slot = key.data[0]
                    self.selector.unregister(key.fileobj)
                    key.fileobj.close()
                    self.open -= 1
                    self.closed_by_host += 1
                    self.connect(slot)
            if time.monotonic() >= next_byte:
                next_byte += self.byte_interval
                for key in list(self.selector.get_map().values()):
                    sent = key.data[1]
                    try:
                        key.fileobj.send(SLOW_HEAD[sent:sent + 1])
                        key.data[1] = (sent + 1) % len(SLOW_HEAD)
                    except OSError:
                        pass
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


def timed_get(port, path, timeout=30):
    """Answer time and status; status 0 when no answer came within timeout."""
    start = time.monotonic()
    data = b""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
    except OSError:
        pass
    status = int(data[9:12]) if data.startswith(b"HTTP/") else 0
    return time.monotonic() - start, status


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
    p.add_argument("--slow", type=int, default=500, help="slow connections kept open")
    p.add_argument("--per-address", type=int, default=32, help="slow connections per source address")
    p.add_argument("--byte-interval", type=float, default=1.0, help="seconds between a slow client's bytes")
    p.add_argument("--seconds", type=float, default=30, help="how long the pages are timed")
    p.add_argument("--interval", type=float, default=0.05, help="seconds between page requests")
    p.add_argument("--host-arg", action="append", default=[], help="extra option for the host")
    args = p.parse_args()

    folder = tempfile.mkdtemp(prefix="tormalin-slow-")
    proc, port = start_host(os.path.abspath(args.bin), folder, args.host_arg)
    try:
        for path in ("/", "/status?Session=bench", "/inbox/list"):
            timed_get(port, path)  # warm
        slow = SlowClients(port, args.slow, args.per_address, args.byte_interval)
        slow.thread.start()
        while slow.opened < args.slow and slow.thread.is_alive():
            time.sleep(0.05)
        time.sleep(2 * args.byte_interval)
        times, statuses, open_counts = {}, {}, []
        end = time.monotonic() + args.seconds
        paths = ["/", "/status?Session=bench", "/inbox/list"]
        i = 0
        while time.monotonic() < end:
            path = paths[i % len(paths)]
            i += 1
            took, status = timed_get(port, path)
            times.setdefault(path, []).append(took)
            statuses[status] = statuses.get(status, 0) + 1
            open_counts.append(slow.open)
            time.sleep(args.interval)
        slow.stop = True
        slow.thread.join()
        print(f"slow clients: {args.slow} trickling heads from {(args.slow + args.per_address - 1) // args.per_address} "
              f"addresses, open while measured min {min(open_counts)} max {max(open_counts)}; "
              f"closed by the host and reopened {slow.closed_by_host}, connects refused {slow.refused}")
        for path, values in times.items():
            print(f"  {path}: {len(values)} requests, p50 {percentile(values, 50) * 1000:.1f} ms, "
                  f"p99 {percentile(values, 99) * 1000:.1f} ms, max {max(values) * 1000:.1f} ms")
        print(f"  statuses: {statuses}")
    finally:
        proc.terminate()
        proc.wait(timeout=120)


if __name__ == "__main__":
    main()
