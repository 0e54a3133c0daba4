// The object map's reap operation: deleting a whole map a batch of blocks at
// a time, and cleaning out the versions no snapshot needs any more after a
// snapshot deletion or a revert.
#include <cstring>

#include "nx/core_util.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap_internal.h"

using namespace omap_detail;

namespace {

const obj_cache_services_t &svc() { return *obj_cache_services(); }

void free_blocks(const char *func, void *owner, nx_t *nx, const omap_val_t &v, uint64_t xid)
{
    int64_t n = int64_t(blocks_for(nx, v.ov_size));
    int err = svc().spaceman_free(owner, v.ov_paddr, n, xid);
    if (err)
        log_err(func, __LINE__, "spaceman_free(%lld, %lld) failed: %d\n", (long long)v.ov_paddr, (long long)n, err);
}

// Deletion of the whole map (modes 0 and 1).
int reap_whole(omap_t *om, omap_reap_state_t *st, uint64_t xid)
{
    nx_t *nx = om->om_obj.o_cache->oc_nx;
    void *owner = map_owner(om);
    omap_phys_t *p = om->om_phys;
    if (st->omr_phase == 0)
        st->omr_phase = 1;
    if (st->omr_phase == 1) {
        tree_t *t = nullptr;
        int err = get_mapping_tree(om, false, 0, &t);
        if (err) {
            log_err("omap_reap", __LINE__, "failed to get omap tree for reaping: %d\n", err);
            return err;
        }
        uint64_t freed = 0;
        bool prepared = false;
        for (;;) {
            omap_key_t k = st->omr_cursor;
            omap_val_t v{};
            err = lookup(t, 4, &k, &v);
            if (err == ZE_ENOENT)
                break;
            if (err) {
                obj_release(t);
                return err;
            }
            st->omr_cursor = k;
            if (v.ov_flags & OMAP_VAL_DELETED)
                continue;
            if (!prepared && om->om_fs) {
                prepared = true;
                int e = owner_modify(om->om_fs, xid);
                if (e)
                    log_err("omap_reap", __LINE__, "obj_modify(fs %lld) failed: %d\n",
                            (long long)obj_oid(reinterpret_cast<obj_t *>(om->om_fs)), e);
            }
            free_blocks("omap_reap", owner, nx, v, xid);
            obj_cache_forget(om->om_obj.o_cache, om->om_fs, k.ok_oid, k.ok_xid);
            freed += blocks_for(nx, v.ov_size);
            if (freed >= OMAP_REAP_BATCH) {
                obj_release(t);
                return ZE_EINPROGRESS;
            }
        }
        err = tree_delete(t, xid, nullptr);
        if (err)
            log_err("omap_reap", __LINE__, "tree_delete() failed: %d\n", err);
        obj_release(t);
        st->omr_phase = 2;
    }
    if (st->omr_phase == 2) {
        if (p->om_snapshot_tree_oid) {
            tree_t *t = nullptr;
            int err = get_snapshot_tree(om, false, 0, &t);
            if (err) {
                log_err("omap_reap", __LINE__, "failed to get omap snapshot tree for reaping: %d\n", err);
                return err;
            }
            err = tree_delete(t, xid, nullptr);
            if (err)
                log_err("omap_reap", __LINE__, "tree_delete() failed: %d\n", err);
            obj_release(t);
        }
        obj_delete(&om->om_obj, xid);
        obj_invalidate(&om->om_obj);
        st->omr_phase = OMAP_REAP_PHASE_DONE;
        return 0;
    }
    return st->omr_phase == OMAP_REAP_PHASE_DONE ? 0 : nx_corruption_detected();
}

// A search for the snapshot after a range that runs off the end of the
// snapshot tree finds none: the range then reaches up to the present.
int range_end_of_search(int err, uint64_t *k)
{
    if (err == ZE_ENOENT) {
        *k = UINT64_MAX;
        return 0;
    }
    if (err)
        log_err("omap_cleanup", __LINE__, "error searching snapshot tree: %d\n", err);
    return err;
}

// Phase 0 of the cleaning: find the first range of deleted snapshots.
int cleanup_find_range(omap_t *om, omap_cleanup_state_t *st)
{
    tree_t *t = nullptr;
    int err = get_snapshot_tree(om, false, 0, &t);
    if (err == ZE_ENOENT)
        return 0;
    if (err) {
        log_err("omap_cleanup", __LINE__, "unable to get snapshot tree: %d\n", err);
        return err;
    }
    uint64_t prev = 0, k = 0;
    omap_snapshot_t v{};
    bool found = false, first = true;
    for (;;) {
        err = snap_lookup(t, first ? 3 : 4, &k, &v);
        first = false;
        if (err)
            break;
        if (!found) {
            if (v.oms_flags & OMAP_SNAPSHOT_DELETED) {
                found = true;
                st->omc_start = st->omc_end = k;
                st->omc_flags = v.oms_flags & OMAP_SNAPSHOT_REVERTED;
                st->omc_prev = prev;
            } else {
                prev = k;
            }
            continue;
        }
        if ((v.oms_flags & OMAP_SNAPSHOT_DELETED) &&
            (v.oms_flags & OMAP_SNAPSHOT_REVERTED) == st->omc_flags) {
            st->omc_end = k;
            continue;
        }
        break;
    }
    obj_release(t);
    if ((err = range_end_of_search(err, &k)) != 0)
        return err;
    if (!found)
        return 0;
    // The snapshot a revert went back to may have been deleted since; the
    // versions it saw are still what the present sees, so a revert range
    // never reaches below the pending window.
    const omap_phys_t *p = om->om_phys;
    if (st->omc_flags && p->om_pending_revert_min && p->om_pending_revert_min - 1 > st->omc_prev)
        st->omc_prev = p->om_pending_revert_min - 1;
    // A deletion range below a pending revert may find the next snapshot
    // among the reverted ones, which nobody will see: what decides its
    // versions is the first snapshot after the revert, or the present.
    if (!st->omc_flags && p->om_pending_revert_min && k >= p->om_pending_revert_min &&
        k <= p->om_pending_revert_max) {
        if ((err = get_snapshot_tree(om, false, 0, &t)) != 0) {
            log_err("omap_cleanup", __LINE__, "unable to get snapshot tree: %d\n", err);
            return err;
        }
        k = p->om_pending_revert_max;
        err = snap_lookup(t, 4, &k, &v);
        obj_release(t);
        if ((err = range_end_of_search(err, &k)) != 0)
            return err;
    }
    st->omc_next = k;
    st->omc_phase = 1;
    st->omc_cursor = {0, 0};
    return ZE_EINPROGRESS;
}

// Phase 1: remove the versions of the range nobody sees any more.
int cleanup_mappings(omap_t *om, omap_cleanup_state_t *st, uint64_t xid)
{
    nx_t *nx = om->om_obj.o_cache->oc_nx;
    void *owner = map_owner(om);
    tree_t *t = nullptr;
    int err = get_mapping_tree(om, true, xid, &t);
    if (err) {
        log_err("omap_cleanup", __LINE__, "error getting mapping tree: %d\n", err);
        return err;
    }
    const bool revert = st->omc_flags & OMAP_SNAPSHOT_REVERTED;
    uint64_t removed = 0;
    uint64_t cur_oid = 0;
    bool have_oid = false, kept = false;
    omap_key_t k = st->omc_cursor;
    int mode = 3; // the cursor itself is the first record still to visit
    auto remove_rec = [&](const omap_key_t &rk, const omap_val_t &rv, bool forget) {
        omap_key_t key = rk;
        int e = tree_remove(t, 0, &key, sizeof key, xid);
        if (e) {
            log_err("omap_cleanup", __LINE__, "remove mapping (%lld, %lld) failed: %d\n", (long long)rk.ok_oid,
                    (long long)rk.ok_xid, e);
            return;
        }
        removed++;
        if (rv.ov_flags & OMAP_VAL_DELETED)
            return;
        int64_t n = int64_t(blocks_for(nx, rv.ov_size));
        e = svc().spaceman_free(owner, rv.ov_paddr, n, xid);
        if (e)
            log_err("omap_cleanup", __LINE__, "spaceman_free(%lld, %d) failed: %d\n", (long long)rv.ov_paddr, int(n), e);
        if (forget)
            obj_cache_forget(om->om_obj.o_cache, om->om_fs, rk.ok_oid, rk.ok_xid);
    };
    for (;;) {
        omap_val_t v{};
        err = lookup(t, mode, &k, &v);
        mode = 4;
        if (err == ZE_ENOENT) {
            err = 0;
            break;
        }
        if (err) {
            log_err("omap_cleanup", __LINE__, "lookup returned unexpected error while iterating: %d\n", err);
            break;
        }
        if (!have_oid || k.ok_oid != cur_oid) {
            if (removed >= OMAP_REAP_BATCH) {
                st->omc_cursor = k;
                obj_release(t);
                return ZE_EINPROGRESS;
            }
            have_oid = true;
            cur_oid = k.ok_oid;
            kept = false;
        }
        bool in_window = k.ok_xid > st->omc_prev && k.ok_xid <= st->omc_end;
        if (v.ov_flags & OMAP_VAL_DELETED) {
            // A tombstone is judged with the version before it; but nothing
            // written inside a reverted window survives, even a tombstone
            // whose version an earlier cleaning took.
            if (revert && in_window)
                remove_rec(k, v, false);
            continue;
        }
        omap_key_t nk = k;
        omap_val_t nv{};
        int e = lookup(t, 4, &nk, &nv);
        if (e && e != ZE_ENOENT) {
            err = e;
            log_err("omap_cleanup", __LINE__, "lookup returned unexpected error while iterating: %d\n", err);
            break;
        }
        // Versions inside a pending revert window are seen by nobody: the
        // successor that decides a deleted snapshot's version is the first
        // one after the window.
        const omap_phys_t *p = om->om_phys;
        if (!revert && !e && nk.ok_oid == k.ok_oid && p->om_pending_revert_min &&
            nk.ok_xid >= p->om_pending_revert_min && nk.ok_xid <= p->om_pending_revert_max) {
            nk = {k.ok_oid, p->om_pending_revert_max};
            e = lookup(t, 4, &nk, &nv);
            if (e && e != ZE_ENOENT) {
                err = e;
                log_err("omap_cleanup", __LINE__, "lookup returned unexpected error while iterating: %d\n", err);
                break;
            }
        }
        bool n_same = !e && nk.ok_oid == k.ok_oid;
        bool n_tomb = n_same && (nv.ov_flags & OMAP_VAL_DELETED);
        if (in_window) {
            bool rm = revert || (n_same && nk.ok_xid <= st->omc_next);
            if (rm) {
                remove_rec(k, v, !revert);
                // In a revert range a tombstone after the range end is a
                // deletion made since the revert, of the version the revert
                // brought back: it stays unless nothing is left for it to end.
                if (n_tomb && (!kept || (revert && nk.ok_xid <= st->omc_end))) {
                    remove_rec(nk, nv, false);
                    k = nk; // continue after the tombstone
                }
            } else {
                kept = true;
            }
        } else {
            kept = true;
            // Only a tombstone written inside the reverted window goes: one at
            // or before the surviving snapshot is part of the state reverted
            // to, one after the range end a deletion made since the revert;
            // removing either would bring the deleted object back.
            if (revert && n_tomb && nk.ok_xid > st->omc_prev && nk.ok_xid <= st->omc_end) {
                remove_rec(nk, nv, false);
                k = nk;
            }
        }
    }
    obj_release(t);
    return err;
}

// Phase 1 end: drop the range's snapshot entries and settle the map.
int cleanup_snapshots(omap_t *om, omap_cleanup_state_t *st, uint64_t xid)
{
    omap_phys_t *p = om->om_phys;
    const bool revert = st->omc_flags & OMAP_SNAPSHOT_REVERTED;
    tree_t *t = nullptr;
    int err = get_snapshot_tree(om, true, xid, &t);
    if (err) {
        log_err("omap_cleanup", __LINE__, "unable to get snapshot tree: %d\n", err);
        return err;
    }
    uint64_t k = st->omc_prev;
    for (;;) {
        omap_snapshot_t v{};
        err = snap_lookup(t, 4, &k, &v);
        if (err == ZE_ENOENT) {
            err = 0;
            break;
        }
        if (err) {
            log_err("omap_cleanup", __LINE__, "error searching snapshot tree: %d\n", err);
            break;
        }
        // The range itself, not everything up to the next snapshot: one taken
        // while this cleaning went on over several calls lies above the range
        // and stays.
        if (k > st->omc_end)
            break;
        uint64_t rk = k;
        err = tree_remove(t, 0, &rk, sizeof rk, xid);
        if (err) {
            log_err("omap_cleanup", __LINE__, "error updating snapshot tree: %d\n", err);
            break;
        }
        if (p->om_snap_count)
            p->om_snap_count--;
        if (revert && p->om_pending_revert_min) {
            if (k >= p->om_pending_revert_max)
                p->om_pending_revert_min = p->om_pending_revert_max = 0;
            else if (k >= p->om_pending_revert_min)
                p->om_pending_revert_min = k;
        }
    }
    if (!err && revert && om->om_fs)
        obj_cache_remove_reverted_fs_objects(om->om_obj.o_cache, om->om_fs, st->omc_prev + 1, st->omc_end);
    int derr = obj_dirty(&om->om_obj, xid, 0);
    if (!err && derr && !(om->om_obj.o_flags & OBJ_F_DIRTY))
        err = derr;
    if (err) {
        obj_release(t);
        return err;
    }
    uint64_t last = UINT64_MAX;
    omap_snapshot_t lv{};
    int e = snap_lookup(t, 1, &last, &lv);
    if (e == ZE_ENOENT) {
        p->om_most_recent_snap = 0;
        err = tree_delete(t, xid, nullptr);
        if (err)
            log_err("omap_cleanup", __LINE__, "error deleting empty snapshot tree: %d\n", err);
        else
            p->om_snapshot_tree_oid = 0;
    } else if (e) {
        err = e;
        log_err("omap_cleanup", __LINE__, "error searching snapshot tree: %d\n", err);
    } else {
        p->om_most_recent_snap = last;
    }
    obj_release(t);
    if (err)
        return err;
    st->omc_phase = 0;
    return p->om_snapshot_tree_oid ? ZE_EINPROGRESS : 0;
}

int reap_cleanup(omap_t *om, omap_cleanup_state_t *st, uint64_t xid)
{
    if (st->omc_phase == 0) {
        pthread_mutex_lock(&om->om_lock);
        int err = cleanup_find_range(om, st);
        pthread_mutex_unlock(&om->om_lock);
        if (err != ZE_EINPROGRESS)
            return err;
    }
    if (st->omc_phase != 1)
        return nx_corruption_detected();
    int err = omap_modify_owner(map_owner(om), om, xid);
    if (err) {
        log_err("omap_cleanup", __LINE__, "error modifying omap: %d\n", err);
        // No space to move the map: try again later, but not for ever.
        if (err == ZE_ENOSPC && st->omc_nospace < OMAP_CLEANUP_NOSPACE_RETRIES) {
            st->omc_nospace++;
            return ZE_EINPROGRESS;
        }
        return err;
    }
    st->omc_nospace = 0;
    pthread_mutex_lock(&om->om_lock);
    err = cleanup_mappings(om, st, xid);
    if (!err)
        err = cleanup_snapshots(om, st, xid);
    pthread_mutex_unlock(&om->om_lock);
    return err;
}

} // namespace

int omap_reap(obj_t *o, uint32_t mode, void *state, uint32_t state_size, uint64_t xid)
{
    auto *om = reinterpret_cast<omap_t *>(o);
    if (!om || !om->om_phys || !state)
        return ZE_EINVAL;
    if (mode & 0x2) {
        omap_cleanup_state_t st;
        if (state_size < sizeof st)
            return ZE_ENOSPC;
        std::memcpy(&st, state, sizeof st);
        int err = reap_cleanup(om, &st, xid);
        std::memcpy(state, &st, sizeof st);
        return err;
    }
    omap_reap_state_t st;
    if (state_size < sizeof st)
        return ZE_ENOSPC;
    std::memcpy(&st, state, sizeof st);
    int err = reap_whole(om, &st, xid);
    std::memcpy(state, &st, sizeof st);
    return err;
}
