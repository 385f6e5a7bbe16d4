#!/usr/bin/env python3
"""Fax requests in bursts against two builds side by side, in one run.

  burst    N concurrent requests (default 200), each posting a two-page PDF,
           to a host with --threads 256 and the fax service on 8 fast lines.
           Per request the time to the redirect and the codes the redirect
           carries (Error, FaxError); p50 and p99, the host's and the fax
           service's peak RSS (VmHWM). Rounds interleave the builds
           A B B A A B ..., and each figure is the median of the rounds with
           their min-max.
  hostile  20 concurrent requests: one PostScript document that loops for
           ever, then, once its converter runs, 19 two-page PDFs. The
           ordinary ones' longest time to the redirect and whether they
           all came back before the loop; the loop's codes and text. Once
           per build: the loop lasts the service's --render-timeout
           (default 120 s).

Usage: bench/host/fax_burst.py --build LABEL=BIN_DIR --build LABEL=BIN_DIR
                               [--rounds N] [--faxes N] [burst] [hostile]
bench/host/faxes.sh builds this tree and a peer revision and runs this.
"""
import argparse, os, re, shutil, statistics, subprocess, sys, tempfile, threading, time, urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_bench import ROOT, peak_kib, post, start_host, stop_host  # noqa: E402

DOCUMENT = os.path.join(ROOT, "tests", "fixtures", "documents", "two-pages.pdf")
# PostScript is a program: this one never ends, and only the render
# time-out stops it.
LOOP = b"%!PS\n{ } loop"
HOST_ARGS = ["--threads", "256"]
FAXD_ARGS = ["--speed", "fast", "--lines", "8"]


class Outcome:
    """What one request's response said."""

    def __init__(self, seconds, response, ended):
        self.seconds = seconds  # connect to the first response byte
        self.ended = ended      # monotonic time of that byte
        self.status = response.split(" ", 2)[1] if response.startswith("HTTP/") else "none"
        m = re.search(r"Error=(-?\d+)&FaxError=(-?\d+)&ErrorText=([^\n]*)", response)
        self.redirected = self.status == "301" and m is not None
        self.error = int(m.group(1)) if m else None
        self.fax_error = int(m.group(2)) if m else None
        self.text = urllib.parse.unquote(m.group(3)) if m else response[:60].strip()

    @property
    def sent(self):
        return self.redirected and self.error == 0 and self.fax_error == 0

    def codes(self):
        if not self.redirected:
            return f"HTTP {self.status}"
        return f"Error={self.error} FaxError={self.fax_error}"


def request(port, session, number, content):
    try:
        seconds, first = post(port, f"/fax?Session={session}&Faxno={number}", content=content, until_close=True)
        return Outcome(seconds, first, time.monotonic())
    except OSError as e:
        return Outcome(0.0, "error " + str(e), time.monotonic())


def children(pid):
    """Processes whose parent is pid, with their command names."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # comm is in parentheses and may hold spaces; ppid follows the state.
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid:
            found.append((int(entry), comm))
    return found


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        for child in children(todo.pop()):
            out.append(child)
            todo.append(child[0])
    return out


def per_client_limits(bin_dir):
    """Every request of the burst comes from one address: lift the host's
    per-address limits where the build has them."""
    help_text = subprocess.run([os.path.join(bin_dir, "tormalin-host"), "--help"],
                               capture_output=True, text=True).stdout
    limits = []
    if "--max-uploads-per-client" in help_text:
        limits += ["--max-uploads-per-client", "1000"]
    if "--max-connections-per-client" in help_text:
        limits += ["--max-connections-per-client", "1000"]
    return limits


class Host:
    """tormalin-host of one build with its fax service, in a folder of its own."""

    def __init__(self, bin_dir, faxd_args=()):
        self.folder = tempfile.mkdtemp(prefix="tormalin-fax-burst-")
        self.proc, self.port = start_host(bin_dir, self.folder, HOST_ARGS + per_client_limits(bin_dir),
                                          FAXD_ARGS + list(faxd_args))
        faxd = [pid for pid, comm in children(self.proc.pid) if comm.startswith("tormalin-faxd")]
        self.faxd = faxd[0] if faxd else None

    def peaks(self):
        """Peak RSS of the host and of the fax service, in KiB."""
        return peak_kib(self.proc.pid), peak_kib(self.faxd) if self.faxd else 0

    def refusals(self):
        """Why the fax service refused documents, from its log (the host's stderr)."""
        with open(os.path.join(self.folder, "host.err"), errors="replace") as f:
            return re.findall(r"refused job \d+: ([^\n]*)", f.read())

    def converter_running(self):
        """A converter is at work on a document: an exec'd gs, or a process
        forked from the Ghostscript starter, which bears the starter's name
        (so one more than the starter itself)."""
        names = [comm for _, comm in descendants(self.faxd)] if self.faxd else []
        return "gs" in names or names.count("tormalin-gs-starter"[:15]) > 1

    def stop(self):
        try:
            stop_host(self.proc)
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)


def concurrently(port, contents, prefix):
    """One thread per document, all let go together; outcomes in order."""
    barrier = threading.Barrier(len(contents))
    outcomes = [None] * len(contents)

    def one(i):
        barrier.wait()
        # A number of its own each: one far end takes one call at a time.
        outcomes[i] = request(port, f"{prefix}{i}", f"555{i:04d}", contents[i])

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(contents))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcomes


def percentile(values, p):
    if not values:
        return float("nan")
    if len(values) == 1:
        return values[0]
    return statistics.quantiles(values, n=100, method="inclusive")[p - 1]


def burst_round(bin_dir, faxes, document):
    host = Host(bin_dir)
    try:
        start = time.monotonic()
        outcomes = concurrently(host.port, [document] * faxes, "b")
        took = time.monotonic() - start
        host_peak, faxd_peak = host.peaks()
    finally:
        host.stop()
    times = sorted(o.seconds for o in outcomes if o.redirected)
    others = {}
    for o in outcomes:
        if not o.sent:
            others[o.codes()] = others.get(o.codes(), 0) + 1
    return {"sent": sum(o.sent for o in outcomes), "others": others, "p50": percentile(times, 50),
            "p99": percentile(times, 99), "max": times[-1] if times else float("nan"), "took": took,
            "host_mib": host_peak / 1024, "faxd_mib": faxd_peak / 1024}


def hostile_run(bin_dir, ordinary, document, render_timeout=None):
    """render_timeout: the service's --render-timeout, its default when None."""
    host = Host(bin_dir, [] if render_timeout is None else ["--render-timeout", f"{render_timeout:g}"])
    try:
        loop_result = {}
        loop_thread = threading.Thread(target=lambda: loop_result.update(o=request(host.port, "loop", "5559999", LOOP)))
        loop_thread.start()
        # The others go once the loop's converter runs, so that every one of
        # them arrives while the loop is being rendered.
        deadline = time.monotonic() + 20
        while not host.converter_running() and time.monotonic() < deadline:
            time.sleep(0.01)
        started = host.converter_running()
        outcomes = concurrently(host.port, [document] * ordinary, "h")
        loop_thread.join()
        host_peak, faxd_peak = host.peaks()
        refusals = host.refusals()
    finally:
        host.stop()
    loop = loop_result["o"]
    return {"loop": loop, "ordinary": outcomes, "converter_seen": started, "refusals": refusals,
            "before_loop": sum(o.ended < loop.ended for o in outcomes),
            "sent": sum(o.sent for o in outcomes),
            "max": max(o.seconds for o in outcomes), "host_mib": host_peak / 1024, "faxd_mib": faxd_peak / 1024}


def spread(values, unit, digits=2):
    values = sorted(values)
    median = statistics.median(values)
    return f"{median:.{digits}f} {unit} ({values[0]:.{digits}f}-{values[-1]:.{digits}f})"


def sent_cell(rounds, faxes):
    counts = [r["sent"] for r in rounds]
    cell = f"{faxes}/{faxes} in every round" if min(counts) == faxes else \
        f"{statistics.median(counts):g}/{faxes} ({min(counts)}-{max(counts)})"
    others = {}
    for r in rounds:
        for codes, n in r["others"].items():
            others[codes] = others.get(codes, 0) + n
    if others:
        cell += "; not sent, all rounds: " + ", ".join(f"{n}x {c}" for c, n in sorted(others.items()))
    return cell


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", action="append", required=True, metavar="LABEL=BIN_DIR",
                   help="a build to measure (twice: the two sides; once: that build alone)")
    p.add_argument("--rounds", type=int, default=6, help="burst rounds per build")
    p.add_argument("--faxes", type=int, default=200, help="requests in one burst")
    p.add_argument("--ordinary", type=int, default=19, help="ordinary requests beside the loop")
    p.add_argument("which", nargs="*", help="burst, hostile (default: both)")
    args = p.parse_args()
    args.which = args.which or ["burst", "hostile"]
    for name in args.which:
        if name not in ("burst", "hostile"):
            p.error(f"unknown scenario {name!r} (burst, hostile)")
    builds = []
    for b in args.build:
        label, _, bin_dir = b.partition("=")
        for program in ("tormalin-host", "tormalin-faxd", "tormalin.so"):
            if not os.path.exists(os.path.join(bin_dir, program)):
                raise SystemExit(f"{os.path.join(bin_dir, program)}: not built")
        builds.append((label, bin_dir))
    document = open(DOCUMENT, "rb").read()

    burst = {label: [] for label, _ in builds}
    if "burst" in args.which:
        for round_ in range(args.rounds):
            order = builds if round_ % 2 == 0 else builds[::-1]
            for label, bin_dir in order:
                r = burst_round(bin_dir, args.faxes, document)
                burst[label].append(r)
                print(f"round {round_ + 1} {label}: {r['sent']}/{args.faxes} sent with codes 0 {r['others'] or ''}"
                      f" p50 {r['p50']:.2f} s p99 {r['p99']:.2f} s max {r['max']:.2f} s, burst {r['took']:.1f} s;"
                      f" peak RSS host {r['host_mib']:.1f} MiB, fax service {r['faxd_mib']:.1f} MiB", flush=True)

    hostile = {}
    if "hostile" in args.which:
        for label, bin_dir in builds:
            h = hostile_run(bin_dir, args.ordinary, document)
            hostile[label] = h
            loop = h["loop"]
            print(f"hostile {label}: ordinary {h['sent']}/{args.ordinary} sent with codes 0, longest time to "
                  f"redirect {h['max']:.2f} s, {h['before_loop']} back before the loop; loop {loop.codes()} "
                  f"after {loop.seconds:.1f} s: {loop.text!r}; the service refused {h['refusals']}"
                  + ("" if h["converter_seen"] else " (its converter was never seen running)"), flush=True)

    labels = [label for label, _ in builds]
    rows = []
    if burst[labels[0]]:
        n = args.faxes
        rows += [
            (f"burst: {n} concurrent two-page PDFs, sent with codes 0", [sent_cell(burst[l], n) for l in labels]),
            ("burst: time to redirect p50", [spread([r["p50"] for r in burst[l]], "s") for l in labels]),
            ("burst: time to redirect p99", [spread([r["p99"] for r in burst[l]], "s") for l in labels]),
            ("burst: host peak RSS", [spread([r["host_mib"] for r in burst[l]], "MiB", 1) for l in labels]),
            ("burst: fax service peak RSS", [spread([r["faxd_mib"] for r in burst[l]], "MiB", 1) for l in labels]),
        ]
    if hostile:
        o = args.ordinary
        rows += [
            (f"hostile: {o} two-page PDFs beside a looping PostScript, sent with codes 0",
             [f"{hostile[l]['sent']}/{o}" for l in labels]),
            ("hostile: their longest time to redirect", [f"{hostile[l]['max']:.2f} s" for l in labels]),
            ("hostile: of them back before the loop", [f"{hostile[l]['before_loop']}/{o}" for l in labels]),
            ("hostile: the loop's redirect", [f"{hostile[l]['loop'].codes()} after {hostile[l]['loop'].seconds:.1f} s, "
                                              f"\"{hostile[l]['loop'].text}\"" for l in labels]),
            ("hostile: the fax service's refusals", ["; ".join(f"\"{r}\"" for r in hostile[l]["refusals"]) or "none"
                                                     for l in labels]),
        ]
    if rows:
        rounds = f", medians of {args.rounds} interleaved rounds (min-max)" if burst[labels[0]] else ""
        print(f"\n`--threads 256 -- --speed fast --lines 8`{rounds}:\n")
        print("| | " + " | ".join(labels) + " |")
        print("|---|" + "---|" * len(labels))
        for name, cells in rows:
            print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
