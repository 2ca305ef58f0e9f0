"""Running the real pagelinks binary in the end-to-end tests: whole runs, runs started by
hand (signals), runs whose output is hashed as it streams, runs with standard descriptors
closed, and runs under valgrind's memcheck.

Every test talks only to servers on loopback. Every wait has the one deadline below.
"""
import contextlib
import functools
import hashlib
import json
import os
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

BIN = os.environ.get("PAGELINKS_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "pagelinks")
SOURCE_DIR = os.environ.get("PAGELINKS_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))


@functools.lru_cache(maxsize=None)
def sizes():
    """The program's size policies by name, as the build wrote them from their headers
    (src/base/sizes.h, src/driver/pagesizes.h) into sizes.json beside the program."""
    with open(os.path.join(os.path.dirname(BIN), "sizes.json")) as f:
        return json.load(f)

# Seconds any single wait may take: a run, a server's accept or read, a process start or
# stop. The slowest wait that passes (a big page in the sanitizer build, a run under
# memcheck) takes far less; the bound is there so that a fault fails instead of hanging.
DEADLINE = 240

# nginx, mount and ldconfig live in the sbin directories, which a CI shell may not search.
for _sbin in ("/usr/sbin", "/sbin"):
    if _sbin not in os.environ.get("PATH", "").split(":"):
        os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":" + _sbin


class Run:
    """The outcome of one run: exit status (negative: killed by that signal), stdout, stderr."""

    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def lines(self):
        return self.stdout.split(b"\n")

    def page(self):
        """Standard output after the prompt and the address echo."""
        return self.stdout.split(b"\n", 2)[2]

    def __repr__(self):
        return "Run(rc=%r, stdout=%r, stderr=%r)" % (self.returncode, self.stdout[:2000],
                                                     self.stderr[:2000])


def command(argv_prefix=(), closed=None):
    """The command line of one run. closed: shell redirections such as ">&- 2>&-" that a
    shell applies before it becomes the binary, to start it with those descriptors shut."""
    if closed is not None:
        argv_prefix = list(argv_prefix) + ["sh", "-c", 'exec "$0" ' + closed]
    # BIN is looked up at each call, so that a memcheck wrapper put in its place counts.
    return list(argv_prefix) + [BIN]


def run_pagelinks(stdin_bytes, timeout=DEADLINE, argv_prefix=(), env=None, closed=None):
    """Runs the binary with the given standard input (None: no standard input at all)."""
    proc = subprocess.run(
        command(argv_prefix, closed),
        input=stdin_bytes,
        stdin=subprocess.DEVNULL if stdin_bytes is None and closed is None else None,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=timeout,
        env=env,
    )
    return Run(proc.returncode, proc.stdout, proc.stderr)


def run_with_peak(stdin_bytes, preexec_fn=None):
    """Runs the binary as run_pagelinks does; returns the run and its peak resident set in
    bytes: the kernel's VmHWM for it, read every few milliseconds while it runs (the last
    few milliseconds before it exits may go unseen). Not wait4's figure: that counts what
    the forked child held before its exec, this test process's own memory.
    preexec_fn: run in the child before the binary starts, to set a limit."""
    name = os.path.basename(BIN)[:15].encode()  # as the kernel shows it
    proc = subprocess.Popen(command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=preexec_fn)
    peak = [0]
    done = threading.Event()

    def watch():
        while not done.wait(0.005):
            try:
                with open("/proc/%d/status" % proc.pid, "rb") as f:
                    fields = dict(line.split(b":", 1) for line in f.read().splitlines())
            except (OSError, ValueError):
                continue
            # Before its exec the child is still this process's copy.
            if fields.get(b"Name", b"").strip() == name and b"VmHWM" in fields:
                peak[0] = max(peak[0], int(fields[b"VmHWM"].split()[0]) * 1024)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        out, err = proc.communicate(stdin_bytes, timeout=DEADLINE)
    finally:
        done.set()
        watcher.join(DEADLINE)
        if proc.poll() is None:
            proc.kill()
            proc.wait(DEADLINE)
    return Run(proc.returncode, out, err), peak[0]


@contextlib.contextmanager
def started(argv_prefix=(), closed=None, preexec_fn=None):
    """The binary as a running process with pipes on all three standard descriptors, for
    a test that talks to it or signals it; killed on the way out if it still runs.
    preexec_fn runs in the child before the binary starts (a resource limit)."""
    proc = subprocess.Popen(command(argv_prefix, closed), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=preexec_fn)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(DEADLINE)
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            pipe.close()


def interrupted_at_prompt():
    """A run sent SIGINT while it waits for the address: the prompt is read first, and a
    moment more lets the program get into its read."""
    with started() as proc:
        prompt = proc.stdout.readline()
        if prompt == b"URL:\n":
            time.sleep(0.2)
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=DEADLINE)
    return Run(proc.returncode, prompt + out, err)


class StreamedRun:
    """Runs the binary with the given input and hashes standard output as it arrives:
    size and SHA-256 of everything after the prompt and the address echo, and its first
    and last 64 bytes. Nothing is held whole, so outputs of hundreds of megabytes pass.
    argv_prefix and preexec_fn are those of started()."""

    def __init__(self, stdin_bytes, argv_prefix=(), preexec_fn=None):
        err = []
        with started(argv_prefix, preexec_fn=preexec_fn) as proc:
            reader = threading.Thread(target=lambda: err.append(proc.stderr.read()),
                                      daemon=True)
            reader.start()
            proc.stdin.write(stdin_bytes)
            proc.stdin.close()
            self.head = proc.stdout.readline() + proc.stdout.readline()
            digest = hashlib.sha256()
            self.size = 0
            self.first = self.last = b""
            while True:
                block = proc.stdout.read(1 << 20)
                if not block:
                    break
                if len(self.first) < 64:
                    self.first = (self.first + block[:64])[:64]
                self.last = (self.last + block[-64:])[-64:]
                self.size += len(block)
                digest.update(block)
            self.sha256 = digest.hexdigest()
            self.returncode = proc.wait(timeout=DEADLINE)
            reader.join(DEADLINE)
        self.stderr = err[0] if err else b""


class Memcheck:
    """Puts a wrapper in the binary's place that starts it under valgrind's memcheck, with
    memcheck's own report in a file, so that standard error stays the program's. Every
    launcher above then runs the binary that way until restore()."""

    ERROR_STATUS = 99  # what a run with a memcheck finding exits with

    def __init__(self, valgrind, directory):
        global BIN
        self.log = os.path.join(directory, "memcheck.log")
        wrapper = os.path.join(directory, "pagelinks")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec %s --quiet --error-exitcode=%d --leak-check=full '
                    '--errors-for-leak-kinds=definite --show-leak-kinds=definite '
                    '--log-file=%s %s "$@"\n' % (valgrind, self.ERROR_STATUS, self.log,
                                                 os.path.abspath(BIN)))
        os.chmod(wrapper, stat.S_IRWXU)
        self.real_bin = BIN
        BIN = wrapper

    def restore(self):
        global BIN
        BIN = self.real_bin

    def report(self):
        with open(self.log, "rb") as f:
            return f.read()


def sanitized_build():
    """A build under AddressSanitizer or ThreadSanitizer: slower, and with a shadow
    memory that no address-space limit leaves room for."""
    with open(BIN, "rb") as f:
        data = f.read()
    return b"AddressSanitizer" in data or b"ThreadSanitizer" in data


def error_line(run):
    """The last line of standard error: "Error: unhandled exception: ... [Kind]"."""
    text = run.stderr.rstrip(b"\n")
    return text.split(b"\n")[-1] if text else b""


def is_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


def require_root(test):
    """Skips a test that needs root (private mount namespaces), saying why."""
    return unittest.skipUnless(is_root(), "needs root: runs the binary in a private mount namespace")(test)


@contextlib.contextmanager
def refusing_port(host="127.0.0.1"):
    """A loopback port that refuses connections: bound by a socket that never listens,
    and held for the whole block, so that no other process can start listening there."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        yield s.getsockname()[1]


def free_port(host="127.0.0.1"):
    """A loopback port that nothing listens on right now, for a server in another process
    that binds it itself; that server must try again with another port when the port is
    taken in between (EADDRINUSE)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False
