"""The Debian package and make install: what they hold, how the program in them is built,
what the package checker says of it, and that the program they put in place behaves
exactly as the one built."""
import gzip
import io
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import tarfile
import tempfile
import time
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
    "./usr/share/doc/pagelinks/changelog.gz": 0o644,
    "./usr/share/doc/pagelinks/copyright": 0o644,
    "./usr/share/man/man1/pagelinks.1.gz": 0o644,
}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def elf(binary, *options):
    return tool("readelf", "-W", *options, binary).stdout.decode()


def section_names(binary):
    return re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", elf(binary, "-S"), re.M)


def stripped_copy(binary, directory):
    """What `install -s` makes of a binary, less the compilers' .comment notes."""
    out = os.path.join(directory, "stripped")
    tool("strip", "-o", out, binary)
    tool("objcopy", "--remove-section=.comment", out)
    return out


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
        # OpenSSL is opened by name, so no link of the binary shows it: the package must,
        # with only the packages that can be installed beside the C library it needs. Without
        # CA certificates no run reaches the prompt, so they are a dependency too.
        self.assertEqual(groups[:2], ["ca-certificates", "libssl3 | libssl3t64"])
        self.assertEqual([g for g in groups if "libssl" in g], ["libssl3 | libssl3t64"])
        names = [g.split(" ")[0] for g in groups]
        self.assertIn("libc6", names)
        self.assertIn("libstdc++6", names)
        self.assertNotIn("Recommends", fields)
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

    def test_packing_again_gives_the_same_bytes_dated_by_the_commit(self):
        # Packed again in a later second: a date taken from the clock, or from the files'
        # times in the build tree, would differ.
        again = tempfile.mkdtemp(prefix="again-", dir=self.work)
        start = int(time.time())
        while int(time.time()) == start:
            time.sleep(0.05)
        tool(CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
             "-B", again)
        self.assertEqual(read(os.path.join(again, os.path.basename(self.deb))), read(self.deb))
        git = subprocess.run(["git", "-C", SOURCE_DIR, "log", "-1", "--format=%ct"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL, timeout=60)
        if git.returncode != 0 or "SOURCE_DATE_EPOCH" in os.environ:
            return  # no history to date it by, or a date chosen by the caller
        committed = int(git.stdout)
        tree = tarfile.open(fileobj=io.BytesIO(
            tool("dpkg-deb", "--fsys-tarfile", self.deb).stdout))
        self.assertEqual({m.name: m.mtime for m in tree.getmembers()},
                         {m.name: committed for m in tree.getmembers()})
        members = tool("ar", "tv", self.deb).stdout.decode().strip().split("\n")
        stamp = time.strftime("%b %e %H:%M %Y", time.localtime(committed))
        for line in members:
            self.assertIn(stamp, line)

    def test_documents_are_the_sources(self):
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/pagelinks.1.gz")) as f:
            self.assertEqual(f.read(), read(MAN_PAGE))
        self.assertEqual(read(os.path.join(SOURCE_DIR, "LICENSE")).split(b"\n")[2],
                         b"Copyright (c) 2026 the pagelinks authors")
        self.assertEqual(read(os.path.join(self.root, "usr/share/doc/pagelinks/copyright")),
                         read(os.path.join(SOURCE_DIR, "doc", "copyright")))
        tool("man", "-l", os.path.join(self.root, "usr/share/man/man1/pagelinks.1.gz"))

    def test_changelog_is_a_debian_changelog_of_this_version(self):
        path = os.path.join(self.root, "usr/share/doc/pagelinks/changelog.gz")
        data = read(path)
        # gzip -9n: no file name and no time in the header (flags 0, mtime 0), best
        # compression (extra flags 2), so that the same text gives the same bytes.
        self.assertEqual(data[:10], b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03")
        fields = tool("dpkg-parsechangelog", "-l", path).stdout.decode()
        self.assertIn("\nVersion: %s\n" % project_version(), "\n" + fields)
        self.assertIn("\nSource: pagelinks\n", "\n" + fields)
        info = control_fields(tool("dpkg-deb", "-I", self.deb).stdout.decode())
        self.assertIn("\nMaintainer: %s\n" % info["Maintainer"], "\n" + fields)

    def test_license_is_mit_in_the_copyright_file(self):
        copyright_file = read(os.path.join(self.root, "usr/share/doc/pagelinks/copyright"))
        text = copyright_file.decode()
        self.assertIn("\nCopyright: 2026 the pagelinks authors\n", text)
        self.assertIn("\nLicense: Expat\n", text)
        # The licence paragraph is the text of LICENSE, one space in, " ." between paragraphs.
        licence = read(os.path.join(SOURCE_DIR, "LICENSE")).decode().split("\n\n")[2:]
        body = "\n .\n".join("\n".join(" " + line for line in p.strip().split("\n"))
                              for p in licence)
        self.assertTrue(text.endswith("License: Expat\n" + body + "\n"), text)

    def test_program_is_hardened_and_stripped(self):
        binary = os.path.join(self.root, "usr/bin/pagelinks")
        self.assertIn("Type:                              DYN", elf(binary, "-h"))
        dynamic = elf(binary, "-d")
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW PIE")
        self.assertIn("GNU_RELRO", elf(binary, "-l"))
        symbols = elf(binary, "--dyn-syms")
        self.assertIn("__stack_chk_fail", symbols)
        checked = set(re.findall(r"\b__(\w+)_chk@", symbols)) - {"stack"}
        self.assertTrue(checked, "no call of a checked (fortified) function")
        sections = section_names(binary)
        for name in [".comment", ".symtab", ".debug_info", ".debug_line"]:
            self.assertNotIn(name, sections)
        self.assertEqual(read(binary), read(stripped_copy(BIN, self.work)))

    def test_lintian_finds_no_error_or_warning(self):
        proc = subprocess.run(["lintian", "--pedantic", "--display-info", self.deb],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        tags = proc.stdout.decode().strip().split("\n")
        self.assertNotEqual(proc.returncode, 2, proc.stderr)  # 2: lintian itself failed
        serious = [t for t in tags if t.startswith(("E:", "W:"))]
        self.assertEqual(serious, [], proc.stdout.decode())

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


class HardeningFlagsTest(unittest.TestCase):
    """The program is compiled and linked with the hardening that dpkg-buildflags asks for,
    so that a change of the distribution's flags shows up here."""

    @staticmethod
    def wanted(variable):
        env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all")
        for name in list(env):
            if name.startswith("DEB_") and name.endswith(("_SET", "_APPEND", "_STRIP", "_PREPEND")):
                del env[name]
        flags = tool("dpkg-buildflags", "--get", variable, env=env).stdout.decode().split()
        # The build type sets -g and -O2, and the build its own path map.
        return [f for f in flags if f not in ("-g", "-O2") and not f.startswith("-ffile-prefix-map")]

    def test_compile_flags(self):
        with open(os.path.join(BUILD_DIR, "compile_commands.json")) as f:
            commands = [c for c in json.load(f) if c["file"].endswith("src/driver/main.cpp")]
        self.assertEqual(len(commands), 1)
        used = shlex.split(commands[0]["command"])
        for flag in self.wanted("CPPFLAGS") + self.wanted("CXXFLAGS"):
            with self.subTest(flag=flag):
                level = re.match(r"-D_FORTIFY_SOURCE=(\d)$", flag)
                if level:
                    # At least the distribution's level (this build takes 3).
                    given = [int(u.split("=")[1]) for u in used if u.startswith("-D_FORTIFY_SOURCE=")]
                    self.assertTrue(given and given[-1] >= int(level.group(1)), used)
                else:
                    self.assertIn(flag, used)
        self.assertIn("-fPIE", used)

    def test_link_flags(self):
        with open(os.path.join(BUILD_DIR, "CMakeFiles", "pagelinks.dir", "link.txt")) as f:
            used = shlex.split(f.read())
        for flag in self.wanted("LDFLAGS"):
            with self.subTest(flag=flag):
                self.assertIn(flag, used)
        self.assertIn("-pie", used)


class MakeInstallTest(unittest.TestCase):
    @staticmethod
    def make_command(*args, build_dir=BUILD_DIR):
        # -o configure -o deps-run: the tree is configured already, and configuring it again
        # here would race the tests running from it.
        return ["make", "--no-print-directory", "-C", SOURCE_DIR, "-o", "configure",
                "-o", "deps-run", "BUILD_DIR=" + build_dir] + list(args)

    @staticmethod
    def make_env():
        # A make that runs these tests must not hand its own settings down.
        return {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}

    def make(self, *args):
        return tool(*self.make_command(*args), env=self.make_env())

    def failed_make(self, *args, build_dir):
        proc = subprocess.run(self.make_command(*args, build_dir=build_dir), env=self.make_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=120)
        self.assertNotEqual(proc.returncode, 0, proc.stdout)
        return proc.stderr.decode()

    def tree(self, top):
        found = []
        for base, dirs, files in os.walk(top):
            found += [os.path.relpath(os.path.join(base, n), top) for n in files]
            found += [os.path.relpath(os.path.join(base, n), top) + "/" for n in dirs]
        return sorted(found)

    def test_install_then_uninstall(self):
        scratch = tempfile.mkdtemp(prefix="pagelinks-strip-")
        self.addCleanup(shutil.rmtree, scratch, True)
        stripped = read(stripped_copy(BIN, scratch))
        for prefix in ["/usr/local", "/usr", "/opt/pl"]:
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as dest:
                self.make("install", "DESTDIR=" + dest, "PREFIX=" + prefix)
                top = dest + prefix
                files = [p for p in self.tree(top) if not p.endswith("/")]
                self.assertEqual(files, ["bin/pagelinks", "share/man/man1/pagelinks.1.gz"])
                # Stripped as `install -s` strips, and of the .comment notes, as packaged.
                self.assertEqual(read(top + "/bin/pagelinks"), stripped)
                self.assertNotIn(".symtab", section_names(top + "/bin/pagelinks"))
                self.assertEqual(read(top + "/share/man/man1/pagelinks.1.gz"),
                                 read(os.path.join(BUILD_DIR, "pagelinks.1.gz")))
                self.assertTrue(os.access(top + "/bin/pagelinks", os.X_OK))
                status, out, _ = run_binary(top + "/bin/pagelinks", b"")
                self.assertEqual((status, out), (1, b"URL:\n"))
                self.make("uninstall", "DESTDIR=" + dest, "PREFIX=" + prefix)
                # Only the directories stay, empty: they may be shared with other programs.
                self.assertEqual([p for p in self.tree(dest) if not p.endswith("/")], [])


    def test_install_without_a_build_says_to_run_make(self):
        with tempfile.TemporaryDirectory() as empty, tempfile.TemporaryDirectory() as dest:
            err = self.failed_make("install", "DESTDIR=" + dest, build_dir=empty)
            self.assertIn("nothing is built in %s/ yet." % empty, err)
            self.assertIn("Run `make` first", err)
            self.assertEqual(self.tree(dest), [])

    def test_install_refuses_a_build_older_than_the_sources(self):
        # A build tree with the files install takes, made to look older than every source:
        # installing it would install a program that the sources no longer describe.
        with tempfile.TemporaryDirectory() as old, tempfile.TemporaryDirectory() as dest:
            for name in ["cmake_install.cmake", "pagelinks", "pagelinks.1.gz"]:
                shutil.copy(os.path.join(BUILD_DIR, name), old)
            for name in ["pagelinks", "pagelinks.1.gz"]:
                os.utime(os.path.join(old, name), (0, 0))
            err = self.failed_make("install", "DESTDIR=" + dest, build_dir=old)
            self.assertRegex(err, r"%s/pagelinks is older than src/" % re.escape(old))
            self.assertIn("Run `make` first", err)
            self.assertEqual(self.tree(dest), [])
            os.utime(os.path.join(old, "pagelinks"))
            err = self.failed_make("install", "DESTDIR=" + dest, build_dir=old)
            self.assertIn("%s/pagelinks.1.gz is older than " % old, err)

    def test_make_builds_only_the_program_and_its_documents(self):
        # Dry runs: what `make` and `make run` would ask CMake to build.
        for goal in ["build", "run"]:
            with self.subTest(goal=goal):
                out = self.make("-n", goal).stdout.decode()
                builds = [line for line in out.split("\n") if "cmake --build" in line]
                self.assertEqual(len(builds), 1, out)
                self.assertIn("--target pagelinks manpage deb-changelog", builds[0])

    def test_make_run_says_it_starts_and_leaves_the_programs_output_alone(self):
        # A failing run, so that make's own line at the end shows as well.
        proc = subprocess.run(self.make_command("run"), env=self.make_env(), input=b"nope\n",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        direct = subprocess.run([BIN], input=b"nope\n", stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(proc.stdout, direct.stdout, "make run changed standard output")
        # The build of a current tree prints nothing; then the one line, then the program's
        # report, then make's note of the failed recipe.
        start = b"Starting %s/pagelinks: type a web address after its URL: prompt\n" % (
            BUILD_DIR.encode())
        self.assertTrue(proc.stderr.startswith(start + direct.stderr), proc.stderr)
        self.assertRegex(proc.stderr[len(start + direct.stderr):].decode(),
                         r"^make: \*\*\* \[Makefile:\d+: run\] Error 1\n$")


if __name__ == "__main__":
    unittest.main()
