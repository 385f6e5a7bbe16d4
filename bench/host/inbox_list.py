#!/usr/bin/env python3
"""The inbox list's answer time with many faxes in one folder.

Fills an inbox with --faxes faxes of one virtual fax machine (a small TIFF
and one page picture each, times a second apart), starts tormalin-host with
the real extension and fax service on it (the service lists the inbox at
its start), and times GET /inbox/list?line=virtual&offset=N&limit=10, the
request the inbox page makes, --requests times each for the first page, a
page in the middle and the last page. Prints the median and the range of
each, and how long the host and the service took to start (the service
reads the inbox's folders once then). Run it with the --bin of each build
to compare them.

Usage: bench/host/inbox_list.py [--bin build/bin] [--faxes 16000] [--requests 20]
"""
import argparse, http.client, os, re, statistics, tempfile, time, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_bench import start_host  # noqa: E402

TIFF = bytes.fromhex("49492a00080000000000")  # a header: the list never reads the TIFF


def fill(inbox, count):
    folder = os.path.join(inbox, "5550100")
    os.makedirs(folder, exist_ok=True)
    start = int(time.time()) - count
    for i in range(count):
        stem = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(start + i)) + "-" + str(i + 1)
        for name, data in ((stem + ".tif", TIFF), (stem + "-1.png", b"png")):
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (start + i, start + i))



def timed(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    began = time.monotonic()
    conn.request("GET", path)
    response = conn.getresponse()
    body = response.read()
    took = time.monotonic() - began
    conn.close()
    if response.status != 200:
        raise SystemExit(f"{path}: {response.status}")
    return took, body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin")
    parser.add_argument("--faxes", type=int, default=16000)
    parser.add_argument("--requests", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tormalin-inbox-bench-") as folder:
        fill(os.path.join(folder, "data", "inbox"), args.faxes)
        began = time.monotonic()
        proc, port = start_host(os.path.abspath(args.bin), folder, [], ["--speed", "fast"])
        started = time.monotonic() - began
        try:
            _, body = timed(port, "/inbox/list?line=virtual&offset=0&limit=10")  # and the index is there
            total = int(re.search(rb'"total":(\d+)', body).group(1))
            print(f"{args.bin}: {total} faxes listed; host and service up in {started:.2f} s")
            for name, offset in (("first page", 0), ("middle page", args.faxes // 2), ("last page", args.faxes - 10)):
                times = [timed(port, f"/inbox/list?line=virtual&offset={offset}&limit=10")[0] * 1000
                         for _ in range(args.requests)]
                print(f"  {name:12} median {statistics.median(times):9.2f} ms  ({min(times):.2f}-{max(times):.2f})")
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
