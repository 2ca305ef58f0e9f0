"""The console driver on the real binary: prompt, address echo, failures and signals, and
output that cannot be written."""
import os
import shutil
import signal
import subprocess
import time
import unittest

from harness import (DEADLINE, command, error_line, interrupted_at_prompt, is_root,
                     refusing_port, run_pagelinks)
from servers import Reply, ScriptedServer, response


class ConsoleTest(unittest.TestCase):
    def test_empty_input_ends_with_eof_error(self):
        run = run_pagelinks(b"")
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.stdout, b"URL:\n")
        self.assertEqual(error_line(run), b"Error: unhandled exception: EOF reached [EOFError]")
        self.assertIn(b"readLine", run.stderr)

    def test_no_standard_input_at_all(self):
        run = run_pagelinks(None)
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.stdout, b"URL:\n")
        self.assertEqual(error_line(run), b"Error: unhandled exception: EOF reached [EOFError]")

    def test_address_echo_keeps_bytes(self):
        cases = [
            (b"abc\r\n", b"abc"),
            (b"abc", b"abc"),
            (b"  spaced  \n", b"  spaced  "),
            (b"nul\x00inside\n", b"nul\x00inside"),
            (b"\n", b""),
        ]
        for given, address in cases:
            with self.subTest(given=given):
                run = run_pagelinks(given)
                self.assertEqual(run.lines()[:2], [b"URL:", b"given url is: " + address], run)
                self.assertEqual(run.returncode, 1, run)

    def test_sigint_while_waiting_for_the_address(self):
        run = interrupted_at_prompt()
        self.assertTrue(run.stdout.startswith(b"URL:\n"), run)
        self.assertEqual(run.returncode, -signal.SIGINT)
        lines = run.stderr.decode().splitlines()
        self.assertEqual(lines[0], "Traceback (most recent call last)")
        self.assertRegex(lines[1], r"^src/driver/main\.cpp\(\d+\) +main$")
        self.assertEqual(lines[-1], "SIGINT: Interrupted by Ctrl-C.")


# What ends every run whose output cannot be written for want of room.
DISK_FULL = b"Error: unhandled exception: No space left on device [OSError]"

# A page of 200 000 links: a large one, whose tree is printed on several threads and whose
# hrefs are copied by a helper while the links are printed.
MANY_LINKS = b'<a href="/d/x.html">x</a>' * 200000
# A large page of nested elements, whose tree alone is far more than the small disk holds,
# and a link at its end.
LARGE_TREE = b'<div class="c"><p>some text</p><b>x</b></div>\n' * 100000 + b'<a href="/e">e</a>'


def run_into_small_disk(stdin_bytes, size):
    """Runs the binary with standard output on a file of a tmpfs of size bytes, mounted in
    a private mount namespace; the run's stdout is what the file held once the run ended."""
    script = ["set -e", 'mount -t tmpfs -o size=%d tmpfs "$1"' % size, 'out="$1/out"',
              "shift", "set +e", '"$@" >"$out"', "status=$?", 'cat "$out"', 'exit "$status"']
    mount_point = os.path.dirname(os.path.abspath(__file__))  # hidden only inside the namespace
    prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c", "\n".join(script), "sh",
              mount_point]
    return run_pagelinks(stdin_bytes, argv_prefix=prefix)


def small_disk_available():
    if not is_root():
        return "needs root: mounts a small tmpfs in a private mount namespace (unshare -m)"
    missing = [tool for tool in ("unshare", "mount") if shutil.which(tool) is None]
    if missing:
        return "needs %s" % ", ".join(missing)
    return None


class StandardOutputTest(unittest.TestCase):
    """Writes of standard output that fail, wait or meet no reader."""

    def test_the_prompt_into_a_full_device_fails_before_the_address_is_read(self):
        # Nothing listens at the address: a run that went on past the prompt would end
        # with "Connection refused" at once.
        with refusing_port() as port:
            address = b"http://127.0.0.1:%d/\n" % port
            read_end, write_end = os.pipe()
            try:
                os.write(write_end, address)
                proc = subprocess.run(command(closed=">/dev/full"), stdin=read_end,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      timeout=DEADLINE)
                os.set_blocking(read_end, False)
                unread = os.read(read_end, 4096)
            finally:
                os.close(read_end)
                os.close(write_end)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        lines = proc.stderr.split(b"\n")
        self.assertEqual(len(lines), 4, proc.stderr)
        self.assertRegex(lines[0], rb"^src/driver/main\.cpp\(\d+\) +main$")
        self.assertRegex(lines[1], rb"^src/driver/console\.cpp\(\d+\) +echoBinSafe$")
        self.assertEqual(lines[2:], [DISK_FULL, b""])
        self.assertEqual(unread, address, "standard input must stay unread")

    def test_a_disk_that_fills_after_the_prompt(self):
        reason = small_disk_available()
        if reason:
            self.skipTest(reason)
        cases = [
            # row, page, the disk's size in bytes given those before the first link line
            ("in the link lines", MANY_LINKS, lambda before_links: before_links + (256 << 10)),
            ("in the tree", LARGE_TREE, lambda before_links: 320 << 10),
        ]
        for row, page, disk_size in cases:
            with self.subTest(row):
                replies = [Reply(response(body=page), close=True)] * 2
                with ScriptedServer(replies) as server:
                    whole = run_pagelinks(server.url() + b"\n")
                    links_at = whole.stdout.find(b"\nstriping\n") + 1
                    self.assertEqual(whole.returncode, 0, whole)
                    self.assertGreater(links_at, 0)
                    size = (disk_size(links_at) + 4095) // 4096 * 4096
                    self.assertLess(size, len(whole.stdout))
                    # Past the prompt, and on the side of the first link line the row says.
                    self.assertGreater(size, len(b"URL:\ngiven url is: \n" + server.url()))
                    self.assertEqual(size > links_at, row == "in the link lines")
                    run = run_into_small_disk(server.url() + b"\n", size)
                    server.stop()
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(error_line(run), DISK_FULL, run)
                self.assertEqual(run.stderr.count(b"Error: "), 1, run)
                # The disk took what it had room for, all of it in order, and nothing after.
                self.assertEqual(len(run.stdout), size, run)
                self.assertTrue(whole.stdout.startswith(run.stdout), run)

    def test_a_reader_that_has_gone_is_no_failure(self):
        # A pipe nobody reads: every write fails with EPIPE, in the tree on several threads
        # and in the link lines alike; the run ends as it would have.
        for row, page in [("many links", MANY_LINKS), ("a large tree", LARGE_TREE)]:
            with self.subTest(row):
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    with ScriptedServer([response(body=page)]) as server:
                        proc = subprocess.run(command(), input=server.url() + b"\n",
                                              stdout=write_end, stderr=subprocess.PIPE,
                                              timeout=DEADLINE)
                        server.stop()
                finally:
                    os.close(write_end)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(server.connections, 1)


    def test_output_left_non_blocking_is_waited_for(self):
        # Standard output is a pipe whose writer side someone set non-blocking, read slowly:
        # the writes that would block are waited out, and every byte arrives.
        replies = [Reply(response(body=MANY_LINKS), close=True)] * 2
        with ScriptedServer(replies) as server:
            whole = run_pagelinks(server.url() + b"\n")
            read_end, write_end = os.pipe()
            os.set_blocking(write_end, False)
            try:
                proc = subprocess.Popen(command(), stdin=subprocess.PIPE, stdout=write_end,
                                        stderr=subprocess.PIPE)
            finally:
                os.close(write_end)
            with os.fdopen(read_end, "rb", buffering=0) as reader:
                proc.stdin.write(server.url() + b"\n")
                proc.stdin.close()
                got = []
                deadline = time.monotonic() + DEADLINE
                while time.monotonic() < deadline:
                    block = reader.read(1 << 16)
                    if not block:
                        break
                    got.append(block)
                    time.sleep(0.001)
            status = proc.wait(timeout=DEADLINE)
            err = proc.stderr.read()
            proc.stderr.close()
            server.stop()
        self.assertEqual((whole.returncode, status, err), (0, 0, b""))
        self.assertTrue(b"".join(got) == whole.stdout, "%d bytes, not %d" % (
            sum(map(len, got)), len(whole.stdout)))

if __name__ == "__main__":
    unittest.main()
