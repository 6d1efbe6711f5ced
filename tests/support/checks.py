"""What the scripted tests share: the results of their checks, a free
loopback port, waiting for a condition, and reading how bound a server's
threads are."""

import os
import re
import socket
import time


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, why=""):
        if ok:
            self.passed += 1
            print("ok  " + name, flush=True)
        else:
            self.failed += 1
            print("FAIL %s: %s" % (name, why), flush=True)
        return ok

    def expect(self, name, got, want):
        return self.check(name, got == want, "got %r, want %r" % (got, want))


def free_port():
    """A port free on every address of both families, as the server binds
    it (one dual-stack socket); IPv4 alone where the system has no IPv6."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("0.0.0.0", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(predicate, timeout=15, step=0.1):
    """predicate's first true value within timeout seconds, else its last value."""
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


NO_CAPABILITIES = "0" * 16
STATUS_FIELDS = ("Name", "NoNewPrivs", "CapEff", "Uid")


def thread_bounds(status_files):
    """{thread: {field: value}} of the STATUS_FIELDS, from the texts of
    /proc/PID/task/*/status given as {thread: text}."""
    bounds = {}
    for thread, text in status_files.items():
        fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
        bounds[thread] = {name: " ".join(fields.get(name, "").split()) for name in STATUS_FIELDS}
    return bounds


def unbound_threads(bounds):
    """The threads of thread_bounds that keep a capability or may still gain
    rights through execve."""
    return {t: b for t, b in bounds.items() if b["NoNewPrivs"] != "1" or b["CapEff"] != NO_CAPABILITIES}


def sanitizer_threads(bounds, maps, pid):
    """The threads a sanitizer's runtime started for itself (the thread
    sanitizer's one, before main), which the server neither made nor binds:
    in a process that maps such a runtime (maps: the text of
    /proc/PID/maps), the threads other than the main one (pid) that bear
    none of the server's names (qm-...). None in any other process."""
    if not re.search(r"/lib[atl]san[^/]*\.so|/tsan\.", maps):
        return {}
    return {t: b for t, b in bounds.items() if t != str(pid) and not b["Name"].startswith("qm-")}


def process_thread_status(pid):
    """{thread: status text} of every thread of pid; a thread that ends
    while they are read is left out."""
    texts = {}
    folder = "/proc/%d/task" % pid
    try:
        threads = os.listdir(folder)
    except OSError:
        return texts
    for thread in threads:
        try:
            with open(os.path.join(folder, thread, "status")) as f:
                texts[thread] = f.read()
        except OSError:
            pass
    return texts


def process_maps(pid):
    try:
        with open("/proc/%d/maps" % pid) as f:
            return f.read()
    except OSError:
        return ""
