#!/usr/bin/env python3
"""Writes src/html/entities_table.cpp, the table of named character references.

Source: Python's html.entities.html5 (the HTML standard's list). Kept: the references that
stand for one code point, written without their final ";" (lookups are made without it).
Our table differs from that list in a few places that pages rely on:
  - bsolhsub and suphsol are left out;
  - race is U+29DA (the list gives two code points);
  - nine names keep their older code points (see CHANGED below).
The output is sorted by name (byte order) for binary search.

Usage: tools/gen_entities.py [output path]
"""
import html.entities
import os
import sys

DROPPED = {"bsolhsub", "suphsol"}
ADDED = {"race": 0x29DA}
CHANGED = {
    "OverBar": 0x00AF,
    "UnderBar": 0x0332,
    "angst": 0x212B,
    "epsi": 0x03F5,
    "epsiv": 0x03B5,
    "ohm": 0x2126,
    "phiv": 0x03C6,
    "varepsilon": 0x03B5,
    "varphi": 0x03C6,
}
EXPECTED_COUNT = 2031


def build_table():
    table = {}
    for ref, text in html.entities.html5.items():
        if len(text) != 1:
            continue
        name = ref[:-1] if ref.endswith(";") else ref
        code = ord(text)
        if table.get(name, code) != code:
            raise SystemExit(f"conflicting values for {name}")
        table[name] = code
    for name in DROPPED:
        del table[name]
    for name, code in ADDED.items():
        if name in table:
            raise SystemExit(f"{name} is already in the table")
        table[name] = code
    for name, code in CHANGED.items():
        if name not in table:
            raise SystemExit(f"{name} is not in the table")
        table[name] = code
    if len(table) != EXPECTED_COUNT:
        raise SystemExit(f"expected {EXPECTED_COUNT} names, got {len(table)}")
    return table


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "src/html/entities_table.cpp")
    table = build_table()
    names = sorted(table, key=lambda n: n.encode("ascii"))
    lines = [
        "// generated, do not edit: tools/gen_entities.py writes this file.",
        "// Named character references without their final ';', sorted by name (byte order).",
        '#include "html/entities.h"',
        "",
        "namespace pagelinks::detail {",
        "",
        f"const EntityEntry kEntityTable[kEntityCount] = {{",
    ]
    for name in names:
        lines.append(f'    {{"{name}", 0x{table[name]:04X}}},')
    lines += ["};", "", "}  // namespace pagelinks::detail", ""]
    with open(out, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
