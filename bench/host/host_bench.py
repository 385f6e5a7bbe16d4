#!/usr/bin/env python3
"""Benchmarks of tormalin-host with the real extension and fax service.

  upload   a large upload through the host into the document file, against a
           raw loopback socket-to-file copy of the same bytes, interleaved
           rounds in one run; the ratio of the medians
  memory   host peak memory (VmHWM) with many concurrent large uploads
  faxes    many concurrent fax requests on a fast line: outcomes, p50/p99
           time to the redirect, host peak memory

Usage: bench/host/host_bench.py [--bin build/bin] [upload|memory|faxes]...
"""
import argparse, os, socket, statistics, subprocess, sys, tempfile, threading, time, re, shutil

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BOUNDARY = "----tormalinBenchBoundary"
FIXTURE = os.path.join(ROOT, "tests", "fixtures", "documents", "fax-ready.tif")


def start_host(bin_dir, folder, host_args, faxd_args):
    proc = subprocess.Popen([os.path.join(bin_dir, "tormalin-host"), "--listen", "127.0.0.1:0",
                             "--data", os.path.join(folder, "data"), "--access-log", os.path.join(folder, "access.log")]
                            + host_args + ["--"] + faxd_args,
                            stdout=subprocess.PIPE, stderr=open(os.path.join(folder, "host.err"), "w"))
    line = proc.stdout.readline().decode()
    m = re.search(r"127\.0\.0\.1:(\d+)/", line)
    if not m:
        raise SystemExit("host did not start: " + open(os.path.join(folder, "host.err")).read())
    return proc, int(m.group(1))


def stop_host(proc):
    proc.terminate()
    proc.wait(timeout=120)


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def head_and_tail(target, size):
    head = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"document\"; filename=\"big.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{BOUNDARY}--\r\n".encode()
    length = len(head) + size + len(tail)
    request = (f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
               f"Content-Length: {length}\r\n\r\n").encode()
    return request + head, tail


def send_zeros(s, size):
    """Sends size zero bytes in 1 MiB blocks, never holding the whole body."""
    block = b"\0" * (1 << 20)
    left = size
    while left:
        n = min(left, len(block))
        s.sendall(block[:n])
        left -= n


def post(port, target, size=None, content=None, until_close=False):
    """Posts one document; returns (seconds to the first response byte, response head)."""
    data = content if content is not None else None
    head, tail = head_and_tail(target, len(data) if data is not None else size)
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    if data is not None:
        s.sendall(data)
    else:
        send_zeros(s, size)
    s.sendall(tail)
    first = s.recv(4096)
    at = time.monotonic() - start
    if until_close:
        while s.recv(65536):
            pass
    s.close()
    return at, first.decode(errors="replace")


class RawCopy:
    """bench_raw_copy: loopback socket to a file on the same disk as the
    host's documents, with nothing in between. The limit."""

    def __init__(self, bin_dir, folder, read_bytes, write_bytes):
        self.path = os.path.join(folder, f"raw-{read_bytes}-{write_bytes}.bin")
        self.proc = subprocess.Popen([os.path.join(bin_dir, "bench_raw_copy"), "--file", self.path,
                                      "--read-bytes", str(read_bytes), "--write-bytes", str(write_bytes)],
                                     stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def run(self, size):
        start = time.monotonic()
        s = socket.create_connection(("127.0.0.1", self.port))
        send_zeros(s, size)
        s.shutdown(socket.SHUT_WR)
        answer = s.recv(2)
        took = time.monotonic() - start
        s.close()
        assert answer == b"ok", answer
        os.unlink(self.path)
        return took

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def spread(times, size):
    rates = sorted(size / t / 1e6 for t in times)
    return f"{rates[len(rates) // 2]:.0f} MB/s ({rates[0]:.0f}-{rates[-1]:.0f})"


def interleaved_rounds(variants, rounds, times):
    """Runs each (name, run) of variants once a round, appending its result
    to times[name]. Each variant goes first in turn; every file of the run
    before is gone and written back, so each starts with the same cache."""
    for round_ in range(rounds):
        order = variants[round_ % len(variants):] + variants[:round_ % len(variants)]
        for name, run in order:
            os.sync()
            time.sleep(0.2)
            times[name].append(run())


def bench_upload(args):
    size = args.upload_mib << 20
    folder = tempfile.mkdtemp(prefix="tormalin-bench-")
    proc, port = start_host(args.bin, folder, ["--max-body", "1G", "--threads", "8"], ["--speed", "fast"])

    def host_run():
        # A document of zeros is refused by the fax service at once, so the
        # redirect comes right after the upload; reading on until the close
        # lets the extension delete the document before the next run.
        t, first = post(port, "/fax?Session=bench&Faxno=555", size=size, until_close=True)
        assert first.startswith("HTTP/1.0 301"), first
        return t

    # The host reads from the socket what has arrived, up to 64 KiB at a
    # time, and the extension writes the document in 8 KiB blocks. "raw"
    # does the same system calls with nothing in between; "raw8" reads 8 KiB
    # at a time too (the figure earlier runs compared with), "rawbig" writes
    # each read whole (the limit of larger file writes).
    copies = {"raw": RawCopy(args.bin, folder, args.raw_read_kib << 10, 8 << 10),
              "raw8": RawCopy(args.bin, folder, 8 << 10, 8 << 10),
              "rawbig": RawCopy(args.bin, folder, args.raw_read_kib << 10, args.raw_read_kib << 10)}
    times = {"host": [], "raw": [], "raw8": [], "rawbig": []}
    variants = [("host", host_run)] + [(name, (lambda c: lambda: c.run(size))(c)) for name, c in copies.items()]
    try:
        interleaved_rounds(variants, args.rounds, times)
    finally:
        stop_host(proc)
        for c in copies.values():
            c.stop()
        shutil.rmtree(folder, ignore_errors=True)
    h = statistics.median(times["host"])
    ratio = {name: statistics.median(times[name]) / h for name in copies}
    print(f"upload {args.upload_mib} MiB x {args.rounds}, median MB/s (min-max):")
    print(f"  host, ReadClient 8 KiB, document written in 8 KiB blocks: {spread(times['host'], size)}")
    print(f"  raw, reads up to {args.raw_read_kib} KiB, 8 KiB writes: {spread(times['raw'], size)}, "
          f"host/raw {ratio['raw']:.2f}")
    print(f"  raw, 8 KiB reads, 8 KiB writes: {spread(times['raw8'], size)}, host/raw {ratio['raw8']:.2f}")
    print(f"  raw, reads up to {args.raw_read_kib} KiB written whole: {spread(times['rawbig'], size)}, "
          f"host/raw {ratio['rawbig']:.2f}")


def memory_peak(bin_dir, clients, mib):
    """clients concurrent uploads of mib MiB each: the host's peak RSS."""
    folder = tempfile.mkdtemp(prefix="tormalin-bench-")
    # Every client is 127.0.0.1 here: the per-client limits are raised.
    proc, port = start_host(bin_dir, folder, ["--max-body", "1G", "--threads", str(clients + 8),
                                              "--max-connections-per-client", str(clients + 8),
                                              "--max-uploads-per-client", str(clients + 8)],
                            ["--speed", "fast"])
    errors = []
    size = mib << 20

    def one(i):
        try:
            t, first = post(port, f"/fax?Session=m{i}&Faxno=555", size=size)
            if not first.startswith("HTTP/1.0 301"):
                errors.append(first[:40])
        except OSError as e:
            errors.append(str(e))

    try:
        threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - start
        peak = peak_kib(proc.pid)
    finally:
        stop_host(proc)
        shutil.rmtree(folder, ignore_errors=True)
    return {"seconds": took, "errors": len(errors), "peak_mib": peak / 1024}


def bench_memory(args):
    m = memory_peak(args.bin, args.clients, args.memory_mib)
    print(f"memory: {args.clients} concurrent uploads of {args.memory_mib} MiB in {m['seconds']:.1f} s, "
          f"{m['errors']} errors, host peak RSS {m['peak_mib']:.1f} MiB")


def bench_faxes(args):
    folder = tempfile.mkdtemp(prefix="tormalin-bench-")
    proc, port = start_host(args.bin, folder, ["--threads", str(args.limit),
                                               "--max-connections-per-client", str(args.faxes + 8),
                                               "--max-uploads-per-client", str(args.faxes + 8)],
                            ["--speed", "fast", "--lines", "8"])
    document = open(FIXTURE, "rb").read()
    results = []
    lock = threading.Lock()
    barrier = threading.Barrier(args.faxes)

    def one(i):
        barrier.wait()
        try:
            t, first = post(port, f"/fax?Session=f{i}&Faxno=555{i:04d}", content=document, until_close=True)
        except OSError as e:
            t, first = 0, "error " + str(e)
        with lock:
            results.append((t, first))

    try:
        threads = [threading.Thread(target=one, args=(i,)) for i in range(args.faxes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = peak_kib(proc.pid)
    finally:
        stop_host(proc)
        shutil.rmtree(folder, ignore_errors=True)
    sent = sorted(t for t, r in results if "Error=0&FaxError=0" in r)
    busy = sum(1 for _, r in results if r.startswith("HTTP/1.1 503"))
    other = len(results) - len(sent) - busy
    q = statistics.quantiles(sent, n=100) if len(sent) > 1 else [0] * 99
    print(f"faxes: {args.faxes} concurrent, limit {args.limit}, 8 lines fast: {len(sent)} sent, {busy} refused "
          f"with 503, {other} other; time to redirect p50 {q[49]:.2f} s, p99 {q[98]:.2f} s; "
          f"host peak RSS {peak / 1024:.1f} MiB")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    p.add_argument("--upload-mib", type=int, default=200)
    p.add_argument("--rounds", type=int, default=6)
    p.add_argument("--raw-read-kib", type=int, default=64, help="read size of the raw copy")
    p.add_argument("--memory-mib", type=int, default=100)
    p.add_argument("--clients", type=int, default=100)
    p.add_argument("--faxes", type=int, default=200)
    p.add_argument("--limit", type=int, default=256, help="--threads of the host for the faxes run")
    p.add_argument("which", nargs="*", default=["upload", "memory", "faxes"])
    args = p.parse_args()
    for name in args.which:
        {"upload": bench_upload, "memory": bench_memory, "faxes": bench_faxes}[name](args)


if __name__ == "__main__":
    main()
