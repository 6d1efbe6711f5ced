#!/usr/bin/env python3
"""What the server keeps to itself, through the real binary: files its
account may not open are refused with 403 and a rate-limited "!!" line (a
missing file stays 404, and so does one of the server's own files), names
that begin with '.' are neither listed nor served unless the .ini says
hidden_files=allow (only "/.well-known/" always is), and a few file types.

    run_access.py --server path/to/quillmere --group refused|dots|types

Loopback only; each server is stopped with SIGTERM at the end. Works as
root too: the server then lowers itself to "nobody", and in every case its
threads hold no capability, so a file of mode 000 is closed to it.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Results  # noqa: E402
from run_e2e import curl, listing_rows, make_tree, run_server, write  # noqa: E402


def links(page):
    """The hrefs of a listing's rows."""
    return sorted(h.decode("latin-1") for h, _ in listing_rows(page)[0])


# ---------------------------------------------------------------- refused

def make_refused(www):
    write(os.path.join(www, "closed", "secret.txt"), "secret\n")
    write(os.path.join(www, "closed", "open.txt"), "open\n")
    write(os.path.join(www, "closed", "later.txt"), "later\n")
    write(os.path.join(www, "closed", ".hidden"), "hidden\n")
    write(os.path.join(www, "closed", "locked", "inner.txt"), "inner\n")
    for name in ("secret.txt", ".hidden"):
        os.chmod(os.path.join(www, "closed", name), 0)
    os.chmod(os.path.join(www, "closed", "locked"), 0)


def open_up(www):
    """Modes back, so that the folder can be removed by any account."""
    os.chmod(os.path.join(www, "closed", "locked"), 0o755)


REFUSAL = re.compile(r"^!! 403 (.*): the server's account may not open it \(([^)]*)\)"
                     r"( \(and (\d+) more since the last line\))?$")


def refusal_lines(srv):
    return [m for m in (REFUSAL.match(line) for line in srv.log_tail(100000).splitlines()) if m]


def group_refused(srv, res, tmp):
    base = "http://127.0.0.1:%d" % srv.port
    www = srv.root
    # The first refusal of the run is always reported: it names the file.
    r = curl(base + "/closed/secret.txt", tmp=tmp)
    res.check("an unreadable file: 403 and none of it",
              r.status == 403 and b"secret" not in r.body and r.h("connection") != "close", repr(r))
    lines = refusal_lines(srv)
    res.check("its !! line names the path and the reason",
              len(lines) == 1 and lines[0].group(1) == os.path.join(www, "closed", "secret.txt")
              and lines[0].group(2) == os.strerror(13), "lines %r; log:\n%s"
              % ([m.group(0) for m in lines], srv.log_tail()))

    for label, target, status, body in [
            ("a file in a folder that may not be searched", "/closed/locked/inner.txt", 403, None),
            ("a missing name in that folder", "/closed/locked/none.txt", 403, None),
            ("that folder itself", "/closed/locked/", 403, None),
            ("a missing file", "/closed/missing.txt", 404, None),
            ("a file in a missing folder", "/nowhere/x.txt", 404, None),
            ("a name below a file", "/closed/open.txt/x", 404, None),
            ("an unreadable dot file", "/closed/.hidden", 404, None),
            ("a readable file beside them", "/closed/open.txt", 200, b"open\n")]:
        r = curl(base + target, tmp=tmp)
        res.check("%s: %d" % (label, status), r.status == status and (body is None or r.body == body), repr(r))

    r = curl(base + "/closed/", tmp=tmp)
    res.check("the folder's listing still shows what it holds",
              r.status == 200 and {"secret.txt", "locked/", "open.txt"} <= set(links(r.body)), repr(r))

    # A file served (and kept open by a slot) and then closed to the server.
    first = [curl(base + "/closed/later.txt", tmp=tmp).status for _ in range(3)]
    os.chmod(os.path.join(www, "closed", "later.txt"), 0)
    then = [curl(base + "/closed/later.txt", tmp=tmp).status for _ in range(3)]
    res.expect("a file closed after it was served: 403 from then on", (first, then), ([200] * 3, [403] * 3))

    # The program itself, made unreadable: still the server's own, still 404.
    os.chmod(srv.exe, 0o111)
    r = curl(base + "/prog/quillmere", tmp=tmp)
    os.chmod(srv.exe, 0o755)
    res.check("the server's own program, unreadable: 404, not 403", r.status == 404, repr(r))

    # A burst of refusals is one line a second; the next line counts the
    # rest, so that every refusal so far is on a line or counted on one.
    time.sleep(1.1)
    started = time.monotonic()
    before = len(refusal_lines(srv))
    for _ in range(20):
        curl(base + "/closed/secret.txt", tmp=tmp)
    burst = len(refusal_lines(srv)) - before
    seconds = time.monotonic() - started
    res.check("20 refusals in %.1f s: at most one line a second" % seconds, burst <= int(seconds) + 2,
              "%d lines" % burst)
    time.sleep(1.1)
    curl(base + "/closed/secret.txt", tmp=tmp)
    lines = refusal_lines(srv)
    told = sum(1 + int(m.group(4) or 0) for m in lines)
    res.expect("every refusal on a line or counted on the next (1 + 3 + 3 + 20 + 1)", told, 28)


# ---------------------------------------------------------------- dots

def make_dots(www, media):
    write(os.path.join(www, ".hidden"), "root dot file\n")
    write(os.path.join(www, "visible.txt"), "visible\n")
    write(os.path.join(www, "sub", ".hidden"), "sub dot file\n")
    write(os.path.join(www, "sub", "visible.txt"), "sub visible\n")
    write(os.path.join(www, "sub", ".well-known", "x"), "not the site's\n")
    write(os.path.join(www, ".dir", "file"), "in a dot folder\n")
    write(os.path.join(www, ".ssh", "id_ed25519"), "PRIVATE KEY\n")
    write(os.path.join(www, ".well-known", "x"), "well known\n")
    write(os.path.join(www, ".well-known", "acme-challenge", "t0k3n"), "challenge\n")
    write(os.path.join(www, ".well-known", ".inner"), "inner\n")
    write(os.path.join(media, ".hidden"), "media dot file\n")


# label, target, body when served
DOT_TARGETS = [
    ("a dot file", "/.hidden", b"root dot file\n"),
    ("a dot file in a folder", "/sub/.hidden", b"sub dot file\n"),
    ("a file in a dot folder", "/.dir/file", b"in a dot folder\n"),
    ("an encoded dot", "/%2edir/file", b"in a dot folder\n"),
    ("an encoded dot in capitals", "/%2Essh/id_ed25519", b"PRIVATE KEY\n"),
    ("dot-dot into a dot folder", "/sub/../.dir/file", b"in a dot folder\n"),
    ("a single dot before a dot folder", "/sub/./../.ssh/id_ed25519", b"PRIVATE KEY\n"),
    ("an encoded slash", "/sub%2f.hidden", b"sub dot file\n"),
    ("an encoded backslash", "/sub%5c.hidden", b"sub dot file\n"),
    ("a dot file in a virtual directory", "/media/.hidden", b"media dot file\n"),
    ("/.well-known below another folder", "/sub/.well-known/x", b"not the site's\n"),
]
WELL_KNOWN = [
    ("/.well-known/x", "/.well-known/x", b"well known\n"),
    ("a challenge below it", "/.well-known/acme-challenge/t0k3n", b"challenge\n"),
    ("a dot name below it", "/.well-known/.inner", b"inner\n"),
]
ROOT_DOT_LINKS = {".hidden", ".dir/", ".ssh/", ".well-known/"}


def group_dots_hidden(srv, res, tmp):
    base = "http://127.0.0.1:%d" % srv.port
    for label, target, body in DOT_TARGETS:
        r = curl(base + target, "--path-as-is", tmp=tmp)
        res.check("hidden: %s (%s) is 404" % (label, target), r.status == 404 and body not in r.body, repr(r))
    for target in ("/.dir/", "/.dir", "/.ssh/"):
        r = curl(base + target, "--path-as-is", tmp=tmp)
        res.check("hidden: the dot folder %s is 404, neither listed nor redirected" % target,
                  r.status == 404 and r.h("location") is None and b'name="links"' not in r.body, repr(r))
    for label, target, body in WELL_KNOWN:
        r = curl(base + target, tmp=tmp)
        res.check("hidden: %s is served all the same" % label, r.status == 200 and r.body == body, repr(r))
    r = curl(base + "/.well-known/", tmp=tmp)
    res.check("hidden: /.well-known/ lists what it holds, dot names too",
              r.status == 200 and {"x", ".inner", "acme-challenge/"} <= set(links(r.body)), repr(r))
    r = curl(base + "/", tmp=tmp)
    got = set(links(r.body))
    res.check("hidden: the root's listing shows no dot name",
              r.status == 200 and "visible.txt" in got and "sub/" in got and not (got & ROOT_DOT_LINKS),
              "links %r" % sorted(got))
    for folder, shown in (("/sub/", {"visible.txt"}), ("/media/", {"m.txt"})):
        r = curl(base + folder, tmp=tmp)
        got = set(links(r.body))
        res.check("hidden: the listing of %s shows no dot name" % folder,
                  r.status == 200 and shown <= got and not any(h.startswith(".") and h != "../" for h in got),
                  "links %r" % sorted(got))


def group_dots_allowed(srv, res, tmp):
    base = "http://127.0.0.1:%d" % srv.port
    for label, target, body in DOT_TARGETS + WELL_KNOWN:
        r = curl(base + target, "--path-as-is", tmp=tmp)
        res.check("allowed: %s (%s) is served" % (label, target), r.status == 200 and r.body == body, repr(r))
    r = curl(base + "/", tmp=tmp)
    got = set(links(r.body))
    res.check("allowed: the root's listing shows the dot names", r.status == 200 and ROOT_DOT_LINKS <= got,
              "links %r" % sorted(got))


# ---------------------------------------------------------------- types

def group_types(srv, res, tmp):
    base = "http://127.0.0.1:%d" % srv.port
    for name, want in [("seg.ts", "video/mp2t"), ("SEG.TS", "video/mp2t")]:
        write(os.path.join(srv.root, "hls", name), b"\x47" * 188)
        r = curl(base + "/hls/" + name, tmp=tmp)
        res.check("%s is %s" % (name, want), r.status == 200 and r.h("content-type") == want, repr(r))


# ---------------------------------------------------------------- driver

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--group", required=True, choices=["refused", "dots", "types"])
    args = ap.parse_args()
    res = Results()
    tmp = tempfile.mkdtemp(prefix="qm-access-")
    os.chmod(tmp, 0o755)  # a server started as root serves as "nobody"
    www = None
    try:
        www, media = make_tree(tmp)
        if args.group == "refused":
            make_refused(www)
            run_server(args, res, tmp, www, media, "", group_refused, vdirs="\tprog|%s\n" % tmp)
        elif args.group == "dots":
            make_dots(www, media)
            run_server(args, res, tmp, www, media, "", group_dots_hidden)
            run_server(args, res, tmp, www, media, "hidden_files=allow\n", group_dots_allowed)
        elif args.group == "types":
            run_server(args, res, tmp, www, media, "", group_types)
    except Exception as e:  # a broken harness is a failure, not a crash
        res.check("harness", False, "%s: %s" % (type(e).__name__, e))
    finally:
        if www is not None and os.path.isdir(os.path.join(www, "closed")):
            open_up(www)
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d passed, %d failed" % (res.passed, res.failed))
    return 1 if res.failed else 0


if __name__ == "__main__":
    sys.exit(main())
