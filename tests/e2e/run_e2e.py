#!/usr/bin/env python3
"""Black-box end-to-end tests: start the real quillmere binary in a temporary
folder, talk to it with curl, openssl and raw sockets, and stop it with
SIGTERM.

    run_e2e.py --server path/to/quillmere --group paths|vdirs|files|listings|names|https|tls|clients|threads|own|conditions

Prints one line per check and a summary; exits non-zero on any failure.
"""

import argparse
import calendar
import hashlib
import os
import pwd
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import (Results, free_port, process_maps, process_thread_status,  # noqa: E402
                    sanitizer_threads, thread_bounds, unbound_threads)

CURL_TIMEOUT = 30


# ---------------------------------------------------------------- fixture

def offset_bytes(size):
    """Bytes whose content encodes their offset: every 16-byte block holds
    its own offset in hex, so any slice can be checked by position."""
    blocks = (size + 15) // 16
    data = b"".join(b"%015x\n" % (i * 16) for i in range(blocks))
    return data[:size]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


ODD_IMG = "<img src=x onerror=alert(1)>.txt"
ODD_HASH = "a b#c.txt"


def make_tree(base):
    """The document root under base/www_document_root and an absolute vdir under base/media."""
    www = os.path.join(base, "www_document_root")
    write(os.path.join(www, "f1000.bin"), offset_bytes(1000))
    write(os.path.join(www, "f1m.bin"), offset_bytes(1 << 20))
    write(os.path.join(www, "f8m1.bin"), offset_bytes(8 * 1024 * 1024 + 1))
    write(os.path.join(www, "a.txt"), "plain a\n")
    write(os.path.join(www, "A"), "upper A\n")
    write(os.path.join(www, "a", "c"), "file a/c\n")
    write(os.path.join(www, "a", "b", "x"), "file a/b/x\n")
    write(os.path.join(www, "withhtm", "index.htm"), "<p>index htm</p>")
    write(os.path.join(www, "withhtm", "index.html"), "<p>index html loses</p>")
    write(os.path.join(www, "withhtml", "index.html"), "<p>index html</p>")
    write(os.path.join(www, "noindex", "one.txt"), "one\n")
    # variants (min_gz)
    write(os.path.join(www, "app.js"), "plain js\n")
    write(os.path.join(www, "app.js.br"), "brotli js\n")
    write(os.path.join(www, "app.js.gz"), "gzip js\n")
    write(os.path.join(www, "site.css"), "plain css\n")
    write(os.path.join(www, "site.min.css"), "min css\n")
    write(os.path.join(www, "photo.png"), "plain png\n")
    write(os.path.join(www, "photo.png.webp"), "webp of png\n")
    write(os.path.join(www, "photo.PNG"), "plain PNG\n")
    write(os.path.join(www, "photo.PNG.webp"), "webp of PNG\n")
    # listing folder: file names sort before the folder name on purpose
    odd = os.path.join(www, "odd")
    write(os.path.join(odd, ODD_IMG), "img\n")
    write(os.path.join(odd, ODD_HASH), "hash\n")
    write(os.path.join(odd, "s0.txt"), b"")
    write(os.path.join(odd, "s8192.txt"), b"x" * 8192)
    write(os.path.join(odd, "s8193.txt"), b"x" * 8193)
    os.makedirs(os.path.join(odd, "zz_folder"))
    # many long names: the listing overflows one send half
    many = os.path.join(www, "many")
    os.makedirs(many)
    for i in range(3000):
        name = "entry_%04d_" % i + "n" * 120 + ".txt"
        with open(os.path.join(many, name), "wb") as f:
            f.write(b"%d" % i)
    # vdirs
    write(os.path.join(www, "reldocs", "doc.txt"), "relative vdir doc\n")
    media = os.path.join(base, "media")
    write(os.path.join(media, "m.txt"), "absolute vdir media\n")
    return www, media


# ---------------------------------------------------------------- server

class Server:
    def __init__(self, binary, base, www, media, extra="", vdirs=""):
        self.base = base
        self.port = free_port()
        self.root = www
        self.exe = os.path.join(base, "quillmere")
        shutil.copy2(binary, self.exe)
        ini = ("root=%s\nport=%d\nlist_directories=1\n%s"
               "vdir=\n{\n\tdocs|reldocs\n\tmedia|%s\n%s}\n"
               % (www, self.port, extra, media, vdirs))
        write(os.path.join(base, "quillmere.ini"), ini)
        self.log = open(os.path.join(base, "server.log"), "wb")
        self.proc = subprocess.Popen([self.exe], cwd=base, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)

    def wait_listening(self, timeout=15):
        """The port in listening state, seen in /proc/net without a
        connection, so that nothing has been accepted yet."""
        end = time.time() + timeout
        while time.time() < end:
            if self.proc.poll() is not None:
                return False
            if listening_on(self.port):
                return True
            time.sleep(0.02)
        return False

    def wait_ready(self, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def stop(self):
        """SIGTERM; returns the exit code, or None when it did not end in 5 s."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = None
        self.log.close()
        return rc

    def sanitizer_reports(self):
        """Lines of a sanitizer's report in the server's output."""
        return [line for line in self.log_tail(1000000).splitlines()
                if "Sanitizer" in line or "runtime error:" in line]

    def log_tail(self, n=20):
        try:
            with open(os.path.join(self.base, "server.log"), "rb") as f:
                return b"\n".join(f.read().splitlines()[-n:]).decode("utf-8", "replace")
        except OSError:
            return ""


def listening_on(port):
    """Whether a TCP socket of either family listens on port (state 0A)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 3 and fields[3] == "0A" and fields[1].endswith(":%04X" % port):
                return True
    return False


# ---------------------------------------------------------------- clients

class Reply:
    def __init__(self, rc, status, headers, body, stderr):
        self.rc = rc
        self.status = status
        self.headers = headers      # lower-case name -> last value
        self.all_headers = []       # (name, value) in order
        self.body = body
        self.stderr = stderr

    def h(self, name):
        return self.headers.get(name.lower())

    def __repr__(self):
        return "rc=%s status=%s headers=%r body[:80]=%r" % (
            self.rc, self.status, self.headers, self.body[:80])


def parse_head_dump(text):
    """The last header block of a curl -D dump (after any 1xx)."""
    blocks = [b for b in re.split(r"\r?\n\r?\n", text) if b.strip()]
    status, headers, pairs = None, {}, []
    if blocks:
        lines = blocks[-1].splitlines()
        m = re.match(r"HTTP/\S+\s+(\d+)", lines[0]) if lines else None
        status = int(m.group(1)) if m else None
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
                pairs.append((k.strip(), v.strip()))
    return status, headers, pairs


def curl(url, *args, tmp):
    head = os.path.join(tmp, "curl.head")
    body = os.path.join(tmp, "curl.body")
    for p in (head, body):
        if os.path.exists(p):
            os.remove(p)
    cmd = ["curl", "-s", "-S", "--max-time", str(CURL_TIMEOUT), "-D", head,
           "-o", body] + list(args) + [url]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    text = open(head, "rb").read().decode("latin-1") if os.path.exists(head) else ""
    data = open(body, "rb").read() if os.path.exists(body) else b""
    status, headers, pairs = parse_head_dump(text)
    r = Reply(p.returncode, status, headers, data, p.stderr.decode("utf-8", "replace"))
    r.all_headers = pairs
    return r


def raw(port, data, timeout=10):
    """Send bytes, read until the server closes or the timeout; returns
    (bytes received, closed by server)."""
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.settimeout(timeout)
    s.sendall(data)
    out = b""
    closed = False
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
            out += chunk
    except socket.timeout:
        pass
    finally:
        s.close()
    return out, closed


def raw_status(data):
    m = re.match(rb"HTTP/1\.\d (\d+)", data)
    return int(m.group(1)) if m else None


# ---------------------------------------------------------------- groups

PASSWD_MARK = b"root:"


def group_paths(srv, res, tmp):
    base = "http://127.0.0.1:%d" % srv.port
    for label, target in [("dotdot", "/../../etc/passwd"),
                          ("encoded dotdot", "/%2e%2e/%2e%2e/etc/passwd"),
                          ("encoded backslash", "/a%5c..%5c..%5cetc/passwd")]:
        r = curl(base + target, "--path-as-is", tmp=tmp)
        res.check("paths: %s stays in root" % label,
                  r.status == 404 and PASSWD_MARK not in r.body, repr(r))
    r = curl(base + "/a/./b/../c", "--path-as-is", tmp=tmp)
    res.check("paths: /a/./b/../c is /a/c", r.status == 200 and r.body == b"file a/c\n", repr(r))
    r = curl(base + "/%41", tmp=tmp)
    res.check("paths: /%41 is /A", r.status == 200 and r.body == b"upper A\n", repr(r))
    # The whole request fits the 8192-byte request limit, but root + target
    # does not fit the 8192-unit path buffer (the root's folder name is long
    # enough for that whatever the temp folder).
    fits_request = "/" + "a/" * 4082
    out, closed = raw(srv.port, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n"
                      % fits_request.encode())
    res.check("paths: target too long for the path buffer gives 414 and close",
              raw_status(out) == 414 and closed, "status %r closed %r"
              % (raw_status(out), closed))
    # 9000 bytes no longer fit the request-line limit: rejected by the parser.
    r = curl(base + "/" + "a/" * 4500, "--path-as-is", tmp=tmp)
    res.check("paths: 9000-byte target is refused (400 or 500)",
              r.status in (400, 500) and r.rc == 0, repr(r))

    out, closed = raw(srv.port, b"get / HTTP/1.1\r\nHost: x\r\n\r\n")
    res.check("paths: lower-case method gives 400 and close",
              raw_status(out) == 400 and closed, "status %r closed %r: %r"
              % (raw_status(out), closed, out[:120]))
    out, closed = raw(srv.port, b"PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
    res.check("paths: PUT gives 405 and close",
              raw_status(out) == 405 and closed, "status %r closed %r: %r"
              % (raw_status(out), closed, out[:120]))


def group_vdirs(srv, res, tmp):
    base = "http://127.0.0.1:%d" % srv.port
    for label, target, loc in [("bare name", "/docs", "/docs/"),
                               ("with query", "/docs?x=1", "/docs/?x=1")]:
        r = curl(base + target, tmp=tmp)
        res.check("vdirs: %s redirects" % label,
                  r.status == 302 and r.h("location") == loc, repr(r))
    r = curl(base + "/Docs", tmp=tmp)
    res.expect("vdirs: /Docs is not the vdir", r.status, 404)
    r = curl(base + "/Docs/doc.txt", tmp=tmp)
    res.expect("vdirs: /Docs/doc.txt is not the vdir", r.status, 404)
    r = curl(base + "/docs/doc.txt", tmp=tmp)
    res.check("vdirs: relative entry serves its file",
              r.status == 200 and r.body == b"relative vdir doc\n", repr(r))
    r = curl(base + "/media/m.txt", tmp=tmp)
    res.check("vdirs: absolute entry serves its file",
              r.status == 200 and r.body == b"absolute vdir media\n", repr(r))
    r = curl(base + "/media/../a.txt", "--path-as-is", tmp=tmp)
    res.check("vdirs: .. does not climb out of the absolute vdir",
              r.status == 404, repr(r))


def group_files(srv, res, tmp):
    base = "http://127.0.0.1:%d" % srv.port
    r = curl(base + "/withhtm/", tmp=tmp)
    res.check("files: index.htm", r.status == 200 and r.body == b"<p>index htm</p>", repr(r))
    r = curl(base + "/withhtml/", tmp=tmp)
    res.check("files: index.html", r.status == 200 and r.body == b"<p>index html</p>", repr(r))
    r = curl(base + "/noindex/", tmp=tmp)
    res.check("files: folder without index lists",
              r.status == 200 and b"one.txt" in r.body, repr(r))
    r = curl(base + "/missing.txt", tmp=tmp)
    res.expect("files: missing file 404", r.status, 404)

    f1000 = offset_bytes(1000)
    for label, rng, status, lo, hi in [
            ("0-99", "0-99", 206, 0, 99),
            ("900-", "900-", 206, 900, 999),
            ("-100 (suffix)", "-100", 206, 900, 999),
            ("0-0", "0-0", 206, 0, 0),
            ("500-5000", "500-5000", 206, 500, 999)]:
        r = curl(base + "/f1000.bin", "-r", rng, tmp=tmp)
        want_cr = "bytes %d-%d/1000" % (lo, hi)
        res.check("files: range %s" % label,
                  r.status == status and r.body == f1000[lo:hi + 1]
                  and r.h("content-range") == want_cr,
                  "status %r Content-Range %r body %d bytes (want %d, %r)"
                  % (r.status, r.h("content-range"), len(r.body), hi - lo + 1, want_cr))
    r = curl(base + "/f1000.bin", "-r", "1000-", tmp=tmp)
    res.expect("files: range 1000- gives 416", r.status, 416)

    r = curl(base + "/f1m.bin", "-r", "70000-70009", tmp=tmp)
    res.check("files: range 70000-70009 on 1 MiB",
              r.status == 206 and r.body == offset_bytes(1 << 20)[70000:70010]
              and r.h("content-range") == "bytes 70000-70009/1048576", repr(r))

    r = curl(base + "/f1000.bin", tmp=tmp)
    lm = r.h("last-modified")
    res.check("files: Last-Modified present", bool(lm), repr(r))
    if lm:
        r = curl(base + "/f1000.bin", "-H", "If-Modified-Since: " + lm, tmp=tmp)
        res.check("files: If-Modified-Since equal gives 304",
                  r.status == 304 and r.body == b"", repr(r))

    r = curl(base + "/a.txt?download", tmp=tmp)
    res.check("files: ?download is octet-stream",
              r.status == 200 and (r.h("content-type") or "").startswith("application/octet-stream"),
              repr(r))

    out, closed = raw(srv.port, b"GET /f1000.bin\n")
    res.check("files: request without version gets bare bytes", out == f1000,
              "got %d bytes starting %r" % (len(out), out[:40]))

    r = curl(base + "/favicon.ico", tmp=tmp)
    res.check("files: built-in favicon",
              r.status == 200 and (r.h("content-type") or "").startswith("image/x-icon")
              and len(r.body) > 0, repr(r))

    r = curl(base + "/f8m1.bin", tmp=tmp)
    want = hashlib.sha256(offset_bytes(8 * 1024 * 1024 + 1)).hexdigest()
    res.check("files: 8 MiB + 1 arrives whole",
              r.status == 200 and hashlib.sha256(r.body).hexdigest() == want,
              "status %r, %d bytes" % (r.status, len(r.body)))


def group_variants(srv, res, tmp):
    """Runs on a second server started with min_gz=1."""
    base = "http://127.0.0.1:%d" % srv.port
    r = curl(base + "/app.js", "-H", "Accept-Encoding: gzip, br", tmp=tmp)
    res.check("files: min_gz prefers app.js.br",
              r.status == 200 and r.body == b"brotli js\n" and r.h("content-encoding") == "br"
              and r.h("vary") is not None, repr(r))
    r = curl(base + "/app.js", "-H", "Accept-Encoding: gzip", tmp=tmp)
    res.check("files: min_gz gzip only gets app.js.gz",
              r.status == 200 and r.body == b"gzip js\n" and r.h("content-encoding") == "gzip",
              repr(r))
    r = curl(base + "/site.css", tmp=tmp)
    res.check("files: min_gz serves site.min.css",
              r.status == 200 and r.body == b"min css\n", repr(r))
    r = curl(base + "/photo.png", "-H", "Accept: image/avif,image/webp,*/*", tmp=tmp)
    res.check("files: min_gz serves photo.png.webp",
              r.status == 200 and r.body == b"webp of png\n"
              and (r.h("content-type") or "").startswith("image/webp"), repr(r))
    r = curl(base + "/photo.PNG", "-H", "Accept: image/avif,image/webp,*/*", tmp=tmp)
    res.check("files: min_gz photo.PNG gets no variant",
              r.status == 200 and r.body == b"plain PNG\n", repr(r))


def listing_rows(page):
    """(href, is_folder) per row, in page order, plus the separator position."""
    rows = []
    for m in re.finditer(rb'<tr class="st_item[^"]*"><td><a [^>]*href="([^"]*)"', page):
        rows.append((m.group(1), m.start()))
    sep = page.find(b'class="st_separator"')
    return rows, sep


def group_listings(srv, res, tmp):
    base = "http://127.0.0.1:%d" % srv.port
    r = curl(base + "/odd/", tmp=tmp)
    page = r.body
    res.check("listings: small listing 200 with Content-Length",
              r.status == 200 and r.h("content-length") == str(len(page))
              and r.h("transfer-encoding") is None, repr(r))
    rows, sep = listing_rows(page)
    folders = [h for h, pos in rows if pos < sep]
    files = [h for h, pos in rows if pos > sep]
    res.check("listings: folder rows before the separator, files after",
              sep > 0 and sorted(folders) == [b"../", b"zz_folder/"] and len(files) == 5,
              "separator at %d, folders %r, files %r" % (sep, folders, files))
    res.check("listings: no raw <img from a file name", b"<img src=x" not in page,
              "page holds the raw name")
    res.check("listings: odd name escaped in text",
              b"&lt;img src=x onerror=alert(1)&gt;.txt" in page, "escaped text missing")
    hrefs = [h.decode("latin-1") for h in files]
    decoded = [urllib.parse.unquote(h) for h in hrefs]
    res.check("listings: odd names percent-encoded in href",
              ODD_IMG in decoded and ODD_HASH in decoded
              and not any(c in h for h in hrefs for c in '<> #"'),
              "hrefs %r" % hrefs)
    for label, name, num, unit in [("0", "s0.txt", "0", " "), ("8192", "s8192.txt", "8192", " "),
                                   ("8193", "s8193.txt", "8", "K")]:
        m = re.search(re.escape(name.encode()) + rb'</td>.*?st_size">([^<]*)</td><td class="st_u st_right_4">([^<]*)</td>',
                      page)
        got = (m.group(1).decode(), m.group(2).decode()) if m else None
        res.expect("listings: size %s" % label, got, (num, unit))
    r = curl(base + "/odd/", "-r", "0-99", tmp=tmp)
    res.check("listings: range 0-99 on a small listing",
              r.status == 206 and r.body == page[:100], repr(r))
    r = curl(base + "/odd", tmp=tmp)
    res.check("listings: folder without slash redirects",
              r.status == 302 and r.h("location") == "/odd/", repr(r))

    r = curl(base + "/many/", tmp=tmp)
    rows, sep = listing_rows(r.body)
    files = [h for h, pos in rows if pos > sep]
    res.check("listings: 3000 entries arrive chunked and decode",
              r.rc == 0 and r.status == 200
              and (r.h("transfer-encoding") or "").lower() == "chunked"
              and len(files) == 3000 and r.body.endswith(b"</html>"),
              "rc %r (%s) status %r TE %r file rows %d tail %r"
              % (r.rc, r.stderr.strip(), r.status, r.h("transfer-encoding"),
                 len(files), r.body[-30:]))


HSTS = "max-age=63072000; includeSubDomains; preload"


def make_cert(base, names="DNS:localhost"):
    cer = os.path.join(base, "cert.pem")
    key = os.path.join(base, "key.pem")
    p = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-384", "-nodes", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=" + names, "-days", "2",
                        "-keyout", key, "-out", cer],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        raise RuntimeError("openssl req failed: " + p.stdout.decode("utf-8", "replace"))
    return cer, key


def tls_read_to_close(port, version):
    """One request with Connection: close over TLS; the reply and whether the
    server ended the session with close_notify (a bare TCP close raises)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ctx.maximum_version = version
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    with ctx.wrap_socket(raw, server_hostname="localhost",
                         suppress_ragged_eofs=False) as s:
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data, True
                data += chunk
        except ssl.SSLEOFError:
            return data, False


def group_https(srv, res, tmp):
    port = srv.port
    resolve = "localhost:%d:127.0.0.1" % port
    url = "https://localhost:%d/a.txt" % port
    for label, flags in [("TLS 1.2", ["--tlsv1.2", "--tls-max", "1.2"]),
                         ("TLS 1.3", ["--tlsv1.3", "--tls-max", "1.3"])]:
        r = curl(url, "-k", "--resolve", resolve, *flags, tmp=tmp)
        res.check("https: %s serves a.txt with HSTS" % label,
                  r.rc == 0 and r.status == 200 and r.body == b"plain a\n"
                  and r.h("strict-transport-security") == HSTS,
                  "%r stderr %s" % (r, r.stderr.strip()))
    for label, version in [("TLS 1.2", ssl.TLSVersion.TLSv1_2),
                           ("TLS 1.3", ssl.TLSVersion.TLSv1_3)]:
        data, notified = tls_read_to_close(port, version)
        res.check("https: %s session ends with close_notify" % label,
                  data.endswith(b"plain a\n") and notified,
                  "close_notify %r, reply %r" % (notified, data[:200]))
    r = curl("http://localhost:%d/p?q" % port, "--resolve", resolve,
             "-H", "Upgrade-Insecure-Requests: 1", tmp=tmp)
    res.check("https: plain upgrade request redirected",
              r.status == 302 and r.h("location") == "https://localhost:%d/p?q" % port,
              repr(r))
    res.check("https: plain response has no HSTS",
              r.h("strict-transport-security") is None, repr(r))
    r = curl("http://127.0.0.1:%d/a.txt" % port, "-H", "Host: example.org",
             "-H", "Upgrade-Insecure-Requests: 1", tmp=tmp)
    res.check("https: host outside the certificate served plainly",
              r.status == 200 and r.body == b"plain a\n", repr(r))
    r = curl("https://localhost:%d/f1m.bin" % port, "-k", "--resolve", resolve, tmp=tmp)
    res.check("https: 1 MiB over TLS intact",
              r.rc == 0 and r.status == 200 and r.body == offset_bytes(1 << 20),
              "rc %r status %r %d bytes %s" % (r.rc, r.status, len(r.body), r.stderr.strip()))


def tls_with_alpn(port, offered):
    """A TLS session offering the ALPN names given; the name selected (or
    None) and the reply to one request over it."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(offered)
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    with ctx.wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except (ssl.SSLError, OSError):
            pass
        return s.selected_alpn_protocol(), data


def client_hello(version, suites):
    """A minimal ClientHello record: the version in both the record and the
    hello, the cipher suites given, no extensions."""
    body = (version.to_bytes(2, "big") + bytes(range(32)) + b"\x00"
            + (2 * len(suites)).to_bytes(2, "big") + b"".join(c.to_bytes(2, "big") for c in suites)
            + b"\x01\x00")
    handshake = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16" + version.to_bytes(2, "big") + len(handshake).to_bytes(2, "big") + handshake


def answer_to_hello(port, hello):
    """Every byte the server sends after the hello, up to its close."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(hello)
        data = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        return data


def group_tls_details(srv, res, tmp):
    """ALPN, the TLS 1.3 suite every client has, and alerts for the
    handshakes the server refuses."""
    port = srv.port
    for label, offered, want in [("h2 and http/1.1 offered: http/1.1", ["h2", "http/1.1"], "http/1.1"),
                                 ("http/1.1 alone", ["http/1.1"], "http/1.1"),
                                 ("h2 alone: no ALPN, the handshake goes on", ["h2"], None)]:
        selected, data = tls_with_alpn(port, offered)
        res.check("tls: ALPN %s" % label,
                  selected == want and data.startswith(b"HTTP/1.1 200") and data.endswith(b"plain a\n"),
                  "selected %r, reply %r" % (selected, data[:80]))
    p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost",
                        "-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-ign_eof"],
                       input=b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=CURL_TIMEOUT)
    out = p.stdout.decode("utf-8", "replace")
    res.check("tls: TLS 1.3 with TLS_AES_128_GCM_SHA256 alone",
              "Cipher is TLS_AES_128_GCM_SHA256" in out and "plain a" in out, out[-600:])
    # An alert record: type 21, level fatal (2), then its description.
    for label, version, suites, alert in [("TLS 1.0: protocol_version", 0x0301, [0xC014, 0x002F], 70),
                                          ("TLS 1.1: protocol_version", 0x0302, [0xC014, 0x002F], 70),
                                          ("TLS 1.2 sharing no suite: handshake_failure", 0x0303, [0x002F], 40)]:
        data = answer_to_hello(port, client_hello(version, suites))
        res.check("tls: %s alert, then the close" % label,
                  len(data) == 7 and data[0] == 21 and data[5] == 2 and data[6] == alert, "answer %r" % data)
    p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1_1",
                        "-cipher", "DEFAULT@SECLEVEL=0"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=CURL_TIMEOUT)
    out = p.stdout.decode("utf-8", "replace")
    res.check("tls: openssl's TLS 1.1 client hears the protocol version alert",
              "alert protocol version" in out, out[-600:])


LATIN1_TREE = {
    b"caf\xe9.txt": b"latin-1 cafe\n",
    b"na\xefve \xe0 la carte.txt": b"spaces and two latin-1 letters\n",
    b"gr\xc3\xbc\xc3\x9fe.txt": b"a utf-8 name beside them\n",
    b"x.t\xe9xt": b"a byte in the extension\n",
    b"r\xe9sum\xe9s/\xfcber.txt": b"in a latin-1 folder\n",
    b"r\xe9sum\xe9s/d\xe9j\xe0/\xa7 1.txt": b"two latin-1 folders deep\n",
}


def group_latin1_names(srv, res, tmp):
    """Names that are no UTF-8: the listing links their bytes, a mirror by
    wget -r gets every file with its bytes, and the old U+FFFD link names
    nothing."""
    top = os.path.join(srv.root, "latin1").encode()
    for name, data in LATIN1_TREE.items():
        path = os.path.join(top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    with open(os.path.join(top, b"._caf\xe9"), "wb") as f:
        f.write(b"hidden\n")
    base = "http://127.0.0.1:%d/latin1/" % srv.port
    r = curl(base, tmp=tmp)
    hrefs = re.findall(rb'name="links" href="([^"]*)"', r.body)
    res.check("names: links carry the bytes on disk, percent-encoded",
              r.status == 200 and set(hrefs) == {b"../", b"r%E9sum%E9s/", b"caf%E9.txt",
                                                  b"na%EFve%20%E0%20la%20carte.txt",
                                                  b"gr%C3%BC%C3%9Fe.txt", b"x.t%E9xt"},
              "status %r hrefs %r" % (r.status, hrefs))
    res.check("names: the text shows U+FFFD for a byte that is no UTF-8",
              b">caf\xef\xbf\xbd.txt</td>" in r.body and b">gr\xc3\xbc\xc3\x9fe.txt</td>" in r.body,
              "no such text in the page")
    for target, status, body in [("caf%E9.txt", 200, LATIN1_TREE[b"caf\xe9.txt"]),
                                 ("caf%EF%BF%BD.txt", 404, None),
                                 ("r%E9sum%E9s/", 200, None)]:
        r = curl(base + target, tmp=tmp)
        res.check("names: GET %s gives %d" % (target, status),
                  r.status == status and (body is None or r.body == body), repr(r))
    res.check("names: a Latin-1 folder's title shows U+FFFD",
              b"<title>r\xef\xbf\xbdsum\xef\xbf\xbds/</title>" in r.body, r.body[:200])
    mirror = os.path.join(tmp, "mirror")
    # nocontrol: wget keeps the bytes 0x80-0x9F of a name as they are
    p = subprocess.run(["wget", "-q", "-r", "-np", "-nH", "-e", "robots=off", "--restrict-file-names=nocontrol",
                        "-P", mirror, base], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=CURL_TIMEOUT)
    got = {}
    for folder, _, names in os.walk(os.path.join(mirror, "latin1").encode()):
        for name in names:
            if name != b"index.html":
                with open(os.path.join(folder, name), "rb") as f:
                    got[os.path.relpath(os.path.join(folder, name), os.path.join(mirror, "latin1").encode())] = f.read()
    res.check("names: wget -r mirrors every file with its bytes",
              p.returncode == 0 and got == LATIN1_TREE,
              "wget rc %d, got %r" % (p.returncode, sorted(got)))


def group_threads(srv, res, tmp):
    """Every thread of the server is bound before the first connection is
    accepted: no capability and no-new-privileges (capabilities,
    no-new-privileges and Landlock bind one thread each on Linux), and, for
    a server started as root, the unprivileged account. Read before any
    connection, then again after a reply that streamed from its file."""
    pid = srv.proc.pid

    def server_threads():
        bounds = thread_bounds(process_thread_status(pid))
        for thread in sanitizer_threads(bounds, process_maps(pid), pid):
            del bounds[thread]
        return bounds

    # The lowering follows listen at once; a server that leaves a thread
    # unbound shows it here for as long as it runs.
    bounds = server_threads()
    end = time.time() + 10
    while unbound_threads(bounds) and time.time() < end:
        time.sleep(0.05)
        bounds = server_threads()
    unbound = unbound_threads(bounds)
    res.check("threads: every thread bound before any connection", not unbound,
              "%d of %d threads unbound: %r" % (len(unbound), len(bounds), sorted(unbound.items())[:6]))
    names = [b["Name"] for b in bounds.values()]
    res.check("threads: every slot's worker, the reload thread and the console watcher among them",
              names.count("qm-worker") == 64 and "qm-reload" in names
              and "qm-console" in names, sorted(set((n, names.count(n)) for n in names)))
    if os.geteuid() == 0:
        nobody = " ".join([str(nobody_uid())] * 4)  # real, effective, saved, file system
        strangers = {t: b["Uid"] for t, b in bounds.items() if b["Uid"] != nobody}
        res.check("threads: started as root, every thread is nobody", not strangers, repr(strangers))

    base = "http://127.0.0.1:%d" % srv.port
    for name in ("f8m1.bin", "a.txt"):  # the first streams from its file
        r = curl(base + "/" + name, tmp=tmp)
        res.expect("threads: /%s served" % name, r.status, 200)
    after = server_threads()
    res.check("threads: still every thread bound after serving", not unbound_threads(after),
              repr(sorted(unbound_threads(after).items())[:6]))
    res.expect("threads: no thread came or went", len(after), len(bounds))


def nobody_uid():
    """The account the server lowers itself to (65534 where it has no entry)."""
    try:
        return pwd.getpwnam("nobody").pw_uid
    except KeyError:
        return 65534


def make_own_files(www):
    """The program's folder under the root, as a service or a quick start
    lays it out: the program, its .ini (written by Server), a certificate
    and key, and an ordinary file; elsewhere under the root a symbolic and a
    hard link to the key and a link to the .ini; and a copy of the key,
    which is another file. The key is readable by everyone, so that only the
    server's own rule can refuse it."""
    app = os.path.join(www, "app")
    os.makedirs(app)
    cer, key = make_cert(app)
    os.chmod(key, 0o644)
    write(os.path.join(app, "hello.txt"), "hello beside the program\n")
    shutil.copyfile(key, os.path.join(app, "key-copy.pem"))
    links = os.path.join(www, "links")
    os.makedirs(links)
    os.symlink("../app/key.pem", os.path.join(links, "k.pem"))
    os.symlink("../app/quillmere.ini", os.path.join(links, "settings.txt"))
    os.link(key, os.path.join(links, "hard.pem"))
    return app


OWN_TARGETS = ["/app/quillmere", "/app/quillmere.ini", "/app/cert.pem", "/app/key.pem",
               "/links/k.pem", "/links/settings.txt", "/links/hard.pem",
               "/prog/quillmere", "/prog/quillmere.ini", "/prog/cert.pem", "/prog/key.pem"]
SERVED_TARGETS = ["/app/hello.txt", "/prog/hello.txt", "/app/key-copy.pem"]


def group_own_files(srv, res, tmp):
    """The program, its .ini, the certificate and the key are never served,
    whatever path reaches them; an ordinary file beside them is."""
    resolve = "localhost:%d:127.0.0.1" % srv.port
    for scheme, flags in [("http", []), ("https", ["-k", "--resolve", resolve])]:
        base = "%s://localhost:%d" % (scheme, srv.port)
        for target in OWN_TARGETS:
            for attempt in ("", ", again"):
                r = curl(base + target, "--resolve", resolve, *flags, tmp=tmp)
                res.check("own files: %s %s is 404%s" % (scheme, target, attempt),
                          r.status == 404 and b"PRIVATE KEY" not in r.body and b"port=" not in r.body,
                          "%r %s" % (r, r.stderr.strip()))
        for target in SERVED_TARGETS:
            for attempt in ("", ", again"):  # the second through the slot's kept descriptor
                r = curl(base + target, "--resolve", resolve, *flags, tmp=tmp)
                res.check("own files: %s %s is served%s" % (scheme, target, attempt),
                          r.status == 200 and len(r.body) > 0, "%r %s" % (r, r.stderr.strip()))


# ---------------------------------------------------------------- driver

IMF_DATE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                      r"\d{4} \d\d:\d\d:\d\d GMT")
DEC_8_2021_085156 = 1638953516  # Wed, 08 Dec 2021 08:51:56 GMT: a one-digit hour


def set_time(path, seconds, nanoseconds=0):
    os.utime(path, ns=(seconds * 10**9 + nanoseconds, seconds * 10**9 + nanoseconds))


def make_precompressed(www, res):
    """k.txt with a fraction of a second in its time, k.txt.br as brotli -k
    leaves it (whole seconds) and g.txt.gz as gzip -k does (nanoseconds)."""
    folder = os.path.join(www, "clients")
    os.makedirs(folder, exist_ok=True)
    for name in ("k.txt", "g.txt"):
        write(os.path.join(folder, name), "precompressed source " * 50)
        set_time(os.path.join(folder, name), DEC_8_2021_085156, 750000000)
    if shutil.which("brotli"):
        subprocess.run(["brotli", "-k", "-f", os.path.join(folder, "k.txt")], check=True)
    else:  # as brotli -k would leave it: the source's time cut to whole seconds
        print("note: no brotli command; the variant gets a whole-second time")
        write(os.path.join(folder, "k.txt.br"), b"\x0b\x02\x80hello\x03")
        set_time(os.path.join(folder, "k.txt.br"), DEC_8_2021_085156)
    subprocess.run(["gzip", "-k", "-f", os.path.join(folder, "g.txt")], check=True)
    for name in ("k.txt.br", "g.txt.gz"):
        os.chmod(os.path.join(folder, name), 0o644)
    return folder


def version_answer(port, line):
    out, closed = raw(port, line.encode() + b"Host: x\r\nConnection: keep-alive\r\n\r\n", timeout=3)
    return out, closed


def group_clients(srv, res, tmp):
    """What curl, wget and brotli users tripped over."""
    base = "http://127.0.0.1:%d" % srv.port
    f1000 = offset_bytes(1000)
    f1m = offset_bytes(1 << 20)

    # 416: the size, and none of the file.
    for label, path, rng, size in [("at the end", "/f1000.bin", "1000-", 1000),
                                   ("past the end of 1 MiB", "/f1m.bin", "2000000-", 1 << 20),
                                   ("empty suffix", "/f1000.bin", "-0", 1000)]:
        r = curl(base + path, "--range", rng, tmp=tmp)
        res.check("416 %s: Content-Range */size, no content" % label,
                  r.status == 416 and r.h("content-range") == "bytes */%d" % size and r.body == b""
                  and r.h("content-length") == "0", repr(r))
    r = curl(base + "/f1000.bin", "-H", "Range: bytes=100-99", tmp=tmp)
    res.check("an end before the start is no range: 200 whole",
              r.status == 200 and r.body == f1000 and r.h("content-range") is None, repr(r))

    # wget -c of a file already complete.
    if shutil.which("wget"):
        dest = os.path.join(tmp, "wget")
        os.makedirs(dest, exist_ok=True)
        first = subprocess.run(["wget", "-q", "-P", dest, base + "/f1m.bin"], capture_output=True, timeout=60)
        again = subprocess.run(["wget", "-c", "-P", dest, base + "/f1m.bin"], capture_output=True, timeout=60)
        got = open(os.path.join(dest, "f1m.bin"), "rb").read()
        res.check("wget -c of a complete file: nothing to do, file intact",
                  first.returncode == 0 and again.returncode == 0 and got == f1m
                  and b"already fully retrieved" in again.stderr,
                  "rc %r/%r, %d bytes, %r" % (first.returncode, again.returncode, len(got), again.stderr[-300:]))
        write(os.path.join(dest, "f1m.bin"), f1m[:300000])
        resumed = subprocess.run(["wget", "-c", "-q", "-P", dest, base + "/f1m.bin"], capture_output=True, timeout=60)
        got = open(os.path.join(dest, "f1m.bin"), "rb").read()
        res.check("wget -c of a part: resumed to the whole file", resumed.returncode == 0 and got == f1m,
                  "rc %r, %d bytes" % (resumed.returncode, len(got)))
    else:
        print("note: no wget; its checks skipped")

    # Dates: IMF-fixdate out, any HTTP date in, compared as times (curl -z).
    folder = make_precompressed(srv.root, res)
    r = curl(base + "/clients/k.txt", tmp=tmp)
    res.check("Date, Expires and Last-Modified are IMF-fixdates",
              all(IMF_DATE.fullmatch(r.h(h) or "") for h in ("date", "expires", "last-modified"))
              and r.h("last-modified") == "Wed, 08 Dec 2021 08:51:56 GMT", repr(r.headers))
    for label, when, status in [("its own time", "Wed, 08 Dec 2021 08:51:56 GMT", 304),
                                ("a later time", "Thu, 09 Dec 2021 00:00:00 GMT", 304),
                                ("a second earlier", "Wed, 08 Dec 2021 08:51:55 GMT", 200)]:
        r = curl(base + "/clients/k.txt", "-z", when, tmp=tmp)
        res.expect("curl -z %s" % label, r.status, status)
    r = curl(base + "/quillmere/theme.css", tmp=tmp)
    lm = r.h("last-modified") or ""
    r2 = curl(base + "/quillmere/theme.css", "-z", lm, tmp=tmp)
    res.check("built-in resource: IMF-fixdate, curl -z gives 304",
              bool(IMF_DATE.fullmatch(lm)) and r2.status == 304 and r2.body == b"", "%r %r" % (lm, r2))

    # Codings by their weights, variants by whole seconds, ranges of the file itself.
    for label, accept, body in [("gzip;q=0", "gzip;q=0", b"plain js\n"),
                                ("x-gzipped, xbrowser", "x-gzipped, xbrowser", b"plain js\n"),
                                ("br;q=0, gzip", "br;q=0, gzip", b"gzip js\n"),
                                ("*", "*", b"brotli js\n")]:
        r = curl(base + "/app.js", "-H", "Accept-Encoding: " + accept, tmp=tmp)
        res.check("Accept-Encoding %s" % label, r.status == 200 and r.body == body, repr(r))
    br = open(os.path.join(folder, "k.txt.br"), "rb").read()
    r = curl(base + "/clients/k.txt", "-H", "Accept-Encoding: br", tmp=tmp)
    res.check("a .br made by brotli -k is served", r.h("content-encoding") == "br" and r.body == br, repr(r))
    gz = open(os.path.join(folder, "g.txt.gz"), "rb").read()
    r = curl(base + "/clients/g.txt", "-H", "Accept-Encoding: gzip", tmp=tmp)
    res.check("a .gz made by gzip -k is served", r.h("content-encoding") == "gzip" and r.body == gz, repr(r))
    r = curl(base + "/app.js", "-H", "Accept-Encoding: gzip, br", "--range", "0-4", tmp=tmp)
    res.check("a range comes from the file itself", r.status == 206 and r.body == b"plain"
              and r.h("content-encoding") is None and r.h("content-range") == "bytes 0-4/9", repr(r))

    # Control bytes in the decoded target.
    write(os.path.join(srv.root, "clients", "a b.txt"), "a b\n")
    os.chmod(os.path.join(srv.root, "clients", "a b.txt"), 0o644)
    for target in ("/clients/a%20b.txt%00.html", "/%00.txt", "/clients/a%1fb.txt", "/a.txt%7f"):
        out, closed = raw(srv.port, ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target).encode(), timeout=3)
        res.check("target %s: 400, closed" % target, raw_status(out) == 400 and closed, repr(out[:80]))
    r = curl(base + "/clients/a%20b.txt", tmp=tmp)
    res.check("an escaped blank still serves", r.status == 200 and r.body == b"a b\n", repr(r))

    # Versions.
    out, _ = version_answer(srv.port, "GET /a.txt HTTP/1.2\r\n")
    res.check("HTTP/1.2 is answered as HTTP/1.1", out.startswith(b"HTTP/1.1 200 OK\r\n") and out.endswith(b"plain a\n"),
              repr(out[:80]))
    for line in ("GET /a.txt HTTP/2.0\r\n", "GET /a.txt HTTP/0.9\r\n"):
        out, closed = version_answer(srv.port, line)
        res.check("%s: 505, closed" % line.strip(),
                  out.startswith(b"HTTP/1.1 505 HTTP Version Not Supported\r\n") and closed, repr(out[:80]))
    out, closed = version_answer(srv.port, "GET /a.txt FOO\r\n")
    res.check("a word for a version: 400", raw_status(out) == 400 and closed, repr(out[:80]))
    out, closed = raw(srv.port, b"GET /a.txt\r\n", timeout=3)
    res.check("no version at all: the bare file", out == b"plain a\n" and closed, repr(out[:80]))


# ---------------------------------------------------------------- conditions

OLD_DATE = "Wed, 01 Jan 2020 00:00:00 GMT"
OLD_RESOURCE_DATE = 1640819669  # Wed, 29 Dec 2021 23:14:29 GMT: what media.js said before
TAG = re.compile(r'"[0-9a-f-]+"')
SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def make_typed(www):
    """Files of text and binary types, for the charset checks."""
    folder = os.path.join(www, "typed")
    for name, data in [("t.txt", "text\n"), ("t.vtt", "WEBVTT\n"), ("t.css", "p{}\n"),
                       ("t.js", "var t;\n"), ("t.json", "{}\n"), ("t.csv", "a,b\n"),
                       ("t.png", b"\x89PNG\r\n\x1a\n"), ("t.mp3", b"ID3\x03\x00")]:
        write(os.path.join(folder, name), data)


def http_seconds(text):
    """Seconds since 1970 of an IMF-fixdate, or None."""
    try:
        return calendar.timegm(time.strptime(text or "", "%a, %d %b %Y %H:%M:%S GMT"))
    except ValueError:
        return None


def conditions_on_a_file(base, flags, label, res, tmp):
    whole = offset_bytes(1000)
    r = curl(base + "/f1000.bin", *flags, tmp=tmp)
    tag, lm = r.h("etag") or "", r.h("last-modified") or ""
    res.check("%s: a file has a strong tag and a date" % label,
              bool(TAG.fullmatch(tag)) and bool(IMF_DATE.fullmatch(lm)), repr(r.headers))
    rows = [
        ("If-Range an old date", ["-r", "0-9", "-H", "If-Range: " + OLD_DATE], 200, whole),
        ("If-Range its Last-Modified", ["-r", "0-9", "-H", "If-Range: " + lm], 206, whole[:10]),
        ("If-Range its tag", ["-r", "0-9", "-H", "If-Range: " + tag], 206, whole[:10]),
        ("If-Range another tag", ["-r", "0-9", "-H", 'If-Range: "other"'], 200, whole),
        ("If-Match another tag", ["-H", 'If-Match: "other"'], 412, None),
        ("If-Match its tag", ["-H", "If-Match: " + tag], 200, whole),
        ("If-Unmodified-Since an old date", ["-H", "If-Unmodified-Since: " + OLD_DATE], 412, None),
        ("If-None-Match its tag", ["-H", "If-None-Match: " + tag], 304, b""),
        ("If-None-Match *", ["-H", "If-None-Match: *"], 304, b""),
        ("If-None-Match its tag made weak", ["-H", "If-None-Match: W/" + tag], 304, b""),
        ("If-None-Match another tag beats a matching If-Modified-Since",
         ["-H", 'If-None-Match: "other"', "-H", "If-Modified-Since: " + lm], 200, whole),
    ]
    for name, args, status, body in rows:
        r = curl(base + "/f1000.bin", *(flags + args), tmp=tmp)
        ok = r.status == status and (body is None or r.body == body)
        if status == 304:
            ok = ok and r.h("etag") == tag and r.h("last-modified") == lm
        if status == 412:
            ok = ok and r.h("connection") == "keep-alive"
        res.check("%s: %s gives %d" % (label, name, status), ok,
                  "status %r, %d bytes, headers %r" % (r.status, len(r.body), r.headers))


def variant_tags(base, flags, label, res, tmp):
    """Each variant is its own file, with its own tag."""
    rows = [("plain app.js", "/app.js", []),
            ("app.js.gz", "/app.js", ["-H", "Accept-Encoding: gzip"]),
            ("app.js.br", "/app.js", ["-H", "Accept-Encoding: br"]),
            ("site.min.css", "/site.css", []),
            ("photo.png.webp", "/photo.png", ["-H", "Accept: image/webp"]),
            ("plain photo.png", "/photo.png", [])]
    tags = {}
    for name, target, args in rows:
        r = curl(base + target, *(flags + args), tmp=tmp)
        tags[name] = r.h("etag")
        if name == "app.js.gz":
            res.check("%s: the gzip variant is served" % label,
                      r.h("content-encoding") == "gzip" and r.body == b"gzip js\n", repr(r))
            again = curl(base + target, *(flags + args + ["-H", "If-None-Match: " + (tags[name] or "")]), tmp=tmp)
            res.check("%s: the gzip variant's tag revalidates it" % label,
                      again.status == 304 and again.h("etag") == tags[name], repr(again))
    res.check("%s: every variant has a tag of its own" % label,
              all(TAG.fullmatch(t or "") for t in tags.values()) and len(set(tags.values())) == len(rows),
              repr(tags))


def newest_carried_file():
    newest = 0
    for folder, _, names in os.walk(os.path.join(SOURCE_DIR, "content", "resources")):
        for name in names:
            newest = max(newest, int(os.stat(os.path.join(folder, name)).st_mtime))
    return newest


def resource_validators(base, flags, label, res, tmp):
    r = curl(base + "/quillmere/media.js", *flags, tmp=tmp)
    tag, lm = r.h("etag") or "", r.h("last-modified") or ""
    when = http_seconds(lm)
    built_after = newest_carried_file() if "SOURCE_DATE_EPOCH" not in os.environ else OLD_RESOURCE_DATE + 1
    res.check("%s: media.js has a hash for a tag" % label, bool(re.fullmatch(r'"[0-9a-f]{32}"', tag)), repr(tag))
    res.check("%s: media.js is dated when it was built in, not before its source" % label,
              when is not None and when > OLD_RESOURCE_DATE and built_after <= when <= time.time() + 1,
              "Last-Modified %r, carried files as new as %s" % (lm, time.ctime(built_after)))
    for name, args, status in [("If-None-Match its tag", ["-H", "If-None-Match: " + tag], 304),
                               ("If-Modified-Since its date", ["-H", "If-Modified-Since: " + lm], 304),
                               ("If-None-Match another tag beside its date",
                                ["-H", 'If-None-Match: "other"', "-H", "If-Modified-Since: " + lm], 200),
                               ("If-Match another tag", ["-H", 'If-Match: "other"'], 412)]:
        got = curl(base + "/quillmere/media.js", *(flags + args), tmp=tmp)
        res.check("%s: media.js, %s gives %d" % (label, name, status),
                  got.status == status and (status != 304 or (got.body == b"" and got.h("etag") == tag)),
                  repr(got))


def charsets(base, flags, label, res, tmp):
    rows = [("/typed/t.txt", "text/plain; charset=utf-8"), ("/typed/t.vtt", "text/vtt; charset=utf-8"),
            ("/typed/t.css", "text/css; charset=utf-8"), ("/typed/t.js", "application/javascript; charset=utf-8"),
            ("/typed/t.json", "application/json; charset=utf-8"), ("/typed/t.csv", "text/csv; charset=utf-8"),
            ("/typed/", "text/html; charset=utf-8"), ("/typed/missing.txt", "text/html; charset=utf-8"),
            ("/quillmere/theme.css", "text/css; charset=utf-8"), ("/quillmere/", "text/html; charset=utf-8"),
            ("/typed/t.png", "image/png"), ("/typed/t.mp3", "audio/mpeg"),
            ("/quillmere/icon.16/audio.png", "image/png")]
    for target, want in rows:
        r = curl(base + target, *flags, tmp=tmp)
        res.expect("%s: Content-Type of %s" % (label, target), r.h("content-type"), want)


def group_conditions(srv, res, tmp):
    """Validators and conditional requests over plain HTTP and TLS."""
    resolve = "localhost:%d:127.0.0.1" % srv.port
    make_typed(srv.root)
    for label, base, flags in [("http", "http://127.0.0.1:%d" % srv.port, []),
                               ("https", "https://localhost:%d" % srv.port, ["-k", "--resolve", resolve])]:
        conditions_on_a_file(base, flags, label, res, tmp)
        variant_tags(base, flags, label, res, tmp)
        resource_validators(base, flags, label, res, tmp)
        charsets(base, flags, label, res, tmp)


def run_server(args, res, base, www, media, extra, body, connect_first=True, vdirs=""):
    srv = Server(args.server, base, www, media, extra, vdirs)
    try:
        ready = srv.wait_ready() if connect_first else srv.wait_listening()
        if not res.check("server starts and listens", ready,
                         "no listener; log:\n" + srv.log_tail()):
            return
        body(srv, res, base)
    finally:
        rc = srv.stop()
        res.expect("server exits 0 within 5 s of SIGTERM", rc, 0)
        reports = srv.sanitizer_reports()
        res.check("no sanitizer report in the server's output", not reports, "\n".join(reports[:20]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--group", required=True,
                    choices=["paths", "vdirs", "files", "listings", "names", "https", "tls", "clients", "threads",
                             "own", "conditions"])
    ap.add_argument("--keep", action="store_true", help="keep the temp folder")
    args = ap.parse_args()

    res = Results()
    tmp = tempfile.mkdtemp(prefix="qm-e2e-")
    # a server started as root serves as "nobody", which must reach the tree
    os.chmod(tmp, 0o755)
    try:
        www, media = make_tree(tmp)
        if args.group == "paths":
            run_server(args, res, tmp, www, media, "", group_paths)
        elif args.group == "vdirs":
            run_server(args, res, tmp, www, media, "", group_vdirs)
        elif args.group == "files":
            run_server(args, res, tmp, www, media, "", group_files)
            run_server(args, res, tmp, www, media, "min_gz=1\n", group_variants)
        elif args.group == "clients":
            run_server(args, res, tmp, www, media, "min_gz=1\n", group_clients)
        elif args.group == "own":
            app = make_own_files(www)
            extra = "tls_cer=cert.pem\ntls_key=key.pem\n"  # beside the .ini
            run_server(args, res, app, www, media, extra, group_own_files, vdirs="\tprog|%s\n" % app)
        elif args.group == "threads":
            run_server(args, res, tmp, www, media, "", group_threads, connect_first=False)
        elif args.group == "listings":
            run_server(args, res, tmp, www, media, "", group_listings)
        elif args.group == "names":
            run_server(args, res, tmp, www, media, "", group_latin1_names)
        elif args.group == "tls":
            cer, key = make_cert(tmp)
            run_server(args, res, tmp, www, media, "tls_cer=%s\ntls_key=%s\n" % (cer, key), group_tls_details)
        elif args.group == "conditions":
            cer, key = make_cert(tmp)
            extra = "min_gz=1\ntls_cer=%s\ntls_key=%s\n" % (cer, key)
            run_server(args, res, tmp, www, media, extra, group_conditions)
        elif args.group == "https":
            cer, key = make_cert(tmp)
            extra = ("tls_cer=%s\ntls_key=%s\nupgrade_https=1\nupgrade_hsts=1\n"
                     % (cer, key))
            run_server(args, res, tmp, www, media, extra, group_https)
    except Exception as e:  # a broken harness is a failure, not a crash
        res.check("harness", False, "%s: %s" % (type(e).__name__, e))
    finally:
        if args.keep:
            print("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    print("%d passed, %d failed" % (res.passed, res.failed))
    return 1 if res.failed else 0


if __name__ == "__main__":
    sys.exit(main())
