"""Hostile servers, pages and addresses on the real binary: each case with its exact outcome.

Big inputs are made at run time; the big outputs are checked by size and hash as they
stream out, never held whole.
"""
import hashlib
import resource
import unittest

from harness import StreamedRun, error_line, run_pagelinks, run_with_peak, sanitized_build, sizes
from servers import Reply, ScriptedServer, check_replies, fetch, request_head, response

CHUNKED = [b"Transfer-Encoding: chunked"]

# Body sizes from which the program handles a page otherwise (the others in the size
# headers are below them). A page that is big only to reach them is a little past the one
# it is about, and no larger: every byte more is only waiting.
READ_AHEAD_FROM = sizes()["kReadAheadFrom"]  # read into its tree while it arrives
PREFAULT_FROM = sizes()["kPrefaultFrom"]  # the body's room made resident by helper threads

# A "<" is a text node of its own, which the sanitizer build takes some 2.5 s a million
# to read and print: there the page of "<" reaches every threshold but the read-ahead.
LT_COUNT = PREFAULT_FROM + 1 if sanitized_build() else READ_AHEAD_FROM + 1


def request_bytes(target, port):
    return request_head(target, b"127.0.0.1:%d" % port)


def fetch_page(page):
    return fetch([Reply(response(body=page), close=True)])[0]


def unhandled(message):
    return b"Error: unhandled exception: " + message


def escaped(text):
    """Text as the tree printer writes it."""
    return (text.replace(b"&", b"&amp;").replace(b"<", b"&lt;").replace(b">", b"&gt;")
            .replace(b'"', b"&quot;").replace(b"'", b"&apos;"))


class FramingTest(unittest.TestCase):
    """Bodies whose framing is out of range, malformed or cut off."""

    def test_framing(self):
        forty_f = b"f" * 40
        forty_0 = b"0" * 40
        cases = [
            ("chunk size of 40 hex digits", response(
                headers=CHUNKED, body=forty_f + b"\r\nabc\r\n0\r\n\r\n", length=False),
             None, b"Invalid chunk size: " + forty_f + b" [ProtocolError]"),
            # Its value is 0, but the digits are bounded before the value is looked at.
            ("chunk size of 40 zeros", response(
                headers=CHUNKED, body=forty_0 + b"\r\n\r\n", length=False),
             None, b"Invalid chunk size: " + forty_0 + b" [ProtocolError]"),
            ("negative Content-Length reads nothing",
             b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", b"<document />\n", None),
            ("non-numeric Content-Length",
             b"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello", None,
             b"invalid integer: abc [ValueError]"),
            ("Content-Length with a sign and digits after it",
             b"HTTP/1.1 200 OK\r\nContent-Length: -x5\r\n\r\nhello", None,
             b"invalid integer: -x5 [ValueError]"),
            ("cut inside a chunk's data", response(
                headers=CHUNKED, body=b"a\r\nhello", length=False),
             None, b"Server terminated connection prematurely [ProtocolError]"),
            ("cut before a chunk's CR LF", response(
                headers=CHUNKED, body=b"5\r\nhello\r", length=False),
             None, b"Server terminated connection prematurely [ProtocolError]"),
            ("cut inside a chunk-size line", response(
                headers=CHUNKED, body=b"5\r\nhello\r\n1", length=False),
             None, b"Server terminated connection prematurely [ProtocolError]"),
            ("cut inside a counted body",
             b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", None,
             b"Received length doesn't match expected length. Wanted 100 got: 5 "
             b"[ProtocolError]"),
            ("cut inside the status line", b"HTTP/1.1 20", None,
             b"Connection was closed before full request has been made [ProtocolError]"),
            ("cut inside a header line", b"HTTP/1.1 200 OK\r\nContent-Len", None,
             b"Connection was closed before full request has been made [ProtocolError]"),
            ("cut right after a CR", b"HTTP/1.1 200 OK\r", None,
             b"Additional info: No valid socket error code available [OSError]"),
            ("nothing at all", b"", None,
             b"Connection was closed before full request has been made [ProtocolError]"),
        ]
        check_replies(self, cases)

    def test_redirect_loop_ends_at_the_limit(self):
        loop = response(b"302 Found", [b"Location: /loop"], b"<p>still here</p>")
        run, server = fetch([loop] * 8, b"/loop")
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(server.connections, 1)
        self.assertEqual(server.requests, [request_bytes(b"/loop", server.port)] * 6)
        self.assertEqual(run.page(), b"")
        self.assertEqual(error_line(run), unhandled(
            b"redirect limit reached: 5 redirects followed [HttpRequestError]"))

    def test_header_names(self):
        names = b"".join(b"X-%d: v\r\n" % i for i in range(10000))
        cases = [
            # 10 000 distinct names (Content-Length among them) and repeats are accepted.
            ("10 000 names", names.replace(b"X-9999: v\r\n", b"") +
             b"x-0: again\r\nX-9998: again\r\nContent-Length: 2\r\n", b"ok\n", None),
            ("10 001 names", names + b"Content-Length: 2\r\n", None,
             b"too many headers [ProtocolError]"),
        ]
        check_replies(self, [(name, b"HTTP/1.1 200 OK\r\n" + head + b"\r\nok", page, error)
                             for name, head, page, error in cases])


class StreamingTest(unittest.TestCase):
    def test_256_mib_body_streams_through(self):
        line = b"x" * 63 + b"\n"
        lines = 4 << 20  # 256 MiB in all
        block = line * (1 << 14)  # 1 MiB

        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (len(line) * lines)
        reply = Reply([head] + [block] * (lines // (1 << 14)))
        expected = hashlib.sha256()
        for _ in range(lines // (1 << 14)):
            expected.update(block)
        expected.update(b"\n")  # the line end that printing the tree adds
        with ScriptedServer([reply]) as server:
            run = StreamedRun(server.url() + b"\n")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.size, len(line) * lines + 1)
        self.assertEqual(run.first, line)
        self.assertEqual(run.last, line[1:] + b"\n")
        self.assertEqual(run.sha256, expected.hexdigest())

    def test_response_trickled_one_byte_per_write(self):
        body = b"1a\r\n<a href='/t/r/ickle.html'>\r\n" + b"5\r\nx</a>\r\n0\r\n\r\n"
        reply = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Slow: \t yes \r\n\r\n" + body
        run, server = fetch([Reply(reply, trickle=0.002)])
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.page(),
                         b'<a href="/t/r/ickle.html">x</a>\nstriping\nfound a link!/t/r/ickle\n')
        self.assertEqual(server.received, [request_bytes(b"/", server.port)])


class LargeBodyTest(unittest.TestCase):
    """A very large page is read into its tree while it arrives (from 16 MiB); every outcome
    is the one of a page read after its fetch."""

    LINK = b"<a href='/right/page.html'>r</a>\n"
    WRONG = b"<a href='/wrong/page.html'>w</a>\n"

    # A body a little past the threshold, in blocks of 8 KiB: 16 links and a run of text
    # each, so that links come from every part of it, while most of it is text, which the
    # reader takes far faster than elements.
    BLOCKS = READ_AHEAD_FROM // (8 << 10) + 1
    COUNT = 16 * BLOCKS

    def body_of(self, link):
        block = link * 16
        return (block + b"." * ((8 << 10) - len(block))) * self.BLOCKS

    def test_only_the_final_body_is_the_page(self):
        page = self.body_of(self.LINK)
        lines = b"striping\nfound a link!/right/page\n" * self.COUNT
        cases = [
            ("after a redirect with a large body",
             [response(b"301 Moved", [b"Location: /final"], self.body_of(self.WRONG)),
              response(body=page)]),
            ("after a redirect with a small body",
             [response(b"302 Found", [b"Location: /final"], b"moved"), response(body=page)]),
        ]
        for name, replies in cases:
            with self.subTest(name):
                run, _ = fetch([Reply(r) for r in replies[:-1]] + [Reply(replies[-1], close=True)])
                self.assertEqual(run.returncode, 0, run)
                self.assertTrue(run.page().endswith(b"</document>\n" + lines), run)
                self.assertNotIn(b"wrong", run.page())

    def test_failures_are_the_fetch_s(self):
        page = self.body_of(self.LINK)
        cut = response(body=page)[:-1000]
        cases = [
            ("status 404", response(b"404 Not Found", body=page), None,
             b"404 Not Found [HttpRequestError]"),
            ("cut short", cut, None, b"Received length doesn't match expected length. Wanted %d "
             b"got: %d [ProtocolError]" % (len(page), len(page) - 1000)),
        ]
        check_replies(self, cases)

    def test_nesting(self):
        text = b"y" * READ_AHEAD_FROM
        # Deep enough for the nesting limit: the report names the same operations as for
        # a small page.
        deep, small = (fetch_page(b"<div>" * 100000 + text), fetch_page(b"<div>" * 100000))
        self.assertEqual(deep.returncode, 1, deep)
        self.assertEqual(deep.page(), b"", deep)
        self.assertEqual(deep.stderr, small.stderr)
        # Just within it: the page is read whole.
        levels = 990
        run = fetch_page(b"<div>" * levels + text)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.stderr, b"")
        tree = run.page()
        self.assertEqual(tree.count(b"\n"), 2 * levels - 1)
        self.assertIn(b"\n" + b" " * (2 * (levels - 1)) + b"<div>" + text + b"</div>\n", tree)


# An address-space limit means nothing under a sanitizer, which reserves terabytes; its
# own shadow memory would be most of a peak.
@unittest.skipIf(sanitized_build(), "a sanitizer build cannot run under an address-space limit")
class AnnouncedLengthTest(unittest.TestCase):
    """A Content-Length is the server's word, not bytes that came: a quarter of a gigabyte
    announced and three bytes sent cost what came and a few MiB, and end with the length
    mismatch once the server closes. The server holds the connection for a second first,
    long enough for helpers that brought in room for the length to have done so."""

    LENGTH = sizes()["kMaxBodyReserve"]  # the largest length whose room is reserved whole

    def run_case(self, length=LENGTH, limit_mib=None):
        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit_mib << 20, limit_mib << 20))
        reply = Reply(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\nabc" % length,
                      close=True, pause=1.0)
        with ScriptedServer([reply]) as server:
            run, peak = run_with_peak(server.url() + b"\n", limited if limit_mib else None)
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.page(), b"", run)
        self.assertEqual(error_line(run), unhandled(
            b"Received length doesn't match expected length. Wanted %d got: 3 "
            b"[ProtocolError]" % length), run)
        return peak

    def test_peak_follows_what_arrived(self):
        # The largest length whose room is reserved whole, and one far past it.
        for length in [self.LENGTH, 1 << 40]:
            with self.subTest(length=length):
                self.assertLess(self.run_case(length), 48 << 20)

    def test_room_for_the_length_that_cannot_be_had(self):
        for limit in [128, 256]:
            with self.subTest(limit=limit):
                self.run_case(limit_mib=limit)


class HostilePageTest(unittest.TestCase):
    def test_nesting_limit(self):
        run = fetch_page(b"<div>" * 100000)
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.page(), b"", run)
        lines = run.stderr.split(b"\n")
        self.assertEqual(lines[0], b"Traceback (most recent call last)")
        self.assertRegex(lines[1], rb"^src/driver/main\.cpp\(\d+\) +main$")
        self.assertEqual(lines[32], b"(1874 calls omitted) ...")
        self.assertEqual(len(lines), 1 + 31 + 1 + 96 + 2, run)
        self.assertTrue(lines[-2].startswith(
            b"Error: call depth limit reached in a debug build (2000 function calls). "), run)
        self.assertEqual(lines[-1], b"")

    def test_big_pages(self):
        line = b"plain text, no markup at all; " * 2 + b"\n"
        text = line * (READ_AHEAD_FROM // len(line) + 1)
        cases = [
            # One text node is the whole tree: printed as it came.
            ("a page without <", text, len(text) + 1, text[:64], text[-63:] + b"\n"),
            # Every "<" is a text node of its own under the document element.
            ("a page of <", b"<" * LT_COUNT, len(b"<document>") + 4 * LT_COUNT +
             len(b"</document>") + 1, b"<document>" + b"&lt;" * 13 + b"&l",
             b"&lt;" * 13 + b"</document>\n"),
        ]
        for name, page, size, first, last in cases:
            with self.subTest(name):
                with ScriptedServer([response(body=page)]) as server:
                    run = StreamedRun(server.url() + b"\n")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.size, size)
                self.assertEqual(run.first, first)
                self.assertEqual(run.last, last)

    def test_many_attributes_on_one_tag(self):
        count = 100000
        attrs = [b"k%d=v%d" % (i, i) for i in range(count)]
        attrs.insert(count // 2, b"href='/many/attrs.html'")
        run = fetch_page(b"<a " + b" ".join(attrs) + b">x</a>")
        self.assertEqual(run.returncode, 0, run)
        tree, links = run.page().split(b"\n", 1)
        self.assertEqual(links, b"striping\nfound a link!/many/attrs\n")
        self.assertTrue(tree.startswith(b"<a "), tree[:100])
        self.assertTrue(tree.endswith(b'">x</a>'), tree[-100:])
        printed = tree[len(b"<a "):-len(b">x</a>")].split(b" ")
        self.assertEqual(len(printed), count + 1)
        expected = [b'k%d="v%d"' % (i, i) for i in range(count)] + [b'href="/many/attrs.html"']
        self.assertEqual(sorted(printed), sorted(expected))

    def test_every_byte_value(self):
        # The first byte 0 ends the page: what follows it is never read.
        page = bytes(range(1, 256)) + bytes(range(0, 256))
        run = fetch_page(page)
        self.assertEqual(run.returncode, 0, run)
        # Text runs end at "&" (38) and "<" (60), which make text nodes of their own as
        # neither begins a reference or a tag here; a CR not followed by LF becomes an LF.
        texts = [bytes(range(1, 38)).replace(b"\r", b"\n"), b"&", bytes(range(39, 60)),
                 b"<", bytes(range(61, 256))]
        self.assertEqual(run.page(),
                         b"<document>" + b"".join(escaped(t) for t in texts) + b"</document>\n")

    def test_comment_that_never_closes(self):
        long_rest = b"-x- <b>y</b> --" * 100000  # far past the reader's window
        cases = [
            (b"<p>a<!-- never closed <b>x</b>", b"<p>a<!--  never closed &lt;b&gt;x&lt;/b&gt; --></p>\n"),
            (b"<!--", b"<!--  -->\n"),
            (b"<p>a</p><!--" + long_rest,
             b"<document>\n  <p>a</p><!-- " + escaped(long_rest) + b" -->\n</document>\n"),
        ]
        for page, out in cases:
            with self.subTest(page=page[:40]):
                run = fetch_page(page)
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.page(), out)


class HostileAddressTest(unittest.TestCase):
    def check_path_sent_as_given(self, path, page):
        """The address with that path is echoed whole and its path is the request's target,
        byte for byte."""
        run, server = fetch([response(body=page)], path)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.stdout, b"URL:\ngiven url is: " + server.url(path) + b"\n" +
                         page + b"\n")
        self.assertEqual(server.received, [request_bytes(path, server.port)])

    def test_address_of_10_mb(self):
        self.check_path_sent_as_given(b"/" + b"abcdefghij" * 1000000, b"big")

    def test_control_and_high_bytes_in_the_path(self):
        # Byte 10 ends the line that is read; byte 13 is checked separately below.
        low = bytes(b for b in range(32) if b not in (10, 13))
        high = bytes(range(128, 256))
        for name, path in [("bytes 0-31", b"/" + low), ("bytes 128-255", b"/" + high),
                           ("both", b"/" + high + low)]:
            with self.subTest(name):
                self.check_path_sent_as_given(path, b"ok")

    def test_carriage_return_inside_the_address(self):
        run, server = fetch([response(body=b"ok")], b"/a\rb")
        self.assertEqual(run.returncode, 1, run)
        self.assertTrue(error_line(run).startswith(b"Error: unhandled exception: "), run)
        self.assertIn(b"url shouldn't contain any newline characters", error_line(run))
        self.assertEqual(server.received, [])

    def test_ports(self):
        cases = [
            (b"0", b"invalid port: 0 (a port is from 1 to 65535) [ValueError]"),
            (b"65536", b"invalid port: 65536 (a port is from 1 to 65535) [ValueError]"),
            (b"70000", b"invalid port: 70000 (a port is from 1 to 65535) [ValueError]"),
            (b"-1", b"invalid port: -1 (a port is from 1 to 65535) [ValueError]"),
            (b"abc", b"invalid integer: abc [ValueError]"),
            (b"8o", b"invalid integer: 8o [ValueError]"),
        ]
        for port, error in cases:
            with self.subTest(port=port):
                run = run_pagelinks(b"http://127.0.0.1:" + port + b"/\n")
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(error_line(run), unhandled(error), run)
                self.assertIn(b"newConnection", run.stderr)

    def test_host_of_300_characters(self):
        # A label longer than 63 characters cannot be a DNS name: the resolver refuses it
        # without asking anyone.
        host = b"a" * 300
        run = run_pagelinks(b"http://" + host + b"/\n")
        self.assertEqual(run.returncode, 1, run)
        self.assertIn(b"Additional info: ", run.stderr)
        self.assertTrue(run.stderr.endswith(b"[OSError]\n"), run)
        self.assertIn(b"getAddrInfo", run.stderr)


if __name__ == "__main__":
    unittest.main()
