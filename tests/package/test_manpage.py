"""The manual page: it formats without warnings within 80 columns, the build fills in the
version, and what it states matches the program. Its examples are checked, with the
README's, in test_examples."""
import os
import re
import subprocess
import unittest

from pkgtools import (BIN, MAN_PAGE, MAN_SOURCE, SOURCE_DIR, ScriptedServer, project_version,
                      response, run_binary, tool)

# The sections, in the order of man-pages(7): EXIT STATUS after DESCRIPTION, EXAMPLES after
# BUGS, SEE ALSO last. DIAGNOSTICS stands where that order puts ERRORS, beside the exit
# status it explains; SECURITY where it puts NOTES.
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS", "ENVIRONMENT",
            "FILES", "SECURITY", "BUGS", "EXAMPLES", "SEE ALSO"]


def source_text():
    with open(MAN_SOURCE, encoding="utf-8") as f:
        return f.read()


def rendered(width="80"):
    """The page as man shows it, at that width, with the overstrikes of bold and
    underlined text (which man writes when the output is not a terminal) undone."""
    env = dict(os.environ, MANWIDTH=width)
    out = tool("man", "-l", MAN_PAGE, env=env).stdout.decode()
    return re.sub(r".\x08", "", out)


def section(text, name):
    """The rendered text of one section, its heading left out."""
    match = re.search(r"(?ms)^%s\n(.*?)(?=^[A-Z][A-Z ]+$|\Z)" % re.escape(name), text)
    return match.group(1) if match else ""


def flat(text):
    """Rendered text with its line breaks and justification spaces folded to one space."""
    return " ".join(text.split())


def string_literals(header, name):
    """The value of a constant in a header, adjacent string literals joined."""
    with open(os.path.join(SOURCE_DIR, header)) as f:
        text = f.read()
    body = re.search(name + r"\s*=\s*(.*?);", text, re.S).group(1)
    return re.findall(r'"([^"]*)"', body)


class FormattingTest(unittest.TestCase):
    def test_groff_reports_no_warnings(self):
        proc = tool("groff", "-man", "-ww", "-z", MAN_PAGE)
        self.assertEqual(proc.stderr, b"")

    def test_sections_come_in_the_usual_order(self):
        out = rendered()
        self.assertEqual(re.findall(r"(?m)^([A-Z][A-Z ]+)$", out), SECTIONS)
        self.assertIn("pagelinks - print a web page's document tree", out)

    def test_every_line_fits_80_columns(self):
        long = [line for line in rendered().split("\n") if len(line) > 80]
        self.assertEqual(long, [], "lines over 80 columns at MANWIDTH=80")

    def test_version_is_the_projects(self):
        # The header and footer carry the version of project() in CMakeLists.txt.
        with open(MAN_PAGE, encoding="utf-8") as f:
            th = [line for line in f if line.startswith(".TH ")]
        self.assertEqual(th, ['.TH PAGELINKS 1 2026-12-22 "pagelinks %s" "User Commands"\n'
                              % project_version()])
        self.assertIn("pagelinks %s" % project_version(), rendered().strip().split("\n")[-1])

    def test_built_page_is_the_source_with_the_version(self):
        with open(MAN_PAGE, encoding="utf-8") as f:
            built = f.read()
        self.assertEqual(built, source_text().replace("@PROJECT_VERSION@", project_version()))
        self.assertNotIn("@", built)

    def test_synopsis_lines_are_plain_posix_shell(self):
        lines = [line.strip() for line in section(rendered(), "SYNOPSIS").split("\n")]
        lines = [line for line in lines if line]
        self.assertGreaterEqual(len(lines), 2, lines)
        for line in lines:
            with self.subTest(line=line):
                # dash is the plain POSIX shell: no <<<, no arrays, no [[.
                command = line.replace("url", "http://127.0.0.1:1/")
                proc = subprocess.run(["dash", "-n", "-c", command], stderr=subprocess.PIPE,
                                      timeout=30)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""), line)
                self.assertTrue(line.startswith("pagelinks") or "| pagelinks" in line, line)

    def test_see_also_and_environment(self):
        out = rendered()
        self.assertIn("openssl(1)", section(out, "SEE ALSO"))
        environment = flat(section(out, "ENVIRONMENT"))
        for name in ["SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "LD_LIBRARY_PATH"]:
            self.assertIn(name, environment)


class StatementsTest(unittest.TestCase):
    """What the description says of arguments, addresses and a closed output, against the
    program. The redirect limit is the client's own test's to check."""

    PAGE = b"<p><a href='/a/b.c'>b</a></p>"

    def description(self):
        return flat(section(rendered(), "DESCRIPTION"))

    def test_arguments_are_ignored(self):
        self.assertIn("command-line arguments are ignored", self.description())
        runs = []
        for args in [[], ["http://127.0.0.1:1/", "--help", "-"]]:
            with ScriptedServer([response(body=self.PAGE)]) as server:
                proc = subprocess.run([BIN] + args, input=b"http://127.0.0.1:%d/\n" % server.port,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                server.stop()
            runs.append((proc.returncode, proc.stdout.replace(b":%d/" % server.port, b":P/"),
                         proc.stderr, len(server.received)))
        self.assertEqual(runs[1], runs[0])
        self.assertEqual(runs[0][0], 0)

    def test_host_and_port_without_scheme_is_read_as_a_scheme(self):
        self.assertIn("localhost:8080/x is read as the scheme localhost with no host at all",
                      self.description())
        self.assertIn("Additional info: Name or service not known", self.description())
        # A server really listens on that port: the address never reaches it.
        with ScriptedServer([response(body=self.PAGE)]) as server:
            status, out, err = run_binary(BIN, b"localhost:%d/x\n" % server.port)
            server.stop()
        self.assertEqual(status, 1)
        self.assertEqual(server.received, [])
        self.assertEqual(err.strip().split(b"\n")[-1],
                         b"Error: unhandled exception: Additional info: Name or service not "
                         b"known [OSError]")

    def test_output_to_a_closed_pipe_keeps_the_exit_status(self):
        self.assertIn("the rest of the output is lost without a word", self.description())
        for row, replies, status in [("a page", [response(body=self.PAGE)], 0),
                                     ("an error", [response(b"404 Not Found", body=b"x")], 1)]:
            with self.subTest(row=row):
                read_end, write_end = os.pipe()
                os.close(read_end)  # nobody will read: every write fails with EPIPE
                with ScriptedServer(replies) as server:
                    proc = subprocess.run([BIN], input=b"http://127.0.0.1:%d/\n" % server.port,
                                          stdout=write_end, stderr=subprocess.PIPE, timeout=60)
                    server.stop()
                os.close(write_end)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertEqual(len(server.received), 1)
                if status == 0:
                    self.assertEqual(proc.stderr, b"")
                else:
                    self.assertTrue(proc.stderr.endswith(b"[HttpRequestError]\n"), proc.stderr)


class FilesTest(unittest.TestCase):
    def test_files_lists_the_ca_locations_in_the_order_searched(self):
        locations = string_literals("src/fetch/sslcontext.h", "kCaLocations")
        self.assertEqual(len(locations), 7)
        text = source_text()
        block = re.search(r"^\.SH FILES\n.*?^\.nf\n(.*?)^\.fi\n", text, re.S | re.M).group(1)
        self.assertEqual(block.split(), locations)

    def test_files_names_the_library_patterns_tried(self):
        # Each pattern is written on two lines, broken after a `|`, to fit 80 columns.
        text = source_text()
        blocks = re.findall(r"^\.nf\n(.*?)^\.fi\n", text[text.index(".SH FILES"):], re.S | re.M)
        written = re.sub(r"\|\n +", "|", blocks[1]).split("\n")
        for name in ["kLibcryptoPattern", "kLibsslPattern"]:
            with self.subTest(name=name):
                self.assertIn("".join(string_literals("src/fetch/ssllib.h", name)), written)


if __name__ == "__main__":
    unittest.main()
