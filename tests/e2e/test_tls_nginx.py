"""https end to end against a real server: Debian's nginx with TLS and a certificate made by
the test CA at run time."""
import unittest

import nginx
from tlsworld import TlsWorld, require_tls_world

PAGE = (b"<html>\n<body>\n<a href=\"/x/y.html\">Y</a>\n<a name=\"top\">Top</a>\n"
        b"</body>\n</html>\n")
# Large enough to be read into its tree while it arrives.
BIG_PAGE = b"<p><a href='/big/page.html'>link</a> text &amp; more</p>\n" * 320000

PAGE_LINES = [
    b"<document><html>",
    b"<body>",
    b"<a href=\"/x/y.html\">Y</a>",
    b"<a name=\"top\">Top</a>",
    b"</body>",
    b"</html>",
    b"</document>",
    b"striping",
    b"found a link!/x/y",
    b"Key has no attribute href",
    b"",
]

SITES = """
  server {{
    listen 127.0.0.1:{tls} ssl;
    server_name h.test;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {www};
  }}
  server {{
    listen 127.0.0.1:{http};
    server_name h.test;
    root {www};
    location = /start {{ return 301 https://h.test:{tls}/page.html; }}
  }}
"""


@unittest.skipUnless(nginx.available(), "needs nginx (see tools/deps.sh)")
@require_tls_world
class NginxTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = TlsWorld()
        cert, key = cls.world.cert("nginx-h", "h.test", ["DNS:h.test"])
        cls.nginx = nginx.Nginx(SITES, ports=("tls", "http"), files={"page.html": PAGE, "big.html": BIG_PAGE},
                                log_requests=True, cert=cert, key=key)
        cls.nginx.__enter__()
        cls.tls_port = cls.nginx.ports["tls"]
        cls.http_port = cls.nginx.ports["http"]

    @classmethod
    def tearDownClass(cls):
        cls.nginx.__exit__()
        cls.world.close()

    def new_log_lines(self, before, count):
        return self.nginx.log_lines(before + count)[before:]

    def test_page_over_tls(self):
        before = len(self.nginx.log_lines())
        url = b"https://h.test:%d/page.html" % self.tls_port
        run = self.world.run(url + b"\n")
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.lines(), [b"URL:", b"given url is: " + url] + PAGE_LINES)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(self.new_log_lines(before, 1),
                         ["https|h.test|GET /page.html HTTP/1.1|200"])

    def test_redirect_from_http_to_https_opens_a_tls_connection(self):
        before = len(self.nginx.log_lines())
        url = b"http://h.test:%d/start" % self.http_port
        run = self.world.run(url + b"\n")
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.lines()[2:], PAGE_LINES)
        self.assertEqual(self.new_log_lines(before, 2), [
            "http|-|GET /start HTTP/1.1|301",
            "https|h.test|GET /page.html HTTP/1.1|200",
        ])

    def test_large_page_reads_alike_over_tls_and_plain_http(self):
        runs = [self.world.run(b"%s://h.test:%d/big.html\n" % (scheme, port))
                for scheme, port in ((b"https", self.tls_port), (b"http", self.http_port))]
        for run in runs:
            self.assertEqual(run.returncode, 0, run)
            self.assertEqual(run.stderr, b"")
        tls, plain = (run.stdout.split(b"\n", 2)[2] for run in runs)
        self.assertEqual(tls, plain)
        self.assertTrue(tls.endswith(b"striping\nfound a link!/big/page\n" * 320000))


if __name__ == "__main__":
    unittest.main()
