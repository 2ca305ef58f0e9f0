"""Fetching from a real HTTP server that users run: Debian's nginx on loopback."""
import unittest

from harness import run_pagelinks
import nginx

PAGE = (b"<html>\n<body>\n<p>Hello from nginx</p>\n<a href=\"/docs/guide.html\">Guide</a>\n"
        b"<a name=\"top\">Top</a>\n</body>\n</html>\n")
EXPECTED = [b"<document><html>", b"<body>", b"<p>Hello from nginx</p>",
            b'<a href="/docs/guide.html">Guide</a>', b'<a name="top">Top</a>', b"</body>",
            b"</html>", b"</document>", b"striping", b"found a link!/docs/guide",
            b"Key has no attribute href", b""]

SITE = """
  server {{
    listen 127.0.0.1:{http};
    root {www};
    # Server-side includes drop the length: nginx sends the page chunked.
    location /chunked/ {{ ssi on; }}
    location = /moved {{ return 301 /index.html; }}
  }}
"""


@unittest.skipUnless(nginx.available(), "nginx is not installed")
class NginxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Big enough that the body takes many 4000-byte reads and several chunks.
        cls.big = b"<p>" + b"x" * 300000 + b"</p>"
        cls.server = nginx.Nginx(SITE, files={
            "index.html": PAGE,
            "chunked/page.html": PAGE,
            "chunked/big.html": cls.big,
            "big.html": cls.big,
        })
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def fetch(self, path):
        run = run_pagelinks(self.server.url(path).encode() + b"\n")
        self.assertEqual(run.returncode, 0, (run, self.server.error_log()))
        return run.stdout.split(b"\n")[2:]

    def test_real_page(self):
        self.assertEqual(self.fetch("/index.html"), EXPECTED)

    def test_chunked_page(self):
        self.assertEqual(self.fetch("/chunked/page.html"), EXPECTED)

    def test_large_bodies_whole(self):
        for path in ["/big.html", "/chunked/big.html"]:
            with self.subTest(path=path):
                self.assertEqual(self.fetch(path), [self.big, b""])

    def test_redirect_and_not_found(self):
        self.assertEqual(self.fetch("/moved"), EXPECTED)
        run = run_pagelinks(self.server.url("/missing").encode() + b"\n")
        self.assertEqual(run.returncode, 1, run)
        self.assertTrue(run.stderr.endswith(b"404 Not Found [HttpRequestError]\n"), run)


if __name__ == "__main__":
    unittest.main()
