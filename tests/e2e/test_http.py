"""Fetching over HTTP on the real binary, against a scripted raw server on loopback."""
import unittest

from harness import error_line, ipv6_loopback_available, refusing_port, run_pagelinks
from servers import RESET, Reply, ScriptedServer, check_replies, fetch, request_head, response


class RequestBytesTest(unittest.TestCase):
    def test_exact_request_head(self):
        cases = [
            (b"http://localhost:PORT/a/b?c=d#e", b"/a/b?c=d", b"localhost:PORT"),
            (b"http://localhost:PORT", b"/", b"localhost:PORT"),
            (b"http://localhost:PORT?x=1", b"/?x=1", b"localhost:PORT"),
            (b"http://localhost:PORT/a#frag", b"/a", b"localhost:PORT"),
            (b"http://user:secret@localhost:PORT/", b"/", b"localhost:PORT"),
            (b"http://127.0.0.1:PORT/%7E?", b"/%7E", b"127.0.0.1:PORT"),
            (b"ftp://127.0.0.1:PORT/f", b"/f", b"127.0.0.1:PORT"),
        ]
        for address, target, host in cases:
            with self.subTest(address=address):
                run, server = fetch([response(body=b"ok")], address=address)
                self.assertEqual(run.returncode, 0, run)
                host = host.replace(b"PORT", b"%d" % server.port)
                self.assertEqual(server.requests, [request_head(target, host)])
                self.assertEqual(server.connections, 1)
                self.assertEqual(run.lines()[2:], [b"ok", b""], run)

    @unittest.skipUnless(ipv6_loopback_available(), "no ::1 on this machine")
    def test_ipv6_literal(self):
        run, server = fetch([response(body=b"six")], address=b"http://[::1]:PORT/", host="::1")
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(server.requests,
                         [request_head(b"/", b"[::1]:%d" % server.port)])

    def test_no_scheme_fails_before_connecting(self):
        for address in [b"h.test/page", b"127.0.0.1/page", b"", b"/x"]:
            with self.subTest(address=address):
                run, server = fetch([response()], address=address)
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(error_line(run),
                                 b"Error: unhandled exception: No uri scheme supplied. [ValueError]")
                self.assertEqual(server.connections, 0)


class RedirectTest(unittest.TestCase):
    def redirect(self, location, status=b"302 Found", extra=()):
        return response(status, [b"Location: " + location] + list(extra))

    def test_five_redirects_on_one_connection(self):
        replies = [self.redirect(b"/r%d" % i, s) for i, s in
                   enumerate([b"301 Moved", b"302 Found", b"303 See Other",
                              b"307 Temporary", b"308 Permanent"], 1)]
        replies.append(response(body=b"final"))
        run, server = fetch(replies, address=b"http://127.0.0.1:PORT/start")
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.lines()[2:], [b"final", b""])
        self.assertEqual(server.connections, 1)
        targets = [r.split(b" ")[1] for r in server.requests]
        self.assertEqual(targets, [b"/start", b"/r1", b"/r2", b"/r3", b"/r4", b"/r5"])

    def test_sixth_redirect_fails_the_fetch(self):
        replies = [response(b"302 Found", [b"Location: /r%d" % i], b"hop%d" % i)
                   for i in range(1, 8)]
        run, server = fetch(replies)
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(len(server.requests), 6)
        self.assertEqual(run.lines()[2:], [b""])
        self.assertEqual(error_line(run), b"Error: unhandled exception: redirect limit reached: "
                         b"5 redirects followed [HttpRequestError]")

    def test_location_is_resolved_against_the_address_that_answered(self):
        # (start, Locations in turn, the targets they lead to, connections). PORT stands for
        # the server's port; every request goes to 127.0.0.1 on one connection unless the
        # authority changes.
        cases = [
            (b"/nest/deep", [b"deep/"], [b"/nest/deep/"], 1),
            (b"/dir/page.html", [b"next.html"], [b"/dir/next.html"], 1),
            (b"/a/b/c", [b"./d"], [b"/a/b/d"], 1),
            (b"/a/b/c", [b"../d"], [b"/a/d"], 1),
            (b"/a/c", [b"../../d"], [b"/d"], 1),
            (b"/a/b/c", [b"."], [b"/a/b/"], 1),
            (b"/shop/items", [b"list?p=2"], [b"/shop/list?p=2"], 1),
            # A relative path brings its own query, or none: the base's is not kept.
            (b"/shop/items?sort=up", [b"list"], [b"/shop/list"], 1),
            (b"/shop/items?sort=up", [b"?page=2"], [b"/shop/items?page=2"], 1),
            (b"/x/y", [b"/a/./b/../c"], [b"/a/c"], 1),
            (b"/dir/page.html", [b"next.html#part"], [b"/dir/next.html"], 1),
            (b"/dir/page.html", [b"http:other.html"], [b"/dir/other.html"], 1),
            # Each step is resolved against the address of the one before it.
            (b"/a/b/c", [b"d/e", b"../f?x=1", b"?y=2"],
             [b"/a/b/d/e", b"/a/b/f?x=1", b"/a/b/f?y=2"], 1),
            # The same authority: the same connection.
            (b"/a/b", [b"//127.0.0.1:PORT/y"], [b"/y"], 1),
            # A scheme and an authority: used as it is, dot segments and all.
            (b"/a/b", [b"http://127.0.0.1:PORT/s/../t"], [b"/s/../t"], 1),
        ]
        for start, locations, sent, connections in cases:
            with self.subTest(start=start, locations=locations):
                server = ScriptedServer([])
                port = b"%d" % server.port
                server.script = [Reply(self.redirect(loc.replace(b"PORT", port)))
                                 for loc in locations] + [Reply(response(body=b"landed"))]
                with server:
                    run = run_pagelinks(server.url(start) + b"\n")
                    server.stop()
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.lines()[2:], [b"landed", b""], run)
                host = b"127.0.0.1:" + port
                self.assertEqual(server.requests,
                                 [request_head(t, host) for t in [start] + sent])
                self.assertEqual(server.connections, connections)

    def test_network_path_to_another_server(self):
        # Only the scheme is kept; the name resolves to loopback, the connection is new.
        with ScriptedServer([response(body=b"elsewhere")]) as other:
            location = b"//localhost:%d/x/../y?z" % other.port
            run, server = fetch([self.redirect(location)], path=b"/a/b")
            other.stop()
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.lines()[2:], [b"elsewhere", b""], run)
        self.assertEqual(server.connections, 1)
        self.assertEqual(len(server.requests), 1)
        self.assertEqual(other.requests, [request_head(b"/y?z", b"localhost:%d" % other.port)])
        self.assertEqual(other.connections, 1)

    def test_closed_connection_is_replaced(self):
        replies = [Reply(self.redirect(b"/again", extra=[b"Connection: close"]), close=True),
                   response(body=b"x")]
        run, server = fetch(replies)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(server.connections, 2)

    def test_redirect_to_another_server(self):
        with ScriptedServer([response(body=b"elsewhere")]) as other:
            replies = [self.redirect(b"http://localhost:%d/there" % other.port)]
            run, server = fetch(replies)
            other.stop()
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.lines()[2:], [b"elsewhere", b""])
        self.assertEqual(other.requests,
                         [request_head(b"/there", b"localhost:%d" % other.port)])

    def test_unusable_locations(self):
        # A redirect without a target, not even a relative one.
        for location in [None, b""]:
            with self.subTest(location=location):
                reply = (response(b"301 Moved") if location is None
                         else self.redirect(location))
                run, server = fetch([reply])
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(error_line(run), b"Error: unhandled exception: "
                                 b"location header expected [ProtocolError]")
                self.assertEqual(len(server.requests), 1)


class ResponseReadingTest(unittest.TestCase):
    """Each response in, the page or the exact error out."""

    def test_responses(self):
        chunked = [b"Transfer-Encoding: chunked"]
        cases = [
            ("lower-case version", b"http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", b"ok\n",
             None),
            ("1.0 to the end", b"HTTP/1.0 200 OK\r\n\r\nuntil close", b"until close\n", None),
            ("1.1 to the end", b"HTTP/1.1 200 OK\r\n\r\nuntil close", b"until close\n", None),
            ("keep-alive without framing", b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n",
             b"<document />\n", None),
            ("Close is close", b"HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\nrest", b"rest\n",
             None),
            ("chunked", response(headers=chunked, body=b"5\r\nhello\r\n0\r\n\r\n", length=False),
             b"hello\n", None),
            ("Chunked", response(headers=[b"Transfer-Encoding: Chunked"],
                                 body=b"5;name=x\r\nhello\r\n0\r\n\r\n", length=False),
             b"hello\n", None),
            ("spaced name", b"HTTP/1.1 200 OK\r\nContent-Length : 2\r\nConnection: x\r\n\r\nhello",
             b"hello\n", None),
            ("two lengths", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\nabc",
             b"ab\n", None),
            ("204", b"HTTP/1.1 204 No Content\r\nContent-Length: 100\r\n\r\n", b"<document />\n",
             None),
            ("empty header value", b"HTTP/1.1 200 OK\r\nX:\r\nContent-Length: 1\r\n\r\nz", b"z\n",
             None),
            ("http 2", b"HTTP/2 200\r\n\r\n", None, b"unsupported http version [ProtocolError]"),
            ("not http", b"ICY 200 OK\r\n\r\n", None,
             b"invalid http version, `ICY 200 OK` [ProtocolError]"),
            ("no name", b"HTTP/1.1 200 OK\r\n:x\r\n\r\n", None, b"invalid headers [ProtocolError]"),
            ("bad length", b"HTTP/1.1 200 OK\r\nContent-Length: x1\r\n\r\n", None,
             b"invalid integer: x1 [ValueError]"),
            ("cut body", b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", None,
             b"Received length doesn't match expected length. Wanted 10 got: 4 [ProtocolError]"),
            ("no body", b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", None,
             b"Got disconnected while trying to read body. [ProtocolError]"),
            ("cut head", b"HTTP/1.1 200 OK\r\nX: y\r\n", None,
             b"Connection was closed before full request has been made [ProtocolError]"),
            ("bad chunk size", response(headers=chunked, body=b"5 \r\nhello\r\n0\r\n\r\n",
                                        length=False),
             None, b"Invalid chunk size: 5  [ProtocolError]"),
            ("empty chunk size", response(headers=chunked, body=b"\r\n", length=False), None,
             b"Invalid chunk size: \r\n [ProtocolError]"),
            ("huge chunk size", response(headers=chunked, body=b"1000000000000000\r\n",
                                         length=False),
             None, b"Invalid chunk size: 1000000000000000 [ProtocolError]"),
            ("cut chunk", response(headers=chunked, body=b"5\r\nhel", length=False), None,
             b"Server terminated connection prematurely [ProtocolError]"),
            ("not found", response(b"404 Not Found", body=b"gone"), None,
             b"404 Not Found [HttpRequestError]"),
            ("server error", response(b"503 Busy"), None, b"503 Busy [HttpRequestError]"),
            ("bad code", response(b"2x0 OK"), None, b"invalid integer: 2x0 [ValueError]"),
            ("short status", b"HTTP/1.1\r\n\r\n", None,
             b"no status code in the status text `` [ProtocolError]"),
            ("no status line", b"\r\n", None,
             b"no status code in the status text `` [ProtocolError]"),
        ]
        check_replies(self, cases)

    def test_too_many_headers(self):
        names = b"".join(b"X-%d: v\r\n" % i for i in range(10000))
        ok = b"HTTP/1.1 200 OK\r\n" + names + b"x-1: again\r\nContent-Length: 0\r\n\r\n"
        without_length = ok.replace(b"Content-Length: 0\r\n", b"")
        run, _ = fetch([Reply(without_length, close=True)])
        self.assertEqual(run.returncode, 0, run)
        run, _ = fetch([Reply(ok, close=True)])
        self.assertEqual(error_line(run), b"Error: unhandled exception: too many headers [ProtocolError]")


class ResetTest(unittest.TestCase):
    """A TCP reset is a quiet end only where the body's own framing shows the cut."""

    def test_resets(self):
        reset = b"Connection reset by peer [OSError]"
        cases = [
            ("body to the end, 1.1", b"HTTP/1.1 200 OK\r\n\r\n<p>part", reset),
            ("body to the end, close", b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<p>part",
             reset),
            ("body to the end, 1.0, long",
             b"HTTP/1.0 200 OK\r\n\r\n<p>part" + b"x" * 100000, reset),
            ("counted body", b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<p>part",
             b"Received length doesn't match expected length. Wanted 100 got: 7 [ProtocolError]"),
            ("chunked body", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"100\r\n<p>part", b"Server terminated connection prematurely [ProtocolError]"),
        ]
        check_replies(self, [(name, reply, None, error) for name, reply, error in cases],
                      end=RESET)

    def test_orderly_close_still_ends_the_body(self):
        run, _ = fetch([Reply(b"HTTP/1.1 200 OK\r\n\r\n<p>whole</p>", close=True)])
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.lines()[2:], [b"<p>whole</p>", b""])


class LineLengthTest(unittest.TestCase):
    """A line may be 1 000 000 bytes long; one byte more is refused, wherever it is."""

    def test_line_lengths(self):
        chunked = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        too_long = b"line too long [ProtocolError]"
        cases = [
            ("header at the limit",
             b"HTTP/1.1 200 OK\r\nX:" + b"v" * 999998 + b"\r\nContent-Length: 4\r\n\r\npage",
             b"page\n", None),
            # Its CR LF, left behind, would read as the end of the header block.
            ("header one past the limit",
             b"HTTP/1.1 200 OK\r\nX:" + b"v" * 999999 + b"\r\n\r\npage", None, too_long),
            ("header twice the limit",
             b"HTTP/1.1 200 OK\r\nX:" + b"v" * 2000000 + b"\r\nContent-Length: 4\r\n\r\npage",
             None, too_long),
            ("status line one past the limit",
             b"HTTP/1.1 200 " + b"v" * 999988 + b"\r\nContent-Length: 4\r\n\r\npage", None,
             too_long),
            ("chunk size line at the limit",
             chunked + b"4;" + b"v" * 999998 + b"\r\npage\r\n0\r\n\r\n", b"page\n", None),
            ("chunk size line one past the limit",
             chunked + b"4;" + b"v" * 999999 + b"\r\npage\r\n0\r\n\r\n", None, too_long),
        ]
        check_replies(self, cases)


class ConnectionFailureTest(unittest.TestCase):
    def test_refused(self):
        with refusing_port() as port:
            run = run_pagelinks(b"http://127.0.0.1:%d/\n" % port)
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(error_line(run), b"Error: unhandled exception: Connection refused [OSError]")
        self.assertIn(b"dial", run.stderr)

    def test_unresolvable(self):
        run = run_pagelinks(b"http://nowhere.invalid/\n")
        self.assertEqual(run.returncode, 1, run)
        self.assertIn(b"Additional info: ", run.stderr)
        self.assertTrue(run.stderr.endswith(b"[OSError]\n"), run)
        self.assertIn(b"getAddrInfo", run.stderr)


class NulInHostTest(unittest.TestCase):
    """A NUL byte would end the name the resolver sees: the part before it must not be
    where the connection goes."""

    ERROR = b"Error: unhandled exception: host contains a NUL byte [ValueError]"

    def test_typed_address(self):
        for address in [b"http://127.0.0.1\x00.evil.test:PORT/", b"http://127.0.0.1\x00:PORT/",
                        b"http://\x00127.0.0.1:PORT/"]:
            with self.subTest(address=address):
                run, server = fetch([response(body=b"reached")], address=address)
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(error_line(run), self.ERROR, run)
                self.assertEqual(server.connections, 0)
                self.assertNotIn(b"reached", run.stdout)

    def test_redirect_target(self):
        with ScriptedServer([response(body=b"reached")]) as other:
            location = b"http://127.0.0.1\x00.evil.test:%d/x" % other.port
            run, server = fetch([response(b"302 Found", [b"Location: " + location])],
                                address=b"http://localhost:PORT/")
            other.stop()
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(error_line(run), self.ERROR, run)
        self.assertEqual(len(server.requests), 1)
        self.assertEqual(other.connections, 0)


class WholePageTest(unittest.TestCase):
    def test_page_tree_and_links(self):
        body = b'<html>\n<body>\n<a href="/x/y.html">Y</a>\n</body>\n</html>\n'
        run, _ = fetch([response(body=body)])
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.lines()[2:], [
            b"<document><html>", b"<body>", b'<a href="/x/y.html">Y</a>', b"</body>",
            b"</html>", b"</document>", b"striping", b"found a link!/x/y", b""])


if __name__ == "__main__":
    unittest.main()
