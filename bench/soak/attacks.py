"""The soak's attacks on the host and the fax service (bench/soak/soak.py
--attacks), besides the SIP line's (sip_attacks.py):

  render-loop   a stream of tiny looping PostScript files from one client,
                several at once, each posted again as soon as it is answered
  slow-uploads  uploads sent at a few KB a second, several from each of a
                few addresses, for a bounded time
  socket-stall  clients of the service's socket that send a frame length
                of 1 MiB and then nothing, and a few that send nothing at all
  service-stop  SIGSTOP of the fax service for a while, then SIGCONT (only
                when the host probes its service: else it would wait for ever
                by design)

Each is a function that runs until its deadline or its count, whichever
comes first, and returns its figures. Every connection goes to the soak's
own host or socket.
"""
import os, re, select, signal, socket, threading, time

LOOP_PS = b"%!PS\n{} loop\n"
BOUNDARY = "----tormalinAttackBoundary"


def post_head(session, number, length, boundary=BOUNDARY):
    return (f"POST /fax?Session={session}&Faxno={number} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {length}\r\n"
            "Connection: close\r\n\r\n").encode()


def part(title, content, boundary=BOUNDARY):
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"document\"; filename=\"{title}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    return head + content + f"\r\n--{boundary}--\r\n".encode()


def outcome(response):
    """What a response told: the redirect's codes, or the status line."""
    text = response.decode(errors="replace")
    m = re.search(r"Error=(-?\d+)&FaxError=(-?\d+)", text)
    if text.startswith("HTTP/1.0 301") and m:
        return f"Error={m.group(1)} FaxError={m.group(2)}"
    first = text.split("\n", 1)[0].strip()
    return first[:40] if first else "closed without an answer"


def render_loop(port, source, streams, limit, deadline, timeout):
    """`streams` connections from `source` at once, each posting the looping
    PostScript again as soon as it is answered, until `deadline` or `limit`
    posts in all."""
    lock = threading.Lock()
    results = []  # (outcome, seconds)
    posted = [0]

    def stream(n):
        while time.monotonic() < deadline:
            with lock:
                if posted[0] >= limit:
                    return
                posted[0] += 1
                index = posted[0]
            body = part("loop.ps", LOOP_PS)
            start = time.monotonic()
            s = socket.socket()
            response = b""
            try:
                s.settimeout(timeout)
                s.bind((source, 0))
                s.connect(("127.0.0.1", port))
                s.sendall(post_head(f"attack-render-{index}", f"5557{index:04d}", len(body)) + body)
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    response += chunk
                told = outcome(response)
            except OSError as e:
                told = f"socket error: {e.strerror or e}"
            finally:
                s.close()
            with lock:
                results.append((told, time.monotonic() - start))

    threads = [threading.Thread(target=stream, args=(n,)) for n in range(streams)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    told = {}
    for what, _ in results:
        told[what] = told.get(what, 0) + 1
    seconds = sorted(t for _, t in results)
    return {"posted": len(results), "told": told, "seconds": seconds}


def slow_uploads(port, sources, per_source, rate, deadline, title="slow.bin"):
    """`per_source` uploads from each of `sources` at once, each sending its
    body at `rate` bytes a second until `deadline` (the body is longer than
    that), then going away. An upload the host answers or closes is cut."""
    chunk_seconds = 0.1
    chunk = max(1, int(rate * chunk_seconds))
    body_length = int(rate * (deadline - time.monotonic() + 60)) + 1024
    results = []
    lock = threading.Lock()

    def upload(source, n):
        start = time.monotonic()
        s = socket.socket()
        told, sent = None, 0
        try:
            s.settimeout(10)
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(post_head(f"attack-slow-{source}-{n}", "5558000", body_length))
            head = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"document\"; filename=\"{title}\"\r\n"
                    "Content-Type: application/octet-stream\r\n\r\n").encode()
            s.sendall(head)
            sent = len(head)
            tick = time.monotonic()
            while time.monotonic() < deadline and sent + chunk < body_length:
                readable, _, _ = select.select([s], [], [], 0)
                if readable:
                    answer = s.recv(4096)
                    told = outcome(answer) if answer else "closed without an answer"
                    break
                s.sendall(b"\xa5" * chunk)
                sent += chunk
                tick += chunk_seconds
                pause = tick - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
        except OSError as e:
            told = f"socket error: {e.strerror or e}"
        finally:
            s.close()
        with lock:
            results.append({"source": source, "told": told, "seconds": time.monotonic() - start, "sent": sent})

    threads = [threading.Thread(target=upload, args=(source, n)) for source in sources for n in range(per_source)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cut = [r for r in results if r["told"] is not None]
    told = {}
    for r in cut:
        told[r["told"]] = told.get(r["told"], 0) + 1
    return {"uploads": len(results), "held": len(results) - len(cut), "cut": len(cut), "told": told,
            "cut_after": sorted(r["seconds"] for r in cut), "sent_bytes": sum(r["sent"] for r in results)}


def closed(s):
    """Whether the peer has closed or reset a connected (blocking) socket."""
    try:
        return s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def connect_unix(path, seconds):
    """A blocking connection to a Unix socket; a full backlog (EAGAIN) is
    tried again for up to `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(path)
            s.setblocking(True)
            return s
        except BlockingIOError:
            s.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.01)
        except OSError:
            s.close()
            raise


def socket_stall(path, stalled, silent, deadline):
    """`stalled` clients of the service's socket that send a 4-byte frame
    length of 1 MiB and nothing more, and `silent` ones that send nothing,
    held open until `deadline`; counts how many the service let in and how
    many it closed. A connection the backlog holds counts as let in: a
    client cannot tell it from an accepted one."""
    length = (1 << 20).to_bytes(4, "little")
    clients = []
    refused = {}
    start = time.monotonic()
    for n in range(stalled + silent):
        if time.monotonic() >= deadline:
            break
        try:
            s = connect_unix(path, 2)
        except OSError as e:
            refused[e.strerror or str(e)] = refused.get(e.strerror or str(e), 0) + 1
            continue
        try:
            if n < stalled:
                s.sendall(length)
        except OSError:
            pass
        clients.append((s, n < stalled))
    connected = time.monotonic() - start
    first_closed = None
    while time.monotonic() < deadline:
        if first_closed is None and any(closed(s) for s, _ in clients):
            first_closed = time.monotonic() - start
        time.sleep(0.5)
    open_stalled = sum(1 for s, is_stalled in clients if is_stalled and not closed(s))
    open_silent = sum(1 for s, is_stalled in clients if not is_stalled and not closed(s))
    for s, _ in clients:
        s.close()
    return {"stalled": sum(1 for _, st in clients if st), "silent": sum(1 for _, st in clients if not st),
            "refused": refused, "connect_seconds": connected, "open_stalled": open_stalled,
            "open_silent": open_silent, "first_closed": first_closed}


def probe_option(host_help):
    """The host's option that pings its fax service, if the build has it."""
    return "--faxd-ping-interval" if "--faxd-ping-interval" in host_help else None


def process_start(pid):
    """The start time of a process (field 22 of its stat), None when it is
    gone or a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        fields = stat[stat.rindex(")") + 2:].split()
        return None if fields[0] in ("Z", "X") else int(fields[19])
    except (OSError, ValueError, IndexError):
        return None


def service_stop(host, seconds):
    """SIGSTOP of the host's fax service for up to `seconds`, then SIGCONT if
    it is still the same process; returns whether and when the host ended
    it and when a fax service ran again."""
    pid = host.faxd
    started = process_start(pid)
    os.kill(pid, signal.SIGSTOP)
    start = time.monotonic()
    ended_after = replaced_after = None
    while time.monotonic() - start < seconds:
        if ended_after is None and process_start(pid) != started:
            ended_after = time.monotonic() - start
        if ended_after is not None:
            current = host.find_faxd()
            if current and current != pid:
                replaced_after = time.monotonic() - start
                break
        time.sleep(0.1)
    if process_start(pid) == started:
        os.kill(pid, signal.SIGCONT)
    return {"pid": pid, "seconds": seconds, "ended_after": ended_after, "replaced_after": replaced_after}


# The attacks in the order of their start, and the share of the ordinary
# load's duration at which each starts.
NAMES = ["sip-basic", "sip-flood", "sip-reflect", "sip-hold", "render-loop", "slow-uploads", "socket-stall",
         "service-stop"]
STARTS = {"sip-basic": 0.0, "sip-flood": 0.02, "sip-reflect": 0.12, "sip-hold": 0.2, "render-loop": 0.25,
          "slow-uploads": 0.55, "socket-stall": 0.77, "service-stop": 0.92}
SIP = {"sip-basic", "sip-flood", "sip-reflect", "sip-hold"}

STRANGER = "127.0.0.2"   # an address no configuration names
THIRD = "127.0.0.3"      # the media address a hostile SDP names
PEER = "127.0.0.4"       # a SIP peer the service is told to take calls from, where it can be told so
REGISTRAR = "127.0.0.5"  # the fake registrar
RENDER_CLIENT = "127.0.9.1"
SLOW_CLIENTS = "127.0.9.{}"  # 10, 11, ...


class Window:
    """One attack: when it ran (seconds from the ordinary load's start),
    what it measured, or why it was skipped."""

    def __init__(self, name, start):
        self.name = name
        self.start = start
        self.began = self.ended = None
        self.figures = None
        self.skipped = None
        self.error = None


def percentiles(values):
    values = sorted(values)
    if not values:
        return "-"
    at = lambda p: values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]
    return f"p50 {at(50):.1f} s, p99 {at(99):.1f} s, max {values[-1]:.1f} s"


def describe(window, args):
    """The report line of an attack, and what it found (each a sentence;
    empty when the attack found nothing)."""
    f, name = window.figures, window.name
    if window.skipped:
        return f"skipped: {window.skipped}", []
    if window.error:
        return f"could not run: {window.error}", [f"{name}: could not run: {window.error}"]
    found = []
    if name == "sip-flood":
        finals = ", ".join(f"{n}x {k}" for k, n in sorted(f["finals"].items()))
        text = (f"{f['invites']} INVITEs from {STRANGER} (named by no option): {finals}; {f['answered']} answered "
                f"(a line each), held {f['held_max']:.1f} s at most, {f['held_sum']:.0f} line-seconds in all; "
                f"{f['ended_by_service']} ended by the service")
        if f["answered"]:
            found.append(f"sip-flood: {f['answered']} of a stranger's INVITEs took a line")
    elif name == "sip-reflect":
        factor = f["third_bytes"] / f["sent_bytes"] if f["sent_bytes"] else 0
        text = (f"an INVITE from {f['from']} whose SDP names {THIRD}: answered {f['final']}; {f['third_packets']} "
                f"packets, {f['third_bytes']} bytes reached {THIRD} in {f['third_seconds']:.1f} s "
                f"({factor:.0f} times the {f['sent_bytes']} bytes of SIP the attacker sent)")
        if f["third_bytes"]:
            found.append(f"sip-reflect: {f['third_bytes']} bytes of media went to {THIRD}")
    elif name == "sip-hold":
        held = ", ".join(f"{h:.1f} s" for h in f["held"]) or "none"
        text = (f"{f['calls']} calls from {f['from']} sending random RTP ({f['rtp_packets']} packets) for up to "
                f"{f['limit']:.0f} s: {f['answered']} answered, lines held {held}; {f['ended_by_service']} ended by "
                "the service")
        if f["answered"] > f["ended_by_service"]:
            found.append(f"sip-hold: {f['answered'] - f['ended_by_service']} calls of random RTP held a line "
                         f"until the attacker hung up ({f['limit']:.0f} s)")
    elif name == "sip-basic":
        text = (f"a registrar at {REGISTRAR} answering each REGISTER with 401 Basic + digest of a foreign realm: "
                f"{f['registers']} REGISTERs, {f['challenges']} challenged; answered with Basic "
                f"{f['basic_answers']} (the password in them {f['password_seen']}), with digest {f['digest_answers']}")
        if f["basic_answers"] or f["digest_answers"]:
            found.append(f"sip-basic: challenges answered (Basic {f['basic_answers']}, foreign digest "
                         f"{f['digest_answers']})")
    elif name == "render-loop":
        told = ", ".join(f"{n}x {k}" for k, n in sorted(f["told"].items(), key=lambda kv: -kv[1]))
        text = (f"{args.render_streams} streams of looping PostScript ({len(LOOP_PS)} bytes) from {RENDER_CLIENT}: "
                f"{f['posted']} posted: {told}; each answered in {percentiles(f['seconds'])}")
    elif name == "slow-uploads":
        told = ", ".join(f"{n}x {k}" for k, n in sorted(f["told"].items(), key=lambda kv: -kv[1]))
        text = (f"{f['uploads']} uploads at {args.slow_rate} B/s from {args.slow_addresses} addresses "
                f"({SLOW_CLIENTS.format('10')}...): {f['held']} went on to the window's end "
                f"({window.ended - window.began:.0f} s), {f['cut']} cut ({told or '-'}; after "
                f"{percentiles(f['cut_after'])})")
    elif name == "socket-stall":
        refused = ", ".join(f"{n}x {k}" for k, n in f["refused"].items()) or "none"
        first = f"{f['first_closed']:.1f} s" if f["first_closed"] is not None else "never"
        text = (f"{f['stalled']} clients sent a 1 MiB frame length and stalled, {f['silent']} sent nothing "
                f"(connect refused: {refused}); at the window's end {f['open_stalled']} and {f['open_silent']} "
                f"of them still connected; the service's first close after {first}")
        everyone = args.stall_clients + args.silent_clients
        if f["stalled"] + f["silent"] == everyone and f["open_stalled"] + f["open_silent"] == everyone:
            found.append(f"socket-stall: all {everyone} clients were let in and kept their connection "
                         f"({window.ended - window.began:.0f} s)")
    elif name == "service-stop":
        ended = f"ended after {f['ended_after']:.1f} s" if f["ended_after"] is not None else "not ended"
        again = f"a fax service again after {f['replaced_after']:.1f} s" if f["replaced_after"] is not None \
            else "no other fax service"
        text = f"SIGSTOP of the fax service (pid {f['pid']}) for up to {f['seconds']:.0f} s: {ended}, {again}"
        if f["ended_after"] is None:
            found.append(f"service-stop: the host did not notice a stopped service in {f['seconds']:.0f} s")
    else:
        text = repr(f)
    return text, found
