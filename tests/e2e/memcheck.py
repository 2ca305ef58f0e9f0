"""A few representative runs of the real binary under valgrind's memcheck: any memory error
or a block that is definitely lost fails the run.

Only for the normal build: a sanitizer build cannot run under valgrind. A machine without
valgrind fails here, saying so, rather than skipping (tools/deps.sh installs it).
"""
import os
import shutil
import stat
import tempfile
import unittest

import harness
from harness import error_line, free_port, run_pagelinks
from rawhttp import RawHttpServer, Reply, response
from tlsworld import TlsServer, TlsWorld, http_response, require_tls_world

VALGRIND = shutil.which("valgrind")
ERROR_STATUS = 99  # what a run with a memcheck finding exits with
TIMEOUT = 180  # memcheck is some 20-50 times slower than a plain run

PAGE = b'<html><body><a href="/docs/guide.html">Guide</a><a name="top">x</a></body></html>'
PAGE_LINES = [b"<html>", b"  <body>", b'    <a href="/docs/guide.html">Guide</a>',
              b'    <a name="top">x</a>', b"  </body>", b"</html>", b"striping",
              b"found a link!/docs/guide", b"Key has no attribute href", b""]


class MemcheckCase(unittest.TestCase):
    """Runs every test's binary through a wrapper that starts it under memcheck, with
    memcheck's own report in a file, so standard error stays the program's."""

    @classmethod
    def setUpClass(cls):
        if VALGRIND is None:
            raise AssertionError("valgrind is not installed: the memory check cannot run "
                                 "(tools/deps.sh installs it)")
        cls.dir = tempfile.mkdtemp(prefix="pagelinks-memcheck-")
        cls.log = os.path.join(cls.dir, "memcheck.log")
        wrapper = os.path.join(cls.dir, "pagelinks")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec %s --quiet --error-exitcode=%d --leak-check=full '
                    '--errors-for-leak-kinds=definite --show-leak-kinds=definite '
                    '--log-file=%s %s "$@"\n' % (VALGRIND, ERROR_STATUS, cls.log,
                                                 os.path.abspath(harness.BIN)))
        os.chmod(wrapper, stat.S_IRWXU)
        cls.real_bin = harness.BIN
        harness.BIN = wrapper

    @classmethod
    def tearDownClass(cls):
        harness.BIN = cls.real_bin
        shutil.rmtree(cls.dir, ignore_errors=True)

    def memcheck_report(self):
        with open(self.log, "rb") as f:
            return f.read()

    def assertClean(self, run, status):
        report = self.memcheck_report()
        self.assertNotEqual(run.returncode, ERROR_STATUS, report.decode(errors="replace"))
        self.assertEqual(run.returncode, status, run)
        self.assertNotIn(b"definitely lost", report, report.decode(errors="replace"))


class PlainRunsTest(MemcheckCase):
    def fetch(self, replies):
        with RawHttpServer() as server:
            server.serve(replies)
            run = run_pagelinks(server.url().encode() + b"\n", timeout=TIMEOUT)
            server.stop()
        return run

    def test_page(self):
        run = self.fetch([response(body=PAGE)])
        self.assertClean(run, 0)
        self.assertEqual(run.lines()[2:], PAGE_LINES, run)

    def test_redirect_chain(self):
        replies = [response(b"302 Found", [b"Location: /r%d" % i]) for i in range(1, 4)]
        run = self.fetch(replies + [Reply(response(body=PAGE), close=True)])
        self.assertClean(run, 0)
        self.assertEqual(run.lines()[2:], PAGE_LINES, run)

    def test_not_found(self):
        run = self.fetch([response(b"404 Not Found", body=b"gone")])
        self.assertClean(run, 1)
        self.assertEqual(error_line(run),
                         b"Error: unhandled exception: 404 Not Found [HttpRequestError]")

    def test_refused_connection(self):
        run = run_pagelinks(b"http://127.0.0.1:%d/\n" % free_port(), timeout=TIMEOUT)
        self.assertClean(run, 1)
        self.assertEqual(error_line(run),
                         b"Error: unhandled exception: Connection refused [OSError]")


@require_tls_world
class TlsRunTest(MemcheckCase):
    def test_https_page(self):
        world = TlsWorld()
        try:
            cert = world.cert("h", "h.test", ["DNS:h.test"])
            with TlsServer(*cert, lambda _head: http_response(PAGE)) as server:
                run = world.run(b"https://h.test:%d/\n" % server.port, timeout=TIMEOUT)
        finally:
            world.close()
        self.assertClean(run, 0)
        self.assertEqual(run.lines()[2:], PAGE_LINES, run)


if __name__ == "__main__":
    unittest.main()
