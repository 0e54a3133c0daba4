// A volume as it was at one of its snapshots: a read-only volume object over
// the snapshot's superblock copy, whose trees are read at the snapshot's
// transaction through the live volume's object map. The live volume's root
// and private directory inodes stand in for its own (the view lists and
// reads their records at the snapshot's read point).
#pragma once

#include <cstdint>

#include "nx/zemt.h"

// The view of live's snapshot taken at snap_xid whose superblock copy is the
// physical object sblock_oid (both from the snapshot's metadata record). On
// success *out holds one reference on the superblock object, one on live
// and the borrowed directories; close it with zemt_snapshot_close before
// live is unmounted. 22 bad arguments or live itself a view, 16 the view is
// open already, 92 a superblock that is not a copy of live's, 75 features
// no mount accepts; the object layer's error when the copy cannot be read.
int zemt_snapshot_open(zemt_t *live, uint64_t snap_xid, uint64_t sblock_oid, zemt_t **out);
// Drops what zemt_snapshot_open took: its cached trees and crypto state,
// and its references on the superblock copy and the live volume. The
// borrowed directories stay the live volume's.
void zemt_snapshot_close(zemt_t *view);
// The snapshot transaction a view reads at; 0 for a live volume.
inline uint64_t zemt_snapshot_xid(const zemt_t *fs) { return fs->zm_base ? fs->zm_rec.read_xid : 0; }
