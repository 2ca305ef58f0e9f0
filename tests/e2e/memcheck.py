"""A few representative runs of the real binary under valgrind's memcheck: any memory error
or a block that is definitely lost fails the run.

Only for the normal build: a sanitizer build cannot run under valgrind. A machine without
valgrind fails here, saying so, rather than skipping (tools/deps.sh installs it).
"""
import shutil
import tempfile
import unittest

from harness import Memcheck, error_line, refusing_port, run_pagelinks
from servers import Reply, ScriptedServer, fetch, response
from tlsworld import TlsWorld, require_tls_world

VALGRIND = shutil.which("valgrind")

PAGE = b'<html><body><a href="/docs/guide.html">Guide</a><a name="top">x</a></body></html>'
PAGE_LINES = [b"<html>", b"  <body>", b'    <a href="/docs/guide.html">Guide</a>',
              b'    <a name="top">x</a>', b"  </body>", b"</html>", b"striping",
              b"found a link!/docs/guide", b"Key has no attribute href", b""]


class MemcheckCase(unittest.TestCase):
    """Runs every test's binary under memcheck (the harness's Memcheck wrapper)."""

    @classmethod
    def setUpClass(cls):
        if VALGRIND is None:
            raise AssertionError("valgrind is not installed: the memory check cannot run "
                                 "(tools/deps.sh installs it)")
        cls.dir = tempfile.mkdtemp(prefix="pagelinks-memcheck-")
        cls.memcheck = Memcheck(VALGRIND, cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.memcheck.restore()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def assertClean(self, run, status):
        report = self.memcheck.report()
        self.assertNotEqual(run.returncode, Memcheck.ERROR_STATUS, report.decode(errors="replace"))
        self.assertEqual(run.returncode, status, run)
        self.assertNotIn(b"definitely lost", report, report.decode(errors="replace"))


class PlainRunsTest(MemcheckCase):
    def fetch(self, replies):
        return fetch(replies)[0]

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
        with refusing_port() as port:
            run = run_pagelinks(b"http://127.0.0.1:%d/\n" % port)
        self.assertClean(run, 1)
        self.assertEqual(error_line(run),
                         b"Error: unhandled exception: Connection refused [OSError]")


@require_tls_world
class TlsRunTest(MemcheckCase):
    def test_https_page(self):
        world = TlsWorld()
        try:
            cert = world.cert("h", "h.test", ["DNS:h.test"])
            with ScriptedServer([Reply(response(body=PAGE), close=True)], tls=cert) as server:
                run = world.run(b"https://h.test:%d/\n" % server.port)
        finally:
            world.close()
        self.assertClean(run, 0)
        self.assertEqual(run.lines()[2:], PAGE_LINES, run)


if __name__ == "__main__":
    unittest.main()
