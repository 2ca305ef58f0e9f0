"""The manual page: it formats without warnings, and what it states matches the program."""
import os
import re
import unittest

from pkgtools import BIN, MAN_PAGE, SOURCE_DIR, ScriptedServer, response, run_binary, tool


def source_text():
    with open(MAN_PAGE, encoding="utf-8") as f:
        return f.read()


def example_blocks():
    """The .EX ... .EE blocks of the page, with the roff escapes they use undone."""
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE\n", source_text(), re.S | re.M)
    plain = []
    for block in blocks:
        block = re.sub(r"\\f[BIPR]", "", block).replace("\\-", "-").replace("\\e", "\\")
        plain.append(block.encode())
    return plain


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

    def test_man_renders_every_section(self):
        env = dict(os.environ, MANWIDTH="80")
        out = tool("man", "-l", MAN_PAGE, env=env).stdout.decode()
        # Bold and underlined text come as overstrikes when the output is not a terminal.
        out = re.sub(r".\x08", "", out)
        headings = re.findall(r"(?m)^([A-Z][A-Z ]+)$", out)
        self.assertEqual(headings, ["NAME", "SYNOPSIS", "DESCRIPTION", "EXAMPLES", "EXIT STATUS",
                                    "DIAGNOSTICS", "FILES", "SECURITY", "BUGS"])
        self.assertIn("pagelinks - print a web page's document tree", out)


class ContentTest(unittest.TestCase):
    def test_example_session_is_what_the_program_prints(self):
        blocks = example_blocks()
        page = blocks[0].rstrip(b"\n")
        session = blocks[1].split(b"\n")
        command, expected = session[0], b"\n".join(session[1:])
        self.assertEqual(command, b"$ echo http://127.0.0.1:8080/ | pagelinks")
        with ScriptedServer([response(body=page)]) as server:
            status, out, err = run_binary(BIN, b"http://127.0.0.1:%d/\n" % server.port)
            server.stop()
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, expected.replace(b":8080/", b":%d/" % server.port))

    def test_failure_example_ends_with_the_programs_last_line(self):
        report = example_blocks()[3]
        status, out, err = run_binary(BIN, b"nope\n")
        self.assertEqual(status, 1)
        self.assertEqual(out, b"URL:\ngiven url is: nope\n")
        # The trace's locations move as the sources change; the operations and the last
        # line are the program's own.
        names = lambda text: [line.split()[-1] for line in text.strip().split(b"\n")[:-1]]
        self.assertEqual(names(report), names(err))
        self.assertEqual(report.strip().split(b"\n")[-1], err.strip().split(b"\n")[-1])

    def test_files_lists_the_ca_locations_in_the_order_searched(self):
        locations = string_literals("src/fetch/sslcontext.h", "kCaLocations")
        self.assertEqual(len(locations), 7)
        text = source_text()
        block = re.search(r"^\.SH FILES\n.*?^\.nf\n(.*?)^\.fi\n", text, re.S | re.M).group(1)
        self.assertEqual(block.split(), locations)

    def test_files_names_the_library_patterns_tried(self):
        text = source_text()
        for name in ["kLibcryptoPattern", "kLibsslPattern"]:
            with self.subTest(name=name):
                self.assertIn("\n" + "".join(string_literals("src/fetch/ssllib.h", name)) + "\n",
                              text)


if __name__ == "__main__":
    unittest.main()
