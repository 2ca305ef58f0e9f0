"""The printed order of many attributes on one tag, on the real binary.

The order is the slot order of the element's attribute table, so it is checked against a
literal table of slots written here from the rules: MurmurHash3 (x86, 32 bits, seed 0),
linear probing from the hash under the mask, 64 slots at first, doubled when a new key
would fill more than two thirds, the old slots re-placed from slot 0 upward.
"""
import unittest

from servers import fetch, response

MASK32 = 0xFFFFFFFF


def rotl32(x, r):
    return ((x << r) | (x >> (32 - r))) & MASK32


def murmur3_32(data):
    c1, c2 = 0xCC9E2D51, 0x1B873593
    h = 0
    full = len(data) // 4 * 4
    for i in range(0, full, 4):
        k = int.from_bytes(data[i:i + 4], "little")
        k = rotl32((k * c1) & MASK32, 15) * c2 & MASK32
        h = (rotl32(h ^ k, 13) * 5 + 0xE6546B64) & MASK32
    tail = data[full:]
    if tail:
        k = int.from_bytes(tail, "little")
        h ^= rotl32((k * c1) & MASK32, 15) * c2 & MASK32
    h ^= len(data)
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & MASK32
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & MASK32
    return h ^ (h >> 16)


class LiteralTable:
    def __init__(self):
        self.slots = [None] * 64
        self.count = 0

    def _place(self, key, value):
        mask = len(self.slots) - 1
        i = murmur3_32(key) & mask
        while self.slots[i] is not None:
            i = (i + 1) & mask
        self.slots[i] = (key, value)

    def put(self, key, value):
        mask = len(self.slots) - 1
        i = murmur3_32(key) & mask
        while self.slots[i] is not None:
            if self.slots[i][0] == key:
                self.slots[i] = (key, value)
                return
            i = (i + 1) & mask
        length = len(self.slots)
        if 2 * length < 3 * self.count or length - self.count < 4:
            old = self.slots
            self.slots = [None] * (2 * length)
            for pair in old:
                if pair is not None:
                    self._place(*pair)
        self._place(key, value)
        self.count += 1

    def pairs(self):
        return [pair for pair in self.slots if pair is not None]


def homed_at(slot, count, bits=6):
    """Names whose home slot in a table of 2^bits slots is slot."""
    names = []
    i = 0
    while len(names) < count:
        name = b"w%d" % i
        if murmur3_32(name) & ((1 << bits) - 1) == slot:
            names.append(name)
        i += 1
    return names


def printed_tag(attributes):
    """The page's one element as pagelinks prints it."""
    page = b"<a " + b" ".join(b'%s="%s"' % pair for pair in attributes) + b">t</a>"
    run, _ = fetch([response(body=page)], b"/p.html")
    lines = [line for line in run.lines() if line.startswith(b"<a")]
    return run, lines


class AttributeOrderTest(unittest.TestCase):
    def test_order_follows_the_literal_table(self):
        wrapped = homed_at(63, 4) + homed_at(0, 2)
        cases = [
            ("one", [b"href"]),
            ("sixteen", [b"k%d" % i for i in range(16)]),
            ("seventeen, wrapped round slot 63", wrapped + [b"k%d" % i for i in range(11)]),
            ("forty-four, one growth", [b"data-k%d" % i for i in range(44)]),
            ("repeated names keep their first place",
             [b"r%d" % (i % 300) for i in range(900)]),
            ("three thousand", wrapped + [b"data-k%d" % i for i in range(3000)]),
            ("twenty thousand", [b"x%d" % i for i in range(20000)]),
        ]
        for name, keys in cases:
            with self.subTest(name):
                attributes = [(key, b"v%d" % i) for i, key in enumerate(keys)]
                table = LiteralTable()
                for key, value in attributes:
                    table.put(key, value)
                expected = b"<a " + b" ".join(b'%s="%s"' % pair for pair in table.pairs())
                expected += b">t</a>"
                run, lines = printed_tag(attributes)
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(len(lines), 1, run)
                self.assertEqual(lines[0], expected)


if __name__ == "__main__":
    unittest.main()
