#!/usr/bin/python3
"""Differential check of the name normaliser against Python's unicodedata.

Usage: unicode_oracle.py UNICODE_DUMP DERIVED_AGE_TXT [SEED] [COUNT]

1. Every code point: validity (assigned by Unicode 9.0, noncharacters and
   surrogates excluded) and NFD(casefold) with combining classes, a U+03B9
   after the first position of an expansion taking class 240.
2. Seeded random names: the normalised code points (run by run, canonical
   order inside runs, at most 32 per run) and CRC32C over them as UTF-32LE,
   masked to 22 bits (crcmod as the CRC oracle).
3. Seeded name pairs through the comparison.
"""
import os
import random
import subprocess
import sys
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from unicode_norm import VALID, decompose, load, name_hash, normalise, normalise_runs  # noqa: E402

DUMP, AGE = sys.argv[1], sys.argv[2]
SEED = int(sys.argv[3]) if len(sys.argv) > 3 else 0x5EED2026
COUNT = int(sys.argv[4]) if len(sys.argv) > 4 else 4000


def check_table():
    out = subprocess.run([DUMP, "table"], check=True, capture_output=True, text=True).stdout.splitlines()
    assert len(out) == 0x110000, len(out)
    bad = 0
    iota = []
    for cp in range(0x110000):
        d = decompose(cp)
        if d is None:
            want = "-1"
        else:
            want = "%d" % len(d[0]) + "".join(" %x:%d" % (c, k) for c, k in zip(*d))
            if 0x3B9 in d[0][1:]:
                iota.append(cp)
        if out[cp] != want:
            bad += 1
            if bad <= 20:
                print("U+%04X: got '%s' want '%s'" % (cp, out[cp], want))
    assert len(iota) == 63 and iota[0] == 0x1F80 and iota[-1] == 0x1FFC, (len(iota), iota[:3])
    print("table: %d code points, %d valid, %d mismatches" % (0x110000, sum(VALID), bad))
    return bad == 0, iota


def random_name(rng, iota):
    pools = [
        lambda: chr(rng.randrange(0x20, 0x7F)),
        lambda: chr(rng.randrange(0xC0, 0x180)),
        lambda: chr(rng.randrange(0x370, 0x400)),
        lambda: chr(rng.randrange(0x1F00, 0x2000)),
        lambda: chr(rng.randrange(0xAC00, 0xD7A4)),
        lambda: chr(rng.randrange(0x1100, 0x1200)),
        lambda: chr(rng.choice(iota)),
        lambda: chr(rng.choice([0xDF, 0x1E9E, 0x130, 0x149, 0xFB03, 0x345, 0x390, 0x3B0, 0x212B, 0x2126])),
    ]
    marks = [0x300, 0x301, 0x308, 0x313, 0x314, 0x323, 0x327, 0x328, 0x331, 0x342, 0x345, 0x35C, 0x1DC0]
    out = []
    for _ in range(rng.randrange(0, 12)):
        out.append(rng.choice(pools)())
        if rng.random() < 0.3:
            out.extend(chr(rng.choice(marks)) for _ in range(rng.choice([1, 2, 3, 30, 31, 32])))
    s = "".join(out)
    if rng.random() < 0.05:
        s += rng.choice(["/", "\0", chr(0x20BF), chr(0x1F6D3)])
    return s.encode("utf-8")


def check_strings(iota):
    rng = random.Random(SEED)
    names = [random_name(rng, iota) for _ in range(COUNT)]
    inp = "".join(n.hex() + "\n" for n in names)
    out = subprocess.run([DUMP, "strings"], input=inp, check=True, capture_output=True, text=True).stdout.splitlines()
    assert len(out) == len(names)
    bad = 0
    for name, line in zip(names, out):
        f = line.split()
        want = normalise(name)
        if want is None:
            ok = f[0] == "22"
        else:
            got = [int(x, 16) for x in f[2:]]
            ok = f[0] == "0" and got == want and int(f[1], 16) == name_hash(want)
            # Away from the iota rule the result is plain NFD(casefold).
            text = name.decode("utf-8")
            if ok and not any(0x3B9 in (decompose(ord(c)) or ([], []))[0][1:] for c in text):
                nfd = [ord(c) for c in unicodedata.normalize("NFD", text.casefold())]
                ok = nfd == want
        if not ok:
            bad += 1
            if bad <= 20:
                print("name %s: got '%s' want %s" % (name.hex(), line, want))
    print("strings: %d names, %d mismatches" % (len(names), bad))
    return bad == 0


def check_compare(iota):
    rng = random.Random(SEED + 1)
    pairs = []
    for _ in range(COUNT):
        a = random_name(rng, iota)
        try:
            t = a.decode("utf-8")
            variant = rng.choice([
                lambda: unicodedata.normalize("NFC", t),
                lambda: unicodedata.normalize("NFD", t),
                lambda: t.upper() if all(VALID[ord(c)] for c in t.upper()) else t,
                lambda: t.swapcase() if all(VALID[ord(c)] for c in t.swapcase()) else t,
                lambda: random_name(rng, iota).decode("utf-8", "replace"),
            ])()
            b = variant.encode("utf-8")
        except UnicodeDecodeError:
            b = a
        pairs.append((a, b))
    inp = "".join("%s %s\n" % (a.hex(), b.hex()) for a, b in pairs)
    out = subprocess.run([DUMP, "compare"], input=inp, check=True, capture_output=True, text=True).stdout.splitlines()
    bad = 0
    for (a, b), line in zip(pairs, out):
        # Names compare run by run: equal code points split into different
        # runs (a folded iota subscript against a capital iota) differ.
        na, nb = normalise_runs(a), normalise_runs(b)
        if na is None or nb is None:
            # Invalid input decides only when met before a difference; the
            # exact point is the unit tests' business: accept 22 or "differ".
            ok = line in ("22 -1", "0 0")
        else:
            ok = line == "0 %d" % (na == nb)
        if not ok:
            bad += 1
            if bad <= 20:
                print("pair %s %s: got '%s'" % (a.hex(), b.hex(), line))
    print("compare: %d pairs, %d mismatches" % (len(pairs), bad))
    return bad == 0


load(AGE)
ok, iota = check_table()
ok = check_strings(iota) and ok
ok = check_compare(iota) and ok
sys.exit(0 if ok else 1)
