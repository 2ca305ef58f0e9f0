"""When a connection is kept, replaced or tried once more, and where redirects end: on the
real binary against scripted raw servers on loopback, with exact request bytes and
connection counts, and once against Python's own file server."""
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from harness import DEADLINE, error_line, free_port, run_pagelinks
from servers import Reply, ScriptedServer, fetch, request_head, response

PAGE = b'<p><a href="/d/page.html">x</a></p>'
PAGE_LINES = [b"<p>", b'  <a href="/d/page.html">x</a>', b"</p>", b"striping",
              b"found a link!/d/page", b""]
CLOSED = b"Connection was closed before full request has been made [ProtocolError]"
LIMIT = b"redirect limit reached: 5 redirects followed [HttpRequestError]"


def redirect(location, status=b"302 Found", version=b"HTTP/1.1", extra=()):
    return response(status, [b"Location: " + location] + list(extra), version=version)


def targets(server):
    return [head.split(b" ")[1] for head in server.requests]


class Http10PersistenceTest(unittest.TestCase):
    """An HTTP/1.0 response ends its connection unless it offers keep-alive; the server
    here leaves the connection open, so only the client's close can move the second
    request to a new connection."""

    def test_counted_redirect_goes_out_on_a_new_connection(self):
        for name, location in [("relative", b"/dir/"), ("absolute", None)]:
            with self.subTest(name):
                server = ScriptedServer([])
                server.script = [
                    Reply(redirect(location or server.url(b"/dir/"), b"301 Moved Permanently",
                                   b"HTTP/1.0")),
                    Reply(response(body=PAGE)),
                ]
                with server:
                    run = run_pagelinks(server.url(b"/dir") + b"\n")
                    server.stop()
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.lines()[2:], PAGE_LINES, run)
                self.assertEqual(server.connections, 2)
                host = b"127.0.0.1:%d" % server.port
                self.assertEqual(server.received, [request_head(b"/dir", host),
                                                   request_head(b"/dir/", host)])

    def test_keep_alive_keeps_the_connection(self):
        for value in [b"keep-alive", b"Keep-Alive", b"close-later, Keep-Alive"]:
            with self.subTest(value=value):
                replies = [Reply(redirect(b"/dir/", version=b"HTTP/1.0",
                                          extra=[b"Connection: " + value])),
                           Reply(response(body=PAGE))]
                run, server = fetch(replies, path=b"/dir")
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(server.connections, 1)
                self.assertEqual(targets(server), [b"/dir", b"/dir/"])


class CloseOptionTest(unittest.TestCase):
    """"close" is a connection option wherever it stands among the Connection fields, in
    any case: a body without framing runs to the end of the connection, and after any
    response the next request goes out on a new connection. The server keeps a counted
    response's connection open, so only the client's close moves the next request."""

    FIELDS = [
        [b"Upgrade, close"],
        [b"Keep-Alive, close"],
        [b"close, keep-alive"],
        [b"Upgrade", b"close"],
        [b" CLOSE "],
    ]

    def test_close_among_the_options(self):
        for fields in self.FIELDS:
            extra = [b"Connection:" + field for field in fields]
            head = b"\r\n".join([b"HTTP/1.1 200 OK"] + extra) + b"\r\n\r\n"
            moved = b"\r\n".join([b"HTTP/1.1 302 Found", b"Location: /next"] + extra)
            cases = [
                ("unframed page", [Reply(head + PAGE, close=True)], 1, [b"/"]),
                # Its body unread, the redirect's would be taken for the next answer.
                ("unframed redirect", [Reply(moved + b"\r\n\r\n<p>moved</p>", close=True),
                                       Reply(response(body=PAGE))], 2, [b"/", b"/next"]),
                ("counted redirect", [Reply(redirect(b"/next", extra=extra)),
                                      Reply(response(body=PAGE))], 2, [b"/", b"/next"]),
            ]
            for name, replies, connections, sent in cases:
                with self.subTest(fields=fields, case=name):
                    run, server = fetch(replies)
                    self.assertEqual(run.returncode, 0, run)
                    self.assertEqual(run.lines()[2:], PAGE_LINES, run)
                    self.assertEqual(server.connections, connections)
                    host = b"127.0.0.1:%d" % server.port
                    self.assertEqual(server.received, [request_head(t, host) for t in sent])

    def test_an_unframed_body_without_either_option_runs_to_the_end(self):
        for fields in [[b"Upgrade"], [b"Upgrade", b"TE"]]:
            with self.subTest(fields=fields):
                head = b"".join(b"Connection: " + f + b"\r\n" for f in fields)
                run, server = fetch([Reply(b"HTTP/1.1 200 OK\r\n" + head + b"\r\n" + PAGE,
                                           close=True)])
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.lines()[2:], PAGE_LINES, run)
                self.assertEqual(server.connections, 1)


class RetryTest(unittest.TestCase):
    """A reused connection that ends before any byte of the answer carries the request
    once more, on a new connection; nothing else is ever sent twice."""

    def run_case(self, replies):
        run, server = fetch([Reply(redirect(b"/next"))] + replies, path=b"/first")
        return run, server

    def test_retried_once_and_succeeding(self):
        for name, gone in [("closed", Reply(close=True)), ("reset", Reply(reset=True))]:
            with self.subTest(name):
                run, server = self.run_case([gone, Reply(response(body=PAGE))])
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.lines()[2:], PAGE_LINES, run)
                self.assertEqual(server.connections, 2)
                self.assertEqual(targets(server), [b"/first", b"/next", b"/next"])
                # The request goes out again byte for byte.
                self.assertEqual(server.requests[1], server.requests[2])

    def test_no_retry_where_it_would_not_be_safe(self):
        cases = [
            # The retry's own connection is new: its failure is the fetch's.
            ("retry closed too", [Reply(close=True), Reply(close=True)], 2,
             [b"/first", b"/next", b"/next"]),
            # An answer had begun to arrive.
            ("cut in the status line", [Reply(b"HTTP/1.1 30", close=True)], 1,
             [b"/first", b"/next"]),
        ]
        for name, replies, connections, sent in cases:
            with self.subTest(name):
                run, server = self.run_case(replies)
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(error_line(run), b"Error: unhandled exception: " + CLOSED)
                self.assertEqual(run.lines()[2:], [b""])
                self.assertEqual(server.connections, connections)
                self.assertEqual(targets(server), sent)

    def test_fresh_connection_is_not_retried(self):
        run, server = fetch([Reply(close=True), Reply(response(body=PAGE))])
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(error_line(run), b"Error: unhandled exception: " + CLOSED)
        self.assertEqual(server.connections, 1)


class RedirectLimitTest(unittest.TestCase):
    """Five redirects are followed; a sixth response that redirects again fails the fetch
    without its body being printed and without a seventh request."""

    def assertLimitReached(self, run):
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(error_line(run), b"Error: unhandled exception: " + LIMIT)
        self.assertEqual(run.lines()[2:], [b""])

    def test_loop_on_one_connection(self):
        replies = [response(b"302 Found", [b"Location: /loop"], b"<p>hop</p>")
                   for _ in range(7)]
        run, server = fetch(replies, path=b"/loop")
        self.assertLimitReached(run)
        self.assertEqual(len(server.requests), 6)
        self.assertEqual(server.connections, 1)

    def test_loop_across_hosts_with_connection_close(self):
        def hops(to):
            return [Reply(redirect(to.url(b"/hop"), extra=[b"Connection: close"]), close=True)
                    for _ in range(4)]
        a, b = ScriptedServer([]), ScriptedServer([], host="127.0.0.2")
        a.script, b.script = hops(b), hops(a)
        with a, b:
            run = run_pagelinks(a.url(b"/start") + b"\n")
            a.stop()
            b.stop()
        self.assertLimitReached(run)
        self.assertEqual((len(a.requests), len(b.requests)), (3, 3))
        self.assertEqual((a.connections, b.connections), (3, 3))

    def test_five_redirects_then_an_answer_that_is_not_followed(self):
        for status, body in [(b"200 OK", PAGE), (b"304 Not Modified", b"")]:
            with self.subTest(status=status):
                final = response(status, body=body)
                direct, _ = fetch([final])
                replies = [redirect(b"/r%d" % i) for i in range(1, 6)]
                run, server = fetch(replies + [final])
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.page(), direct.page(), run)
                self.assertEqual(len(server.requests), 6)
        replies = [redirect(b"/r%d" % i) for i in range(1, 6)]
        run, server = fetch(replies + [response(b"404 Not Found", body=b"gone")])
        self.assertEqual(error_line(run), b"Error: unhandled exception: 404 Not Found "
                         b"[HttpRequestError]")
        self.assertEqual(len(server.requests), 6)


class FileServerTest(unittest.TestCase):
    """A directory asked for without its trailing slash, from Python's own HTTP/1.0 file
    server: its redirect is followed and the directory's page printed."""

    def serve(self, root):
        for _ in range(20):
            port = free_port()
            proc = subprocess.Popen(
                [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                 root, str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            end = time.monotonic() + DEADLINE
            while proc.poll() is None and time.monotonic() < end:
                try:
                    urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=5).close()
                    return proc, port
                except OSError:
                    time.sleep(0.05)
            proc.kill()
            proc.wait()
        self.fail("the file server did not start")

    def test_directory_without_its_slash(self):
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "dir"))
            with open(os.path.join(root, "dir", "index.html"), "wb") as f:
                f.write(PAGE)
            proc, port = self.serve(root)
            try:
                run = run_pagelinks(b"http://127.0.0.1:%d/dir\n" % port)
            finally:
                proc.kill()
                proc.wait()
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.lines()[2:], PAGE_LINES, run)


if __name__ == "__main__":
    unittest.main()
