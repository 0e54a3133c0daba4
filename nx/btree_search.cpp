// B-tree search: binary search in a node, lookups from the root in five
// modes with an optional leaf hint, the smallest entry and the iterator.
#include "nx/btree_internal.h"

using namespace btree_detail;

// Binary search over the node's sorted keys. On a match *index is that entry; otherwise it is the
// place where the key would be inserted, from 0 up to the key count. A tree with 64-bit integer
// keys accepts no key length but 8.
int btree_node_search(btree_node_t *n, const void *key, uint32_t klen, int *index, bool *found)
{
    if ((tree_flags(n) & BTREE_UINT64_KEYS) && klen != 8)
        return ZE_EINVAL;
    // An empty node gives hi = -1, so the loop is skipped and the answer is index 0, not found.
    int lo = 0, hi = int(nkeys(n)) - 1;
    *found = false;
    *index = 0;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        const void *k;
        uint32_t kl;
        int err = btree_node_get_key(n, mid, &k, &kl);
        if (err)
            return err;
        int res;
        if ((err = cmp_keys(n, key, klen, k, kl, &res)) != 0)
            return err;
        if (res == 0) {
            *index = mid;
            *found = true;
            return 0;
        }
        // A positive result means the searched key is the greater one. With keys 10, 20, 30 and a
        // search for 25, mid 1 moves lo to 2, mid 2 moves hi to 1, and the loop ends with index 2.
        if (res > 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    *index = lo;
    return 0;
}

// Turns the insertion point into the child to descend into. With separators 10, 20, 30, key 25
// gives 2 and steps back to 1; key 5 gives 0 and stays there, so a key below all separators goes
// to the first child.
int btree_node_search_index(btree_node_t *n, const void *key, uint32_t klen, int *index, bool *found)
{
    int err = btree_node_search(n, key, klen, index, found);
    if (!err && !*found && *index > 0)
        (*index)--;
    return err;
}

namespace {

// `res` compares the entry found with the searched key, in that order, so less-than accepts a
// negative result.
bool inexact_ok(btree_lookup_mode_t mode, int res)
{
    switch (mode) {
    case BTREE_LOOKUP_LT: return res < 0;
    case BTREE_LOOKUP_LE: return res <= 0;
    case BTREE_LOOKUP_GE: return res >= 0;
    case BTREE_LOOKUP_GT: return res > 0;
    default: return res == 0;
    }
}

// The entry of a leaf that answers the mode, or -1.
int answer_in_leaf(btree_node_t *leaf, btree_lookup_mode_t mode, int idx, bool found)
{
    int nk = int(nkeys(leaf));
    if (found) {
        switch (mode) {
        case BTREE_LOOKUP_GT: return idx + 1 < nk ? idx + 1 : -1;
        case BTREE_LOOKUP_LT: return idx > 0 ? idx - 1 : -1;
        default: return idx;
        }
    }
    // Without a match idx is the insertion point: for keys 10, 20, 30 and key 25 it is 2, so the
    // lower modes answer entry 1 and the upper modes entry 2. A result of -1 means this leaf has
    // no entry on the wanted side.
    switch (mode) {
    case BTREE_LOOKUP_LE:
    case BTREE_LOOKUP_LT: return idx > 0 ? idx - 1 : -1;
    case BTREE_LOOKUP_GE:
    case BTREE_LOOKUP_GT: return idx < nk ? idx : -1;
    default: return -1;
    }
}

// Copies an answer out; 34 when a buffer is too small (lengths still set).
int copy_out(btree_node_t *leaf, int idx, void *key, uint32_t *klen, uint32_t kcap, void *val, uint32_t *vlen)
{
    const void *k, *v;
    uint32_t kl, vl;
    int err = btree_node_get_key(leaf, idx, &k, &kl);
    if (!err)
        err = btree_node_get_val(leaf, idx, &v, &vl);
    if (err)
        return err;
    // A ghost value has a length marker but no bytes, so it needs no buffer; the caller still gets
    // the marker in *vlen.
    uint32_t vneed = vl == BTREE_GHOST_LEN ? 0 : vl;
    // *vlen comes in as the capacity and goes out as the real length, so the capacity must be read
    // first.
    uint32_t vcap = *vlen;
    *vlen = vl;
    // A key capacity of 0 means the caller does not want the key back; its buffer and length stay
    // as they were.
    if (kcap)
        *klen = kl;
    if (vcap < vneed || (kcap && kcap < kl))
        return ZE_ERANGE;
    if (kcap)
        std::memmove(key, k, kl);
    if (vneed && v)
        std::memcpy(val, v, vneed);
    return 0;
}

// Holds at most one read-locked neighbour. It has no destructor, so the owner must call put() on
// each way out; put() clears the pointer, which makes a second call harmless.
struct held {
    btree_node_t *n = nullptr;
    void put()
    {
        if (n)
            btree_node_put(n, OBJ_LOCK_READ);
        n = nullptr;
    }
};

// Descends from `start` (held, read-locked) to a leaf. Collects the
// neighbour the mode may need when `nb` is given. On success *leaf holds the
// leaf; `all_first` tells whether entry 0 was taken at every level.
int descend(btree_node_t *root, btree_node_t *start, uint64_t snap_xid, const void *key, uint32_t klen,
            btree_lookup_mode_t mode, held *nb, btree_node_t **leaf, bool *all_first)
{
    btree_node_t *cur = start;
    while (!is_leaf(cur)) {
        int idx;
        bool found;
        int err = btree_node_search_index(cur, key, klen, &idx, &found);
        uint64_t cid = 0;
        // An inner node without entries has no child to follow, so the search ends as not found.
        if (!err && nkeys(cur) == 0)
            err = ZE_ENOENT;
        if (!err)
            err = btree_node_child_id(cur, idx, &cid);
        btree_node_t *child = nullptr;
        if (!err)
            err = btree_node_get(root, cid, snap_xid, BTREE_GET_LOCK, uint16_t(level(cur) - 1), 0, &child);
        // A neighbour found at a deeper level replaces one from above, because it is closer to the
        // key. Where the path runs along the edge of a node there is no sibling, and the one from
        // the higher level stays.
        if (!err && nb) {
            int side = -1;
            if (mode == BTREE_LOOKUP_LT && idx > 0)
                side = idx - 1;
            else if ((mode == BTREE_LOOKUP_GE || mode == BTREE_LOOKUP_GT) && idx + 1 < int(nkeys(cur)))
                side = idx + 1;
            if (side >= 0) {
                uint64_t nid;
                btree_node_t *nn = nullptr;
                err = btree_node_child_id(cur, side, &nid);
                if (!err)
                    err = btree_node_get(root, nid, snap_xid, BTREE_GET_LOCK, uint16_t(level(cur) - 1), 0, &nn);
                if (!err) {
                    // The old neighbour is let go only once the new one is held. If the fetch
                    // fails, nb still owns the old one and the caller releases it.
                    nb->put();
                    nb->n = nn;
                } else {
                    btree_node_put(child, OBJ_LOCK_READ);
                }
            }
        }
        if (idx != 0)
            *all_first = false;
        // The parent is released after the child is locked. This runs on errors too, so `start` is
        // used up either way and the caller must not release it after a failure.
        btree_node_put(cur, OBJ_LOCK_READ);
        if (err)
            return err;
        cur = child;
    }
    *leaf = cur;
    return 0;
}

int lookup_once(btree_node_t *root, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                uint32_t *vlen, btree_lookup_mode_t mode, uint64_t *hint, bool *retry_lt)
{
    uint32_t skl = *klen;
    int err;
    // Leaf hint: a repeated lookup near the last one skips the descent.
    if (hint && *hint && !(tree_flags(root) & BTREE_PHYSICAL)) {
        btree_node_t *h = nullptr;
        // The hint is optional: if the node cannot be fetched, the normal descent below takes
        // over.
        if (btree_node_get(root, *hint, snap_xid, BTREE_GET_LOCK, 0, 0, &h) == 0) {
            int idx;
            bool found = false;
            int ans = -1;
            // Only an exact match counts here. A key missing from the hinted leaf may belong to
            // another leaf, so a miss proves nothing.
            if (is_leaf(h) && btree_node_search(h, key, skl, &idx, &found) == 0 && found)
                ans = answer_in_leaf(h, mode, idx, true);
            if (ans >= 0) {
                err = copy_out(h, ans, key, klen, kcap, val, vlen);
                btree_node_put(h, OBJ_LOCK_READ);
                return err;
            }
            btree_node_put(h, OBJ_LOCK_READ);
        }
    }

    // descend() ends by releasing the node it started from, so the root needs its own lock and
    // reference here.
    obj_lock(&root->bn_obj, OBJ_LOCK_READ);
    obj_retain(&root->bn_obj);
    held nb;
    btree_node_t *leaf = nullptr;
    bool all_first = true;
    bool want_nb = mode == BTREE_LOOKUP_LT || mode == BTREE_LOOKUP_GE || mode == BTREE_LOOKUP_GT;
    err = descend(root, root, snap_xid, key, skl, mode, want_nb ? &nb : nullptr, &leaf, &all_first);
    if (err) {
        nb.put();
        return err;
    }
    int ans = -1;
    // Runs at most twice. If the first leaf has no answer, the search moves to the neighbour
    // subtree; that descent collects no further neighbour, so the second pass must end the loop.
    for (;;) {
        int idx;
        bool found;
        err = btree_node_search(leaf, key, skl, &idx, &found);
        if (err)
            break;
        ans = answer_in_leaf(leaf, mode, idx, found);
        if (ans >= 0 || !nb.n)
            break;
        btree_node_put(leaf, OBJ_LOCK_READ);
        leaf = nullptr;
        btree_node_t *from = nb.n;
        // Ownership passes to descend(), so nb must forget the node or it would be released twice.
        nb.n = nullptr;
        bool dummy = true;
        err = descend(root, from, snap_xid, key, skl, mode, nullptr, &leaf, &dummy);
        if (err)
            break;
    }
    if (!err && ans < 0) {
        err = ZE_ENOENT;
        // If entry 0 was taken at every level, nothing lies to the left and a second lookup would
        // be pointless.
        if (mode == BTREE_LOOKUP_LE && !all_first && retry_lt)
            *retry_lt = true;
    }
    // Checks the answer against the searched key, so a node with keys out of order is reported as
    // corruption. It must come before copy_out(), which overwrites the searched key in the
    // caller's buffer.
    if (!err && mode != BTREE_LOOKUP_EQ) {
        const void *fk;
        uint32_t fkl;
        int res = 0;
        err = btree_node_get_key(leaf, ans, &fk, &fkl);
        if (!err)
            err = cmp_keys(root, fk, fkl, key, skl, &res);
        if (!err && !inexact_ok(mode, res))
            err = nx_corruption_detected();
    }
    if (!err) {
        err = copy_out(leaf, ans, key, klen, kcap, val, vlen);
        // A buffer that is too small still leaves the right leaf known, so the hint is kept for
        // the repeated call.
        if (hint && (err == 0 || err == ZE_ERANGE))
            *hint = obj_oid(&leaf->bn_obj);
    }
    if (leaf)
        btree_node_put(leaf, OBJ_LOCK_READ);
    nb.put();
    return err;
}

} // namespace

int btree_lookup(btree_node_t *root, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                 uint32_t *vlen, btree_lookup_mode_t mode, uint64_t *hint)
{
    // Without a comparison function keys can be ordered only if they are 64-bit integers.
    if (!root || (!root->bn_cmp && !(tree_flags(root) & BTREE_UINT64_KEYS)))
        return ZE_EINVAL;
    if (mode < BTREE_LOOKUP_EQ || mode > BTREE_LOOKUP_GT)
        return ZE_EINVAL;
    // A fixed size of 0 means the length varies, and then this check is skipped.
    if (root->bn_fixed.bt_key_size && *klen != root->bn_fixed.bt_key_size)
        return ZE_EINVAL;
    if (root->bn_fixed.bt_val_size && *vlen != root->bn_fixed.bt_val_size)
        return ZE_EINVAL;
    uint32_t kl0 = *klen, vl0 = *vlen;
    bool retry_lt = false;
    int err = lookup_once(root, snap_xid, key, klen, kcap, val, vlen, mode, hint, &retry_lt);
    // Less-or-equal keeps no left neighbour: with a separator below its
    // child's smallest key the answer can sit in the leaf to the left.
    if (err == ZE_ENOENT && retry_lt) {
        *klen = kl0;
        *vlen = vl0;
        // Less-than is enough, as the first pass found no equal key. Say separators 10 and 20 lead
        // to leaves starting at 10 and 25: a lookup of 22 finds nothing in the second leaf, and
        // the retry takes the last entry of the first.
        err = lookup_once(root, snap_xid, key, klen, kcap, val, vlen, BTREE_LOOKUP_LT, hint, nullptr);
    }
    return err;
}

#define BT_LOOKUP_WRAPPER(name, mode)                                                                    \
    int name(btree_node_t *root, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val, \
             uint32_t *vlen, uint64_t *hint)                                                             \
    {                                                                                                    \
        return btree_lookup(root, snap_xid, key, klen, kcap, val, vlen, mode, hint);                     \
    }
BT_LOOKUP_WRAPPER(btree_lookup_eq, BTREE_LOOKUP_EQ)
BT_LOOKUP_WRAPPER(btree_lookup_le, BTREE_LOOKUP_LE)
BT_LOOKUP_WRAPPER(btree_lookup_lt, BTREE_LOOKUP_LT)
BT_LOOKUP_WRAPPER(btree_lookup_ge, BTREE_LOOKUP_GE)
BT_LOOKUP_WRAPPER(btree_lookup_gt, BTREE_LOOKUP_GT)
#undef BT_LOOKUP_WRAPPER

int btree_lookup_first(btree_node_t *root, uint64_t snap_xid, void *key, uint32_t *klen, void *val,
                       uint32_t *vlen)
{
    if (!root || (!root->bn_cmp && !(tree_flags(root) & BTREE_UINT64_KEYS)))
        return ZE_EINVAL;
    if (root->bn_fixed.bt_key_size && *klen != root->bn_fixed.bt_key_size)
        return ZE_EINVAL;
    if (root->bn_fixed.bt_val_size && *vlen != root->bn_fixed.bt_val_size)
        return ZE_EINVAL;
    obj_lock(&root->bn_obj, OBJ_LOCK_READ);
    obj_retain(&root->bn_obj);
    btree_node_t *cur = root;
    int err = 0;
    while (!is_leaf(cur)) {
        uint64_t cid;
        btree_node_t *child = nullptr;
        // Following entry 0 at each level leads to the leftmost leaf, so no key comparison is
        // needed.
        err = btree_node_child_id(cur, 0, &cid);
        if (!err)
            err = btree_node_get(root, cid, snap_xid, BTREE_GET_LOCK, uint16_t(level(cur) - 1), 0, &child);
        btree_node_put(cur, OBJ_LOCK_READ);
        if (err)
            return err;
        cur = child;
    }
    if (nkeys(cur) == 0)
        err = ZE_ENOENT;
    else
        err = copy_out(cur, 0, key, klen, *klen, val, vlen);
    btree_node_put(cur, OBJ_LOCK_READ);
    return err;
}

// ---------------------------------------------------------------- iteration

int btree_iter_init(btree_iter_t *it, btree_node_t *root, uint64_t snap_xid, uint32_t flags, void *key,
                    uint32_t klen, uint32_t kcap, void *val, uint32_t vcap, uint64_t *hint)
{
    it->bi_tree = root;
    it->bi_snap_xid = snap_xid;
    // A finished flag passed in by the caller is dropped, or the new iterator would count as ended
    // at once.
    it->bi_flags = flags & ~BTREE_ITER_FINISHED;
    it->bi_key_cap = kcap;
    it->bi_val_cap = vcap;
    it->bi_error = 0;
    // The caller's buffers are kept, not copied, and must outlive the iterator. The key buffer is
    // also the position: each step searches from the key it holds.
    it->bi_key = key;
    it->bi_val = val;
    it->bi_key_len = klen;
    it->bi_val_len = vcap;
    it->bi_hint = hint;
    int err;
    if (flags & BTREE_ITER_START_AFTER) {
        err = btree_lookup(root, snap_xid, key, &it->bi_key_len, kcap, val, &it->bi_val_len, BTREE_LOOKUP_GT, hint);
    } else if (flags & BTREE_ITER_START_LE) {
        err = btree_lookup(root, snap_xid, key, &it->bi_key_len, kcap, val, &it->bi_val_len, BTREE_LOOKUP_LE, hint);
        // Nothing at or below the start key: begin with the first key above it instead, with both
        // lengths set back for the new lookup.
        if (err == ZE_ENOENT) {
            it->bi_key_len = klen;
            it->bi_val_len = vcap;
            err = btree_lookup(root, snap_xid, key, &it->bi_key_len, kcap, val, &it->bi_val_len, BTREE_LOOKUP_GE,
                               hint);
        }
    } else {
        err = btree_lookup(root, snap_xid, key, &it->bi_key_len, kcap, val, &it->bi_val_len, BTREE_LOOKUP_GE, hint);
    }
    if (err) {
        it->bi_flags |= BTREE_ITER_FINISHED;
        // Not found just means an empty range. Other errors are stored and returned by each later
        // call.
        if (err != ZE_ENOENT)
            it->bi_error = err;
    }
    return err;
}

int btree_iter_start(btree_iter_t *it, btree_node_t *root, uint64_t snap_xid, uint32_t flags, void *key,
                     uint32_t klen, uint32_t kcap, void *val, uint32_t vcap)
{
    return btree_iter_init(it, root, snap_xid, flags, key, klen, kcap, val, vcap, nullptr);
}

// Steps by looking up the smallest key greater than the current one. Running off the end returns 0
// with the finished flag set, and only the next call returns not found, so callers must ask
// btree_iter_done() before using the entry.
int btree_iter_next(btree_iter_t *it)
{
    if (it->bi_error)
        return it->bi_error;
    if (it->bi_flags & BTREE_ITER_FINISHED)
        return ZE_ENOENT;
    // The last lookup left the value's length here, and the lookup reads this field as the
    // capacity. The key length needs no reset, since it describes the key to search from.
    it->bi_val_len = it->bi_val_cap;
    int err = btree_lookup(it->bi_tree, it->bi_snap_xid, it->bi_key, &it->bi_key_len, it->bi_key_cap, it->bi_val,
                           &it->bi_val_len, BTREE_LOOKUP_GT, it->bi_hint);
    if (err == ZE_ENOENT) {
        it->bi_flags |= BTREE_ITER_FINISHED;
        return 0;
    }
    if (err)
        it->bi_error = err;
    return err;
}

// Returns the stored error if there is one, otherwise 1 at the end and 0 while an entry is
// available.
int btree_iter_done(btree_iter_t *it)
{
    if (it->bi_error)
        return it->bi_error;
    return (it->bi_flags & BTREE_ITER_FINISHED) ? 1 : 0;
}
