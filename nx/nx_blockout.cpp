// Block-out of a physical range: record it with transactions frozen, then
// move everything out of it step by step (container object map, each
// volume's file data, object map, extent-reference and snapshot-metadata
// trees), and check that it is empty. A failure releases the range; a power
// cut leaves it recorded, and the next writable mount undoes it.
#include "nx/nx_blockout.h"

#include <algorithm>
#include <cstring>

#include "nx/core_atomic.h"
#include "nx/core_util.h"
#include "nx/jobj/fs_records.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap_snapshot.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/tx.h"
#include "nx/zemt.h"

// Orders mapping-tree keys as unsigned 64-bit block numbers, so a key with its top bit set sorts
// after the others and not as a negative value. Both keys must be exactly 8 bytes long; with
// another length the call gives 22 and *result is not written.
int evict_mapping_key_compare(void *, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result)
{
    if (alen != sizeof(uint64_t) || blen != sizeof(uint64_t))
        return ZE_EINVAL;
    uint64_t x, y;
    // The keys come in as raw bytes with no promise of alignment, so they are copied out and not
    // read through a cast pointer.
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    *result = x < y ? -1 : x > y ? 1 : 0;
    return 0;
}

namespace {

constexpr const char *BO = "nx_block_out_physical_range_internal";
// Objects or nodes moved per transaction by the eviction steps.
constexpr uint32_t EVICT_BUDGET = 256;



// Snapshots of every volume: 1 when any has one. A volume that cannot be
// read is its own error, not "has snapshots".
int count_snapshots(nx_t *nx, uint32_t *total)
{
    *total = 0;
    // The sum saturates at UINT32_MAX: each volume adds no more than the room that is left, so a
    // huge 64-bit count cannot wrap the total round to 0 and make the container look free of
    // snapshots.
    return zemt_for_each_volume(
        nx,
        [&](uint32_t, zemt_t *fs) {
            *total += uint32_t(std::min<uint64_t>(zemt_sb(fs)->zemt_num_snapshots, UINT32_MAX - *total));
            return 0;
        },
        [](uint64_t oid, int err) { log_err(BO, __LINE__, "failed to get fsys oid %lld: %d\n", (long long)oid, err); });
}

// One eviction pass of a tree, one transaction per budget, while it answers 36.
template <typename Step> int in_transactions(nx_t *nx, Step step)
{
    // Each turn runs step in a transaction of its own, so a long eviction does not hold one
    // transaction open throughout. The callers keep their position in variables that step captures
    // by reference, which is how a turn goes on where the one before it stopped.
    for (;;) {
        uint64_t xid = 0;
        int err = tx_enter(nx, &xid);
        if (err)
            return err;
        err = step(xid);
        // The transaction is left before the answer of step is looked at, so a failing step does
        // not leave it open. A failed leave ends the loop even when step asked for another turn.
        int lerr = tx_leave(nx, xid, 0);
        if (err == ZE_EINPROGRESS && !lerr)
            continue;
        return err ? err : lerr;
    }
}

// Works for the container and for a volume alike: owner is the nx or the zemt whose object map is
// evicted. The first pass moves the nodes of the map's tree, the second goes through the mappings
// and moves what they point to; the second starts only when the first has succeeded.
int evict_omap(nx_t *nx, void *owner)
{
    tree_evict_state_t st{};
    int err = omap_evict_state_init(owner, &st);
    if (err == ZE_ENOENT)
        return 0;   // an owner without object map has nothing to move
    if (!err) {
        err = in_transactions(nx, [&](uint64_t xid) {
            // The budget is refilled for each transaction while st lives on outside the lambda.
            // With 600 nodes to move, the turns would take 256, 256 and 88.
            uint32_t budget = EVICT_BUDGET;
            return omap_evict_range(owner, &st, &budget, xid);
        });
        if (err)
            log_err(BO, __LINE__, "Eviction of omap tree failed with error %d\n", err);
        // Reached after a good and after a failed pass, so the state is released either way; when
        // its initialisation failed there is nothing to release.
        omap_evict_state_free(&st);
    }
    if (err)
        return err;
    // Starts at zero, the beginning of the map, and stays outside the lambda so that each
    // transaction picks up the position the last one reached.
    uint8_t cursor[16] = {};
    err = in_transactions(nx, [&](uint64_t xid) {
        uint32_t budget = EVICT_BUDGET;
        return omap_evict_range_mappings(owner, cursor, &budget, xid);
    });
    if (err)
        log_err(BO, __LINE__, "Eviction of omap mappings failed with error %d\n", err);
    return err;
}

// A volume's extent-reference or snapshot-metadata tree.
int evict_fs_tree(nx_t *nx, zemt_t *fs, int kind, const char *get_msg, const char *evict_msg)
{
    const uint64_t oid = kind == FS_TREE_EXTENTREF ? zemt_sb(fs)->zemt_extentref_tree_oid
                                                   : zemt_sb(fs)->zemt_snap_meta_tree_oid;
    if (!oid)
        return 0;
    // This first fetch, with xid 0, serves only to set up the eviction state. The reference is
    // dropped before any transaction starts, and each transaction then fetches the tree again
    // under its own xid.
    obj_t *t = nullptr;
    int err = fs_get_tree_current(fs, kind, 0, &t);
    if (err) {
        log_err(BO, __LINE__, get_msg, err);
        return err;
    }
    tree_evict_state_t st{};
    err = tree_evict_state_init(t, &st);
    obj_release(t);
    if (err)
        return err;
    err = in_transactions(nx, [&](uint64_t xid) {
        // The volume has to be made modifiable in this transaction before its tree is fetched for
        // the same xid and changed.
        int e = zemt_svc_modify(fs, xid);
        if (e)
            return e;
        obj_t *tt = nullptr;
        if ((e = fs_get_tree_current(fs, kind, xid, &tt))) {
            log_err(BO, __LINE__, get_msg, e);
            return e;
        }
        uint32_t budget = EVICT_BUDGET;
        e = tree_evict_range(nx, tt, &st, &budget, xid);
        obj_release(tt);
        return e;
    });
    if (err)
        log_err(BO, __LINE__, evict_msg, err);
    tree_evict_state_free(&st);
    return err;
}

// Evicts one volume in a fixed order: file data, object map, extent-reference tree,
// snapshot-metadata tree. The first error ends the volume and is handed up, which makes the caller
// undo the whole block-out.
int evict_volume(nx_t *nx, zemt_t *fs)
{
    int err;
    // An encrypted volume whose metadata key is not loaded gets it unwrapped before anything is
    // moved. A failure there is logged with its own code but reported to the caller as 22.
    if (!zemt_is_unencrypted(fs) && !fs->zm_meta_crypto.cs_key) {
        log_info(BO, __LINE__, "nx_block_out_physical_range_internal unwrapping volume key\n");
        if ((err = unwrap_meta_crypto_state(fs))) {
            log_err(BO, __LINE__, "Failed to unwrap metadata crypto state: %d\n", err);
            return ZE_EINVAL;
        }
    }
    if ((err = evict_volume_dstreams(fs)))
        return err;
    if ((err = evict_omap(nx, fs)))
        return err;
    if ((err = evict_fs_tree(nx, fs, FS_TREE_EXTENTREF, "Couldn't get active extentref tree, error=%d\n",
                             "Eviction of extent ref tree failed with error %d\n")))
        return err;
    return evict_fs_tree(nx, fs, FS_TREE_SNAP_META, "Couldn't get active snap meta tree, error=%d\n",
                         "Eviction of snap meta tree failed with error %d\n");
}

// Deletes the recorded mapping tree in a transaction of its own; wait: and
// lets the reaper finish it.
int delete_mapping_tree(nx_t *nx, const char *fn, bool wait)
{
    const uint64_t oid = nx->nx_raw->nx_evict_mapping_tree_oid;
    if (!oid)
        return 0;
    uint64_t xid = 0;
    int err = tx_enter(nx, &xid);
    if (err) {
        log_err(fn, __LINE__, "tx_enter failed with error: %d\n", err);
        return err;
    }
    tree_t *t = nullptr;
    err = tree_get(nx, TREE_TYPE_BTREE, oid, 0, EVICT_MAPPING_TREE_FLAGS, 0, 0, evict_mapping_key_compare, xid, &t);
    if (err) {
        log_err(fn, __LINE__, "failed to get mapping tree, error: %d\n", err);
        tx_leave(nx, xid, 0);
        return err;
    }
    // Stays 0 unless tree_delete hands out a reap ID; with 0 there is nothing to wait for even
    // when wait is set.
    uint64_t reap_id = 0;
    err = tree_delete(t, xid, &reap_id);
    obj_release(t);
    if (err) {
        log_err(fn, __LINE__, "failed to delete mapping, error: %d\n", err);
        tx_leave(nx, xid, 0);
        return err;
    }
    // Cleared in the same transaction that deletes the tree, and only after the deletion was
    // accepted. On the error paths above, the oid stays recorded and a later call can find the
    // tree again.
    nx->nx_raw->nx_evict_mapping_tree_oid = 0;
    if ((err = tx_leave(nx, xid, 0)))
        return err;
    // The wait comes after tx_leave, so this transaction is not held open while the reaper works.
    if (wait && reap_id && (err = nx_reaper(nx, reap_id)))
        log_err(fn, __LINE__, "nx_reaper_wait for mapping tree failed with error: %d\n", err);
    return err;
}

// Copies an eviction made that no extent came to reference are found only
// through the mapping tree: they are freed before the tree goes. When that
// fails, tree and range stay recorded for the next writable mount.
int clear_and_delete_mapping(nx_t *nx, const char *fn, bool wait)
{
    if (!nx->nx_raw->nx_evict_mapping_tree_oid)
        return 0;
    int err = zemt_for_each_volume(
        nx,
        [&](uint32_t, zemt_t *fs) {
            int e = fs_clear_zero_ref_extents(fs);
            if (e)
                log_err(fn, __LINE__, "fs_clear_zero_ref_extents failed with error: %d\n", e);
            return e;
        },
        [&](uint64_t oid, int e) { log_err(fn, __LINE__, "failed to get fsys oid %lld: %d\n", (long long)oid, e); });
    return err ? err : delete_mapping_tree(nx, fn, wait);
}

// Releases the recorded range in one transaction and asks for a commit only when the space manager
// accepted the change. The first error wins; a later tx_leave error is then only logged.
int unset_range(nx_t *nx, const char *fn)
{
    uint64_t xid = 0;
    int err = tx_enter(nx, &xid);
    if (err) {
        log_err(fn, __LINE__, "tx_enter failed with error: %d\n", err);
        return err;
    }
    err = spaceman_unset_block_out_range(nx, xid);
    if (err)
        log_err(fn, __LINE__, "spaceman_unset_block_out_range failed with error %u\n", unsigned(err));
    int lerr = tx_leave(nx, xid, err ? 0u : uint32_t(TXF_COMMIT));
    if (err && lerr)
        log_err(fn, __LINE__, "tx_leave failed with error: %d\n", lerr);
    return err ? err : lerr;
}

// Runs with transactions frozen: nothing may allocate between the count of
// snapshots and the recording of the range.
int record_range(nx_t *nx, prange_t range)
{
    uint64_t xid = 0;
    int err = tx_freeze(nx, &xid);
    if (err) {
        log_err(BO, __LINE__, "tx_freeze error: %d\n", err);
        return err;
    }
    // Cached changes are written out and followed by a device barrier before the range is
    // recorded. The result is the number of objects that could not be written, so any value but 0
    // ends the attempt with 5. Every exit from here on must both leave the transaction and thaw,
    // or the container would stay frozen.
    uint32_t failed = obj_cache_flush(nx->nx_cache, 0, 0);
    if (failed) {
        log_err(BO, __LINE__, "object cache flush failed to flush %d objects\n", int(failed));
        tx_leave(nx, xid, 0);
        tx_thaw(nx);
        return ZE_EIO;
    }
    dev_barrier(nx->nx_dev, 1);
    uint32_t snaps = 0;
    err = count_snapshots(nx, &snaps);
    // A volume that could not be read gives its own error; a clean count above 0 gives 1, because
    // a container with snapshots is refused before anything is recorded.
    if (err || snaps) {
        log_err(BO, __LINE__, "nx_calc_num_of_snapshots: returned %d, num of snapshots %u\n", err, snaps);
        tx_leave(nx, xid, 0);
        tx_thaw(nx);
        return err ? err : ZE_EPERM;
    }
    err = spaceman_set_block_out_range(nx, range, xid);
    if (err)
        log_err(BO, __LINE__, "spaceman_set_block_out_range failed with error %d\n", err);
    int lerr = tx_leave(nx, xid, err ? 0u : uint32_t(TXF_COMMIT));
    if (lerr)
        log_err(BO, __LINE__, "tx_leave failed with error %d\n", lerr);
    int terr = tx_thaw(nx);
    if (terr)
        log_err(BO, __LINE__, "tx_thaw failed with error %d\n", terr);
    return err ? err : lerr ? lerr : terr;
}

// Waits for deletions handed to the reaper earlier. nr_next_id is the ID the next deletion will
// get, so the last one given out is one less: with 8 it waits for 7, and with 0 or 1 there is
// nothing to wait for. The ID is read before the reaper object is released.
int finish_reaps(nx_t *nx)
{
    nx_reaper_t *r = nullptr;
    int err = nx_reaper_get(nx, &r);
    if (err)
        return err;
    uint64_t next = r->nr_phys->nr_next_id;
    obj_release(&r->nr_obj);
    return next > 1 ? nx_reaper(nx, next - 1) : 0;
}

// Finishes the current transaction, passes an empty one through and finishes that as well, then
// asks the space manager in a third. An answer of 35 from that query means the pool's free queue
// needs draining first and starts another round; the 35 returned at the end means the range still
// holds something.
int verify_empty(nx_t *nx, prange_t range)
{
    for (;;) {
        int err = tx_finish(nx, TXF_WAIT);
        if (err) {
            log_err(BO, __LINE__, "tx_finish failed with error %d\n", err);
            return err;
        }
        uint64_t xid = 0;
        if ((err = tx_enter(nx, &xid)))
            return err;
        tx_leave(nx, xid, 0);
        if ((err = tx_finish(nx, TXF_WAIT))) {
            log_err(BO, __LINE__, "tx_finish failed with error %d\n", err);
            return err;
        }
        xid = 0;
        if ((err = tx_enter(nx, &xid)))
            return err;
        int is_free = 0;
        err = spaceman_is_block_out_range_free(nx, range, xid, &is_free);
        tx_leave(nx, xid, 0);
        if (err == ZE_EAGAIN)
            continue;
        if (err)
            return err;
        if (is_free) {
            log_info(BO, __LINE__, "block out range eviction suceeded!\n");
            return 0;
        }
        log_err(BO, __LINE__, "Blocked out range is not free after eviction\n");
        return ZE_EAGAIN;
    }
}

} // namespace

// Takes no guard itself, so a caller must already hold nx_blockout_guard, as
// nx_block_out_physical_range does. On success the range stays recorded and its blocks stay held
// back.
int nx_block_out_physical_range_internal(nx_t *nx, prange_t range)
{
    const uint64_t bc = nx->nx_raw->nx_block_count;
    // The open-ended form becomes a real length before any check or comparison: in a container of
    // 1000 blocks, start 900 gives 100. A start at or past the end gives 0 and is refused as a
    // zero-length range.
    if (range.pr_block_count == NX_BLOCK_OUT_TO_END)
        range.pr_block_count = range.pr_start_paddr < bc ? bc - range.pr_start_paddr : 0;
    if (range.pr_block_count == 0) {
        log_err(BO, __LINE__, "Requested zero length blocked-out range\n");
        return ZE_EINVAL;
    }
    if (range.pr_start_paddr >= bc) {
        log_err(BO, __LINE__, "Requested block-out range start %lld is outside container (size=%lld)\n",
                (long long)range.pr_start_paddr, (long long)bc);
        return ZE_EINVAL;
    }
    // Written as a subtraction because start + count could wrap. The start is known to be below bc
    // here, so the difference is at least 1: with bc 1000 and start 900, a count of 101 is
    // refused.
    if (range.pr_block_count > bc - range.pr_start_paddr) {
        log_err(BO, __LINE__, "Requested block-out range [%lld,%lld] is outside container (size=%lld)\n",
                (long long)range.pr_start_paddr, (long long)(range.pr_start_paddr + range.pr_block_count - 1),
                (long long)bc);
        return ZE_EINVAL;
    }
    const prange_t cur = nx->nx_raw->nx_blocked_out_prange;
    int err;
    if (!cur.pr_block_count) {
        if ((err = record_range(nx, range)))
            return err;
    } else if (cur.pr_start_paddr != range.pr_start_paddr || cur.pr_block_count != range.pr_block_count) {
        log_err(BO, __LINE__, "NX already has a blocked-out range [%lld,%lld]\n", (long long)cur.pr_start_paddr,
                (long long)(cur.pr_start_paddr + cur.pr_block_count - 1));
        return ZE_EINVAL;
    } else {
        log_err(BO, __LINE__, "Continue eviction (possibly after power fail) %lld+%lld\n",
                (long long)range.pr_start_paddr, (long long)range.pr_block_count);
    }

    // The steps from here run for a new range and for one found recorded, so a block-out cut short
    // is resumed by calling again with the same range. Each step runs only if those before it
    // succeeded.
    err = finish_reaps(nx);
    if (!err)
        err = evict_omap(nx, nx);
    if (!err)
        err = zemt_for_each_volume(
            nx, [&](uint32_t, zemt_t *fs) { return evict_volume(nx, fs); },
            [](uint64_t oid, int e) { log_err(BO, __LINE__, "failed to get fsys oid %lld: %d\n", (long long)oid, e); });
    // Deleted only once every volume has been evicted, and waited for, so that the reaper is done
    // with the tree before the range is checked.
    if (!err)
        err = delete_mapping_tree(nx, BO, true);
    if (!err)
        err = verify_empty(nx, range);
    if (!err)
        return 0;

    log_err(BO, __LINE__, "nx_block_out_physical_range failed with error %u\n", unsigned(err));
    // A failed block-out leaves no range behind, unless its copies could not
    // be cleared: then the next writable mount finishes the undo.
    if (clear_and_delete_mapping(nx, BO, true) == 0)
        unset_range(nx, BO);
    return err;
}

// The guard lives until the function returns, so it covers the eviction and also the undo after a
// failure. If take() fails, nothing has been touched and its destructor gives nothing back.
int nx_block_out_physical_range(nx_t *nx, prange_t range)
{
    if (!nx || !nx->nx_raw || !nx->nx_tx_mgr)
        return ZE_EINVAL;
    nx_blockout_guard g(nx);
    int err = g.take();
    return err ? err : nx_block_out_physical_range_internal(nx, range);
}

// The leftover copies are freed and the mapping tree deleted before the range is released; if that
// fails, the range stays recorded. The reaper is not waited for here, so the tree's blocks may
// still be on their way back when this returns.
int nx_unblock_physical_range(nx_t *nx)
{
    const char *F = "nx_unblock_physical_range";
    nx_blockout_guard g(nx);
    int err = g.take();
    if (!err)
        err = clear_and_delete_mapping(nx, F, false);
    return err ? err : unset_range(nx, F);
}
