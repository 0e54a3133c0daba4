"""Reference name normalisation for the oracle tests, from Python's unicodedata.

Validity follows Unicode 9.0 ages (DerivedAge.txt); each code point becomes
NFD(casefold) with combining classes, a U+03B9 after the first position of an
expansion taking class 240; names normalise run by run (a starter and the
non-starters after it, canonical order inside a run, at most 32 code points);
the hash is CRC32C over the result as UTF-32LE, masked to 22 bits.
"""
import unicodedata

import crcmod

crc32c = crcmod.mkCrcFun(0x11EDC6F41, initCrc=0xFFFFFFFF, rev=True, xorOut=0)
assert crc32c(b"123456789") == 0x1CF96D7C


def read_valid(path):
    valid = bytearray(0x110000)
    for line in open(path, encoding="utf-8"):
        body = line.split("#")[0].strip()
        if not body:
            continue
        rng, ver = [x.strip() for x in body.split(";")]
        major, minor = (int(x) for x in ver.split("."))
        if (major, minor) > (9, 0):
            continue
        a, _, b = rng.partition("..")
        a = int(a, 16)
        b = int(b, 16) if b else a
        for c in range(a, b + 1):
            if 0xD800 <= c <= 0xDFFF or 0xFDD0 <= c <= 0xFDEF or (c & 0xFFFE) == 0xFFFE:
                continue
            valid[c] = 1
    return valid


VALID = bytearray(0x110000)


def load(age_path):
    """Read the code points valid in Unicode 9.0; call once before the rest."""
    VALID[:] = read_valid(age_path)
    assert sum(VALID) == 265705, sum(VALID)
    assert VALID[0x1F6D2] and not VALID[0x20BF] and not VALID[0x1F6D3]


def decompose(cp):
    """(code points, classes) for one code point, or None when invalid."""
    if not VALID[cp]:
        return None
    seq = [ord(c) for c in unicodedata.normalize("NFD", chr(cp).casefold())]
    classes = [unicodedata.combining(chr(seq[0]))]
    for c in seq[1:]:
        classes.append(240 if c == 0x3B9 else unicodedata.combining(chr(c)))
    return seq, classes


def normalise_runs(data):
    """Normalised runs of a byte name, or None when invalid."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    runs, run = [], []

    def finish():
        if run:
            run.sort(key=lambda x: x[1])  # stable: equal classes keep order
            runs.append([c for c, _ in run])

    for ch in text:
        cp = ord(ch)
        if cp < 0x80:
            if ch in "\0/":
                return None
            pieces = [(ord(ch.lower()) if "A" <= ch <= "Z" else cp, 0)]
        else:
            d = decompose(cp)
            if d is None:
                return None
            pieces = list(zip(*d))
        for c, k in pieces:
            if k == 0 and run:
                finish()
                run = []
            if len(run) == 32:
                return None
            run.append((c, k))
    finish()
    return runs


def normalise(data):
    """Normalised code points of a byte name, or None when invalid."""
    runs = normalise_runs(data)
    return None if runs is None else [c for r in runs for c in r]


def name_hash(cps):
    return crc32c(b"".join(c.to_bytes(4, "little") for c in cps)) & 0x3FFFFF
