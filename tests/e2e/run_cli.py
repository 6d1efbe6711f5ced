#!/usr/bin/env python3
"""The operator's command line and messages, through the real binary, each
case on a copy of it in a folder of its own.

    run_cli.py --server path/to/quillmere --group help|check|port|warnings|default

help: -h, --help and -? print the usage and exit 0, an argument the program
does not know is named on a "!!" line and exits 2; neither writes a file.
check: -t on a good setup exits 0; a missing root, a key that cannot be
read, a key of another certificate, an expired certificate, one not valid
yet and a port in use each exit 1 with their "!!" line and its line number;
a missing .ini is checked as the default it would be made from, and not made.
port: a start on a port in use ends with exit code 1 and the plain line.
warnings: the "!!" lines about the .ini at start (the same at a reload are
checked by tests/platform/run_service.py and ConfigReload in config_test).
default: the .ini a start creates is the Linux default, in UTF-8.

Prints one line per check and a summary; exits non-zero on any failure.
"""

import argparse
import http.client
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from checks import Results, free_port, wait_for  # noqa: E402

RUN_TIMEOUT = 30


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def serving_account():
    """Who reads the files: a server started as root lowers itself to nobody."""
    return "nobody" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name


def files_in(folder):
    return sorted(os.listdir(folder))


class Program:
    """A copy of the binary in a folder of its own, beside its .ini."""

    def __init__(self, binary, base, name):
        self.folder = os.path.join(base, name)
        os.makedirs(self.folder)
        os.chmod(self.folder, 0o755)
        self.exe = os.path.join(self.folder, "quillmere")
        shutil.copy2(binary, self.exe)
        self.ini = os.path.join(self.folder, "quillmere.ini")

    def write_ini(self, text):
        write(self.ini, text)

    def run(self, *args):
        """(exit code, standard output, standard error) of a run to its end."""
        p = subprocess.run([self.exe] + list(args), cwd=self.folder, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def start(self):
        self.log_path = os.path.join(self.folder, "server.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([self.exe], cwd=self.folder, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def stop(self):
        """SIGTERM; the exit code, or None when it did not end in 5 s."""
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

    def output(self):
        return read(self.log_path).decode("utf-8", "replace")


def http_status(port, path="/"):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", path)
        status = c.getresponse().status
        c.close()
        return status
    except (OSError, http.client.HTTPException):
        return None


def bang_lines(text):
    return [line for line in text.splitlines() if line.startswith("!!")]


def line_lines(text):
    """The "!!" lines that name a line of the .ini file."""
    return [line for line in text.splitlines() if line.startswith("!! line ")]


def held_port():
    """A socket that listens on a free port of both families, as a server would."""
    port = free_port()
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", port))
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("0.0.0.0", port))
    s.listen(1)
    return s, port


# ---------------------------------------------------------------- help

def group_help(res, binary, base):
    prog = Program(binary, base, "help")
    before = files_in(prog.folder)
    for flag in ("-h", "--help", "-?"):
        rc, out, err = prog.run(flag)
        res.expect(flag + ": exit 0", rc, 0)
        res.check(flag + ": the usage, the .ini beside the program, -t and every letter",
                  out.startswith("usage: quillmere") and prog.ini in out and " -t " in out and
                  all(re.search(r"^  %s  " % re.escape(letter), out, re.M) for letter in "sqrPCciIuh"), out)
        res.expect(flag + ": nothing on standard error", err, "")
        res.expect(flag + ": no file written", files_in(prog.folder), before)
    # An argument not understood: named, with the hint, and nothing done.
    cases = [("an unknown option", ["--port", "8080"], '!! unknown argument "--port": quillmere --help lists '
                                                        'what the program takes'),
             ("a folder", ["/srv/www"], '!! unknown argument "/srv/www": quillmere --help lists what the program '
                                        'takes'),
             ("more after --help", ["--help", "x"], '!! unknown argument "x": quillmere --help lists what the '
                                                   'program takes'),
             ("an unknown service letter", ["-dx"], '!! unknown service letter "x" in "-dx": quillmere --help '
                                                    'lists the letters'),
             ("an unknown service word", ["-d", "-start"], '!! unknown argument "-start": quillmere --help lists '
                                                           'what the program takes')]
    for name, args, line in cases:
        rc, out, err = prog.run(*args)
        res.expect(name + ": exit 2", rc, 2)
        res.expect(name + ": the one line", out, line + "\n")
        res.expect(name + ": no file written", files_in(prog.folder), before)


# ---------------------------------------------------------------- check

def make_ca_cert(folder, name, start, end, key=None):
    """A self-signed certificate valid from start to end (YYYYMMDDhhmmssZ),
    with its key (made unless given); (certificate, key)."""
    work = os.path.join(folder, name + ".ca")
    os.makedirs(work)
    write(os.path.join(work, "ca.cnf"), "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\n"
                                        "serial = serial\ndefault_md = sha256\npolicy = p\n[p]\n"
                                        "commonName = supplied\n")
    write(os.path.join(work, "index.txt"), "")
    write(os.path.join(work, "serial"), "01\n")
    key = key or os.path.join(folder, name + ".key")
    csr = os.path.join(work, "req.csr")
    new_key = [] if os.path.exists(key) else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    req = ["openssl", "req", "-new"] + (new_key + ["-keyout", key] if new_key else ["-key", key])
    subprocess.run(req + ["-subj", "/CN=localhost", "-out", csr], cwd=work, check=True, capture_output=True)
    cer = os.path.join(folder, name + ".pem")
    subprocess.run(["openssl", "ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", key, "-in", csr,
                    "-out", cer, "-startdate", start, "-enddate", end, "-notext"], cwd=work, check=True,
                   capture_output=True)
    os.chmod(key, 0o644)
    return cer, key


def group_check(res, binary, base):
    account = serving_account()
    www = os.path.join(base, "www")
    write(os.path.join(www, "a.txt"), "a\n")
    media = os.path.join(base, "media")
    os.makedirs(media)
    for folder in (base, www, media):
        os.chmod(folder, 0o755)
    certs = os.path.join(base, "certs")
    os.makedirs(certs)
    os.chmod(certs, 0o755)
    good_cer, good_key = make_ca_cert(certs, "good", "20200101000000Z", "20991231000000Z")
    other_cer, other_key = make_ca_cert(certs, "other", "20200101000000Z", "20991231000000Z")
    expired, _ = make_ca_cert(certs, "expired", "20200101000000Z", "20200102000000Z", good_key)
    future, _ = make_ca_cert(certs, "future", "20980101000000Z", "20991231000000Z", good_key)
    # Root reads every file: a folder where the key should be cannot be read by anyone.
    unreadable = os.path.join(certs, "unreadable.key")
    if os.geteuid() == 0:
        os.makedirs(unreadable)
        unreadable_reason = "Is a directory"
    else:
        shutil.copy(good_key, unreadable)
        os.chmod(unreadable, 0)
        unreadable_reason = "Permission denied"
    taken, taken_port = held_port()
    http_only = "; serving HTTP only"

    def ini(root=www, port=None, cer=good_cer, key=good_key, extra=""):
        return ("root=%s\nport=%d\ntls_cer=%s\ntls_key=%s\n%svdir=\n{\n\tmedia|%s\n}\n"
                % (root, port or free_port(), cer, key, extra, media))

    gone = os.path.join(base, "gone")
    # (name, .ini text, exit code, the "!!" lines as patterns, in order)
    lit = re.escape
    cases = [
        ("a good setup", ini(), 0, []),
        ("a missing root", ini(root=gone), 1,
         [lit("!! line 1: root %s is not a readable folder for %s: No such file or directory" % (gone, account))]),
        ("a missing virtual directory", ini().replace(media, gone), 1,
         [lit("!! line 7: virtual /media -> %s is not a readable folder for %s: No such file or directory"
              % (gone, account))]),
        ("a key that cannot be read", ini(key=unreadable), 1,
         [lit("!! line 4: key %s is not readable: %s%s" % (unreadable, unreadable_reason, http_only))]),
        ("a missing certificate", ini(cer=os.path.join(certs, "none.pem")), 1,
         [lit("!! line 3: certificate %s is missing%s" % (os.path.join(certs, "none.pem"), http_only))]),
        ("a key of another certificate", ini(key=other_key), 1,
         [lit("!! line 4: key %s does not match the certificate %s%s" % (other_key, good_cer, http_only))]),
        ("an expired certificate", ini(cer=expired), 1,
         [lit("!! line 3: certificate %s expired " % expired) + r"\d+" +
          lit(" days ago; HTTPS is served with it, without the HTTPS upgrade and HSTS")]),
        ("a certificate not valid yet", ini(cer=future), 1,
         [lit("!! line 3: certificate %s is not valid before 2098-01-01 00:00:00 UTC; HTTPS is served with it, "
              "without the HTTPS upgrade and HSTS" % future)]),
        ("a port in use", ini(port=taken_port), 1, [lit("!! line 2: port %d is already in use" % taken_port)]),
        ("a warning alone does not fail", ini(extra="list_directories=on\n"), 0,
         [lit('!! line 5: list_directories "on" is read as off: the reader knows 1, yes, true, + and 0, no, '
              'false, -')]),
    ]
    try:
        for name, text, code, want in cases:
            prog = Program(binary, base, "check-" + re.sub(r"\W+", "-", name))
            prog.write_ini(text)
            before = {f: read(os.path.join(prog.folder, f)) for f in files_in(prog.folder)}
            rc, out, err = prog.run("-t")
            res.expect(name + ": exit %d" % code, rc, code)
            got = bang_lines(out)
            res.check(name + ": the lines", len(got) == len(want) + (1 if code else 0) and
                      all(re.fullmatch(w, g) for w, g in zip(want, got)), "want %r\ngot:\n%s" % (want, out))
            if code == 0:
                res.check(name + ": says it would serve", re.search(
                    r"^:: the server would start and serve HTTP and HTTPS on port \d+", out, re.M), out)
            else:
                res.check(name + ": says it would not", got and got[-1].startswith("!! the check found 1 problem:"),
                          out)
            after = {f: read(os.path.join(prog.folder, f)) for f in files_in(prog.folder)}
            res.expect(name + ": nothing written", after, before)
    finally:
        taken.close()

    # A missing .ini: the default it would be made from is checked, and not made.
    prog = Program(binary, base, "check-missing-ini")
    rc, out, err = prog.run("-t")
    res.check("a missing .ini: says a start creates it", ":: %s does not exist: a start creates it from the "
              "built-in default" % prog.ini in out, out)
    res.expect("a missing .ini: not created", files_in(prog.folder), ["quillmere"])
    res.check("a missing .ini: the default's root is checked", ":: root /srv/www" in out, out)
    res.expect("a missing .ini: exit code as the default's folders and port allow",
               rc, 0 if os.path.isdir("/srv/www") and not bang_lines(out) else 1)


# ---------------------------------------------------------------- port

def group_port(res, binary, base):
    www = os.path.join(base, "www")
    write(os.path.join(www, "a.txt"), "a\n")
    os.chmod(www, 0o755)
    taken, port = held_port()
    try:
        prog = Program(binary, base, "port")
        prog.write_ini("root=%s\nport=%d\n" % (www, port))
        prog.start()
        try:
            rc = prog.proc.wait(15)
        except subprocess.TimeoutExpired:
            rc = "still running"
        prog.stop()
        out = prog.output()
        res.expect("a port in use: the start ends with exit code 1", rc, 1)
        lines = out.splitlines()
        res.check("a port in use: the bind lines, then the plain line",
                  ":: bind(0.0.0.0:%d)" % port in out and "!! port %d is already in use" % port in lines and
                  lines.index("!! port %d is already in use" % port) > 0, out)
    finally:
        taken.close()


# ---------------------------------------------------------------- warnings

def group_warnings(res, binary, base):
    www = os.path.join(base, "www")
    write(os.path.join(www, "a.txt"), "a\n")
    os.chmod(www, 0o755)
    port = free_port()
    knows = ": the reader knows 1, yes, true, + and 0, no, false, -"
    text = ("# my media server\n"        # 1: joins line 2
            "list_directories=1\n"       # 2
            "root=%s\n"                  # 3
            "port=%d\n"                  # 4
            "prot=8080\n"                # 5
            "min_gz =1\n"                # 6
            "upgrade_hsts=on\n"          # 7
            "Port=81\n"                  # 8
            % (www, port))
    want = ['!! line 1: "# my media server" has no "=": it joins the line below, and "list_directories" on line 2 '
            'is not read',
            '!! line 5: unknown key "prot": the line is not read',
            '!! line 6: "min_gz " has a blank before "=": it is not read as min_gz',
            '!! line 7: upgrade_hsts "on" is read as off' + knows,
            '!! line 8: unknown key "Port" (keys match exactly, case included: port): the line is not read']
    prog = Program(binary, base, "warnings")
    prog.write_ini(text)
    prog.start()
    try:
        res.expect("warnings: the server serves all the same", wait_for(lambda: http_status(port, "/a.txt"), 15), 200)
        res.expect("warnings: no listing (its line is swallowed)", http_status(port, "/"), 404)
    finally:
        rc = prog.stop()
    out = prog.output()
    res.expect("warnings: exit 0 on SIGTERM", rc, 0)
    res.expect("warnings: the lines at start, each with its line number", line_lines(out), want)
    # The check prints the same lines and passes: nothing stops the server from serving.
    rc, out, err = prog.run("-t")
    res.expect("warnings: -t prints the same lines", line_lines(out), want)
    res.expect("warnings: -t exits 0", rc, 0)


# ---------------------------------------------------------------- default

def unprivileged_port_start():
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 1024


def group_default(res, binary, base):
    """A start without an .ini, by an account that may not bind port 80:
    the file is created, and the start ends on the port it names."""
    if unprivileged_port_start() <= 80:
        print("skipped: any account may bind port 80 here")
        return
    prog = Program(binary, base, "default")
    os.chmod(prog.folder, 0o777)  # the account below creates the .ini there
    as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
    p = subprocess.run(as_user + [prog.exe], cwd=prog.folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT)
    out = p.stdout.decode("utf-8", "replace")
    res.expect("port 80 without the right: exit code 1", p.returncode, 1)
    res.check("port 80 without the right: the plain line", "!! port 80 needs root or CAP_NET_BIND_SERVICE"
              in out.splitlines(), out)
    created = os.path.exists(prog.ini)
    res.check("a start creates the .ini", created, files_in(prog.folder))
    data = read(prog.ini) if created else b""
    try:
        data.decode("utf-8", "strict")
        utf8 = not data.startswith((b"\xff\xfe", b"\xfe\xff", b"\xef\xbb\xbf"))
    except UnicodeDecodeError:
        utf8 = False
    res.check("the created .ini is UTF-8 without a byte-order mark", utf8, data[:20])
    res.check("the created .ini serves /srv/www on port 80", data.startswith(b"root=/srv/www\nport=80\n"), data[:40])
    # The extensions it allows: a file of each served from a root of the test's own.
    www = os.path.join(base, "www-default")
    names = ["song.opus", "clip.webm", "talk.vtt", "film.srt", "list.m3u8", "part.ts", "read.md", "app.wasm",
             "mod.mjs", "page.html"]
    for name in names + ["tool.exe"]:
        write(os.path.join(www, name), "x\n")
    os.chmod(www, 0o755)
    port = free_port()
    text = data.decode("utf-8", "replace").replace("root=/srv/www\n", "root=%s\n" % www, 1).replace(
        "port=80\n", "port=%d\n" % port, 1)
    write(prog.ini, text)
    prog.start()
    try:
        wait_for(lambda: http_status(port, "/page.html"), 15)
        got = {name: http_status(port, "/" + name) for name in names + ["tool.exe"]}
    finally:
        prog.stop()
    res.expect("the default allows the media and web types, not others", got,
               dict({n: 200 for n in names}, **{"tool.exe": 404}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--group", required=True, choices=["help", "check", "port", "warnings", "default"])
    ap.add_argument("--keep", action="store_true", help="keep the temp folder")
    args = ap.parse_args()
    binary = os.path.abspath(args.server)
    res = Results()
    tmp = os.path.realpath(tempfile.mkdtemp(prefix="qm-cli-"))
    # a server started as root serves as nobody, which must reach the tree
    os.chmod(tmp, 0o755)
    try:
        {"help": group_help, "check": group_check, "port": group_port, "warnings": group_warnings,
         "default": group_default}[args.group](res, binary, tmp)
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
