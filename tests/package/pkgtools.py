"""Shared helpers of the manual page and package tests: the source tree, the e2e harness."""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import BIN, SOURCE_DIR  # noqa: E402  (the path above comes first)
from servers import ScriptedServer, response  # noqa: E402,F401

BUILD_DIR = os.environ.get("PAGELINKS_BUILD_DIR") or os.path.dirname(os.path.abspath(BIN))
# The page as written, and as the build made it, with the version filled in.
MAN_SOURCE = os.path.join(SOURCE_DIR, "doc", "pagelinks.1.in")
MAN_PAGE = os.path.join(BUILD_DIR, "pagelinks.1")
DEADLINE = 120  # seconds any tool may take


def tool(*args, **kwargs):
    """Runs a tool with a deadline; fails the test with its output when it fails."""
    proc = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=DEADLINE, **kwargs)
    if proc.returncode != 0:
        raise AssertionError("%r failed (%d):\n%s%s" % (args, proc.returncode,
                                                        proc.stdout.decode(errors="replace"),
                                                        proc.stderr.decode(errors="replace")))
    return proc


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(pagelinks VERSION ([0-9.]+)", f.read()).group(1)


def run_binary(binary, stdin_bytes, timeout=60):
    proc = subprocess.run([binary], input=stdin_bytes, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def serve_and_run(binary, replies, path=b"/", address=None):
    """Runs the binary on an address of a scripted loopback server; (status, out, err), with
    the server's port written as PORT, so that runs against two servers compare."""
    with ScriptedServer(replies) as server:
        url = address if address is not None else server.url(path)
        status, out, err = run_binary(binary, url + b"\n")
        server.stop()
    port = b":%d" % server.port
    return status, out.replace(port, b":PORT"), err.replace(port, b":PORT")
