"""The console driver on the real binary: prompt, address echo, failures and signals."""
import signal
import unittest

from harness import error_line, interrupted_at_prompt, run_pagelinks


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


if __name__ == "__main__":
    unittest.main()
