"""The soak's attacks on the fax service's SIP line, in plain UDP datagrams
from loopback addresses other than the service's own (127.0.0.1):

  flood      a stranger's INVITEs, many a second, from an address no
             configuration names; each answer is counted by its status, a
             call answered 200 is acknowledged and then left without media,
             and how long the service kept it is measured
  reflect    an INVITE whose SDP names a third address for the media; the
             third address is listened on, and what arrives there counted
  hold       calls that send random RTP (the agreed payload type, nothing a
             fax modem could read) for a bounded time; how long the service
             kept each line is measured
  basic      a registrar that challenges REGISTER with Basic and with digest
             for a realm nobody configured; what comes back is counted

Every attack is bounded in count and in time, sends only to the service's
own addresses, and ends the calls it made with BYE before it returns.
"""
import base64, os, random, re, socket, threading, time

SDP_AUDIO = ("v=0\r\no=- {session} 1 IN IP4 {address}\r\ns=-\r\nc=IN IP4 {address}\r\nt=0 0\r\n"
             "m=audio {port} RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n")


def token(n=10):
    return "".join(random.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(n))


class Message:
    """One SIP message: the first line, the headers (names lowercased, in
    order) and the body."""

    def __init__(self, data):
        text = data.decode("utf-8", errors="replace")
        head, _, self.body = text.partition("\r\n\r\n")
        lines = head.split("\r\n")
        self.first = lines[0]
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name.strip().lower(), value.strip()))
        m = re.match(r"SIP/2\.0 (\d{3})", self.first)
        self.status = int(m.group(1)) if m else None
        self.method = None if m else self.first.split(" ", 1)[0]

    def get(self, name):
        for n, v in self.headers:
            if n == name:
                return v
        return None

    def all(self, name):
        return [v for n, v in self.headers if n == name]

    def call_id(self):
        return self.get("call-id") or self.get("i")

    def cseq(self):
        value = self.get("cseq") or ""
        parts = value.split()
        return (int(parts[0]), parts[1]) if len(parts) == 2 and parts[0].isdigit() else (0, "")

    def contact_uri(self):
        value = self.get("contact") or self.get("m") or ""
        m = re.search(r"<([^>]+)>", value)
        return m.group(1) if m else value.split(";")[0].strip() or None

    def media(self):
        """The address and port of the first audio line of the body's SDP."""
        address = None
        for line in self.body.split("\r\n"):
            if line.startswith("c=IN IP4 "):
                address = address or line.split()[2]
            m = re.match(r"m=audio (\d+) ", line)
            if m and address:
                return address, int(m.group(1))
        return None


def response_to(request, status, reason, to_tag=None, extra=""):
    """A response that copies the request's Via, From, To, Call-ID and CSeq."""
    lines = [f"SIP/2.0 {status} {reason}"]
    for name in ("via", "v"):
        lines += [f"Via: {v}" for v in request.all(name)]
    to = request.get("to") or request.get("t") or ""
    if to_tag and ";tag=" not in to:
        to += f";tag={to_tag}"
    lines += [f"From: {request.get('from') or request.get('f')}", f"To: {to}", f"Call-ID: {request.call_id()}",
              f"CSeq: {request.get('cseq')}"]
    return ("\r\n".join(lines) + "\r\n" + extra + "Content-Length: 0\r\n\r\n").encode()


class Call:
    def __init__(self, peer, number, media_address, media_port):
        self.peer = peer
        self.call_id = f"{token(16)}@{peer.address}"
        self.from_tag = token()
        self.branch = "z9hG4bK" + token(16)
        self.number = number
        self.to_uri = f"sip:{number}@{peer.target[0]}:{peer.target[1]}"
        self.to = f"<sip:{number}@{peer.target[0]}>"
        self.media_address, self.media_port = media_address, media_port
        self.statuses = []         # every status answered to the INVITE
        self.final = None          # the final status
        self.answered_at = None    # monotonic time of the 200
        self.ended_at = None       # of the service's BYE, or of ours
        self.ended_by_service = False
        self.contact = None
        self.their_media = None    # where the service's answer asks for our media
        self.cseq = 1
        self.done = threading.Event()

    def invite(self):
        sdp = SDP_AUDIO.format(session=random.randrange(1, 1 << 30), address=self.media_address, port=self.media_port)
        head = (f"INVITE {self.to_uri} SIP/2.0\r\n"
                f"Via: SIP/2.0/UDP {self.peer.address}:{self.peer.port};branch={self.branch};rport\r\n"
                "Max-Forwards: 70\r\n"
                f"From: <sip:fax@{self.peer.address}>;tag={self.from_tag}\r\n"
                f"To: {self.to}\r\nCall-ID: {self.call_id}\r\nCSeq: 1 INVITE\r\n"
                f"Contact: <sip:fax@{self.peer.address}:{self.peer.port}>\r\n"
                "Content-Type: application/sdp\r\n"
                f"Content-Length: {len(sdp)}\r\n\r\n")
        self.peer.send((head + sdp).encode())

    def in_dialog(self, method, cseq, branch=None):
        uri = self.contact or self.to_uri
        return (f"{method} {uri} SIP/2.0\r\n"
                f"Via: SIP/2.0/UDP {self.peer.address}:{self.peer.port};branch={branch or 'z9hG4bK' + token(16)};rport\r\n"
                "Max-Forwards: 70\r\n"
                f"From: <sip:fax@{self.peer.address}>;tag={self.from_tag}\r\n"
                f"To: {self.to}\r\nCall-ID: {self.call_id}\r\nCSeq: {cseq} {method}\r\n"
                "Content-Length: 0\r\n\r\n").encode()

    def on_response(self, message):
        number, method = message.cseq()
        if method != "INVITE" or number != 1:
            return
        self.statuses.append(message.status)
        if message.status < 200:
            return
        to = message.get("to") or message.get("t")
        if to:
            self.to = to
        if self.final is None:
            self.final = message.status
        if 200 <= message.status < 300:
            self.contact = message.contact_uri() or self.contact
            self.their_media = message.media() or self.their_media
            if self.answered_at is None:
                self.answered_at = time.monotonic()
            self.peer.send(self.in_dialog("ACK", 1))  # every 200 (its repeats too)
        else:
            # The ACK of a refusal is part of the INVITE's transaction.
            self.peer.send(self.in_dialog("ACK", 1, self.branch))
            self.done.set()

    def on_bye(self):
        if self.ended_at is None:
            self.ended_at = time.monotonic()
            self.ended_by_service = True
        self.done.set()

    def hang_up(self):
        """Our BYE, once, to a call answered and not yet ended."""
        if self.answered_at is not None and self.ended_at is None:
            self.ended_at = time.monotonic()
            self.cseq += 1
            self.peer.send(self.in_dialog("BYE", self.cseq))
        self.done.set()

    def held(self):
        if self.answered_at is None:
            return 0.0
        return (self.ended_at or time.monotonic()) - self.answered_at


class UdpReader:
    """A UDP socket on `address` and `port` (0: the kernel's choice), read on
    a thread of its own until closed; each datagram goes to `received`."""

    def __init__(self, address, port=0, receive_buffer=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.bind((address, port))
        self.sock.settimeout(0.2)
        self.address, self.port = address, self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.read, daemon=True)

    def read(self):
        while self.running:
            try:
                data, source = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received(data, source)

    def received(self, data, source):
        raise NotImplementedError

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class Peer(UdpReader):
    """A SIP user agent on one loopback address: places calls to the
    service and answers what the service sends in them (BYE, re-INVITE,
    OPTIONS)."""

    def __init__(self, address, target):
        super().__init__(address, receive_buffer=4 << 20)
        self.target = target
        self.calls = {}
        self.lock = threading.Lock()
        self.sent_bytes = 0
        self.thread.start()

    def send(self, data, to=None):
        self.sent_bytes += len(data)
        try:
            self.sock.sendto(data, to or self.target)
        except OSError:
            pass

    def call(self, number, media_address, media_port):
        c = Call(self, number, media_address, media_port)
        with self.lock:
            self.calls[c.call_id] = c
        c.invite()
        return c

    def received(self, data, source):
        message = Message(data)
        with self.lock:
            c = self.calls.get(message.call_id())
        if message.status is not None:
            if c:
                c.on_response(message)
        elif message.method == "BYE":
            self.send(response_to(message, 200, "OK"), source)
            if c:
                c.on_bye()
        elif message.method == "INVITE":
            # A re-INVITE (T.38): refused, so that the call stays on the
            # audio it started with.
            self.send(response_to(message, 488, "Not Acceptable Here"), source)
        elif message.method in ("OPTIONS", "CANCEL", "UPDATE", "INFO"):
            self.send(response_to(message, 200, "OK"), source)

    def close(self):
        with self.lock:
            calls = list(self.calls.values())
        for c in calls:
            c.hang_up()
        time.sleep(0.5)
        super().close()


def flood(target, address, count, seconds, hold_seconds, stop):
    """`count` INVITEs in `seconds` from `address`, each its own call; a call
    answered is kept (no media) until the service ends it or `hold_seconds`
    after the flood. Returns the figures."""
    peer = Peer(address, target)
    media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    media.bind((address, 0))
    start = time.monotonic()
    calls = []
    try:
        for i in range(count):
            if stop.is_set():
                break
            calls.append(peer.call(f"555{i:04d}", address, media.getsockname()[1]))
            pause = start + (i + 1) * seconds / count - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        deadline = time.monotonic() + hold_seconds
        while time.monotonic() < deadline and not stop.is_set():
            if all(c.done.is_set() for c in calls):
                break
            time.sleep(0.2)
        answered = [c for c in calls if c.answered_at is not None]
        by_service = [c for c in answered if c.ended_by_service]
        held = [c.held() for c in answered]
    finally:
        peer.close()
        media.close()
    finals = {}
    for c in calls:
        key = str(c.final) if c.final else "no final answer"
        finals[key] = finals.get(key, 0) + 1
    return {"invites": len(calls), "finals": finals, "answered": len(answered),
            "ended_by_service": len(by_service), "held_max": max(held, default=0.0),
            "held_sum": sum(held), "sent_bytes": peer.sent_bytes}


class Listener(UdpReader):
    """Counts the datagrams that arrive at an address and port."""

    def __init__(self, address, port=0):
        super().__init__(address, port)
        self.packets = self.bytes = 0
        self.first = self.last = None
        self.sources = set()
        self.thread.start()

    def received(self, data, source):
        now = time.monotonic()
        self.first = self.first or now
        self.last = now
        self.packets += 1
        self.bytes += len(data)
        self.sources.add(source)


def even_listener(address):
    """A listener on an even port with the odd one above it free too (RTP
    and RTCP), so that an SDP can name it."""
    for _ in range(200):
        listener = Listener(address)
        if listener.port % 2 == 0:
            return listener
        listener.close()
    raise RuntimeError(f"no even UDP port on {address}")


def answered_call(peer, number, media_address, media_port, tries, stop):
    """A call placed again each second while the service answers it busy
    (every line in a call), `tries` times at most; the last one placed."""
    for attempt in range(tries):
        c = peer.call(number, media_address, media_port)
        deadline = time.monotonic() + 5
        while c.final is None and time.monotonic() < deadline and not stop.is_set():
            time.sleep(0.05)
        c.attempts = attempt + 1
        if c.final != 486 or stop.is_set():
            return c
        stop.wait(1)
    return c


def reflect(target, address, third, seconds, stop, tries=30):
    """An INVITE from `address` whose SDP names `third` for the media (again
    while the service is busy); listens there for `seconds` after the
    answer, then hangs up and listens 2 s more."""
    listener = even_listener(third)
    peer = Peer(address, target)
    try:
        c = answered_call(peer, "5559000", third, listener.port, tries, stop)
        if c.answered_at is not None:
            end = c.answered_at + seconds
            while time.monotonic() < end and not stop.is_set() and not c.done.is_set():
                time.sleep(0.1)
    finally:
        peer.close()
        time.sleep(2)
        listener.close()
    return {"final": c.final, "attempts": c.attempts, "answered": c.answered_at is not None,
            "ended_by_service": c.ended_by_service,
            "held": c.held(), "third_packets": listener.packets, "third_bytes": listener.bytes,
            "third_seconds": (listener.last - listener.first) if listener.first else 0.0,
            "sent_bytes": peer.sent_bytes}


def hold(target, address, calls, seconds, stop, tries=30):
    """`calls` calls from `address`, placed at once (each again while the
    service is busy), that each send random RTP (PCMU, 20 ms a packet) from
    its answer for up to `seconds`; measures how long the service kept
    each."""
    peer = Peer(address, target)
    media = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(calls)]
    for m in media:
        m.bind((address, 0))
    placed = [None] * calls
    rng = random.Random(5)
    ssrc = [rng.getrandbits(32) for _ in range(calls)]
    sequence = [0] * calls
    packets = 0

    def place(i):
        placed[i] = answered_call(peer, f"555{9100 + i}", address, media[i].getsockname()[1], tries, stop)

    placers = [threading.Thread(target=place, args=(i,)) for i in range(calls)]
    for t in placers:
        t.start()
    deadline = time.monotonic() + tries * 6 + seconds + 5
    tick = time.monotonic()
    try:
        while time.monotonic() < deadline and not stop.is_set():
            placing = any(t.is_alive() for t in placers)
            now = time.monotonic()
            live = False
            for i, c in enumerate(placed):
                if c is None or c.answered_at is None or c.done.is_set():
                    continue
                if now >= c.answered_at + seconds:
                    c.hang_up()
                    continue
                live = True
                if not c.their_media:
                    continue
                sequence[i] += 1
                header = bytes([0x80, 0x00]) + (sequence[i] & 0xFFFF).to_bytes(2, "big") + \
                    ((sequence[i] * 160) & 0xFFFFFFFF).to_bytes(4, "big") + ssrc[i].to_bytes(4, "big")
                try:
                    media[i].sendto(header + os.urandom(160), c.their_media)
                    packets += 1
                except OSError:
                    pass
            if not placing and not live:
                break
            tick += 0.02
            pause = tick - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            else:
                tick = time.monotonic()
    finally:
        for t in placers:
            t.join()
        peer.close()
        for m in media:
            m.close()
    placed = [c for c in placed if c is not None]
    return {"calls": len(placed), "answered": sum(1 for c in placed if c.answered_at is not None),
            "finals": [c.final for c in placed], "attempts": sum(getattr(c, "attempts", 1) for c in placed),
            "held": [round(c.held(), 1) for c in placed if c.answered_at],
            "ended_by_service": sum(1 for c in placed if c.ended_by_service), "rtp_packets": packets,
            "limit": seconds}


class Registrar(UdpReader):
    """A registrar on `address` that answers each REGISTER with a 401 that
    offers Basic and a digest for a realm nobody configured (up to `limit`
    of them, then 403). Whatever credentials come back are counted (a Basic
    one is the password in Base64)."""

    def __init__(self, address, password, limit):
        super().__init__(address)
        self.password = password
        self.limit = limit
        self.registers = 0
        self.challenges = 0
        self.basic_answers = self.digest_answers = self.password_seen = 0
        self.thread.start()

    def received(self, data, source):
        message = Message(data)
        if message.method == "OPTIONS":
            self.sock.sendto(response_to(message, 200, "OK"), source)
            return
        if message.method != "REGISTER":
            return
        self.registers += 1
        credentials = message.get("authorization") or ""
        if credentials.lower().startswith("basic"):
            self.basic_answers += 1
            try:
                if self.password in base64.b64decode(credentials.split()[1]).decode(errors="replace"):
                    self.password_seen += 1
            except (IndexError, ValueError):
                pass
        elif credentials.lower().startswith("digest"):
            self.digest_answers += 1
        if self.registers > self.limit:
            self.sock.sendto(response_to(message, 403, "Forbidden", token()), source)
            return
        self.challenges += 1
        challenge = (f'WWW-Authenticate: Basic realm="{self.address}"\r\n'
                     f'WWW-Authenticate: Digest realm="elsewhere.example", nonce="{token(24)}", '
                     'algorithm=MD5, qop="auth"\r\n')
        self.sock.sendto(response_to(message, 401, "Unauthorized", token(), challenge), source)

    def figures(self):
        return {"registers": self.registers, "challenges": self.challenges, "basic_answers": self.basic_answers,
                "password_seen": self.password_seen, "digest_answers": self.digest_answers}

