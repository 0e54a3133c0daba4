// Multi-level trees: when the changes tree becomes a level, storing it,
// merging levels into the base (resumably), the checkpoint phases and
// fix-up, and moving level trees out of a blocked-out range.
#include <algorithm>

#include "nx/mtree_internal.h"
#include "nx/tx.h"

using namespace mtree_detail;

// Turns a grown changes tree into a new level and folds levels into the base, all through the one
// array of tree ids in the object's block. A store appends its copy at the end of the array; a
// merge walks entries 1 to g in key order and applies them to entry 0, leaving its place in the
// block when it stops early. mtree_check_ephemeral, store_locked and merge_locked take no lock and
// need the object's write lock held. Checkpoint and eviction code walks the same array, and
// merging and eviction write a tree's id back to its entry when its root moves.
void nx_ephemeral_budget(nx_t *nx, uint64_t *used, uint64_t *data_blocks, uint64_t *min_blocks)
{
    *used = nx && nx->nx_cache ? nx->nx_cache->oc_checkpoint_blocks : 0;
    *data_blocks = nx && nx->nx_raw ? nx->nx_raw->nx_xp_data_blocks : 0;
    *min_blocks = nx && nx->nx_raw ? nx->nx_raw->nx_ephemeral_info >> 32 : 0;
}

// Nothing is stored until checkpoint use passes an eighth of the data area. With 800 data blocks
// and a minimum of 20, use must exceed 100; a changes tree of 101 nodes is then stored at once,
// while one of 31 nodes waits until use also exceeds 150.
bool mtree_store_wanted(const mtree_store_inputs_t &in)
{
    const uint64_t d = in.data_blocks;
    if (in.used <= d / 8)
        return false;
    if (in.changes_nodes > d / 8)
        return true;
    return in.used > ((d / 4) * 3) / 4 && in.changes_nodes > (in.min_blocks * 3) / 2;
}

// A failed store or merge leaves the changes tree or the levels where reads still find them, so
// errors are not passed on and the result is always 0.
int mtree_check_ephemeral(mtree_t *mt, btree_node_t *eph, uint64_t xid)
{
    mtree_store_inputs_t in{};
    nx_ephemeral_budget(nx_of(mt), &in.used, &in.data_blocks, &in.min_blocks);
    // Without an open tree the count is 0, which fails both size tests, so nothing is stored.
    in.changes_nodes = eph && eph->bn_info ? eph->bn_info->bt_node_count : 0;
    if (mtree_store_wanted(in)) {
        int err = store_locked(mt, eph, xid);
        if (err)
            MT_LOG_ERR("failed to store ephemeral tree: %d\n", err);
    }
    // A failed merge has logged why and keeps its place for the next call.
    if (mp(mt)->mt_level_count >= MTREE_MERGE_LEVELS)
        merge_locked(mt, 0, xid);
    return 0;
}

namespace mtree_detail {

// A tree passed in stays the caller's to release; with null the changes tree is opened and
// released here.
int store_locked(mtree_t *mt, btree_node_t *given, uint64_t xid)
{
    if (!mp(mt)->mt_ephemeral_oid)
        return 0;
    int err = prepare(mt, xid);
    if (err)
        return err;
    btree_node_t *eph = given;
    if (!eph && (err = open_eph(mt, BTREE_GET_MODIFY, xid, &eph)) != 0)
        return err;
    // An empty changes tree stays in place and counts as success, so no empty level uses up an
    // array entry.
    if (eph->bn_info->bt_key_count != 0) {
        if (mp(mt)->mt_level_count >= mp(mt)->mt_max_levels) {
            err = ZE_ENOSPC;
        } else {
            btree_node_t *copy = nullptr;
            err = btree_copy(eph, mp(mt)->mt_btflags & BTREE_STORAGE_MASK, xid, &copy);
            if (!err) {
                // Appending keeps the array ordered from oldest to newest, which reads and merges
                // rely on: with a count of 3 the copy goes to entry 3 and the count becomes 4. The
                // changes tree is unlinked only after the copy succeeded, so a failed copy loses
                // nothing.
                levels(mt)[mp(mt)->mt_level_count++] = obj_oid(&copy->bn_obj);
                mp(mt)->mt_ephemeral_oid = 0;
                mark_dirty(mt, xid);
                btree_node_put(copy, 0);
                // The object no longer refers to this tree, so a failed delete is logged and the
                // store still counts as done.
                int e = btree_delete(eph, xid, nullptr);
                if (e)
                    MT_LOG_ERR("failed to delete ephemeral changes tree: %d\n", e);
            }
        }
    }
    if (!given)
        btree_node_put(eph, 0);
    return err;
}

} // namespace mtree_detail

// A caller passing an open changes tree must already hold the object's write lock; with null the
// lock is taken here.
int mtree_store_ephemeral(mtree_t *mt, btree_node_t *eph, uint64_t xid)
{
    if (!mt)
        return ZE_EINVAL;
    if (eph)
        return store_locked(mt, eph, xid);
    obj_lock(&mt->mt_obj, W);
    int err = store_locked(mt, nullptr, xid);
    obj_unlock(&mt->mt_obj, W);
    return err;
}

// ---------------------------------------------------------------- merging

namespace {

// Read position in one level tree. The buffers free themselves, but the tree reference does not:
// merge_locked has to put it.
struct cursor {
    btree_node_t *tree = nullptr;
    kv_buf key, val;
    uint32_t klen = 0, vlen = 0;
    bool done = false;
};

} // namespace

namespace mtree_detail {

// Merges several sorted levels into the base at once, applying the smallest key under any cursor
// each round. A budget above 0 limits the keys applied in this call, 0 means no limit, and a
// negative one only marks the levels for merging.
int merge_locked(mtree_t *mt, int64_t budget, uint64_t xid)
{
    mtree_phys_t *p = mp(mt);
    bool resume = false;
    uint32_t g;
    // The number of levels is fixed when a merge starts and kept in the block, so levels stored
    // between two calls are not drawn into a merge that is already past some of their keys.
    if (p->mt_merging) {
        g = p->mt_merging;
        resume = p->mt_merge_key_len != 0;
    } else {
        if (p->mt_level_count < 2)
            return 0;
        g = std::min(p->mt_level_count - 1, MTREE_MAX_MERGE);
        p->mt_merging = g;
        mark_dirty(mt, xid);
    }
    if (budget < 0)
        return 0;
    // Validation keeps g within the array and under the cursor limit.
    if (g > MTREE_MAX_MERGE || g >= p->mt_level_count)
        return nx_corruption_detected();
    const uint32_t ksz = key_limit(mt), vsz = val_limit(mt);
    const uint32_t bs = block_size_of(mt);
    // A lookup replaces vlen with the length found or the ghost marker, so it is set back to this
    // capacity before every call.
    const uint32_t vin = p->mt_val_size ? p->mt_val_size : vsz;
    cursor cur[MTREE_MAX_MERGE];
    kv_buf last;
    uint32_t last_len = 0;
    btree_node_t *base = nullptr;
    int err = last.alloc(ksz);
    if (!err && resume) {
        last_len = std::min(p->mt_merge_key_len, ksz);
        // The saved key ends exactly at the end of the block: 20 bytes in a 4096-byte block start
        // at offset 4076.
        std::memcpy(last.p, reinterpret_cast<uint8_t *>(p) + bs - p->mt_merge_key_len, last_len);
    }
    for (uint32_t i = 0; !err && i < g; i++) {
        cursor &c = cur[i];
        err = c.key.alloc(ksz);
        if (!err)
            err = c.val.alloc(vsz);
        // Cursor i reads level entry i + 1, so a higher cursor index means newer data.
        if (!err)
            err = open_level(mt, i + 1, 0, 0, 0, &c.tree);
    }
    if (!err) {
        uint64_t before = levels(mt)[0];
        err = open_level(mt, 0, 0, BTREE_GET_MODIFY, xid, &base);
        // Opening the base for change can give its root a new id, which entry 0 must follow.
        if (!err && obj_oid(&base->bn_obj) != before) {
            levels(mt)[0] = obj_oid(&base->bn_obj);
            mark_dirty(mt, xid);
        }
    }
    for (uint32_t i = 0; !err && i < g; i++) {
        cursor &c = cur[i];
        c.vlen = vin;
        int e;
        // The saved key was already applied, so each level continues with the first key strictly
        // after it.
        if (resume) {
            std::memcpy(c.key.p, last.p, last_len);
            c.klen = p->mt_key_size ? p->mt_key_size : last_len;
            e = btree_lookup_gt(c.tree, 0, c.key.p, &c.klen, ksz, c.val.p, &c.vlen, nullptr);
        } else {
            c.klen = p->mt_key_size ? p->mt_key_size : ksz;
            e = btree_lookup_first(c.tree, 0, c.key.p, &c.klen, c.val.p, &c.vlen);
        }
        if (e == ZE_ENOENT)
            c.done = true;
        else
            err = e;
    }
    int64_t count = 0;
    bool stopped = err != 0;
    while (!err) {
        int pick = -1;
        // Going from newest to oldest lets the newer of two equal keys be picked first. With
        // cursors 2, 1 and 0 at keys 5, 3 and 5, key 3 is picked; if cursor 1 then moves to 5,
        // cursor 2 is picked and the other two step past 5.
        for (int i = int(g) - 1; !err && i >= 0; i--) {
            cursor &c = cur[i];
            while (!c.done && pick >= 0) {
                int res = 0;
                if ((err = compare(mt, c.key.p, c.klen, cur[pick].key.p, cur[pick].klen, &res)) != 0)
                    break;
                if (res > 0)
                    break;
                if (res < 0) {
                    pick = i;
                    break;
                }
                // The same key in an older level: the newer entry wins.
                c.vlen = vin;
                int e = btree_lookup_gt(c.tree, 0, c.key.p, &c.klen, ksz, c.val.p, &c.vlen, nullptr);
                if (e == ZE_ENOENT)
                    c.done = true;
                else if (e)
                    err = e;
            }
            if (!c.done && pick < 0)
                pick = i;
        }
        if (err || pick < 0)
            break;
        cursor &c = cur[pick];
        int e;
        // A ghost marks a removed key. The base may never have held it, so a missing key is no
        // error.
        if (c.vlen == BTREE_GHOST_LEN) {
            e = bt_remove(base, 0, c.key.p, c.klen, xid);
            if (e == ZE_ENOENT)
                e = 0;
            if (e)
                MT_LOG_ERR("failed to remove key in base tree: %d\n", e);
        } else {
            e = bt_insert(base, 0, c.key.p, c.klen, c.val.p, c.vlen, xid);
            if (e)
                MT_LOG_ERR("failed to insert key in base tree: %d\n", e);
        }
        if (e) {
            err = e;
            break;
        }
        if (obj_oid(&base->bn_obj) != levels(mt)[0]) {
            levels(mt)[0] = obj_oid(&base->bn_obj);
            mark_dirty(mt, xid);
        }
        // Noted only after the base took the change, so a key that failed is tried again by the
        // next call.
        std::memcpy(last.p, c.key.p, c.klen);
        last_len = c.klen;
        c.vlen = vin;
        e = btree_lookup_gt(c.tree, 0, c.key.p, &c.klen, ksz, c.val.p, &c.vlen, nullptr);
        if (e == ZE_ENOENT)
            c.done = true;
        else if (e)
            err = e;
        count++;
        // With 200 keys and a budget of 100, the second call still stops here; a third finds every
        // cursor at its end and retires the levels.
        if (!err && budget > 0 && count >= budget) {
            stopped = true;
            break;
        }
    }
    if (err)
        stopped = true;
    // Errors and a spent budget end alike: mt_merging stays set and the last applied key is saved
    // for the next call.
    if (stopped) {
        // Reads stay right meanwhile: the merged levels still answer.
        std::memcpy(reinterpret_cast<uint8_t *>(p) + bs - last_len, last.p, last_len);
        p->mt_merge_key_len = last_len;
        mark_dirty(mt, xid);
    }
    for (uint32_t i = 0; i < g; i++) {
        if (!cur[i].tree)
            continue;
        // Until the merge is complete the levels hold entries the base lacks, so they are deleted
        // only then.
        if (!stopped) {
            int e = btree_delete(cur[i].tree, xid, nullptr);
            if (e)
                MT_LOG_ERR("failed to delete ephemeral level %d tree: %d\n", int(i), e);
        }
        btree_node_put(cur[i].tree, 0);
    }
    if (base)
        btree_node_put(base, 0);
    if (!stopped) {
        uint64_t *lv = levels(mt);
        uint32_t n = p->mt_level_count;
        // Closes the gap left by the merged levels. With 6 entries and 4 merged, entry 5 moves to
        // entry 1, entries 2 to 5 are cleared and the count becomes 2.
        std::memmove(lv + 1, lv + 1 + g, size_t(n - 1 - g) * 8);
        std::memset(lv + n - g, 0, size_t(g) * 8);
        p->mt_level_count = n - g;
        p->mt_merging = 0;
        p->mt_merge_key_len = 0;
        mark_dirty(mt, xid);
    }
    return err;
}

} // namespace mtree_detail

int mtree_merge(mtree_t *mt, int64_t budget, uint64_t xid)
{
    if (!mt)
        return ZE_EINVAL;
    obj_lock(&mt->mt_obj, W);
    int err = prepare(mt, xid);
    if (!err)
        err = merge_locked(mt, budget, xid);
    obj_unlock(&mt->mt_obj, W);
    return err;
}

// ---------------------------------------------------------------- checkpoints

int mtree_checkpoint_traverse(void *ctx, void *, mtree_t *mt, int phase)
{
    // Phase 1 holds the ephemeral objects, phase 2 writes them and phase 3 releases the hold. Only
    // phase 2 uses ctx as a transaction here.
    if (!mt || phase < 1 || phase > 3)
        return ZE_EINVAL;
    obj_t *o = &mt->mt_obj;
    int err = 0;
    // Only a persistent ephemeral object goes into the checkpoint itself.
    if (obj_is_ephemeral(o) && !(o->o_flags & OBJ_NONPERSISTENT)) {
        switch (phase) {
        case 1: err = obj_ephemeral_hold(o); break;
        case 2: err = tx_checkpoint_write(tree_owner(mt), static_cast<tx_t *>(ctx), o); break;
        default: err = obj_ephemeral_unhold(o); break;
        }
        if (err)
            return err;
    }
    if (!eph_nonpersistent(mt) && mp(mt)->mt_ephemeral_oid) {
        btree_node_t *eph = nullptr;
        err = open_eph(mt, 0, 0, &eph);
        if (!err) {
            err = btree_checkpoint_traverse(ctx, eph, phase);
            btree_node_put(eph, 0);
        }
        if (err)
            return err;
    }
    uint32_t bf = mp(mt)->mt_btflags;
    // The base and level trees take part only if they are persistent ephemeral trees themselves.
    if ((bf & BTREE_EPHEMERAL) && !(bf & BTREE_NONPERSISTENT)) {
        for (int i = int(mp(mt)->mt_level_count) - 1; i >= 0; i--) {
            btree_node_t *t = nullptr;
            int e = open_level(mt, uint32_t(i), 0, 0, 0, &t);
            if (e) {
                MT_LOG_ERR("mtree unable to get level %d btree: %d\n", i, e);
                // The remaining trees are still visited after a failure, and the first error is
                // the one returned.
                if (!err)
                    err = e;
                continue;
            }
            e = btree_checkpoint_traverse(ctx, t, phase);
            if (e) {
                MT_LOG_ERR("mtree unable to checkpoint level %d btree: %d\n", i, e);
                if (!err)
                    err = e;
            }
            btree_node_put(t, 0);
        }
    }
    return err;
}

// Sets the comparison function and owner again, then attaches the trees inside. The owner must be
// null or begin with an obj_t, since its type is read.
int mtree_checkpoint_fixup(void *owner, mtree_t *mt, btree_key_cmp_t cmp)
{
    if (!mt)
        return ZE_EINVAL;
    mt->mt_cmp = cmp;
    // Only a volume is kept as owner; otherwise null makes tree_owner fall back to the container.
    mt->mt_owner = owner && obj_type(static_cast<obj_t *>(owner)) == OBJ_TYPE_FS ? owner : nullptr;
    int err = 0;
    if (mp(mt)->mt_ephemeral_oid) {
        btree_node_t *eph = nullptr;
        long long oid = (long long)mp(mt)->mt_ephemeral_oid;
        int e = open_eph(mt, 0, 0, &eph);
        if (e) {
            MT_LOG_ERR("mtree unable to get ephemeral changes tree OID %lld, error %d\n", oid, e);
            err = e;
        } else {
            e = btree_attach(owner, eph, cmp);
            if (e) {
                MT_LOG_ERR("mtree unable to fix up contents of ephemeral changes tree OID %lld, error %d\n", oid, e);
                err = e;
            }
            btree_node_put(eph, 0);
        }
    }
    if (mp(mt)->mt_btflags & BTREE_EPHEMERAL) {
        for (int i = int(mp(mt)->mt_level_count) - 1; i >= 0; i--) {
            btree_node_t *t = nullptr;
            long long oid = (long long)levels(mt)[i];
            int e = open_level(mt, uint32_t(i), 0, 0, 0, &t);
            if (e) {
                MT_LOG_ERR("mtree unable to get level %d tree OID %lld, error %d\n", i, oid, e);
                if (!err)
                    err = e;
                continue;
            }
            e = btree_attach(owner, t, cmp);
            if (e) {
                MT_LOG_ERR("mtree unable to fix up contents of level %d tree OID %lld, error %d\n", i, oid, e);
                if (!err)
                    err = e;
            }
            btree_node_put(t, 0);
        }
    }
    return err;
}

// ---------------------------------------------------------------- eviction

int mtree_evict_state_init(mtree_t *mt, mtree_evict_state_t *st)
{
    if (!mt || !st)
        return ZE_EINVAL;
    st->me_level = 0;
    st->me_have_buf = false;
    st->me_btree = {};
    return 0;
}

// Needed when eviction is given up midway, as the state may still hold a buffer. Null and repeated
// calls do nothing.
void mtree_evict_state_free(mtree_evict_state_t *st)
{
    if (st && st->me_have_buf) {
        btree_evict_state_free(&st->me_btree);
        st->me_have_buf = false;
    }
}

// Works through the array one tree at a time, keeping its place in st between calls. On entry the
// budget is a limit, with 0 for none; on return it holds the total used, unless prepare failed.
int mtree_evict_range(mtree_t *mt, mtree_evict_state_t *st, uint32_t *budget, uint64_t xid)
{
    if (!mt || !st || !budget)
        return ZE_EINVAL;
    obj_lock(&mt->mt_obj, W);
    int err = prepare(mt, xid);
    if (err) {
        MT_LOG_ERR("obj_modify failed with error: %d\n", err);
        obj_unlock(&mt->mt_obj, W);
        return err;
    }
    const bool limited = *budget != 0;
    uint32_t remaining = *budget;
    uint32_t total = 0;
    while (st->me_level < mp(mt)->mt_level_count) {
        uint32_t i = st->me_level;
        btree_node_t *t = nullptr;
        err = open_level(mt, i, 0, 0, 0, &t);
        if (err) {
            MT_LOG_ERR("mtree_evict_range failed to get level %d mtree: %d\n", int(i), err);
            break;
        }
        // After an interrupted call the B-tree state is still valid for this level and must not be
        // set up again.
        if (!st->me_have_buf) {
            err = btree_evict_state_init(t, &st->me_btree);
            if (err) {
                btree_node_put(t, 0);
                break;
            }
            st->me_have_buf = true;
        }
        uint32_t b = remaining;
        err = btree_evict_range(t, &st->me_btree, &b, xid);
        if (obj_oid(&t->bn_obj) != levels(mt)[i]) {
            levels(mt)[i] = obj_oid(&t->bn_obj);
            mark_dirty(mt, xid);
        }
        btree_node_put(t, 0);
        total += b;
        // me_level and the B-tree state stay as they are, so the next call goes on inside the same
        // tree.
        if (err == ZE_EINPROGRESS)
            break;
        if (err) {
            MT_LOG_ERR("btree_evict_range of level %d btree failed: %d\n", int(i), err);
            break;
        }
        btree_evict_state_free(&st->me_btree);
        st->me_have_buf = false;
        st->me_level++;
        if (limited) {
            // With a budget of 10 and 4 used by the base, level 1 gets 6. The loop must end at 0,
            // because passing 0 down is how an unlimited call looks; trees still left make the
            // result ZE_EINPROGRESS.
            remaining = remaining > b ? remaining - b : 0;
            if (remaining == 0) {
                if (st->me_level < mp(mt)->mt_level_count)
                    err = ZE_EINPROGRESS;
                break;
            }
        }
    }
    *budget = total;
    obj_unlock(&mt->mt_obj, W);
    return err;
}
