#!/usr/bin/env python3
"""The access log of the real binary, read by goaccess.

    run_access_log.py --server path/to/quillmere

Starts the server with TLS and access_log=access.log beside its .ini,
sends requests plain and over TLS (files, HEAD, ranges, 404s, 400s, a 505,
a streamed file, pipelined requests, a request without version) with odd
targets, agents and referers (quotes, backslashes, control bytes, UTF-8
and Latin-1 bytes, a very long target), stops it with SIGTERM and checks
the file: one line per request, each in the combined format with the
status and bytes the client got, every odd byte written \\xHH; then
`goaccess --log-format=COMBINED` reads it and must count every request
as valid. (The file's reopening after a rename and a reload needs a
reload, which only a service does: the GoogleTest AccessLogServer and
AccessLogOpener tests check it.)

Prints one line per check and a summary; exits non-zero on any failure.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from checks import Results, free_port, wait_for  # noqa: E402

FIELD = r'"((?:[ !#-\[\]-~]|\\x[0-9A-F]{2})*)"'
LINE = re.compile(r'^([0-9a-f.:]+) - - \[(\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000)\] '
                  + FIELD + r' (\d{3}) (\d+) ' + FIELD + ' ' + FIELD + '$')

BIG = 1 << 20
CHROME = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
          "Chrome/120.0.0.0 Safari/537.36")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def make_cert(base):
    cer, key = os.path.join(base, "cert.pem"), os.path.join(base, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-days", "2", "-keyout", key, "-out", cer],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o644)  # read again, as nobody, by a reload
    return cer, key


def read_to_close(sock, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ssl.SSLError, ConnectionError):
            break
        if not chunk:
            break
        data += chunk
    sock.close()
    return data


def send(port, raw, tls=False):
    """Sends raw on a fresh connection (over TLS when asked) and reads to the close."""
    sock = socket.create_connection(("127.0.0.1", port), 5)
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        sock = context.wrap_socket(sock, server_hostname="localhost")
    sock.sendall(raw)
    return read_to_close(sock)


def head(path, extra=b"", method=b"GET"):
    return method + b" " + path + b" HTTP/1.1\r\nHost: localhost\r\n" + extra + b"Connection: close\r\n\r\n"


def body_size(reply, method=b"GET"):
    """The body bytes of a one-response reply (0 for HEAD)."""
    if method == b"HEAD":
        return 0
    end = reply.find(b"\r\n\r\n")
    return len(reply) - end - 4 if end >= 0 else len(reply)


# (label, raw request, over TLS, the request field, status, referer, agent); each a line of its own.
def cases():
    long_target = b"/" + b"x" * 3000
    return [
        ("a browser's request", head(b"/a.txt", b"User-Agent: " + CHROME.encode() + b"\r\nReferer: http://localhost/\r\n"),
         False, "GET /a.txt HTTP/1.1", "200", "http://localhost/", CHROME),
        ("HEAD", head(b"/a.txt", method=b"HEAD"), False, "HEAD /a.txt HTTP/1.1", "200", "-", "-"),
        ("a range", head(b"/a.txt", b"Range: bytes=0-1\r\n"), False, "GET /a.txt HTTP/1.1", "206", "-", "-"),
        ("missing", head(b"/missing.html"), False, "GET /missing.html HTTP/1.1", "404", "-", "-"),
        ("quotes and a backslash in the target", head(b'/a.txt?q="x"\\y'), False,
         r"GET /a.txt?q=\x22x\x22\x5Cy HTTP/1.1", "200", "-", "-"),
        ("a raw Latin-1 byte in the target", head(b"/caf\xe9.txt"), False, r"GET /caf\xE9.txt HTTP/1.1", "400", "-", "-"),
        ("a percent-encoded NUL", head(b"/%00"), False, "GET /%00 HTTP/1.1", "400", "-", "-"),
        ("an agent with quotes and backslashes", head(b"/a.txt", b'User-Agent: say "hi" \\o/\r\n'), False,
         "GET /a.txt HTTP/1.1", "200", "-", r"say \x22hi\x22 \x5Co/"),
        ("a referer with a control byte and UTF-8", head(b"/a.txt", b"Referer: http://ex.com/\x01caf\xc3\xa9\r\n"), False,
         "GET /a.txt HTTP/1.1", "200", r"http://ex.com/\x01caf\xC3\xA9", "-"),
        ("an unknown method", b"HELLO /there HTTP/1.1\r\nHost: localhost\r\n\r\n", False,
         "HELLO /there HTTP/1.1", "400", "-", "-"),
        ("a header line without a colon", b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nno colon here\r\n\r\n", False,
         "GET /a.txt HTTP/1.1", "400", "-", "-"),
        ("another major version", b"GET /a.txt HTTP/3.0\r\nHost: localhost\r\n\r\n", False,
         "GET /a.txt HTTP/3.0", "505", "-", "-"),
        ("a very long target, cut in the log", head(long_target), False,
         "GET /" + "x" * 1016 + "...", "404", "-", "-"),
        ("HTTP/1.0", b"GET /a.txt HTTP/1.0\r\n\r\n", False, "GET /a.txt HTTP/1.0", "200", "-", "-"),
        ("a streamed file", head(b"/big.bin"), False, "GET /big.bin HTTP/1.1", "200", "-", "-"),
        ("TLS: a file", head(b"/a.txt", b"User-Agent: curl/8.5.0\r\n"), True, "GET /a.txt HTTP/1.1", "200", "-",
         "curl/8.5.0"),
        ("TLS: HEAD", head(b"/a.txt", method=b"HEAD"), True, "HEAD /a.txt HTTP/1.1", "200", "-", "-"),
        ("TLS: missing", head(b"/nothing"), True, "GET /nothing HTTP/1.1", "404", "-", "-"),
        ("TLS: a range", head(b"/big.bin", b"Range: bytes=-1000\r\n"), True, "GET /big.bin HTTP/1.1", "206", "-", "-"),
        ("TLS: a streamed file", head(b"/big.bin"), True, "GET /big.bin HTTP/1.1", "200", "-", "-"),
    ]


def start(binary, base, port):
    exe = os.path.join(base, "quillmere")
    shutil.copy2(binary, exe)
    cer, key = make_cert(base)
    write(os.path.join(base, "quillmere.ini"),
          "root=%s/www\nport=%d\ntls_cer=%s\ntls_key=%s\naccess_log=access.log\n" % (base, port, cer, key))
    out = open(os.path.join(base, "server.out"), "wb")
    proc = subprocess.Popen([exe], cwd=base, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    return proc, out


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def goaccess_counts(res, log, base):
    """goaccess's total, valid and failed counts, from its JSON report."""
    if shutil.which("goaccess") is None:
        res.check("goaccess is installed (scripts/setup.sh)", False, "not found")
        return None
    report = os.path.join(base, "report.json")
    p = subprocess.run(["goaccess", log, "--log-format=COMBINED", "--no-global-config", "-o", report],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    if not res.check("goaccess reads the log", p.returncode == 0, p.stdout.decode("utf-8", "replace")[-2000:]):
        return None
    with open(report) as f:
        general = json.load(f)["general"]
    return general["total_requests"], general["valid_requests"], general["failed_requests"]


def check_lines(res, lines, rows, replies):
    """Each row's line, whatever their order: slots write their lines out
    each in its own time."""
    got = []
    for line in lines:
        m = LINE.match(line)
        if res.check("a combined line: " + line[:60], m is not None, line[:300]):
            got.append((m.group(1), m.group(3), m.group(4), int(m.group(5)), m.group(6), m.group(7)))
    for (label, raw, tls, request, status, referer, agent), reply in zip(rows, replies):
        method = raw.split(b" ", 1)[0]
        res.expect(label + ": the status answered", reply[9:12].decode("latin-1"), status)
        want = ("127.0.0.1", request, status, body_size(reply, method), referer, agent)
        if res.check(label + ": its line", want in got, "want %r among\n%s" % (want, "\n".join(map(repr, got)))):
            got.remove(want)
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the temp folder")
    args = ap.parse_args()
    res = Results()
    base = tempfile.mkdtemp(prefix="qm-alog-")
    os.chmod(base, 0o755)  # a server started as root serves as nobody
    try:
        write(os.path.join(base, "www", "a.txt"), "hello\n")
        write(os.path.join(base, "www", "big.bin"), os.urandom(BIG))
        port = free_port()
        proc, out = start(args.server, base, port)
        try:
            ready = wait_for(lambda: proc.poll() is None and socket.socket().connect_ex(("127.0.0.1", port)) == 0, 15)
            if not res.check("server starts", ready, open(os.path.join(base, "server.out"), "rb").read()[-2000:]):
                return 1
            rows = cases()
            replies = [send(port, raw, tls) for _, raw, tls, *_ in rows]
            # Two pipelined requests on one connection: two lines.
            pipelined = send(port, b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n" + head(b"/missing.html"))
        finally:
            rc = stop(proc)
            out.close()
        res.expect("exits 0 on SIGTERM", rc, 0)
        text = open(os.path.join(base, "server.out"), "rb").read().decode("utf-8", "replace")
        res.check("says where the log goes", ":: access log %s/access.log" % base in text, text[-2000:])
        res.check("no sanitizer report", "Sanitizer" not in text and "runtime error:" not in text, text[-3000:])

        log = os.path.join(base, "access.log")
        data = open(log, "rb").read()
        res.check("the log is ASCII only", all(b < 0x80 for b in data), repr(data[:200]))
        lines = data.decode("ascii", "replace").splitlines()
        sent = len(rows) + 2
        res.expect("one line per request", len(lines), sent)
        left = check_lines(res, lines, rows, replies)
        res.check("pipelined: both answered", pipelined.count(b"HTTP/1.1 ") == 2, repr(pipelined[:200]))
        res.check("pipelined: a line each", len(left) == 2 and left[0][1:4] == ("GET /a.txt HTTP/1.1", "200", 6)
                  and left[1][1:3] == ("GET /missing.html HTTP/1.1", "404"), repr(left))

        counts = goaccess_counts(res, log, base)
        if counts is not None:
            total, valid, failed = counts
            res.expect("goaccess: every request counted", total, sent)
            res.expect("goaccess: every line valid", (valid, failed), (sent, 0))
    except Exception as e:  # a broken harness is a failure, not a crash
        res.check("harness", False, "%s: %s" % (type(e).__name__, e))
    finally:
        if args.keep:
            print("kept " + base)
        else:
            shutil.rmtree(base, ignore_errors=True)
    print("%d passed, %d failed" % (res.passed, res.failed))
    return 1 if res.failed else 0


if __name__ == "__main__":
    sys.exit(main())
