#!/usr/bin/env python3
"""The server as a service, through the real binary.

    run_service.py --server path/to/quillmere --group fallback|systemd|restarts

fallback: no service manager can be reached (a mount namespace whose /run
is empty): every command prints the "Cannot connect" lines and a server
started with a service name runs in the foreground.

systemd: a private systemd boots as PID 1 of its own namespaces
(systemd_sandbox.sh beside this file); the commands run inside it, as root
and as nobody, and the service is checked through its output, its log
file, its unit file, the manager's view of it and HTTP on loopback.

restarts: the same sandbox; 20 clients fetch files in a loop while the
service is restarted and reloaded again and again, a large download runs
across a restart, a connection attempt made during a restart is answered
by the new process, and a stop_grace of 0 cuts the download.

Each group prints one line per check and a summary and exits non-zero on
any failure; where its sandbox cannot be made it prints "skipped: <why>"
and passes.
"""

import argparse
import ctypes
import hashlib
import http.client
import os
import pty
import re
import random
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from checks import (Results, free_port, sanitizer_threads, thread_bounds, unbound_threads,  # noqa: E402
                    wait_for)

STAMP = r"\[\d{4}-\d\d-\d\d / \d\d:\d\d:\d\d\] "
SEPARATOR = "#" * 33
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class ServiceResults(Results):
    def lines(self, name, text, patterns):
        """text holds a line matching each pattern, in this order."""
        at = 0
        lines = text.splitlines()
        for pattern in patterns:
            while at < len(lines) and not re.fullmatch(pattern, lines[at]):
                at += 1
            if at == len(lines):
                return self.check(name, False, "no line %r in %r" % (pattern, text))
            at += 1
        return self.check(name, True)


def http_get(port, path="/", timeout=5):
    """(status, body), or (None, why) when no answer came."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request("GET", path)
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, body
    except (OSError, http.client.HTTPException) as e:
        return None, repr(e)


def readable_tree(base):
    """The service lowers itself to nobody, which must reach its files."""
    for folder, _, files in os.walk(base):
        os.chmod(folder, 0o755)
        for f in files:
            os.chmod(os.path.join(folder, f), 0o644)
    path = base
    while path not in ("/", ""):
        mode = os.stat(path).st_mode
        os.chmod(path, mode | stat.S_IXOTH | stat.S_IROTH)
        path = os.path.dirname(path)


# The program's folder: blanks, and what the manager would otherwise expand.
PROGRAM_FOLDER = "bin dir $HOME %n"


def unit_quoted(program):
    """The program's path in ExecStart, as the unit file must carry it: the
    manager expands specifiers there, but no variables."""
    return '"%s"' % program.replace("\\", "\\\\").replace('"', '\\"').replace("%", "%%")


def make_site(base, binary):
    """A program folder whose name needs quoting, and a document root."""
    bindir = os.path.join(base, PROGRAM_FOLDER)
    www = os.path.join(base, "www")
    os.makedirs(bindir)
    os.makedirs(os.path.join(www, "folder"))
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("<p>service page</p>")
    with open(os.path.join(www, "folder", "a.txt"), "w") as f:
        f.write("a\n")
    exe = os.path.join(bindir, "quillmere")
    shutil.copy2(binary, exe)
    readable_tree(base)
    os.chmod(exe, 0o755)
    return exe, bindir, www


def write_ini(bindir, name, www, port, extra=""):
    path = os.path.join(bindir, name + ".ini")
    with open(path, "w") as f:
        f.write("root=%s\nport=%d\n%s" % (www, port, extra))
    os.chmod(path, 0o644)


# ---------------------------------------------------------------- fallback

def can_unshare():
    if os.geteuid() != 0:
        return "not root"
    if not shutil.which("unshare"):
        return "no unshare"
    p = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    return None if p.returncode == 0 else "unshare refused: " + p.stderr.decode().strip()


# A mount namespace without the manager's socket or the system bus, and with
# a log folder of its own (remove deletes the service's log file).
NO_MANAGER = ("mount --make-rprivate / && mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/log && "
              "exec \"$@\"")


def without_manager(args, as_nobody=False, **kw):
    """Runs args where no manager socket and no system bus exist."""
    inner = NO_MANAGER
    prefix = NOBODY if as_nobody else []
    return subprocess.run(["unshare", "--mount", "sh", "-c", inner, "sh"] + prefix + args,
                          capture_output=True, text=True, timeout=60, **kw)


# The letters and their words, one line each, as the help text lists them.
HELP_LETTERS = [r"  s  start +start", r"  q  stop +stop", r"  r  restart +restart", r"  P  pause +pause",
                r"  C  continue +continue, resume", r"  c  re-read the \.ini +reload",
                r"  i  install, enable and start +install", r"  I  install an interactive service .*",
                r"  u  stop and remove +remove, uninstall", r"  h  this text \(also \?\) +help"]


def connect_lines(name, what, error):
    return [STAMP + re.escape("!! Cannot connect to Service Control Manager."),
            re.escape("\tDo I have administrator priviledges?"),
            re.escape("\t%s %s [%d]" % (name, what, error))]


def group_fallback(res, binary, base):
    why = can_unshare()
    if why:
        print("skipped: " + why)
        return
    exe, bindir, www = make_site(base, binary)
    for who, nobody in (("root", False), ("nobody", True)):
        for label, args in (("-dq", ["-dq"]), ("-ds", ["-ds"]), ("-dP", ["-dP"]), ("-dC", ["-dC"]),
                            ("-dc", ["-dc"]), ("-d stop", ["-d", "stop"])):
            p = without_manager([exe] + args, nobody)
            res.lines("%s %s: cannot connect" % (who, label), p.stdout,
                      connect_lines("marvent.quillmere", "service command failed", 2))
        p = without_manager([exe, "-di"], nobody)
        res.lines("%s -di: cannot connect" % who, p.stdout,
                  connect_lines("marvent.quillmere", "service installation failed", 2))
        res.check("%s -di: no start is tried" % who, "service command" not in p.stdout, p.stdout)
        p = without_manager([exe, "-d:web:u"], nobody)
        res.lines("%s -d:web:u: stop, then not found" % who, p.stdout,
                  connect_lines("web", "service command failed", 2) +
                  [STAMP + re.escape("!! web service was not found on the system! service remove [1060]")])
    p = without_manager([exe, "-dh"])
    res.lines("-dh prints the help text", p.stdout,
              [r"usage: quillmere \[-t \| -h\]", r" +" + re.escape(os.path.join(bindir, "quillmere.ini"))] +
              HELP_LETTERS)
    # Not understood: one line, exit code 2, and no command is tried.
    for label, args, line in (("-dx", ["-dx"], '!! unknown service letter "x" in "-dx": quillmere --help lists the '
                                                'letters'),
                              ("-d -start", ["-d", "-start"], '!! unknown argument "-start": quillmere --help lists '
                                                              'what the program takes')):
        p = without_manager([exe] + args)
        res.expect("%s: one line, exit code 2" % label, (p.stdout, p.returncode), (line + "\n", 2))

    # A server started with a service name runs in the foreground: SIGHUP
    # and SIGTERM stop it, SIGUSR1 and SIGUSR2 do not.
    port = free_port()
    write_ini(bindir, "web", www, port)
    for stop_signal in (signal.SIGHUP, signal.SIGTERM):
        out = open(os.path.join(base, "fg.out"), "w+")
        inner = NO_MANAGER
        proc = subprocess.Popen(["unshare", "--mount", "sh", "-c", inner, "sh", exe, "-d:web::"],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        name = "foreground -d:web:: until %s" % signal.Signals(stop_signal).name
        res.check(name + ": serves", wait_for(lambda: http_get(port)[0] == 200, 15), http_get(port))
        proc.send_signal(signal.SIGUSR1)
        proc.send_signal(signal.SIGUSR2)
        time.sleep(0.3)
        res.expect(name + ": SIGUSR1/SIGUSR2 ignored", (proc.poll(), http_get(port)[0]), (None, 200))
        proc.send_signal(stop_signal)
        try:
            rc = proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            rc = "still running"
        res.expect(name + ": ends with 0", rc, 0)
        out.seek(0)
        text = out.read()
        out.close()
        res.check(name + ": console lines on its own output", ":: bind(0.0.0.0:%d)" % port in text, text)


# ---------------------------------------------------------------- systemd

def sandbox_missing():
    why = can_unshare()
    if why:
        return why
    for need in ("/lib/systemd/systemd", "/usr/bin/dbus-daemon", "/usr/bin/nsenter", "/usr/bin/setpriv"):
        if not os.path.exists(need):
            return need + " is missing"
    for folder in ("/etc/systemd/system", "/var/log"):
        if not os.path.isdir(folder):
            return folder + " is missing"
    return None


def die_with_parent():
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Sandbox:
    """systemd as PID 1 of new namespaces; stopped by SIGKILL to that PID."""

    def __init__(self, state):
        self.state = state
        self.log = open(os.path.join(state, "systemd.out"), "w")
        # Should this test be killed, unshare dies with it and takes the
        # namespace's PID 1, and so every process of the sandbox, along.
        self.proc = subprocess.Popen(
            ["unshare", "--kill-child", "--pid", "--fork", "--mount", "--uts", "--ipc", "--mount-proc",
             os.path.join(HERE, "systemd_sandbox.sh"), state],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        self.pid = None

    def find_pid(self):
        """The namespace's PID 1, as the host sees it: unshare's child."""
        children = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True).stdout.split()
        return int(children[0]) if children else None

    def start(self):
        self.pid = wait_for(self.find_pid, 10)
        if not self.pid:
            return "the sandbox did not start"
        ready = wait_for(lambda: self.run(["systemctl", "is-system-running"]).stdout.strip()
                         in ("running", "degraded"), 30, 0.2)
        if not ready:
            return "the sandbox's manager did not come up: " + self.run(
                ["systemctl", "is-system-running"]).stdout.strip()
        return None

    def enter(self):
        return ["nsenter", "-t", str(self.pid), "-m", "-p", "-u"]

    def run(self, args, nobody=False, **kw):
        prefix = NOBODY if nobody else []
        kw.setdefault("timeout", 60)
        return subprocess.run(self.enter() + prefix + args, capture_output=True, text=True, **kw)

    def show(self, unit, prop):
        return self.run(["systemctl", "show", "-p", prop, "--value", unit]).stdout.strip()

    def read(self, path):
        p = self.run(["cat", path])
        return p.stdout if p.returncode == 0 else None

    def stop(self):
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


class Service:
    """One service name with its .ini beside the shared program."""

    def __init__(self, box, exe, bindir, www, name, port=None, extra=""):
        self.box, self.exe, self.bindir, self.www, self.name = box, exe, bindir, www, name
        self.unit = name + ".service"
        self.port = port or free_port()
        write_ini(bindir, name, www, self.port, extra)

    def cmd(self, letters, nobody=False):
        return self.box.run([self.exe, "-d:%s:%s" % (self.name, letters)], nobody).stdout

    def active(self):
        return self.box.show(self.unit, "ActiveState")

    def wait_state(self, state, timeout=20):
        return wait_for(lambda: self.active() == state, timeout)

    def main_pid(self):
        return self.box.show(self.unit, "MainPID")

    def log(self):
        return self.box.read("/var/log/%s.log" % self.name) or ""

    def serves(self, path="/"):
        return http_get(self.port, path)[0] == 200


def check_install(res, box, svc):
    out = svc.cmd("i")
    quoted = unit_quoted(svc.exe) + ' "-d:%s"' % svc.name
    res.lines("-d:web:i prints installed, rights, command line and start", out, [
        STAMP + re.escape(":: web service installed"),
        STAMP + re.escape(":: root requires Read+Execute ACL rights on:"),
        re.escape(quoted),
        STAMP + re.escape(":: web service start [OK]")])
    unit = box.read("/etc/systemd/system/web.service") or ""
    res.check("unit file: notify type, quoted command line, reload, values", all(
        line in unit.splitlines() for line in (
            "Type=notify", "NotifyAccess=main", "ExecStart=" + quoted,
            "ExecReload=/bin/kill -HUP $MAINPID", "WantedBy=multi-user.target",
            "[X-Quillmere]", "Type=0x10", "_console_pid=0", "_console_sid=0")), unit)
    res.check("unit file: requires its socket, stop timeout of the grace", all(
        line in unit.splitlines() for line in ("Requires=web.socket", "After=web.socket", "TimeoutStopSec=35")), unit)
    socket_unit = box.read("/etc/systemd/system/web.socket") or ""
    res.check("socket unit: the .ini's port on one dual-stack socket, the server's queue", all(
        line in socket_unit.splitlines() for line in (
            "[Socket]", "ListenStream=%d" % svc.port, "BindIPv6Only=both", "Backlog=16384",
            "WantedBy=sockets.target")), socket_unit)
    for path in ("/etc/systemd/system/web.service", "/etc/systemd/system/web.socket"):
        mode = box.run(["stat", "-c", "%a", path]).stdout.strip()
        res.expect("unit file mode of " + os.path.basename(path), mode, "644")
    res.expect("unit enabled", box.show("web.service", "UnitFileState"), "enabled")
    res.expect("socket unit enabled", box.show("web.socket", "UnitFileState"), "enabled")
    res.check("active once started", svc.wait_state("active"), svc.active())
    res.check("answers HTTP once ready", wait_for(svc.serves, 10), http_get(svc.port))
    res.expect("status text", box.show("web.service", "StatusText"), "[RUNNING]")
    res.expect("socket unit listening", box.show("web.socket", "ActiveState"), "active")
    res.check("log: started", re.search(STAMP + re.escape("[STARTED] web"), svc.log()), svc.log())
    res.check("log: the socket came from the service manager",
              re.search(re.escape(":: bind(0.0.0.0:%d)  " % svc.port) + r"\((IPv4 and IPv6|IPv4 only)\)  " +
                        re.escape("from the service manager  HTTP"), svc.log()), svc.log())
    out = svc.cmd("i")
    res.lines("second install: already exists, start anyway", out, [
        STAMP + re.escape("!! web service already exists."), STAMP + re.escape(":: web service start [OK]")])


def service_thread_status(box, pid):
    """{thread: status text} of every thread of the service, read inside the sandbox."""
    script = 'for f in /proc/%s/task/*/status; do echo "== $f"; cat "$f"; done' % pid
    texts = {}
    for part in box.run(["sh", "-c", script]).stdout.split("== ")[1:]:
        name, _, text = part.partition("\n")
        texts[name.split("/")[4] if name.count("/") >= 4 else name] = text
    return texts


def check_bound_threads(res, box, svc):
    """A service has one thread more than a console process: the dispatcher,
    which started before the lowering and runs until the stop. It and every
    other thread are bound."""
    pid = svc.main_pid()
    bounds = thread_bounds(service_thread_status(box, pid))
    for thread in sanitizer_threads(bounds, box.read("/proc/%s/maps" % pid) or "", pid):
        del bounds[thread]
    unbound = unbound_threads(bounds)
    names = [b["Name"] for b in bounds.values()]
    res.check("every thread of the service bound, the dispatcher's too", "qm-service" in names and not unbound,
              "threads %r, unbound: %r" % (sorted(set((n, names.count(n)) for n in names)),
                                           sorted(unbound.items())[:6]))


def check_pause_continue(res, box, svc):
    res.lines("-dP prints paused", svc.cmd("P"), [STAMP + re.escape(":: web service [PAUSED]")])
    status, why = http_get(svc.port)
    res.check("paused: connection closed unserved", status is None, "got %r" % status)
    res.check("log: {paused}", re.search(STAMP + re.escape("{paused}"), svc.log()), svc.log())
    res.lines("-dC prints running", svc.cmd("C"), [STAMP + re.escape(":: web service [RUNNING]")])
    res.check("continued: served again", svc.serves(), http_get(svc.port))
    res.check("log: {resumed}", re.search(STAMP + re.escape("{resumed}"), svc.log()), svc.log())


def check_reload(res, box, svc):
    pid = svc.main_pid()
    res.expect("no listing before the reload", http_get(svc.port, "/folder/")[0], 404)
    write_ini(svc.bindir, svc.name, svc.www, svc.port, "list_directories=1\nmin_gz=on\n")
    before = len(svc.log())
    res.lines("-dc prints running", svc.cmd("c"), [STAMP + re.escape(":: web service [RUNNING]")])
    res.check("reloaded: listings on", wait_for(lambda: svc.serves("/folder/"), 10),
              http_get(svc.port, "/folder/"))
    warning = '!! line 4: min_gz "on" is read as off: the reader knows 1, yes, true, + and 0, no, false, -'
    res.check("reload: the log names the line the reader takes otherwise",
              wait_for(lambda: warning in svc.log()[before:].splitlines(), 10), svc.log()[before:])
    res.expect("reloaded in the same process", svc.main_pid(), pid)
    res.check("reload done: active again", svc.wait_state("active"), svc.active())


def check_access_log(res, box, svc):
    """A service logs its requests to /var/log/NAME.access.log unless told
    otherwise. Renamed as logrotate does, then reloaded, it is opened
    again, by a server that can no longer open a file for writing itself
    (its opener does), and the next lines go to the new file."""
    path = "/var/log/%s.access.log" % svc.name

    def logged(where, what):
        return '"GET /?%s HTTP/1.1" ' % what in (box.read(where) or "")

    res.check("access log: named at start", ":: access log " + path in svc.log().splitlines(), svc.log())
    http_get(svc.port, "/?before-rotation")
    res.check("access log: a line for the request", wait_for(lambda: logged(path, "before-rotation"), 10),
              box.read(path))
    res.expect("access log: mode 0640", box.run(["stat", "-c", "%a", path]).stdout.strip(), "640")
    res.expect("access log: renamed", box.run(["mv", path, path + ".1"]).returncode, 0)
    res.lines("access log: -dc prints running", svc.cmd("c"), [STAMP + re.escape(":: web service [RUNNING]")])
    res.check("access log: a new file after the reload",
              wait_for(lambda: box.run(["test", "-e", path]).returncode == 0, 10), box.run(["ls", "/var/log"]).stdout)
    http_get(svc.port, "/?after-rotation")
    res.check("access log: the next line in the new file", wait_for(lambda: logged(path, "after-rotation"), 10),
              box.read(path))
    res.check("access log: the rotated file keeps its own lines",
              logged(path + ".1", "before-rotation") and not logged(path + ".1", "after-rotation"), box.read(path + ".1"))


def served_lines(text):
    """The lines that name what is served, and their "!!" lines."""
    return [line for line in text.splitlines() if re.match(r"(::|!!) (root|virtual) ", line)]


def check_served_lines(res, box, svc):
    """At start and after every reload the log names the root and each
    virtual directory, with a "!!" line for each that nobody, who serves
    the files, cannot read."""
    root = ":: root " + svc.www
    res.check("log: the root named at start", root in svc.log().splitlines(), svc.log())
    gone = os.path.join(os.path.dirname(svc.www), "gone")
    folder = "virtual /folder -> %s/folder" % svc.www
    denied = "is not a readable folder for nobody: Permission denied"
    # (what, mode of the root, the vdir block, the lines the reload prints)
    cases = [("root of mode 700, a vdir below it, a missing one", 0o700, "\tfolder|folder\n\tgone|%s\n" % gone,
              [root, "!! root %s %s" % (svc.www, denied), ":: " + folder, "!! %s %s" % (folder, denied),
               ":: virtual /gone -> " + gone,
               "!! virtual /gone -> %s is not a readable folder for nobody: No such file or directory" % gone]),
             ("readable again, no vdirs", 0o755, "", [root])]
    for name, mode, block, want in cases:
        os.chmod(svc.www, mode)
        write_ini(svc.bindir, svc.name, svc.www, svc.port, "list_directories=1\nvdir=\n{\n%s}\n" % block)
        before = len(svc.log())
        svc.cmd("c")

        def printed():
            lines = served_lines(svc.log()[before:])
            return lines if len(lines) >= len(want) else None

        res.expect("reload, %s: the lines" % name, wait_for(printed, 10), want)
    res.check("readable again: serves", wait_for(svc.serves, 10), http_get(svc.port))


def check_stop_start(res, box, svc):
    # The state after the stop control: its queued job reads as STOP
    # PENDING, unless the idle server has already ended by the query.
    res.lines("-dq prints stop pending", svc.cmd("q"), [STAMP + r":: web service \[(STOP PENDING|STOPPED)\]"])
    res.check("stopped: inactive", svc.wait_state("inactive"), svc.active())
    res.check("stopped: the socket unit too, the port closed",
              wait_for(lambda: box.show("web.socket", "ActiveState") == "inactive", 10) and
              http_get(svc.port, timeout=2)[0] is None, box.show("web.socket", "ActiveState"))
    log = svc.log()
    res.lines("log: stopped with the separator", log, [
        STAMP + re.escape("[STARTED] web"), STAMP + re.escape("[STOPPED] web"), re.escape(SEPARATOR)])
    res.lines("-ds prints OK", svc.cmd("s"), [STAMP + re.escape(":: web service start [OK]")])
    res.check("started again", svc.wait_state("active") and wait_for(svc.serves, 10), svc.active())
    later = svc.log()
    res.check("log: the second run appends", later.startswith(log) and later.count("[STARTED] web") == 2, later)
    pid = svc.main_pid()
    out = svc.cmd("r")
    res.lines("-dr prints the stop and the start", out, [
        STAMP + re.escape(":: web service ") + r"\[[A-Z ]+\]", STAMP + re.escape(":: web service start [OK]")])
    res.check("restarted: a new process", wait_for(lambda: svc.active() == "active" and svc.main_pid() not in
                                                  (pid, "0"), 20),
              (pid, svc.main_pid(), svc.active(), box.show(svc.unit, "SubState"), svc.log()[-1200:]))
    res.check("restarted: serves", wait_for(svc.serves, 10), http_get(svc.port))


def check_unprivileged(res, box, svc):
    for letters, codes in (("q", [1]), ("s", [0]), ("P", [2]), ("C", [3]), ("c", [6]), ("r", [1, 0])):
        out = svc.cmd(letters, nobody=True)
        res.lines("nobody -d:web:%s: access denied" % letters, out, [
            STAMP + re.escape("!! service command [%d]: failed to open web! [5]" % c) for c in codes])
    res.lines("nobody -d:web:i: access denied", svc.cmd("i", nobody=True),
              connect_lines("web", "service installation failed", 5))
    res.lines("nobody -d:web:u: access denied", svc.cmd("u", nobody=True), [
        STAMP + re.escape("!! service command [1]: failed to open web! [5]"),
        STAMP + re.escape("!! service remove: failed to open service web! [5]")])
    res.check("nobody changed nothing", svc.active() == "active" and svc.serves(), svc.active())


def check_foreground(res, box, svc):
    """A console start of the installed service, while the service is stopped."""
    svc.cmd("q")
    svc.wait_state("inactive")
    # With a terminal: a console process; Q stops it.
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("nsenter", box.enter() + [svc.exe, "-d:web::"])
    text = b""
    served = wait_for(svc.serves, 15)
    res.check("foreground on a terminal: serves", served, http_get(svc.port))
    res.expect("foreground on a terminal: the unit stays inactive", svc.active(), "inactive")
    os.write(fd, b"q")
    end = time.time() + 10
    ended = None
    while time.time() < end and ended is None:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                text += os.read(fd, 65536)
            except OSError:
                pass
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            ended = os.waitstatus_to_exitcode(status)
    if ended is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    os.close(fd)
    res.expect("foreground on a terminal: Q stops it with 0", ended, 0)
    res.check("foreground on a terminal: its lines on the terminal",
              b":: bind(0.0.0.0:%d)" % svc.port in text, text[-400:])
    # Without a terminal: taken for the service, its output goes to the log,
    # the manager does not take it, and it runs in the foreground.
    before = svc.log()
    proc = subprocess.Popen(box.enter() + [svc.exe, "-d:web::"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    res.check("foreground without a terminal: serves", wait_for(svc.serves, 15), http_get(svc.port))
    res.expect("foreground without a terminal: the unit stays inactive", svc.active(), "inactive")
    # nsenter forwards no signal: stop the server itself.
    server_pid = wait_for(lambda: [p for p in box.run(["pgrep", "-x", "quillmere"]).stdout.split()
                                   if "-d:web::" in (box.read("/proc/%s/cmdline" % p) or "")], 5)
    if server_pid:
        box.run(["kill", "-TERM", server_pid[0]])
    try:
        rc = proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = "still running"
    res.expect("foreground without a terminal: SIGTERM stops it with 0", rc, 0)
    after = svc.log()
    added = after[len(before):]
    res.check("foreground without a terminal: its lines in the log, no [STARTED]",
              after.startswith(before) and "stopping..." in added and "[STARTED]" not in added, added)
    svc.cmd("s")
    svc.wait_state("active")


def check_remove(res, box, svc):
    res.check("running before remove", svc.wait_state("active"), svc.active())
    out = svc.cmd("u")
    # The stop takes time, so a running service usually needs a second
    # remove; but the stop can end before the status query (the server
    # stops in milliseconds when idle), and the first remove then deletes
    # it at once, its stop line saying either state.
    if "was removed successfully!" in out:
        res.lines("-du on a running service that stopped at once: stop line, removed", out, [
            STAMP + r":: web service \[(STOP PENDING|STOPPED)\]",
            STAMP + re.escape(":: web service was removed successfully!")])
    else:
        res.lines("-du on a running service: stop line, still running", out, [
            STAMP + re.escape(":: web service [STOP PENDING]"),
            STAMP + re.escape("!! web is still running. Stop the service and try again!")])
        res.check("log kept while the service exists", svc.log() != "", "no log")
        svc.wait_state("inactive")
        out = svc.cmd("u")
        res.lines("second -du removes it", out, [
            STAMP + re.escape(":: web service [STOPPED]"),
            STAMP + re.escape(":: web service was removed successfully!")])
    res.expect("unit file gone", box.read("/etc/systemd/system/web.service"), None)
    res.expect("socket unit file gone", box.read("/etc/systemd/system/web.socket"), None)
    res.expect("enablement gone",
               box.run(["ls", "/etc/systemd/system/multi-user.target.wants/web.service"]).returncode != 0, True)
    res.expect("socket enablement gone",
               box.run(["ls", "/etc/systemd/system/sockets.target.wants/web.socket"]).returncode != 0, True)
    res.expect("manager forgot the socket unit", box.show("web.socket", "LoadState"), "not-found")
    res.expect("log gone", box.read("/var/log/web.log"), None)
    res.expect("manager forgot it", box.show("web.service", "LoadState"), "not-found")
    out = svc.cmd("u")
    res.lines("third -du: not found", out, [
        STAMP + re.escape("!! service command [1]: failed to open web! [1060]"),
        STAMP + re.escape("!! web service was not found on the system! service remove [1060]")])


def check_port_taken(res, box, exe, bindir, www):
    """A service whose port another socket holds does not look started: the
    manager binds the service's socket, so it is the socket unit that fails,
    with the reason in the journal, and the service is never started. (A
    server that binds its own socket ends with exit code 1 and says why:
    the command-line group shows that.)"""
    taken = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    taken.bind(("::", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    svc = Service(box, exe, bindir, www, "web-p", port)
    sock_unit = "web-p.socket"
    try:
        svc.cmd("i")
        res.check("port taken: the socket unit fails",
                  wait_for(lambda: box.show(sock_unit, "ActiveState") == "failed", 20),
                  box.show(sock_unit, "ActiveState"))
        res.check("port taken: the service is not running", svc.active() != "active", svc.active())
        res.expect("port taken: the manager says the socket could not be made",
                   box.show(sock_unit, "Result"), "resources")
    finally:
        taken.close()
        svc.cmd("u")


def check_interactive(res, box, exe, bindir, www):
    svc = Service(box, exe, bindir, www, "web-i")
    out = svc.cmd("Ii")
    res.lines("-dIi: installed interactive, then already exists", out, [
        STAMP + re.escape(":: web-i service installed [INTERACTIVE]"),
        STAMP + re.escape(":: web-i service start [OK]"),
        STAMP + re.escape("!! web-i service already exists."),
        STAMP + re.escape(":: web-i service start [OK]")])
    unit = box.read("/etc/systemd/system/web-i.service") or ""
    res.check("interactive unit: Type=0x110", "Type=0x110" in unit.splitlines(), unit)
    console = os.path.join(box.state, "console")
    res.check("interactive service: serves", svc.wait_state("active") and wait_for(svc.serves, 10), svc.active())
    shown = wait_for(lambda: "[STARTED] web-i" in open(console).read(), 10)
    res.check("interactive service: its lines on the system console", shown, open(console).read()[-400:])
    res.expect("interactive service: no log file", box.read("/var/log/web-i.log"), None)
    svc.cmd("q")
    svc.wait_state("inactive")
    svc.cmd("u")


def check_suffixed_name(res, box, exe, bindir, www):
    svc = Service(box, exe, bindir, www, "marvent.quillmere.8080")
    out = box.run([exe, "-d:+.8080:i"]).stdout
    res.lines("-d:+.8080:i installs the suffixed name", out, [
        STAMP + re.escape(":: marvent.quillmere.8080 service installed"),
        re.escape(unit_quoted(exe) + ' "-d:marvent.quillmere.8080"')])
    res.check("suffixed service serves from its own .ini", svc.wait_state("active") and wait_for(svc.serves, 10),
              svc.active())
    box.run([exe, "-d:+.8080:q"])
    svc.wait_state("inactive")
    out = box.run([exe, "-d:+.8080:u"]).stdout
    res.check("suffixed service removed", "marvent.quillmere.8080 service was removed successfully!" in out, out)


def check_log_refused(res, box, exe, bindir, www):
    """A log folder that refuses the file: the service's own console instead."""
    svc = Service(box, exe, bindir, www, "web-ro")
    box.run(["mount", "-o", "remount,ro", "/var/log"])
    try:
        svc.cmd("i")
        console = os.path.join(box.state, "console")
        shown = wait_for(lambda: "[STARTED] web-ro" in open(console).read(), 10)
        res.check("log folder refused: lines on the system console", shown, open(console).read()[-400:])
        res.check("log folder refused: serves", wait_for(svc.serves, 10), http_get(svc.port))
    finally:
        box.run(["mount", "-o", "remount,rw", "/var/log"])
    svc.cmd("q")
    svc.wait_state("inactive")
    svc.cmd("u")


def check_attached(res, box, exe, bindir, www):
    """_console_pid names a process whose terminal shows the service's lines."""
    svc = Service(box, exe, bindir, www, "web-a")
    master, slave = pty.openpty()
    holder = subprocess.Popen(box.enter() + ["sh", "-c", "echo PID=$$; exec sleep 120"],
                              stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    shown = b""

    def read_terminal(seconds, until=None):
        nonlocal shown
        end = time.time() + seconds
        while time.time() < end and not (until and until in shown):
            r, _, _ = select.select([master], [], [], 0.2)
            if r:
                try:
                    shown += os.read(master, 65536)
                except OSError:
                    return

    try:
        read_terminal(10, b"PID=")
        m = re.search(rb"PID=(\d+)", shown)
        holder_pid = m.group(1).decode() if m else "0"
        svc.cmd("i")
        svc.wait_state("active")
        svc.cmd("q")
        svc.wait_state("inactive")
        path = "/etc/systemd/system/web-a.service"
        unit = (box.read(path) or "").replace("_console_pid=0", "_console_pid=" + holder_pid)
        box.run(["sh", "-c", "cat > " + path], input=unit)
        shown = b""
        log_before = svc.log()
        svc.cmd("s")
        read_terminal(15, b"waiting for client connection")
        res.check("attached: two line breaks, then ++ in white on green",
                  shown.startswith(b"\r\n\r\n\x1b[97;42m++ marvent.quillmere\x1b[0m\r\n"), shown[:200])
        res.check("attached: the service's lines follow", b":: bind(0.0.0.0:%d)" % svc.port in shown, shown)
        svc.cmd("q")
        svc.wait_state("inactive")
        read_terminal(5, b"-- marvent")
        # How the process ended, for the report: a line missing at the end
        # is told apart from a process that never reached its teardown.
        how_ended = " ".join(p + "=" + box.show("web-a.service", p)
                         for p in ("ActiveState", "Result", "ExecMainCode", "ExecMainStatus"))
        res.check("attached: -- in white on red at the end", b"\x1b[97;41m-- marvent.quillmere\x1b[0m" in shown,
                  repr(shown[-200:]) + " " + how_ended)
        res.check("attached: no [STARTED] or [STOPPED], nothing in the log",
                  b"[STARTED]" not in shown and b"[STOPPED]" not in shown and svc.log() == log_before, shown)
    finally:
        holder.kill()
        holder.wait()
        os.close(master)
    svc.cmd("u")


def group_systemd(res, binary, base):
    why = sandbox_missing()
    if why:
        print("skipped: " + why)
        return
    canary = tempfile.NamedTemporaryFile(prefix="qm-canary-", dir="/tmp", delete=False)
    canary.close()
    state = os.path.join(base, "sandbox")
    os.makedirs(state)
    box = Sandbox(state)
    try:
        why = box.start()
        if why:
            res.check("sandbox", False, why + "\n" + open(os.path.join(state, "systemd.out")).read()[-2000:])
            return
        exe, bindir, www = make_site(os.path.join(base, "site"), binary)
        svc = Service(box, exe, bindir, www, "web")
        for step in (check_install, check_bound_threads, check_pause_continue, check_reload, check_access_log,
                     check_served_lines, check_stop_start,
                     check_unprivileged, check_foreground, check_remove):
            step(res, box, svc)
            if not os.path.exists(canary.name):
                res.check("the machine's /tmp is untouched", False, "the canary %s is gone" % canary.name)
                return
        steps = [check_suffixed_name, check_attached, check_port_taken]
        if os.path.exists(os.path.join(state, "console-bound")):
            steps += [check_interactive, check_log_refused]
        else:
            print("skipped: the system console checks (no /dev/console to stand in for)")
        for step in steps:
            step(res, box, exe, bindir, www)
        res.check("the machine's /tmp is untouched", os.path.exists(canary.name), "the canary is gone")
    finally:
        box.stop()
        if os.path.exists(canary.name):
            os.unlink(canary.name)


# ---------------------------------------------------------------- restarts

CLIENTS = 20
ROUNDS = 10
BIG_SIZE = 200 << 20
BIG_RATE = 20 << 20  # bytes a second the slow downloader reads


def make_files(www):
    """Files of several sizes (sent whole or streamed), {name: bytes}."""
    files = {}
    rng = random.Random(7)
    os.makedirs(os.path.join(www, "files"), exist_ok=True)
    for size in (100, 4096, 65536, 300000, 1 << 20):
        name = "f%d.bin" % size
        files[name] = rng.randbytes(size)
        with open(os.path.join(www, "files", name), "wb") as f:
            f.write(files[name])
        os.chmod(os.path.join(www, "files", name), 0o644)
    return files


def make_big(www):
    """A 200 MiB file of 1 MiB blocks that differ; its SHA-256."""
    block = os.urandom(1 << 20)
    digest = hashlib.sha256()
    path = os.path.join(www, "big.bin")
    with open(path, "wb") as f:
        for i in range(BIG_SIZE >> 20):
            piece = i.to_bytes(8, "little") + block[8:]
            f.write(piece)
            digest.update(piece)
    os.chmod(path, 0o644)
    return digest.hexdigest()


class Fetcher(threading.Thread):
    """Fetches files in a loop on a kept-alive connection. As browsers and
    curl do, a request whose kept-alive connection the server closed before
    any byte of the answer is sent again on a new connection; any other
    failure counts."""

    def __init__(self, port, files, stop, seed):
        super().__init__(daemon=True)
        self.port, self.files, self.stop = port, files, stop
        self.rng = random.Random(seed)
        self.ok = self.retried = 0
        self.failures = []

    def fetch(self, conn, name):
        for attempt in (0, 1):
            reused = conn.sock is not None
            try:
                conn.request("GET", "/files/" + name)
                response = conn.getresponse()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as e:
                conn.close()
                if reused and attempt == 0:
                    self.retried += 1
                    continue
                return "no answer on a %s connection: %r" % ("kept-alive" if reused else "new", e)
            except OSError as e:
                conn.close()
                return "no answer: %r" % e
            try:
                body = response.read()
            except (OSError, http.client.HTTPException) as e:
                conn.close()
                return "answer cut: %r" % e
            if response.status != 200 or body != self.files[name]:
                return "status %d, %d bytes of %d" % (response.status, len(body), len(self.files[name]))
            return None
        return "unreachable"

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        names = sorted(self.files)
        while not self.stop.is_set():
            name = self.rng.choice(names)
            why = self.fetch(conn, name)
            if why is None:
                self.ok += 1
            else:
                self.failures.append("%s: %s" % (name, why))
                conn.close()
        conn.close()


class SlowDownload(threading.Thread):
    """GET of the big file, read at BIG_RATE through a small receive buffer,
    so that the server's stream waits parked for room."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.started = threading.Event()
        self.received = 0
        self.digest = hashlib.sha256()
        self.status = None
        self.error = None

    def run(self):
        try:
            so = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            so.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 << 10)
            so.settimeout(90)
            so.connect(("127.0.0.1", self.port))
            so.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = so.recv(65536)
                if not chunk:
                    raise ConnectionError("closed before the head ended")
                head += chunk
            head, _, rest = head.partition(b"\r\n\r\n")
            self.status = head.split(b"\r\n")[0].decode()
            self.started.set()
            began = time.time()
            self.take(rest)
            while self.received < BIG_SIZE:
                ahead = self.received - (time.time() - began) * BIG_RATE
                if ahead > 0:
                    time.sleep(ahead / BIG_RATE)
                chunk = so.recv(65536)
                if not chunk:
                    break
                self.take(chunk)
            so.close()
        except OSError as e:
            self.error = repr(e)
        self.started.set()

    def take(self, chunk):
        self.received += len(chunk)
        self.digest.update(chunk)


def restart_and_wait(res, svc, label):
    pid = svc.main_pid()
    out = svc.cmd("r")
    started = res.lines(label + ": -dr stops and starts", out, [
        STAMP + re.escape(":: web service ") + r"\[[A-Z ]+\]", STAMP + re.escape(":: web service start [OK]")])
    return started and wait_for(lambda: svc.active() == "active" and svc.main_pid() not in (pid, "0"), 60)


def check_lossless_restarts(res, box, svc, files):
    stop = threading.Event()
    fetchers = [Fetcher(svc.port, files, stop, seed) for seed in range(CLIENTS)]
    for f in fetchers:
        f.start()
    time.sleep(1)
    restarted = reloaded = 0
    for i in range(ROUNDS):
        # systemd refuses a sixth start within 10 s (StartLimitBurst): a
        # round takes longer than 2 s.
        if restart_and_wait(res, svc, "round %d" % (i + 1)):
            restarted += 1
        time.sleep(1.2)
        if re.search(re.escape(":: web service [RUNNING]"), svc.cmd("c")):
            reloaded += 1
        time.sleep(1.2)
    stop.set()
    for f in fetchers:
        f.join(60)
    ok = sum(f.ok for f in fetchers)
    failures = [why for f in fetchers for why in f.failures]
    retried = sum(f.retried for f in fetchers)
    print("   %d requests answered, %d sent again on a new connection, %d failed" % (ok, retried, len(failures)))
    res.expect("restarted %d times, reloaded %d times" % (ROUNDS, ROUNDS), (restarted, reloaded), (ROUNDS, ROUNDS))
    res.check("%d clients fetching meanwhile: every request answered, every body right" % CLIENTS,
              not failures and ok > ROUNDS * CLIENTS, "%d answered; failures: %r" % (ok, failures[:10]))
    log = svc.log()
    res.check("log: every stop drained, none cut", log.count(":: draining ") >= ROUNDS and
              " connections cut" in log and not re.search(r"[1-9]\d* connections cut", log), log[-3000:])


def check_download_across_restart(res, box, svc, digest):
    download = SlowDownload(svc.port)
    download.start()
    download.started.wait(20)
    time.sleep(1.5)
    old = svc.main_pid()
    before = len(svc.log())
    svc.cmd("r")
    draining = wait_for(lambda: svc.active() == "deactivating", 10)
    res.check("restart under a download: the old process drains", draining, svc.active())
    # A connection attempt now waits in the socket's queue: the old process
    # takes no more connections, and the new one answers it.
    status, body = http_get(svc.port, "/files/f100.bin", timeout=60)
    answered_by = svc.main_pid()
    res.expect("a connection made during the restart is answered, not refused", status, 200)
    res.check("... by the new process", answered_by not in (old, "0") and svc.active() == "active",
              (old, answered_by, svc.active()))
    download.join(60)
    res.expect("the download started before the restart: complete, its SHA-256 right",
               (download.status, download.received, download.digest.hexdigest(), download.error),
               ("HTTP/1.1 200 OK", BIG_SIZE, digest, None))
    added = svc.log()[before:]
    res.lines("log: the old process drained one connection, none cut", added, [
        re.escape(":: draining 1 connections... (stop again to cut them)"),
        r":: drained in \d+ ms: 0 connections cut", re.escape("stopping...")])


def check_no_grace_cuts(res, box, svc):
    write_ini(svc.bindir, svc.name, svc.www, svc.port, "stop_grace=0\n")
    svc.cmd("c")
    time.sleep(0.5)
    download = SlowDownload(svc.port)
    download.start()
    download.started.wait(20)
    time.sleep(1)
    before = len(svc.log())
    restart_and_wait(res, svc, "stop_grace=0")
    download.join(60)
    res.check("stop_grace=0: the download is cut", download.received < BIG_SIZE,
              "%d bytes" % download.received)
    res.check("stop_grace=0: no drain", "draining" not in svc.log()[before:], svc.log()[before:])
    res.check("stop_grace=0: served again", wait_for(lambda: svc.serves("/files/f100.bin"), 10), svc.active())
    write_ini(svc.bindir, svc.name, svc.www, svc.port)
    svc.cmd("c")


def check_port_of_the_socket(res, box, svc):
    mismatch = re.escape("!! port=%d in the .ini, but the socket from the service manager listens on port %d, "
                         "which stays: change ListenStream= in web.socket" % (svc.port + 1, svc.port))
    write_ini(svc.bindir, svc.name, svc.www, svc.port + 1)
    before = len(svc.log())
    svc.cmd("c")
    res.check("another port in the .ini: said at the reload",
              wait_for(lambda: re.search(mismatch, svc.log()[before:]), 10), svc.log()[before:])
    before = len(svc.log())
    restart_and_wait(res, svc, "another port")
    res.check("another port in the .ini: said at start, the socket's port served",
              wait_for(lambda: re.search(mismatch, svc.log()[before:]), 10) and svc.serves("/files/f100.bin"),
              svc.log()[before:])
    write_ini(svc.bindir, svc.name, svc.www, svc.port)
    svc.cmd("c")


def check_remove_and_install_again(res, box, svc):
    svc.cmd("q")
    svc.wait_state("inactive")
    out = svc.cmd("u")
    res.check("-du removes the service", "web service was removed successfully!" in out, out)
    res.expect("-du removes both unit files", (box.read("/etc/systemd/system/web.service"),
                                               box.read("/etc/systemd/system/web.socket")), (None, None))
    res.expect("the manager forgot both", (box.show("web.service", "LoadState"), box.show("web.socket", "LoadState")),
               ("not-found", "not-found"))
    out = svc.cmd("i")
    res.check("a second install after a remove", "web service installed" in out and svc.wait_state("active") and
              wait_for(lambda: svc.serves("/files/f100.bin"), 10), out)
    svc.cmd("q")
    svc.wait_state("inactive")
    out = svc.cmd("u")
    res.check("and its remove", "web service was removed successfully!" in out and
              box.read("/etc/systemd/system/web.socket") is None, out)


def group_restarts(res, binary, base):
    why = sandbox_missing()
    if why:
        print("skipped: " + why)
        return
    state = os.path.join(base, "sandbox")
    os.makedirs(state)
    exe, bindir, www = make_site(os.path.join(base, "site"), binary)
    files = make_files(www)
    digest = make_big(www)
    box = Sandbox(state)
    try:
        why = box.start()
        if why:
            res.check("sandbox", False, why + "\n" + open(os.path.join(state, "systemd.out")).read()[-2000:])
            return
        svc = Service(box, exe, bindir, www, "web")
        svc.cmd("i")
        if not res.check("installed and serving", svc.wait_state("active") and
                         wait_for(lambda: svc.serves("/files/f100.bin"), 10), svc.active()):
            return
        check_lossless_restarts(res, box, svc, files)
        check_download_across_restart(res, box, svc, digest)
        check_port_of_the_socket(res, box, svc)
        check_no_grace_cuts(res, box, svc)
        check_remove_and_install_again(res, box, svc)
    finally:
        box.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--group", required=True, choices=["fallback", "systemd", "restarts"])
    args = ap.parse_args()
    res = ServiceResults()
    base = tempfile.mkdtemp(prefix="qm-service-")
    try:
        {"fallback": group_fallback, "systemd": group_systemd, "restarts": group_restarts}[args.group](
            res, os.path.abspath(args.server), base)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("%d passed, %d failed" % (res.passed, res.failed))
    return 1 if res.failed else 0


if __name__ == "__main__":
    sys.exit(main())
