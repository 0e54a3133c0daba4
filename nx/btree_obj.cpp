// B-tree nodes as cached objects: creation, reads of child nodes, release,
// dirtying and the reap operation of a deleted tree's nodes.
#include "nx/btree_internal.h"
#include "nx/nx.h"
#include "nx/reaper.h"

using namespace btree_detail;

namespace {

// Looks up the class by object type, then puts in the tree's own subtype, which the lookup isn't
// given.
int class_row(uint32_t type_flags, uint32_t subtype, obj_class_t *row)
{
    int err = obj_class_lookup(type_flags, nullptr, row);
    if (err)
        return err;
    row->oc_subtype = subtype;
    return 0;
}

} // namespace

// The owner must start with an obj_t, since its type is read through that cast. Null counts as not
// a file system.
bool btree_detail::owner_is_fs(const void *owner)
{
    return owner && obj_type(static_cast<const obj_t *>(owner)) == OBJ_TYPE_FS;
}

// The container superblock may have no o_cache of its own, so its nx_cache is used instead. Null
// means the owner cannot hold nodes, which callers turn into ZE_EINVAL.
obj_cache_t *btree_detail::owner_cache(void *owner)
{
    auto *o = static_cast<obj_t *>(owner);
    if (o->o_cache)
        return o->o_cache;
    if (obj_type(o) == OBJ_TYPE_NX_SUPERBLOCK)
        return static_cast<nx_t *>(owner)->nx_cache;
    return nullptr;
}

// Creates a node, already dirty in xid, and hands the caller a reference to drop with
// btree_node_put. *out is set only on success.
int btree_node_create(void *owner, uint32_t subtype, const btree_create_params_t *p, uint16_t node_flags,
                      uint16_t lvl, uint64_t xid, btree_node_t **out)
{
    if (!owner || !p)
        return ZE_EINVAL;
    obj_cache_t *oc = owner_cache(owner);
    if (!oc)
        return ZE_EINVAL;
    // Flags and level go into a copy, so one parameter block can serve many nodes.
    btree_create_params_t cp = *p;
    cp.flags = node_flags & (BTNODE_ROOT | BTNODE_LEAF);
    cp.level = lvl;
    uint32_t type = (node_flags & BTNODE_ROOT) ? BTREE_OBJ_TYPE_ROOT : BTREE_OBJ_TYPE_NODE;
    uint32_t storage = storage_type_bits(p->fixed.bt_flags);
    obj_class_t row;
    int err = class_row(type, subtype, &row);
    if (err)
        return err;
    obj_t *o = nullptr;
    zemt_t *fs = owner_is_fs(owner) ? static_cast<zemt_t *>(owner) : nullptr;
    err = obj_create(oc, storage, 0, &row, &cp, p->fixed.bt_node_size, fs, xid, &o);
    if (err)
        return err;
    auto *n = reinterpret_cast<btree_node_t *>(o);
    // Stays null for a tree owned by the container; cmp_owner then falls back to the container.
    n->bn_owner = fs;
    n->bn_cmp = p->cmp;
    err = btree_node_dirty(n, xid);
    if (err) {
        // Undo in this order: the release comes last because the two calls before it still need
        // the reference.
        obj_delete(o, xid);
        obj_invalidate(o);
        obj_release(o);
        return err;
    }
    *out = n;
    return 0;
}

// Gets a node by id, checks that it is what the caller expects, then locks it if asked. On success
// the caller owes a btree_node_put with the matching lock kind; on error no reference or lock is
// left.
int btree_node_get_by_oid(void *owner, uint64_t oid, uint32_t type_flags, uint32_t subtype, uint32_t size,
                          const btree_load_params_t *p, uint64_t snap_xid, uint32_t get_flags, uint64_t xid,
                          btree_node_t **out)
{
    if (!owner)
        return ZE_EINVAL;
    obj_cache_t *oc = owner_cache(owner);
    if (!oc)
        return ZE_EINVAL;
    obj_class_t row;
    int err = class_row(type_flags & OBJ_TYPE_MASK, subtype, &row);
    if (err)
        return err;
    // The storage bits are passed as get flags; the class lookup above took just the type part.
    uint32_t storage = type_flags & (OBJ_STORAGE_MASK | OBJ_NONPERSISTENT);
    uint32_t gf = storage;
    if (get_flags & BTREE_GET_MODIFY) {
        gf |= OBJ_GET_MODIFY;
        // Relocation is asked for only when a physical node is to be modified.
        if (storage & OBJ_PHYSICAL)
            gf |= OBJ_GET_RELOCATE;
    }
    // The lock is taken only after the level test: a hostile child pointing
    // back at a node this walk still holds locked would otherwise wait on
    // itself.
    int lock_kind = 0;
    // The lock follows the intent: write with BTREE_GET_MODIFY, otherwise read.
    if (get_flags & BTREE_GET_LOCK)
        lock_kind = (gf & OBJ_GET_MODIFY) ? OBJ_LOCK_WRITE : OBJ_LOCK_READ;
    btree_load_params_t lp{};
    if (p)
        lp = *p;
    zemt_t *fs = owner_is_fs(owner) ? static_cast<zemt_t *>(owner) : nullptr;
    obj_t *o = nullptr;
    err = obj_get(oc, gf, oid, &row, p ? &lp : nullptr, size, fs, snap_xid, 0, xid, &o);
    if (err)
        return err;
    auto *n = reinterpret_cast<btree_node_t *>(o);
    // A node found in the cache was checked when it was read; what it is
    // expected to be here may differ (a hostile tree can point anywhere).
    bool lvl_bad = (p && p->level != BTREE_ANY_LEVEL && n->bn_phys->btn_level != p->level) ||
                   !index_level_walkable(n->bn_phys);
    // No lock is held yet, hence the 0.
    if (lvl_bad || n->bn_size != size) {
        btree_node_put(n, 0);
        return nx_corruption_detected();
    }
    if (lock_kind)
        obj_lock(&n->bn_obj, lock_kind);
    // A cache hit may carry no comparator or sizes from this tree, so a non-root node takes them
    // from p each time. A root keeps the values from its own footer.
    if (!is_root(n)) {
        n->bn_owner = fs;
        if (p) {
            n->bn_cmp = p->cmp;
            n->bn_fixed = p->fixed;
            n->bn_fixed.bt_node_size = n->bn_size;
        }
    }
    *out = n;
    return 0;
}

// Fetches a child using what the root knows: subtype, node size, fixed sizes, comparator and
// storage bits are shared by the whole tree. lvl is the level the child must have, or
// BTREE_ANY_LEVEL to skip that test.
int btree_node_get(btree_node_t *root, uint64_t child, uint64_t snap_xid, uint32_t get_flags, uint16_t lvl,
                   uint64_t xid, btree_node_t **out)
{
    btree_load_params_t lp{root->bn_fixed, root->bn_cmp, lvl};
    // Without bn_owner the root must sit in a cache, since the container is reached through it.
    void *owner = root->bn_owner ? root->bn_owner : static_cast<void *>(root->bn_obj.o_cache->oc_nx);
    uint32_t type = BTREE_OBJ_TYPE_NODE | (root->bn_obj.o_type & (OBJ_STORAGE_MASK | OBJ_NONPERSISTENT));
    return btree_node_get_by_oid(owner, child, type, root->bn_obj.o_subtype, root->bn_size, &lp, snap_xid,
                                 get_flags, xid, out);
}

// Accepts null. lock_kind must be the kind that was taken, or 0 for none; the unlock precedes the
// release because the reference keeps the node alive.
void btree_node_put(btree_node_t *n, int lock_kind)
{
    if (!n)
        return;
    if (lock_kind)
        obj_unlock(&n->bn_obj, lock_kind);
    obj_release(&n->bn_obj);
}

int btree_node_dirty(btree_node_t *n, uint64_t xid)
{
    if (!n->bn_obj.o_cache)
        return 0; // a bare image outside any cache
    // A node that is already dirty needs no further work, so callers can call this after every
    // change.
    if (n->bn_obj.o_flags & OBJ_F_DIRTY)
        return 0;
    return obj_dirty(&n->bn_obj, xid, 0);
}

// Disposes of one node of a deleted tree. Failures are logged and skipped and the result is always
// 0, so one bad child doesn't stop the rest.
int btree_node_reap(obj_t *o, uint32_t, void *, uint32_t, uint64_t xid)
{
    auto *n = reinterpret_cast<btree_node_t *>(o);
    obj_cache_t *oc = o->o_cache;
    nx_t *nx = oc ? oc->oc_nx : nullptr;
    uint64_t fs_oid = 0;
    if (o->o_fs) {
        obj_t *fso = reinterpret_cast<obj_t *>(o->o_fs);
        fs_oid = obj_oid(fso);
        // The owning file system is opened for modification in this transaction before its nodes
        // are freed.
        int err = obj_modify(fso, 0, xid);
        if (err)
            BT_LOG_ERR("obj_modify(fs %lld) failed: %d\n", (long long)fs_oid, err);
    }
    if (!is_leaf(n)) {
        uint32_t ctype = BTREE_OBJ_TYPE_NODE | (o->o_type & (OBJ_STORAGE_MASK | OBJ_NONPERSISTENT));
        for (int i = int(nkeys(n)) - 1; i >= 0; i--) {
            uint64_t child;
            int err = btree_node_child_id(n, i, &child);
            if (err) {
                BT_LOG_ERR("error getting oid for child %d of 0x%llx: %d\n", i, (unsigned long long)obj_oid(o), err);
                continue;
            }
            // Children of a level 1 node are leaves with nothing below them, so they are deleted
            // by id without being read as nodes. Higher children go to the reaper to be handled in
            // turn, which avoids recursion.
            if (level(n) == 1) {
                err = obj_delete_and_free_by_oid(oc, ctype, n->bn_size, fs_oid, child, 0, xid);
                if (err)
                    BT_LOG_ERR("error deleting child 0x%llx type 0x%x: %d\n", (unsigned long long)child, ctype, err);
            } else {
                err = nx_reaper_add_sub_object(nx, ctype, n->bn_size, fs_oid, child, xid, 0);
                if (err)
                    BT_LOG_ERR("error adding child 0x%llx type 0x%x to reap list: %d\n", (unsigned long long)child,
                               ctype, err);
            }
        }
    }
    // The node itself goes last, because the loop above reads the child ids from it.
    obj_delete(o, xid);
    obj_invalidate(o);
    return 0;
}
