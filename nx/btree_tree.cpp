// Whole B-trees: create, open, attach, copy, delete, the checkpoint walk,
// counts and moving a physical tree out of a blocked-out range.
#include <vector>

#include "nx/btree_internal.h"
#include "nx/core_atomic.h"
#include "nx/nx.h"
#include "nx/reaper.h"
#include "nx/tx_standin.h"

using namespace btree_detail;

namespace {

// Nodes carry a bn_owner only when a volume owns the tree; for other trees the container behind
// the object cache stands in. New nodes and checkpoint writes get their owner through this.
void *tree_owner(btree_node_t *root)
{
    return root->bn_owner ? root->bn_owner : static_cast<void *>(root->bn_obj.o_cache->oc_nx);
}

// Depth-first walks keep their path on the heap: the depth comes from the image.
struct frame {
    // The node stays held while its frame is on the stack, so taking a frame off goes together
    // with putting the node, except for the node the caller passed in.
    btree_node_t *node;
    // Index of the next child to descend into; once it reaches nkeys the subtree is finished.
    int next;
    btree_node_t *copy; // btree_node_copy only
};

// Depth first over every node below root, each held (got with get_flags,
// put with put_lock) while its subtree is walked; visit(child) runs as each
// is read. Stops at the first error.
template <typename Visit>
int walk_below(btree_node_t *root, uint32_t get_flags, int put_lock, Visit &&visit)
{
    // The root enters the stack without a reference or lock taken here. That is why both put sites
    // below skip it, and why the caller must keep it held for the whole walk.
    std::vector<frame> st{{root, 0, nullptr}};
    int err = 0;
    while (!err && !st.empty()) {
        frame &f = st.back();
        if (is_leaf(f.node) || f.next >= int(nkeys(f.node))) {
            if (f.node != root)
                btree_node_put(f.node, put_lock);
            st.pop_back();
            continue;
        }
        uint64_t cid;
        btree_node_t *c = nullptr;
        // The index moves on before the child is read, so the frame resumes at the following
        // child. f must not be used after the push_back below, which can move the vector's
        // storage.
        int i = f.next++;
        err = btree_node_child_id(f.node, i, &cid);
        if (!err)
            err = btree_node_get(root, cid, 0, get_flags, uint16_t(level(f.node) - 1), 0, &c);
        if (!err) {
            // The child is pushed even when visit fails, so the clean-up loop after the walk puts
            // it like the others.
            err = visit(c);
            st.push_back({c, 0, nullptr});
        }
    }
    // Finds work only after an error: a walk that ran to its end has emptied the stack.
    for (frame &f : st)
        if (f.node != root)
            btree_node_put(f.node, put_lock);
    return err;
}

} // namespace

// Makes an empty tree of one node. The parameter checks come before any allocation, and on failure
// *out is left alone.
int btree_create(void *owner, uint32_t flags, uint32_t subtype, uint32_t node_size, uint32_t key_size,
                 uint32_t val_size, btree_key_cmp_t cmp, uint64_t xid, btree_node_t **out)
{
    if (!owner || !out)
        return ZE_EINVAL;
    obj_cache_t *oc = owner_cache(owner);
    // Without a cache or a container bs stays 0, and the node size test below then refuses every
    // size.
    uint32_t bs = oc && oc->oc_nx ? nx_block_size(oc->oc_nx) : 0;
    // Roots are read at the block size, so no other size could be opened again.
    if (node_size <= 96 || node_size != bs || node_size > 0x10000)
        return ZE_EINVAL;
    // Integer keys are 64 bits wide, so any other fixed key size contradicts the flag.
    if ((flags & BTREE_UINT64_KEYS) && key_size != 8)
        return ZE_EINVAL;
    if (key_size > max_var_key(node_size))
        return ZE_EINVAL;
    btree_info_fixed_t f{flags, node_size, key_size, val_size};
    // A key and a value of the stated sizes must fit together in the largest entry that a node of
    // this size admits.
    if (max_entry_size(f, 0) < key_size + val_size)
        return ZE_EINVAL;
    // A non-persistent tree has to be ephemeral as well. The next test makes ephemeral and
    // physical exclude each other, while leaving both clear is accepted.
    if ((flags & BTREE_NONPERSISTENT) && !(flags & BTREE_EPHEMERAL))
        return ZE_EINVAL;
    if ((flags & BTREE_EPHEMERAL) && (flags & BTREE_PHYSICAL))
        return ZE_EINVAL;
    btree_create_params_t cp{};
    cp.fixed = f;
    cp.cmp = cmp;
    btree_node_t *root = nullptr;
    // An empty tree's single node is root and leaf at once, hence both flags and level 0.
    int err = btree_node_create(owner, subtype, &cp, BTNODE_ROOT | BTNODE_LEAF, 0, xid, &root);
    if (err)
        return err;
    // The root counts as a node of its own tree. The addition is atomic because the counter lives
    // in the root's shared footer.
    atomic_add_64(&root->bn_info->bt_node_count, 1);
    *out = root;
    return 0;
}

// Opens an existing root by identifier. The caller supplies flags, subtype and comparison
// function, and the node size comes from the container.
int btree_get(void *owner, uint64_t oid, uint64_t snap_xid, uint32_t flags, uint32_t get_flags, uint32_t subtype,
              btree_key_cmp_t cmp, uint64_t xid, btree_node_t **out)
{
    if (!owner || !out)
        return ZE_EINVAL;
    obj_cache_t *oc = owner_cache(owner);
    if (!oc || !oc->oc_nx)
        return ZE_EINVAL;
    uint32_t bs = nx_block_size(oc->oc_nx);
    btree_load_params_t lp{};
    // The key and value sizes are passed as 0 because the caller of an open does not state them.
    lp.fixed = {flags, bs, 0, 0};
    lp.cmp = cmp;
    // The height of the tree is not known before its root has been read, so no particular level is
    // asked for.
    lp.level = BTREE_ANY_LEVEL;
    btree_node_t *root = nullptr;
    int err = btree_node_get_by_oid(owner, oid, BTREE_OBJ_TYPE_ROOT | storage_type_bits(flags), subtype, bs, &lp,
                                    snap_xid, get_flags, xid, &root);
    if (err)
        return err;
    root->bn_cmp = cmp;
    // owner is read as an obj_t here, so it must point at something that begins with one. Just a
    // volume is remembered; for other owners bn_owner is null and tree_owner falls back to the
    // container.
    bool fs = obj_type(static_cast<obj_t *>(owner)) == OBJ_TYPE_FS;
    root->bn_owner = fs ? owner : nullptr;
    *out = root;
    return 0;
}

// Gives the root, and then the nodes below it, the comparison function and owner that the disk
// image cannot hold. An error part way leaves the nodes already visited with the new values.
int btree_attach(void *owner, btree_node_t *root, btree_key_cmp_t cmp)
{
    if (!root)
        return ZE_EINVAL;
    root->bn_cmp = cmp;
    root->bn_owner = owner && obj_type(static_cast<obj_t *>(owner)) == OBJ_TYPE_FS ? owner : nullptr;
    if (is_leaf(root))
        return 0;
    // Children are got and put with no lock flags, so the caller has to keep other users of the
    // tree away meanwhile.
    return walk_below(root, 0, 0, [&](btree_node_t *c) {
        c->bn_cmp = cmp;
        c->bn_owner = root->bn_owner;
        c->bn_fixed = root->bn_fixed;
        return 0;
    });
}

namespace {

// Makes the counterpart of one source node and returns it referenced and write-locked. A leaf
// arrives filled; an interior node arrives empty, because its child identifiers will differ and
// btree_node_copy inserts them later.
int copy_one(btree_node_t *root, btree_node_t *src, uint32_t new_storage, uint64_t xid, btree_node_t **out)
{
    btree_create_params_t cp{};
    cp.fixed = root->bn_fixed;
    // Just the storage bits change; the other tree flags carry over from the source root.
    cp.fixed.bt_flags = (cp.fixed.bt_flags & ~uint32_t(BTREE_STORAGE_MASK)) | (new_storage & BTREE_STORAGE_MASK);
    cp.cmp = root->bn_cmp;
    uint16_t flags = src->bn_phys->btn_flags & (BTNODE_ROOT | BTNODE_LEAF);
    btree_node_t *n = nullptr;
    int err = btree_node_create(tree_owner(root), root->bn_obj.o_subtype, &cp, flags, level(src), xid, &n);
    if (err)
        return err;
    n->bn_owner = root->bn_owner;
    // This lock outlives the function: btree_node_copy gives it back when it puts the node or
    // unlocks the top.
    obj_lock(&n->bn_obj, W);
    if (is_leaf(src)) {
        // Copying starts after the object header, so the new node keeps the identifier and
        // transaction it was created with.
        std::memcpy(reinterpret_cast<uint8_t *>(n->bn_phys) + sizeof(obj_phys_t),
                    reinterpret_cast<uint8_t *>(src->bn_phys) + sizeof(obj_phys_t), n->bn_size - sizeof(obj_phys_t));
        if (n->bn_info) {
            // The body came with the source's footer: give it the new storage.
            n->bn_info->bt_fixed.bt_flags = cp.fixed.bt_flags;
            n->bn_fixed = n->bn_info->bt_fixed;
        }
        btree_node_dirty(n, xid);
    }
    *out = n;
    return 0;
}

} // namespace

// Copies the subtree under node bottom up: a child's copy is linked into its parent's copy once
// its own subtree is complete. The caller holds node, and receives the top copy referenced but
// unlocked.
int btree_node_copy(btree_node_t *root, btree_node_t *node, uint32_t new_storage, uint64_t xid, btree_node_t **out)
{
    btree_node_t *top = nullptr;
    int err = copy_one(root, node, new_storage, xid, &top);
    if (err)
        return err;
    std::vector<frame> st{{node, 0, top}};
    while (!err && !st.empty()) {
        frame &f = st.back();
        if (is_leaf(f.node) || f.next >= int(nkeys(f.node))) {
            btree_node_t *done = f.copy;
            btree_node_t *srcn = f.node;
            st.pop_back();
            if (!st.empty()) {
                frame &pf = st.back();
                std::vector<uint8_t> k;
                // The separator key is the first key of the copy; if the copy has no keys, the
                // source's first key is used instead.
                if (nkeys(done)) {
                    k = copy_key(done, 0, &err);
                } else if (nkeys(srcn)) {
                    k = copy_key(srcn, 0, &err);
                }
                uint64_t oid = obj_oid(&done->bn_obj);
                // Appending at index nkeys keeps the order, since children are taken from left to
                // right: the third child lands at index 2. The value is the 8-byte identifier of
                // the copy.
                if (!err)
                    err = btree_node_insert_internal(pf.copy, int(nkeys(pf.copy)), k.data(), uint32_t(k.size()), &oid, 8,
                                                     xid);
                if (err)
                    BT_LOG_ERR("btree_node_insert_internal failed: %d\n", err);
                // Both nodes are put even if the insert failed. Their frame is already popped, so
                // the clean-up below would not find them.
                btree_node_put(done, W);
                if (srcn != node)
                    btree_node_put(srcn, OBJ_LOCK_READ);
            } else {
                st.push_back({srcn, 0, done}); // keep the top for the caller
                break;
            }
            continue;
        }
        uint64_t cid;
        btree_node_t *c = nullptr, *cc = nullptr;
        int i = f.next++;
        err = btree_node_child_id(f.node, i, &cid);
        if (!err)
            err = btree_node_get(root, cid, 0, BTREE_GET_LOCK, uint16_t(level(f.node) - 1), 0, &c);
        if (!err) {
            err = copy_one(root, c, new_storage, xid, &cc);
            // The source child is not on the stack yet, so it has to be put here when its copy
            // could not be made.
            if (err)
                btree_node_put(c, OBJ_LOCK_READ);
        }
        if (!err)
            st.push_back({c, 0, cc});
    }
    if (err) {
        // Give back what was made; the source is untouched.
        while (!st.empty()) {
            frame &f = st.back();
            // Copies still on the stack are not linked into a parent, so deleting the tree from
            // top would not reach them. They are removed one by one.
            if (f.copy && f.copy != top) {
                obj_delete(&f.copy->bn_obj, xid);
                obj_invalidate(&f.copy->bn_obj);
                btree_node_put(f.copy, W);
            }
            if (f.node != node)
                btree_node_put(f.node, OBJ_LOCK_READ);
            st.pop_back();
        }
        // btree_delete takes the write lock on top itself, so it must be given up first. The
        // reference is dropped last, because the delete still uses the node.
        obj_unlock(&top->bn_obj, W);
        btree_delete(top, xid, nullptr);
        obj_release(&top->bn_obj);
        return err;
    }
    obj_unlock(&top->bn_obj, W);
    *out = top;
    return 0;
}

// Copies a whole tree while holding a read lock on its root, then brings over the totals in the
// footer.
int btree_copy(btree_node_t *root, uint32_t new_storage, uint64_t xid, btree_node_t **out)
{
    if (!root || !root->bn_info)
        return ZE_EINVAL;
    obj_lock(&root->bn_obj, OBJ_LOCK_READ);
    btree_node_t *c = nullptr;
    int err = btree_node_copy(root, root, new_storage, xid, &c);
    if (!err) {
        // The totals come from the source root. An interior root was built by inserts and not by
        // copying its body, so its footer did not bring them along.
        c->bn_info->bt_longest_key = root->bn_info->bt_longest_key;
        c->bn_info->bt_longest_val = root->bn_info->bt_longest_val;
        c->bn_info->bt_key_count = root->bn_info->bt_key_count;
        c->bn_info->bt_node_count = root->bn_info->bt_node_count;
        c->bn_cmp = root->bn_cmp;
        btree_node_dirty(c, xid);
        *out = c;
    }
    obj_unlock(&root->bn_obj, OBJ_LOCK_READ);
    return err;
}

// Deletes in one of two ways: trees that are not ephemeral are queued for the reaper, ephemeral
// ones are taken apart here. In both cases the caller keeps its reference on the root and must
// release it.
int btree_delete(btree_node_t *root, uint64_t xid, uint64_t *reap_pos)
{
    if (!root)
        return ZE_EINVAL;
    obj_lock(&root->bn_obj, W);
    int err = 0;
    if (!(root->bn_obj.o_type & OBJ_EPHEMERAL)) {
        nx_t *nx = root->bn_obj.o_cache->oc_nx;
        uint32_t type = obj_type_flags(&root->bn_obj) & ~uint32_t(OBJ_ENCRYPTED);
        // A tree without a volume owner is queued under volume identifier 0.
        uint64_t fs_oid = root->bn_owner ? obj_oid(static_cast<obj_t *>(root->bn_owner)) : 0;
        uint64_t oid = obj_oid(&root->bn_obj);
        // A non-null reap_pos asks for a reap entry of its own and receives its position; null
        // adds the tree as a sub-object.
        if (reap_pos)
            err = nx_reaper_add(nx, type, root->bn_size, fs_oid, oid, xid, 0, reap_pos);
        else
            err = nx_reaper_add_sub_object(nx, type, root->bn_size, fs_oid, oid, xid, 0);
        if (err)
            BT_LOG_ERR("error adding btree 0x%llx type 0x%x to reap list: %d\n", (unsigned long long)oid, type, err);
        obj_unlock(&root->bn_obj, W);
        return err;
    }
    // Ephemeral: gone at once, children before parents.
    std::vector<frame> st{{root, 0, nullptr}};
    while (!st.empty()) {
        frame &f = st.back();
        if (is_leaf(f.node) || f.next >= int(nkeys(f.node))) {
            // The node pointer is copied out first, because f refers to the frame that pop_back
            // destroys.
            btree_node_t *n = f.node;
            st.pop_back();
            obj_delete(&n->bn_obj, xid);
            obj_invalidate(&n->bn_obj);
            if (n != root)
                btree_node_put(n, W);
            continue;
        }
        uint64_t cid;
        btree_node_t *c = nullptr;
        int i = f.next++;
        int e = btree_node_child_id(f.node, i, &cid);
        if (!e)
            e = btree_node_get(root, cid, 0, BTREE_GET_LOCK | BTREE_GET_MODIFY, uint16_t(level(f.node) - 1), xid, &c);
        // The first error is kept for the result, but the walk continues with the next child, so
        // one unreadable subtree does not keep its siblings alive.
        if (e) {
            if (!err)
                err = e;
            continue;
        }
        st.push_back({c, 0, nullptr});
    }
    obj_unlock(&root->bn_obj, W);
    return err;
}

// Runs one checkpoint phase over the tree, parents before children: 1 holds the ephemeral objects,
// 2 writes them out, 3 releases the hold. ctx is used in phase 2 alone, where it must be a tx_t.
int btree_checkpoint_traverse(void *ctx, btree_node_t *root, int phase)
{
    if (!root)
        return ZE_EINVAL;
    auto apply = [&](btree_node_t *n) {
        switch (phase) {
        case 1: return obj_ephemeral_hold(&n->bn_obj);
        case 2: return tx_checkpoint_write(tree_owner(root), static_cast<tx_t *>(ctx), &n->bn_obj);
        case 3: return obj_ephemeral_unhold(&n->bn_obj);
        // An unknown phase already fails on the root, before a child is read.
        default: return int(ZE_EINVAL);
        }
    };
    int err = apply(root);
    if (err || is_leaf(root))
        return err;
    // Children are read-locked while their subtrees are walked; any lock on the root is up to the
    // caller.
    return walk_below(root, BTREE_GET_LOCK, OBJ_LOCK_READ, apply);
}

int btree_levels(btree_node_t *root, uint32_t *count)
{
    // Levels count up from 0 at the leaves, so a root at level 2 means 3 levels.
    if (!root || !count)
        return ZE_EINVAL;
    *count = uint32_t(level(root)) + 1;
    return 0;
}

int btree_node_count(btree_node_t *root, uint64_t *count)
{
    // The count is read from the root's footer without a walk, so a node that has no footer is
    // refused.
    if (!root || !root->bn_info || !count)
        return ZE_EINVAL;
    *count = root->bn_info->bt_node_count;
    return 0;
}

int btree_key_count(btree_node_t *root, uint64_t *count)
{
    if (!root || !root->bn_info || !count)
        return ZE_EINVAL;
    *count = root->bn_info->bt_key_count;
    return 0;
}

// ---------------------------------------------------------------- eviction

int btree_evict_state_init(btree_node_t *root, btree_evict_state_t *st)
{
    if (!root || !st)
        return ZE_EINVAL;
    // A key lies inside a node, so a buffer of one node's size can hold any key the walk may have
    // to remember.
    st->es_key_cap = root->bn_size;
    // Length 0 means that no stop point is stored and the next walk starts at the first key.
    st->es_key_len = 0;
    st->es_key = core_malloc(st->es_key_cap);
    return st->es_key ? 0 : ZE_ENOMEM;
}

void btree_evict_state_free(btree_evict_state_t *st)
{
    if (!st)
        return;
    core_free(st->es_key, st->es_key_cap);
    // With the pointer cleared, a later btree_evict_range on this state returns ZE_EINVAL.
    st->es_key = nullptr;
    st->es_key_len = 0;
}

// Moves nodes out of the container's blocked-out range in batches. *budget holds the limit on
// entry, 0 meaning none, and the number of moved nodes on return. ZE_EINPROGRESS means the stop
// key is in st and the call should be repeated.
int btree_evict_range(btree_node_t *root, btree_evict_state_t *st, uint32_t *budget, uint64_t xid)
{
    if (!root || !st || !budget || !st->es_key)
        return ZE_EINVAL;
    if (!is_physical(root)) {
        BT_LOG_ERR("btree_evict_area called on non-physical tree oid: %llu\n",
                   (unsigned long long)obj_oid(&root->bn_obj));
        return ZE_EINVAL;
    }
    nx_t *nx = root->bn_obj.o_cache->oc_nx;
    prange_t range = nx && nx->nx_raw ? nx->nx_raw->nx_blocked_out_prange : prange_t{0, 0};
    // The limit is read before *budget is cleared, so that the early returns below report no moved
    // nodes.
    uint32_t max = *budget;
    *budget = 0;
    if (range.pr_block_count == 0)
        return 0;
    int err = prepare_root(root, xid);
    if (err)
        return err;
    // The range is half open: re is the first block after it.
    uint64_t rs = range.pr_start_paddr, re = range.pr_start_paddr + range.pr_block_count;
    uint32_t bs = nx_block_size(nx);
    // Node size in blocks, rounded up: 16384 bytes in 4096-byte blocks make 4.
    uint64_t nblocks = bs ? (root->bn_size + bs - 1) / bs : 1;
    bool resume = st->es_key_len != 0;
    // The resume key is copied out because st->es_key is also where the next stop key is written.
    std::vector<uint8_t> rkey(static_cast<uint8_t *>(st->es_key), static_cast<uint8_t *>(st->es_key) + st->es_key_len);
    struct eframe {
        btree_node_t *node;
        int next;
        // True while the node lies on the path to the resume key; nodes off that path are walked
        // from index 0.
        bool on_path;
    };
    std::vector<eframe> stk;
    auto start_index = [&](btree_node_t *n, bool on_path) {
        if (!resume || !on_path)
            return 0;
        int i;
        bool f;
        // A failed search falls back to index 0, which merely repeats part of the walk.
        if (btree_node_search_index(n, rkey.data(), uint32_t(rkey.size()), &i, &f) != 0)
            return 0;
        return i;
    };
    uint32_t moved = 0;
    bool saved = false;
    if (!is_leaf(root))
        stk.push_back({root, start_index(root, true), true});
    while (!err && !stk.empty()) {
        eframe &f = stk.back();
        // Tested before every step, and a step moves at most one node, so the limit is met
        // exactly: with a budget of 2 the walk stops right after the second move.
        if (moved >= max && max > 0) {
            // Out of budget: remember where the walk stands.
            for (auto it = stk.rbegin(); it != stk.rend(); ++it) {
                // From the deepest frame upwards, the first one with a child left gives the stop
                // key. With 5 keys and next at 3, key 3 is saved. If no frame has one left, the
                // walk was complete.
                if (it->next < int(nkeys(it->node))) {
                    const void *k;
                    uint32_t kl;
                    if (btree_node_get_key(it->node, it->next, &k, &kl) == 0 && kl <= st->es_key_cap) {
                        std::memcpy(st->es_key, k, kl);
                        st->es_key_len = kl;
                        saved = true;
                    }
                    break;
                }
            }
            break;
        }
        if (f.next >= int(nkeys(f.node))) {
            release(root, f.node);
            stk.pop_back();
            continue;
        }
        int i = f.next++;
        bool child_on_path = f.on_path;
        // The first child taken from a node on the path is the one the resume key leads to; its
        // later siblings start from their beginning.
        f.on_path = false;
        uint64_t cid;
        if ((err = btree_node_child_id(f.node, i, &cid)) != 0) {
            BT_LOG_ERR("btree_node_child_id failed with error: %d\n", err);
            break;
        }
        bool leaf_level = level(f.node) == 1;
        // In a physical tree the child identifier is its block address, so a leaf outside the
        // range is passed over without reading it. Interior children are opened regardless, since
        // leaves below them may lie inside.
        if (leaf_level && range_intersect(cid, cid + nblocks, rs, re, nullptr, nullptr) == 0)
            continue;
        btree_node_t *c = nullptr;
        err = btree_node_get(root, cid, 0, BTREE_GET_MODIFY | BTREE_GET_LOCK, uint16_t(level(f.node) - 1), xid, &c);
        if (err) {
            BT_LOG_ERR("btree_node_get failed with error: %d\n", err);
            break;
        }
        uint64_t now = obj_oid(&c->bn_obj);
        // Getting the child for modification may have given it a new address. The parent must then
        // be updated, or it would still point at the old block.
        if (now != cid) {
            if ((err = btree_node_val_update(f.node, i, &now, 8, xid)) != 0) {
                BT_LOG_ERR("btree_node_val_update failed with error: %d\n", err);
                btree_node_put(c, W);
                break;
            }
            moved++;
        }
        if (leaf_level)
            btree_node_put(c, W);
        else
            stk.push_back({c, start_index(c, child_on_path), child_on_path});
    }
    for (eframe &f : stk)
        release(root, f.node);
    // A finished walk clears the key so the next call starts afresh. After an error the earlier
    // key stays and the same stretch can be tried again.
    if (!saved && !err)
        st->es_key_len = 0;
    // Pairs with prepare_root above and is reached on errors too, since the loop leaves by break
    // and not by return.
    finish_root(root);
    *budget = moved;
    if (err)
        return err;
    return saved ? ZE_EINPROGRESS : 0;
}
