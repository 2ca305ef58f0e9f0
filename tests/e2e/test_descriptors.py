"""Runs with a standard descriptor closed: no connection may take its number, so nothing
meant for the terminal ever goes into a connection, and a closed standard input still
fails to read."""
import signal
import unittest

from harness import DEADLINE, error_line, run_pagelinks, started
from servers import Reply, ScriptedServer, request_head, response

PAGE = b'<html><body><a href="/docs/guide.html">Guide</a></body></html>'


def request_bytes(port):
    return request_head(b"/", b"127.0.0.1:%d" % port)


def run_closed(redirections, stdin_bytes):
    return run_pagelinks(stdin_bytes, closed=redirections)


class ClosedStandardDescriptorTest(unittest.TestCase):
    def test_nothing_but_the_request_goes_into_the_connection(self):
        ok = response(body=PAGE)
        missing = response(b"404 Not Found", body=b"gone")
        cases = [
            # closed, reply, exit status, standard output when it is open
            (">&-", ok, 0, None),
            (">&- 2>&-", missing, 1, None),
            ("2>&-", missing, 1, None),
            ("2>&-", ok, 0, b"<html>\n  <body>\n"),
        ]
        for closed, reply, status, out in cases:
            with self.subTest(closed=closed, reply=reply[:20]):
                with ScriptedServer([reply]) as server:
                    run = run_closed(closed, server.url() + b"\n")
                self.assertEqual(run.returncode, status, run)
                self.assertEqual(server.received, [request_bytes(server.port)], run)
                if out is not None:
                    self.assertIn(b"URL:\ngiven url is: " + server.url() + b"\n" + out,
                                  run.stdout)

    def test_sigint_during_the_fetch_with_standard_error_closed(self):
        # The server never answers; the interrupt comes while the response is awaited.
        with ScriptedServer([Reply(b"")]) as server, started(closed="2>&-") as proc:
            proc.stdin.write(server.url() + b"\n")
            proc.stdin.close()
            self.assertTrue(server.request_seen.wait(DEADLINE))
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=DEADLINE)
            out, err = proc.stdout.read(), proc.stderr.read()
        self.assertEqual(proc.returncode, -signal.SIGINT)
        self.assertEqual(server.received, [request_bytes(server.port)])
        self.assertEqual(out, b"URL:\ngiven url is: " + server.url() + b"\n")
        self.assertEqual(err, b"")

    def test_closed_standard_input_fails_to_read(self):
        for closed in ["<&-", "<&- >&-"]:
            with self.subTest(closed=closed):
                run = run_closed(closed, None)
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(error_line(run), b"Error: unhandled exception: "
                                 b"errno: 9 `Bad file descriptor` [IOError]")
                self.assertIn(b"readLine", run.stderr)

    def test_closed_standard_input_never_reaches_a_server(self):
        with ScriptedServer([Reply(response(body=PAGE), close=True)]) as server:
            # The address would be there, but on a descriptor the program must not read.
            run = run_closed("3<&0 <&-", server.url() + b"\n")
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.stdout, b"URL:\n")
        self.assertEqual(server.received, [])


if __name__ == "__main__":
    unittest.main()
