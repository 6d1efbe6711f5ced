#!/usr/bin/env python3
"""Load clients for bench/connections.sh (standard library only).

    connections.py polls     --port P [...]   polls beside downloads
    connections.py downloads --port P [...]   keep-alive downloads in a loop
    connections.py idle      --port P --tls-port T --rss-pid PID [...] -- CMD...
    connections.py probe     --port P --stop-file F [...]
    connections.py stall     --port P [...]   the 65th client

Every subcommand talks to 127.0.0.1 only, bounds every wait with a timeout,
ends by itself and prints its results as "key value" lines on stdout (times
in milliseconds, memory in bytes), which the shell script reads.
"""

import argparse
import concurrent.futures
import errno
import math
import os
import selectors
import socket
import ssl
import subprocess
import sys
import time

HOST = "127.0.0.1"
CHUNK = 1 << 20


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def request(path, close=False):
    conn = "close" if close else "keep-alive"
    return f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: {conn}\r\n\r\n".encode()


def percentile(values, p):
    """Nearest rank; None for no values."""
    if not values:
        return None
    ordered = sorted(values)
    rank = max(1, math.ceil(p / 100.0 * len(ordered)))
    return ordered[rank - 1]


def report(pairs):
    for key, value in pairs:
        if value is None:
            value = "nan"
        elif isinstance(value, float):
            value = f"{value:.3f}"
        print(f"{key} {value}")
    sys.stdout.flush()


class Reply:
    """One HTTP/1.1 response read incrementally; keeps the head, counts the body."""

    def __init__(self):
        self.head = bytearray()
        self.status = None
        self.length = None  # Content-Length; None while the head is open
        self.body = 0
        self.close = False  # the server announced Connection: close

    def feed(self, data):
        """Returns True once the whole response is in. Raises ValueError on junk."""
        if self.length is None:
            self.head += data
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                if len(self.head) > 65536:
                    raise ValueError("head too long")
                return False
            self._parse(bytes(self.head[:end]))
            self.body = len(self.head) - end - 4
            del self.head[end:]
        else:
            self.body += len(data)
        if self.body > self.length:
            raise ValueError("more bytes than Content-Length")
        return self.body == self.length

    def started(self):
        return bool(self.head) or self.length is not None

    def _parse(self, head):
        lines = head.split(b"\r\n")
        parts = lines[0].split(b" ", 2)
        if len(parts) < 2 or not parts[0].startswith(b"HTTP/1."):
            raise ValueError("no status line")
        self.status = int(parts[1])
        self.length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            name = name.strip().lower()
            if name == b"content-length":
                self.length = int(value.strip())
            elif name == b"connection" and b"close" in value.lower():
                self.close = True


def connect(port, timeout, tls_ctx=None, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(timeout)
        sock.connect((HOST, port))
        if tls_ctx is not None:
            sock = tls_ctx.wrap_socket(sock, server_hostname=HOST)
        return sock
    except BaseException:
        sock.close()
        raise


def fetch(sock, path, close=False, deadline=None):
    """Sends one request on a blocking socket and reads the whole reply."""
    sock.sendall(request(path, close))
    reply = Reply()
    while True:
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("reply too slow")
            sock.settimeout(left)
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed before the reply ended")
        if reply.feed(data):
            return reply


def probe_once(port, path, timeout):
    """A fresh connection, one small request: seconds to the last byte."""
    start = time.monotonic()
    sock = connect(port, timeout)
    try:
        reply = fetch(sock, path, close=True, deadline=start + timeout)
    finally:
        sock.close()
    if reply.status != 200:
        raise ValueError(f"status {reply.status}")
    return time.monotonic() - start


# --- downloads: keep-alive downloads in a loop ---------------------------


class Downloader:
    def __init__(self, port, path):
        self.port, self.path = port, path
        self.sock = None
        self.reply = None
        self.served = 0  # replies completed on the current connection
        self.last = 0.0  # monotonic time of the last bytes


def run_downloads(args):
    """args.clients connections download args.path over and over for
    args.seconds. A reset is a connection that ended (or failed) inside a
    reply; a close between replies is counted apart."""
    sel = selectors.DefaultSelector()
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    counts = dict(completed=0, resets=0, closed_between=0, errors=0, bytes=0, non200=0)
    deadline = time.monotonic() + args.seconds

    def start(d):
        try:
            if d.sock is None:
                d.sock = connect(d.port, args.timeout)
                d.sock.setblocking(False)
                d.served = 0
                sel.register(d.sock, selectors.EVENT_READ, d)
            d.sock.send(request(d.path))
            d.reply = Reply()
            d.last = time.monotonic()
        except OSError:
            counts["errors"] += 1
            drop(d)

    def drop(d):
        if d.sock is not None:
            try:
                sel.unregister(d.sock)
            except (KeyError, ValueError):
                pass
            d.sock.close()
        d.sock = None

    clients = [Downloader(args.port, args.path) for _ in range(args.clients)]
    for d in clients:
        start(d)
    while time.monotonic() < deadline:
        for key, _ in sel.select(0.2):
            d = key.data
            try:
                n = d.sock.recv_into(view)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                n = -1
            if n <= 0:
                if d.reply is not None and (d.reply.started() or d.served == 0):
                    counts["resets"] += 1
                else:
                    counts["closed_between"] += 1
                drop(d)
                start(d)
                continue
            counts["bytes"] += n
            d.last = time.monotonic()
            try:
                done = d.reply.feed(view[:n])
            except ValueError:
                counts["errors"] += 1
                drop(d)
                start(d)
                continue
            if done:
                counts["completed"] += 1
                if d.reply.status != 200:
                    counts["non200"] += 1
                d.served += 1
                if d.reply.close:
                    drop(d)
                start(d)
        now = time.monotonic()
        for d in clients:  # a stalled download counts as an error, then starts again
            if d.sock is None:
                start(d)
            elif now - d.last > args.timeout:
                counts["errors"] += 1
                drop(d)
                start(d)
    for d in clients:
        drop(d)
    report(sorted(counts.items()))


# --- polls beside downloads ----------------------------------------------


class Poller:
    def __init__(self, due):
        self.sock = None
        self.due = due
        self.sent = None  # monotonic time of the poll in flight, or None
        self.reply = None
        self.server_closed = False  # the server closed the idle connection
        self.retried = False


def run_polls(args):
    """args.pollers keep-alive connections each fetch args.path every
    args.interval seconds for args.seconds while a child process runs the
    downloads. A poll whose connection the server had closed (seen while
    idle, or as an end or reset when the poll was sent) is counted and made
    again on a new connection; its latency includes the reconnection."""
    child = None
    if args.downloaders > 0:
        child = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "downloads", "--port", str(args.port),
             "--path", args.download_path, "--clients", str(args.downloaders),
             "--seconds", str(args.seconds + 1), "--timeout", str(args.timeout)],
            stdout=subprocess.PIPE, text=True)
        time.sleep(1.0)  # the downloads run before the first poll
    sel = selectors.DefaultSelector()
    latencies = []
    counts = dict(polls=0, closed=0, failed=0, non200=0)
    begin = time.monotonic()
    stop_at = begin + args.seconds
    pollers = [Poller(begin + args.interval * i / args.pollers) for i in range(args.pollers)]

    def drop(p):
        if p.sock is not None:
            try:
                sel.unregister(p.sock)
            except (KeyError, ValueError):
                pass
            p.sock.close()
            p.sock = None

    def send(p):
        if p.sock is None:
            p.sock = connect(args.port, args.timeout)
            p.sock.setblocking(False)
            sel.register(p.sock, selectors.EVENT_READ, p)
        p.sock.send(request(args.path))
        p.reply = Reply()

    def start(p, now):
        p.sent = now
        p.retried = False
        if p.server_closed:
            counts["closed"] += 1
            p.retried = True
            p.server_closed = False
        try:
            send(p)
        except OSError as e:
            if e.errno in (errno.EPIPE, errno.ECONNRESET) and not p.retried:
                counts["closed"] += 1
                p.retried = True
                drop(p)
                try:
                    send(p)
                    return
                except OSError:
                    pass
            fail(p)

    def fail(p):
        counts["failed"] += 1
        p.sent = None
        drop(p)

    def finish(p, now):
        latencies.append(now - p.sent)
        counts["polls"] += 1
        if p.reply.status != 200:
            counts["non200"] += 1
        p.sent = None
        if p.reply.close:
            drop(p)
        p.due += args.interval
        if p.due < now:
            p.due = now

    def on_readable(p, now):
        try:
            data = p.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if p.sent is None:  # idle: an end, a reset or stray bytes
            if not data:
                p.server_closed = True
                drop(p)
            return
        if not data:  # the server closed while the poll was in flight
            drop(p)
            if p.retried or p.reply.started():
                fail(p)
                return
            counts["closed"] += 1
            p.retried = True
            try:
                send(p)
            except OSError:
                fail(p)
            return
        try:
            if p.reply.feed(data):
                finish(p, now)
        except ValueError:
            fail(p)

    while True:
        now = time.monotonic()
        busy = [p for p in pollers if p.sent is not None]
        if now >= stop_at and not busy:
            break
        if now >= stop_at + args.timeout:
            for p in busy:
                fail(p)
            break
        wake = [p.sent + args.timeout for p in busy]
        if now < stop_at:
            wake += [p.due for p in pollers if p.sent is None]
        wait = max(0.0, min(wake, default=now + 0.1) - now)
        for key, _ in sel.select(min(wait, 0.1)):
            on_readable(key.data, time.monotonic())
        now = time.monotonic()
        for p in pollers:
            if p.sent is not None and now - p.sent > args.timeout:
                fail(p)
                p.due = now + args.interval
            elif p.sent is None and now < stop_at and p.due <= now:
                start(p, now)
    for p in pollers:
        drop(p)
    ms = [x * 1000 for x in latencies]
    pairs = sorted(counts.items()) + [("p50_ms", percentile(ms, 50)), ("p99_ms", percentile(ms, 99)),
                                      ("max_ms", max(ms) if ms else None)]
    if child is not None:
        try:
            out, _ = child.communicate(timeout=args.seconds + 30)
        except subprocess.TimeoutExpired:
            child.kill()
            out, _ = child.communicate()
        for line in out.splitlines():
            key, _, value = line.partition(" ")
            pairs.append(("dl_" + key, value))
    report(pairs)


# --- idle connections ------------------------------------------------------


def server_pids(pid):
    """pid and its descendants."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(name))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def rss_bytes(pid):
    total = 0
    for p in server_pids(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def open_idle(port, count, tls_ctx, path, threads, timeout):
    """count connections, each having made one request; returns them."""
    def one(_):
        try:
            sock = connect(port, timeout, tls_ctx)
        except OSError:
            return None
        try:
            reply = fetch(sock, path, deadline=time.monotonic() + timeout)
            if reply.status == 200 and not reply.close:
                return sock
        except (OSError, ValueError):
            pass
        sock.close()
        return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
        return [s for s in pool.map(one, range(count)) if s is not None]


def settle_rss(pid, seconds):
    time.sleep(seconds)
    return rss_bytes(pid)


def closed_by_server(sock):
    """Checks a readable idle socket: True if the server ended or reset it."""
    try:
        data = sock.recv(4096)
    except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError, InterruptedError):
        return False  # a handshake message such as a session ticket
    except (OSError, ssl.SSLError):
        return True
    return not data


def run_idle(args):
    """Opens args.count // 2 plain, then the rest TLS, idle keep-alive
    connections (one request each), samples the server's RSS before and after
    each half, runs the command given after "--" (wrk) while they are held,
    holds them args.hold seconds from the moment all were open, and counts
    those the server closed meanwhile."""
    plain_n = args.count // 2
    tls_n = args.count - plain_n
    rss0 = rss_bytes(args.rss_pid)
    t_open = time.monotonic()
    plain = open_idle(args.port, plain_n, None, args.path, args.threads, args.timeout)
    open_plain_s = time.monotonic() - t_open
    rss1 = settle_rss(args.rss_pid, 1.0)
    t_open = time.monotonic()
    secure = open_idle(args.tls_port, tls_n, tls_context(), args.path, args.threads, args.timeout)
    open_tls_s = time.monotonic() - t_open
    rss2 = settle_rss(args.rss_pid, 1.0)
    held = time.monotonic()
    sel = selectors.DefaultSelector()
    for kind, socks in (("plain", plain), ("tls", secure)):
        for s in socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, kind)
    closed = dict(plain=0, tls=0)
    first_close = None
    cmd = None
    if args.command:
        out = open(args.command_out, "w") if args.command_out else subprocess.DEVNULL
        cmd = subprocess.Popen(args.command, stdout=out, stderr=subprocess.STDOUT)
    while True:
        now = time.monotonic()
        running = cmd is not None and cmd.poll() is None
        if now - held >= args.hold and not running:
            break
        if now - held >= args.hold + 120 and running:
            cmd.kill()
        for key, _ in sel.select(0.5):
            if closed_by_server(key.fileobj):
                closed[key.data] += 1
                if first_close is None:
                    first_close = time.monotonic() - held
                sel.unregister(key.fileobj)
                key.fileobj.close()
    if cmd is not None:
        cmd.wait()
    rss3 = rss_bytes(args.rss_pid)
    for s in plain + secure:
        s.close()
    report([
        ("opened_plain", len(plain)), ("opened_tls", len(secure)),
        ("failed_open", args.count - len(plain) - len(secure)), ("open_plain_s", open_plain_s), ("open_tls_s", open_tls_s),
        ("closed_plain", closed["plain"]), ("closed_tls", closed["tls"]),
        ("closed", closed["plain"] + closed["tls"]),
        ("first_close_s", first_close),
        ("rss_before", rss0), ("rss_plain", rss1), ("rss_tls", rss2), ("rss_end", rss3),
        ("bytes_per_plain", (rss1 - rss0) / len(plain) if plain else None),
        ("bytes_per_tls", (rss2 - rss1) / len(secure) if secure else None),
    ])


# --- a probe once a second -------------------------------------------------


def run_probe(args):
    """A fresh small request every args.interval seconds until the stop file
    appears (or args.max_seconds pass)."""
    ms, failed = [], 0
    end = time.monotonic() + args.max_seconds
    while time.monotonic() < end and not os.path.exists(args.stop_file):
        began = time.monotonic()
        try:
            ms.append(probe_once(args.port, args.path, args.timeout) * 1000)
        except (OSError, ValueError):
            failed += 1
        time.sleep(max(0.0, args.interval - (time.monotonic() - began)))
    report([("probes", len(ms) + failed), ("failed", failed),
            ("over_limit", sum(1 for x in ms if x > args.limit_ms) + failed),
            ("p50_ms", percentile(ms, 50)), ("p99_ms", percentile(ms, 99)),
            ("max_ms", max(ms) if ms else None)])


# --- the 65th client ------------------------------------------------------


def run_stall(args):
    """args.stallers connections request args.big and never read (a small
    receive buffer, so their responses stop at once); then args.probes fresh
    clients in turn fetch args.path: their latency."""
    stallers = []
    for _ in range(args.stallers):
        try:
            s = connect(args.port, args.timeout, rcvbuf=4096)
            s.sendall(request(args.big))
            stallers.append(s)
        except OSError:
            pass
    time.sleep(args.settle)
    ms, failed = [], 0
    for _ in range(args.probes):
        try:
            ms.append(probe_once(args.port, args.path, args.timeout) * 1000)
        except (OSError, ValueError):
            failed += 1
        time.sleep(0.1)
    # Stallers the server has dropped by now show an end or a reset at once.
    dropped = 0
    for s in stallers:
        try:
            s.setblocking(False)
            while True:
                data = s.recv(CHUNK)
                if not data:
                    dropped += 1
                    break
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            dropped += 1
        s.close()
    report([("stallers", len(stallers)), ("stallers_dropped", dropped), ("probes", args.probes),
            ("failed", failed), ("p50_ms", percentile(ms, 50)), ("max_ms", max(ms) if ms else None)])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)

    d = sub.add_parser("downloads")
    d.add_argument("--port", type=int, required=True)
    d.add_argument("--path", default="/16m.bin")
    d.add_argument("--clients", type=int, default=64)
    d.add_argument("--seconds", type=float, default=20)
    d.add_argument("--timeout", type=float, default=5)

    p = sub.add_parser("polls")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--path", default="/small.html")
    p.add_argument("--pollers", type=int, default=200)
    p.add_argument("--interval", type=float, default=0.5)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--download-path", default="/16m.bin")
    p.add_argument("--downloaders", type=int, default=64)
    p.add_argument("--timeout", type=float, default=5)

    i = sub.add_parser("idle")
    i.add_argument("--port", type=int, required=True)
    i.add_argument("--tls-port", type=int, required=True)
    i.add_argument("--rss-pid", type=int, required=True)
    i.add_argument("--path", default="/small.html")
    i.add_argument("--count", type=int, default=10000)
    i.add_argument("--hold", type=float, default=60)
    i.add_argument("--threads", type=int, default=8)
    i.add_argument("--timeout", type=float, default=10)
    i.add_argument("--command-out")
    i.add_argument("command", nargs=argparse.REMAINDER)

    r = sub.add_parser("probe")
    r.add_argument("--port", type=int, required=True)
    r.add_argument("--path", default="/small.html")
    r.add_argument("--stop-file", required=True)
    r.add_argument("--interval", type=float, default=1)
    r.add_argument("--max-seconds", type=float, default=600)
    r.add_argument("--timeout", type=float, default=5)
    r.add_argument("--limit-ms", type=float, default=50)

    s = sub.add_parser("stall")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--big", default="/64m.bin")
    s.add_argument("--path", default="/small.html")
    s.add_argument("--stallers", type=int, default=64)
    s.add_argument("--probes", type=int, default=20)
    s.add_argument("--settle", type=float, default=2)
    s.add_argument("--timeout", type=float, default=10)

    args = ap.parse_args()
    if getattr(args, "command", None) and args.command[0] == "--":
        args.command = args.command[1:]
    {"downloads": run_downloads, "polls": run_polls, "idle": run_idle,
     "probe": run_probe, "stall": run_stall}[args.cmd](args)


if __name__ == "__main__":
    main()
