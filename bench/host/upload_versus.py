#!/usr/bin/env python3
"""An upload through tormalin-host and the extension, side by side with the
same body stored by nginx and with a plain socket-to-file copy.

Interleaved rounds in one run; each round runs every variant once, each
variant going first in turn, with the dirty pages written back and the last
run's file gone before every run. All three take the same multipart body
over loopback into a file in the same folder (--folder, default a new one
under /var/tmp):

  tormalin  POST to the extension through tormalin-host (--max-body 1G,
            the fax service fast); the document file is the stored body.
            The body's content is zeros (--content zeros) or text lines
            (--content text, a CR LF every 17 bytes, which the delimiter
            search meets far more often, behind a line of NULs); either way
            the fax service refuses it at once, so the redirect follows the
            upload.
  nginx     POST to nginx storing the request body in its temporary file
            (client_body_in_file_only on; one worker; its reads and writes
            are of client_body_buffer_size, nginx's default unless
            --nginx-buffer), answered once the file is complete (an empty
            request to a second server of the same nginx).
  raw       bench_raw_copy: reads of up to 64 KiB written whole, the same
            bytes without HTTP.

Each run's time is from connecting until the first byte of the answer. The
report gives each variant's median MB/s with its range, the CPU time of its
server processes per GiB, the ratios of the medians with the range of the
rounds' own ratios, and the load average before and after. nginx comes from
bench/host/setup-nginx.sh (bench/host/upload_versus.sh runs it first).

Usage: bench/host/upload_versus.py [--bin build/bin] [--mib 200] [--rounds 8]
       [--content zeros|text] [--folder DIR] [--nginx /usr/sbin/nginx]
       [--nginx-buffer SIZE]
"""
import argparse, os, shutil, socket, statistics, subprocess, sys, tempfile, time

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_bench  # noqa: E402  (start_host, RawCopy, the request's head)

ROOT = host_bench.ROOT
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total / TICKS


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Body:
    """The multipart body's content, made as it is sent, never held whole."""

    def __init__(self, kind):
        line = b"%PDF-1.4 stream\r\n"
        if kind == "zeros":
            self.block = b"\0" * (1 << 20)
        else:
            # A NUL line first, so that the fax service finds no type it
            # renders and refuses the document at once, as it does zeros.
            self.block = (b"\0" * len(line) + line * ((1 << 20) // len(line)))[: 1 << 20]

    def send(self, s, size):
        left = size
        while left:
            n = min(left, len(self.block))
            s.sendall(self.block[:n])
            left -= n


def post(port, target, size, body):
    head, tail = host_bench.head_and_tail(target, size)
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    body.send(s, size)
    s.sendall(tail)
    first = s.recv(4096)
    took = time.monotonic() - start
    return s, took, first.decode(errors="replace")


class Tormalin:
    name = "tormalin-host + extension"

    def __init__(self, args, folder, body):
        self.proc, self.port = host_bench.start_host(args.bin, folder, ["--max-body", "1G", "--threads", "8"],
                                                     ["--speed", "fast"])
        self.body = body

    def pids(self):
        return [self.proc.pid]

    def run(self, size):
        s, took, first = post(self.port, "/fax?Session=versus&Faxno=555", size, self.body)
        assert first.startswith("HTTP/1.0 301"), first
        # The extension deletes the document before it returns and the
        # connection closes; the next run starts after that.
        while s.recv(65536):
            pass
        s.close()
        return took

    def stop(self):
        host_bench.stop_host(self.proc)


class Nginx:
    name = "nginx, body stored in its file"

    def __init__(self, args, folder, body):
        self.folder = os.path.join(folder, "nginx")
        self.bodies = os.path.join(self.folder, "body")
        os.makedirs(self.bodies)
        self.port, backend = free_port(), free_port()
        user = "user root root;\n" if os.geteuid() == 0 else ""
        buffer = f"  client_body_buffer_size {args.nginx_buffer};\n" if args.nginx_buffer else ""
        if args.nginx_buffer:
            self.name += f" (client_body_buffer_size {args.nginx_buffer})"
        config = os.path.join(self.folder, "nginx.conf")
        with open(config, "w") as f:
            f.write(f"""{user}daemon off;
worker_processes 1;
pid {self.folder}/nginx.pid;
error_log {self.folder}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log {self.folder}/access.log;
  client_body_temp_path {self.bodies};
  proxy_temp_path {self.folder}/proxy;
  fastcgi_temp_path {self.folder}/fastcgi;
  uwsgi_temp_path {self.folder}/uwsgi;
  scgi_temp_path {self.folder}/scgi;
  client_max_body_size 2g;
{buffer}  server {{
    listen 127.0.0.1:{self.port};
    location / {{
      client_body_in_file_only on;
      proxy_pass http://127.0.0.1:{backend}/stored;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header X-Body-File $request_body_file;
    }}
  }}
  server {{
    listen 127.0.0.1:{backend};
    access_log off;
    location / {{ return 200 "stored\\n"; }}
  }}
}}
""")
        self.proc = subprocess.Popen([args.nginx, "-p", self.folder, "-e", os.path.join(self.folder, "error.log"),
                                      "-c", config], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("nginx did not start: " + open(os.path.join(self.folder, "error.log")).read())
                time.sleep(0.05)
        self.body = body

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def run(self, size):
        s, took, first = post(self.port, "/upload", size, self.body)
        assert first.startswith("HTTP/1.1 200"), first
        s.close()
        stored = os.listdir(self.bodies)
        assert stored, "nginx stored no body"
        for name in stored:
            os.unlink(os.path.join(self.bodies, name))
        return took

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Raw:
    name = "raw copy, 64 KiB reads written whole"

    def __init__(self, args, folder, body):
        self.copy = host_bench.RawCopy(args.bin, folder, 64 << 10, 64 << 10)
        self.body = body

    def pids(self):
        return [self.copy.proc.pid]

    def run(self, size):
        head, tail = host_bench.head_and_tail("/", size)
        start = time.monotonic()
        s = socket.create_connection(("127.0.0.1", self.copy.port))
        s.sendall(head)
        self.body.send(s, size)
        s.sendall(tail)
        s.shutdown(socket.SHUT_WR)
        answer = s.recv(2)
        took = time.monotonic() - start
        s.close()
        assert answer == b"ok", answer
        os.unlink(self.copy.path)
        return took

    def stop(self):
        self.copy.stop()


def rate(size, seconds):
    return size / seconds / 1e6


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"), help="built programs (default build/bin)")
    p.add_argument("--mib", type=int, default=200, help="document size in MiB (default 200)")
    p.add_argument("--rounds", type=int, default=8, help="rounds, each running every variant once (default 8)")
    p.add_argument("--content", choices=["zeros", "text"], default="zeros", help="the document's bytes (default zeros)")
    p.add_argument("--folder", default=None, help="where the files go (default a new folder under /var/tmp)")
    p.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx",
                   help="the nginx program (default from PATH, else /usr/sbin/nginx)")
    p.add_argument("--nginx-buffer", default=None,
                   help="nginx's client_body_buffer_size, the size of its reads and file writes "
                        "(default nginx's own, 8k on x86-64, 16k on most other 64-bit machines)")
    args = p.parse_args()
    if not os.access(args.nginx, os.X_OK):
        raise SystemExit(f"no nginx at {args.nginx}: run bench/host/setup-nginx.sh first")
    for program in ("tormalin-host", "bench_raw_copy"):
        if not os.access(os.path.join(args.bin, program), os.X_OK):
            raise SystemExit(f"no {program} in {args.bin}: build it first")

    size = args.mib << 20
    folder = tempfile.mkdtemp(prefix="tormalin-versus-", dir=args.folder or "/var/tmp")
    body = Body(args.content)
    load_before = os.getloadavg()
    variants = []
    try:
        variants = [Tormalin(args, folder, body), Nginx(args, folder, body), Raw(args, folder, body)]
        times = {v.name: [] for v in variants}
        cpu = {v.name: 0.0 for v in variants}
        for round_ in range(args.rounds):
            k = round_ % len(variants)
            for v in variants[k:] + variants[:k]:
                os.sync()
                time.sleep(0.2)
                before = cpu_seconds(v.pids())
                times[v.name].append(v.run(size))
                cpu[v.name] += cpu_seconds(v.pids()) - before
    finally:
        for v in variants:
            v.stop()
        shutil.rmtree(folder, ignore_errors=True)
    load_after = os.getloadavg()

    gib = size * args.rounds / (1 << 30)
    print(f"upload of {args.mib} MiB ({args.content}) x {args.rounds} rounds, interleaved; "
          f"load average {' '.join(f'{x:.1f}' for x in load_before)} before, "
          f"{' '.join(f'{x:.1f}' for x in load_after)} after")
    for v in variants:
        rates = sorted(rate(size, t) for t in times[v.name])
        print(f"  {v.name}: {statistics.median(rates):.0f} MB/s ({rates[0]:.0f}-{rates[-1]:.0f}), "
              f"CPU {cpu[v.name] / gib:.2f} s/GiB")
    t = times[variants[0].name]
    for other in variants[1:]:
        o = times[other.name]
        per_round = sorted(b / a for a, b in zip(t, o))
        print(f"  tormalin / {other.name.split(',')[0]}: {statistics.median(o) / statistics.median(t):.2f} "
              f"(rounds {per_round[0]:.2f}-{per_round[-1]:.2f})")


if __name__ == "__main__":
    main()
