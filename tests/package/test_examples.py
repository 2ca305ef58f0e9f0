"""The examples of the README and of the manual page are real runs: each is made again here,
with the real binary against a loopback server, and compared with the text as written.

When one fails, its message names the file and the lines to update and gives the text
that the program prints now, ready to paste. The failure examples show trace lines, whose
numbers move whenever the lines they point at move (src/driver/main.cpp,
src/fetch/httpclient.cpp): that is what they are compared for, so that no document shows a
trace the program no longer prints.
"""
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

from pkgtools import BIN, SOURCE_DIR, ScriptedServer, response

README = os.path.join(SOURCE_DIR, "README.md")
MAN_SOURCE = os.path.join(SOURCE_DIR, "doc", "pagelinks.1.in")
DEADLINE = 60  # seconds for a run, a server's start and a server's stop


class Block:
    """A literal block of a document: its text and the lines it takes in the source."""

    def __init__(self, path, first, lines):
        self.path = path
        self.first = first  # 1-based number of the block's first line
        self.lines = lines

    def text(self):
        return "".join(line + "\n" for line in self.lines)

    def where(self):
        return "%s, lines %d-%d" % (os.path.relpath(self.path, SOURCE_DIR), self.first,
                                    self.first + len(self.lines) - 1)


def readme_blocks(heading):
    """The fenced blocks of the README's section with that heading, in order."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index("## " + heading)
    blocks, inside = [], None
    for number in range(start + 1, len(lines)):
        line = lines[number]
        if line.startswith("## "):
            break
        if line.startswith("```"):
            if inside is None:
                inside = Block(README, number + 2, [])
            else:
                blocks.append(inside)
                inside = None
        elif inside is not None:
            inside.lines.append(line)
    assert blocks, "README.md has no code block under ## %s" % heading
    return blocks


def man_blocks(section):
    """The .EX ... .EE blocks of a section of the manual page's source, roff escapes undone."""
    with open(MAN_SOURCE, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index(".SH " + section)
    blocks, inside = [], None
    for number in range(start + 1, len(lines)):
        line = lines[number]
        if line.startswith(".SH "):
            break
        if line == ".EX":
            inside = Block(MAN_SOURCE, number + 2, [])
        elif line == ".EE":
            blocks.append(inside)
            inside = None
        elif inside is not None:
            plain = re.sub(r"\\f[BIPR]", "", line).replace("\\-", "-").replace("\\e", "\\")
            inside.lines.append(plain)
    assert blocks, "the manual page has no .EX block under .SH %s" % section
    return blocks


def shell(script, cwd, stdin=subprocess.DEVNULL, **kwargs):
    """A POSIX shell running the text of a document's block, as a reader would paste it;
    in a process group of its own, so that what it started can be stopped with it."""
    return subprocess.Popen(["sh", "-c", script], cwd=cwd, stdin=stdin,
                            start_new_session=True, **kwargs)


def stop_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(DEADLINE)


def with_binary(text):
    """A command of the README, which runs the program from the source tree, made to run
    this build's program wherever the test runs it."""
    return text.replace("build/pagelinks", BIN)


class ExamplesTest(unittest.TestCase):
    def assertShows(self, block, printed, note=""):
        """The block holds exactly what the program printed, or the failure says what to
        write there instead."""
        if block.text() != printed:
            self.fail("%s is not what the program prints now%s; replace those lines with:\n%s"
                      % (block.where(), note, printed))

    def serve_try_it(self, work):
        """Runs the README's serving commands in a shell, on a port the system picks, and
        returns the server process and its port once it accepts connections."""
        serve = readme_blocks("Try it")[0].text()
        self.assertIn(" 8080\n", serve, "the README's server should listen on port 8080")
        # Port 0: the system picks a free one, which the server prints when it listens.
        proc = shell(serve.replace(" 8080\n", " 0\n"), work, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, env=dict(os.environ, PYTHONUNBUFFERED="1",
                                                         TMPDIR=work))
        self.addCleanup(proc.stdout.close)
        self.addCleanup(stop_group, proc)
        deadline = time.monotonic() + DEADLINE
        line = b""
        while time.monotonic() < deadline and proc.poll() is None:
            line = proc.stdout.readline()
            match = re.search(rb" port (\d+)", line)
            if match:
                return proc, int(match.group(1))
        self.fail("the README's server did not start: %r (status %r)" % (line, proc.poll()))

    def test_try_it_prints_the_example_run(self):
        with tempfile.TemporaryDirectory(prefix="pagelinks-try-") as work:
            server, port = self.serve_try_it(work)
            fetch = readme_blocks("Try it")[1]
            example = readme_blocks("An example run")[0]
            command = "$ " + fetch.text().strip()
            self.assertEqual(example.lines[0], command,
                             "%s should begin with the command of Try it" % example.where())
            proc = shell(with_binary(fetch.text()).replace(":8080/", ":%d/" % port), work,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = proc.communicate(timeout=DEADLINE)
            stop_group(server)
        self.assertEqual((proc.returncode, err), (0, b""))
        printed = command + "\n" + out.decode().replace(":%d/" % port, ":8080/")
        self.assertShows(example, printed)

    def test_manual_example_serves_the_readme_page_and_prints_its_run(self):
        page_block, session = man_blocks("EXAMPLES")[:2]
        page = page_block.text().rstrip("\n")
        self.assertIn("'%s'" % page, readme_blocks("Try it")[0].text(),
                      "%s and the README's Try it should serve the same page"
                      % page_block.where())
        command = "$ echo http://127.0.0.1:8080/ | pagelinks"
        self.assertEqual(session.lines[0], command)
        with ScriptedServer([response(body=page.encode())]) as server:
            proc = subprocess.run([BIN], input=b"http://127.0.0.1:%d/\n" % server.port,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=DEADLINE)
            server.stop()
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        out = proc.stdout.decode().replace(":%d/" % server.port, ":8080/")
        self.assertShows(session, command + "\n" + out)

    def test_readme_failure_example_is_a_real_run(self):
        block = readme_blocks("Failures and exit status")[0]
        command = "$ echo nope | build/pagelinks"
        self.assertEqual(block.lines[0], command)
        # Standard output and standard error into one pipe, as a terminal shows them.
        proc = subprocess.run(["sh", "-c", with_binary(command[2:])], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                              timeout=DEADLINE)
        self.assertEqual(proc.returncode, 1)
        self.assertShows(block, command + "\n" + proc.stdout.decode(),
                         " (its trace lines follow the sources)")

    def test_manual_failure_example_is_a_real_run(self):
        block = man_blocks("DIAGNOSTICS")[1]
        proc = subprocess.run([BIN], input=b"nope\n", stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=DEADLINE)
        self.assertEqual((proc.returncode, proc.stdout), (1, b"URL:\ngiven url is: nope\n"))
        self.assertShows(block, proc.stderr.decode(), " (its trace lines follow the sources)")


if __name__ == "__main__":
    unittest.main()
