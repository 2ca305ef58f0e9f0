"""Helper threads on the real binary: a helper may only ever make a run faster. Signals are
the main thread's, a helper's allocation failure is its own giving up, and a memory limit
at which the plain path finishes lets the normal run finish.

The plain path is the run pinned to one CPU, where no helper starts.
"""
import concurrent.futures
import os
import resource
import signal
import subprocess
import time
import unittest

import harness
from harness import DEADLINE, StreamedRun, sanitized_build, sizes
from servers import ScriptedServer, response

MiB = 1 << 20
# The pages' size: 4 MiB past the size from which a page is read ahead (20 MiB).
PAGE_BYTES = sizes()["kReadAheadFrom"] + 4 * MiB

# 20 MiB of small elements, read ahead while they arrive and printed in parallel.
FLAT = b"<p>word</p>" * (PAGE_BYTES // 11)
# 20 MiB of links, whose hrefs a helper copies out of the tree while the lines are written.
LINKS = b"<a href=/d/page.html>x</a>" * (PAGE_BYTES // 26)
# 20 MiB of elements nested 25 deep, read ahead while they arrive: the limits below cross
# the one at which reading it runs out of memory. Its printed tree, some 160 MB, is hashed
# as it streams.
DEEP = (b"<div>" * 25 + b"<b>x</b>" * 1000 + b"</div>" * 25) * (PAGE_BYTES // 8275)
# 20 MiB of blocks nested 900 deep, each level an element beside a short text: every level
# of a block is heavy. Read ahead on a helper, so the main thread's stack first goes deep
# when the tree is printed.
DEEP_BLOCK = b"<div>x" * 900 + b"<b>y</b>" * 100 + b"</div>" * 900
DEEP_BLOCKS = DEEP_BLOCK * (PAGE_BYTES // len(DEEP_BLOCK))


def limited(megabytes):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes * MiB, megabytes * MiB))
    return limit


def run_on(page, limit_mib=None, one_cpu=False):
    """One run on page: (status, SHA-256 of standard output after the prompt and the address
    echo, standard error)."""
    prefix = ["taskset", "-c", str(min(os.sched_getaffinity(0)))] if one_cpu else []
    with ScriptedServer([response(body=page)]) as server:
        run = StreamedRun(server.url() + b"\n", argv_prefix=prefix,
                          preexec_fn=limited(limit_mib) if limit_mib else None)
    return run.returncode, run.sha256, run.stderr


# An address-space limit means nothing under a sanitizer, which reserves terabytes.
@unittest.skipIf(sanitized_build(), "a sanitizer build cannot run under an address-space limit")
class MemoryLimitTest(unittest.TestCase):
    def test_out_of_memory_is_written_once(self):
        for limit in range(128, 321, 32):
            with self.subTest(limit=limit):
                status, _, err = run_on(DEEP, limit)
                if status == 0:
                    self.assertEqual(err, b"")
                else:
                    self.assertEqual((status, err), (1, b"out of memory\n"))

    def test_a_limit_the_plain_path_meets_lets_the_run_finish(self):
        finishes_where_the_plain_path_does(self, FLAT, (192, 320))


# Its own class, so that it runs beside the one above.
@unittest.skipIf(sanitized_build(), "a sanitizer build cannot run under an address-space limit")
class LinkCopiesMemoryLimitTest(unittest.TestCase):
    def test_no_memory_for_the_copies_lets_the_run_finish(self):
        finishes_where_the_plain_path_does(self, LINKS, (144, 208))


# Its own class, so that it runs beside the ones above.
@unittest.skipIf(sanitized_build(), "a sanitizer build cannot run under an address-space limit")
class DeepPageMemoryLimitTest(unittest.TestCase):
    def test_a_deep_page_finishes_wherever_the_plain_path_does(self):
        # The limits at which the printing's memory once failed the run, or the main thread's
        # stack could not grow, sit in narrow windows: every 4 MiB, a few runs at once.
        limits = range(128, 257, 4)
        workers = max(2, min(6, len(os.sched_getaffinity(0))))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            runs = {(limit, one_cpu): pool.submit(run_on, DEEP_BLOCKS, limit, one_cpu)
                    for limit in limits for one_cpu in (True, False)}
            for limit in limits:
                with self.subTest(limit=limit):
                    plain, normal = runs[limit, True].result(), runs[limit, False].result()
                    for run in (plain, normal):
                        self.assertGreaterEqual(run[0], 0, "ended by a signal")
                        if run[0] != 0:
                            self.assertEqual((run[0], run[2]), (1, b"out of memory\n"))
                    if plain[0] == 0:
                        self.assertEqual(normal, plain)


def finishes_where_the_plain_path_does(test, page, limits):
    """At limits at which a helper, or the memory it took, once left too little for the rest."""
    status, whole, err = run_on(page)
    test.assertEqual((status, err), (0, b""))
    for limit in limits:
        with test.subTest(limit=limit):
            plain = run_on(page, limit, one_cpu=True)
            test.assertEqual(plain, (0, whole, b""), "the plain path fails here")
            test.assertEqual(run_on(page, limit), (0, whole, b""))


class InterruptTest(unittest.TestCase):
    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "no helpers start on one CPU")
    def test_two_interrupts_while_helpers_print_give_one_report(self):
        # Standard output and error in one pipe that is not read for a moment, as in
        # `pagelinks 2>&1 | less` while the pager waits: the printing stops on a full pipe,
        # and the report of the first SIGINT waits there too when the second comes.
        page = b"<p>" + b"<b>some bold text</b>" * (4 * MiB // 21)
        for attempt in range(3):
            with self.subTest(attempt=attempt), ScriptedServer([response(body=page)]) as server:
                read, write = os.pipe()
                with os.fdopen(read, "rb") as out:
                    proc = subprocess.Popen([harness.BIN], stdin=subprocess.PIPE, stdout=write,
                                            stderr=write)
                    os.close(write)
                    proc.stdin.write(server.url() + b"\n")
                    proc.stdin.close()
                    time.sleep(1.0)  # the fetch is done and the printing waits on the pipe
                    proc.send_signal(signal.SIGINT)
                    time.sleep(0.001)
                    proc.send_signal(signal.SIGINT)
                    text = out.read()
                    proc.wait(DEADLINE)
                self.assertEqual(proc.returncode, -signal.SIGINT)
                report = text[text.rfind(b"Traceback"):]
                self.assertEqual(text.count(b"SIGINT: Interrupted by Ctrl-C.\n"), 1, report)
                self.assertEqual(text.count(b"Traceback (most recent call last)\n"), 1, report)
                self.assertNotIn(b"No stack traceback available", text)
                self.assertTrue(report.endswith(b"SIGINT: Interrupted by Ctrl-C.\n"), report)
                self.assertIn(b"src/driver/main.cpp(", report)


if __name__ == "__main__":
    unittest.main()
