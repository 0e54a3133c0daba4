// Object-map snapshots, revert and eviction. Deleted and reverted
// snapshots only get marked here; the cleaning queued on the reaper removes
// the records nothing sees any more.
#include "nx/omap_snapshot.h"

#include <cstring>

#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap_internal.h"
#include "nx/reaper.h"
#include "nx/tx.h"

using namespace omap_detail;

namespace {

// Upper bound for a marking pass that has no later snapshot to stop at.
constexpr uint64_t ALL_ONES = ~0ull;

// Holds a map reference, and its lock once lock() is called, for one scope. The early returns in
// this file rely on the destructor to give both back.
struct map_ref {
    omap_t *om = nullptr;
    bool locked = false;
    ~map_ref() { release(); }
    void lock()
    {
        pthread_mutex_lock(&om->om_lock);
        locked = true;
    }
    void unlock()
    {
        if (locked)
            pthread_mutex_unlock(&om->om_lock);
        locked = false;
    }
    void release()
    {
        // The lock lives inside the map, so it must be dropped while the reference still keeps the
        // map alive. Clearing om afterwards makes a second release harmless.
        unlock();
        if (om)
            omap_put(om);
        om = nullptr;
    }
};

uint64_t owner_fs_oid(void *owner)
{
    return omap_owner_is_fs(owner) ? obj_oid(static_cast<obj_t *>(owner)) : 0;
}

// Snapshots are kept only for maps the core manages: 1 tells the caller the
// owner manages this map by hand.
int get_managed_map(void *owner, uint32_t flags, uint64_t xid, map_ref &m)
{
    // The reference lands in m even when the answer is 1, and the caller's map_ref drops it.
    // Callers pass that 1 on unchanged, so a positive result is not an error number.
    int err = omap_get(owner, flags, xid, &m.om);
    if (err)
        return err;
    return (m.om->om_phys->om_flags & OMAP_MANUALLY_MANAGED) ? 1 : 0;
}

} // namespace

// Adds a snapshot named by the transaction xid. Both callers in this file hold the map's lock and
// are inside that transaction.
int _omap_snapshot_create(void *owner, omap_t *om, uint64_t xid)
{
    const char *fn = "_omap_snapshot_create";
    omap_phys_t *p = om->om_phys;
    if (p->om_snap_count == 0xFFFFFFFFu)
        return ZE_ENOSPC;
    int err = omap_modify_owner(owner, om, xid);
    if (err)
        return err;
    // Read again because p was taken before the map was prepared for change; nothing here relies
    // on the header staying at the same address.
    p = om->om_phys;
    tree_t *t = nullptr;
    if (p->om_snapshot_tree_oid) {
        err = get_snapshot_tree(om, true, xid, &t);
        if (err) {
            log_err(fn, __LINE__, "unable to get snapshot tree: %d\n", err);
            return err;
        }
    } else {
        // The snapshot tree is made with the first snapshot. Its identifier has to reach the map
        // header and the map has to be dirty, or the new tree could not be found again. Cleaning
        // the last snapshot away sets the identifier back to 0, so this branch can run again
        // later.
        err = create_tree(owner, p->om_snapshot_tree_type, OBJ_SUBTYPE_OMAP_SNAPSHOT, sizeof(uint64_t),
                          sizeof(omap_snapshot_t), omap_snapshot_key_compare, xid, &t);
        if (err) {
            log_err(fn, __LINE__, "unable to create snapshot tree: %d\n", err);
            return err;
        }
        p->om_snapshot_tree_oid = obj_oid(t);
        // An error from obj_dirty counts only if the map did not end up dirty; the same test
        // follows the other header changes in this file.
        if ((err = obj_dirty(&om->om_obj, xid, 0)) != 0 && !(om->om_obj.o_flags & OBJ_F_DIRTY)) {
            obj_release(t);
            return err;
        }
    }
    uint64_t k = xid;
    omap_snapshot_t v{};
    err = tree_insert(t, 0, &k, sizeof k, &v, sizeof v, xid);
    obj_release(t);
    if (err) {
        log_err(fn, __LINE__, "error adding snapshot: %d\n", err);
        return err;
    }
    // The header follows the tree: the newest snapshot and the count change only after the insert
    // succeeded.
    p->om_most_recent_snap = xid;
    p->om_snap_count++;
    err = obj_dirty(&om->om_obj, xid, 0);
    return (om->om_obj.o_flags & OBJ_F_DIRTY) ? 0 : err;
}

int omap_snapshot_create(void *owner, uint64_t *xid)
{
    nx_t *nx = omap_owner_nx(owner);
    if (!nx || !xid)
        return ZE_EINVAL;
    map_ref m;
    // An unmanaged map is turned away before a transaction is entered, so there is none to leave
    // on this path.
    int err = get_managed_map(owner, 0, 0, m);
    if (err)
        return err;
    if ((err = tx_enter(nx, xid)) != 0)
        return err;
    m.lock();
    err = _omap_snapshot_create(owner, m.om, *xid);
    m.release();
    // The map is released before the transaction is left. A failure leaves without TXF_COMMIT, and
    // the snapshot's error takes precedence over the one from leaving.
    int lerr = tx_leave(nx, *xid, err ? 0u : uint32_t(TXF_COMMIT));
    return err ? err : lerr;
}

// Marks snapshots strictly between prev and end, then queues the map for cleaning. With snapshots
// 10, 20 and 30, deleting 20 gives prev 10 and end 30, so 20 alone is marked. With revert set, end
// stays all ones and both 20 and 30 are marked.
int _omap_snapshot_delete(void *owner, uint64_t snap, uint64_t xid, int revert, uint64_t *reap_id)
{
    const char *fn = "_omap_snapshot_delete";
    nx_t *nx = omap_owner_nx(owner);
    if (!nx)
        return ZE_EINVAL;
    map_ref m;
    int err = get_managed_map(owner, OMAP_GET_MODIFY, xid, m);
    if (err)
        return err;
    m.lock();
    tree_t *t = nullptr;
    if ((err = get_snapshot_tree(m.om, true, xid, &t)) != 0) {
        log_err(fn, __LINE__, "unable to get snapshot tree: %d\n", err);
        return err;
    }
    uint64_t k = snap, prev = 0, end = ALL_ONES;
    omap_snapshot_t v{};
    // Everything is found before anything is marked.
    if ((err = snap_lookup(t, 0, &k, &v)) != 0) {
        log_err(fn, __LINE__, "unable to find snapshot %lld: %d\n", (long long)snap, err);
        obj_release(t);
        return err;
    }
    k = snap;
    err = snap_lookup(t, 2, &k, &v);
    // No snapshot below leaves prev at 0, and the marking then starts from the first one in the
    // tree.
    if (!err)
        prev = k;
    else if (err != ZE_ENOENT)
        goto search_failed;
    if (!revert) {
        k = snap;
        err = snap_lookup(t, 4, &k, &v);
        if (!err)
            end = k;
        else if (err != ZE_ENOENT)
            goto search_failed;
    }
    {
        // The braces keep mark out of scope at search_failed, since C++ does not allow a goto to
        // jump over an initialisation that is still in scope at its target.
        uint32_t mark = revert ? (OMAP_SNAPSHOT_DELETED | OMAP_SNAPSHOT_REVERTED) : OMAP_SNAPSHOT_DELETED;
        k = prev;
        for (;;) {
            err = snap_lookup(t, 4, &k, &v);
            if (err == ZE_ENOENT || (!err && k >= end)) {
                err = 0;
                break;
            }
            if (err)
                goto search_failed;
            // Flags are added to those already there: a snapshot deleted earlier (0x1) becomes 0x3
            // in a revert. The key does not change, so the search can go on from k.
            v.oms_flags |= mark;
            if ((err = tree_update(t, 0, &k, sizeof k, &v, sizeof v, xid)) != 0) {
                log_err(fn, __LINE__, "error updating snapshot tree: %d\n", err);
                obj_release(t);
                return err;
            }
        }
    }
    obj_release(t);
    {
        uint32_t type = OBJ_PHYSICAL | OBJ_TYPE_OMAP;
        // The identifier is taken first because release() clears m.om. The lock is not held while
        // queuing; the cleaning itself takes the same lock.
        uint64_t oid = obj_oid(&m.om->om_obj), id = 0;
        m.release();
        err = nx_reaper_add(nx, type, nx_block_size(nx), owner_fs_oid(owner), oid, xid, NX_REAPER_CLEANING, &id);
        if (err) {
            log_err(fn, __LINE__, "error adding omap 0x%llx type 0x%x to reap list for cleaning: %d\n",
                    (unsigned long long)oid, type, err);
            return err;
        }
        if (reap_id)
            *reap_id = id;
    }
    return 0;

search_failed:
    log_err(fn, __LINE__, "error searching snapshot tree: %d\n", err);
    obj_release(t);
    return err;
}

int omap_snapshot_delete(void *owner, uint64_t snap, uint64_t xid, uint64_t *reap_id)
{
    return _omap_snapshot_delete(owner, snap, xid, 0, reap_id);
}

// Finds the first snapshot strictly above xid that is not marked deleted. With 10, 20 (deleted)
// and 30, asking for 10 gives 30. *out is written on success alone; ZE_ENOENT covers a map without
// snapshots as well as a search that runs off the end.
int omap_find_next_snapshot_xid(void *owner, uint64_t xid, uint64_t *out)
{
    const char *fn = "omap_find_next_snapshot_xid";
    map_ref m;
    int err = omap_get(owner, 0, 0, &m.om);
    if (err) {
        log_err(fn, __LINE__, "unable to get omap: %d\n", err);
        return err;
    }
    if ((m.om->om_phys->om_flags & OMAP_MANUALLY_MANAGED) || !m.om->om_phys->om_snapshot_tree_oid)
        return ZE_ENOENT;
    m.lock();
    tree_t *t = nullptr;
    if ((err = get_snapshot_tree(m.om, false, 0, &t)) != 0) {
        log_err(fn, __LINE__, "unable to get snapshot tree: %d\n", err);
        return err;
    }
    uint64_t k = xid;
    omap_snapshot_t v{};
    for (;;) {
        err = snap_lookup(t, 4, &k, &v);
        if (err || !(v.oms_flags & OMAP_SNAPSHOT_DELETED))
            break;
    }
    obj_release(t);
    if (err && err != ZE_ENOENT)
        log_err(fn, __LINE__, "error searching snapshot tree: %d\n", err);
    if (!err)
        *out = k;
    return err;
}

// Reverts by marking what came after snap, not by rewriting mappings. With snapshots 10, 20 and
// 30, a revert to 10 in transaction 40 adds snapshot 40, sets the pending window to 11..40 and
// marks 20, 30 and 40 as reverted. The cleaning then removes the versions written in between.
int omap_revert_to_snapshot(void *owner, uint64_t snap, uint64_t *xid, uint64_t *reap_id)
{
    const char *fn = "omap_revert_to_snapshot";
    nx_t *nx = omap_owner_nx(owner);
    if (!nx || !xid)
        return ZE_EINVAL;
    map_ref m;
    int err = get_managed_map(owner, 0, 0, m);
    if (err)
        return err;
    if ((err = tx_enter(nx, xid)) != 0)
        return err;
    uint64_t T = *xid, above = snap;
    m.lock();
    omap_phys_t *p = m.om->om_phys;
    // Every refusal comes before the first change, so a refused revert
    // leaves nothing behind in the open transaction.
    if (p->om_pending_revert_min) {
        // A nonzero window start doubles as the sign of a pending revert. The cleaning resets it
        // to 0 once it has dropped the snapshot at the window's end.
        err = ZE_EBUSY;
        log_err(fn, __LINE__, "can't revert because a revert is still pending to be cleaned up: %d\n", err);
    } else {
        tree_t *t = nullptr;
        err = get_snapshot_tree(m.om, false, 0, &t);
        if (err) {
            log_err(fn, __LINE__, "unable to get snapshot tree: %d\n", err);
        } else {
            uint64_t k = snap;
            omap_snapshot_t v{};
            err = snap_lookup(t, 0, &k, &v);
            if (err) {
                log_err(fn, __LINE__, "unable to find snapshot %lld: %d\n", (long long)snap, err);
            } else {
                err = snap_lookup(t, 4, &above, &v);
                if (err == ZE_ENOENT)
                    log_err(fn, __LINE__, "Unable to look up any snapshot greater than %lld ?: %d\n",
                            (long long)snap, err);
                else if (err)
                    log_err(fn, __LINE__, "error searching snapshot tree: %d\n", err);
            }
            obj_release(t);
        }
        if (!err && p->om_snap_count == 0xFFFFFFFFu)
            err = ZE_ENOSPC;
    }
    if (!err) {
        // The snapshot at T closes the range to be cleaned. Without it, versions written after the
        // newest earlier snapshot would lie above that range and survive the revert.
        err = _omap_snapshot_create(owner, m.om, T);
        if (err)
            log_err(fn, __LINE__, "unable to create snapshot for reversion: %d\n", err);
    }
    if (!err) {
        p = m.om->om_phys;
        p->om_pending_revert_min = snap + 1;
        p->om_pending_revert_max = T;
        err = obj_dirty(&m.om->om_obj, T, 0);
        if (m.om->om_obj.o_flags & OBJ_F_DIRTY)
            err = 0;
    }
    // _omap_snapshot_delete gets the map and takes its lock itself, so both are given up here,
    // while the transaction stays open across the two steps.
    m.release();
    if (!err)
        err = _omap_snapshot_delete(owner, above, T, 1, reap_id);
    int lerr = tx_leave(nx, T, err ? 0u : uint32_t(TXF_COMMIT));
    return err ? err : lerr;
}

// ---- Eviction ---------------------------------------------------------------------

int omap_evict_state_init(void *owner, tree_evict_state_t *st)
{
    map_ref m;
    int err = omap_get(owner, 0, 0, &m.om);
    if (err)
        return err;
    tree_t *t = nullptr;
    if ((err = get_mapping_tree(m.om, false, 0, &t)) != 0) {
        log_err("omap_evict_state_init", __LINE__, "failed to get omap tree: %d\n", err);
        return err;
    }
    err = tree_evict_state_init(t, st);
    obj_release(t);
    return err;
}

void omap_evict_state_free(tree_evict_state_t *st) { tree_evict_state_free(st); }

int omap_evict_range(void *owner, tree_evict_state_t *st, uint32_t *count, uint64_t xid)
{
    nx_t *nx = omap_owner_nx(owner);
    if (!nx)
        return ZE_EINVAL;
    map_ref m;
    int err = omap_get(owner, OMAP_GET_MODIFY, xid, &m.om);
    if (err)
        return err;
    m.lock();
    tree_t *t = nullptr;
    if ((err = get_mapping_tree(m.om, true, xid, &t)) != 0) {
        log_err("omap_evict_range", __LINE__, "failed to get omap tree: %d\n", err);
        return err;
    }
    err = tree_evict_range(nx, t, st, count, xid);
    // Eviction can leave the tree with a different root identifier. The header must take it over,
    // or later lookups would start from the old root.
    if (!err && obj_oid(t) != m.om->om_phys->om_tree_oid) {
        m.om->om_phys->om_tree_oid = obj_oid(t);
        err = obj_dirty(&m.om->om_obj, xid, 0);
        if (m.om->om_obj.o_flags & OBJ_F_DIRTY)
            err = 0;
    }
    obj_release(t);
    return err;
}

// Walks the mappings from the cursor and dirties the objects whose blocks overlap the blocked-out
// range. *budget goes in as the most objects to handle and comes out as the number handled.
// ZE_EINPROGRESS asks for another call with the same cursor; an error leaves the cursor where it
// was.
int omap_evict_range_mappings(void *owner, void *cursor, uint32_t *budget, uint64_t xid)
{
    const char *fn = "omap_evict_range_mappings";
    nx_t *nx = omap_owner_nx(owner);
    if (!nx || !cursor || !budget)
        return ZE_EINVAL;
    const prange_t r = nx->nx_raw->nx_blocked_out_prange;
    uint32_t limit = *budget, done = 0;
    *budget = 0;
    if (!r.pr_block_count)
        return 0;
    map_ref m;
    int err = omap_get(owner, 0, 0, &m.om);
    if (err)
        return err;
    tree_t *t = nullptr;
    if ((err = get_mapping_tree(m.om, false, 0, &t)) != 0) {
        log_err(fn, __LINE__, "tree_iterator_init failed with error %d\n", err);
        return err;
    }
    zemt_t *fs = omap_owner_is_fs(owner) ? static_cast<zemt_t *>(owner) : nullptr;
    omap_key_t k;
    std::memcpy(&k, cursor, sizeof k);
    omap_val_t v{};
    uint32_t kl = sizeof k, vl = sizeof v;
    // The range is half open. For blocks 100 to 149, rs is 100 and re is 150: a mapping of 4
    // blocks at 148 overlaps, one at 96 ends at 100 and does not.
    uint64_t rs = r.pr_start_paddr, re = r.pr_start_paddr + r.pr_block_count;
    // At or above, not above: the cursor names the first record still to handle.
    err = tree_lookup_ge(t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
    if (err && err != ZE_ENOENT)
        log_err(fn, __LINE__, "tree_iterator_init failed with error %d\n", err);
    // The tree is not held across object writes: each step looks up the
    // key after the last one handled.
    obj_release(t);
    t = nullptr;
    m.release();
    while (!err) {
        if (kl != sizeof k || vl != sizeof v) {
            err = nx_corruption_detected();
            break;
        }
        uint64_t n = blocks_for(nx, v.ov_size);
        bool overlaps = v.ov_paddr < re && v.ov_paddr + n > rs && !(v.ov_flags & OMAP_VAL_DELETED);
        if (overlaps) {
            if (done >= limit) {
                // This record has not been handled yet, so its own key is saved for the next call.
                // The limit is tested at overlapping records only; the others cost no budget.
                std::memcpy(cursor, &k, sizeof k);
                *budget = done;
                return ZE_EINPROGRESS;
            }
            // The mapping's storage flags are translated to object flags, so the object is asked
            // for in the form it was stored in.
            uint32_t sflags = ((v.ov_flags & OMAP_VAL_ENCRYPTED) ? OBJ_ENCRYPTED : 0u) |
                              ((v.ov_flags & OMAP_VAL_NOHEADER) ? OBJ_NOHEADER : 0u);
            obj_t *o = nullptr;
            int gerr = obj_get(nx->nx_cache, OBJ_GET_MODIFY | OBJ_GET_LOCK | OBJ_GET_RAW | sflags, k.ok_oid, nullptr,
                               nullptr, v.ov_size, fs, 0, 0, xid, &o);
            if (gerr == ZE_ENOENT) {
                // Gone since: nothing to move.
            } else if (gerr) {
                log_err(fn, __LINE__, "Error evicting oid %lld, obj_get() returned %d\n", (long long)k.ok_oid, gerr);
                err = gerr;
                break;
            } else {
                // The mapping was read without holding the tree, so the object may have changed
                // since. It is dirtied only if it still lives at the mapped address and is neither
                // deleted nor dirty already. A dirty one counts as handled without another call.
                if (!(o->o_flags & OBJ_F_DELETED) && o->o_paddr == v.ov_paddr && !(o->o_flags & OBJ_F_DIRTY)) {
                    int derr = obj_dirty(o, xid, 0);
                    if (derr)
                        err = derr;
                    else
                        done++;
                } else if (o->o_flags & OBJ_F_DIRTY) {
                    done++;
                }
                // Unlocked and released before err is looked at, so a failed obj_dirty leaves
                // neither lock nor reference behind.
                obj_unlock(o, OBJ_LOCK_WRITE);
                obj_release(o);
                if (err)
                    break;
            }
        }
        if ((err = omap_get(owner, 0, 0, &m.om)) != 0)
            break;
        err = get_mapping_tree(m.om, false, 0, &t);
        m.release();
        if (err)
            break;
        // The lengths are in-out values and are set again before the lookup. Searching strictly
        // above k moves the walk forward even if the record just handled has changed or gone.
        kl = sizeof k;
        vl = sizeof v;
        err = tree_lookup_gt(t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
        obj_release(t);
        t = nullptr;
    }
    *budget = done;
    if (err == ZE_ENOENT) {
        // Running off the end of the tree is the normal finish. An all-ones cursor is the highest
        // key in the tree's order, so it marks the walk as complete.
        std::memset(cursor, 0xFF, sizeof k);
        return 0;
    }
    return err;
}
