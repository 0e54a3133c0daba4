// B-tree insertion, update and node split. Nodes are split on the way down
// when a split below could not be absorbed by the parent, so a split never
// climbs back up the tree.
#include <algorithm>
#include <vector>

#include "nx/btree_internal.h"
#include "nx/core_atomic.h"

using namespace btree_detail;

// split_impl's messages carry the name of the entry point it serves.
#define SPLIT_LOG_ERR(...) log_err("bt_shift_or_split", __LINE__, __VA_ARGS__)
#define SPLIT_LOG_INFO(...) log_info("bt_shift_or_split", __LINE__, __VA_ARGS__)

namespace btree_detail {

// Write locks and references on nodes below the root go back through here. The root is skipped
// because prepare_root and finish_root pair its lock and reference for the whole operation, and
// null is accepted so that cleanup paths can pass every pointer they may hold.
void release(btree_node_t *root, btree_node_t *n)
{
    if (n && n != root)
        btree_node_put(n, W);
}

bool is_physical(const btree_node_t *root) { return (tree_flags(root) & BTREE_PHYSICAL) != 0; }

// Reads child i of d for change and writes a relocated address back.
int get_child_w(btree_node_t *root, btree_node_t *d, int i, uint64_t snap_xid, uint64_t xid, btree_node_t **out)
{
    // Needs d held for change, since its entry i may be rewritten below. On success the child
    // comes back write-locked and the caller has to release it; on failure nothing stays held.
    uint64_t cid;
    int err = btree_node_child_id(d, i, &cid);
    if (err)
        return err;
    btree_node_t *c = nullptr;
    err = btree_node_get(root, cid, snap_xid, BTREE_GET_MODIFY | BTREE_GET_LOCK, uint16_t(level(d) - 1), xid, &c);
    if (err)
        return err;
    // Fetching for modification can give the object a new identifier. In a physical tree the
    // parent's value is that identifier, so without the write-back d would still point at the old
    // place.
    uint64_t now = obj_oid(&c->bn_obj);
    if (is_physical(root) && now != cid) {
        err = btree_node_val_update(d, i, &now, 8, xid);
        if (err) {
            btree_node_put(c, W);
            return err;
        }
    }
    *out = c;
    return 0;
}

// The right sibling of b, child i of d. A parent naming b twice would have
// the walk wait on a lock it holds.
int get_sibling_w(btree_node_t *root, btree_node_t *d, int i, btree_node_t *b, uint64_t snap_xid, uint64_t xid,
                  btree_node_t **out)
{
    uint64_t cid;
    int err = btree_node_child_id(d, i, &cid);
    if (err)
        return err;
    if (cid == obj_oid(&b->bn_obj))
        return nx_corruption_detected();
    return get_child_w(root, d, i, snap_xid, xid, out);
}

// Makes an empty node of b's kind and level, with sizes and comparison taken from the root. It
// comes back write-locked and already included in the tree's node count, so a caller that drops it
// again must use node_delete rather than release.
int node_create_like(btree_node_t *root, btree_node_t *b, uint64_t xid, btree_node_t **out)
{
    btree_create_params_t cp{};
    cp.fixed = root->bn_fixed;
    cp.cmp = root->bn_cmp;
    void *owner = root->bn_owner ? root->bn_owner : static_cast<void *>(root->bn_obj.o_cache->oc_nx);
    btree_node_t *n = nullptr;
    int err = btree_node_create(owner, root->bn_obj.o_subtype, &cp, is_leaf(b) ? BTNODE_LEAF : 0, level(b), xid, &n);
    if (err)
        return err;
    n->bn_owner = root->bn_owner;
    n->bn_cmp = root->bn_cmp;
    // Locked at once because both release and node_delete give the node back with btree_node_put
    // in write mode.
    obj_lock(&n->bn_obj, W);
    info_add_node_count(root, 1);
    count_op(&btree_op_counters_t::splits);
    *out = n;
    return 0;
}

// Undoes node_create_like: it uses up the caller's lock and reference and takes the node off the
// count, so n must not be touched afterwards.
void node_delete(btree_node_t *root, btree_node_t *n, uint64_t xid)
{
    obj_delete(&n->bn_obj, xid);
    obj_invalidate(&n->bn_obj);
    btree_node_put(n, W);
    info_add_node_count(root, -1);
}

// The result has the sign of key compared with entry i: below 0 when key sorts before the entry, 0
// when they are equal. *res is meaningful only when 0 is returned.
int key_cmp_at(btree_node_t *n, int i, const void *key, uint32_t klen, int *res)
{
    const void *k;
    uint32_t kl;
    int err = btree_node_get_key(n, i, &k, &kl);
    if (!err)
        err = cmp_keys(n, key, klen, k, kl, res);
    return err;
}

// The pointer from btree_node_get_key refers to the node's own storage, so a key that must outlive
// a change to the node is copied out first. On failure the vector is empty and *err is set.
std::vector<uint8_t> copy_key(btree_node_t *n, int i, int *err)
{
    const void *k;
    uint32_t kl;
    *err = btree_node_get_key(n, i, &k, &kl);
    if (*err)
        return {};
    auto *p = static_cast<const uint8_t *>(k);
    return std::vector<uint8_t>(p, p + kl);
}

// Rewrites separator pi of p to match the child's first entry, which keeps searches in p correct
// after entries were put at the front of child. The child must have at least one entry.
int set_parent_key_to_first(btree_node_t *p, int pi, btree_node_t *child, uint64_t xid)
{
    const void *k;
    uint32_t kl;
    int err = btree_node_get_key(child, 0, &k, &kl);
    if (err)
        return err;
    std::vector<uint8_t> copy(static_cast<const uint8_t *>(k), static_cast<const uint8_t *>(k) + kl);
    return btree_node_key_update(p, pi, copy.data(), kl, xid);
}

// Adds child to p under its own first key. A child that is still empty gets the fallback, which in
// split_impl is the key about to be inserted and so will be its first entry.
int insert_separator(btree_node_t *p, btree_node_t *child, const void *fallback_key, uint32_t fallback_len,
                     uint64_t xid)
{
    uint64_t oid = obj_oid(&child->bn_obj);
    std::vector<uint8_t> k;
    if (nkeys(child)) {
        int err;
        k = copy_key(child, 0, &err);
        if (err)
            return err;
    } else {
        auto *f = static_cast<const uint8_t *>(fallback_key);
        k.assign(f, f + fallback_len);
    }
    return btree_node_insert(p, k.data(), uint32_t(k.size()), &oid, 8, xid, nullptr, nullptr);
}

// Looks for the child by identifier instead of by key, so it still finds the entry if the
// separator's key no longer matches the child's first key.
int remove_separator(btree_node_t *p, btree_node_t *child, uint64_t xid)
{
    uint64_t oid = obj_oid(&child->bn_obj);
    for (int i = int(nkeys(p)) - 1; i >= 0; i--) {
        uint64_t c;
        if (btree_node_child_id(p, i, &c) == 0 && c == oid)
            return btree_node_remove_entry(p, i, true, xid);
    }
    return ZE_ENOENT;
}

// Entries needed for `count` entries in total.
uint32_t toc_needed_abs(btree_node_t *n, uint32_t count)
{
    // Variable-size tables grow in steps of eight slots with a minimum of eight: 5 entries need 8
    // slots and 9 entries need 16.
    if (!is_fixed(n))
        return std::max(8u, (count + 7) & ~7u);
    // A fixed-size table without ghosts cannot grow, so its need is its present capacity, whatever
    // count is. hypothetical_free therefore tests count against the capacity itself.
    if (!ghosts(n))
        return toc_capacity(n);
    uint32_t init = initial_fixed_capacity(n);
    return init >= count ? init : (count + 7) & ~7u;
}

// Free bytes a node would have holding `count` entries after `freed` bytes
// of entries left it and `added` bytes came in; below 0 when they don't fit.
int64_t hypothetical_free(btree_node_t *n, uint32_t count, int64_t freed, int64_t added)
{
    const btree_node_phys_t *p = n->bn_phys;
    if (is_fixed(n) && !ghosts(n) && count > toc_capacity(n))
        return -1;
    // Bytes on the two free lists count as usable along with the contiguous free space, so the
    // result is the total a node could offer and not the largest single gap.
    int64_t f = int64_t(p->btn_free_space.len) + p->btn_key_free_list.len + p->btn_val_free_list.len + freed - added;
    // A table that grows takes its slots from the same free space. Going from 8 to 9 variable-size
    // entries raises the need from 8 to 16 slots, so eight slots' worth of bytes comes off the
    // result; a shrinking table gives bytes back.
    if (!is_fixed(n) || ghosts(n))
        f += int64_t(table_len(n)) - int64_t(toc_needed_abs(n, count)) * toc_esize(n);
    return f;
}

// Space an entry takes in the key and value areas, after rounding. Its table slot is left out
// because hypothetical_free charges the table separately.
uint32_t entry_bytes(btree_node_t *n, int i)
{
    uint16_t ko, kl, vo, vl;
    toc_read(n, i, &ko, &kl, &vo, &vl);
    return rnd(n, kl) + val_space(n, vl);
}

// Makes room in B for n entries at index x, in three stages: plan which entries move, create the
// nodes this needs, then apply the plan with an undo path. The new entries are not inserted here;
// res names the node that should take them, with its parent and index. A null res->target means B
// itself. B and P stay locked and owned by the caller, while a non-null target becomes the
// caller's to release.
int split_impl(btree_node_t *root, btree_node_t *P, int j, btree_node_t *B, int x, const void *key, uint32_t klen,
               int n, const uint32_t *klens, const uint32_t *vlens, uint32_t X, uint64_t snap_xid, uint64_t xid,
               split_result *res)
{
    int err = 0;
    bool leaf = is_leaf(B);
    bool seq = tree_flags(root) & BTREE_SEQUENTIAL_INSERT;
    int64_t S = 0;
    // S is the key and value space of all new entries together; their table slots are accounted
    // for through the counts given to hypothetical_free.
    for (int i = 0; i < n; i++)
        S += rnd(B, klens[i]) + val_space(B, vlens[i]);

    // A leaf entry with the new key is replaced: its space counts as free.
    int rep = -1;
    if (leaf && x < int(nkeys(B))) {
        int c;
        if ((err = key_cmp_at(B, x, key, klen, &c)) != 0)
            return err;
        if (c == 0)
            rep = x;
    }

    // The right sibling is the only one ever tried.
    btree_node_t *sib = nullptr;
    // The root has no parent and the last child has no right neighbour in P; in both cases the
    // plan starts with a new node as R.
    if (P && j + 1 < int(nkeys(P))) {
        if ((err = get_sibling_w(root, P, j + 1, B, snap_xid, xid, &sib)) != 0)
            return err;
    }

    // A blank node of B's kind stands in for a node not yet created.
    std::vector<uint8_t> blank_buf(B->bn_size);
    btree_node_t blank{};
    blank.bn_phys = reinterpret_cast<btree_node_phys_t *>(blank_buf.data());
    blank.bn_size = B->bn_size;
    blank.bn_fixed = root->bn_fixed;
    format_node(&blank, is_leaf(B) ? BTNODE_LEAF : 0, level(B));

    const int nk = int(nkeys(B));
    if (rep >= 0)
        X = 0; // the replaced entry's own space covers its growth
    int m = 0;           // entries planned to move to R (from B's end)
    int64_t mbytes = 0;  // their bytes
    bool newR = false;   // the new entries go to R
    bool third = false;  // a third node takes the new entries alone
    bool use_sib = sib != nullptr;
    const int64_t rep_bytes = rep >= 0 ? int64_t(entry_bytes(B, rep)) : 0;
    bool rep_moved = false;

    auto R = [&]() -> btree_node_t * { return use_sib ? sib : &blank; };
    // Entries B would keep under the plan. With 10 entries, 3 of them moving, one replaced and one
    // new entry staying, that is 10 - 3 - 1 + 1 = 7.
    auto b_count = [&](bool newB) { return uint32_t(nk - m - (rep >= 0 ? 1 : 0) + (newB ? n : 0)); };
    // Free bytes left in B under the current plan. A negative result means B would still overflow,
    // so more entries have to move or the new ones must go elsewhere.
    auto b_surplus = [&](bool newB) {
        return hypothetical_free(B, b_count(newB), mbytes + rep_bytes, (newB ? S : 0) + X);
    };
    auto r_count = [&](int mm, bool withNew) { return nkeys(R()) + uint32_t(mm) + (withNew ? n : 0); };
    auto r_free = [&](int mm, int64_t bytes, bool withNew) {
        return hypothetical_free(R(), r_count(mm, withNew), 0, bytes + (withNew ? S : 0));
    };
    // Clearing use_sib makes R() answer with the blank node, so figures worked out against the
    // sibling no longer hold. Where this is called, again is set too and planning starts over from
    // m = 0.
    auto give_up_sib = [&]() {
        btree_node_put(sib, W);
        sib = nullptr;
        use_sib = false;
    };

    if (!sib && seq && x == nk) {
        // Ascending appends fill nodes instead of halving them.
        if (leaf) {
            // Nothing moves: a full leaf of 10 entries with x = 10 keeps all ten, and the new key
            // starts an empty right node.
            newR = true;
        } else if (nk > 1) {
            // An index node hands its last child to the new right node, so that node does not
            // start out empty. With a single entry there is nothing to spare and m stays 0.
            m = 1;
            mbytes = entry_bytes(B, nk - 1);
        }
    } else {
        // Runs at most twice: once against the right sibling, if there is one, and once more with
        // a new node if the sibling turns out to be too small.
        for (bool again = true; again;) {
            again = false;
            m = 0;
            mbytes = 0;
            newR = false;
            third = false;
            rep_moved = false;
            int pos = nk;
            // Moves the boundary pos leftwards one entry at a time. Entries at or after pos are
            // planned for R, and the loop ends once B fits and the balance rule is met, or when no
            // further entry can move.
            for (;;) {
                // With the boundary exactly at x the new entry could end B or begin R, and R is
                // tried first. If R cannot take it, a sibling is given up and a new node is
                // planned; with a new node already planned, a third one is used when B cannot hold
                // the entry either.
                if (leaf && !newR && pos == x) {
                    if (r_free(m, mbytes, true) >= 0) {
                        newR = true;
                        if (use_sib || seq)
                            break;
                    } else if (use_sib) {
                        give_up_sib();
                        again = true;
                        break;
                    } else {
                        third = b_surplus(true) < 0;
                        break;
                    }
                }
                int64_t s = b_surplus(!newR);
                if (s >= 0) {
                    // A shift to a sibling moves no more than B needs. The balancing below applies
                    // to new nodes.
                    if (use_sib)
                        break;
                    if (!seq) {
                        // Without ghosts the entry count is what fills a fixed-size node, so
                        // halves are judged by count. With 10 entries and one new entry staying in
                        // B, the loop stops at m = 6, as B then holds 5 and R holds 6.
                        if (is_fixed(B) && !ghosts(B)) {
                            if (b_count(!newR) <= r_count(m, newR))
                                break;
                        } else if (r_free(m, mbytes, newR) <= s) {
                            break;
                        }
                    } else if (leaf || r_count(m, newR) > 1 || s >= r_free(m, mbytes, newR) / 4) {
                        break;
                    }
                }
                // The replaced entry is not counted because it leaves anyway. At least one other
                // entry stays in B, so when one or none is left the plan has to settle for a third
                // node or for what it has.
                int remaining = pos - (rep >= 0 && rep < pos ? 1 : 0);
                if (remaining <= 1) {
                    if (s < 0) {
                        if (use_sib) {
                            give_up_sib();
                            again = true;
                        } else if (leaf) {
                            third = !newR;
                        } else {
                            SPLIT_LOG_INFO("SKIPPING createnewnode: btree level %d index node %lld parent %lld "
                                           "createnewnode %d, insert %d %d splitting %d child keycount %d insertindex "
                                           "%d moveindex %d nextchild oid %lld keycount %d ikey %s\n",
                                           level(B), (long long)obj_oid(&B->bn_obj),
                                           P ? (long long)obj_oid(&P->bn_obj) : 0LL, 1, n, int(S), 1, nk, x, pos - 1,
                                           0LL, int(nkeys(R())), "-");
                        }
                    }
                    break;
                }
                int e = pos - 1;
                // The replaced entry is dropped rather than moved, so the boundary passes it
                // without adding to m or mbytes.
                if (e == rep) {
                    rep_moved = true;
                    pos--;
                    continue;
                }
                // Entries before the insertion point take the new ones along.
                bool carry = !newR && e == x - 1;
                int64_t eb = entry_bytes(B, e);
                // carry can only be true for an index node, since a leaf whose boundary is at x
                // has either set newR or left the loop by now. The new entries are then charged to
                // R in the same step as the entry before them.
                if (r_free(m + 1, mbytes + eb, newR || carry) >= 0) {
                    m++;
                    mbytes += eb;
                    newR = newR || carry;
                    pos--;
                    continue;
                }
                if (use_sib) {
                    give_up_sib();
                    again = true;
                    break;
                }
                if (s < 0 && leaf)
                    third = !newR;
                break;
            }
        }
    }
    if (third && m == 0 && !use_sib) {
        third = false; // an empty new right node takes the new entries alone
        newR = true;
    }
    // The new entry leaves B (for R or a third node): the entry it replaces
    // goes too, or the key would be in the tree twice.
    if (rep >= 0 && (newR || third))
        rep_moved = true;

    // Everything that can fail for want of space is created first, so a
    // failure leaves the tree untouched.
    bool root_split = (B == root) && (m > 0 || newR || third || rep_moved);
    bool needR = !use_sib && (m > 0 || newR);
    btree_node_t *A = nullptr, *Rn = nullptr, *T = nullptr;
    bool revert_logged = false;
    if (root_split && (err = node_create_like(root, B, xid, &A)) != 0)
        goto fail_create;
    if (needR && (err = node_create_like(root, B, xid, &Rn)) != 0)
        goto fail_create;
    if (third && (err = node_create_like(root, B, xid, &T)) != 0)
        goto fail_create;
    {
        btree_node_t *Rnode = use_sib ? sib : Rn;
        std::vector<uint8_t> rep_key, rep_val, sib_old_key;
        bool rep_removed = false, moved = false, r_sep = false, t_sep = false, t_moved = false;
        bool root_done = false;
        // Kept for the undo path, which has to format the root again as it was before it became an
        // index node.
        uint16_t old_root_flags = root->bn_phys->btn_flags, old_root_level = level(root);
        btree_node_t *PP = P;
        int jj = j;
        // Moving entries into the sibling lowers its separator in P. The old key is saved first so
        // that a failed split can put it back.
        if (use_sib) {
            sib_old_key = copy_key(P, j + 1, &err);
            if (err)
                goto revert;
        }
        if (root_split) {
            // The root keeps its identifier: its entries move to A and it
            // becomes an index node one level up.
            if ((err = bt_move_entries(root, A, int(nkeys(root)), xid)) != 0) {
                SPLIT_LOG_ERR("bt_move_entries %d failed: %d\n", int(nkeys(root)), err);
                goto revert;
            }
            format_node(root, BTNODE_ROOT, uint16_t(old_root_level + 1));
            root_done = true;
            if ((err = insert_separator(root, A, key, klen, xid)) != 0) {
                SPLIT_LOG_ERR("btree_node_insert failed: %d\n", err);
                goto revert;
            }
            // From here A plays the part of B with the root as its parent at index 0, so the
            // remaining steps are the same for root and non-root splits.
            PP = root;
            jj = 0;
            B = A;
        }
        if (rep_moved && rep >= 0) {
            const void *k, *v;
            uint32_t kl, vl;
            if ((err = btree_node_get_key(B, rep, &k, &kl)) == 0 && (err = btree_node_get_val(B, rep, &v, &vl)) == 0) {
                // Removing the entry changes B's storage, so key and value are copied out while
                // the pointers still hold. The undo path inserts from these copies.
                rep_key.assign(static_cast<const uint8_t *>(k), static_cast<const uint8_t *>(k) + kl);
                if (v)
                    rep_val.assign(static_cast<const uint8_t *>(v), static_cast<const uint8_t *>(v) + val_space(B, vl));
                rep_val.resize(vl == BTREE_GHOST_LEN ? 0 : vl);
                err = btree_node_remove_entry(B, rep, true, xid);
            }
            if (err)
                goto revert;
            rep_removed = true;
            // bt_insert puts the key in again afterwards, finds no existing entry and adds one to
            // the count, so the total comes out unchanged.
            info_add_key_count(root, -1);
        }
        // The moved flag is set straight after the move and before the separator update, so a
        // failure of that update also brings the entries back.
        if (m > 0) {
            if ((err = bt_move_entries(B, Rnode, m, xid)) != 0) {
                SPLIT_LOG_ERR("bt_move_entries %d failed: %d\n", m, err);
                goto revert;
            }
            moved = true;
            // The moved entries sort before the sibling's own, so its separator must come down to
            // the new first key. When m is 0 and just the new entry goes there, bt_insert lowers
            // the separator after inserting.
            if (use_sib) {
                if ((err = set_parent_key_to_first(PP, jj + 1, Rnode, xid)) != 0) {
                    SPLIT_LOG_ERR("btree_node_key_update failed: %d\n", err);
                    goto revert;
                }
            }
        }
        // Done after the move, because the separator is taken from Rn's first entry; if nothing
        // moved, Rn is empty and the new key is used instead.
        if (Rn) {
            if ((err = insert_separator(PP, Rn, key, klen, xid)) != 0) {
                SPLIT_LOG_ERR("btree_node_insert failed: %d\n", err);
                goto revert;
            }
            r_sep = true;
        }
        if (T) {
            if (!leaf && nkeys(B) > 1) {
                if ((err = bt_move_entries(B, T, 1, xid)) != 0) {
                    SPLIT_LOG_ERR("bt_move_entries %d failed: %d\n", 1, err);
                    goto revert;
                }
                t_moved = true;
            }
            // On a leaf split T is still empty at this point, so its separator is the new key,
            // which the caller then inserts as its first entry.
            if ((err = insert_separator(PP, T, key, klen, xid)) != 0) {
                SPLIT_LOG_ERR("btree_node_insert failed: %d\n", err);
                goto revert;
            }
            t_sep = true;
        }
        if (nkeys(B) == 0 && PP) {
            // B emptied (its entries moved on): its separator becomes the new key.
            for (int i = 0; i < int(nkeys(PP)); i++) {
                uint64_t c;
                if (btree_node_child_id(PP, i, &c) == 0 && c == obj_oid(&B->bn_obj)) {
                    btree_node_key_update(PP, i, key, klen, xid);
                    break;
                }
            }
        }
        // Counts as a shift only if no node was created; node_create_like has already counted each
        // new node as a split.
        if (use_sib && !A && !Rn && !T)
            count_op(&btree_op_counters_t::shifts);
        // Hand back the node the new entries go to with its parent.
        res->parent = PP;
        // Setting the local pointer to null passes the lock and reference to the caller, and the
        // releases below then skip that node.
        if (T) {
            res->target = T;
            T = nullptr;
        } else if (newR) {
            res->target = Rnode;
            if (use_sib)
                sib = nullptr;
            else
                Rn = nullptr;
        } else {
            // The new entries stay on the left. After a root split that is A, which the caller
            // does not know yet; otherwise null stands for the node the caller already holds.
            res->target = root_split ? A : nullptr;
            if (root_split)
                A = nullptr;
        }
        // New separators may have shifted positions in PP, so the target's index is found by its
        // identifier; -1 means it was not found.
        if (res->target) {
            uint64_t oid = obj_oid(&res->target->bn_obj);
            res->pindex = -1;
            for (int i = 0; i < int(nkeys(PP)); i++) {
                uint64_t c;
                if (btree_node_child_id(PP, i, &c) == 0 && c == oid) {
                    res->pindex = i;
                    break;
                }
            }
        } else {
            res->pindex = jj;
        }
        release(root, A);
        release(root, Rn);
        release(root, T);
        release(root, sib);
        return 0;

    // Undoes the finished steps in reverse order, each guarded by the flag set when it succeeded.
    // A failing undo step is logged and the others still run, and the caller gets the original
    // error.
    revert:
        SPLIT_LOG_ERR("reverting on error: %d\n", err);
        revert_logged = true;
        {
            int e2;
            if (t_sep && (e2 = remove_separator(PP, T, xid)) != 0)
                SPLIT_LOG_ERR("btree_node_insert() failed (%d) while trying to revert changes due to error: %d\n", e2, err);
            if (t_moved && (e2 = bt_move_entries(B, T, -1, xid)) != 0)
                SPLIT_LOG_ERR("bt_move_entries() failed (%d) while trying to revert changes due to error: %d\n", e2, err);
            if (r_sep && (e2 = remove_separator(PP, Rn, xid)) != 0)
                SPLIT_LOG_ERR("btree_node_insert() failed (%d) while trying to revert changes due to error: %d\n", e2, err);
            // A negative count moves entries back from the right node to the left one.
            if (moved && (e2 = bt_move_entries(B, Rnode, -int(m), xid)) != 0)
                SPLIT_LOG_ERR("bt_move_entries() failed (%d) while trying to revert changes due to error: %d\n", e2, err);
            if (moved && use_sib &&
                (e2 = btree_node_key_update(PP, jj + 1, sib_old_key.data(), uint32_t(sib_old_key.size()), xid)) != 0)
                SPLIT_LOG_ERR("btree_node_key_update() failed (%d) while trying to revert changes due to error: %d\n", e2,
                              err);
            // rep is an index into B as it was before the split, so the moved entries have to be
            // back in B first. It also has to come before the root is restored, as B may be A,
            // whose entries return to the root next.
            if (rep_removed) {
                if ((e2 = btree_node_insert_internal(B, rep, rep_key.data(), uint32_t(rep_key.size()),
                                                     rep_val.empty() ? nullptr : rep_val.data(),
                                                     uint32_t(rep_val.size()), xid)) != 0)
                    SPLIT_LOG_ERR("btree_node_insert() failed (%d) while trying to revert changes due to error: %d\n", e2,
                                  err);
                else
                    info_add_key_count(root, 1);
            }
            if (root_done) {
                format_node(root, old_root_flags & (BTNODE_ROOT | BTNODE_LEAF), old_root_level);
                if ((e2 = bt_move_entries(root, A, -int(nkeys(A)), xid)) != 0)
                    SPLIT_LOG_ERR("bt_move_entries() failed (%d) while trying to revert changes due to error: %d\n", e2,
                                  err);
            }
        }
    }
fail_create:
    // Every failure is reported once, whether or not nodes were made first.
    if (err && !revert_logged)
        SPLIT_LOG_ERR("reverting on error: %d\n", err);
    // A node that is empty again is deleted. One that still holds entries, because an undo step
    // failed, is only released, so those entries are not destroyed with it.
    for (btree_node_t *c : {T, Rn, A}) {
        if (!c)
            continue;
        if (nkeys(c) == 0)
            node_delete(root, c, xid);
        else
            release(root, c);
    }
    release(root, sib);
    return err;
}

} // namespace btree_detail

// Runs split_impl and passes on only the target. A null *target on success means the new entries
// belong in node itself; otherwise the caller receives a locked node to release. Callers that also
// need the parent and index use split_impl directly.
int bt_shift_or_split(btree_node_t *root, btree_node_t *parent, int pindex, btree_node_t *node, int ins_index,
                      const void *key, uint32_t klen, int count, const uint32_t *klens, const uint32_t *vlens,
                      uint32_t extra, uint64_t snap_xid, uint64_t xid, btree_node_t **target)
{
    split_result r;
    int err = split_impl(root, parent, pindex, node, ins_index, key, klen, count, klens, vlens, extra, snap_xid,
                         xid, &r);
    if (!err && target)
        *target = r.target;
    else if (!err)
        release(root, r.target);
    return err;
}

namespace btree_detail {

// These marks only rise here; deleting or shortening entries does not lower them through this
// function. *changed is set but not cleared, so the caller has to start it at false.
void raise_longest(btree_node_t *root, uint32_t klen, uint32_t vlen, bool *changed)
{
    btree_info_t *info = root->bn_info;
    if (vlen == BTREE_GHOST_LEN)
        vlen = 0;
    if (klen > info->bt_longest_key) {
        info->bt_longest_key = klen;
        *changed = true;
    }
    if (vlen > info->bt_longest_val) {
        info->bt_longest_val = vlen;
        *changed = true;
    }
}

// Logs each size as given and, in brackets, as rounded for storage, since the rounded sum is what
// counts against the maximum.
void log_size_error(btree_node_t *root, uint32_t klen, uint32_t vlen, int err)
{
    uint32_t rk = rnd(root, klen), rv = val_space(root, vlen);
    log_err("bt_insert", __LINE__, "request to insert entry %d (%d) %d (%d) = (%d), max size is %d key %d, error %d\n", klen, rk, vlen, rv,
               rk + rv, max_entry_size(root->bn_fixed, 0),
               root->bn_fixed.bt_key_size ? root->bn_fixed.bt_key_size : max_var_key(root->bn_size), err);
}

// Without a comparison function keys can be ordered only if the tree is flagged as holding 64-bit
// integers.
bool have_cmp(btree_node_t *root) { return root->bn_cmp || (tree_flags(root) & BTREE_UINT64_KEYS); }

// Locks the root for the whole operation and readies it for change before anything below is
// touched. The extra reference is the one finish_root drops with the lock; on failure the lock is
// already undone and finish_root must not be called.
int prepare_root(btree_node_t *root, uint64_t xid)
{
    obj_lock(&root->bn_obj, W);
    int err = 0;
    if (root->bn_obj.o_cache)
        err = obj_modify(&root->bn_obj, is_physical(root) ? uint32_t(OBJ_MODIFY_RELOCATE) : 0u, xid);
    if (err) {
        obj_unlock(&root->bn_obj, W);
        return err;
    }
    obj_retain(&root->bn_obj);
    return 0;
}

void finish_root(btree_node_t *root) { btree_node_put(root, W); }

} // namespace btree_detail

// Inserts key, or replaces its entry if it is already there. The descent holds a node and its
// parent, and splits a node early if it could not absorb a split of the child below. At the leaf
// the entry is tried in place first, and split_impl runs only when that reports no space.
int bt_insert(btree_node_t *root, uint64_t snap_xid, const void *key, uint32_t klen, const void *val, uint32_t vlen,
              uint64_t xid)
{
    if (!root || !root->bn_info)
        return ZE_EINVAL;
    if (!val && vlen != BTREE_GHOST_LEN)
        vlen = 0;
    int err = btree_key_val_fits(root, klen, vlen);
    if (err) {
        log_size_error(root, klen, vlen, err);
        return err;
    }
    if (!have_cmp(root))
        return ZE_EINVAL;
    if ((err = prepare_root(root, xid)) != 0)
        return err;
    // The longest key in the tree, the new one included, is the size assumed for separators that
    // may have to go into index nodes.
    uint32_t K = std::max(longest_key(root), klen);
    uint32_t vneed = vlen == BTREE_GHOST_LEN ? 0 : vlen;

    btree_node_t *P = nullptr, *D = root;
    int pidx = -1;
    // After 64 restarts the descent no longer splits index nodes ahead, which bounds the loop. The
    // leaf is then reached with whatever room its parent has.
    int restarts = 0;
    bool existed = false;
    int leaf_index = -1;
    btree_node_t *leaf = nullptr;
    btree_node_t *lparent = nullptr;
    int lpidx = -1;

restart:
    // Everything but the root has been released before coming back here, so the walk can simply
    // begin again from the top.
    P = nullptr;
    D = root;
    pidx = -1;
    while (!is_leaf(D)) {
        int i;
        bool f;
        if ((err = btree_node_search_index(D, key, klen, &i, &f)) != 0)
            goto out;
        if (nkeys(D) == 0) {
            err = nx_corruption_detected();
            goto out;
        }
        bool force = false;
        // The key may lie below every separator in D. With separators 20 and 40 and key 10, the
        // first one is lowered to 10 so that later searches for 10 are covered. If the longer key
        // does not fit, D itself must be split first.
        if (i == 0 && !f) {
            int c;
            if ((err = key_cmp_at(D, 0, key, klen, &c)) != 0)
                goto out;
            if (c < 0) {
                err = btree_node_key_update(D, 0, key, klen, xid);
                if (err == ZE_ENOSPC) {
                    force = true;
                    err = 0;
                } else if (err) {
                    goto out;
                }
            }
        }
        btree_node_t *C = nullptr;
        if ((err = get_child_w(root, D, i, snap_xid, xid, &C)) != 0)
            goto out;
        int ci;
        bool cf;
        if (is_leaf(C)) {
            if ((err = btree_node_search(C, key, klen, &ci, &cf)) != 0) {
                release(root, C);
                goto out;
            }
            // This saves splitting C. With leaves starting at 10 and 50, the first full up to 45,
            // key 47 becomes the first entry of the second leaf, and that leaf's separator later
            // drops from 50 to 47.
            if (!cf && ci == int(nkeys(C)) && i + 1 < int(nkeys(D)) &&
                !btree_node_has_room(C, 1, &klen, &vneed, 0, 0, nullptr)) {
                // Past the end of a full leaf: the key opens the next one.
                release(root, C);
                i++;
                if ((err = get_child_w(root, D, i, snap_xid, xid, &C)) != 0)
                    goto out;
                if ((err = btree_node_search(C, key, klen, &ci, &cf)) != 0) {
                    release(root, C);
                    goto out;
                }
            }
        } else {
            if ((err = btree_node_search_index(C, key, klen, &ci, &cf)) != 0) {
                release(root, C);
                goto out;
            }
        }

        // Could D absorb a split of C?
        bool split = force;
        // Works out the most D might have to take if C were split: up to two separators of 8-byte
        // child identifiers, or one plus the growth of an existing separator when the key becomes
        // C's new minimum.
        if (!split && restarts < 64) {
            uint32_t sk[2], sv[2] = {8, 8};
            int cnt;
            uint32_t extra = 0;
            bool newmin = is_leaf(C) && !cf && ci == 0;
            if (!is_leaf(C)) {
                sk[0] = sk[1] = std::max(btree_node_longest_key(C), klen);
                cnt = 2;
            } else if (newmin) {
                // The new key replaces C's separator; a split adds one more.
                sk[0] = nkeys(C) ? btree_node_longest_key(C) : klen;
                cnt = 1;
                uint16_t ko, kl, vo, vl;
                toc_read(D, i, &ko, &kl, &vo, &vl);
                // Only growth counts. If the old separator takes 16 bytes and the new key 24,
                // extra is 8; a shorter key gives 0.
                int64_t g = int64_t(rnd(D, klen)) - rnd(D, kl);
                extra = g > 0 ? uint32_t(g) : 0;
            } else {
                // A leaf split may add a right node opened by one of C's keys and a third node
                // opened by the new key, hence one size of each.
                sk[0] = btree_node_longest_key(C);
                sk[1] = klen;
                cnt = 2;
            }
            if (!btree_node_has_room(D, cnt, sk, sv, extra, 0, nullptr)) {
                // D lacks room for the worst case, but that matters only if C will really split. A
                // leaf with space for the entry will not, so D is left alone unless the key is a
                // new minimum whose longer separator does not fit.
                if (is_leaf(C)) {
                    bool croom;
                    if (cf) {
                        uint16_t ko, kl, vo, vl;
                        toc_read(C, ci, &ko, &kl, &vo, &vl);
                        int64_t g = int64_t(rnd(C, klen)) - rnd(C, kl) + int64_t(val_space(C, vlen)) - val_space(C, vl);
                        croom = btree_node_has_room(C, 0, nullptr, nullptr, g > 0 ? uint32_t(g) : 0, 0, nullptr);
                    } else {
                        croom = btree_node_has_room(C, 1, &klen, &vneed, 0, 0, nullptr);
                    }
                    if (!croom) {
                        split = true;
                    } else if (newmin) {
                        split = !btree_node_has_room(D, 0, nullptr, nullptr, extra, 0, nullptr);
                    }
                } else {
                    // An index child that can take two separators of the longest size will not
                    // split either, so D does not need the room.
                    uint32_t kk[2] = {K, K};
                    split = !btree_node_has_room(C, 2, kk, sv, 0, 0, nullptr);
                }
            }
        }
        // C is released first because the split may move it under another node. The two assumed
        // separators follow child i, hence index i + 1.
        if (split && restarts < 64) {
            release(root, C);
            uint32_t kk[2] = {K, K}, vv[2] = {8, 8};
            btree_node_t *tgt = nullptr;
            err = bt_shift_or_split(root, P, pidx, D, i + 1, key, klen, 2, kk, vv, 0, snap_xid, xid, &tgt);
            if (err) {
                BT_LOG_ERR("bt_shift_or_split failed with error: %d\n", err);
                goto out;
            }
            // D's parent and position may have changed, so nothing from this pass is reused: all
            // locks below the root are dropped and the descent restarts.
            release(root, tgt);
            release(root, D);
            release(root, P);
            restarts++;
            goto restart;
        }
        // The grandparent is let go only once the child is locked, so D and its child stay held
        // together and D can still take separators.
        release(root, P);
        P = D;
        pidx = i;
        D = C;
    }

    // The leaf.
    leaf = D;
    // The leaf is now held through leaf alone; leaving it in D as well would release it twice at
    // out.
    D = nullptr;
    lparent = P;
    lpidx = pidx;
    {
        int idx;
        bool f;
        if ((err = btree_node_search(leaf, key, klen, &idx, &f)) != 0)
            goto out;
        existed = f;
        uint16_t ko = 0, okl = 0, vo = 0, ovl = 0;
        if (f) {
            toc_read(leaf, idx, &ko, &okl, &vo, &ovl);
            err = entry_update(leaf, idx, true, key, klen, true, val, vlen, xid);
        } else {
            err = btree_node_insert_internal(leaf, idx, key, klen, val, vlen, xid);
        }
        leaf_index = idx;
        if (err == ZE_ENOSPC) {
            // For a replaced entry only the growth is passed on. If the value's space goes from 32
            // to 48 bytes under the same key, extra is 16.
            uint32_t extra = 0;
            if (f) {
                int64_t g = int64_t(rnd(leaf, klen)) - rnd(leaf, okl) + int64_t(val_space(leaf, vlen)) -
                            val_space(leaf, ovl);
                extra = g > 0 ? uint32_t(g) : 0;
            }
            split_result sr;
            err = split_impl(root, P, pidx, leaf, idx, key, klen, 1, &klen, &vlen, extra, snap_xid, xid, &sr);
            if (err) {
                BT_LOG_ERR("bt_shift_or_split failed with error: %d\n", err);
                goto out;
            }
            // A null target means the space was made in the leaf itself. Otherwise the old leaf is
            // released and the target takes its place, so the cleanup at out covers it.
            btree_node_t *dst = sr.target ? sr.target : leaf;
            if (sr.target) {
                release(root, leaf);
                leaf = sr.target;
            }
            lparent = sr.parent;
            lpidx = sr.pindex;
            // The split can report a different parent, as when the leaf was the root and now sits
            // below it. The old parent is then dropped here.
            if (lparent != P && P) {
                release(root, P);
                P = nullptr;
            }
            bool ex = false;
            // idx belongs to the layout before the split, so the insertion reports the entry's new
            // place through leaf_index, and the separator check below relies on it.
            err = btree_node_insert(dst, key, klen, val, vlen, xid, &leaf_index, &ex);
            if (err) {
                BT_LOG_ERR("bt_shift_or_split failed with error: %d\n", err);
                goto out;
            }
            existed = ex;
        } else if (err) {
            goto out;
        }
    }
    // A new first key of a leaf becomes its separator.
    if (!existed && leaf_index == 0 && lparent && lpidx >= 0 && lpidx < int(nkeys(lparent))) {
        int c;
        if (key_cmp_at(lparent, lpidx, key, klen, &c) == 0 && c != 0) {
            int e2 = btree_node_key_update(lparent, lpidx, key, klen, xid);
            if (e2)
                BT_LOG_ERR("btree_node_key_update failed: %d\n", e2);
        }
    }
    {
        // The root is marked dirty when a longest size rose or a key was added; replacing an entry
        // with one of no greater size leaves these figures as they were.
        bool changed = false;
        raise_longest(root, klen, vlen, &changed);
        if (!existed) {
            info_add_key_count(root, 1);
            changed = true;
        }
        if (changed)
            btree_node_dirty(root, xid);
    }
// Success and failure both end here. Pointers may be null or equal the root, which release
// ignores, and lparent is compared with P so that a shared parent is released once. The root goes
// last.
out:
    release(root, leaf);
    release(root, D);
    if (lparent && lparent != P)
        release(root, lparent);
    release(root, P);
    finish_root(root);
    return err;
}

// Descends for change without splitting; *leaf is held write-locked.
int btree_detail::writer_descend(btree_node_t *root, const void *key, uint32_t klen, uint64_t snap_xid, uint64_t xid,
                          btree_node_t **leaf)
{
    // The caller must already hold the root through prepare_root. On failure no node below the
    // root remains locked.
    btree_node_t *D = root;
    while (!is_leaf(D)) {
        int i;
        bool f;
        int err = btree_node_search_index(D, key, klen, &i, &f);
        if (!err && nkeys(D) == 0)
            err = ZE_ENOENT;
        btree_node_t *C = nullptr;
        if (!err)
            err = get_child_w(root, D, i, snap_xid, xid, &C);
        // The parent is let go as soon as the child is locked, so callers may change entries in
        // the leaf but have no parent at hand for separators or a split.
        release(root, D);
        if (err)
            return err;
        D = C;
    }
    *leaf = D;
    return 0;
}

namespace {

// Descends for writing to the leaf holding key and runs change(leaf, index)
// on its entry; ZE_ENOENT where the key is absent.
template <typename Change>
int change_existing(btree_node_t *root, uint64_t snap_xid, const void *key, uint32_t klen, uint64_t xid,
                    Change &&change)
{
    // The change runs with both root and leaf write-locked, and its return value becomes the
    // result of the whole call.
    int err = prepare_root(root, xid);
    if (err)
        return err;
    btree_node_t *leaf = nullptr;
    err = writer_descend(root, key, klen, snap_xid, xid, &leaf);
    if (!err) {
        int idx;
        bool f;
        err = btree_node_search(leaf, key, klen, &idx, &f);
        if (!err && !f)
            err = ZE_ENOENT;
        if (!err)
            err = change(leaf, idx);
        // If the tree is a single leaf, this does nothing and finish_root drops the lock.
        release(root, leaf);
    }
    finish_root(root);
    return err;
}

} // namespace

// Replaces the value of a key that must already exist; an absent key gives ZE_ENOENT. There is no
// split here, so if a larger value does not fit, the error from entry_update goes back to the
// caller.
int btree_update(btree_node_t *root, uint64_t snap_xid, const void *key, uint32_t klen, const void *val, uint32_t vlen,
                 uint64_t xid)
{
    if (!root || !root->bn_info || !have_cmp(root))
        return ZE_EINVAL;
    if (!val && vlen != BTREE_GHOST_LEN)
        vlen = 0;
    const btree_info_fixed_t &fx = root->bn_fixed;
    // Fixed sizes must match exactly, except that a tree with ghosts also accepts an empty value
    // or a ghost in place of a full one.
    if ((fx.bt_key_size && klen != fx.bt_key_size) ||
        (fx.bt_val_size && vlen != fx.bt_val_size && !(ghosts(root) && (vlen == 0 || vlen == BTREE_GHOST_LEN))))
        return ZE_EINVAL;
    return change_existing(root, snap_xid, key, klen, xid, [&](btree_node_t *leaf, int idx) {
        int c;
        int err = key_cmp_at(leaf, idx, key, klen, &c);
        // The search has just reported this entry as a match, so a comparison that now differs
        // means the node or its ordering is inconsistent, and the entry is not touched.
        if (!err && c != 0) {
            const void *ek;
            uint32_t ekl = 0;
            btree_node_get_key(leaf, idx, &ek, &ekl);
            // Named by hand: inside the lambda __func__ is not the entry point.
            log_err("btree_update", __LINE__,
                    "you can't change a key here!  (ekey %p eklen %d; key %p klen %d; n %p bt %p)\n", ek, int(ekl),
                    key, int(klen), static_cast<void *>(leaf), static_cast<void *>(root));
            err = nx_corruption_detected();
        }
        if (!err)
            err = entry_update(leaf, idx, true, key, klen, true, val, vlen, xid);
        if (!err) {
            bool changed = false;
            raise_longest(root, klen, vlen, &changed);
            if (changed)
                btree_node_dirty(root, xid);
        }
        return err;
    });
}

// Lets cb edit a stored value in place. The entry keeps its size, so no space is needed and the
// tree's longest sizes do not change.
int btree_update_with_callback(btree_node_t *root, uint64_t snap_xid, const void *key, uint32_t klen, const void *val,
                               uint32_t vlen, uint64_t xid, btree_merge_cb_t cb, void *ctx)
{
    if (!root || !root->bn_info || !have_cmp(root) || !cb)
        return ZE_EINVAL;
    const btree_info_fixed_t &fx = root->bn_fixed;
    if ((fx.bt_key_size && klen != fx.bt_key_size) || (fx.bt_val_size && vlen != fx.bt_val_size))
        return ZE_EINVAL;
    return change_existing(root, snap_xid, key, klen, xid, [&](btree_node_t *leaf, int idx) {
        const void *sk, *sv;
        uint32_t skl, svl;
        int err = btree_node_get_key(leaf, idx, &sk, &skl);
        if (!err)
            err = btree_node_get_val(leaf, idx, &sv, &svl);
        if (!err) {
            // The stored key must have the same length, and the stored value must be real and at
            // least vlen bytes long. Ghosts are refused because they have no bytes to edit.
            if (skl != klen || !sv || svl == BTREE_GHOST_LEN || svl < vlen)
                err = ZE_EINVAL;
            else
                err = cb(ctx, const_cast<void *>(sk), key, klen, const_cast<void *>(sv), val, svl);
        }
        // The leaf is marked dirty only after cb returns 0, so a callback that returns an error
        // should not have changed the stored bytes.
        if (!err)
            btree_node_dirty(leaf, xid);
        return err;
    });
}
