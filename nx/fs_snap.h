// Snapshots of a volume: creation (a physical copy of the superblock, the
// metadata and name records, an object-map snapshot, and a fresh extent-
// reference tree for the live volume), deletion in bounded batches that
// merge the snapshot's delta tree into the next newer tree, renaming, the
// lookups of the snapshot-metadata tree, and the revert of the extent
// references to a snapshot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nx/jobj/jobj.h"
#include "nx/obj/obj.h"
#include "nx/zemt.h"

// Snapshot names: 1 to 255 bytes of UTF-8, stored with a NUL.
constexpr size_t SNAP_NAME_MAX = 256; // with the NUL
// Names of snapshots that purgatory takes (deleted by the clean-up).
constexpr char SNAP_PURGATORY_PREFIX[] = "com.tazel.zemt.purgatory.";
constexpr size_t SNAP_PURGATORY_PREFIX_LEN = sizeof SNAP_PURGATORY_PREFIX - 1;
// Deletion: blocks of delta-tree extents per transaction at most, and the
// records reserved per block.
constexpr uint64_t SNAP_DELETE_BATCH_BLOCKS = 2048;
constexpr uint64_t SNAP_DELETE_RECORDS_PER_BLOCK = 6;
// Tree flags of a new extent-reference tree (physical, sequential,
// unaligned).
constexpr uint32_t EXTENTREF_TREE_FLAGS = 0x52;

// Checks a snapshot name of len bytes (a trailing NUL may be counted): 0 with
// *bytes = its length without the NUL, 22 for an empty, ill-formed name or
// one with a NUL inside, 63 for more than 255 bytes.
int snap_name_check(const uint8_t *name, size_t len, size_t *bytes);

// Creates a snapshot named name (len bytes, without the NUL) at a new
// transaction. Its SnapMetadata record (the caller releases it), or null
// with *error set: 22, 63, 16 while a range is blocked out, 17 for a name
// another snapshot has, or the failing step's error with every step undone.
jobj_snap_metadata_t *clone_fs(zemt_t *fs, const uint8_t *name, size_t len, int *error);

// Deletes the snapshot of transaction snap_xid, a batch of at most
// SNAP_DELETE_BATCH_BLOCKS blocks per transaction. *again is set when the
// caller is to call again to finish. 0 also when a stop request ended the
// batches early; otherwise the first error, with the snapshot's records
// left for a later call.
int delete_clone_fs(zemt_t *fs, uint64_t snap_xid, bool *again);

// One batch: moves the references of at most budget blocks from the delta
// tree to the next tree. *handled receives the blocks moved.
int process_snapshot_phys_extents(zemt_t *fs, obj_t *delta, obj_t *next, uint64_t budget, uint64_t xid,
                                  uint64_t *handled);

// Renames a snapshot: meta and old_name are its records; on success meta
// takes the new name and change time. On failure both records are as before.
int fs_rename_snapshot(zemt_t *fs, jobj_snap_metadata_t *meta, jobj_snap_name_t *old_name, const uint8_t *name,
                       size_t len, uint64_t xid);

// Writes the SnapMetadata record and its SnapName record. A record of the
// same transaction is replaced; when the name cannot be written the
// records are as before. 22 for a bad name, 17 for a name another
// snapshot has.
int fs_insert_snapshot_metadata(zemt_t *fs, jobj_snap_metadata_t *meta, uint64_t xid);
int fs_update_snap_metadata(zemt_t *fs, jobj_snap_metadata_t *meta, uint64_t xid);
int fs_remove_snapshot_metadata(zemt_t *fs, uint64_t snap_xid, uint64_t xid);

// Lookups at the volume's read point (names as in clone_fs). Records are
// new (jobj_release).
int fs_lookup_snap_name(zemt_t *fs, const uint8_t *name, size_t len, jobj_snap_name_t **out);
int fs_lookup_snapshot_metadata_by_xid(zemt_t *fs, uint64_t snap_xid, jobj_snap_metadata_t **out);
int fs_lookup_snapshot_by_xid(zemt_t *fs, uint64_t snap_xid, jobj_snap_metadata_t **meta, jobj_snap_name_t **name);
int fs_lookup_snapshot_metadata_by_name(zemt_t *fs, const uint8_t *name, size_t len, jobj_snap_metadata_t **meta,
                                        jobj_snap_name_t **name_out);
// 0 when a snapshot of that name exists, else the lookup's error.
int fs_snapshot_name_exists(zemt_t *fs, const uint8_t *name, size_t len);
// The first snapshot after xid in transaction order (0: from the oldest);
// 2 when there is none.
int fs_next_snapshot_xid(zemt_t *fs, uint64_t xid, uint64_t *next);

int delete_snapshot_superblock(zemt_t *fs, uint64_t sblock_oid, uint64_t xid);
int delete_snap_meta_tree(zemt_t *fs, uint64_t xid);
int create_empty_extentref_tree(zemt_t *fs, uint32_t tree_type, uint64_t *oid, uint64_t xid);

// Frees every snapshot newer than snap_xid and the live tree's own
// allocations, and gives the live volume a new empty extent-reference tree.
int revert_extents_to_snapshot(zemt_t *fs, uint64_t snap_xid, uint64_t xid);
// Per-record callback of the revert's walk of the snapshot-metadata tree.
int revert_extents_iterator(jobj_t *j, void *arg);
int free_allocated_snapshot_extents(zemt_t *fs, uint32_t tree_type, uint64_t tree_oid, uint64_t xid);

// Deletes every purgatory snapshot (names beginning with
// SNAP_PURGATORY_PREFIX); 0 or the first error.
int delete_purgatory_snapshots(zemt_t *fs);

// The volume's request that a snapshot deletion yields between batches.
// Nothing in the system sets it; tests do.
void fs_set_snap_delete_yield(bool on);
bool fs_snap_delete_yield_requested(void);
