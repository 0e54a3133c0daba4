// Reap of a deleted volume: snapshots' extent-reference trees, the volume's
// own extents, its object map, and finally the superblock, over as many
// transactions as it takes.
#include <cstring>

#include "nx/core_util.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap.h"
#include "nx/omap_snapshot.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/zemt.h"

namespace {

constexpr uint32_t ZEMT_TREE_FLAGS = 0x42;

// The value is kept in zrs_phase between calls, so a stored number must go on meaning the same
// phase. zemt_reap tests the phases in rising order with successive ifs, so a phase that finishes
// runs straight into the next one within the same call. A zero-filled state begins at PHASE_START
// with no snapshot chosen and no block passed.
enum : uint32_t { PHASE_START = 0, PHASE_SNAPSHOTS = 1, PHASE_LIVE = 2, PHASE_OMAP = 3, PHASE_DONE = 4 };

// The state buffer is little-endian on disk and may be unaligned.
zemt_reap_state_t load_state(const void *buf)
{
    zemt_reap_state_t st;
    std::memcpy(&st, buf, sizeof st);
    return st;
}
void store_state(void *buf, const zemt_reap_state_t &st) { std::memcpy(buf, &st, sizeof st); }

// Opens the tree and deletes it whole in transaction xid. The reference from tree_get is dropped
// whether or not the deletion succeeded; when the open fails there is none to drop.
int delete_tree(zemt_t *fs, uint64_t xid, uint32_t type, uint64_t oid, uint32_t subtype)
{
    tree_t *t = nullptr;
    int err = tree_get(fs, type, oid, 0, ZEMT_TREE_FLAGS, 0, subtype, fs_key_compare, 0, &t);
    if (err)
        return err;
    err = tree_delete(t, xid, nullptr);
    obj_release(t);
    return err;
}

// The query object is needed for the lookup alone and is released as soon as that returns. On
// success the caller owns the reference in *out and must release it through the record's hdr; on
// failure *out stays null.
int lookup_snap_metadata(zemt_t *fs, uint64_t snap_xid, jobj_snap_metadata_t **out)
{
    *out = nullptr;
    jobj_t *q = jobj_alloc(JOBJ_SNAP_METADATA, 0, snap_xid);
    if (!q)
        return ZE_ENOMEM;
    jobj_t *found = nullptr;
    int err = lookup_jobj(fs, FS_TREE_SNAP_META, 0, q, 0, &found);
    jobj_release(q);
    if (!err)
        *out = reinterpret_cast<jobj_snap_metadata_t *>(found);
    return err;
}

// Phase 1: every snapshot's extent-reference tree and superblock; 36 to be
// called again.
int reap_snapshots(zemt_t *fs, uint64_t xid, zemt_reap_state_t *st, uint64_t *freed)
{
    const char *F = "zemt_reap_snapshots";
    zemt_sb_t *sb = fs->zm_sb;
    int err = 0;
    // A zero xid means no snapshot is in hand yet, so the walk looks for the first one. After an
    // interrupted batch the saved xid is nonzero and the walk goes on with that same snapshot.
    if (!st->zrs_snap_xid) {
        uint64_t first = 0;
        err = omap_find_next_snapshot_xid(fs, 0, &first);
        if (err && err != ZE_ENOENT)
            log_err(F, __LINE__, "Hit %d looking up first snapshot\n", err);
        st->zrs_snap_xid = err ? 0 : first;
        err = 0;
    }
    while (st->zrs_snap_xid) {
        jobj_snap_metadata_t *sm = nullptr;
        err = lookup_snap_metadata(fs, st->zrs_snap_xid, &sm);
        if (err) {
            log_err(F, __LINE__, "Couldn't find snapshot metadata for xid %llu\n",
                    (unsigned long long)st->zrs_snap_xid);
            return err;
        }
        err = zemt_reap_extentref_blocks(fs, xid, sm->extentref_tree_oid, sm->extentref_tree_type, freed, st);
        // Copied out first, because the metadata record may go away with the release on the next
        // line and the superblock is deleted after it.
        const uint64_t sblock = sm->sblock_oid;
        jobj_release(&sm->hdr);
        if (err)
            return err; // 36 included: the same snapshot goes on next time
        // The superblock copy goes once the walk over the snapshot's extents has finished. A
        // failure here is kept in derr and logged, so it does not stop the walk over the other
        // snapshots.
        if (sblock) {
            nx_t *nx = fs->zm_nx;
            int derr = obj_delete_and_free_by_oid(nx->nx_cache, OBJ_PHYSICAL | OBJ_TYPE_FS, nx_block_size(nx), 0,
                                                  sblock, 0, xid);
            if (derr)
                log_err(F, __LINE__, "failed to delete snapshot superblock %llu: %d\n", (unsigned long long)sblock,
                        derr);
        }
        uint64_t next = 0;
        err = omap_find_next_snapshot_xid(fs, st->zrs_snap_xid, &next);
        if (err && err != ZE_ENOENT) {
            log_err(F, __LINE__, "lookup_next_snapshot() returned %d\n", err);
            return err;
        }
        st->zrs_snap_xid = err ? 0 : next;
        // The resume point is a block position in the tree just finished. Carried into the next
        // snapshot's tree, it would make the walk pass over extents at lower blocks.
        st->zrs_resume = 0;
        err = 0;
    }
    // Has to wait until the loop is through, since lookup_snap_metadata reads the snapshots'
    // records from this tree.
    if (sb->zemt_snap_meta_tree_oid) {
        err = delete_tree(fs, xid, sb->zemt_snap_meta_tree_type, sb->zemt_snap_meta_tree_oid,
                          OBJ_SUBTYPE_SNAP_META_TREE);
        if (err) {
            log_err(F, __LINE__, "failed to delete snapshot metadata tree %llu: %d\n",
                    (unsigned long long)sb->zemt_snap_meta_tree_oid, err);
            return err;
        }
        // Gone: later phases must not open it again.
        sb->zemt_snap_meta_tree_oid = 0;
    }
    st->zrs_resume = 0;
    st->zrs_phase = PHASE_LIVE;
    return 0;
}

} // namespace

// Frees the extents this tree records as new, then deletes the tree itself. Records of another
// extent kind or with a sentinel owner are stepped over. The caller's freed count is shared by the
// trees reaped in one zemt_reap call, so the batch limit applies to their sum. The tree stays in
// place until the walk finds no further record.
int zemt_reap_extentref_blocks(zemt_t *fs, uint64_t xid, uint64_t tree_oid, uint32_t tree_type, uint64_t *freed,
                               zemt_reap_state_t *st)
{
    const char *F = "zemt_reap_extentref_blocks";
    tree_t *t = nullptr;
    int err = tree_get(fs, tree_type, tree_oid, 0, ZEMT_TREE_FLAGS, 0, OBJ_SUBTYPE_EXTENTREF_TREE, fs_key_compare,
                       0, &t);
    if (err) {
        log_err(F, __LINE__, "tree_get(oid=%llu, type=%u) returned %d\n", (unsigned long long)tree_oid, tree_type,
                err);
        return err;
    }
    // The lookup is strictly greater-than, so the walk restarts behind the last extent it handled:
    // with zrs_resume at 500, the record keyed by block 500 is passed and the next higher one
    // comes first. A lookup overwrites key with the record it found, which is what lets a continue
    // below move on.
    phys_ext_key_t key{jkey_make(st->zrs_resume, JOBJ_PHYS_EXTENT)};
    phys_ext_val_t val{};
    for (;;) {
        uint32_t kl = sizeof key, vl = sizeof val;
        err = tree_lookup_gt(t, 0, &key, &kl, sizeof key, &val, &vl, nullptr);
        if (err) {
            if (err == ZE_ENOENT)
                break;
            log_err(F, __LINE__, "iter_next returned %d\n", err);
            obj_release(t);
            return err;
        }
        if (kl != sizeof key || vl != sizeof val || jkey_kind(key.obj_id_and_type) != JOBJ_PHYS_EXTENT) {
            err = nx_corruption_detected();
            log_err(F, __LINE__, "iter_next returned %d\n", err);
            obj_release(t);
            return err;
        }
        // The top four bits of the word hold the kind, so 0x1000000000000020 gives kind 1; the
        // length is masked out of the same word below.
        const uint8_t kind = uint8_t(val.len_and_kind >> 60);
        if (kind != PEXT_KIND_NEW || pext_owner_is_sentinel(val.owning_obj_id))
            continue;
        const uint64_t block = jkey_obj_id(key.obj_id_and_type);
        const uint64_t len = val.len_and_kind & PEXT_LEN_MASK;
        // Set before the free, so an extent skipped as damaged is not tried again when a later
        // call resumes.
        st->zrs_resume = block;
        err = spaceman_free(fs, block, len, xid);
        if (err == ZE_EINVAL || err == ZE_ECORRUPT) {
            // A damaged deleted volume: the rest can still be given back.
            log_err(F, __LINE__, "Corruption! %llu:%llu couldn't be freed: %d\n", (unsigned long long)block,
                    (unsigned long long)len, err);
            continue;
        }
        if (err) {
            obj_release(t);
            return err;
        }
        __atomic_add_fetch(&fs->zm_sb->zemt_total_blocks_freed, len, __ATOMIC_RELAXED);
        *freed += len;
        // Tested after the extent has been freed, so a batch may pass the limit by part of its
        // last extent. With a limit of 1000 and 990 blocks freed, an extent of 64 brings 1054 and
        // ends the batch.
        if (*freed > ZEMT_REAP_BATCH_BLOCKS) {
            obj_release(t);
            return ZE_EINPROGRESS;
        }
    }
    err = tree_delete(t, xid, nullptr);
    obj_release(t);
    return err;
}

namespace {

// A tree of the volume whose type keeps checkpoint state (a multi-level tree).
bool volume_has_checkpoint_trees(const zemt_t *fs)
{
    const zemt_sb_t *sb = fs->zm_sb;
    return (sb->zemt_root_tree_oid && obj_type_needs_traverse(sb->zemt_root_tree_type)) ||
           (sb->zemt_extentref_tree_oid && obj_type_needs_traverse(sb->zemt_extentref_tree_type)) ||
           (sb->zemt_snap_meta_tree_oid && obj_type_needs_traverse(sb->zemt_snap_meta_tree_type));
}

} // namespace

// Progress lives in the caller's state buffer, so the reap can be spread over many calls.
// ZE_EINPROGRESS asks for another call with the same state. Bit 0 of flags selects the last step
// instead, which deletes the superblock object and leaves the state as it is.
int zemt_reap(obj_t *o, uint32_t flags, void *state, uint32_t state_size, uint64_t xid)
{
    const char *F = "zemt_reap";
    zemt_t *fs = reinterpret_cast<zemt_t *>(o);
    if (!state || state_size < sizeof(zemt_reap_state_t))
        return ZE_ENOSPC;
    zemt_reap_state_t st = load_state(state);
    if (st.zrs_phase > PHASE_DONE) {
        log_err(F, __LINE__, "bogus phase, %u\n", st.zrs_phase);
        return ZE_EIO;
    }
    nx_t *nx = fs->zm_nx;
    if (flags & 1) {
        spaceman_fs_bounds_clear(nx, fs);
        obj_delete(&fs->zm_obj, xid);
        obj_invalidate(&fs->zm_obj);
        return 0;
    }
    // Trees cached by earlier record work are about to go.
    zemt_release_cached_trees(fs);
    // Must come before the phases: they clear identifiers in the superblock and add to its freed
    // counter, and those changes belong to transaction xid.
    int err = zemt_svc_modify(fs, xid);
    if (err) {
        log_err(F, __LINE__, "failed to modify the zemt_t before reaping (error %d).\n", err);
        return err;
    }
    zemt_sb_t *sb = fs->zm_sb;
    uint64_t freed = 0;
    if (st.zrs_phase == PHASE_START)
        st.zrs_phase = PHASE_SNAPSHOTS;
    if (st.zrs_phase == PHASE_SNAPSHOTS) {
        err = reap_snapshots(fs, xid, &st, &freed);
        if (err) {
            // Saved for ZE_EINPROGRESS as well as for a real error, because zrs_snap_xid and
            // zrs_resume may have moved on since the state was loaded.
            store_state(state, st);
            return err;
        }
    }
    if (st.zrs_phase == PHASE_LIVE) {
        if (sb->zemt_extentref_tree_oid) {
            err = zemt_reap_extentref_blocks(fs, xid, sb->zemt_extentref_tree_oid, sb->zemt_extentref_tree_type,
                                             &freed, &st);
            if (err) {
                store_state(state, st);
                return err;
            }
            sb->zemt_extentref_tree_oid = 0;
        }
        if (sb->zemt_total_blocks_freed != sb->zemt_total_blocks_alloced)
            log_err(F, __LINE__, "freed != alloced (%llu freed, %llu alloced)\n",
                    (unsigned long long)sb->zemt_total_blocks_freed, (unsigned long long)sb->zemt_total_blocks_alloced);
        st.zrs_phase = PHASE_OMAP;
    }
    if (st.zrs_phase == PHASE_OMAP) {
        err = zemt_store_ephemeral(fs, xid);
        if (err)
            log_err(F, __LINE__, "zemt_store_ephemeral returned %d!\n", err);
        // The store leaves new virtual nodes of this volume dirty. Written at
        // the commit they would find no object map (its identifier goes just
        // below) and fail that commit and every later one: write them now,
        // while the map still takes their mappings; its reap frees them.
        if (!err && volume_has_checkpoint_trees(fs) && obj_cache_flush(nx->nx_cache, 0, 0))
            log_err(F, __LINE__, "failed to write the stored trees of a deleted volume\n");
        if (sb->zemt_omap_oid) {
            // Queued ahead of the final pass, which deletes the superblock
            // the map's reap still resolves its owner through.
            err = nx_reaper_add_sub_object(nx, OBJ_PHYSICAL | OBJ_TYPE_OMAP, nx_block_size(nx), obj_oid(o),
                                           sb->zemt_omap_oid, xid, 0);
            if (err)
                log_err(F, __LINE__, "omap_destroy returned %d!\n", err);
        }
        sb->zemt_omap_oid = 0;
        sb->zemt_root_tree_oid = 0;
        sb->zemt_extentref_tree_oid = 0;
        sb->zemt_snap_meta_tree_oid = 0;
        st.zrs_phase = PHASE_DONE;
    }
    // A further call that finds PHASE_DONE matches none of the phase tests and returns 0 with the
    // state unchanged.
    store_state(state, st);
    return 0;
}
