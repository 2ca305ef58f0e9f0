"""https end to end against scripted TLS servers on loopback (Python's ssl module), with a
test CA made at run time. Each certificate says what it proves."""
import os
import re
import subprocess
import unittest

from harness import error_line, ipv6_loopback_available
from servers import CLOSE, CLOSE_NOTIFY, RESET, Reply, ScriptedServer, request_head, response
from tlsworld import TlsWorld, require_tls_world, run_in_namespace

PAGE = b'<html><body><a href="/docs/guide.html">Guide</a></body></html>'
PAGE_LINES = [
    b'<html>',
    b'  <body>',
    b'    <a href="/docs/guide.html">Guide</a>',
    b'  </body>',
    b'</html>',
    b'striping',
    b'found a link!/docs/guide',
    b'',
]


def tls_server(cert, answer=response(body=PAGE), end=CLOSE, host="127.0.0.1"):
    """Answers one request over TLS with the page (or other response bytes), then ends the
    connection as told: by default without close_notify."""
    return ScriptedServer([Reply(answer, end=end)], host=host, tls=cert)


@require_tls_world
class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = TlsWorld()
        w = cls.world
        # Trusted, for h.test: the ordinary good case.
        cls.good = w.cert("h", "h.test", ["DNS:h.test"])
        # Trusted, but for another name: proves the host-name check.
        cls.other = w.cert("other", "other.test", ["DNS:other.test"])
        # Right name, unknown issuer: proves the chain is verified.
        cls.rogue = w.cert("rogue", "h.test", ["DNS:h.test"], ca="rogue-ca")
        # Trusted, listing 127.0.0.1: proves an address is checked against IP entries.
        cls.ip = w.cert("ip", "127.0.0.1", ["IP:127.0.0.1", "IP:::1"])
        # Trusted, a.test only as the subject's name beside a DNS name for another host:
        # proves the subject is not consulted when there are DNS names (RFC 6125 6.4.4).
        cls.subject_only_beside_dns = w.cert("cn-beside-dns", "a.test", ["DNS:other.test"])
        # Trusted, a.test as the subject's name and no alternative names at all: proves
        # the subject still counts for a certificate without DNS names.
        cls.subject_only = w.cert("cn-only", "a.test", [])
        # Trusted for two names: proves a redirect to the other name keeps https.
        cls.both = w.cert("both", "h.test", ["DNS:h.test", "DNS:other.test"])

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def assertFails(self, run, message):
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(error_line(run), b"Error: unhandled exception: " + message, run)

    def test_https_to_a_host_name_sends_its_server_name(self):
        with tls_server(self.good) as server:
            url = b"https://h.test:%d/page?x=1" % server.port
            run = self.world.run(url + b"\n")
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.lines(), [b"URL:", b"given url is: " + url] + PAGE_LINES)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(server.server_names, ["h.test"])
        self.assertEqual(server.requests,
                         [request_head(b"/page?x=1", b"h.test:%d" % server.port)])

    def test_relative_redirects_keep_https(self):
        # (Location, the target and host it leads to, server names asked for, connections)
        cases = [
            (b"next.html", b"/dir/next.html", b"h.test", ["h.test"], 1),
            (b"//h.test:PORT/y", b"/y", b"h.test", ["h.test"], 1),
            (b"//other.test:PORT/x", b"/x", b"other.test", ["h.test", "other.test"], 2),
        ]
        for location, target, name, server_names, connections in cases:
            with self.subTest(location=location):
                server = ScriptedServer([], tls=self.both)
                port = b"%d" % server.port
                moved = b"Location: " + location.replace(b"PORT", port)
                server.script = [Reply(response(b"302 Found", [moved])), Reply(response(body=PAGE))]
                with server:
                    run = self.world.run(b"https://h.test:%d/dir/page.html\n" % server.port)
                    server.stop()
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.lines()[2:], PAGE_LINES, run)
                self.assertEqual(server.requests,
                                 [request_head(b"/dir/page.html", b"h.test:" + port),
                                  request_head(target, name + b":" + port)])
                self.assertEqual(server.server_names, server_names)
                self.assertEqual(server.connections, connections)

    def test_scheme_in_capitals_uses_tls(self):
        with tls_server(self.good) as server:
            run = self.world.run(b"HTTPS://h.test:%d/\n" % server.port)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.lines()[2:], PAGE_LINES)
        self.assertEqual(server.server_names, ["h.test"])

    def test_certificate_for_another_name_fails_the_check(self):
        with tls_server(self.other) as server:
            run = self.world.run(b"https://h.test:%d/\n" % server.port)
        self.assertFails(run, b"SSL Certificate check failed. [SslError]")
        self.assertIn(b"checkCertName", run.stderr)
        # The check comes before the request: nothing was sent to the wrong server.
        self.assertEqual(server.received, [b""])

    def test_subject_name_counts_only_without_dns_names(self):
        cases = [
            ("subject a.test, DNS other.test", self.subject_only_beside_dns, b"a.test", False),
            ("subject a.test, DNS other.test, asked for other.test",
             self.subject_only_beside_dns, b"other.test", True),
            ("subject a.test, no DNS names", self.subject_only, b"a.test", True),
            ("subject a.test, no DNS names, asked for h.test", self.subject_only, b"h.test",
             False),
        ]
        for what, cert, host, works in cases:
            with self.subTest(what):
                with tls_server(cert) as server:
                    run = self.world.run(b"https://%s:%d/\n" % (host, server.port))
                if works:
                    self.assertEqual(run.returncode, 0, run)
                    self.assertEqual(run.lines()[2:], PAGE_LINES)
                    self.assertEqual(len(server.requests), 1)
                else:
                    self.assertFails(run, b"SSL Certificate check failed. [SslError]")
                    self.assertIn(b"checkCertName", run.stderr)
                    self.assertEqual(server.received, [b""])

    def test_untrusted_certificate_fails_with_the_library_text(self):
        with tls_server(self.rogue) as server:
            run = self.world.run(b"https://h.test:%d/\n" % server.port)
        self.assertEqual(run.returncode, 1, run)
        last = error_line(run)
        self.assertTrue(last.endswith(b"[SslError]"), run)
        self.assertIn(b"certificate verify failed", last)
        self.assertIn(b"wrapConnectedSocket", run.stderr)

    def test_ip_address_with_a_certificate_that_lists_it(self):
        with tls_server(self.ip) as server:
            run = self.world.run(b"https://127.0.0.1:%d/\n" % server.port)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.lines()[2:], PAGE_LINES)
        # TLS carries no IP literals as server names (RFC 6066 section 3).
        self.assertEqual(server.server_names, [None])

    @unittest.skipUnless(ipv6_loopback_available(), "needs the IPv6 loopback address ::1")
    def test_ipv6_address_is_checked_like_an_ipv4_one(self):
        for cert, works in ((self.ip, True), (self.good, False)):
            with self.subTest(works=works):
                with tls_server(cert, host="::1") as server:
                    run = self.world.run(b"https://[::1]:%d/\n" % server.port)
                if works:
                    self.assertEqual(run.returncode, 0, run)
                    self.assertEqual(run.lines()[2:], PAGE_LINES)
                else:
                    self.assertFails(run, b"SSL Certificate check failed. [SslError]")
                self.assertEqual(server.server_names, [None])

    def test_ca_environment_variables_change_nothing(self):
        # Pointing them at the untrusted CA must neither trust it nor distrust ours.
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(self.world.dir, "rogue-ca.crt"),
                   SSL_CERT_DIR=self.world.dir)
        with tls_server(self.rogue) as server:
            run = self.world.run(b"https://h.test:%d/\n" % server.port, env=env)
        self.assertIn(b"certificate verify failed", error_line(run), run)
        with tls_server(self.good) as server:
            run = self.world.run(b"https://h.test:%d/\n" % server.port, env=env)
        self.assertEqual(run.returncode, 0, run)

    def test_ip_address_with_a_certificate_that_does_not_list_it(self):
        with tls_server(self.good) as server:
            run = self.world.run(b"https://127.0.0.1:%d/\n" % server.port)
        self.assertFails(run, b"SSL Certificate check failed. [SslError]")
        self.assertEqual(server.server_names, [None])

    def test_server_that_closes_during_the_handshake(self):
        zero_return = (b"TLS/SSL connection failed to initiate, socket closed prematurely."
                       b" [SslError]")
        eof = (b"IO error has occurred because an EOF was observed that violates the protocol"
               b" [OSError]")
        cases = [
            # A close_notify alert (RFC 8446 section 6.1) in answer to the ClientHello.
            ("close_notify, then end", b"\x15\x03\x03\x00\x02\x01\x00", [zero_return]),
            # A failed system call before 3.0, a close without close_notify since.
            ("end of stream at once", b"", [zero_return, eof]),
        ]
        for what, answer, messages in cases:
            with self.subTest(what):
                with ScriptedServer([Reply(answer, handshake=True)], tls=self.good) as server:
                    run = self.world.run(b"https://h.test:%d/\n" % server.port)
                self.assertEqual(server.connections, 1)
                self.assertTrue(server.received[0].startswith(b"\x16\x03"),
                                server.received[0][:8])
                self.assertEqual(run.returncode, 1, run)
                self.assertIn(error_line(run).removeprefix(b"Error: unhandled exception: "),
                              messages, run)
                self.assertIn(b"wrapConnectedSocket", run.stderr)

    def test_body_to_the_end_of_the_connection_without_close_notify(self):
        # Only close_notify ends a TLS stream (RFC 8446 section 6.1); a bare TCP close
        # could come from anyone on the path, so a body that the end of the connection
        # delimits is not trusted without it. Framed bodies end before the close.
        truncated = b"error:0A000126:SSL routines::unexpected eof while reading [SslError]"
        to_the_end = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + PAGE
        chunked = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
                   % (len(PAGE), PAGE))
        cases = [
            ("to the end, close_notify", to_the_end, True, None),
            ("to the end, bare close", to_the_end, False, truncated),
            ("1.0 to the end, bare close", b"HTTP/1.0 200 OK\r\n\r\n" + PAGE, False,
             truncated),
            ("counted, bare close", response(headers=[b"Connection: close"], body=PAGE), False,
             None),
            ("chunked, bare close", chunked, False, None),
        ]
        for what, answer, send_close_notify, error in cases:
            with self.subTest(what):
                end = CLOSE_NOTIFY if send_close_notify else CLOSE
                with tls_server(self.good, answer, end) as server:
                    run = self.world.run(b"https://h.test:%d/\n" % server.port)
                if error is None:
                    self.assertEqual(run.returncode, 0, run)
                    self.assertEqual(run.lines()[2:], PAGE_LINES)
                else:
                    # The library's text; its error code is the one of the library in use.
                    self.assertEqual(run.returncode, 1, run)
                    self.assertEqual(run.lines()[2:], [b""])
                    last = error_line(run)
                    self.assertTrue(last.startswith(b"Error: unhandled exception: error:"), run)
                    self.assertTrue(last.endswith(truncated.split(b"::")[1]), run)
                    self.assertIn(b"parseBody", run.stderr)

    def test_a_possible_cut_matters_only_in_the_page(self):
        # A redirect or an error status arrived whole and authenticated in its head; a
        # body that runs to a bare TCP close changes nothing for them.
        moved = (b"HTTP/1.1 302 Found\r\nLocation: /next\r\nConnection: close\r\n\r\n"
                 b"<p>moved</p>")
        missing = b"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n<p>gone</p>"
        moved_1_0 = response(b"301 Moved Permanently", [b"Location: /next"], version=b"HTTP/1.0")
        page = Reply(response(body=PAGE), end=CLOSE)
        cases = [
            ("to-close 302", [Reply(moved, end=CLOSE), page], None, 2),
            ("to-close 404", [Reply(missing, end=CLOSE)],
             b"404 Not Found [HttpRequestError]", 1),
            # The 1.0 server leaves its connection open; the client moves on by itself.
            ("1.0 counted redirect", [Reply(moved_1_0), page], None, 2),
            # A reused connection that ends before any answer, without close_notify.
            ("reused, then gone", [Reply(response(b"302 Found", [b"Location: /next"])),
                                   Reply(end=CLOSE), page], None, 2),
        ]
        for what, replies, error, connections in cases:
            with self.subTest(what):
                with ScriptedServer(replies, tls=self.good) as server:
                    run = self.world.run(b"https://h.test:%d/\n" % server.port)
                    server.stop()
                if error is None:
                    self.assertEqual(run.returncode, 0, run)
                    self.assertEqual(run.lines()[2:], PAGE_LINES, run)
                else:
                    self.assertFails(run, error)
                self.assertEqual(server.connections, connections)

    def test_reset_in_a_body_to_the_end_of_the_connection(self):
        # Without a length, the end of the connection ends the body: a reset there means
        # the rest was lost.
        reply = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + PAGE
        with tls_server(self.good, reply, RESET) as server:
            run = self.world.run(b"https://h.test:%d/\n" % server.port)
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.lines()[2:], [b""])
        self.assertTrue(run.stderr.endswith(
            b"Error: unhandled exception: Connection reset by peer\n"
            b"Additional info: IO error has occurred in the BIO layer [OSError]\n"), run)
        self.assertIn(b"parseBody", run.stderr)

    def test_closing_when_the_peer_has_gone_is_silent(self):
        # The server answers with a kept-alive response and resets the connection once the
        # client's kernel has it all. The page is long enough that the reset arrives while
        # the client still prints, so its close_notify meets a peer that is gone
        # (ECONNRESET, then EPIPE).
        body = PAGE + b"<b>x</b>" * 250000
        reply = response(headers=[b"Connection: keep-alive"], body=body)
        with tls_server(self.good, reply, RESET) as server:
            run = self.world.run(b"https://h.test:%d/\n" % server.port)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.lines()[-3:], [b"striping", b"found a link!/docs/guide", b""])
        self.assertEqual(run.stderr, b"")

    def test_no_ca_location_fails_before_the_prompt(self):
        for url in (b"https://h.test/", b"http://h.test/"):
            with self.subTest(url=url):
                run = self.world.run(url + b"\n", hide_ca=True)
                self.assertFails(run, b"No SSL/TLS CA certificates found. [IOError]")
                self.assertEqual(run.stdout, b"")
                self.assertIn(b"getDefaultSSL", run.stderr)


def library_files(stem):
    """The real files behind every name the loader's cache knows for lib<stem>.so*."""
    listing = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, timeout=30).stdout
    files = set()
    for line in listing.splitlines():
        m = re.match(r"\s*lib%s\.so\S* \(.*\) => (\S+)$" % stem, line)
        if m:
            files.add(os.path.realpath(m.group(1)))
    return sorted(files)


@require_tls_world
class TlsLibraryStartupTest(unittest.TestCase):
    """A machine without a usable TLS library, shown to the binary by masking the library
    files in a private mount namespace."""

    def run_masked(self, mounts):
        script = ["set -e"] + ['mount --bind "%s" "%s"' % m for m in mounts]
        return run_in_namespace(b"http://h.test/\n", script)

    def test_no_libcrypto(self):
        files = library_files("crypto")
        self.assertTrue(files)
        run = self.run_masked([("/dev/null", f) for f in files])
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.stdout, b"")
        lines = run.stderr.decode().splitlines()
        self.assertEqual(lines[0], "could not load: libcrypto.so(.3|.1.1|.1.0.2|.1.0.1|.1.0.0|"
                         ".0.9.9|.0.9.8|.48|.47|.46|.45|.44|.43|.41|.39|.38|.10|)")
        self.assertEqual(len(lines), 2, run)
        self.assertRegex(lines[1], r"^\(.*\)$")

    def test_libssl_without_its_functions(self):
        # libcrypto's file in libssl's place opens, but has none of libssl's functions.
        crypto = library_files("crypto")
        run = self.run_masked([(crypto[0], f) for f in library_files("ssl")])
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr, b"could not import: SSL_CTX_new\n")


if __name__ == "__main__":
    unittest.main()
