// B-tree removal: the entry leaves its leaf, index keys follow the new
// smallest keys, and underfull nodes merge with their right sibling on the
// way back up; a root left with one child absorbs it.
#include <algorithm>
#include <vector>

#include "nx/btree_internal.h"

using namespace btree_detail;

namespace {

// Result of a merge for the caller walking back up.
enum merge_outcome { MERGE_KEPT, MERGE_NODE_DELETED };

// Linear search for the entry of p that points at c. Entries that cannot be read are passed over,
// and *idx is set only when true is returned.
bool find_child(btree_node_t *p, btree_node_t *c, int *idx)
{
    uint64_t oid = obj_oid(&c->bn_obj);
    for (int i = 0; i < int(nkeys(p)); i++) {
        uint64_t v;
        if (btree_node_child_id(p, i, &v) == 0 && v == oid) {
            *idx = i;
            return true;
        }
    }
    return false;
}

// Handles an underfull B, the child at index a of P. An empty B is deleted; otherwise entries are
// pulled from its right sibling C, all of them if they fit. MERGE_NODE_DELETED means B's reference
// is gone and must not be released again. MERGE_KEPT leaves B with the caller, even if C was
// deleted. C is obtained and dropped in here.
merge_outcome merge_with_parent(btree_node_t *root, btree_node_t *P, int a, btree_node_t *B, uint64_t snap_xid,
                                uint64_t xid)
{
    if (nkeys(B) == 0) {
        btree_node_remove_entry(P, a, false, xid); // an emptied root becomes an empty leaf
        node_delete(root, B, xid);
        btree_node_dirty(root, xid);
        return MERGE_NODE_DELETED;
    }
    if (a + 1 >= int(nkeys(P)))
        return MERGE_KEPT; // only the right sibling is ever merged
    btree_node_t *C = nullptr;
    // Merging only saves space, so a sibling that cannot be had ends the attempt without an error.
    if (get_sibling_w(root, P, a + 1, B, snap_xid, xid, &C) != 0)
        return MERGE_KEPT;
    uint32_t nb = nkeys(B), nc = nkeys(C);
    int move = 0;
    int64_t all_bytes = 0;
    for (uint32_t i = 0; i < nc; i++)
        all_bytes += entry_bytes(C, int(i));
    // Equal-sized entries can be balanced by count. With 10 in B and 50 in C that don't all fit,
    // 60 / 2 - 10 = 20 move; with 30 in B and 10 in C the difference is negative and none do.
    if (is_fixed(B) && !ghosts(B)) {
        if (nb + nc <= toc_capacity(B) && hypothetical_free(B, nb + nc, 0, all_bytes) >= 0)
            move = int(nc);
        else
            move = std::max(0, int(nb + nc) / 2 - int(nb));
    } else if (hypothetical_free(B, nb + nc, 0, all_bytes) >= 0) {
        move = int(nc);
    } else {
        // Entries move while B keeps at least the mean free space. With 3000 free in B and 1000 in
        // C the mean is 2000; if each entry costs 300, three leave 2100 and a fourth would leave
        // 1800, so three move.
        int64_t mean = (int64_t(btree_node_free_space(B)) + btree_node_free_space(C)) / 2;
        int64_t bytes = 0;
        for (uint32_t i = 0; i < nc; i++) {
            int64_t nbytes = bytes + entry_bytes(C, int(i));
            if (hypothetical_free(B, nb + i + 1, 0, nbytes) < mean)
                break;
            bytes = nbytes;
            move++;
        }
    }
    if (move > 0 && move < int(nc)) {
        // C's new first key becomes its separator: P must be able to take it.
        uint16_t ko, kl, vo, vl, sko, skl, svo, svl;
        toc_read(C, uint32_t(move), &ko, &kl, &vo, &vl);
        toc_read(P, uint32_t(a + 1), &sko, &skl, &svo, &svl);
        // Growth is measured in rounded lengths: replacing a separator of 8 by one of 24 needs 16
        // more bytes. If P lacks them nothing moves, as C's separator could not be updated
        // afterwards.
        int64_t growth = int64_t(rnd(P, kl)) - rnd(P, skl);
        if (growth > 0 && !btree_node_has_room(P, 0, nullptr, nullptr, uint32_t(growth), 0, nullptr))
            move = 0;
    }
    // A negative count takes entries from the front of C to the end of B. On failure move becomes
    // 0, so the separator update below is skipped.
    if (move > 0 && bt_move_entries(B, C, -move, xid) != 0)
        move = 0;
    if (move > 0)
        count_op(&btree_op_counters_t::merges);
    // C kept some entries. Its first key changed only if entries left, and then P must follow or
    // searches would go to the wrong child.
    if (nkeys(C) > 0) {
        if (move > 0) {
            int err = set_parent_key_to_first(P, a + 1, C, xid);
            if (err)
                log_err("bt_merge_nodes", __LINE__, "btree_node_key_update failed: %d\n", err);
        }
        btree_node_put(C, W);
    } else {
        // C is empty, either drained above or empty from the start. Its entry sits at a + 1, never
        // first, so P's smallest key is unchanged and nothing higher needs an update. node_delete
        // takes over the reference, hence no put.
        btree_node_remove_entry(P, a + 1, false, xid);
        node_delete(root, C, xid);
        btree_node_dirty(root, xid);
    }
    return MERGE_KEPT;
}

// Pulls the root's only child into the root, making the tree one level lower. If path_index is 0
// and below is given, below is used as that child and its reference is consumed on success;
// otherwise the child is fetched here. When nothing is absorbed, below stays with the caller.
void collapse_root(btree_node_t *root, int path_index, btree_node_t *below, uint64_t snap_xid, uint64_t xid)
{
    if (is_leaf(root) || nkeys(root) != 1)
        return;
    btree_node_t *C = nullptr;
    bool own = false;
    if (path_index == 0 && below) {
        C = below;
    } else {
        if (get_child_w(root, root, 0, snap_xid, xid, &C) != 0)
            return;
        own = true;
    }
    // Drops the child only if it was fetched here; below belongs to the caller on these exits.
    auto done = [&]() {
        if (own)
            btree_node_put(C, W);
    };
    // The root gives up 40 bytes to its footer.
    if (btree_node_free_space(C) <= 39) {
        done();
        return;
    }
    // The total was enough, but it may be scattered. Compaction can gather it, which is tried only
    // for nodes with variable entries or ghosts.
    if (C->bn_phys->btn_free_space.len <= 39) {
        if ((!is_fixed(C) || ghosts(C)) && btree_node_compact(C, 0, xid) == 0 && C->bn_phys->btn_free_space.len > 39) {
            // compacted: go on
        } else {
            done();
            return;
        }
    }
    uint16_t old_level = level(root);
    bool cleaf = is_leaf(C);
    int err;
    if (cleaf) {
        err = btree_node_remove_entry(root, 0, false, xid);
    } else {
        // The flag keeps the emptied root an index node instead of turning it into an empty leaf.
        // Its level then becomes the child's, for example from 3 to 2.
        err = btree_node_remove_entry(root, 0, true, xid);
        root->bn_phys->btn_level = uint16_t(old_level - 1);
        // Gathers the root's free space into one run before the child's entries arrive.
        if (!err && (!is_fixed(root) || ghosts(root)))
            btree_node_compact(root, 0, xid);
    }
    if (!err)
        err = bt_move_entries(root, C, -int(nkeys(C)), xid);
    // Roll back: entries that did reach the root return to C, the root is reformatted at its old
    // level with the footer intact, and a single entry for C is put back under C's first key.
    if (err) {
        log_err("bt_merge_nodes", __LINE__, "failed to move all entries: %d\n", err);
        if (nkeys(root))
            bt_move_entries(root, C, int(nkeys(root)), xid);
        format_node(root, BTNODE_ROOT, old_level);
        std::vector<uint8_t> k;
        int e2 = 0;
        if (nkeys(C))
            k = copy_key(C, 0, &e2);
        uint64_t oid = obj_oid(&C->bn_obj);
        if (!e2 && !k.empty())
            btree_node_insert_internal(root, 0, k.data(), uint32_t(k.size()), &oid, 8, xid);
        done();
        return;
    }
    obj_delete(&C->bn_obj, xid);
    obj_invalidate(&C->bn_obj);
    if (own)
        btree_node_put(C, W);
    else
        btree_node_put(C, W); // the path's reference goes with the node
    // merge_up compares this count before and after to learn whether the child was absorbed, so it
    // must change only on success.
    info_add_node_count(root, -1);
    btree_node_dirty(root, xid);
    count_op(&btree_op_counters_t::collapses);
}

// A root-to-leaf walk: idx[L] is the entry in nodes[L] that leads to nodes[L + 1]. The last node
// has no such entry and gets -1.
struct path_t {
    std::vector<btree_node_t *> nodes;
    std::vector<int> idx;
};

void release_path(btree_node_t *root, path_t &p)
{
    // Null slots are nodes that were deleted or absorbed, whose references are already gone.
    for (btree_node_t *n : p.nodes)
        if (n)
            release(root, n);
    p.nodes.clear();
    p.idx.clear();
}

// Walks down again along mkey, holding every node of the path for writing, then repairs from the
// bottom up and finally tries to collapse the root. The caller must have released its own nodes
// first, or this walk would wait on them. Failures are logged at most; the removal itself is
// already done.
void merge_up(btree_node_t *root, const std::vector<uint8_t> &mkey, uint64_t snap_xid, uint64_t xid)
{
    // Bounds the walk: 8 nodes up to level 5, and level + 11 above that, so 17 at level 6.
    size_t cap = level(root) <= 5 ? 8 : size_t(level(root)) + 11;
    path_t path;
    path.nodes.reserve(cap);
    btree_node_t *cur = root;
    while (true) {
        path.nodes.push_back(cur);
        if (is_leaf(cur) || path.nodes.size() >= cap)
            break;
        int i;
        bool f;
        // A failed search or an empty node ends the descent early; the part of the path gathered
        // so far is still processed.
        if (btree_node_search_index(cur, mkey.data(), uint32_t(mkey.size()), &i, &f) != 0 || nkeys(cur) == 0)
            break;
        path.idx.push_back(i);
        btree_node_t *c = nullptr;
        if (get_child_w(root, cur, i, snap_xid, xid, &c) != 0)
            break;
        cur = c;
    }
    // The walk can stop before or after an index is pushed; this makes both vectors equally long.
    path.idx.resize(path.nodes.size(), -1);
    // From the deepest node up, while nodes stay underfull.
    for (int L = int(path.nodes.size()) - 1; L >= 1; L--) {
        btree_node_t *node = path.nodes[size_t(L)];
        btree_node_t *par = path.nodes[size_t(L - 1)];
        int a = path.idx[size_t(L - 1)];
        // The first node that is full enough ends the climb, since nothing below it can still make
        // its ancestors change.
        if (!btree_node_underfull(node))
            break;
        merge_outcome mo = merge_with_parent(root, par, a, node, snap_xid, xid);
        if (mo == MERGE_NODE_DELETED) {
            path.nodes[size_t(L)] = nullptr;
            // A removed first child: its parent's smallest key changed.
            bool stop = false;
            // Climbs while the changed entry is first in its node. With L = 3 and a = 0, nodes[2]
            // has a new first key, so entry idx[1] of nodes[1] is updated; only if idx[1] is 0 too
            // does the root's entry for nodes[1] follow. The root has no separator, so up stops at
            // 1.
            for (int up = L - 1; a == 0 && up >= 1 && nkeys(path.nodes[size_t(up)]) > 0; up--) {
                btree_node_t *n = path.nodes[size_t(up)];
                btree_node_t *gp = path.nodes[size_t(up - 1)];
                int gi = path.idx[size_t(up - 1)];
                int err = set_parent_key_to_first(gp, gi, n, xid);
                if (err) {
                    log_err("bt_merge_up", __LINE__, "updating grandparent failed w/%d\n", err);
                    stop = true;
                    break;
                }
                a = gi;
            }
            if (stop)
                break;
        } else if (nkeys(node) > 0) {
            int c;
            const void *k;
            uint32_t kl;
            // Brings the separator into line with the node's first key, writing to the parent only
            // if they differ.
            if (btree_node_get_key(node, 0, &k, &kl) == 0 && key_cmp_at(par, a, k, kl, &c) == 0 && c != 0) {
                int err = set_parent_key_to_first(par, a, node, xid);
                if (err)
                    log_err("bt_merge_up", __LINE__, "btree_node_key_update failed: %d\n", err);
            }
        }
    }
    btree_node_t *below = path.nodes.size() > 1 ? path.nodes[1] : nullptr;
    int pi = path.idx.empty() ? -1 : path.idx[0];
    bool below_valid = below != nullptr;
    // The path's child can stand in for the root's first child only if it still exists and still
    // sits at index 0 after the merges.
    if (below_valid) {
        int idx;
        below_valid = find_child(root, below, &idx) && idx == 0;
    }
    if (below_valid) {
        // The collapse consumes the path's node when it absorbs it.
        path.nodes[1] = nullptr;
        uint64_t before = root->bn_info ? root->bn_info->bt_node_count : 0;
        collapse_root(root, 0, below, snap_xid, xid);
        if (root->bn_info && root->bn_info->bt_node_count == before)
            path.nodes[1] = below; // not absorbed: still ours to release
    } else {
        // If the held child sits at a later index, the root has two or more entries and
        // collapse_root returns at once, so it never fetches a node this path has locked.
        collapse_root(root, pi == 0 ? 1 : pi, nullptr, snap_xid, xid);
    }
    release_path(root, path);
}

} // namespace

// One step of the repair for callers outside this walk: with a parent it merges node with its
// right sibling, without one it tries to collapse the root.
void bt_merge_nodes(btree_node_t *root, btree_node_t *parent, int pindex, btree_node_t *node, int path_index,
                    btree_node_t *below, uint64_t snap_xid, uint64_t xid)
{
    if (parent)
        merge_with_parent(root, parent, pindex, node, snap_xid, xid);
    else
        collapse_root(root, path_index, below, snap_xid, xid);
}

// Removes one key, or returns ZE_ENOENT. The descent holds a node and its parent for writing, and
// with variable keys splits tight index nodes beforehand so that later separator changes fit.
// Those splits stay even if the key turns out to be absent. Problems after the entry has gone are
// logged, not returned.
int bt_remove(btree_node_t *root, uint64_t snap_xid, const void *key, uint32_t klen, uint64_t xid)
{
    if (!root || !root->bn_info || !have_cmp(root))
        return ZE_EINVAL;
    if (root->bn_fixed.bt_key_size && klen != root->bn_fixed.bt_key_size)
        return ZE_EINVAL;
    // Paired with finish_root at the exit label; every later failure must leave through out.
    int err = prepare_root(root, xid);
    if (err)
        return err;
    bool var_keys = root->bn_fixed.bt_key_size == 0;
    // Each early split starts the descent over; after 64 of them the room test is skipped so that
    // the loop must end.
    int restarts = 0;
    btree_node_t *P = nullptr, *D = root;
    int pidx = -1;
    bool sep_above = false; // the key is a separator above the leaf's parent
    std::vector<uint8_t> mkey;
    bool underfull = false;

restart:
    P = nullptr;
    D = root;
    pidx = -1;
    sep_above = false;
    while (!is_leaf(D)) {
        int i;
        bool f;
        if ((err = btree_node_search_index(D, key, klen, &i, &f)) != 0)
            goto out;
        if (nkeys(D) == 0) {
            err = ZE_ENOENT;
            goto out;
        }
        btree_node_t *C = nullptr;
        if ((err = get_child_w(root, D, i, snap_xid, xid, &C)) != 0)
            goto out;
        if (var_keys && restarts < 64) {
            // D takes the separator changes a removal below may bring.
            uint32_t sk = btree_node_longest_key(C), sv = 8;
            // A separator equal to the key may be replaced by a longer one. With a longest key of
            // 40 and a current one of 16, both rounded, 24 extra bytes are set aside.
            uint32_t extra = 0;
            if (f) {
                uint16_t ko, kl, vo, vl;
                toc_read(D, uint32_t(i), &ko, &kl, &vo, &vl);
                int64_t g = int64_t(rnd(D, longest_key(root))) - rnd(D, kl);
                extra = g > 0 ? uint32_t(g) : 0;
            }
            if (!btree_node_has_room(D, 1, &sk, &sv, extra, 0, nullptr)) {
                // C is dropped before the split, and after it the walk begins again at the root,
                // because the node now covering the key and its parent may both have changed.
                release(root, C);
                uint32_t kk[1] = {sk}, vv[1] = {8};
                split_result sr;
                err = split_impl(root, P, pidx, D, i + 1, key, klen, 1, kk, vv, extra, snap_xid, xid, &sr);
                if (err)
                    goto out;
                release(root, sr.target);
                release(root, D);
                release(root, P);
                restarts++;
                goto restart;
            }
        }
        // A match in a node that has a parent may be repeated higher up. If the leaf's parent is
        // the root, the single separator update further down is enough.
        if (f && P)
            sep_above = true;
        // The grandparent is let go only once the child is held, so the walk keeps its hold on the
        // path.
        release(root, P);
        P = D;
        pidx = i;
        D = C;
    }
    {
        int idx;
        bool f;
        if ((err = btree_node_search(D, key, klen, &idx, &f)) != 0)
            goto out;
        if (!f) {
            err = ZE_ENOENT;
            goto out;
        }
        if ((err = btree_node_remove_entry(D, idx, false, xid)) != 0)
            goto out;
        // The key count lives in the root's footer, so the root must be dirtied even when the leaf
        // is another node.
        info_add_key_count(root, -1);
        btree_node_dirty(root, xid);
        bool first_changed = idx == 0 && nkeys(D) > 0;
        if (first_changed) {
            int e2;
            // Copied because the leaf is released before the key is used.
            mkey = copy_key(D, 0, &e2);
            if (P) {
                e2 = set_parent_key_to_first(P, pidx, D, xid);
                if (e2)
                    BT_LOG_ERR("btree_node_key_update failed: %d\n", e2);
            }
        } else {
            auto *k = static_cast<const uint8_t *>(key);
            // The first key is unchanged or the leaf is empty, so the removed key itself still
            // leads merge_up back to this leaf.
            mkey.assign(k, k + klen);
        }
        // Must be read before D is released. A root that is a leaf has no sibling to merge with
        // and may be of any fill.
        underfull = D != root && btree_node_underfull(D);
        release(root, D);
        // Resetting D and P keeps the exit path from releasing them twice, and the walks below
        // need the locks free.
        D = root;
        release(root, P);
        P = nullptr;
        if (first_changed && sep_above) {
            // The key was a subtree's minimum higher up: every separator equal
            // to it on its path takes the leaf's new first key.
            btree_node_t *cur = root;
            // Searches with the old key, since that is what the outdated separators still hold,
            // and writes the new first key from mkey over each exact match.
            while (!is_leaf(cur)) {
                int i;
                bool ff;
                if (btree_node_search_index(cur, key, klen, &i, &ff) != 0 || nkeys(cur) == 0)
                    break;
                if (ff) {
                    int e2 = btree_node_key_update(cur, i, mkey.data(), uint32_t(mkey.size()), xid);
                    if (e2)
                        BT_LOG_ERR("btree_node_key_update failed: %d\n", e2);
                }
                btree_node_t *c = nullptr;
                if (get_child_w(root, cur, i, snap_xid, xid, &c) != 0)
                    break;
                // The child is already held when its parent is let go; after a failed fetch the
                // release below the loop drops cur instead.
                release(root, cur);
                cur = c;
            }
            release(root, cur);
        }
        // Besides an underfull leaf, a root with a single child is reason enough, so that it can
        // be collapsed.
        if (underfull || (!is_leaf(root) && nkeys(root) == 1))
            merge_up(root, mkey, snap_xid, xid);
    }
out:
    // Reached with D and P in any state: the root, a held node or null for P.
    release(root, D);
    release(root, P);
    finish_root(root);
    return err;
}
