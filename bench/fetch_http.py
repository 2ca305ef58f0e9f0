#!/usr/bin/env python3
"""Plain-HTTP fetch benchmark: pagelinks against the floor and curl.

nginx on 127.0.0.1 serves one 64 MB page (one long text run, so reading it as HTML and
printing it is trivial). In the same run, interleaved, this times:
  floor      bench/fetch_floor.c: plain 4000-byte recv calls into a growing buffer
  curl       curl -s -o /dev/null
  fetch      bench_fetch_body (bench/fetch_body.cpp), when built: the client's getContent
             alone, to show what the client adds to the 4000-byte reads
  pagelinks  the whole program: start-up, fetch, tree, print (to /dev/null), links
and reports each one's median wall time and peak memory (maximum resident set).
Targets: pagelinks at most 1.5 times the floor's time, and peak memory at most 2.5 times
the body size.

Needs nginx, curl and a C compiler. Usage:
  bench/fetch_http.py [path/to/pagelinks] [runs]   (default build-bench/pagelinks, 5)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import nginx  # noqa: E402

PAGE_BYTES = 64 * 1024 * 1024
DEADLINE = 300


def run_measured(cmd, stdin_bytes=b""):
    """Wall time and peak resident set (bytes) of one run; fails on a non-zero status."""
    with tempfile.TemporaryFile() as stdin:
        stdin.write(stdin_bytes)
        stdin.seek(0)
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        deadline = time.monotonic() + DEADLINE
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid != 0:
                break
            if time.monotonic() > deadline:
                proc.kill()
                raise RuntimeError("%s took too long" % cmd[0])
            time.sleep(0.001)
        elapsed = time.perf_counter() - start
        err = proc.stderr.read()
        proc.stderr.close()
        proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd[0], proc.returncode, err[-2000:]))
    return elapsed, usage.ru_maxrss * 1024


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-bench",
                                                                "pagelinks")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    scratch = tempfile.mkdtemp(prefix="pagelinks-bench-")
    floor = os.path.join(scratch, "fetch_floor")
    subprocess.run(["cc", "-O2", "-o", floor, os.path.join(HERE, "fetch_floor.c")], check=True,
                   timeout=120)
    # Written in pieces: a 64 MB object in this process would count in every child's peak
    # memory, which the kernel takes from before the child's exec.
    server = nginx.Nginx(files={"big.html": b""})
    with open(os.path.join(server.www, "big.html"), "wb") as f:
        for _ in range(PAGE_BYTES // (1 << 20)):
            f.write(b"x" * (1 << 20))
    try:
        server.start()
        url = server.url("/big.html")
        commands = {
            "floor": ([floor, str(server.port), "/big.html"], b""),
            "curl": (["curl", "-s", "-o", "/dev/null", url], b""),
        }
        fetch_only = os.path.join(os.path.dirname(binary), "bench", "bench_fetch_body")
        if os.path.exists(fetch_only):
            commands["fetch"] = ([fetch_only, url], b"")
        commands["pagelinks"] = ([binary], url.encode() + b"\n")
        results = {name: ([], []) for name in commands}
        for name, (cmd, stdin) in commands.items():  # warm the page cache and the server
            run_measured(cmd, stdin)
        for _ in range(runs):
            for name, (cmd, stdin) in commands.items():
                t, rss = run_measured(cmd, stdin)
                results[name][0].append(t)
                results[name][1].append(rss)
    finally:
        server.stop()
        server.cleanup()
    floor_time = statistics.median(results["floor"][0])
    print("64 MB page from nginx on 127.0.0.1, median of %d runs" % runs)
    for name, (times, rss) in results.items():
        t = statistics.median(times)
        print("  %-10s %8.1f ms  %5.2fx floor   peak %7.1f MB  %5.2fx body" % (
            name, t * 1000, t / floor_time, max(rss) / 1e6, max(rss) / PAGE_BYTES))
    pl_time = statistics.median(results["pagelinks"][0])
    pl_rss = max(results["pagelinks"][1])
    print("targets: time <= 1.50x floor: %s; peak memory <= 2.50x body: %s" % (
        "met" if pl_time <= 1.5 * floor_time else "MISSED",
        "met" if pl_rss <= 2.5 * PAGE_BYTES else "MISSED"))


if __name__ == "__main__":
    main()
