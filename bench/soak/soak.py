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

With --attacks the ordinary requests go on for --duration seconds while
attacks join them one after another (attacks.py, sip_attacks.py; each can be
left out with --no-NAME): the fax service then runs SIP lines that call a
second fax service on loopback in real time (so busy numbers are left out
of the mix), and the report adds each attack's figures, the ordinary faxes'
times while each ran, and the host's and the service's memory at its peak.
The attacks report what they found; nothing in them stops the run.

Both modes report what is left behind: the working directory, the spool
(besides its logs), the fax service's TMPDIR (a folder of the run's own),
new /tmp/tormalin-* entries, and hidden files in the inboxes.

Usage: bench/soak/soak.py [--bin build/bin] [--requests N] [--clients N] ...
       bench/soak/soak.py --attacks [--duration SECONDS] [--no-sip-flood] ...
(bench/soak/run.sh builds what it needs first). Exit status 1 when a check
fails or an attack found something.
"""
import argparse, collections, datetime, glob, os, random, re, shutil, socket, subprocess, sys
import tempfile, threading, time
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ beside the soak's modules
import attacks
import sip_attacks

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


def documents(line):
    read = lambda name: open(os.path.join(FIXTURES, name), "rb").read()
    if line == "sip":
        # Calls in real time: the documents of 20-40 s of line time.
        return [("fax-ready.tif", read("fax-ready.tif")), ("letter.txt", read("utf8.txt")),
                ("notes.txt", read("latin1.txt"))]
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
        self.began = self.ended = None  # monotonic times of the exchange

    def body(self):
        head = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"document\"; filename=\"{self.title}\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n").encode()
        return head + self.content + f"\r\n--{BOUNDARY}--\r\n".encode()

    def refused_by_host(self):
        return self.response.startswith("HTTP/1.1 503")

    def codes(self):
        m = re.search(r"Error=(-?\d+)&FaxError=(-?\d+)&ErrorText=([^\n]*)\n", self.response)
        if not self.response.startswith("HTTP/1.0 301 Redirected\n") or not m:
            return None
        return int(m.group(1)), int(m.group(2)), urllib.parse.unquote(m.group(3))

    def reached(self):
        """Whether the request reached the extension (and so writes its
        lines to the log)."""
        if self.kind == "log-name":
            return False
        return not self.refused_by_host() if self.kind == "gone" else self.codes() is not None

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
    start = request.began = time.monotonic()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        if request.kind == "gone":
            s.sendall(head + body[:len(body) // 2])
            # A host that refuses the request at once (503) answers before
            # the body: then it never reached the extension.
            s.settimeout(0.2)
            try:
                request.response = s.recv(4096).decode(errors="replace")
            except OSError:
                pass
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
        request.ended = time.monotonic()


def proc_figures(pid):
    """Open descriptors, threads and resident KiB of a process (zeros for
    one that is gone)."""
    threads = rss = 0
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    threads = int(line.split()[1])
                elif line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
    except OSError:
        return {"fds": 0, "threads": 0, "rss": 0}
    return {"fds": fds, "threads": threads, "rss": rss}


def faxd_help(folder):
    return subprocess.run([os.path.join(folder, "tormalin-faxd"), "--help"], capture_output=True,
                          text=True).stdout


def host_help(folder):
    return subprocess.run([os.path.join(folder, "tormalin-host"), "--help"], capture_output=True,
                          text=True).stdout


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


def free_udp_port(address="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def free_udp_range(count, rng, address="127.0.0.1"):
    """LOW-HIGH: `count` UDP ports, the first even, none bound now."""
    for _ in range(200):
        low = rng.randrange(30000, 60000 - count) & ~1
        try:
            held = []
            for port in range(low, low + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                held.append(s)
                s.bind((address, port))
            return f"{low}-{low + count - 1}"
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise SystemExit(f"no {count} free UDP ports in a row")


def wait_for(path, seconds, proc):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if proc.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class FarEnd:
    """The fax service our SIP lines call: a second tormalin-faxd on
    loopback that receives into its inbox."""

    def __init__(self, args, folder, rng):
        self.folder = os.path.join(folder, "far-end")
        os.makedirs(self.folder)
        self.sip_port = free_udp_port()
        self.spool = os.path.join(self.folder, "spool")
        self.inbox = os.path.join(self.spool, "inbox")
        socket_path = os.path.join(self.folder, "faxd.sock")
        command = [os.path.join(args.bin, "tormalin-faxd"), "--line", "sip", "--lines", str(args.lines),
                   "--sip-listen", f"127.0.0.1:{self.sip_port}", "--rtp-ports", free_udp_range(4 * args.lines, rng),
                   "--socket", socket_path, "--spool", self.spool, "--log", os.path.join(self.folder, "faxd.log")]
        self.proc = subprocess.Popen(command, env=dict(os.environ, TMPDIR=self.make_tmp()))
        if not wait_for(socket_path, 20, self.proc):
            raise SystemExit("the far end's fax service did not start: see " + os.path.join(self.folder, "faxd.log"))

    def make_tmp(self):
        self.tmp = os.path.join(self.folder, "tmp")
        os.makedirs(self.tmp)
        return self.tmp

    def stop(self):
        self.proc.terminate()
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


class Host:
    def __init__(self, args, folder, far_end=None):
        self.folder = folder
        data = os.path.join(folder, "data")
        network = os.path.join(folder, "network.txt")
        with open(network, "w") as f:
            f.write(NETWORK)
        self.tmp = os.path.join(folder, "tmp")
        os.makedirs(self.tmp)
        if far_end:
            self.sip_port = free_udp_port()
            line = ["--line", "sip", "--lines", str(args.lines), "--sip-listen", f"127.0.0.1:{self.sip_port}",
                    "--sip-proxy", f"sip:127.0.0.1:{far_end.sip_port}",
                    "--rtp-ports", free_udp_range(4 * args.lines, random.Random(args.seed + 1))]
            # Where the service takes incoming calls only from named peers,
            # the soak's SIP attacks other than the stranger's come from one.
            self.sip_allow = bool(re.search(r"--sip-allow(?=[\s=])", faxd_help(args.bin)))
            if self.sip_allow:
                line += ["--sip-allow", attacks.PEER]
        else:
            line = ["--speed", "fast", "--lines", str(args.lines), "--line", args.line, "--network", network]
        command = [os.path.join(args.bin, "tormalin-host"), "--listen", "127.0.0.1:0", "--data", data,
                   "--access-log", os.path.join(folder, "access.log"), "--threads", str(args.threads), "--",
                   *line, "--render-timeout", str(args.render_timeout)]
        self.err = open(os.path.join(folder, "host.err"), "w")
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.err,
                                     env=dict(os.environ, TMPDIR=self.tmp))
        line = self.proc.stdout.readline().decode()
        m = re.search(r"127\.0\.0\.1:(\d+)/", line)
        if not m:
            raise SystemExit("the host did not start: " + open(os.path.join(folder, "host.err")).read())
        self.port = int(m.group(1))
        self.faxd = self.find_faxd()
        if not self.faxd:
            raise SystemExit("the host runs no fax service")
        self.temp = os.path.join(data, "drive-c", "winnt", "temp")
        self.spool = os.path.join(data, "spool")
        self.inbox = os.path.join(data, "inbox")
        self.socket_path = os.path.join(data, "faxd.sock")

    def find_faxd(self):
        """The host's fax service now (the host restarts one that ended)."""
        for pid in children(self.proc.pid):
            try:
                if open(f"/proc/{pid}/comm").read().startswith("tormalin-fax"):
                    return pid
            except OSError:
                continue
        return None

    def figures(self):
        self.faxd = self.find_faxd() or self.faxd
        return {"host": proc_figures(self.proc.pid), "faxd": proc_figures(self.faxd)}

    def converters(self):
        # The Ghostscript starter lives as long as the service; the document
        # processes it forks are the service's children (CLONE_PARENT).
        def starter(pid):
            try:
                return os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "tormalin-gs-starter"
            except OSError:
                return False
        self.faxd = self.find_faxd() or self.faxd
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


def run_requests(host, requests, clients, timeout, deadline=None):
    """Sends the requests, `clients` at a time; with a deadline (monotonic)
    no request starts after it."""
    queue = collections.deque(requests)
    lock = threading.Lock()

    def client(number):
        source = f"127.0.{1 + number // 250}.{2 + number % 250}"
        while True:
            with lock:
                if not queue or (deadline is not None and time.monotonic() >= deadline):
                    return
                request = queue.popleft()
            exchange(host.port, source, request, timeout)
            if deadline is not None and request.refused_by_host():
                # As a browser's user would: try again after a while.
                m = re.search(r"Retry-After: (\d+)", request.response)
                time.sleep(min(10, int(m.group(1))) if m else 1)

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


def render_waits(log):
    """Seconds from each session's submission to its job in the queue (the
    rendering, and the wait for a render worker), by the log's clock."""
    began, waits = {}, {}
    stamp = lambda text: datetime.datetime.strptime(text, "%d.%m.%Y %H:%M:%S")
    for m in LINE.finditer(log):
        session, message = m.group(2), m.group(3)
        if message == "Sending document...":
            began.setdefault(session, stamp(m.group(1)))
        elif message.startswith("Document <") and "in queue(JobID" in message and session in began:
            waits.setdefault(session, (stamp(m.group(1)) - began[session]).total_seconds())
    return waits


class Memory:
    """The resident memory of the host, its fax service (whichever runs) and
    the far end's, every half second while it runs; and the files in /tmp
    (outside the run's folder) that they or their children hold open."""

    def __init__(self, host, far_end):
        self.host, self.far_end = host, far_end
        self.samples = []  # (monotonic, {who: KiB})
        self.tmp_opened = set()
        self.running = True
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while self.running:
            now = {"host": proc_figures(self.host.proc.pid)["rss"]}
            faxd = self.host.find_faxd()
            now["faxd"] = proc_figures(faxd)["rss"] if faxd else 0
            if self.far_end:
                now["far end"] = proc_figures(self.far_end.proc.pid)["rss"]
            self.samples.append((time.monotonic(), now))
            pids = [self.host.proc.pid] + ([self.far_end.proc.pid] if self.far_end else [])
            for pid in list(pids):
                pids += children(pid)
            pids += [c for pid in pids[1:] for c in children(pid)]
            # What they inherited from the soak (its standard output, say)
            # is not theirs.
            inherited = opened_in_tmp(os.getpid(), self.host.folder)
            for pid in set(pids):
                self.tmp_opened |= opened_in_tmp(pid, self.host.folder) - inherited
            time.sleep(0.5)

    def at(self, who, when):
        """The last sample at or before a time."""
        values = [s.get(who, 0) for t, s in self.samples if t <= when]
        return values[-1] if values else 0

    def peak(self, who, start=None, end=None):
        values = [s[who] for t, s in self.samples if who in s and (start is None or start <= t <= end)]
        return max(values, default=0)

    def stop(self):
        self.running = False
        self.thread.join()


def opened_in_tmp(pid, own_folder):
    found = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("/tmp/") and not target.startswith(own_folder + "/"):
                found.add(target.removesuffix(" (deleted)"))
    except OSError:
        pass
    return found


def tmp_entries():
    return set(glob.glob("/tmp/tormalin-*"))


def files_under(folder, skip=()):
    """Files below a folder, relative, leaving out the names in skip (at any
    depth) and what lies below them."""
    found = []
    for top, folders, names in os.walk(folder):
        folders[:] = [f for f in folders if f not in skip]
        found += [os.path.relpath(os.path.join(top, n), folder) for n in names if n not in skip]
    return sorted(found)


# The inbox's own: its index, and the folder receptions grow in (what is
# inside that folder is a leftover).
INBOX_OWN = {".index", ".receiving"}


def hidden_under(folder):
    """Hidden files and folders below an inbox (partial files, page
    pictures still to come), and anything left in the receiving folder."""
    found = []
    for top, folders, names in os.walk(folder):
        within_receiving = os.path.relpath(top, folder).split(os.sep)[0] == ".receiving"
        found += [os.path.relpath(os.path.join(top, n), folder) for n in folders + names
                  if within_receiving or (n.startswith(".") and not (top == folder and n in INBOX_OWN))]
    return sorted(found)


def leftovers(host, far_end, tmp_opened):
    """What is left behind, by where: in the run's folders, and in /tmp the
    files the run's processes were seen to hold open."""
    spool_logs = ("accounting.log", "jobs.log", "inbox")
    left = {"working directory drive-c/winnt/temp": host.left_in_temp(),
            "host's spool besides its logs": files_under(host.spool, spool_logs),
            "host's service TMPDIR": files_under(host.tmp),
            "/tmp (files the run's processes held open)": sorted(p for p in tmp_opened if os.path.exists(p)),
            "hidden in the host's inbox": hidden_under(host.inbox)}
    if far_end:
        left["far end's spool besides its logs"] = files_under(far_end.spool, spool_logs)
        left["far end's TMPDIR"] = files_under(far_end.tmp)
        left["hidden in the far end's inbox"] = hidden_under(far_end.inbox)
    return left


def settle(host, requests, stall):
    """Waits until every request has written its quit line and nothing is
    left in the working directory or the spool (the requests' end), and then
    until the received faxes have their page pictures and no converter runs
    (the fax service's end). Gives up when nothing moves for `stall` seconds.
    The seconds each end took, None for one not reached."""
    # Requests the host turned away (503) never reached the extension.
    reached = [r for r in requests if r.reached()]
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


def mix(line):
    """The kinds of request and their weights: no busy number on SIP lines
    (the far end is another fax service, which answers every number)."""
    return [(k, w) for k, w in KINDS if not (line == "sip" and k == "busy")]


def plan(count, rng, sent_documents, first_index, kinds_weights):
    kinds = [k for k, _ in kinds_weights]
    weights = [w for _, w in kinds_weights]
    return [Request(first_index + i, rng.choices(kinds, weights)[0], rng, sent_documents) for i in range(count)]


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def spread(values):
    if not values:
        return "-"
    return (f"p50 {percentile(values, 50):.1f} s, p90 {percentile(values, 90):.1f} s, "
            f"p99 {percentile(values, 99):.1f} s, max {max(values):.1f} s")


class Basic:
    """A second fax service that registers with the fake registrar of the
    sip-basic attack (the soak's own service calls its far end directly and
    registers nowhere)."""

    def __init__(self, args, folder, rng):
        self.folder = os.path.join(folder, "registering")
        os.makedirs(self.folder)
        self.password = "soak-" + sip_attacks.token(12)
        password_file = os.path.join(self.folder, "sip.pass")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(self.password + "\n")
        self.registrar = sip_attacks.Registrar(attacks.REGISTRAR, self.password, 50)
        command = [os.path.join(args.bin, "tormalin-faxd"), "--line", "sip", "--lines", "1",
                   "--sip-listen", f"127.0.0.1:{free_udp_port()}", "--rtp-ports", free_udp_range(4, rng),
                   "--sip-proxy", f"sip:{attacks.REGISTRAR}:{self.registrar.port}",
                   "--sip-account", f"sip:soak@{attacks.REGISTRAR}", "--sip-password-file", password_file,
                   "--sip-register", "--socket", os.path.join(self.folder, "faxd.sock"),
                   "--spool", os.path.join(self.folder, "spool"), "--log", os.path.join(self.folder, "faxd.log")]
        tmp = os.path.join(self.folder, "tmp")
        os.makedirs(tmp)
        self.proc = subprocess.Popen(command, env=dict(os.environ, TMPDIR=tmp))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.registrar.close()
        return self.registrar.figures()


def run_attack(window, t0, args, host, folder, stop):
    """Runs one attack at its time; its figures, or why it was skipped."""
    pause = t0 + window.start - time.monotonic()
    if pause > 0 and stop.wait(pause):
        window.skipped = "the ordinary load ended first"
        return
    name = window.name
    left = max(5.0, t0 + args.duration - time.monotonic())
    if name in attacks.SIP and args.line != "sip":
        window.skipped = "the fax service runs no SIP line (--line sip)"
        return
    if name == "service-stop":
        option = attacks.probe_option(host_help(args.bin))
        if not option:
            window.skipped = "tormalin-host --help names no option that probes the fax service"
            return
    window.began = time.monotonic()
    target = ("127.0.0.1", getattr(host, "sip_port", 0))
    try:
        if name == "sip-basic":
            basic = Basic(args, folder, random.Random(args.seed + 2))
            stop.wait(min(args.basic_seconds, left))
            window.figures = basic.stop()
        elif name == "sip-flood":
            window.figures = sip_attacks.flood(target, attacks.STRANGER, args.flood_invites, args.flood_seconds,
                                               min(30.0, left), stop)
        elif name == "sip-reflect":
            window.figures = sip_attacks.reflect(target, attacks.PEER, attacks.THIRD, args.reflect_seconds, stop)
            window.figures["from"] = attacks.PEER
        elif name == "sip-hold":
            window.figures = sip_attacks.hold(target, attacks.PEER, args.hold_calls, min(args.hold_seconds, left),
                                              stop)
            window.figures["from"] = attacks.PEER
        elif name == "render-loop":
            window.figures = attacks.render_loop(host.port, attacks.RENDER_CLIENT, args.render_streams,
                                                 args.render_limit,
                                                 time.monotonic() + min(args.render_seconds, left), args.timeout)
        elif name == "slow-uploads":
            sources = [attacks.SLOW_CLIENTS.format(10 + i) for i in range(args.slow_addresses)]
            window.figures = attacks.slow_uploads(host.port, sources, max(1, args.slow_uploads // len(sources)),
                                                  args.slow_rate, time.monotonic() + min(args.slow_seconds, left))
        elif name == "socket-stall":
            window.figures = attacks.socket_stall(host.socket_path, args.stall_clients, args.silent_clients,
                                                  time.monotonic() + min(args.stall_seconds, left))
        elif name == "service-stop":
            window.figures = attacks.service_stop(host, min(args.stop_seconds, left))
    except Exception as e:  # an attack that cannot run is reported, the soak goes on
        window.error = f"{type(e).__name__}: {e}"
    window.ended = time.monotonic()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"),
                   help="folder of tormalin-host, tormalin.so and tormalin-faxd (default build/bin)")
    p.add_argument("--requests", type=int, default=None,
                   help="requests of the soak (default 2000; with --attacks the most that --duration may take, "
                        "default 5000)")
    p.add_argument("--clients", type=int, default=None,
                   help="clients sending at once (default 96; with --attacks 3, so that lines are free at times)")
    p.add_argument("--threads", type=int, default=None,
                   help="the host's --threads, above --clients: a request whose client went away keeps its "
                        "thread for its clean-up (default 160; with --attacks the host's own default, 64)")
    p.add_argument("--lines", type=int, default=None,
                   help="the fax service's --lines (default 8; with --attacks 4)")
    p.add_argument("--line", default=None,
                   help="the fax service's --line: t30, scripted, or sip, which calls a second fax service in "
                        "real time (default t30; with --attacks sip, unless every SIP attack is left out)")
    p.add_argument("--render-timeout", type=int, default=10,
                   help="the fax service's --render-timeout: what the looping PostScript costs, and above what "
                        "a picture takes to render on a busy machine (default 10)")
    p.add_argument("--warm-up", type=int, default=None,
                   help="requests before the first figures (default 60; with --attacks 8)")
    p.add_argument("--seed", type=int, default=13, help="seed of the mix (default 13)")
    p.add_argument("--timeout", type=float, default=None,
                   help="seconds one request may take (default 120; with --attacks 600)")
    p.add_argument("--stall", type=float, default=60,
                   help="seconds without progress after which the wait for the end gives up (default 60)")
    p.add_argument("--rss-slack", type=float, default=0.25,
                   help="resident memory may end this share above its start, and 16 MiB (default 0.25)")
    p.add_argument("--keep", action="store_true", help="keep the run's folder (default: removed when all is well)")
    a = p.add_argument_group("attacks (with --attacks)")
    a.add_argument("--attacks", action="store_true",
                   help="ordinary requests for --duration seconds with the attacks mixed in (default off)")
    a.add_argument("--duration", type=float, default=300, help="seconds of ordinary requests (default 300)")
    for name in attacks.NAMES:
        a.add_argument(f"--no-{name}", action="store_true", help=f"leave out {name}")
    a.add_argument("--flood-invites", type=int, default=2000, help="sip-flood: INVITEs (default 2000)")
    a.add_argument("--flood-seconds", type=float, default=10, help="sip-flood: in this many seconds (default 10)")
    a.add_argument("--reflect-seconds", type=float, default=20,
                   help="sip-reflect: seconds listened on after the answer (default 20)")
    a.add_argument("--hold-calls", type=int, default=2, help="sip-hold: calls (default 2)")
    a.add_argument("--hold-seconds", type=float, default=150,
                   help="sip-hold: longest a call sends random RTP (default 150)")
    a.add_argument("--basic-seconds", type=float, default=60,
                   help="sip-basic: seconds the registering service runs (default 60)")
    a.add_argument("--render-streams", type=int, default=30,
                   help="render-loop: connections at once from the one client (default 30)")
    a.add_argument("--render-seconds", type=float, default=60, help="render-loop: seconds (default 60)")
    a.add_argument("--render-limit", type=int, default=1000, help="render-loop: most posts (default 1000)")
    a.add_argument("--slow-uploads", type=int, default=64, help="slow-uploads: uploads at once (default 64)")
    a.add_argument("--slow-addresses", type=int, default=8, help="slow-uploads: addresses (default 8)")
    a.add_argument("--slow-rate", type=int, default=5000, help="slow-uploads: bytes a second each (default 5000)")
    a.add_argument("--slow-seconds", type=float, default=60, help="slow-uploads: seconds (default 60)")
    a.add_argument("--stall-clients", type=int, default=300,
                   help="socket-stall: clients that send a 1 MiB frame length and stall (default 300)")
    a.add_argument("--silent-clients", type=int, default=10,
                   help="socket-stall: clients that send nothing (default 10)")
    a.add_argument("--stall-seconds", type=float, default=45, help="socket-stall: seconds held (default 45)")
    a.add_argument("--stop-seconds", type=float, default=30,
                   help="service-stop: longest the fax service stays stopped (default 30)")
    args = p.parse_args()
    chosen = [n for n in attacks.NAMES if args.attacks and not getattr(args, "no_" + n.replace("-", "_"))]
    defaults = {"requests": (2000, 5000), "clients": (96, 3), "threads": (160, 64), "lines": (8, 4),
                "warm_up": (60, 8), "timeout": (120, 600)}
    for key, (plain, attacking) in defaults.items():
        if getattr(args, key) is None:
            setattr(args, key, attacking if args.attacks else plain)
    if args.line is None:
        args.line = "sip" if attacks.SIP & set(chosen) else "t30"
    for program in ("tormalin-host", "tormalin.so", "tormalin-faxd"):
        if not os.path.exists(os.path.join(args.bin, program)):
            raise SystemExit(f"{os.path.join(args.bin, program)}: not built (bench/soak/run.sh builds it)")

    rng = random.Random(args.seed)
    sent_documents = documents(args.line)
    kinds_weights = mix(args.line)
    tmp_before = tmp_entries()
    folder = tempfile.mkdtemp(prefix="tormalin-soak-")
    far_end = FarEnd(args, folder, random.Random(args.seed + 3)) if args.line == "sip" else None
    host = Host(args, folder, far_end)
    problems = []
    findings = []
    windows = []
    memory = None
    stop = threading.Event()
    try:
        memory = Memory(host, far_end)
        warm = plan(args.warm_up, rng, sent_documents, 0, kinds_weights)
        run_requests(host, warm, args.clients, args.timeout)
        if settle(host, warm, args.stall)[1] is None:
            problems.append("the warm-up did not settle")
        time.sleep(1)
        before = host.figures()
        if far_end:
            before["far end"] = proc_figures(far_end.proc.pid)

        requests = plan(args.requests, rng, sent_documents, args.warm_up, kinds_weights)
        start = time.monotonic()
        windows = [attacks.Window(n, attacks.STARTS[n] * args.duration) for n in chosen]
        runners = [threading.Thread(target=run_attack, args=(w, start, args, host, folder, stop)) for w in windows]
        for t in runners:
            t.start()
        run_requests(host, requests, args.clients, args.timeout, start + args.duration if args.attacks else None)
        stop.set()
        for t in runners:
            t.join()
        took = time.monotonic() - start
        requests = [r for r in requests if r.began is not None]
        requests_end, service_end = settle(host, requests, args.stall)
        time.sleep(1)
        after = host.figures()
        if far_end:
            after["far end"] = proc_figures(far_end.proc.pid)
        memory.stop()
        converters = host.converters()
        log = host.log()
    finally:
        stop.set()  # the attacks end at once when the soak does not come to its end
        if memory:
            memory.running = False
        stopped = host.stop()
        far_stopped = far_end.stop() if far_end else 0
    left = leftovers(host, far_end, memory.tmp_opened if memory else set())
    # Other programs on the machine may make these too: for information.
    tmp_new = sorted(e for e in tmp_entries() - tmp_before if not e.startswith(folder))

    everything = warm + requests
    by_session, lines, whole = parse_log(log)
    if requests_end is None:
        problems.append(f"requests had not ended: nothing moved for {args.stall:g} s")
    elif service_end is None:
        problems.append(f"the fax service had not settled: nothing moved for {args.stall:g} s")

    # A fax in flight while the service was stopped ends with it (the host
    # kills a service that answers no ping): FaxError 26, "Fax service
    # ended!", as after a crash. That is the attack's expected harm, not a
    # fault; a fax sent in that window is fine too.
    stops = [w for w in windows if w.name == "service-stop" and w.began is not None] if args.attacks else []

    def ended_by_stop(r):
        codes = r.codes()
        return (r.kind == "sent" and codes is not None and codes[:2] == (0, 26) and r.began is not None and
                any(r.began <= w.ended + 5 and r.ended >= w.began for w in stops))

    # What the clients were told.
    told = collections.Counter()
    for r in requests:
        codes = r.codes()
        expected = r.expected_codes()
        if r.kind == "gone":
            told[(r.kind, "went away" if r.reached() else "went away, refused by the host")] += 1
            continue
        if r.failure or codes is None:
            told[(r.kind, "no redirect: " + (r.failure or r.response.split("\r\n", 1)[0].strip()))] += 1
            if args.attacks and r.refused_by_host():
                continue  # counted among the attacks' findings
            problems.append(f"request {r.index} ({r.kind}): no redirect: {r.failure or r.response[:80]!r}")
            continue
        told[(r.kind, f"Error={codes[0]} FaxError={codes[1]}")] += 1
        if codes[:2] != expected and not ended_by_stop(r):
            problems.append(f"request {r.index} ({r.kind}, {r.title}): codes {codes[:2]}, expected {expected}")

    # The log: exactly each request's lines, and nobody else's (the attacks'
    # sessions are named attack-*, their lines not checked).
    expected_sessions = {r.session for r in everything if r.kind != "log-name"}
    for r in everything:
        if not r.reached() or ended_by_stop(r):
            continue
        wrong = r.expected_lines(by_session.get(r.session, []))
        if wrong:
            problems.append(f"log of request {r.index} ({r.kind}, {r.title}): {wrong}: {by_session.get(r.session)}")
    strangers = sorted(s for s in set(by_session) - expected_sessions if not s.startswith("attack-"))
    if strangers:
        problems.append(f"log lines of sessions nobody used: {strangers[:5]}")
    if not whole:
        problems.append("the log holds a torn line or bytes between lines")

    if converters:
        problems.append(f"{converters} converters still run")
    for where, names in left.items():
        if names:
            problems.append(f"left in the {where}: {names[:5]} ({len(names)})")
    for who in before:
        b, a = before[who], after[who]
        if a["fds"] > b["fds"] + 2:
            problems.append(f"{who}: {a['fds']} open descriptors after, {b['fds']} before")
        if a["threads"] > b["threads"] + 2:
            problems.append(f"{who}: {a['threads']} threads after, {b['threads']} before")
        if a["rss"] > b["rss"] * (1 + args.rss_slack) + 16 * 1024:
            problems.append(f"{who}: {a['rss'] // 1024} MiB resident after, {b['rss'] // 1024} MiB before")
    if stopped != 0:
        problems.append(f"the host ended with status {stopped}")
    if far_stopped != 0:
        problems.append(f"the far end's fax service ended with status {far_stopped}")

    kinds = collections.Counter(r.kind for r in requests)
    times = {k: [r.seconds for r in requests if r.kind == k and r.seconds is not None] for k in kinds}
    ended = lambda t: f"{t:.1f} s" if t is not None else "never"
    speed = ", --speed fast" if args.line != "sip" else ", real time, calling a second fax service"
    print(f"soak: {len(requests)} requests from {args.clients} clients in {took:.1f} s "
          f"({len(requests) / took:.1f} per second); fax service: {args.lines} {args.line} lines{speed}; "
          f"host --threads {args.threads}; seed {args.seed}")
    if far_end:
        allowed = f"--sip-allow {attacks.PEER}" if host.sip_allow else "no --sip-allow in this build: any peer's"
        print(f"  SIP: the service calls its far end at 127.0.0.1:{far_end.sip_port} directly; incoming calls: "
              f"{allowed}")
    print(f"  after the last response: every request's clean-up done {ended(requests_end)} later, "
          f"the fax service's page pictures and converters {ended(service_end)} later")
    print("  kind      requests  told the client                          redirect p50 / p99")
    for kind, _ in kinds_weights:
        outcome = ", ".join(f"{n}x {what}" for (k, what), n in sorted(told.items()) if k == kind)
        t = times.get(kind, [])
        spread_ms = f"{percentile(t, 50) * 1000:.0f} / {percentile(t, 99) * 1000:.0f} ms" if t else "-"
        print(f"  {kind:9} {kinds[kind]:8}  {outcome:40} {spread_ms}")

    if args.attacks:
        waits = render_waits(log)
        ordinary = [r for r in requests if r.kind == "sent"]
        with_the_service = [r for r in ordinary if ended_by_stop(r)]
        failed = [r for r in ordinary if (r.codes() or (None, None))[:2] != (0, 0) and r not in with_the_service]
        turned_away = [r for r in failed if r.refused_by_host()]
        seconds = [r.ended - r.began for r in ordinary if r not in failed]
        print(f"  ordinary faxes: {len(ordinary)} tried: {len(ordinary) - len(failed) - len(with_the_service)} sent "
              f"with codes 0/0, "
              f"{len(turned_away)} turned away by the host (503), {len(failed) - len(turned_away)} failed "
              f"otherwise, {len(with_the_service)} ended with the stopped service (FaxError=26, as after a "
              f"crash); the sent ones took {spread(seconds)}; render waits "
              f"{spread([waits[r.session] for r in ordinary if r.session in waits])}")
        if failed:
            findings.append(f"{len(failed)} of {len(ordinary)} ordinary faxes were not sent "
                            f"({len(turned_away)} turned away by the host with 503)")
        print("  attacks (seconds from the load's start; the ordinary faxes that ran while each did, their "
              "times, their render waits; peak resident memory meanwhile):")
        for w in windows:
            text, found = attacks.describe(w, args)
            findings += found
            if w.began is None:
                print(f"    {w.name:12} {text}")
                continue
            within = [r for r in ordinary if r.began <= w.ended and r.ended >= w.began]
            bad = [r for r in within if r in failed or r in with_the_service]
            took_within = [r.ended - r.began for r in within if r not in bad]
            waits_within = [waits[r.session] for r in within if r.session in waits]
            print(f"    {w.name:12} {w.began - start:5.0f}-{w.ended - start:<5.0f} {text}")
            why = sorted({r.failure or (r.response.split("\r\n", 1)[0].strip() if r.codes() is None
                                        else "Error=%d FaxError=%d" % r.codes()[:2]) for r in bad})
            print(f"    {'':12} ordinary faxes meanwhile: {len(within) - len(bad)} sent, {len(bad)} not"
                  f"{' (' + ', '.join(why) + ')' if bad else ''}; "
                  f"took {spread(took_within)}; render waits {spread(waits_within)}; peak RSS host "
                  f"{memory.peak('host', w.began, w.ended) / 1024:.1f} MiB, faxd "
                  f"{memory.peak('faxd', w.began, w.ended) / 1024:.1f} MiB")
            if w.name == "render-loop" and waits_within and max(waits_within) > args.render_timeout:
                findings.append(f"render-loop: an ordinary document waited {max(waits_within):.0f} s for its "
                                f"render, past the render time-out ({args.render_timeout} s)")
            growth = memory.peak("faxd", w.began, w.ended) - memory.at("faxd", w.began)
            if w.name == "socket-stall" and growth > 64 * 1024:
                findings.append(f"socket-stall: the fax service grew by {growth / 1024:.0f} MiB while they stalled")
            if w.name == "slow-uploads":
                busy = [r for r in requests if r.began <= w.ended and r.ended >= w.began
                        and r.response.startswith("HTTP/1.1 503")]
                if busy:
                    findings.append(f"slow-uploads: {len(busy)} ordinary requests were answered 503 while they ran")

    print("  before -> peak -> after   open fds        threads         resident")
    for who in before:
        b, a = before[who], after[who]
        peak = f"{memory.peak(who, start, float('inf')) / 1024:6.1f} -> " if memory else ""
        print(f"  {who:22}  {b['fds']:4} -> {a['fds']:<4}    {b['threads']:4} -> {a['threads']:<4}    "
              f"{b['rss'] / 1024:6.1f} -> {peak}{a['rss'] / 1024:.1f} MiB")
    expected_lines = sum(len(by_session.get(s, [])) for s in expected_sessions)
    print("  left behind: " + "; ".join(f"{where}: {len(names)}" for where, names in left.items()) +
          f"; converters running: {converters}")
    tmp_opened = memory.tmp_opened if memory else set()
    print(f"  /tmp: {len(tmp_opened)} files held open by the run's processes meanwhile "
          f"({', '.join(sorted({re.sub(r'[^-/.]{6,}', '*', p) for p in tmp_opened})[:4]) or 'none'}); "
          f"{len(tmp_new)} new /tmp/tormalin-* entries (anyone's: {', '.join(tmp_new[:3]) or 'none'})")
    print(f"  activity log: {lines} lines, {expected_lines} of them the requests' own, whole: {whole}; "
          f"{len(expected_sessions)} sessions checked line by line")
    if findings:
        print(f"the attacks found ({len(findings)}):")
        for finding in findings:
            print("  " + finding)
    if problems:
        print(f"FAILED ({len(problems)} problems; the run's folder is kept: {folder}):")
        for problem in problems[:40]:
            print("  " + problem)
        return 1
    if findings:
        print(f"  the run's folder is kept: {folder}")
        return 1
    if args.keep:
        print(f"  the run's folder: {folder}")
    else:
        shutil.rmtree(folder, ignore_errors=True)
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
