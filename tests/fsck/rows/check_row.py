#!/usr/bin/env python3
"""One damage row under one mode: builds the row's image with fsck_fixture,
runs fsck_zemt on it and compares standard output line for line, the
stable lines of standard error in order, and the exit status. Repairs are
followed by a second, read-only run that must find nothing; rows whose
repairs must be refused leave the image byte for byte as it was.

usage: check_row.py FSCK_FIXTURE FSCK_ZEMT ROW MODE   (MODE: n y q Z)
A row may carry extra arguments for every run of the checker (e.g. -d).
"""
import hashlib
import os
import subprocess
import sys
import tempfile

HEAD = ["** Checking volume.", "** Checking the container superblock."]
SM = "** Checking the space manager."
OM = "** Checking the object map."
OK = "** The volume {img} appears to be OK."
BAD = "** The volume {img} could not be verified completely."
CLEAN_Q = "QUICKCHECK ONLY; FILESYSTEM CLEAN"
DIRTY_Q = "QUICKCHECK ONLY; FILESYSTEM DIRTY"
ARGS = {"n": ["-n"], "y": ["-y"], "q": ["-q"], "Z": ["-n", "-Z"]}

# Kinds of ending.
def hard(out):        # a hard failure: 8 in every full mode
    return {"n": (out, 8), "y": (out, 8), "Z": (out, 8)}

def soft(out):        # a soft failure: 0, or 8 when strict
    return {"n": (out, 0), "y": (out, 0), "Z": (out, 8)}

def same(out, st):
    return {"n": (out, st), "y": (out, st), "Z": (out, st)}

QUICK_CLEAN = {"q": (HEAD, 0)}

# A volume with records: the volume's phases in order.
VSB = "** Checking the ZEMT volume superblock."
FSROOT = "** Checking the fsroot tree."
SNAPMETA = "** Checking the snapshot metadata tree."
EXTREF = "** Checking the extent ref tree."
SNAPS = "** Checking the snapshots."
VOL = HEAD + [SM, OM, VSB]
TREES = [OM, FSROOT, SNAPMETA, EXTREF, SNAPS]
REC_OK = VOL + TREES + [OK]
VSB_BAD = "   Volume superblock is invalid."
FIX_IDX = "Fix zemt_fs_index (oid 0x402, xid 0xa)? "
FIX_NAME = "Fix zemt_volname (oid 0x402, xid 0xa)? "
# The same on the volume layer's filled volume, committed at transaction 5.
FFIX_IDX = "Fix zemt_fs_index (oid 0x402, xid 0x5)? "
FFIX_NAME = "Fix zemt_volname (oid 0x402, xid 0x5)? "

# Row: fixture, stderr fragments (in order), per-mode (stdout, status),
# and what -y must leave behind: "rerun" (a -n run then passes) or
# "unchanged" (the image's bytes).
ROWS = {
    "clean": ("clean", [], dict(same(HEAD + [SM, OM, OK], 0), q=(HEAD, 0)), "unchanged"),
    "clean-8k": ("clean-8k", [], dict(same(HEAD + [SM, OM, OK], 0), q=(HEAD, 0)), "unchanged"),
    "clean-mtree": ("clean-mtree", [], dict(same(HEAD + [SM, OM, OK], 0), q=(HEAD, 0)), "unchanged"),
    "clean-volume": ("clean-volume", [],
                     dict(same(HEAD + [SM, OM, "** Checking the ZEMT volume superblock.", OM,
                                       "** Checking the fsroot tree.", "** Checking the extent ref tree.", OK], 0),
                          q=(HEAD, 0)), "unchanged"),
    "b0-random": ("b0-random", ["0000:  ", "error: Device does not contain a valid ZEMT container."],
                  dict(same([], 8), q=([], 8)), None),
    "b0-block-size": ("b0-block-size", ["error: nx_block_size of 1000 is invalid"], dict(same([], 8), q=([], 8)),
                      None),
    "b0-cksum": ("b0-cksum", ["error: object (oid 0x1): o_cksum (0x", ") is invalid for object"],
                 dict(n=(HEAD + ["Fix corrupt nx_sb? NO", "   Container superblock is invalid.", BAD], 8),
                      Z=(HEAD + ["Fix corrupt nx_sb? NO", "   Container superblock is invalid.", BAD], 8),
                      y=(HEAD + ["Fix corrupt nx_sb? YES", SM, OM, OK], 0),
                      q=(HEAD + ["   Container superblock is invalid."], 3)),
                 "rerun"),
    "b0-cksum-desc": ("b0-cksum-desc", ["error: object (oid 0x1): o_cksum (0x"], dict(same([], 8), q=([], 8)),
                      None),
    "b0-incompat": ("b0-incompat", ["error: nx_incompatible_features has unsupported flags: (0x20)"],
                    dict(hard(HEAD + ["   Container superblock is invalid.", BAD]),
                         q=(HEAD + ["   Container superblock is invalid."], 3)), None),
    "b0-fs-oid": ("b0-fs-oid", ["error: nx_fs_oid (5) at index (50) is less than minimum OID (1024)"],
                  dict(hard(HEAD + ["   Container superblock is invalid.", BAD]),
                       q=(HEAD + ["   Container superblock is invalid."], 3)), None),
    "b0-rocompat-level": ("b0-rocompat-level",
                          ["warning: nx_read_only_compatible_features has unsupported flags: (0x1)",
                           "error: btree: invalid btn_level (3, 1)"],
                          dict(hard(HEAD + [SM, OM, "Fix btree: btn_level (1)? NO", "   Object map is invalid.", BAD]),
                               q=(HEAD, 0)), "unchanged"),
    "cp-newest-cksum": ("cp-newest-cksum", ["error: object (oid 0x1): o_cksum (0x",
                                            "warning: checkpoint 3 fsck_obj_phys failed"],
                        dict(same(HEAD + [SM, OM, OK], 0), q=(HEAD, 0)), None),
    "cp-all-cksum": ("cp-all-cksum", ["warning: checkpoint 1 fsck_obj_phys failed", "error: no valid checkpoint"],
                     dict(hard(HEAD + ["   Most recent checkpoint is invalid.", BAD]),
                          q=(HEAD + ["   Most recent checkpoint is invalid."], 3)), None),
    "cp-newest-map-count": ("cp-newest-map-count", ["error: cpm_count is 0",
                                                    "warning: checkpoint 3 checkpoint map is invalid"],
                            dict(same(HEAD + [SM, OM, OK], 0), q=(HEAD, 0)), None),
    "reaper-tail": ("reaper-tail", ["error: reaper has tail with no head"], dict(soft(HEAD + [BAD]), **QUICK_CLEAN),
                    None),
    "reaper-flags": ("reaper-flags", ["error: reaper needs more cowbell, flags 0x0"],
                     dict(soft(HEAD + [BAD]), **QUICK_CLEAN), None),
    "reaper-map-type": ("reaper-map-type", [") nr: _xp_get_obj_addr_and_size(0x", "): Corrupt object",
                                            "error: verification/reading of the nx_reaper object failed"],
                        dict(hard(HEAD + [BAD]), **QUICK_CLEAN), None),
    "sm-bpc": ("sm-bpc", ["error: spaceman blocks per chunk (1000) isn't consistent with block size (4096)"],
               dict(soft(HEAD + [SM, "   Space manager is invalid.", BAD]), **QUICK_CLEAN), None),
    "sm-cksum": ("sm-cksum", [") sm: invalid o_cksum (0x"],
                 dict(n=(HEAD + [SM, "Fix object checksum (block 9)? NO", "   Space manager is invalid.", BAD], 8),
                      Z=(HEAD + [SM, "Fix object checksum (block 9)? NO", "   Space manager is invalid.", BAD], 8),
                      y=(HEAD + [SM, "Fix object checksum (block 9)? YES", OM, OK], 0), **QUICK_CLEAN), "rerun"),
    "sm-array": ("sm-array", ["error: spaceman ip bitmap array offset 4096 (count 1) is past the object (4096 bytes)"],
                 dict(soft(HEAD + [SM, "   Space manager is invalid.", BAD]), **QUICK_CLEAN), None),
    "omap-snap-count": ("omap-snap-count", ["error: omap (oid 0x", "): invalid om_snap_count (2), given om_flags (0x1)"],
                        dict(hard(HEAD + [SM, OM, "   Object map is invalid.", BAD]), **QUICK_CLEAN), None),
    "omap-key-order": ("omap-key-order", ["error: btn:3: invalid key order (1) oid ", " / oxid 0"],
                       dict(hard(HEAD + [SM, OM, "   Object map is invalid.", BAD]), **QUICK_CLEAN), None),
    "omap-ov-size": ("omap-ov-size", ["error: omap entry (oid 0x2002): invalid ov_size (0)"],
                     dict(hard(HEAD + [SM, OM, "   Object map is invalid.", BAD]), **QUICK_CLEAN), None),
    "omap-key-count": ("omap-key-count", ["error: btn: invalid btn_btree.bt_key_count (4)"],
                       dict(hard(HEAD + [SM, OM, "   Object map is invalid.", BAD]), **QUICK_CLEAN), None),
    "omap-level": ("omap-level", ["error: btree: invalid btn_level (3, 1)"],
                   dict(n=(HEAD + [SM, OM, "Fix btree: btn_level (1)? NO", "   Object map is invalid.", BAD], 8),
                        Z=(HEAD + [SM, OM, "Fix btree: btn_level (1)? NO", "   Object map is invalid.", BAD], 8),
                        y=(HEAD + [SM, OM, "Fix btree: btn_level (1)? YES", OK], 0), **QUICK_CLEAN), "rerun"),
    "omap-self-child": ("omap-self-child", ["error: btree: tree is deeper than 64 levels (oid 0x"],
                        dict(hard(HEAD + [SM, OM, "   Object map is invalid.", BAD]), **QUICK_CLEAN), None),
    "omap-unbalanced": ("omap-unbalanced", ["error: btree: unbalanced subtrees (oid 0x", "): heights 1 and 2"],
                        dict(hard(HEAD + [SM, OM, "   Object map is invalid.", BAD]), **QUICK_CLEAN), None),
    "omap-random-root": ("omap-random-root", [") om: btn: invalid o_cksum (0x", "error: om: btn: invalid o_oid (0x"],
                         dict(hard(HEAD + [SM, OM, "   Object map is invalid.", BAD]), **QUICK_CLEAN), "unchanged"),
    "reap-list-loop": ("reap-list-loop", ["error: reap list chain does not end after 3 objects"],
                       dict(soft(HEAD + [BAD]), **QUICK_CLEAN), None),
    "records-volume": ("records-volume", [], dict(same(REC_OK, 0), **QUICK_CLEAN), "unchanged"),
    # Made and filled by the volume layer itself: nothing to find, and the
    # container and volume mount.
    "filled-volume": ("filled-volume", [], dict(same(REC_OK, 0), **QUICK_CLEAN), "unchanged"),
    "filled-volume-nosnap": ("filled-volume-nosnap", [], dict(same(REC_OK, 0), **QUICK_CLEAN), "unchanged"),
    "vsb-index": ("filled-vsb-index", ["error: zemt_fs_index (1) is not valid (0)"],
                  dict(soft(VOL + [FFIX_IDX + "NO", VSB_BAD, BAD]), y=(VOL + [FFIX_IDX + "YES"] + TREES + [OK], 0),
                       **QUICK_CLEAN), "rerun"),
    "vsb-name": ("filled-vsb-name", ["error: zemt_sb at zemt_fs_index (0): zemt_volname (vvvv",
                                     ") is not NULL terminated."],
                 dict(soft(VOL + [FFIX_NAME + "NO", VSB_BAD, BAD]), y=(VOL + [FFIX_NAME + "YES"] + TREES + [OK], 0),
                      **QUICK_CLEAN), "rerun"),
    # Read-only-compatible after an accepted repair: the run turns to no and
    # nothing is written, the accepted repair included.
    "vsb-rocompat": ("filled-vsb-rocompat", ["error: zemt_fs_index (1) is not valid (0)"],
                     dict(soft(VOL + [FFIX_IDX + "NO", VSB_BAD, BAD]),
                          y=(VOL + [FFIX_IDX + "YES", FFIX_NAME + "NO", VSB_BAD, BAD], 0), **QUICK_CLEAN),
                     "unchanged"),
    "vsb-case": ("filled-vsb-case", ["warning: Hit a case-insensitive volume, returning early."],
                 dict(same(VOL, 0), **QUICK_CLEAN), "unchanged"),
    "vsb-files": ("filled-vsb-files", ["warning: zemt_num_files (8) is not valid (7)"],
                  dict(same(VOL + TREES + ["Fix zemt_num_files (oid 0x402, xid 0x5)? NO", OK], 0),
                       y=(VOL + TREES + ["Fix zemt_num_files (oid 0x402, xid 0x5)? YES", OK], 0), **QUICK_CLEAN),
                  "rerun"),
    "vsb-next-id": ("filled-vsb-next-id", ["error: zemt_next_obj_id (4) is not valid (31)"],
                    dict(soft(VOL + TREES + ["Fix zemt_next_obj_id (oid 0x402, xid 0x5)? NO", VSB_BAD, BAD]),
                         y=(VOL + TREES + ["Fix zemt_next_obj_id (oid 0x402, xid 0x5)? YES", OK], 0), **QUICK_CLEAN),
                    "rerun"),
    "ino-flags": ("filled-ino-flags", ["error: inode_val: object (oid 0x11): invalid internal_flags (0x4), given type (0100000)"],
                  dict(soft(VOL + [OM, FSROOT, "Fix inode_val: internal_flags (0x4)? NO", "   fsroot tree is invalid.", BAD]),
                       y=(VOL + [OM, FSROOT, "Fix inode_val: internal_flags (0x4)? YES", SNAPMETA, EXTREF, SNAPS, OK], 0),
                       **QUICK_CLEAN), "rerun"),
    "xf-short": ("filled-xf-short", ["error: xf : xf_num_exts (2) extended fields do not appear to fit in the "
                                     "inode/drec given xf_used_data (48)",
                                     "error: inode_val: object (oid 0x11): invalid xfields"],
                 dict(soft(VOL + [OM, FSROOT, "   fsroot tree is invalid.", BAD]), **QUICK_CLEAN), "unchanged"),
    "pext-zero": ("filled-pext-zero", ["error: object (oid 0x", "): Physical extent record length is 0"],
                  dict(soft(VOL + [OM, FSROOT, SNAPMETA, EXTREF, "   Extent ref tree is invalid.", BAD]), **QUICK_CLEAN),
                  "unchanged"),
    "snap-name": ("filled-snap-name", ["error: object (oid 0x4) : name mismatch between snap_meta record "
                                       "(filqed-snap) and snap_name record (filled-snap)"],
                  dict(soft(VOL + [OM, FSROOT, SNAPMETA, "Fix snap_metadata_val : name? NO",
                                   "   Snapshot metadata tree is invalid.", BAD]),
                       y=(VOL + [OM, FSROOT, SNAPMETA, "Fix snap_metadata_val : name? YES", EXTREF, SNAPS, OK], 0),
                       **QUICK_CLEAN), "rerun"),
    "snap-short": ("filled-snap-short", ["error: snap_metadata_val object (oid 0x4): invalid length (60), given name_len (200)"],
                   dict(soft(VOL + [OM, FSROOT, SNAPMETA, "   Snapshot metadata tree is invalid.", BAD]), **QUICK_CLEAN),
                   "unchanged"),
    # A snapshot record inside the extent-ref tree naming that tree: checked
    # once, never walked into.
    "snap-self": ("filled-snap-self", [], dict(same(REC_OK, 0), **QUICK_CLEAN), "unchanged"),
    "drec-nul": ("filled-drec-nul", ["error: drec_key object (oid 0x2): invalid name (small!), given name_len (6)",
                                     "obj-id:        2 type: DirRecord   9",
                                     "file-id:     17 flags: 8 date-added: ", " name-len: 6 name: small!"],
                 dict(soft(VOL + [OM, FSROOT, "   fsroot tree is invalid.", BAD]), **QUICK_CLEAN), "unchanged", ["-d"]),
}

# A line that must never appear, whatever the row.
NEVER = "not built yet"

# Rows whose images the volume layer made: after a repair (or none) the
# container mounts with its own check and so does every volume.
MOUNTABLE = ("filled-",)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run(fsck, args, img):
    p = subprocess.run([fsck] + args + [img], capture_output=True, text=True, errors="replace")
    return p.stdout, p.stderr, p.returncode


def main():
    fixture, fsck, row, mode = sys.argv[1:5]
    name, frags, modes, after = ROWS[row][:4]
    extra = ROWS[row][4] if len(ROWS[row]) > 4 else []
    want_out, want_status = modes[mode]
    failures = []
    with tempfile.TemporaryDirectory() as d:
        img = os.path.join(d, row + ".img")
        subprocess.run([fixture, name, img], check=True)
        before = sha(img)
        out, err, status = run(fsck, extra + ARGS[mode], img)
        expect = [l.format(img=img) for l in want_out]
        if mode == "q" and want_status != 8:
            err_tail = CLEAN_Q if want_status == 0 else DIRTY_Q
            if err_tail not in err.splitlines():
                failures.append("missing %r on stderr" % err_tail)
        if out.splitlines() != expect:
            failures.append("stdout:\n%s\nexpected:\n%s" % (out, "\n".join(expect)))
        if status != want_status:
            failures.append("status %d, expected %d" % (status, want_status))
        # The row's own lines, in order; -q stops before most of them.
        at = 0
        check_frags = frags if mode != "q" or want_status != 0 else []
        for f in check_frags:
            i = err.find(f, at)
            if i < 0:
                failures.append("stderr lacks %r after offset %d" % (f, at))
                break
            at = i + len(f)
        if not frags and name.startswith(MOUNTABLE) and "error:" in err:
            failures.append("a sound volume gave an error line")
        if NEVER in err:
            failures.append("stderr holds %r" % NEVER)
        if mode == "y" and after == "rerun":
            out2, err2, st2 = run(fsck, extra + ["-n"], img)
            if st2 != 0 or OK.format(img=img) not in out2:
                failures.append("rerun after -y: status %d\n%s%s" % (st2, out2, err2))
        if name.startswith(MOUNTABLE) and ((mode == "y" and after == "rerun") or (not frags and mode in "yn")):
            m = subprocess.run([fixture, "--mount", img], capture_output=True, text=True, errors="replace")
            if m.returncode != 0:
                failures.append("mount after -%s failed:\n%s" % (mode, m.stderr))
        if mode == "y" and after == "unchanged" and sha(img) != before:
            failures.append("-y changed the image")
        if mode in "nqZ" and sha(img) != before:
            failures.append("a read-only run changed the image")
    if failures:
        print("row %s mode %s\n%s\n--- stderr ---\n%s" % (row, mode, "\n".join(failures), err))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
