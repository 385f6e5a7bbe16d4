#!/usr/bin/env python3
"""A flood of looping PostScript from one web client, and one ordinary fax
from another, through the real host and fax service.

Fifteen 13-byte PostScript files that each loop until the render time-out
are posted at once from 127.0.0.1; once their converters run, a two-page PDF
is posted from 127.0.0.2. Printed per setting: the PDF's time to its redirect
and its codes, how many of the loops were answered before it, and how long
the flood took to drain. Two settings in one run, on 15 render workers:
`--render-share 15` (one client may take every worker, as a pool without
shares) and the default share (half the workers, 7).

Usage: bench/render/flood.py [BIN_DIR] [--render-timeout S]
(default build/bin, 20 s: the loops' time-out, so the run takes a minute or two)
"""
import argparse, os, re, shutil, socket, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
from host_bench import BOUNDARY, ROOT, start_host, stop_host  # noqa: E402

DOCUMENT = os.path.join(ROOT, "tests", "fixtures", "documents", "two-pages.pdf")
LOOP = b"%!PS\n{ } loop"  # 13 bytes
WORKERS = 15


def post(port, source, session, number, name, content):
    """Posts one document from the source address; (seconds to the first
    response byte, monotonic time of it, the response)."""
    body = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"document\"; filename=\"{name}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + content + f"\r\n--{BOUNDARY}--\r\n".encode()
    head = (f"POST /fax?Session={session}&Faxno={number} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode()
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
    s.sendall(head + body)
    response = b""
    first_at = None
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        if first_at is None:
            first_at = time.monotonic()
        response += chunk
    s.close()
    first_at = first_at or time.monotonic()
    return first_at - start, first_at, response.decode(errors="replace")


def codes(response):
    m = re.search(r"Error=(-?\d+)&FaxError=(-?\d+)", response)
    return f"Error={m.group(1)} FaxError={m.group(2)}" if m else response[:40]


def run(bin_dir, timeout, share):
    folder = tempfile.mkdtemp(prefix="tormalin-flood-")
    faxd = ["--speed", "fast", "--lines", "8", "--render-workers", str(WORKERS), "--render-timeout", str(timeout),
            "--render-page-timeout", str(timeout)] + (["--render-share", str(share)] if share else [])
    proc, port = start_host(bin_dir, folder, ["--max-uploads-per-client", "32"], faxd)
    try:
        loops = [None] * 15

        def loop(i):
            loops[i] = post(port, "127.0.0.1", f"loop{i}", f"55599{10 + i}", "loop.ps", LOOP)

        start = time.monotonic()
        threads = [threading.Thread(target=loop, args=(i,)) for i in range(15)]
        for t in threads:
            t.start()
        rendering = os.path.join(folder, "data", "spool", "render")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.isdir(rendering) and len(os.listdir(rendering)) >= min(share or WORKERS // 2, WORKERS):
                break
            time.sleep(0.01)
        time.sleep(0.5)  # every loop submitted
        seconds, at, response = post(port, "127.0.0.2", "other", "5550100", "two-pages.pdf",
                                     open(DOCUMENT, "rb").read())
        for t in threads:
            t.join()
        drained = time.monotonic() - start
    finally:
        stop_host(proc)
        shutil.rmtree(folder, ignore_errors=True)
    before = sum(1 for l in loops if l and l[1] < at)
    return seconds, codes(response), before, drained


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("bin_dir", nargs="?", default=os.path.join(ROOT, "build", "bin"))
    p.add_argument("--render-timeout", type=float, default=20)
    args = p.parse_args()
    print(f"15 looping PostScript files from 127.0.0.1, a two-page PDF from 127.0.0.2; {WORKERS} render workers, "
          f"--render-timeout {args.render_timeout:g}:\n")
    print("| setting | the PDF's time to redirect | its codes | loops answered before it | flood drained after |")
    print("|---|---|---|---|---|")
    for label, share in ((f"`--render-share {WORKERS}` (no share)", WORKERS), ("default share (7)", 0)):
        seconds, result, before, drained = run(args.bin_dir, args.render_timeout, share)
        print(f"| {label} | {seconds:.2f} s | {result} | {before}/15 | {drained:.1f} s |", flush=True)


if __name__ == "__main__":
    main()
