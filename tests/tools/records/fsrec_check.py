#!/usr/bin/python3
"""Independent decoder of file-system records.

Usage: fsrec_check.py FSREC_DUMP DERIVED_AGE_TXT [SEED] [COUNT]

Runs the dump tool, decodes every stored key and value from the byte layouts
with the struct module, compares the result with the fields the record layer
parsed, checks that each tree's records are in the order of the key rules
(identifier, kind, then the kind's tail), and that hashed directory records
carry the CRC32C name hash of their name.
"""
import functools
import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from unicode_norm import load, name_hash, normalise  # noqa: E402

DUMP, AGE = sys.argv[1], sys.argv[2]
SEED = sys.argv[3] if len(sys.argv) > 3 else "1"
COUNT = sys.argv[4] if len(sys.argv) > 4 else "40"

ID_MASK = (1 << 60) - 1
TREE_OF_KIND = {1: 3, 2: 2, 3: 1, 4: 1, 5: 1, 6: 1, 7: 1, 8: 1, 9: 1, 10: 1, 11: 3}


def u(fmt, buf, off=0):
    return struct.unpack_from("<" + fmt, buf, off)


def decode_xfields(blob):
    if not blob:
        return []
    count, used = u("HH", blob)
    assert len(blob) == 4 + 4 * count + used, "blob size"
    fields, off = [], 4 + 4 * count
    for i in range(count):
        typ, flags, size = u("BBH", blob, 4 + 4 * i)
        fields.append({"type": typ, "flags": flags, "data": blob[off:off + size].hex()})
        assert blob[off + size:off + ((size + 7) & ~7)] == bytes((8 - size % 8) % 8), "padding not zero"
        off += (size + 7) & ~7
    return fields


def decode(key, val, ci):
    """(kind, oid, fields) of one record, from the on-disk byte tables."""
    (hdr,) = u("Q", key)
    kind, oid = hdr >> 60, hdr & ID_MASK
    f = {}
    if kind == 1:
        (f["extentref_tree_oid"], f["sblock_oid"], f["create_time"], f["change_time"], f["inum"],
         f["extentref_tree_type"], f["reserved"], nl) = u("QQQQQIIH", val)
        f["name"] = val[50:50 + nl].hex()
        assert len(val) == 50 + nl and len(key) == 8
    elif kind == 2:
        lk, f["owning_obj_id"], f["refcnt"] = u("QQi", val)
        f["state"], f["len"] = lk >> 60, lk & ID_MASK
        assert len(val) == 20 and len(key) == 8
    elif kind == 3:
        names = ["parent_id", "private_id", "create_time", "mod_time", "change_time", "access_time",
                 "internal_flags", "nchildren_or_nlink", "default_protection_class", "write_gen_count",
                 "bsd_flags", "owner", "group", "mode", "pad1", "pad2"]
        f.update(zip(names, u("QQQQQQQiIIIIIHHQ", val)))
        f["xfields"] = decode_xfields(val[92:])
    elif kind == 4:
        (nl,) = u("H", key, 8)
        assert len(key) == 10 + nl
        f["name"] = key[10:10 + nl].hex()
        f["flags"], xl = u("HH", val)
        assert len(val) == 4 + xl
        f["data"] = val[4:4 + xl].hex()
    elif kind == 5:
        (f["sibling_id"],) = u("Q", key, 8)
        f["parent_id"], nl = u("QH", val)
        f["name"] = val[10:10 + nl].hex()
        assert len(val) == 10 + nl and len(key) == 16
    elif kind == 6:
        (f["refcnt"],) = u("I", val)
    elif kind == 7:
        (f["refcnt"], f["major_version"], f["minor_version"], f["cpflags"], f["persistent_class"],
         f["key_os_version"], f["key_revision"], kl) = u("IHHIIIHH", val)
        f["key"] = val[24:24 + kl].hex()
        assert len(val) == 24 + kl
    elif kind == 8:
        (f["logical_addr"],) = u("Q", key, 8)
        lf, f["phys_block_num"], f["crypto_id"] = u("QQQ", val)
        f["length"], f["flags"] = lf & ((1 << 56) - 1), lf >> 56
    elif kind == 9:
        if ci:
            (lh,) = u("I", key, 8)
            nl, f["name_hash"] = lh & 0x3FF, lh >> 10
            f["name"] = key[12:12 + nl].hex()
            assert len(key) == 12 + nl
        else:
            (nl,) = u("H", key, 8)
            f["name_hash"] = 0
            f["name"] = key[10:10 + nl].hex()
            assert len(key) == 10 + nl
        f["file_id"], f["date_added"], f["flags"] = u("QQH", val)
        f["xfields"] = decode_xfields(val[18:])
    elif kind == 10:
        f["num_children"], f["total_size"], f["chained_key"], f["gen_count"] = u("QQQQ", val)
    elif kind == 11:
        (nl,) = u("H", key, 8)
        f["name"] = key[10:10 + nl].hex()
        (f["snap_xid"],) = u("Q", val)
        assert len(key) == 10 + nl and oid == ID_MASK
    else:
        raise AssertionError("kind %d stored" % kind)
    return kind, oid, f


def name_cmp(a, b):
    for x, y in zip(a, b):
        if x != y:
            return x - y
        if x == 0:
            return 0
    return (len(a) > len(b)) - (len(a) < len(b))


def key_cmp(ci):
    def cmp(ka, kb):
        (ha,), (hb,) = u("Q", ka), u("Q", kb)
        for x, y in ((ha & ID_MASK, hb & ID_MASK), (ha >> 60, hb >> 60)):
            if x != y:
                return -1 if x < y else 1
        kind = ha >> 60
        if kind == 9 and ci:
            (la,), (lb,) = u("I", ka, 8), u("I", kb, 8)
            if la >> 10 != lb >> 10:
                return -1 if la >> 10 < lb >> 10 else 1
            return name_cmp(ka[12:12 + (la & 0x3FF)], kb[12:12 + (lb & 0x3FF)])
        if kind in (4, 9, 11):
            (la,), (lb,) = u("H", ka, 8), u("H", kb, 8)
            return name_cmp(ka[10:10 + la], kb[10:10 + lb])
        if kind in (5, 8):
            (a,), (b,) = u("Q", ka, 8), u("Q", kb, 8)
            if kind == 8:
                # All ones sorts first.
                a, b = (-1 if a == 2**64 - 1 else a), (-1 if b == 2**64 - 1 else b)
            return (a > b) - (a < b)
        return 0
    return cmp


def main():
    load(AGE)
    out = subprocess.run([DUMP, SEED, COUNT], check=True, capture_output=True, text=True).stdout
    rows = [json.loads(line) for line in out.splitlines()]
    assert rows, "the dump is empty"
    bad = 0
    by_tree = {}
    kinds_seen = set()
    for r in rows:
        key, val = bytes.fromhex(r["key"]), bytes.fromhex(r["val"])
        if "fields" not in r:
            print("unparsed record %s: status %d" % (r["key"], r["status"]))
            bad += 1
            continue
        try:
            kind, oid, f = decode(key, val, r["ci"])
            assert (kind, oid) == (r["kind"], r["oid"]), "header"
            assert TREE_OF_KIND[kind] == r["tree"], "kind in the wrong tree"
            for k, v in f.items():
                assert r["fields"].get(k) == v, "field %s: parsed %r, decoded %r" % (k, r["fields"].get(k), v)
            assert set(r["fields"]) == set(f), "field sets differ"
            if kind == 9 and r["ci"]:
                name = bytes.fromhex(f["name"])
                assert name.endswith(b"\0"), "name without NUL"
                cps = normalise(name[:-1])
                assert cps is not None and name_hash(cps) == f["name_hash"], "name hash"
            kinds_seen.add((r["volume"], kind))
        except AssertionError as e:
            bad += 1
            if bad <= 20:
                print("%s tree %d key %s: %s" % (r["volume"], r["tree"], r["key"], e))
        by_tree.setdefault((r["volume"], r["tree"]), []).append((key, r["ci"]))
    for (volume, tree), keys in by_tree.items():
        cmp = key_cmp(keys[0][1])
        ks = [k for k, _ in keys]
        for a, b in zip(ks, ks[1:]):
            if cmp(a, b) >= 0:
                bad += 1
                print("%s tree %d: %s stored before %s" % (volume, tree, a.hex(), b.hex()))
        if sorted(ks, key=functools.cmp_to_key(cmp)) != ks:
            bad += 1
    volumes = {v for v, _ in kinds_seen}
    for v in volumes:
        missing = set(range(1, 12)) - {k for vv, k in kinds_seen if vv == v}
        if missing:
            bad += 1
            print("%s: no records of kinds %s" % (v, sorted(missing)))
    print("fsrec: %d records in %d volumes, %d problems" % (len(rows), len(volumes), bad))
    return 1 if bad else 0


sys.exit(main())
