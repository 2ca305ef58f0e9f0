#!/usr/bin/env python3
"""Fails when the committed entity table is not what its generator writes today.

The table is generated once and committed, so an edit to the generator (or to the file by
hand) would otherwise go unnoticed until a page used the reference. Regenerates into a
temporary file and prints the head of a unified diff when the two differ.

Usage: entities_table_current.py GENERATOR COMMITTED_TABLE
"""
import difflib
import os
import subprocess
import sys
import tempfile

DIFF_HEAD = 40


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    generator, committed = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        fresh = os.path.join(tmp, os.path.basename(committed))
        run = subprocess.run([sys.executable, generator, fresh],
                             capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            sys.stderr.write(run.stdout + run.stderr)
            sys.exit(f"{generator} failed with status {run.returncode}")
        with open(fresh, "rb") as f:
            want = f.read()
    with open(committed, "rb") as f:
        have = f.read()
    if have == want:
        print(f"{committed} is what {os.path.basename(generator)} writes")
        return
    diff = list(difflib.unified_diff(
        have.decode("ascii", "replace").splitlines(keepends=True),
        want.decode("ascii", "replace").splitlines(keepends=True),
        fromfile=committed + " (committed)", tofile=committed + " (regenerated)"))
    sys.stdout.writelines(diff[:DIFF_HEAD])
    if not diff:
        print("(the files differ only in bytes that the line diff does not show)")
    elif len(diff) > DIFF_HEAD:
        print(f"... {len(diff) - DIFF_HEAD} more diff lines")
    sys.stdout.flush()
    sys.exit(f"{committed} is out of date: run {generator} and commit the result")


if __name__ == "__main__":
    main()
