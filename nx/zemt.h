// The volume object: the in-memory form of a volume superblock (object type
// 13), its named locks, class operations, checkpoint callbacks, modification
// history and the reap of a deleted volume.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "nx/core_errors.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx.h"
#include "nx/obj/obj.h"
#include "nx/zemt_crypto.h"
#include "nx/zemt_sb.h"

// Volume state flags (fs_vol_records' state_flags, under "zemt-flags-lock").
constexpr uint64_t ZEMT_STATE_MOUNTING = 0x20;
constexpr uint64_t ZEMT_STATE_OBLITERATING = 0x200;
constexpr uint64_t ZEMT_STATE_DELETED = 0x400;
constexpr uint64_t ZEMT_STATE_UNMOUNTED = 0x800;
constexpr uint64_t ZEMT_STATE_DEMO_EXTENTREF = 0x1000;

struct zemt {
    obj_t zm_obj;
    zemt_sb_t *zm_sb; // the object's block buffer
    nx_t *zm_nx;
    // Superblock image, read point, state flags, cached trees, in-flight
    // table, range locks and four of the named locks.
    fs_vol_records_t zm_rec;
    uint64_t zm_last_mod_time;
    uint64_t zm_mount_time; // 0 while not mounted
    uint64_t zm_next_obj_id_at_mount;
    crypto_state_t zm_meta_crypto; // id 5
    crypto_cache_t *zm_crypto_cache;
    uint32_t zm_readonly;
    pthread_mutex_t zm_omap_lock;        // "zemt-omap-lock"
    pthread_mutex_t zm_rename_lock;      // "zemt-rename-lock"
    pthread_mutex_t zm_snap_delete_lock; // "zemt-snap-delete-lock"
    pthread_rwlock_t zm_global_snap_lock; // "zemt-global-snap-lock"
    pthread_rwlock_t zm_global_lock;      // "zemt-global-lock"
    uint64_t zm_reserved; // blocks reserved in memory (space manager)
    zemt_t *zm_base;      // a snapshot's live volume; null for a live volume
    // Volume transactions (fs_tx.h): the summed worst-case cost of the open
    // ones, how many completed, the tail reserve count (printed only) and the
    // "no space" message limiter. Changed atomically.
    int64_t zm_block_reserve;
    uint64_t zm_tx_completed;
    uint64_t zm_tail_reserve_count;
    uint64_t zm_enospc_last_ns;
    int32_t zm_enospc_count;
    // Root (2) and private (3) directories, loaded on first use; unmount
    // releases them (fs_release_dirs).
    jobj_inode_t *zm_root_dir;
    jobj_inode_t *zm_private_dir;
    fs_mru_list_t zm_sibling_maps; // under "zemt-flags-lock"
    // Demo mode: blocks of the extent-reference tree that the mount's empty
    // one replaced. Still the volume's (the mounted checkpoint keeps them),
    // but no tree of the mounted volume holds them.
    uint64_t zm_demo_set_aside;
};

inline zemt_sb_t *zemt_sb(zemt_t *fs) { return fs->zm_sb; }
inline uint64_t zemt_fs_flags(const zemt_t *fs) { return fs->zm_sb->zemt_fs_flags; }
inline bool zemt_is_unencrypted(const zemt_t *fs) { return (fs->zm_sb->zemt_fs_flags & ZEMT_FS_UNENCRYPTED) != 0; }
inline bool zemt_is_effaceable(const zemt_t *fs) { return (fs->zm_sb->zemt_fs_flags & ZEMT_FS_EFFACEABLE) != 0; }

// ---- Class operations (the type-13 row) --------------------------------------------------
int zemt_fs_init(void *buf, uint32_t size, void *arg);
int zemt_fs_ctor(obj_t *o, void *arg);
int zemt_fs_dtor(obj_t *o);
int zemt_reap(obj_t *o, uint32_t flags, void *state, uint32_t state_size, uint64_t xid);

// The volume superblock of a slot's virtual identifier (one reference).
int zemt_get(nx_t *nx, uint64_t oid, zemt_t **out);
void zemt_release(zemt_t *fs);

// Each volume of the container's table in turn, held for the call: fn(slot,
// fs) returns 0 to go on, or the error that ends the walk. A volume that
// cannot be got ends it too, after on_get_error(oid, err) has said so.
template <typename Fn, typename OnGetError> int zemt_for_each_volume(nx_t *nx, Fn fn, OnGetError on_get_error)
{
    const nx_superblock_t *sb = nx->nx_raw;
    for (uint32_t i = 0; i < sb->nx_max_file_systems && i < NX_MAX_FILE_SYSTEMS; i++) {
        const uint64_t oid = sb->nx_fs_oid[i];
        if (!oid)
            continue;
        zemt_t *fs = nullptr;
        int err = zemt_get(nx, oid, &fs);
        if (err || !fs) {
            err = err ? err : ZE_ENXIO;
            on_get_error(oid, err);
            return err;
        }
        err = fn(i, fs);
        zemt_release(fs);
        if (err)
            return err;
    }
    return 0;
}
// Drop the volume's cached root and extent-reference trees (unmount, tests).
void zemt_release_cached_trees(zemt_t *fs);

// The object cache's volume entries (installed in obj_cache_default_services).
zemt_t *zemt_svc_base(zemt_t *fs);
bool zemt_svc_unencrypted(zemt_t *fs);
bool zemt_svc_unmounted(zemt_t *fs);
crypto_state_t *zemt_svc_crypto_state(zemt_t *fs);
int zemt_svc_get(nx_t *nx, uint64_t oid, zemt_t **out);
void zemt_svc_release(zemt_t *fs);
fs_vol_records_t *zemt_svc_records(zemt_t *fs);
int zemt_svc_space(zemt_t *fs, struct fs_space_fields *out);
int zemt_svc_space_dirty(zemt_t *fs, uint64_t xid);
int zemt_svc_omap_state(zemt_t *fs, pthread_mutex_t **lock, uint64_t **omap_oid);
int zemt_svc_modify(zemt_t *fs, uint64_t xid);

// ---- Checkpoint callbacks ------------------------------------------------------------------
int zemt_checkpoint_traverse(nx_t *nx, void *ctx, zemt_t *fs, int phase);
int zemt_checkpoint_fixup(nx_t *nx, zemt_t *fs, void *arg1, uint64_t arg2);
int zemt_store_ephemeral(zemt_t *fs, uint64_t xid);
int zemt_snapshot_prepare(zemt_t *fs, uint64_t xid, uint64_t *out);

// ---- History, hooks ----------------------------------------------------------------------
int zemt_update_modified_by(zemt_t *fs, const char *id);
bool zemt_stop_requested(void);
bool fs_abort_requested(void);
// Test hooks: what the two cancellation hooks report.
void zemt_set_stop_requested(bool on);
void fs_set_abort_requested(bool on);

// ---- Reap -----------------------------------------------------------------------------------
// The reaper's per-volume progress (little-endian, in the reaper's state
// buffer; at least this size).
#pragma pack(push, 1)
typedef struct zemt_reap_state {
    uint64_t zrs_resume;   // last physical block visited in the tree being emptied
    uint64_t zrs_snap_xid; // current snapshot
    uint32_t zrs_phase;    // 0 to 4
} zemt_reap_state_t;
#pragma pack(pop)
static_assert(sizeof(zemt_reap_state_t) == 20);
constexpr uint64_t ZEMT_REAP_BATCH_BLOCKS = 0x4000;

int zemt_reap_extentref_blocks(zemt_t *fs, uint64_t xid, uint64_t tree_oid, uint32_t tree_type, uint64_t *freed,
                               zemt_reap_state_t *st);
