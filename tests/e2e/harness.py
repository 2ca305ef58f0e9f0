"""Shared helpers for the end-to-end tests: run the real pagelinks binary.

Every test talks only to servers on loopback. Every wait has a deadline.
"""
import os
import socket
import subprocess
import unittest

BIN = os.environ.get("PAGELINKS_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "pagelinks")
SOURCE_DIR = os.environ.get("PAGELINKS_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))

DEFAULT_TIMEOUT = 60


class Run:
    """The outcome of one run: exit status (negative: killed by that signal), stdout, stderr."""

    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def lines(self):
        return self.stdout.split(b"\n")

    def __repr__(self):
        return "Run(rc=%r, stdout=%r, stderr=%r)" % (self.returncode, self.stdout[:2000],
                                                     self.stderr[:2000])


def run_pagelinks(stdin_bytes, timeout=DEFAULT_TIMEOUT, argv_prefix=(), env=None):
    """Runs the binary with the given standard input (None: no standard input at all)."""
    cmd = list(argv_prefix) + [BIN]
    proc = subprocess.run(
        cmd,
        input=stdin_bytes if stdin_bytes is not None else None,
        stdin=subprocess.DEVNULL if stdin_bytes is None else None,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=timeout,
        env=env,
    )
    return Run(proc.returncode, proc.stdout, proc.stderr)


def error_line(run):
    """The last line of standard error: "Error: unhandled exception: ... [Kind]"."""
    text = run.stderr.rstrip(b"\n")
    return text.split(b"\n")[-1] if text else b""


def is_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


def require_root(test):
    """Skips a test that needs root (private mount namespaces), saying why."""
    return unittest.skipUnless(is_root(), "needs root: runs the binary in a private mount namespace")(test)


def free_port(host="127.0.0.1"):
    """A loopback port that nothing listens on right now."""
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
