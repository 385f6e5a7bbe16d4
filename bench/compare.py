#!/usr/bin/env python3
"""The fax service's benchmarks on two builds side by side, in one run.

Each benchmark runs on both builds in interleaved rounds (A B, then B A,
...), so that both meet the same load; the table gives each figure of
bench/README.md for both, medians of the rounds with their range where a
benchmark has rounds of its own.

  faxd     bench_faxd [--faxd-lines N]: one call's speed on audio and on T.38
           (1 and 10 dense fine pages, median of 5), the parallel lines'
           share of linear, and rendering (20-page PDF, 20 pages of text, a
           picture)
  bursts   bench/host/fax_burst.py's burst (200 two-page PDFs at once, 8
           fast lines) in --rounds rounds, then the looping PostScript
           beside 19 PDFs once per build (the render time-out shortened to
           --render-timeout: the loop's time is that time-out, the others'
           do not depend on it)
  sip      bench/sip/sip_calls on the line test document, for each count of
           --sip-calls on T.38 and G.711 at real time (some 95 s a run)
  host     the host's 200 MiB upload against the raw copy (64 KiB reads,
           8 KiB writes) in --rounds rounds, each of the three first in
           turn; then 100 concurrent uploads of 100 MiB and the host's peak
           RSS, once per build

Usage: bench/compare.py --build LABEL=BIN_DIR --build LABEL=BIN_DIR
                        [--rounds N] [--sip-calls "100 200"] [--faxd-lines N]
                        [--only NAME,...] [--skip NAME,...]
bench/compare.sh builds this tree and a peer revision and runs this.
"""
import argparse, os, re, shutil, statistics, subprocess, sys, tempfile, time

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "host"))
import fax_burst  # noqa: E402
import host_bench  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, ".."))
LINE_DOCUMENT = os.path.join(ROOT, "tests", "fixtures", "documents", "dense-text.tif")
BENCHMARKS = ("faxd", "bursts", "sip", "host")


def spread(values, unit="", digits=2):
    """The median with the range, or the one value."""
    values = sorted(v for v in values if v is not None)
    if not values:
        return "none"
    u = f" {unit}" if unit else ""
    median = statistics.median(values)
    if len(values) == 1 or values[0] == values[-1]:
        return f"{median:.{digits}f}{u}"
    return f"{median:.{digits}f}{u} ({values[0]:.{digits}f}-{values[-1]:.{digits}f})"


def interleaved(builds, rounds):
    """The builds in rounds, A B, B A, A B, ..."""
    for round_ in range(rounds):
        yield from (builds if round_ % 2 == 0 else builds[::-1])


class Table:
    """Rows of figures, a cell per build."""

    def __init__(self, labels):
        self.labels = labels
        self.sections = []

    def section(self, title):
        self.sections.append((title, []))

    def row(self, name, cells):
        self.sections[-1][1].append((name, [cells.get(label, "none") for label in self.labels]))

    def print(self):
        print("\n| | " + " | ".join(self.labels) + " |")
        print("|---|" + "---|" * len(self.labels))
        for title, rows in self.sections:
            if rows:
                print(f"| **{title}** |" + " |" * len(self.labels))
            for name, cells in rows:
                print(f"| {name} | " + " | ".join(cells) + " |")


# bench_faxd's lines, as bench/faxd/bench_faxd.cpp prints them.
FAXD_SPEED = re.compile(r"^(audio|T\.38)\s+(\d+) page\(s\):\s+([\d.]+) s simulated,\s+(\d+) x real time per CPU "
                        r"second \(range (\d+)-(\d+)\)(.*)$")
FAXD_PARALLEL_HEAD = re.compile(r"^== parallel lines on (audio|T\.38)")
FAXD_PARALLEL = re.compile(r"^\s*(\d+) lines:\s+(\d+) x real time in all,\s+([\d.]+) % of linear")
FAXD_RENDER = re.compile(r"^(20-page PDF|20 pages of text|picture \([^)]*\))\s+(\d+) pages in ([\d.]+) s:\s+([\d.]+) "
                         r"pages/s, ([\d.]+) s a page")


def run_faxd(builds, args, table):
    results = {}
    for label, bin_dir in builds:
        started = time.monotonic()
        out = subprocess.run([os.path.join(bin_dir, "bench_faxd"), str(args.faxd_lines)],
                             capture_output=True, text=True)
        took = time.monotonic() - started
        speed, parallel, render = {}, {}, {}
        medium = None
        for line in out.stdout.splitlines():
            if m := FAXD_SPEED.match(line):
                failed = " call failed" if "FAILED" in m.group(7) else ""
                speed[(m.group(1), int(m.group(2)))] = (f"{float(m.group(3)):.0f} s of call: {m.group(4)}x "
                                                        f"({m.group(5)}-{m.group(6)}){failed}")
            elif m := FAXD_PARALLEL_HEAD.match(line):
                medium = m.group(1)
            elif (m := FAXD_PARALLEL.match(line)) and medium:
                parallel.setdefault(medium, []).append((int(m.group(1)), float(m.group(3))))
            elif m := FAXD_RENDER.match(line):
                name = m.group(1).split(" (")[0].strip()
                render[name] = f"{float(m.group(4)):.1f} pages/s ({float(m.group(5)):.2f} s a page)" \
                    if name != "picture" else f"{float(m.group(3)):.2f} s"
        if out.returncode != 0 or not speed:
            print(f"bench_faxd {label}: exit {out.returncode}\n{out.stderr[-2000:]}", file=sys.stderr)
        results[label] = (speed, parallel, render)
        print(f"faxd {label}: {took:.0f} s", flush=True)
        print("\n".join("  " + line for line in out.stdout.splitlines()), flush=True)

    table.section(f"fax line and rendering (bench_faxd {args.faxd_lines})")
    for medium in ("audio", "T.38"):
        for pages in (1, 10):
            table.row(f"{pages} fine page{'s' if pages > 1 else ''}, one core, {medium}",
                      {label: r[0].get((medium, pages), "none") for label, r in results.items()})
        table.row(f"parallel 1-page calls on {medium}, % of linear",
                  {label: " / ".join(f"{n}: {share:.0f}" for n, share in r[1].get(medium, []) if n > 1) or "none"
                   for label, r in results.items()})
    for name in ("20-page PDF", "20 pages of text", "picture"):
        table.row(name, {label: r[2].get(name, "none") for label, r in results.items()})


def run_bursts(builds, args, table):
    document = open(fax_burst.DOCUMENT, "rb").read()
    burst = {label: [] for label, _ in builds}
    for n, (label, bin_dir) in enumerate(interleaved(builds, args.rounds)):
        r = fax_burst.burst_round(bin_dir, args.faxes, document)
        burst[label].append(r)
        print(f"burst round {n // 2 + 1} {label}: {r['sent']}/{args.faxes} sent with codes 0 {r['others'] or ''}"
              f" p50 {r['p50']:.2f} s p99 {r['p99']:.2f} s, peak RSS host {r['host_mib']:.1f} MiB,"
              f" fax service {r['faxd_mib']:.1f} MiB", flush=True)
    hostile = {}
    for label, bin_dir in builds:
        h = fax_burst.hostile_run(bin_dir, 19, document, render_timeout=args.render_timeout)
        hostile[label] = h
        print(f"hostile {label}: {h['sent']}/19 sent, longest {h['max']:.2f} s, {h['before_loop']} before the loop;"
              f" loop {h['loop'].codes()} after {h['loop'].seconds:.1f} s", flush=True)

    table.section(f"fax bursts ({args.rounds} rounds each; `--threads 256 -- --speed fast --lines 8`)")
    labels = [label for label, _ in builds]
    table.row(f"burst: sent with fax code 0", {l: fax_burst.sent_cell(burst[l], args.faxes) for l in labels})
    table.row("burst: time to redirect, p50", {l: spread([r["p50"] for r in burst[l]], "s") for l in labels})
    table.row("burst: time to redirect, p99", {l: spread([r["p99"] for r in burst[l]], "s") for l in labels})
    table.row("burst: host peak RSS", {l: spread([r["host_mib"] for r in burst[l]], "MiB", 1) for l in labels})
    table.row("burst: fax service peak RSS", {l: spread([r["faxd_mib"] for r in burst[l]], "MiB", 1) for l in labels})
    table.row("hostile: the 19 PDFs' longest time to redirect", {l: f"{hostile[l]['max']:.2f} s" for l in labels})
    table.row("hostile: the 19 redirected before the loop", {l: f"{hostile[l]['before_loop']}/19" for l in labels})
    table.row(f"hostile: the loop (`--render-timeout {args.render_timeout:g}`)",
              {l: f"{hostile[l]['loop'].codes()} after {hostile[l]['loop'].seconds:.1f} s" for l in labels})


SIP_LINE = re.compile(r"^(t38|g711) calls=(\d+) .*completed=(\d+) filed=(\d+) wall=([\d.]+)s .*cpu_per_call=([\d.]+)s")


def run_sip(builds, args, table):
    counts = [int(n) for n in args.sip_calls.split()]
    runs = [(n, mode) for n in counts for mode in ("t38", "g711")]
    results = {}
    order = list(builds)
    for n, mode in runs:
        for label, bin_dir in order:
            out = subprocess.run([os.path.join(bin_dir, "sip_calls"), str(n), mode, LINE_DOCUMENT],
                                 capture_output=True, text=True)
            m = next((m for m in map(SIP_LINE.match, out.stdout.splitlines()) if m), None)
            if m:
                cell = f"{m.group(3)}/{n} in {float(m.group(5)):.1f} s, {float(m.group(6)):.3f} s CPU a call"
            else:
                cell = f"exit {out.returncode}: {(out.stderr or out.stdout).strip()[-200:]}"
            results[(n, mode, label)] = cell
            print(f"sip {n} {mode} {label}: {cell}", flush=True)
            for line in out.stdout.splitlines()[1:]:
                print("  " + line, flush=True)
        order.reverse()
    table.section("SIP calls at once (sip_calls, the line test document, real time)")
    for n, mode in runs:
        table.row(f"{n} calls, {'T.38' if mode == 't38' else 'G.711'}",
                  {label: results[(n, mode, label)] for label, _ in builds})


def run_host(builds, args, table):
    size = 200 << 20
    folder = tempfile.mkdtemp(prefix="tormalin-compare-")
    hosts = {}
    raw = None
    try:
        for label, bin_dir in builds:
            sub = os.path.join(folder, str(len(hosts)))
            os.mkdir(sub)
            hosts[label] = host_bench.start_host(bin_dir, sub, ["--max-body", "1G", "--threads", "8"],
                                                 ["--speed", "fast"])
        raw = host_bench.RawCopy(builds[-1][1], folder, 64 << 10, 8 << 10)

        def host_run(port):
            seconds, first = host_bench.post(port, "/fax?Session=bench&Faxno=555", size=size, until_close=True)
            assert first.startswith("HTTP/1.0 301"), first
            return seconds

        variants = [(label, (lambda p: lambda: host_run(p))(port)) for label, (_, port) in hosts.items()]
        variants.append(("raw copy", lambda: raw.run(size)))
        times = {name: [] for name, _ in variants}
        host_bench.interleaved_rounds(variants, args.rounds, times)
        print("upload: " + "; ".join(f"{name} {spread([size / s / 1e6 for s in t], 'MB/s', 0)}"
                                     for name, t in times.items()), flush=True)
    finally:
        for proc, _ in hosts.values():
            host_bench.stop_host(proc)
        if raw:
            raw.stop()
        shutil.rmtree(folder, ignore_errors=True)

    memory = {}
    for label, bin_dir in builds:
        memory[label] = host_bench.memory_peak(bin_dir, 100, 100)
        print(f"memory {label}: {memory[label]}", flush=True)

    table.section(f"host ({args.rounds} rounds of the upload, each first in turn)")
    raw_rates = sorted(size / t / 1e6 for t in times["raw copy"])
    table.row("200 MiB upload, MB/s", {label: spread([size / t / 1e6 for t in times[label]], "MB/s", 0)
                                       + f"; raw copy {statistics.median(raw_rates):.0f} MB/s"
                                       for label, _ in builds})
    table.row("100 concurrent 100 MiB uploads: host peak RSS",
              {label: f"{m['peak_mib']:.1f} MiB, {m['errors']} errors, {m['seconds']:.1f} s"
               for label, m in memory.items()})


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", action="append", required=True, metavar="LABEL=BIN_DIR",
                   help="a build to measure, twice: the two sides")
    p.add_argument("--rounds", type=int, default=4, help="rounds per build of the bursts and the upload")
    p.add_argument("--faxes", type=int, default=200, help="requests in one burst")
    p.add_argument("--sip-calls", default="100 200", help="the counts of SIP calls at once, each a run")
    p.add_argument("--faxd-lines", type=int, default=8, help="bench_faxd's most parallel lines")
    p.add_argument("--render-timeout", type=float, default=20, help="the service's --render-timeout beside the loop")
    p.add_argument("--only", default=",".join(BENCHMARKS), help="the benchmarks to run: " + ", ".join(BENCHMARKS))
    p.add_argument("--skip", default="", help="benchmarks to leave out")
    args = p.parse_args()
    which = [b for b in args.only.split(",") if b and b not in args.skip.split(",")]
    for name in which + [b for b in args.skip.split(",") if b]:
        if name not in BENCHMARKS:
            p.error(f"unknown benchmark {name!r} ({', '.join(BENCHMARKS)})")
    builds = []
    for b in args.build:
        label, _, bin_dir = b.partition("=")
        for program in ("tormalin-host", "tormalin-faxd", "tormalin.so", "bench_faxd", "sip_calls", "bench_raw_copy"):
            if not os.path.exists(os.path.join(bin_dir, program)):
                raise SystemExit(f"{os.path.join(bin_dir, program)}: not built")
        builds.append((label, bin_dir))

    table = Table([label for label, _ in builds])
    started = time.monotonic()
    loads = [os.getloadavg()]
    for name in BENCHMARKS:
        if name in which:
            began = time.monotonic()
            globals()["run_" + name](builds, args, table)
            loads.append(os.getloadavg())
            print(f"== {name}: {time.monotonic() - began:.0f} s", flush=True)
    table.print()
    one_minute = [load[0] for load in loads]
    print(f"\n{time.monotonic() - started:.0f} s in all on {os.cpu_count()} cores; load average (1 min) "
          f"{min(one_minute):.1f}-{max(one_minute):.1f} at the start and after each benchmark")


if __name__ == "__main__":
    main()
