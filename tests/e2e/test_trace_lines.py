"""The trace of real failures names, for every operation, the line of the call it was
making: the source text at each entry's file and line holds the call of the next
operation, and the innermost entry's line holds the raise or check that ended the run.

The lines are looked up in the sources (PAGELINKS_SOURCE_DIR), never written down as
numbers, so the tests survive edits and still catch a line that is off by one.
"""
import os
import re
import signal
import unittest

from harness import SOURCE_DIR, interrupted_at_prompt, refusing_port, run_pagelinks
from servers import ScriptedServer, response

ENTRY = re.compile(r"^(?P<file>\S+?)(?:\((?P<line>\d+)\))? +(?P<name>\S+)$")

# What the innermost entry's line shows: a raise or a check of the failure, or, for a
# run ended while an operation waits or is being entered, that operation's own guard.
RAISES = r"\braise\(|\bhttpError\(|\bcheckSuccess\("
GUARD = r"\bPL_FUNC_AT\(|\bPL_OP_AT\("


def source_line(path, number):
    with open(os.path.join(SOURCE_DIR, path), encoding="utf-8") as f:
        lines = f.read().split("\n")
    return lines[number - 1] if 0 < number <= len(lines) else None


def trace_entries(stderr):
    """(file, line, name) per trace line of a report, outermost first; the traceback
    heading, the omission line and the closing line are left out."""
    entries = []
    for text in stderr.decode().splitlines():
        if text.startswith(("Traceback ", "Error: ", "SIGINT: ")) or text.endswith(" omitted) ..."):
            continue
        m = ENTRY.match(text)
        assert m is not None, "not a trace line: %r" % text
        entries.append((m.group("file"), int(m.group("line") or 0), m.group("name")))
    return entries


class TraceLinesTest(unittest.TestCase):
    def check_trace(self, stderr, first, innermost_name, innermost_text):
        entries = trace_entries(stderr)
        self.assertGreaterEqual(len(entries), 2, stderr)
        self.assertEqual(entries[0][2], first, stderr)
        for (path, number, name), (_, _, called) in zip(entries, entries[1:]):
            text = source_line(path, number)
            self.assertIsNotNone(text, "%s(%d) %s: no such line" % (path, number, name))
            self.assertRegex(text, r"\b%s\s*\(" % re.escape(called),
                             "%s(%d) %s should call %s" % (path, number, name, called))
        path, number, name = entries[-1]
        self.assertEqual(name, innermost_name, stderr)
        text = source_line(path, number)
        self.assertIsNotNone(text, "%s(%d): no such line" % (path, number))
        self.assertRegex(text, innermost_text, "%s(%d) %s" % (path, number, name))

    def test_failures_name_the_call_in_every_operation(self):
        with refusing_port() as refused:
            cases = [
                # (row, stdin, the server's replies or None, kind, innermost operation)
                ("no scheme", b"nope\n", None, b"[ValueError]", "requestAux"),
                ("refused", b"http://127.0.0.1:%d/\n" % refused, None, b"[OSError]", "dial"),
                ("404", None, [response(status=b"404 Not Found", body=b"gone")],
                 b"[HttpRequestError]", "getContent"),
                ("chunk size", None,
                 [response(headers=[b"Transfer-Encoding: chunked"], body=b"zz\r\n",
                           length=False)],
                 b"[ProtocolError]", "parseChunks"),
            ]
            for row, stdin, replies, kind, innermost in cases:
                with self.subTest(row):
                    if replies is None:
                        run = run_pagelinks(stdin)
                    else:
                        with ScriptedServer(replies) as server:
                            run = run_pagelinks(b"http://127.0.0.1:%d/\n" % server.port)
                    self.assertEqual(run.returncode, 1, run)
                    self.assertTrue(run.stderr.rstrip(b"\n").endswith(kind), run)
                    self.check_trace(run.stderr, "main", innermost, RAISES)

    def test_output_that_cannot_be_written_names_the_line(self):
        # The prompt into a full device.
        run = run_pagelinks(b"", closed=">/dev/full")
        self.assertEqual(run.returncode, 1, run)
        self.assertTrue(run.stderr.endswith(b"No space left on device [OSError]\n"), run)
        self.check_trace(run.stderr, "main", "echoBinSafe", RAISES)

    def test_nesting_limit_names_the_call_that_went_too_deep(self):
        page = b"<div>" * 3000 + b"x" + b"</div>" * 3000
        with ScriptedServer([response(body=page)]) as server:
            run = run_pagelinks(b"http://127.0.0.1:%d/\n" % server.port)
        self.assertEqual(run.returncode, 1, run)
        self.assertIn(b"Error: call depth limit reached", run.stderr)
        entries = trace_entries(run.stderr)
        self.assertEqual([e[2] for e in entries[:2]], ["main", "parseHtml"])
        self.check_trace(run.stderr, "main", entries[-1][2], GUARD)

    def test_sigint_at_the_prompt_names_the_read(self):
        run = interrupted_at_prompt()
        self.assertTrue(run.stdout.startswith(b"URL:\n"), run)
        self.assertEqual(run.returncode, -signal.SIGINT)
        self.assertEqual([e[2] for e in trace_entries(run.stderr)], ["main", "readLine"])
        self.check_trace(run.stderr, "main", "readLine", GUARD)


if __name__ == "__main__":
    unittest.main()
