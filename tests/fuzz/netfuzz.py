#!/usr/bin/env python3
"""Network fuzzer for the running server.

Starts the given quillmere binary in a temporary folder (TLS and listings
on, a fixture tree with two virtual directories), then for --duration
seconds keeps --connections connections busy with mutated requests: request
lines and header blocks from a small grammar, byte-level mutations, bodies,
pipelining, Expect: 100-continue, writes split with pauses, requests over a
real TLS session (ssl.MemoryBIO), mutated raw ClientHellos, and resets
mid-request (SO_LINGER 0, then close).

It watches the server: the process must stay alive, print no sanitizer
report ("Sanitizer", "runtime error"), and answer a health request (GET of a
known file, checked byte for byte, plain and over TLS in turn) every few
seconds within --health-timeout. Each such event is a finding: the last
connections of every worker (what they sent, chunk by chunk) are saved under
--findings DIR/NNN-kind/ with the server's output, and can be sent again
with --replay DIR/NNN-kind. A crashed server is restarted and the run goes
on (--smoke stops at the first finding instead).

    netfuzz.py --server build-address/quillmere --duration 1200 --seed 7
    netfuzz.py --server build-address/quillmere --replay netfuzz-findings/001-crash

Exit status: 0 when nothing was found (and, with --smoke, the tool itself
worked: connections made, TLS sessions completed, health checks answered).
Loopback only; every loop is bounded by the deadline.
"""

import argparse
import collections
import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import free_port  # noqa: E402

HOST = "127.0.0.1"
HEALTH_PATH = "/health/check.bin"
KEPT_PER_WORKER = 6          # connections remembered per worker for a finding
READ_CAP = 4 * 1024 * 1024   # bytes read from one connection at most
REPORT_MARKS = (b"Sanitizer", b"runtime error", b"==ERROR", b"SUMMARY: ")


# ---------------------------------------------------------------- fixture

def offset_bytes(size):
    """Bytes that encode their own offset, 16 to a line."""
    blocks = (size + 15) // 16
    return b"".join(b"%015x\n" % (i * 16) for i in range(blocks))[:size]


HEALTH_BODY = offset_bytes(3001)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def make_tree(base):
    www = os.path.join(base, "www")
    files = {
        "index.html": b"<p>index</p>",
        "a.txt": b"plain a\n",
        "A": b"upper A\n",
        "f1000.bin": offset_bytes(1000),
        "f64k.bin": offset_bytes(65536 + 7),
        "f1m.bin": offset_bytes(1 << 20),
        "empty.txt": b"",
        "app.js": b"plain js\n", "app.js.br": b"brotli js\n", "app.js.gz": b"gzip js\n",
        "site.css": b"plain css\n", "site.min.css": b"min css\n",
        "photo.png": b"png\n", "photo.png.webp": b"webp\n",
        "song.mp3": offset_bytes(20000), "clip.webm": offset_bytes(5000),
        "run.exe": b"refused\n",
        "sub/b.txt": b"file sub/b\n", "sub/deeper/c.js": b"c\n",
        "sub/\u00e9t\u00e9.txt": b"utf-8 name\n",
        "odd/a b#c.txt": b"odd\n", "odd/<i>.txt": b"odd\n",
        "withhtml/index.html": b"<p>index html</p>",
        "reldocs/doc.txt": b"relative vdir\n",
        HEALTH_PATH.lstrip("/"): HEALTH_BODY,
    }
    for name, data in files.items():
        write(os.path.join(www, name), data)
    os.makedirs(os.path.join(www, "emptydir"), exist_ok=True)
    many = os.path.join(www, "many")
    for i in range(300):
        write(os.path.join(many, "entry_%03d_%s.txt" % (i, "n" * 60)), b"%d" % i)
    media = os.path.join(base, "media")
    write(os.path.join(media, "m.txt"), b"absolute vdir\n")
    write(os.path.join(base, "secret.txt"), b"never served\n")
    return www, media


def make_cert(base):
    cer = os.path.join(base, "cert.pem")
    key = os.path.join(base, "key.pem")
    p = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-days", "2", "-keyout", key, "-out", cer],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        raise RuntimeError("openssl req failed: " + p.stdout.decode("utf-8", "replace"))
    return cer, key


# ---------------------------------------------------------------- server

class Server:
    """The binary in its own folder with its .ini; output to server.log."""

    def __init__(self, binary, base):
        self.base = base
        self.exe = os.path.join(base, "quillmere")
        shutil.copy2(binary, self.exe)
        self.www, self.media = make_tree(base)
        self.cer, self.key = make_cert(base)
        self.port = free_port()
        ini = ("root=%s\nport=%d\nlist_directories=1\nmin_gz=1\ntls_cer=%s\ntls_key=%s\n"
               "vdir=\n{\n\tdocs|reldocs\n\tmedia|%s\n}\next=\n{\n\texe\n}\n"
               % (self.www, self.port, self.cer, self.key, self.media))
        write(os.path.join(base, "quillmere.ini"), ini)
        self.log_path = os.path.join(base, "server.log")
        self.proc = None
        self.log = None
        self.scanned = 0
        self.starts = 0

    def start(self, timeout=20):
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([self.exe], cwd=self.base, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.starts += 1
        end = time.time() + timeout
        while time.time() < end:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection((HOST, self.port), 0.5).close()
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """SIGTERM; the exit code, or None when it had to be killed."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = None
        self.log.close()
        return rc

    def new_reports(self):
        """Lines of sanitizer reports written since the last call."""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(self.scanned)
                data = f.read()
        except OSError:
            return []
        cut = data.rfind(b"\n") + 1
        self.scanned += cut
        return [line.decode("utf-8", "replace") for line in data[:cut].splitlines()
                if any(mark in line for mark in REPORT_MARKS)]

    def log_tail(self, size=200000):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(0, f.tell() - size))
                return f.read()
        except OSError:
            return b""


# ---------------------------------------------------------------- requests

TARGETS = [
    "/", "/a.txt", "/A", "/index.html", "/f1000.bin", "/f64k.bin", "/f1m.bin", "/empty.txt", "/app.js",
    "/site.css", "/photo.png", "/song.mp3", "/clip.webm", "/run.exe", "/RUN.EXE", "/sub/", "/sub", "/sub/b.txt",
    "/sub/deeper/c.js", "/sub/%C3%A9t%C3%A9.txt", "/odd/", "/odd/a%20b%23c.txt", "/odd/%3Ci%3E.txt", "/withhtml/",
    "/emptydir/", "/many/", "/docs", "/docs/", "/docs/doc.txt", "/media", "/media/", "/media/m.txt",
    "/quillmere/", "/quillmere/theme.css", "/quillmere/media.js", "/quillmere/lib-debug.js",
    "/quillmere/icon.16/audio.png", "/quillmere/icon.32/0-default.png", "/quillmere/nothing", "/nothing",
    "*", "", "http://localhost/a.txt", "https://h:1/docs", "http://[::1]:8080/sub/", "//docs/x", "/\\docs",
    HEALTH_PATH,
]
TRAVERSALS = ["/../secret.txt", "/../../../etc/passwd", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
              "/a%5c..%5c..%5csecret.txt", "/..\\secret.txt", "/%c0%ae%c0%ae/secret.txt",
              "/%c0%af..%c0%afsecret.txt", "/%e0%80%ae%e0%80%ae/secret.txt", "/media/../../secret.txt",
              "/docs/%2e%2e/%2e%2e/secret.txt", "/./././a.txt", "/sub/deeper/../../a.txt"]
ENCODED = ["%00", "%ff", "%FF", "%c3", "%c3%a9", "%ed%a0%80", "%f4%90%80%80", "%f0%9f%8e%b5", "%1f", "%7f",
           "%25", "%", "%4", "%g0", "%2f", "%5c", "%3f", "%23", "%20", "+", "\xc3\xa9", "\xff", "\x80"]
QUERIES = ["", "?", "?download", "?dbg", "?download&dbg", "?x=1", "?../../secret.txt", "?%00", "??", "?#"]
METHODS = ["GET", "GET", "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT", "PATCH", "get",
           "GETT", "PRI", "", "G\x00T", "M" * 40]
VERSIONS = ["HTTP/1.1", "HTTP/1.1", "HTTP/1.1", "HTTP/1.0", "HTTP/1.2", "HTTP/1.9", "HTTP/2.0", "HTTP/0.9",
            "HTTP/3", "", "http/1.1", "HTTP/1.1 ", "HTTP/11", "HTTP/1.", "HTTP/", "FOO", "HTTP/1.1\x00"]
HUGE = ["0", "1", "5", "-1", "-0", "+5", " 7", "007", "4294967295", "4294967296", "2147483648",
        "9223372036854775807", "9223372036854775808", "18446744073709551616", "99999999999999999999999999",
        "-9223372036854775808", "1e3", "0x10", "5, 5", "5,6", ""]
RANGES = ["bytes=0-0", "bytes=0-", "bytes=-1", "bytes=-0", "bytes=1-0", "bytes=5-9", "bytes=999999-",
          "bytes=0-18446744073709551615", "bytes=18446744073709551615-", "bytes=-18446744073709551616",
          "bytes=-9223372036854775808", "bytes=9223372036854775807-9223372036854775808", "bytes=--5",
          "bytes=-5-", "bytes=0-1,2-3,4-5", "bytes=" + ",".join("%d-%d" % (i, i) for i in range(200)),
          "bytes = 0-5", "BYTES=0-5", "items=0-5", "bytes=", "bytes=,", "bytes=1-2-3", "bytes=a-b"]
DATES = ["Wed, 08 Dec 2021 00:54:35 GMT", "Wednesday, 08-Dec-21 00:54:35 GMT", "Wed Dec  8 00:54:35 2021",
         "Fri, 31 Dec 9999 23:59:59 GMT", "Thu, 01 Jan 1970 00:00:00 GMT", "Mon, 32 Foo 2021 25:61:61 GMT",
         "", "0", "-1", "Wed, 08 Dec 2021 00:54:35"]
ENCODINGS = ["gzip", "br", "gzip, br", "gzip;q=0", "br;q=0, gzip", "*", "*;q=0", "x-gzip", "identity;q=0",
             "gzip;q=1.0000000001", "br;q=-1", "gzip;q=", ";;;,,,", "a" * 300]
HOSTS = ["localhost", "127.0.0.1:%(port)d", "[::1]:%(port)d", "", "h" * 300, "[::1", "ho st", "x:99999999999",
         "localhost:%(port)d", "a.b.c.d.e.f", "\xc3\xa9"]


def pick(rng, items):
    return items[rng.randrange(len(items))]


def make_target(rng):
    roll = rng.random()
    if roll < 0.45:
        target = pick(rng, TARGETS)
    elif roll < 0.6:
        target = pick(rng, TRAVERSALS)
    elif roll < 0.8:
        base = pick(rng, TARGETS) or "/"
        pos = rng.randrange(len(base) + 1)
        target = base[:pos] + pick(rng, ENCODED) + base[pos:]
    elif roll < 0.9:
        unit = pick(rng, ["a", "%61", "/", "/..", "%c0%ae", "\xc3\xa9", "p/", "./"])
        target = "/" + unit * rng.choice([60, 85, 86, 128, 256, 257, 2000, 2730, 2731, 4096, 8150, 8200])
    else:
        target = "/" + "".join(chr(rng.randrange(0x20, 0x7f)) for _ in range(rng.randrange(1, 40)))
    return target + pick(rng, QUERIES)


def header_choices(rng, clean):
    """Makers of one header line each; clean ones keep a request well formed."""
    choices = [
        lambda: "Connection: " + pick(rng, ["keep-alive", "close"]),
        lambda: "Range: " + pick(rng, RANGES),
        lambda: "If-Modified-Since: " + pick(rng, DATES),
        lambda: "Accept-Encoding: " + pick(rng, ENCODINGS),
        lambda: "Accept: " + pick(rng, ["image/webp", "image/webp;q=0", "*/*", "text/html,image/webp;q=0.5"]),
        lambda: "Upgrade-Insecure-Requests: 1",
        lambda: "Cookie: c=" + "v" * rng.choice([1, 100, 2000]),
        lambda: "User-Agent: netfuzz/1",
        lambda: "Referer: http://localhost/",
        lambda: "X-Playback-Session-Id: 1234",
    ]
    if clean:
        return choices
    return choices + [
        lambda: "Connection: " + pick(rng, ["upgrade", "keep-alive, upgrade", "Close", "close, close",
                                             "te, HTTP2-Settings", ""]),
        lambda: "Upgrade: " + pick(rng, ["websocket", "h2c", "foo"]),
        lambda: "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA",
        lambda: "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        lambda: "Sec-WebSocket-Version: " + pick(rng, ["13", "8", "-1", "99999999999"]),
        lambda: "Cache-Control: max-age=" + pick(rng, HUGE),
        lambda: "Cookie: c=" + "v" * rng.choice([4000, 9000]),
        lambda: "Forwarded: for=" + pick(rng, ["192.0.2.1", "[2001:db8::1]", "unknown", ""]),
        lambda: "X-Forwarded-For: 192.0.2.7",
        lambda: "Origin: null",
        lambda: "Transfer-Encoding: " + pick(rng, ["chunked", "gzip, chunked", "identity", ""]),
        lambda: pick(rng, ["X-Folded: a", " folded continuation", "\tfolded", "NoColonHere", ": empty name",
                           "Name : spaced", "Host: second", "Content-Type: text/plain"]),
    ]


def header_lines(rng, port, body_size, clean):
    """The header lines of one request: (lines, declared body size or None, expect)."""
    lines = []
    if clean:
        lines.append("Host: " + pick(rng, ["localhost", "127.0.0.1:%d" % port]))
    elif rng.random() < 0.9:
        lines.append("Host: " + pick(rng, HOSTS) % {"port": port})
    declared = None
    expect = False
    choices = header_choices(rng, clean)
    for _ in range(rng.randrange(0, 6)):
        lines.append(pick(rng, choices)())
    if clean:
        if body_size:
            declared = body_size
            lines.append("Content-Length: %d" % declared)
    elif body_size is not None or rng.random() < 0.25:
        declared = body_size if body_size is not None and rng.random() < 0.7 else None
        value = str(declared) if declared is not None else pick(rng, HUGE)
        lines.append("Content-Length: " + value)
        if rng.random() < 0.08:
            lines.append("Content-Length: " + pick(rng, HUGE))
    if declared and rng.random() < 0.2:
        lines.append("Expect: 100-continue")
        expect = True
    rng.shuffle(lines)
    return lines, declared, expect


def make_request(rng, port, clean):
    """One request, well formed or wild: (head bytes, body bytes, expect)."""
    method = pick(rng, ["GET", "GET", "GET", "HEAD", "POST"] if clean else METHODS)
    body_size = None
    if method in ("POST", "PUT", "PATCH") or (not clean and rng.random() < 0.1):
        body_size = rng.choice([0, 1, 5, 100, 4096, 70000])
    lines, declared, expect = header_lines(rng, port, body_size, clean)
    version = pick(rng, ["HTTP/1.1", "HTTP/1.1", "HTTP/1.0"] if clean else VERSIONS)
    request_line = method + " " + make_target(rng) + (" " + version if version else "")
    eol = "\r\n" if clean else pick(rng, ["\r\n"] * 8 + ["\n", "\r", "\n\r"])
    head = eol.join([request_line] + lines) + eol + eol
    body = make_body(rng, declared, exact=clean)
    return head.encode("latin-1"), body, expect


def make_body(rng, declared, exact):
    """The body for a declared length: as long, or (unless exact) shorter,
    longer, or holding a request of its own."""
    if not declared:
        return b""
    size = declared
    roll = 1 if exact else rng.random()
    if roll < 0.15:
        size = rng.randrange(0, declared + 1)
    elif roll < 0.25:
        size = declared + rng.randrange(1, 64)
    body = bytes(rng.randrange(256) for _ in range(min(size, 256))) + b"b" * max(0, size - 256)
    if not exact and rng.random() < 0.15:
        smuggled = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        body = (smuggled + body)[:size]
    return body


def mutate(rng, data):
    """Byte-level mutations of a request's bytes."""
    data = bytearray(data)
    for _ in range(rng.randrange(1, 4)):
        if not data:
            data += b"G"
        kind = rng.randrange(10)
        pos = rng.randrange(len(data) + 1)
        if kind == 0:  # bit flips
            for _ in range(rng.randrange(1, 4)):
                i = rng.randrange(len(data))
                data[i] ^= 1 << rng.randrange(8)
        elif kind == 1:  # cut
            del data[pos:]
        elif kind == 2:  # insert CR, LF, NUL, TAB or a blank
            data[pos:pos] = pick(rng, [b"\r", b"\n", b"\x00", b"\t", b" ", b"\r\n", b"\r\n\r\n"])
        elif kind in (3, 4, 5):  # repeat, swap or drop a line
            lines = bytes(data).split(b"\n")
            i = rng.randrange(len(lines))
            j = rng.randrange(len(lines))
            if kind == 3:
                lines[i:i] = [lines[i]] * rng.randrange(1, 50)
            elif kind == 4:
                lines[i], lines[j] = lines[j], lines[i]
            elif len(lines) > 1:
                del lines[i]
            data = bytearray(b"\n".join(lines))
        elif kind == 6:  # a huge or negative number somewhere
            data[pos:pos] = pick(rng, HUGE).encode()
        elif kind == 7:  # random bytes
            data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 16)))
        elif kind == 8:  # a byte replaced
            if data:
                data[rng.randrange(len(data))] = rng.randrange(256)
        else:  # a stretch duplicated
            end = min(len(data), pos + rng.randrange(1, 200))
            data[pos:pos] = data[pos:end] * rng.randrange(1, 30)
    return bytes(data)


def make_payload(rng, port):
    """Pipelined requests with their bodies, perhaps mutated: (bytes, requests, expect)."""
    count = 1 if rng.random() < 0.6 else rng.randrange(2, 6)
    clean = rng.random() < 0.5
    parts = []
    expect = False
    for _ in range(count):
        head, body, wants = make_request(rng, port, clean)
        expect = expect or wants
        parts.append(head + body)
    data = b"".join(parts)
    if not clean and rng.random() < 0.5:
        data = mutate(rng, data)
    return data, count, expect


def split(rng, data):
    """Chunks to write: whole, or cut at random places (within the first bytes
    too, where plain and TLS are told apart)."""
    if len(data) < 2 or rng.random() < 0.5:
        return [data]
    cuts = set()
    if rng.random() < 0.3:
        cuts.add(rng.randrange(1, min(7, len(data))))
    for _ in range(rng.randrange(1, 8)):
        cuts.add(rng.randrange(1, len(data)))
    points = [0] + sorted(cuts) + [len(data)]
    return [data[a:b] for a, b in zip(points, points[1:]) if b > a]


# ---------------------------------------------------------------- TLS

def client_context(rng=None, version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if version is not None:
        ctx.minimum_version = ctx.maximum_version = version
    if rng is not None and rng.random() < 0.3:
        ctx.set_alpn_protocols(pick(rng, [["http/1.1"], ["h2", "http/1.1"], ["h2"], ["x" * 200]]))
    return ctx


def client_hellos():
    """Real ClientHello records, as a client writes them first."""
    hellos = []
    for version in (None, ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        for name in ("localhost", None):
            ctx = client_context(version=version)
            if version is None:
                ctx.set_alpn_protocols(["h2", "http/1.1"])
            outgoing = ssl.MemoryBIO()
            obj = ctx.wrap_bio(ssl.MemoryBIO(), outgoing, server_hostname=name)
            try:
                obj.do_handshake()
            except ssl.SSLWantReadError:
                pass
            hellos.append(outgoing.read())
    return [h for h in hellos if len(h) > 9]


def mutate_hello(rng, hello):
    data = bytearray(hello)
    kind = rng.randrange(8)
    if kind == 0:  # record length
        struct.pack_into(">H", data, 3, pick(rng, [0, 1, 5, 0x3fff, 0x4000, 0x4001, 0xffff, len(data)]))
    elif kind == 1:  # handshake length
        v = pick(rng, [0, 1, 0xffffff, 0x4000, len(data)])
        data[6:9] = v.to_bytes(3, "big")
    elif kind == 2:  # the record split into several records
        body = bytes(data[5:])
        out = bytearray()
        while body:
            n = rng.randrange(1, 40)
            out += bytes(data[:3]) + struct.pack(">H", len(body[:n])) + body[:n]
            body = body[n:]
        data = out
    elif kind == 3:  # cut
        del data[rng.randrange(1, len(data)):]
    else:
        return mutate(rng, bytes(data))
    return bytes(data)


class TlsSession:
    """A client session over a socket through memory BIOs, so that every
    ciphertext byte the client writes passes through this code."""

    def __init__(self, sock, ctx, rng=None):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        # With rng, the ClientHello may go out in pieces, with pauses.
        self.rng = rng

    def pump_out(self, corrupt=None):
        data = self.outgoing.read()
        if data and corrupt is not None:
            data = corrupt(data)
        if not data:
            return data
        if self.rng is None:
            self.sock.sendall(data)
            return data
        for i, chunk in enumerate(split(self.rng, data)):
            if i > 0:
                time.sleep(self.rng.choice([0.001, 0.02, 0.1]))
            self.sock.sendall(chunk)
        self.rng = None
        return data

    def feed(self):
        data = self.sock.recv(65536)
        if not data:
            self.incoming.write_eof()
            return False
        self.incoming.write(data)
        return True

    def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                self.pump_out()
                return True
            except ssl.SSLWantReadError:
                self.pump_out()
                if not self.feed():
                    return False

    def send(self, data, corrupt=None):
        self.obj.write(data)
        return self.pump_out(corrupt)

    def receive(self, limit):
        out = b""
        while len(out) < limit:
            try:
                chunk = self.obj.read(65536)
                if not chunk:
                    break
                out += chunk
            except ssl.SSLWantReadError:
                if not self.feed():
                    break
        return out


# ---------------------------------------------------------------- workers

class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] += n


class Transcript:
    """What one connection sent, for a finding and for --replay."""

    def __init__(self, worker, seq, kind):
        self.record = {"worker": worker, "seq": seq, "kind": kind, "start": time.time(), "writes": [],
                       "reset": False, "done": False}

    def wrote(self, data, pause):
        self.record["writes"].append({"hex": data.hex(), "pause": round(pause, 3)})


STATUS_RE = re.compile(rb"HTTP/1\.1 (\d{3}) ")


class Fuzzer:
    def __init__(self, args, server):
        self.args = args
        self.server = server
        self.stats = Stats()
        self.deadline = time.time() + args.duration
        self.stop = threading.Event()
        self.recent = {}        # worker -> deque of transcripts
        self.recent_lock = threading.Lock()
        self.hellos = client_hellos()
        self.findings = []
        self.pause_workers = threading.Event()  # set while the server restarts
        self.health_latency = 0.0

    # -- one connection

    def connect(self):
        s = socket.create_connection((HOST, self.server.port), timeout=3)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def reset(self, s, t):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        t.record["reset"] = True
        self.stats.add("resets")

    def write_chunks(self, rng, t, chunks, send):
        """Writes the chunks, sometimes pausing before one; records both."""
        for i, chunk in enumerate(chunks):
            pause = 0.0
            if i > 0 and rng.random() < 0.5:
                pause = rng.choice([0.001, 0.01, 0.05, 0.2])
                time.sleep(pause)
            t.wrote(chunk, pause)
            send(chunk)

    def read_replies(self, rng, s, read):
        """Reads until the server closes, a quiet spell, the cap or 5 s, and
        now and then stops early (the caller may then reset)."""
        s.settimeout(pick(rng, [0.3, 0.6, 1.5]))
        got = b""
        end = time.time() + 5
        while len(got) < READ_CAP and time.time() < end:
            try:
                chunk = read()
            except (socket.timeout, ssl.SSLError, OSError):
                break
            if not chunk:
                break
            got += chunk
            if rng.random() < 0.02:
                break
        return got

    def plain_connection(self, rng, t):
        data, count, expect = make_payload(rng, self.server.port)
        self.stats.add("requests", count)
        s = self.connect()
        try:
            chunks = split(rng, data)
            if expect and rng.random() < 0.7:
                head_end = data.find(b"\r\n\r\n")
                if 0 < head_end < len(data) - 4:
                    chunks = [data[:head_end + 4], data[head_end + 4:]]
            reset_at = rng.randrange(len(chunks) + 1) if rng.random() < 0.15 else None
            for i, chunk in enumerate(chunks):
                if i == reset_at:
                    return self.reset(s, t)
                self.write_chunks(rng, t, [chunk], s.sendall)
                if expect and i == 0 and len(chunks) > 1:
                    s.settimeout(0.5)
                    try:
                        s.recv(4096)
                    except OSError:
                        pass
            got = self.read_replies(rng, s, lambda: s.recv(65536))
            self.count_statuses(got)
            if reset_at is not None or rng.random() < 0.1:
                return self.reset(s, t)
        finally:
            s.close()

    def tls_connection(self, rng, t):
        self.stats.add("tls_sessions")
        version = pick(rng, [None, None, ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
        s = self.connect()
        try:
            session = TlsSession(s, client_context(rng, version), rng if rng.random() < 0.2 else None)
            try:
                if not session.handshake():
                    return
            except (ssl.SSLError, OSError):
                self.stats.add("tls_handshakes_failed")
                return
            self.stats.add("tls_handshakes")
            data, count, _ = make_payload(rng, self.server.port)
            self.stats.add("requests", count)
            corrupt = None
            if rng.random() < 0.1:
                t.record["corrupted"] = True  # one bit of each record flipped: not replayable as such

                def corrupt(record):
                    b = bytearray(record)
                    b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
                    return bytes(b)
            t.record["plaintext"] = True
            chunks = split(rng, data)
            if len(chunks) > 1 and rng.random() < 0.15:
                self.write_chunks(rng, t, chunks[:-1], lambda chunk: session.send(chunk, corrupt))
                return self.reset(s, t)
            self.write_chunks(rng, t, chunks, lambda chunk: session.send(chunk, corrupt))
            got = self.read_replies(rng, s, lambda: session.receive(65536))
            self.count_statuses(got)
            if rng.random() < 0.1:
                return self.reset(s, t)
        except (ssl.SSLError, OSError):
            pass
        finally:
            s.close()

    def hello_connection(self, rng, t):
        self.stats.add("raw_hellos")
        data = mutate_hello(rng, pick(rng, self.hellos))
        s = self.connect()
        try:
            self.write_chunks(rng, t, split(rng, data), s.sendall)
            if rng.random() < 0.3:
                return self.reset(s, t)
            self.read_replies(rng, s, lambda: s.recv(65536))
        finally:
            s.close()

    def count_statuses(self, got):
        for m in STATUS_RE.finditer(got):
            self.stats.add("status_%sxx" % m.group(1)[:1].decode())

    def one_connection(self, rng, worker, seq):
        roll = rng.random()
        kind = "plain" if roll < 0.6 else "tls" if roll < 0.85 else "hello"
        t = Transcript(worker, seq, kind)
        with self.recent_lock:
            self.recent.setdefault(worker, collections.deque(maxlen=KEPT_PER_WORKER)).append(t)
        self.stats.add("connections")
        try:
            getattr(self, kind + "_connection")(rng, t)
        except (OSError, ssl.SSLError):
            self.stats.add("client_errors")
        except Exception:  # a fault of this tool: say so once, count every one
            if self.stats.counts["tool_errors"] == 0:
                traceback.print_exc()
            self.stats.add("tool_errors")
        t.record["done"] = True
        if not t.record["writes"]:
            # Nothing sent (the server was down, say): keep the ones that did.
            with self.recent_lock:
                self.recent[worker].remove(t)
            time.sleep(0.05)

    def worker(self, index):
        rng = random.Random("%s-%d" % (self.args.seed, index))
        seq = 0
        while not self.stop.is_set() and time.time() < self.deadline:
            if self.pause_workers.is_set():
                time.sleep(0.2)
                continue
            seq += 1
            self.one_connection(rng, index, seq)

    # -- watching the server

    def health_check(self, over_tls):
        """None when the known file came back whole in time, else what went wrong."""
        request = ("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % HEALTH_PATH).encode()
        start = time.time()
        limit = self.args.health_timeout
        try:
            raw = socket.create_connection((HOST, self.server.port), timeout=limit)
            raw.settimeout(max(0.1, limit - (time.time() - start)))
            if over_tls:
                s = client_context().wrap_socket(raw, server_hostname="localhost")
            else:
                s = raw
            with s:
                s.sendall(request)
                got = b""
                while time.time() - start < limit:
                    s.settimeout(max(0.05, limit - (time.time() - start)))
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
        except (OSError, ssl.SSLError) as e:
            return "health%s: %s after %.2f s" % (" (TLS)" if over_tls else "", e, time.time() - start)
        elapsed = time.time() - start
        self.health_latency = max(self.health_latency, elapsed)
        head, _, body = got.partition(b"\r\n\r\n")
        expected = b"content-length: %d" % len(HEALTH_BODY)
        if not head.startswith(b"HTTP/1.1 200 ") or expected not in head.lower() or body != HEALTH_BODY:
            return "health%s: wrong reply after %.2f s: %r" % (" (TLS)" if over_tls else "", elapsed, got[:200])
        if elapsed > limit:
            return "health%s: %.2f s" % (" (TLS)" if over_tls else "", elapsed)
        return None

    def record_finding(self, kind, detail):
        with self.recent_lock:
            transcripts = [t.record for d in self.recent.values() for t in d]
        index = len(self.findings) + 1
        folder = os.path.join(self.args.findings, "%03d-%s" % (index, kind))
        os.makedirs(folder, exist_ok=True)
        for rec in transcripts:
            name = "w%02d-%06d-%s" % (rec["worker"], rec["seq"], rec["kind"])
            with open(os.path.join(folder, name + ".json"), "w") as f:
                json.dump(rec, f)
            with open(os.path.join(folder, name + ".bin"), "wb") as f:
                f.write(b"".join(bytes.fromhex(w["hex"]) for w in rec["writes"]))
        with open(os.path.join(folder, "server.log"), "wb") as f:
            f.write(self.server.log_tail())
        with open(os.path.join(folder, "finding.txt"), "w") as f:
            f.write("%s\n%s\nseed %s, %s\n" % (kind, detail, self.args.seed, time.strftime("%Y-%m-%d %H:%M:%S")))
        self.findings.append((kind, detail, folder))
        print("!! finding %s: %s (saved in %s)" % (kind, detail.splitlines()[0] if detail else "", folder),
              flush=True)

    def watch(self):
        """Looks at the process and its output five times a second, and asks
        for the health file every --health-every seconds."""
        turn = 0
        next_health = time.time() + self.args.health_every
        last_health_finding = 0.0
        while not self.stop.is_set() and time.time() < self.deadline:
            self.stop.wait(0.2)
            reports = self.server.new_reports()
            if reports:  # a fatal report is still being written: wait for the end
                end = time.time() + 3
                while self.server.alive() and time.time() < end:
                    time.sleep(0.1)
            if not self.server.alive():
                self.pause_workers.set()
                time.sleep(0.5)  # let the report reach the log
                reports += self.server.new_reports()
                rc = self.server.proc.returncode
                self.record_finding("crash", "server exited with %s\n%s" % (rc, "\n".join(reports[:60])))
                if not self.restart():
                    return
                next_health = time.time() + self.args.health_every
                continue
            if reports:
                self.record_finding("report", "\n".join(reports[:60]))
                if self.args.smoke:
                    return
            if time.time() < next_health:
                continue
            turn += 1
            problem = self.health_check(over_tls=turn % 2 == 0)
            next_health = time.time() + self.args.health_every
            self.stats.add("health_checks")
            if problem is None or not self.server.alive():
                continue  # a crash is reported on the next look, with its report
            self.stats.add("health_failures")
            if time.time() - last_health_finding > 30:
                self.record_finding("health", problem)
                last_health_finding = time.time()
            if self.args.smoke:
                return

    def restart(self):
        if self.args.smoke or self.server.starts > self.args.max_restarts:
            self.stop.set()
            return False
        self.pause_workers.set()
        time.sleep(1)  # the workers finish what they were doing
        self.server.stop()
        ok = self.server.start()
        self.pause_workers.clear()
        if not ok:
            self.stop.set()
        return ok

    def run(self):
        threads = [threading.Thread(target=self.worker, args=(i,), daemon=True)
                   for i in range(self.args.connections)]
        for th in threads:
            th.start()
        self.watch()
        self.stop.set()
        for th in threads:
            th.join(15)


# ---------------------------------------------------------------- replay

def replay(args, server):
    """Sends the transcripts of a finding again, one connection after the
    other in the order they started; then checks the server as a run does."""
    records = []
    for name in sorted(os.listdir(args.replay)):
        if name.endswith(".json"):
            with open(os.path.join(args.replay, name)) as f:
                records.append(json.load(f))
    records.sort(key=lambda r: r["start"])
    for rec in records:
        try:
            s = socket.create_connection((HOST, server.port), timeout=3)
            session = TlsSession(s, client_context()) if rec.get("plaintext") else None
            if session is not None and not session.handshake():
                continue
            for w in rec["writes"]:
                time.sleep(w["pause"])
                data = bytes.fromhex(w["hex"])
                session.send(data) if session else s.sendall(data)
            if rec["reset"]:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                s.settimeout(1)
                try:
                    while s.recv(65536):
                        pass
                except OSError:
                    pass
            s.close()
        except (OSError, ssl.SSLError) as e:
            print("   connection %s-%s: %s" % (rec["worker"], rec["seq"], e))
        print(":: sent %s-%s (%s)%s" % (rec["worker"], rec["seq"], rec["kind"], " reset" if rec["reset"] else ""),
              flush=True)
        if not server.alive():
            print("!! the server ended after this connection")
            break
    time.sleep(1)
    return len(records)


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True, help="the quillmere binary (build-address/quillmere)")
    ap.add_argument("--duration", type=float, default=60, help="seconds of fuzzing")
    ap.add_argument("--seed", default=None, help="seed of the random choices (default: the time)")
    ap.add_argument("--findings", default="netfuzz-findings", help="folder for findings")
    ap.add_argument("--connections", type=int, default=24, help="concurrent connections")
    ap.add_argument("--health-every", type=float, default=3.0, help="seconds between health checks")
    ap.add_argument("--health-timeout", type=float, default=4.0, help="seconds a health check may take")
    ap.add_argument("--max-restarts", type=int, default=10, help="restarts after crashes before giving up")
    ap.add_argument("--smoke", action="store_true", help="stop at the first finding; also fail when the tool "
                    "itself did not work (no TLS session, no health check)")
    ap.add_argument("--replay", metavar="DIR", help="send a finding's saved connections again")
    ap.add_argument("--keep", action="store_true", help="keep the server's temporary folder")
    args = ap.parse_args()
    if args.seed is None:
        args.seed = str(int(time.time()))
    args.findings = os.path.abspath(args.findings)

    tmp = tempfile.mkdtemp(prefix="qm-netfuzz-")
    os.chmod(tmp, 0o755)  # a server started as root reads as nobody
    server = Server(os.path.abspath(args.server), tmp)
    failed = False
    try:
        if not server.start():
            print("!! the server did not start; its output:\n" + server.log_tail(4000).decode("utf-8", "replace"))
            return 1
        print(":: server %s on port %d (seed %s, %d connections, %g s)"
              % (args.server, server.port, args.seed, args.connections, args.duration), flush=True)
        if args.replay:
            sent = replay(args, server)
            reports = server.new_reports()
            problem = None
            if server.alive():
                problem = Fuzzer(args, server).health_check(False)
            failed = bool(reports) or not server.alive() or problem is not None
            print("\n".join(reports[:60]))
            print(":: replayed %d connections: %s" % (sent, "REPRODUCED" if failed else "nothing found")
                  + (" (%s)" % problem if problem else ""))
            return 1 if failed else 0
        fuzzer = Fuzzer(args, server)
        if len(fuzzer.hellos) == 0:
            print("!! no ClientHello could be captured")
            return 1
        fuzzer.run()
        rc = server.stop()
        reports = server.new_reports()
        if reports:
            fuzzer.record_finding("report", "\n".join(reports[:60]))
        if rc != 0:
            fuzzer.record_finding("exit", "server exited with %s after SIGTERM" % rc if rc is not None
                                  else "server did not end within 10 s of SIGTERM")
        c = fuzzer.stats.counts
        print(":: %d connections, %d requests, %d resets, %d TLS sessions (%d handshakes, %d refused), "
              "%d raw ClientHellos" % (c["connections"], c["requests"], c["resets"], c["tls_sessions"],
                                       c["tls_handshakes"], c["tls_handshakes_failed"], c["raw_hellos"]))
        print(":: replies: %s; client-side errors %d, tool faults %d" % (
            ", ".join("%s %d" % (k[7:], v) for k, v in sorted(c.items()) if k.startswith("status_")) or "none",
            c["client_errors"], c["tool_errors"]))
        print(":: health checks %d, failed %d, slowest %.2f s; server starts %d, exit code %s after SIGTERM"
              % (c["health_checks"], c["health_failures"], fuzzer.health_latency, server.starts, rc))
        print(":: findings %d%s" % (len(fuzzer.findings), "" if not fuzzer.findings else ": " + ", ".join(
            "%s (%s)" % (k, os.path.basename(d)) for k, _, d in fuzzer.findings)))
        failed = bool(fuzzer.findings)
        if args.smoke:
            broken = []
            if c["connections"] < 50:
                broken.append("fewer than 50 connections")
            if c["tls_handshakes"] == 0:
                broken.append("no TLS session")
            if c["health_checks"] < 2:
                broken.append("fewer than 2 health checks")
            if c["tool_errors"]:
                broken.append("%d faults of the tool" % c["tool_errors"])
            if broken:
                print("!! the fuzzer itself did not work: " + ", ".join(broken))
                failed = True
        return 1 if failed else 0
    finally:
        if server.alive():
            server.stop()
        if args.keep:
            print("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
