// Space measured in PhysExtent records of the extent-reference trees: the
// blocks of a file no one else references, the blocks a snapshot references
// and those whose references the next state cancels, and the blocks of a
// run of snapshots that no state references any more.
#pragma once

#include <cstdint>

#include "nx/jobj/jobj.h"
#include "nx/obj/obj.h"
#include "nx/zemt.h"

// Blocks of the stream's extents whose PhysExtent records in the live tree
// have count 1 and an owner. 0 blocks on a snapshot view, for a stream
// shared with a clone (DstreamID count other than 1) or without a
// DstreamID record.
int fs_file_private_blocks(zemt_t *fs, uint64_t stream_id, uint64_t *blocks);
// Per-extent callback of fs_file_private_blocks (arg: its context).
int file_private_blocks_cb(jobj_t *extent, void *arg);

// The first PhysExtent record overlapping [*start, *start + length), where
// the length is taken from val's length bits. On success *start holds the
// record's key (identifier and kind bits) and *val its value; 2 when none
// overlaps, 92 for a record of length 0 or one that wraps.
int find_first_overlapping_phys_extent(obj_t *tree, uint64_t *start, phys_ext_val_t *val);

// One tree's position in a sweep over several trees.
enum : uint32_t {
    PHYS_CURSOR_NEW = 0x1,  // the run is a record of kind New
    PHYS_CURSOR_DONE = 0x2, // no record at or after the run
    PHYS_CURSOR_REC = 0x4,  // the run is a record (else a gap, count 0)
};
typedef struct phys_cursor {
    obj_t *tree;
    uint64_t start;
    uint64_t len;
    int32_t refcnt;
    uint32_t flags;
} phys_cursor_t;
static_assert(sizeof(phys_cursor_t) == 32);

// Moves the cursor to the run holding block: the record over it, or the gap
// up to the next record, or done.
int phys_cursor_advance(phys_cursor_t *c, uint64_t block);

// referenced: blocks of the snapshot's owned records; cancelled: the blocks
// where the next state's overlapping record has the opposite count.
int fs_calculate_snapshot_space_usage(zemt_t *fs, uint64_t snap_xid, uint64_t *referenced, uint64_t *cancelled);
// Blocks at which the counts of the snapshots first..last (in transaction
// order) and of the state after last add up to 0 while one of them holds a
// New record there: what deleting the run would free. 2 when last does not
// follow first, 12 when memory is short.
int fs_calculate_snapshot_range_usage(zemt_t *fs, uint64_t first_xid, uint64_t last_xid, uint64_t *blocks);
