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

With --uploads N, the slow clients are N fax uploads instead, from
--upload-addresses addresses 127.0.1.x (N / addresses each), whose
document trickles at --upload-rate bytes per second; one the host answers
(503, or a cut) is sent again at once. Meanwhile a fax request from
127.0.0.1 (a one-page TIFF) starts every --fax-interval seconds for
--seconds; prints their statuses and times to the first response byte, and
how many uploads held a slot (open for a second without an answer), and
the host's resident memory before the uploads, at its peak while they ran,
and --settle seconds after they ended; with --smaps, where the memory was
before and after (/proc/PID/smaps: allocator arenas, thread stacks, the
rest).

Usage: bench/host/slow_clients.py [--bin build/bin] [--slow 500] [--seconds 30]
       bench/host/slow_clients.py --uploads 64 --upload-addresses 8 --upload-rate 5000
"""
import argparse, os, re, selectors, socket, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_bench import start_host  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FAX_DOCUMENT = os.path.join(ROOT, "tests", "fixtures", "documents", "fax-ready.tif")
BOUNDARY = "----tormalinSlowBoundary"

SLOW_HEAD = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4000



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


def fax_request(target, document_size):
    """The head and the multipart start of a fax upload, and its tail."""
    part = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"document\"; filename=\"fax.tif\"\r\n"
            "Content-Type: image/tiff\r\n\r\n").encode()
    tail = f"\r\n--{BOUNDARY}--\r\n".encode()
    head = (f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {len(part) + document_size + len(tail)}\r\n\r\n").encode()
    return head + part, tail


class SlowUploads:
    """Keeps `count` fax uploads going, each trickling its document."""

    def __init__(self, port, count, addresses, rate):
        self.port, self.count, self.addresses = port, count, addresses
        self.rate = rate
        self.uploads = [None] * count  # [socket, opened at, body bytes sent] per slot
        self.answers = {}
        self.stop = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open(self, slot):
        s = socket.socket()
        s.bind((f"127.0.1.{1 + slot % self.addresses}", 0))
        try:
            s.connect(("127.0.0.1", self.port))
        except OSError:
            s.close()
            self.uploads[slot] = None
            return
        head, _ = fax_request(f"/fax?Session=slow{slot}&Faxno=555", 50 * 1000 * 1000)
        s.sendall(head)
        s.setblocking(False)
        self.uploads[slot] = [s, time.monotonic(), 0]

    def holding(self, age=1.0):
        now = time.monotonic()
        with self.lock:
            return sum(1 for u in self.uploads if u and now - u[1] >= age)

    def run(self):
        with self.lock:
            for slot in range(self.count):
                self.open(slot)
        body = b"x" * 65536
        while not self.stop:
            time.sleep(0.1)
            with self.lock:
                for slot, u in enumerate(self.uploads):
                    if u is None:
                        self.open(slot)
                        continue
                    try:
                        data = u[0].recv(4096)
                    except BlockingIOError:
                        data = None
                    except OSError:
                        data = b""
                    if data is not None:
                        status = data[9:12].decode(errors="replace") if data.startswith(b"HTTP/") else "closed"
                        self.answers[status] = self.answers.get(status, 0) + 1
                        u[0].close()
                        self.open(slot)
                        continue
                    # What the rate owes since the open, however late this turn comes.
                    owed = min(len(body), int(self.rate * (time.monotonic() - u[1])) - u[2])
                    try:
                        if owed > 0:
                            u[2] += u[0].send(body[:owed])
                    except OSError:
                        pass
        with self.lock:
            for u in self.uploads:
                if u:
                    u[0].close()


def resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class MemorySampler:
    """The host's resident memory, every 0.1 s: the peak since the start."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, resident_kib(self.pid))
            time.sleep(0.1)

    def end(self):
        self.stop = True
        self.thread.join()
        return self.peak


def memory_map(pid):
    """Resident KiB by kind of mapping: the main heap, the other allocator
    arenas (each at the start of a 64 MiB-aligned reservation), thread
    stacks (a mapping just above a one-page guard, by its size), the rest
    of the anonymous memory, and files."""
    regions = []
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                m = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$", line)
                if m:
                    regions.append([int(m[1], 16), int(m[2], 16), m[3], m[4].strip(), 0])
                elif line.startswith("Rss:") and regions:
                    regions[-1][4] = int(line.split()[1])
    except OSError:
        return {}
    kinds = {}
    for i, (start, end, perm, name, rss) in enumerate(regions):
        below = regions[i - 1] if i else None
        if name == "[heap]":
            kind = "main heap"
        elif name:
            kind = "files" if name.startswith("/") else "other"
        elif perm.startswith("---"):
            kind = "reserved"
        elif start % (64 << 20) == 0:
            kind = "arenas"
        elif below and below[1] == start and below[2].startswith("---") and below[1] - below[0] == 4096:
            kind = f"stacks of {(end - start) // 1024} KiB"
        else:
            kind = "other anonymous"
        kinds[kind] = kinds.get(kind, 0) + rss
    return kinds


def map_words(kinds):
    return ", ".join(f"{k} {v / 1024:.1f}" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]) if v >= 64)


def timed_fax(port, session, document, results):
    """One fax request from 127.0.0.1: (seconds to the first byte, status)."""
    head, tail = fax_request(f"/fax?Session={session}&Faxno=555", len(document))
    start = time.monotonic()
    status = "none"
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        s.sendall(head + document + tail)
        first = s.recv(4096)
        took = time.monotonic() - start
        if first.startswith(b"HTTP/"):
            status = first[9:12].decode()
            if status == "301":
                sent = re.search(rb"Error=0&FaxError=0&", first) is not None
                status = "301 sent" if sent else "301 not sent"
        while s.recv(65536):
            pass
        s.close()
    except OSError:
        took = time.monotonic() - start
    results.append((took, status))


def measure_uploads(port, args, host_pid):
    before = resident_kib(host_pid)
    map_before = memory_map(host_pid) if args.smaps else None
    sampler = MemorySampler(host_pid)
    slow = SlowUploads(port, args.uploads, args.upload_addresses, args.upload_rate)
    slow.thread.start()
    time.sleep(3)  # the uploads take their slots
    document = open(FAX_DOCUMENT, "rb").read()
    results, threads, holding = [], [], []
    end = time.monotonic() + args.seconds
    i = 0
    while time.monotonic() < end:
        holding.append(slow.holding())
        t = threading.Thread(target=timed_fax, args=(port, f"fax{i}", document, results))
        t.start()
        threads.append(t)
        i += 1
        time.sleep(args.fax_interval)
    for t in threads:
        t.join(timeout=180)
    slow.stop = True
    slow.thread.join()
    peak = sampler.end()
    time.sleep(args.settle)
    after = resident_kib(host_pid)
    statuses = {}
    for _, status in results:
        statuses[status] = statuses.get(status, 0) + 1
    print(f"slow uploads: {args.uploads} at {args.upload_rate} B/s from {args.upload_addresses} addresses; "
          f"holding a slot while measured min {min(holding)} max {max(holding)}; "
          f"their answers {dict(sorted(slow.answers.items()))}")
    served = [took for took, status in results if status == "301 sent"]
    print(f"  fax requests from 127.0.0.1: {len(results)}, statuses {dict(sorted(statuses.items()))}")
    if served:
        print(f"  sent ones: redirect after p50 {percentile(served, 50):.2f} s, max {max(served):.2f} s")
    print(f"  host resident memory: before {before / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, "
          f"{args.settle:g} s after the uploads {after / 1024:.1f} MiB")
    if args.smaps:
        print(f"  where (MiB): before: {map_words(map_before)}")
        print(f"               after: {map_words(memory_map(host_pid))}")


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
    p.add_argument("--uploads", type=int, default=0, help="slow fax uploads instead of slow heads")
    p.add_argument("--upload-addresses", type=int, default=8, help="source addresses of the slow uploads")
    p.add_argument("--upload-rate", type=int, default=5000, help="bytes per second of each slow upload")
    p.add_argument("--fax-interval", type=float, default=1.0, help="seconds between fax requests")
    p.add_argument("--settle", type=float, default=5, help="seconds after the uploads before memory is read")
    p.add_argument("--smaps", action="store_true", help="where the host's memory is, before and after")
    args = p.parse_args()

    folder = tempfile.mkdtemp(prefix="tormalin-slow-")
    proc, port = start_host(os.path.abspath(args.bin), folder, args.host_arg, ["--speed", "fast"])
    try:
        if args.uploads:
            measure_uploads(port, args, proc.pid)
            return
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
