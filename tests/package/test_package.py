"""The Debian package and make install: what they hold, and that the program they put in
place behaves exactly as the one built."""
import gzip
import os
import re
import shutil
import stat
import tempfile
import unittest

from pkgtools import (BIN, BUILD_DIR, MAN_PAGE, SOURCE_DIR, project_version, response,
                      run_binary, serve_and_run, tool)

CPACK = os.environ.get("PAGELINKS_CPACK", "cpack")
PAGE = b'<html><body><a href="/docs/guide.html">Guide</a><a name="top">Top</a></body></html>'

# Runs that both binaries make: (name, scripted replies, address or None for the server's).
RUNS = [
    ("a page with links", [response(body=PAGE)], None),
    ("a redirect, then a page", [response(b"302 Found", [b"Location: /b"]),
                                 response(body=b"<a href='x/y.z'>y</a>")], None),
    ("an error status", [response(b"404 Not Found", body=b"gone")], None),
    ("an address without a scheme", [], b"nope"),
    ("nothing listening", [], b"http://127.0.0.1:1/"),
]

FILES = {  # path in the package: mode
    "./usr/bin/pagelinks": 0o755,
    "./usr/share/doc/pagelinks/copyright": 0o644,
    "./usr/share/man/man1/pagelinks.1.gz": 0o644,
}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def control_fields(info):
    """The fields of `dpkg-deb -I`'s control part; continuation lines kept with their field."""
    fields, name = {}, None
    for line in info.split("\n"):
        match = re.match(r"^ ([A-Za-z-]+): ?(.*)$", line)
        if match:
            name = match.group(1)
            fields[name] = match.group(2)
        elif line.startswith("  ") and name:
            fields[name] += "\n" + line[2:]
    return fields


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Packed into a directory of its own, so that nothing in the build tree is written.
        cls.work = tempfile.mkdtemp(prefix="pagelinks-deb-")
        tool(CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
             "-B", cls.work)
        cls.deb = os.path.join(cls.work, "pagelinks_%s_amd64.deb" % project_version())
        cls.root = os.path.join(cls.work, "root")
        tool("dpkg-deb", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_control_fields(self):
        fields = control_fields(tool("dpkg-deb", "-I", self.deb).stdout.decode())
        self.assertEqual(fields["Package"], "pagelinks")
        self.assertEqual(fields["Version"], project_version())
        self.assertEqual(fields["Architecture"], "amd64")
        self.assertTrue(fields["Maintainer"])
        groups = [g.strip() for g in fields["Depends"].split(",")]
        # OpenSSL is opened by name, so no link of the binary shows it: the package must.
        ssl = [g for g in groups if "libssl3" in g.split(" | ")]
        self.assertEqual(len(ssl), 1, groups)
        self.assertEqual(ssl[0].split(" | ")[:3], ["libssl3", "libssl3t64", "libssl1.1"])
        names = [g.split(" ")[0] for g in groups]
        self.assertIn("libc6", names)
        self.assertIn("libstdc++6", names)
        summary, _, long = fields["Description"].partition("\n")
        self.assertTrue(summary and len(summary) < 80, summary)
        self.assertGreater(len(long.split("\n")), 3)
        for line in long.split("\n"):
            self.assertLess(len(line), 80, line)

    def test_file_list(self):
        listing = tool("dpkg-deb", "-c", self.deb).stdout.decode().strip().split("\n")
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path] = mode
        self.assertEqual(sorted(files), sorted(FILES))
        for path, mode in FILES.items():
            with self.subTest(path=path):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, path)).st_mode),
                                 mode)

    def test_documents_are_the_sources(self):
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/pagelinks.1.gz")) as f:
            self.assertEqual(f.read(), read(MAN_PAGE))
        self.assertEqual(read(os.path.join(self.root, "usr/share/doc/pagelinks/copyright")),
                         read(os.path.join(SOURCE_DIR, "doc", "copyright")))
        tool("man", "-l", os.path.join(self.root, "usr/share/man/man1/pagelinks.1.gz"))

    def test_unpacked_program_prints_what_the_built_one_prints(self):
        unpacked = os.path.join(self.root, "usr", "bin", "pagelinks")
        for name, replies, address in RUNS:
            with self.subTest(run=name):
                built = serve_and_run(BIN, list(replies), address=address)
                packed = serve_and_run(unpacked, list(replies), address=address)
                self.assertEqual(packed, built)
        status, out, err = serve_and_run(unpacked, [response(body=PAGE)])
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(out.endswith(b"striping\nfound a link!/docs/guide\n"
                                     b"Key has no attribute href\n"), out)


class MakeInstallTest(unittest.TestCase):
    def make(self, *args):
        # -o build: the tree is built already, and building it again here would race the
        # tests running from it.
        # A make that runs these tests must not hand its own settings down.
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        return tool("make", "-C", SOURCE_DIR, "-o", "build", "BUILD_DIR=" + BUILD_DIR, *args,
                    env=env)

    def tree(self, top):
        found = []
        for base, dirs, files in os.walk(top):
            found += [os.path.relpath(os.path.join(base, n), top) for n in files]
            found += [os.path.relpath(os.path.join(base, n), top) + "/" for n in dirs]
        return sorted(found)

    def test_install_then_uninstall(self):
        for prefix in ["/usr/local", "/opt/pl"]:
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as dest:
                self.make("install", "DESTDIR=" + dest, "PREFIX=" + prefix)
                top = dest + prefix
                files = [p for p in self.tree(top) if not p.endswith("/")]
                self.assertEqual(files, ["bin/pagelinks", "share/man/man1/pagelinks.1.gz"])
                self.assertEqual(read(top + "/bin/pagelinks"), read(BIN))
                self.assertEqual(read(top + "/share/man/man1/pagelinks.1.gz"),
                                 read(os.path.join(BUILD_DIR, "pagelinks.1.gz")))
                self.assertTrue(os.access(top + "/bin/pagelinks", os.X_OK))
                status, out, _ = run_binary(top + "/bin/pagelinks", b"")
                self.assertEqual((status, out), (1, b"URL:\n"))
                self.make("uninstall", "DESTDIR=" + dest, "PREFIX=" + prefix)
                # Only the directories stay, empty: they may be shared with other programs.
                self.assertEqual([p for p in self.tree(dest) if not p.endswith("/")], [])


if __name__ == "__main__":
    unittest.main()
