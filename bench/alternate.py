#!/usr/bin/env python3
"""End-to-end benchmark: several builds of pagelinks taking turns on the same pages.

It serves the pages of bench/side_by_side.py (made the same way, in a temporary
directory) from a loopback nginx over plain HTTP and, as root, over TLS in the same
private mount namespace, and measures each build the same way: forked by
bench/measure_run.c, which takes the wall time, the user + system CPU time and the peak
resident set. The builds are given as NAME=PATH; the first is the one the others are
compared with.

One round runs every build once on every page over every scheme; the build that starts
rotates from round to round, so that whatever the machine drifts by touches them all
alike. A warm-up round comes first and is not counted. Before it, each build runs once
more on every page and scheme with its standard output hashed: the builds must print the
same bytes, and the report says whether they did.

For each page and scheme the table gives each build's median wall time, its fastest
run, its median CPU time and its median peak, then two ratios to the first build (above 1
is slower): the median of the per-round ratios, which cancels what a round drifts by, with
their quartiles, and the ratio of the fastest runs. A summary table with the per-round
ratios ends the report.

--taskset CPUS (for example 0,1) pins this script before anything starts, so nginx, the
builds and the tools all run on those CPUs, as under `taskset -c CPUS`.

Usage: bench/alternate.py NAME=PATH NAME=PATH... [--rounds N] [--large] [--taskset CPUS]
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import time

import side_by_side as sbs
from side_by_side import MIB, Command, log, med, ms

SCHEMES = ("http", "https")


def output_hash(binary, url_path):
    """The SHA-256 of what binary prints for the address in url_path, and its status."""
    digest = hashlib.sha256()
    with open(url_path, "rb") as url:
        proc = subprocess.Popen([binary], stdin=url, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=sbs.CHILD_ENV)
        for chunk in iter(lambda: proc.stdout.read(1 << 20), b""):
            digest.update(chunk)
        status = proc.wait(timeout=sbs.DEADLINE)
    return digest.hexdigest(), status


class Case:
    """One page over one scheme: a Command per build, in the order the builds were given."""

    def __init__(self, page, size, scheme, url_path, builds):
        self.page, self.size, self.scheme = page, size, scheme
        self.commands = [Command(name, [[path]], url_path) for name, path in builds]
        self.hashes = {}


def check_outputs(cases, builds):
    """Hashes every build's output on every case; the lines that report a difference."""
    differences = []
    for case in cases:
        for name, path in builds:
            case.hashes[name] = output_hash(path, case.commands[0].stdin_path)
        if len(set(case.hashes.values())) > 1:
            differences.append("  %s %s: %s" % (case.page, case.scheme, ", ".join(
                "%s %s (status %d)" % (n, h[:12], s) for n, (h, s) in case.hashes.items())))
    return differences


def run_rounds(runner, cases, rounds):
    count = len(cases[0].commands)
    for r in range(rounds + 1):  # round 0 warms the caches and is not counted
        started = time.monotonic()
        shift = r % count
        for case in cases:
            for cmd in case.commands[shift:] + case.commands[:shift]:
                sbs.run_and_record(runner, cmd, r > 0)
        log("round %d%s: %.1f s" % (r, " (warm-up)" if r == 0 else "",
                                    time.monotonic() - started))


def ratios(cmd, first):
    """The median of the per-round wall ratios to first, and the ratio of the fastest."""
    per_round = [w / f for w, f in zip(cmd.wall, first.wall)]
    return med(per_round), min(cmd.wall) / min(first.wall)


def spread(cmd, first):
    """The lower and the upper quartile of the per-round wall ratios to first."""
    per_round = [w / f for w, f in zip(cmd.wall, first.wall)]
    if len(per_round) < 2:
        return per_round[0], per_round[0]
    q = statistics.quantiles(per_round, n=4, method="inclusive")
    return q[0], q[2]


def print_case(case):
    first = case.commands[0]
    log("")
    log("%s over %s: %d bytes (%.2f MiB)" % (case.page, case.scheme, case.size,
                                              case.size / MIB))
    log("  %-24s %9s %9s %9s %9s %12s %13s %10s" % (
        "build", "wall ms", "min ms", "cpu ms", "peak MiB", "ratio/round", "its quartiles",
        "ratio min"))
    for c in case.commands:
        per_round, fastest = ratios(c, first)
        low, high = spread(c, first)
        note = ""
        if c.failures:
            note = "  exit status %s in %d of %d runs" % (
                "/".join(str(s) for s in c.failures[0]), len(c.failures), len(c.wall) + 1)
        log("  %-24s %s %s %s %9.1f %12.3f   %5.3f-%5.3f %10.3f%s" % (
            c.name[:24], ms(med(c.wall)), ms(min(c.wall)), ms(med(c.cpu)), med(c.rss) / MIB,
            per_round, low, high, fastest, note))


def print_summary(cases):
    names = [c.name for c in cases[0].commands]
    log("")
    log("Summary: median wall ms of %s; for the others the median of the per-round ratios "
        "to it (above 1 is slower), then the ratio of peaks" % names[0])
    widths = [max(15, len(n)) for n in names[1:]]
    log("  %-22s %-5s %9s" % ("page", "", names[0][:9]) +
        "".join(" %*s" % (w, n) for w, n in zip(widths, names[1:])))
    for case in cases:
        first = case.commands[0]
        line = "  %-22s %-5s %s" % (case.page[:22], case.scheme, ms(med(first.wall)))
        for w, c in zip(widths, case.commands[1:]):
            pair = "%6.3f %6.3f" % (ratios(c, first)[0], med(c.rss) / med(first.rss))
            line += " %*s" % (w, pair)
        log(line)


def inside(args):
    work = args.inside
    www, runner, pages, notes = sbs.prepare(work)
    with_tls = args.tls_cert is not None
    host = sbs.HOST if with_tls else "127.0.0.1"
    builds = [tuple(b.split("=", 1)) for b in args.builds]
    for name, path in builds:
        log("build %s: %s" % (name, path))
    log("machine: %d cores, this run on CPUs %s, %s" % (
        os.cpu_count(), ",".join(str(c) for c in sorted(os.sched_getaffinity(0))),
        os.uname().release))
    sbs.log_setting(args.rounds, with_tls, notes)
    cases = []
    with sbs.site(www, args.tls_cert, args.tls_key) as server:
        for name, _ in pages:
            size = os.path.getsize(os.path.join(www, name))
            if args.large and size < MIB:
                continue
            sbs.write_urls(work, server, host, name)
            for scheme in SCHEMES if with_tls else SCHEMES[:1]:
                url_path = os.path.join(work, "url-%s-%s" % (scheme, name))
                cases.append(Case(name, size, scheme, url_path, builds))
        log("%d cases (page and scheme); hashing every build's output on each" % len(cases))
        differences = check_outputs(cases, builds)
        started = time.monotonic()
        run_rounds(runner, cases, args.rounds)
        log("all rounds: %.1f s" % (time.monotonic() - started))
    for case in cases:
        print_case(case)
    print_summary(cases)
    log("")
    if differences:
        log("OUTPUT DIFFERS between the builds on %d of %d cases:" % (len(differences),
                                                                       len(cases)))
        for d in differences:
            log(d)
        return 1
    log("output: byte-identical for every build on every page and scheme (%d cases)" %
        len(cases))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+", metavar="NAME=PATH")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--large", action="store_true",
                        help="only the pages of 1 MiB or more")
    parser.add_argument("--taskset", metavar="CPUS", help="run everything on these CPUs")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("--tls-cert", help=argparse.SUPPRESS)
    parser.add_argument("--tls-key", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rounds < 1:
        sys.exit("--rounds must be at least 1")
    for i, b in enumerate(args.builds):
        name, sep, path = b.partition("=")
        if not sep or not name or not path:
            sys.exit("a build is NAME=PATH: %s" % b)
        args.builds[i] = "%s=%s" % (name, os.path.abspath(path))
    if len({b.partition("=")[0] for b in args.builds}) != len(args.builds):
        sys.exit("every build needs a name of its own")
    if args.inside:
        return inside(args)
    if args.taskset:
        # Inherited by everything this script starts, the namespace and nginx included.
        os.sched_setaffinity(0, {int(c) for c in args.taskset.split(",")})
    sbs.ensure_tools()
    for b in args.builds:
        if not os.access(b.partition("=")[2], os.X_OK):
            sys.exit("not built: %s" % b)
    rest = ["--rounds", str(args.rounds)] + (["--large"] if args.large else []) + args.builds
    return sbs.run_measurement(__file__, args, rest, inside)


if __name__ == "__main__":
    sys.exit(main())
