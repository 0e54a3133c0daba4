// The part of a volume object that the record operations work on: the
// superblock image, the snapshot read point, the cached trees, the in-flight
// identifier table and the physical range locks, with their named locks.
// The volume object embeds one fs_vol_records and hands it out through the
// object cache's services (vol_fs_records).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "nx/core_util.h"
#include "nx/jobj/jobj.h"
#include "nx/obj/obj.h"
#include "nx/zemt_sb.h"

// Superblock fields the records use (offsets in the volume superblock).
enum : uint32_t {
    ZEMT_SB_INCOMPAT_FEATURES = offsetof(zemt_sb_t, zemt_incompatible_features),
    ZEMT_SB_ROOT_TREE_TYPE = offsetof(zemt_sb_t, zemt_root_tree_type),
    ZEMT_SB_EXTENTREF_TREE_TYPE = offsetof(zemt_sb_t, zemt_extentref_tree_type),
    ZEMT_SB_SNAP_META_TREE_TYPE = offsetof(zemt_sb_t, zemt_snap_meta_tree_type),
    ZEMT_SB_OMAP_OID = offsetof(zemt_sb_t, zemt_omap_oid),
    ZEMT_SB_ROOT_TREE_OID = offsetof(zemt_sb_t, zemt_root_tree_oid),
    ZEMT_SB_EXTENTREF_TREE_OID = offsetof(zemt_sb_t, zemt_extentref_tree_oid),
    ZEMT_SB_SNAP_META_TREE_OID = offsetof(zemt_sb_t, zemt_snap_meta_tree_oid),
    ZEMT_SB_NEXT_OBJ_ID = offsetof(zemt_sb_t, zemt_next_obj_id),
    ZEMT_SB_NUM_SNAPSHOTS = offsetof(zemt_sb_t, zemt_num_snapshots),
    ZEMT_SB_TOTAL_BLOCKS_FREED = offsetof(zemt_sb_t, zemt_total_blocks_freed),
    ZEMT_SB_FS_FLAGS = offsetof(zemt_sb_t, zemt_fs_flags),
    ZEMT_SB_NEXT_DOC_ID = offsetof(zemt_sb_t, zemt_next_doc_id),
};

constexpr unsigned FS_INFLIGHT_SLOTS = 16;
constexpr unsigned FS_RANGE_SLOTS = 32;
// Volume state flag: an operation waits for the in-flight table.
constexpr uint64_t FS_STATE_INFLIGHT_WAITER = 0x1;

// Range-lock flags.
enum : uint32_t { PHYS_RANGE_WAIT = 0x1, PHYS_RANGE_EXCLUSIVE = 0x2 };

typedef struct phys_range_slot {
    uint64_t first; // 0: free
    uint64_t last;  // inclusive
} phys_range_slot_t;

typedef struct fs_vol_records {
    uint8_t *sb;       // volume superblock image (the object's block buffer)
    uint64_t read_xid; // snapshot read point; 0 for the live file system
    uint64_t state_flags; // guarded by flags_lock
    uint32_t evicting;    // block-out eviction running: unreferenced New runs are sound
    obj_t *root_tree;      // cached root-tree object (one reference), or null
    obj_t *extentref_tree; // cached extent-reference-tree object, or null

    pthread_mutex_t flags_lock;            // "zemt-flags-lock"
    pthread_mutex_t phys_ext_oid_lock;     // "zemt-phys-ext-oid-lock"
    pthread_mutex_t snapmeta_oid_lock;     // "zemt-snapmeta-oid-lock"
    pthread_mutex_t phys_lock_state_mutex; // "zemt-phys-lock-state-mutex"

    uint64_t inflight[FS_INFLIGHT_SLOTS]; // 0: free
    pthread_t inflight_holder[FS_INFLIGHT_SLOTS];
    pthread_cond_t inflight_cv; // signalled by inflight_id_unlock

    phys_range_slot_t ranges[FS_RANGE_SLOTS];
    uint32_t range_exclusive; // bitmap of exclusive slots
    uint32_t range_waiters;   // bitmap of slots somebody waits for
    uint32_t range_count;     // slots in use
    pthread_t range_holder[FS_RANGE_SLOTS];
    pthread_cond_t range_cv; // signalled by phys_range_unlock
} fs_vol_records_t;

// Set up the locks and tables over a superblock image; 0 or the lock error.
int fs_vol_records_init(fs_vol_records_t *r, uint8_t *sb);
// Release cached trees and destroy the locks.
void fs_vol_records_destroy(fs_vol_records_t *r);

// The records of a volume: 22 when fs is not a volume superblock object
// (type 13), 45 when no volume layer provides them.
int fs_records_of(zemt_t *fs, fs_vol_records_t **out);

// Superblock field access by offset (the image is little-endian).
inline uint64_t fs_sb_get64(const fs_vol_records_t *r, uint32_t off)
{
    uint64_t v;
    std::memcpy(&v, r->sb + off, sizeof v);
    return v;
}
inline uint32_t fs_sb_get32(const fs_vol_records_t *r, uint32_t off)
{
    uint32_t v;
    std::memcpy(&v, r->sb + off, sizeof v);
    return v;
}
inline void fs_sb_set64(fs_vol_records_t *r, uint32_t off, uint64_t v) { std::memcpy(r->sb + off, &v, sizeof v); }

// ---- Trees ---------------------------------------------------------------------------------
enum : int { FS_TREE_ROOT = 1, FS_TREE_EXTENTREF = 2, FS_TREE_SNAP_META = 3 };
// Record operations of apply_jobj_op.
enum : int { JOBJ_OP_INSERT = 1, JOBJ_OP_UPDATE = 2, JOBJ_OP_MERGE = 3, JOBJ_OP_REMOVE = 4 };

// A referenced tree object (release with obj_release). A non-zero xid gets
// it for modification in that transaction. 22 for an unknown tree kind.
int fs_get_tree(zemt_t *fs, int tree_kind, uint64_t xid, uint64_t read_xid, obj_t **out);
int fs_get_tree_current(zemt_t *fs, int tree_kind, uint64_t xid, obj_t **out);

int apply_jobj_op(zemt_t *fs, obj_t *tree, jobj_t *j, uint64_t xid, int op);
int insert_jobj(zemt_t *fs, int tree_kind, jobj_t *j, uint64_t xid);
int update_jobj(zemt_t *fs, int tree_kind, jobj_t *j, uint64_t xid);
int remove_jobj(zemt_t *fs, int tree_kind, jobj_t *j, uint64_t xid);

// Exact lookup of the query's key; *out is a new record (jobj_release).
int lookup_jobj(zemt_t *fs, int tree_kind, uint32_t flags, const jobj_t *query, uint64_t read_xid, jobj_t **out);
int lookup_jobj_current(zemt_t *fs, int tree_kind, uint32_t flags, const jobj_t *query, jobj_t **out);
// The extent covering a logical offset of a data stream; 2 when none.
int lookup_file_extent(zemt_t *fs, uint64_t stream_id, uint64_t offset, uint32_t flags, jobj_file_extent_t *out);
// The extent-reference record covering a physical block; 2 when none.
int lookup_phys_extent(zemt_t *fs, int tree_kind, uint64_t block, jobj_phys_ext_t *out);

// One allocation for a key and a value of any record (null p: no memory).
struct jobj_kv_buf {
    uint8_t *p = static_cast<uint8_t *>(core_malloc(JOBJ_KEY_BUF + JOBJ_VAL_BUF));
    jobj_kv_buf() = default;
    jobj_kv_buf(const jobj_kv_buf &) = delete;
    jobj_kv_buf &operator=(const jobj_kv_buf &) = delete;
    ~jobj_kv_buf() { core_free(p, JOBJ_KEY_BUF + JOBJ_VAL_BUF); }
    uint8_t *key() { return p; }
    uint8_t *val() { return p + JOBJ_KEY_BUF; }
};

// ---- Identifiers -----------------------------------------------------------------------------
uint64_t fs_alloc_obj_id(zemt_t *fs);
uint32_t fs_alloc_doc_id(zemt_t *fs);
uint64_t fs_records_alloc_obj_id(fs_vol_records_t *r);
uint32_t fs_records_alloc_doc_id(fs_vol_records_t *r);

// ---- In-flight identifiers and physical range locks ----------------------------------------
int inflight_id_lock(zemt_t *fs, uint64_t oid);
int inflight_id_unlock(zemt_t *fs, uint64_t oid);
void fs_records_inflight_lock(fs_vol_records_t *r, uint64_t oid);
void fs_records_inflight_unlock(fs_vol_records_t *r, uint64_t oid);
// A slot index, or -1. held: -1 for a new lock, or the caller's slot.
int phys_range_lock(zemt_t *fs, uint64_t first, uint64_t last, uint32_t flags, int held);
void phys_range_unlock(zemt_t *fs, int slot);
int fs_records_range_lock(fs_vol_records_t *r, uint64_t first, uint64_t last, uint32_t flags, int held);
void fs_records_range_unlock(fs_vol_records_t *r, int slot);
