#!/usr/bin/env python3
"""bundle_flatten BUNDLE|- IMAGE: a sparse bundle directory, or its stream
form on standard input ("-"), to a flat image file.

Written from the bundle's description, apart from the writer, so that the
tests compare what the writer meant with what it made: the property list
gives the image size and band size; band file "bands/<hex>" holds the bytes
of band n at their offsets in it; a stream announces the bundle once and then
carries each band write as a header line, a data line and the raw bytes.
"""
import os
import plistlib
import re
import sys

CREATE = re.compile(rb'^> create_sparse_bundle name="(.*)" band-size=(\d+) size=(\d+)\n$')
WRITE = re.compile(rb'^> write_band bundle="(.*)" band_num=(\d+) offset=(-?\d+) size=(\d+)\n$')
DATA = re.compile(rb'^> data binary (-?\d+)\n$')


def fail(msg):
    sys.stderr.write("bundle_flatten: %s\n" % msg)
    sys.exit(1)


def flatten_dir(bundle, out):
    with open(os.path.join(bundle, "Info.plist"), "rb") as f:
        info = plistlib.load(f)
    size, band_size = info["size"], info["band-size"]
    if band_size <= 0 or size < 0:
        fail("bad geometry %r" % info)
    with open(out, "wb") as img:
        img.truncate(size)
        bands = os.path.join(bundle, "bands")
        for name in sorted(os.listdir(bands)):
            if not re.fullmatch(r"[0-9a-f]+", name) or (len(name) > 1 and name[0] == "0"):
                fail("band file name %r" % name)
            n = int(name, 16)
            with open(os.path.join(bands, name), "rb") as bf:
                data = bf.read()
            if len(data) > band_size or n * band_size + len(data) > size:
                fail("band %s holds %d bytes past the image" % (name, len(data)))
            img.seek(n * band_size)
            img.write(data)


def flatten_stream(src, out):
    line = src.readline()
    m = CREATE.match(line)
    if not m:
        fail("stream does not start with create_sparse_bundle: %r" % line[:80])
    name, band_size, size = m.group(1), int(m.group(2)), int(m.group(3))
    if not name.startswith(b"<DIR>/"):
        fail("bundle name %r" % name)
    with open(out, "wb") as img:
        img.truncate(size)
        while True:
            line = src.readline()
            if not line:
                break
            w = WRITE.match(line)
            if not w or w.group(1) != name:
                fail("expected write_band, got %r" % line[:80])
            band, offset, count = int(w.group(2)), int(w.group(3)), int(w.group(4))
            d = DATA.match(src.readline())
            if not d or int(d.group(1)) != count:
                fail("data line does not match the write of %d bytes" % count)
            data = src.read(count)
            if len(data) != count:
                fail("stream ends inside a write")
            if offset < 0 or offset + count > band_size or band * band_size + offset + count > size:
                fail("write past its band or the image")
            img.seek(band * band_size + offset)
            img.write(data)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: bundle_flatten BUNDLE|- IMAGE\n")
        sys.exit(2)
    if sys.argv[1] == "-":
        flatten_stream(sys.stdin.buffer, sys.argv[2])
    else:
        flatten_dir(sys.argv[1], sys.argv[2])


if __name__ == "__main__":
    main()
