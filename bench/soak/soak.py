#!/usr/bin/env python3
"""A soak of tormalin-host with the real extension and fax service.

Some thousands of mixed requests from several clients at once (each client
from an address of its own in 127.0.0.0/8) against one host whose fax
service runs fast lines:

  sent       a TIFF, a PDF or a text document to a number that answers
  busy       a TIFF to a number that is busy
  refused    a document of no type the fax service renders
  gone       the client goes away half-way through the upload
  hostile    PostScript that loops for ever, eats memory, or reads a file
  log-name   the session is named after the activity log (refused at once)

Before the run (after a warm-up of a few requests of each kind) and after it
(once every request has finished its clean-up) it takes the host's and the
fax service's open descriptors, threads and resident memory. It checks that
they are back near their start, that the working directory holds nothing but
the activity log, that the spool's job and render folders are empty, that no
converter still runs, that every client was told what its request's kind
means, and that the activity log holds exactly the lines each request
writes, whole and in their order, and no other.

Usage: bench/soak/soak.py [--bin build/bin] [--requests N] [--clients N] ...
(bench/soak/run.sh builds what it needs first). Exit status 1 when a check
fails.
"""
import argparse, collections, os, random, re, shutil, socket, statistics, subprocess, sys, tempfile, threading, time
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "documents")
BOUNDARY = "----tormalinSoakBoundary"
BUSY_NUMBER = "5550101"
NETWORK = f"{BUSY_NUMBER} busy\n* answer\n"

# Kind, weight. The documents of each kind are chosen in turn.
KINDS = [("sent", 55), ("busy", 12), ("refused", 10), ("gone", 12), ("hostile", 6), ("log-name", 5)]

HOSTILE = [
    ("loop.ps", b"%!PS\n{ } loop\n"),
    ("eat.ps", b"%!PS\n/a 1 array def { /a [ a a a a a a a a ] def } loop\n"),
    ("peek.ps", b"%!PS\n/Courier findfont 10 scalefont setfont 72 72 moveto\n"
                b"(/etc/passwd) (r) file 100 string readstring pop show showpage\n"),
]
REFUSED = [("data.bin", bytes(range(256)) * 40), ("empty.pdf", b"")]

# The activity log's messages (as the extension writes them).
LINE = re.compile(r"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d) ([^:\r\n]*): \"([\s\S]*?)\"\r\n"
                  r"(?=\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d |$)")
PROGRESS = re.compile(r"JobId in queue\.\.\.|Calling fax number: [^\r\n]*\.\.\.|Page \d+ of \d+ is sent\.\.\.|"
                      r"Status: \d+\.\.\.|")
REFUSAL = re.compile(r"<b>Error:</b>&nbsp[\s\S]*\(0x[0-9a-f]+, 23\)")
BYE = "Bye from faxserver"


def documents():
    read = lambda name: open(os.path.join(FIXTURES, name), "rb").read()
    # Mostly one page: every fax received is filed with a picture of each
    # page, which the fax service makes one page after another.
    return [("fax-ready.tif", read("fax-ready.tif")), ("letter.txt", read("utf8.txt")),
            ("picture.png", read("picture.png")), ("two-pages.pdf", read("two-pages.pdf")),
            ("notes.txt", read("latin1.txt"))]


class Request:
    def __init__(self, index, kind, rng, sent_documents):
        self.index = index
        self.kind = kind
        self.session = "Tormalin" if kind == "log-name" else f"k{index}"
        self.number = BUSY_NUMBER if kind == "busy" else f"556{index:05d}"
        if kind in ("sent", "busy", "gone", "log-name"):
            self.title, self.content = sent_documents[index % len(sent_documents)]
        elif kind == "refused":
            self.title, self.content = REFUSED[index % len(REFUSED)]
        else:
            self.title, self.content = HOSTILE[index % len(HOSTILE)]
        self.response = ""
        self.seconds = None  # connect to the end of the redirect
        self.failure = None  # a socket error

    def body(self):
        head = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"document\"; filename=\"{self.title}\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n").encode()
        return head + self.content + f"\r\n--{BOUNDARY}--\r\n".encode()

    def codes(self):
        m = re.search(r"Error=(-?\d+)&FaxError=(-?\d+)&ErrorText=([^\n]*)\n", self.response)
        if not self.response.startswith("HTTP/1.0 301 Redirected\n") or not m:
            return None
        return int(m.group(1)), int(m.group(2)), urllib.parse.unquote(m.group(3))

    def expected_codes(self):
        return {"sent": (0, 0), "busy": (0, 23), "refused": (0, 23), "hostile": (0, 23), "log-name": (3, 0)}.get(
            self.kind)

    def stored_name(self):
        return f"{self.session}.{self.title}"

    def expected_lines(self, messages):
        """What is wrong with the session's log messages; None when nothing is."""
        queued = re.compile(re.escape(f"Document <c:\\winnt\\temp\\{self.stored_name()}> to {self.number} "
                                      "in queue(JobID = ") + r"\d+\)")
        if self.kind == "log-name":
            return None  # the session's lines are checked apart (no line at all)
        if self.kind == "gone":
            return None if messages == [BYE] else "a client gone mid-upload: only the quit line"
        if self.kind in ("refused", "hostile"):
            ok = len(messages) == 3 and messages[0] == "Sending document..." and REFUSAL.fullmatch(messages[1]) \
                and messages[2] == BYE
            return None if ok else "a refused document: submission, refusal, quit"
        end = "Document sent successfully!" if self.kind == "sent" else r"No answer\(\d+\)\.\.\."
        ok = len(messages) >= 4 and messages[0] == "Sending document..." and queued.fullmatch(messages[1]) \
            and all(PROGRESS.fullmatch(m) for m in messages[2:-2]) and re.fullmatch(end, messages[-2]) \
            and messages[-1] == BYE
        return None if ok else f"{self.kind}: submission, queue, progress, end, quit"


def exchange(port, source, request, timeout):
    """Posts the request from the source address; for "gone", half the body
    and then the close. Otherwise reads the redirect and on until the host
    closes the connection, which it does once the request's clean-up is
    over: so a client has one request in the host at a time."""
    body = request.body()
    head = (f"POST /fax?Session={request.session}&Faxno={request.number} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode()
    start = time.monotonic()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        if request.kind == "gone":
            s.sendall(head + body[:len(body) // 2])
            return
        s.sendall(head + body)
        response = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            response += chunk
            if request.seconds is None and b"\n\n" in response:
                request.seconds = time.monotonic() - start
        request.response = response.decode(errors="replace")
    except OSError as e:
        request.failure = str(e)
    finally:
        s.close()


def proc_figures(pid):
    """Open descriptors, threads and resident KiB of a process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return {"fds": fds, "threads": threads, "rss": rss}


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                found.append(int(entry))
    return found


class Host:
    def __init__(self, args, folder):
        self.folder = folder
        data = os.path.join(folder, "data")
        network = os.path.join(folder, "network.txt")
        with open(network, "w") as f:
            f.write(NETWORK)
        command = [os.path.join(args.bin, "tormalin-host"), "--listen", "127.0.0.1:0", "--data", data,
                   "--access-log", os.path.join(folder, "access.log"), "--threads", str(args.threads), "--",
                   "--speed", "fast", "--lines", str(args.lines), "--line", args.line, "--network", network,
                   "--render-timeout", str(args.render_timeout)]
        self.err = open(os.path.join(folder, "host.err"), "w")
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.err)
        line = self.proc.stdout.readline().decode()
        m = re.search(r"127\.0\.0\.1:(\d+)/", line)
        if not m:
            raise SystemExit("the host did not start: " + open(os.path.join(folder, "host.err")).read())
        self.port = int(m.group(1))
        faxd = [pid for pid in children(self.proc.pid) if open(f"/proc/{pid}/comm").read().startswith("tormalin-fax")]
        if not faxd:
            raise SystemExit("the host runs no fax service")
        self.faxd = faxd[0]
        self.temp = os.path.join(data, "drive-c", "winnt", "temp")
        self.spool = os.path.join(data, "spool")
        self.inbox = os.path.join(data, "inbox")

    def figures(self):
        return {"host": proc_figures(self.proc.pid), "faxd": proc_figures(self.faxd)}

    def converters(self):
        # The Ghostscript starter lives as long as the service; the document
        # processes it forks are the service's children (CLONE_PARENT).
        def starter(pid):
            try:
                return os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "tormalin-gs-starter"
            except OSError:
                return False
        return sum(1 for pid in children(self.faxd) if not starter(pid))

    def left_in_temp(self):
        return sorted(n for n in os.listdir(self.temp) if n != "Tormalin.log") if os.path.isdir(self.temp) else []

    def left_in_spool(self):
        left = []
        for sub in ("jobs", "render"):
            path = os.path.join(self.spool, sub)
            if os.path.isdir(path):
                left += [f"{sub}/{n}" for n in os.listdir(path)]
        return sorted(left)

    def pictures_pending(self):
        """Received faxes whose page pictures are still to come (a hidden
        .<time>-<job>.pictures beside the fax says so)."""
        pending = 0
        for number in os.listdir(self.inbox) if os.path.isdir(self.inbox) else []:
            folder = os.path.join(self.inbox, number)
            if os.path.isdir(folder):
                pending += sum(1 for n in os.listdir(folder) if n.startswith(".") and n.endswith(".pictures"))
        return pending

    def log(self):
        path = os.path.join(self.temp, "Tormalin.log")
        return open(path, "rb").read().decode("latin-1") if os.path.exists(path) else ""

    def stop(self):
        self.proc.terminate()
        try:
            return self.proc.wait(timeout=120)
        finally:
            self.err.close()


def run_requests(host, requests, clients, timeout):
    queue = collections.deque(requests)
    lock = threading.Lock()

    def client(number):
        source = f"127.0.{1 + number // 250}.{2 + number % 250}"
        while True:
            with lock:
                if not queue:
                    return
                request = queue.popleft()
            exchange(host.port, source, request, timeout)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def parse_log(log):
    """The log's lines by session, and whether the lines cover it whole."""
    by_session = collections.defaultdict(list)
    at = 0
    count = 0
    for m in LINE.finditer(log):
        if m.start() != at:
            return by_session, count, False
        by_session[m.group(2)].append(m.group(3))
        at = m.end()
        count += 1
    return by_session, count, at == len(log)


def settle(host, requests, stall):
    """Waits until every request has written its quit line and nothing is
    left in the working directory or the spool (the requests' end), and then
    until the received faxes have their page pictures and no converter runs
    (the fax service's end). Gives up when nothing moves for `stall` seconds.
    The seconds each end took, None for one not reached."""
    # Requests the host turned away (503) never reached the extension.
    reached = [r for r in requests if r.kind != "log-name" and (r.kind == "gone" or r.codes() is not None)]
    start = time.monotonic()
    requests_end = None
    last, moved = None, start
    while time.monotonic() - moved < stall:
        by_session, _, _ = parse_log(host.log())
        quits_missing = sum(1 for r in reached if BYE not in by_session.get(r.session, []))
        state = (quits_missing, len(host.left_in_temp()), len(host.left_in_spool()), host.pictures_pending(),
                 host.converters())
        if requests_end is None and state[:3] == (0, 0, 0):
            requests_end = time.monotonic() - start
        if state == (0, 0, 0, 0, 0):
            return requests_end, time.monotonic() - start
        if state != last:
            last, moved = state, time.monotonic()
        time.sleep(0.25)
    return requests_end, None


def plan(count, rng, sent_documents, first_index):
    kinds = [k for k, _ in KINDS]
    weights = [w for _, w in KINDS]
    return [Request(first_index + i, rng.choices(kinds, weights)[0], rng, sent_documents) for i in range(count)]


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"),
                   help="folder of tormalin-host, tormalin.so and tormalin-faxd (default build/bin)")
    p.add_argument("--requests", type=int, default=2000, help="requests of the soak (default 2000)")
    p.add_argument("--clients", type=int, default=96, help="clients sending at once (default 96)")
    p.add_argument("--threads", type=int, default=160,
                   help="the host's --threads, above --clients: a request whose client went away keeps its "
                        "thread for its clean-up (default 160)")
    p.add_argument("--lines", type=int, default=8, help="the fax service's --lines (default 8)")
    p.add_argument("--line", default="t30", help="the fax service's --line: t30 or scripted (default t30)")
    p.add_argument("--render-timeout", type=int, default=10,
                   help="the fax service's --render-timeout: what the looping PostScript costs, and above what "
                        "a picture takes to render on a busy machine (default 10)")
    p.add_argument("--warm-up", type=int, default=60, help="requests before the first figures (default 60)")
    p.add_argument("--seed", type=int, default=13, help="seed of the mix (default 13)")
    p.add_argument("--timeout", type=float, default=120, help="seconds one request may take (default 120)")
    p.add_argument("--stall", type=float, default=60,
                   help="seconds without progress after which the wait for the end gives up (default 60)")
    p.add_argument("--rss-slack", type=float, default=0.25,
                   help="resident memory may end this share above its start, and 16 MiB (default 0.25)")
    p.add_argument("--keep", action="store_true", help="keep the run's folder (default: removed when all is well)")
    args = p.parse_args()
    for program in ("tormalin-host", "tormalin.so", "tormalin-faxd"):
        if not os.path.exists(os.path.join(args.bin, program)):
            raise SystemExit(f"{os.path.join(args.bin, program)}: not built (bench/soak/run.sh builds it)")

    rng = random.Random(args.seed)
    sent_documents = documents()
    folder = tempfile.mkdtemp(prefix="tormalin-soak-")
    host = Host(args, folder)
    problems = []
    try:
        warm = plan(args.warm_up, rng, sent_documents, 0)
        run_requests(host, warm, args.clients, args.timeout)
        if settle(host, warm, args.stall)[1] is None:
            problems.append("the warm-up did not settle")
        time.sleep(1)
        before = host.figures()

        requests = plan(args.requests, rng, sent_documents, args.warm_up)
        start = time.monotonic()
        run_requests(host, requests, args.clients, args.timeout)
        took = time.monotonic() - start
        requests_end, service_end = settle(host, requests, args.stall)
        time.sleep(1)
        after = host.figures()
        converters = host.converters()
        left_temp, left_spool = host.left_in_temp(), host.left_in_spool()
        log = host.log()
    finally:
        stopped = host.stop()

    everything = warm + requests
    by_session, lines, whole = parse_log(log)
    if requests_end is None:
        problems.append(f"requests had not ended: nothing moved for {args.stall:g} s")
    elif service_end is None:
        problems.append(f"the fax service had not settled: nothing moved for {args.stall:g} s")

    # What the clients were told.
    told = collections.Counter()
    for r in requests:
        codes = r.codes()
        expected = r.expected_codes()
        if r.kind == "gone":
            told[(r.kind, "went away")] += 1
            continue
        if r.failure or codes is None:
            told[(r.kind, "no redirect: " + (r.failure or r.response[:40].strip()))] += 1
            problems.append(f"request {r.index} ({r.kind}): no redirect: {r.failure or r.response[:80]!r}")
            continue
        told[(r.kind, f"Error={codes[0]} FaxError={codes[1]}")] += 1
        if codes[:2] != expected:
            problems.append(f"request {r.index} ({r.kind}, {r.title}): codes {codes[:2]}, expected {expected}")

    # The log: exactly each request's lines, and nobody else's.
    expected_sessions = {r.session for r in everything if r.kind != "log-name"}
    for r in everything:
        if r.kind == "log-name" or (r.kind != "gone" and r.codes() is None):
            continue
        wrong = r.expected_lines(by_session.get(r.session, []))
        if wrong:
            problems.append(f"log of request {r.index} ({r.kind}, {r.title}): {wrong}: {by_session.get(r.session)}")
    strangers = sorted(set(by_session) - expected_sessions)
    if strangers:
        problems.append(f"log lines of sessions nobody used: {strangers[:5]}")
    if not whole:
        problems.append("the log holds a torn line or bytes between lines")

    if left_temp:
        problems.append(f"left in the working directory: {left_temp[:5]} ({len(left_temp)})")
    if left_spool:
        problems.append(f"left in the spool: {left_spool[:5]} ({len(left_spool)})")
    if converters:
        problems.append(f"{converters} converters still run")
    for who in ("host", "faxd"):
        b, a = before[who], after[who]
        if a["fds"] > b["fds"] + 2:
            problems.append(f"{who}: {a['fds']} open descriptors after, {b['fds']} before")
        if a["threads"] > b["threads"] + 2:
            problems.append(f"{who}: {a['threads']} threads after, {b['threads']} before")
        if a["rss"] > b["rss"] * (1 + args.rss_slack) + 16 * 1024:
            problems.append(f"{who}: {a['rss'] // 1024} MiB resident after, {b['rss'] // 1024} MiB before")
    if stopped != 0:
        problems.append(f"the host ended with status {stopped}")

    kinds = collections.Counter(r.kind for r in requests)
    times = {k: [r.seconds for r in requests if r.kind == k and r.seconds is not None] for k in kinds}
    ended = lambda t: f"{t:.1f} s" if t is not None else "never"
    print(f"soak: {len(requests)} requests from {args.clients} clients in {took:.1f} s "
          f"({len(requests) / took:.0f} per second); fax service: {args.lines} {args.line} lines, --speed fast; "
          f"seed {args.seed}")
    print(f"  after the last response: every request's clean-up done {ended(requests_end)} later, "
          f"the fax service's page pictures and converters {ended(service_end)} later")
    print("  kind      requests  told the client                          redirect p50 / p99")
    for kind, _ in KINDS:
        outcome = ", ".join(f"{n}x {what}" for (k, what), n in sorted(told.items()) if k == kind)
        t = times.get(kind, [])
        spread = f"{percentile(t, 50) * 1000:.0f} / {percentile(t, 99) * 1000:.0f} ms" if t else "-"
        print(f"  {kind:9} {kinds[kind]:8}  {outcome:40} {spread}")
    print("  before -> after   open fds        threads         resident")
    for who in ("host", "faxd"):
        b, a = before[who], after[who]
        print(f"  {who:16}  {b['fds']:4} -> {a['fds']:<4}    {b['threads']:4} -> {a['threads']:<4}    "
              f"{b['rss'] / 1024:6.1f} -> {a['rss'] / 1024:.1f} MiB")
    expected_lines = sum(len(by_session.get(s, [])) for s in expected_sessions)
    print(f"  working directory: {len(left_temp)} files besides the log; spool jobs/render: {len(left_spool)} files; "
          f"converters running: {converters}")
    print(f"  activity log: {lines} lines, {expected_lines} of them the requests' own, whole: {whole}; "
          f"{len(expected_sessions)} sessions checked line by line")
    if problems:
        print(f"FAILED ({len(problems)} problems; the run's folder is kept: {folder}):")
        for problem in problems[:40]:
            print("  " + problem)
        return 1
    if args.keep:
        print(f"  the run's folder: {folder}")
    else:
        shutil.rmtree(folder, ignore_errors=True)
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
