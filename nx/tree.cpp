// Tree dispatch: each operation goes to the B-tree or, for objects of type 4,
// to the multi-level tree.
#include "nx/tree.h"

#include "nx/btree_internal.h"
#include "nx/jobj/jobj.h"

namespace {

// Routes each tree operation to one of two implementations, chosen at run time from the object
// type in the tree's header. Creation and opening pick by the type word instead and hand back the
// embedded object as the common handle, which later calls cast back to a B-tree node or a
// multi-level tree. Iterators and eviction states hold room for either kind, so they must be used
// with the kind that initialised them. Results and error codes pass through unchanged. A null tree
// does not count as multi-level and so takes the B-tree path.
bool is_mtree(const tree_t *t) { return t && obj_type(t) == OBJ_TYPE_MTREE; }
// The cast relies on bn_obj being the first member of the node, since tree_create and tree_get
// hand out the address of bn_obj as the handle. The mt_obj member of a multi-level tree has to sit
// first for the same reason.
btree_node_t *bt(tree_t *t) { return reinterpret_cast<btree_node_t *>(t); }
mtree_t *mt(tree_t *t) { return reinterpret_cast<mtree_t *>(t); }

} // namespace

uint32_t tree_flags_from_type(uint32_t w) { return btree_detail::storage_tree_flags(w); }

int tree_create(void *owner, uint32_t type_word, uint32_t mt_flags, uint32_t tree_flags, uint32_t subtype, uint32_t node_size,
                uint32_t key_size, uint32_t val_size, btree_key_cmp_t cmp, uint64_t xid, tree_t **out)
{
    // Only the masked type selects the implementation; the storage bits of the same word travel
    // separately as tree flags. Any other type gives ZE_EINVAL, and *out is written on success
    // alone, so a caller must not read it after an error.
    switch (type_word & OBJ_TYPE_MASK) {
    case TREE_TYPE_BTREE: {
        btree_node_t *root = nullptr;
        int err = btree_create(owner, tree_flags | tree_flags_from_type(type_word), subtype, node_size, key_size,
                               val_size, cmp, xid, &root);
        if (!err)
            *out = &root->bn_obj;
        return err;
    }
    case TREE_TYPE_MTREE: {
        mtree_t *m = nullptr;
        // The storage flags are merged into mt_flags here, while tree_flags goes through as its
        // own argument. The B-tree case above has a single flag word and merges them there,
        // leaving mt_flags unused.
        int err = mtree_create(owner, mt_flags | tree_flags_from_type(type_word), tree_flags, subtype, node_size,
                               key_size, val_size, cmp, xid, &m);
        if (!err)
            *out = &m->mt_obj;
        return err;
    }
    default:
        return ZE_EINVAL;
    }
}

int tree_get(void *owner, uint32_t type_word, uint64_t oid, uint64_t snap_xid, uint32_t tree_flags,
             uint32_t get_flags, uint32_t subtype, btree_key_cmp_t cmp, uint64_t xid, tree_t **out)
{
    switch (type_word & OBJ_TYPE_MASK) {
    case TREE_TYPE_BTREE: {
        btree_node_t *root = nullptr;
        int err = btree_get(owner, oid, snap_xid, tree_flags | tree_flags_from_type(type_word), get_flags, subtype,
                            cmp, xid, &root);
        if (!err)
            *out = &root->bn_obj;
        return err;
    }
    case TREE_TYPE_MTREE: {
        mtree_t *m = nullptr;
        // The caller's tree_flags are not passed on for a multi-level tree; it receives just the
        // flags derived from the type word. Flags that matter when opening such a tree must
        // therefore be in type_word or get_flags.
        int err = mtree_get(owner, oid, snap_xid, tree_flags_from_type(type_word), get_flags, subtype, cmp, xid, &m);
        if (!err)
            *out = &m->mt_obj;
        return err;
    }
    default:
        return ZE_EINVAL;
    }
}

// Expects a variable named t in the calling function and evaluates just the chosen call. It
// expands to a complete return statement, so nothing after it in a function runs.
#define TREE_FORWARD(mcall, call) return is_mtree(t) ? (mcall) : (call)

int tree_delete(tree_t *t, uint64_t xid, uint64_t *reap_pos)
{
    TREE_FORWARD(mtree_delete(mt(t), xid, reap_pos), btree_delete(bt(t), xid, reap_pos));
}

// The hint h reaches the B-tree alone. With a multi-level tree it is neither read nor written, so
// a caller cannot expect it to be filled in; the same holds for the four ordered lookups below.
int tree_lookup(tree_t *t, uint64_t s, void *k, uint32_t *kl, uint32_t kc, void *v, uint32_t *vl, uint64_t *h)
{
    TREE_FORWARD(mtree_lookup_eq(mt(t), s, k, kl, kc, v, vl), btree_lookup_eq(bt(t), s, k, kl, kc, v, vl, h));
}
int tree_lookup_lt(tree_t *t, uint64_t s, void *k, uint32_t *kl, uint32_t kc, void *v, uint32_t *vl, uint64_t *h)
{
    TREE_FORWARD(mtree_lookup_lt(mt(t), s, k, kl, kc, v, vl), btree_lookup_lt(bt(t), s, k, kl, kc, v, vl, h));
}
int tree_lookup_le(tree_t *t, uint64_t s, void *k, uint32_t *kl, uint32_t kc, void *v, uint32_t *vl, uint64_t *h)
{
    TREE_FORWARD(mtree_lookup_le(mt(t), s, k, kl, kc, v, vl), btree_lookup_le(bt(t), s, k, kl, kc, v, vl, h));
}
int tree_lookup_ge(tree_t *t, uint64_t s, void *k, uint32_t *kl, uint32_t kc, void *v, uint32_t *vl, uint64_t *h)
{
    TREE_FORWARD(mtree_lookup_ge(mt(t), s, k, kl, kc, v, vl), btree_lookup_ge(bt(t), s, k, kl, kc, v, vl, h));
}
int tree_lookup_gt(tree_t *t, uint64_t s, void *k, uint32_t *kl, uint32_t kc, void *v, uint32_t *vl, uint64_t *h)
{
    TREE_FORWARD(mtree_lookup_gt(mt(t), s, k, kl, kc, v, vl), btree_lookup_gt(bt(t), s, k, kl, kc, v, vl, h));
}

int tree_insert(tree_t *t, uint64_t s, const void *k, uint32_t kl, const void *v, uint32_t vl, uint64_t xid)
{
    TREE_FORWARD(mtree_insert(mt(t), s, k, kl, v, vl, xid), bt_insert(bt(t), s, k, kl, v, vl, xid));
}
int tree_update(tree_t *t, uint64_t s, const void *k, uint32_t kl, const void *v, uint32_t vl, uint64_t xid)
{
    TREE_FORWARD(mtree_update(mt(t), s, k, kl, v, vl, xid), btree_update(bt(t), s, k, kl, v, vl, xid));
}
int tree_insert_with_callback(tree_t *t, uint64_t s, const void *k, uint32_t kl, const void *v, uint32_t vl,
                              uint64_t xid, btree_merge_cb_t cb, void *ctx)
{
    TREE_FORWARD(mtree_insert_merge(mt(t), s, k, kl, v, vl, xid, cb, ctx),
                 btree_update_with_callback(bt(t), s, k, kl, v, vl, xid, cb, ctx));
}
int tree_remove(tree_t *t, uint64_t s, const void *k, uint32_t kl, uint64_t xid)
{
    TREE_FORWARD(mtree_remove(mt(t), s, k, kl, xid), bt_remove(bt(t), s, k, kl, xid));
}

int tree_iter_init_full(tree_iter_t *it, tree_t *t, uint64_t s, uint32_t flags, void *key, uint32_t klen,
                        uint32_t kcap, void *val, uint32_t vcap, uint64_t *hint)
{
    // A multi-level iterator has no hint argument, so hint is ignored on this path. tree_iter_init
    // passes null for it in both cases.
    if (is_mtree(t))
        return mtree_iterator_init(&it->ti_mtree, mt(t), s, flags, key, klen, kcap, val, vcap);
    return btree_iter_init(&it->ti_btree, bt(t), s, flags, key, klen, kcap, val, vcap, hint);
}
int tree_iter_init(tree_iter_t *it, tree_t *t, uint64_t s, uint32_t flags, void *key, uint32_t klen, uint32_t kcap,
                   void *val, uint32_t vcap)
{
    return tree_iter_init_full(it, t, s, flags, key, klen, kcap, val, vcap, nullptr);
}
int tree_iter_next(tree_iter_t *it)
{
    // Reads the tree through the union, which works because both iterator kinds keep their tree
    // pointer at offset 0, as the header asserts. The iterator must have been initialised first,
    // or the dispatch reads an undefined pointer.
    tree_t *t = it->ti_tree;
    TREE_FORWARD(mtree_iterator_next(&it->ti_mtree), btree_iter_next(&it->ti_btree));
}
int tree_iter_done(tree_iter_t *it)
{
    tree_t *t = it->ti_tree;
    TREE_FORWARD(mtree_iterator_done(&it->ti_mtree), btree_iter_done(&it->ti_btree));
}

int tree_checkpoint_traverse(tree_t *t, void *ctx, int phase) 
{
    // The two implementations take the context and the tree in different positions, and the
    // multi-level one has an extra argument that is null here.
    TREE_FORWARD(mtree_checkpoint_traverse(ctx, nullptr, mt(t), phase), btree_checkpoint_traverse(ctx, bt(t), phase));
}
int tree_checkpoint_fixup(void *owner, tree_t *t, btree_key_cmp_t cmp) 
{
    // A B-tree needs no separate fixup routine: attaching the node to its owner and comparator
    // does the work.
    TREE_FORWARD(mtree_checkpoint_fixup(owner, mt(t), cmp), btree_attach(owner, bt(t), cmp));
}
// For a B-tree this does nothing and reports success, so callers may use it without testing the
// kind.
int tree_store_ephemeral(tree_t *t, uint64_t xid) { TREE_FORWARD(mtree_store_ephemeral(mt(t), nullptr, xid), 0); }

// Fails before any ordering is decided and never writes the result, so a caller has to test the
// return value first.
int tree_key_compare_invalid(void *, const void *, uint32_t, const void *, uint32_t, int *) { return ZE_EINVAL; }

// Maps the stored subtype to its key order, with three volume-level subtypes sharing
// fs_key_compare. An unknown subtype gives null, which the caller must handle before using the
// result as a comparator.
btree_key_cmp_t tree_key_compare_for_type(uint32_t subtype)
{
    switch (subtype) {
    case OBJ_SUBTYPE_SPACEMAN_FREE_QUEUE: return spaceman_fq_key_compare;
    case OBJ_SUBTYPE_OMAP: return omap_key_compare;
    case OBJ_SUBTYPE_OMAP_SNAPSHOT: return omap_snapshot_key_compare;
    case OBJ_SUBTYPE_FSTREE:
    case OBJ_SUBTYPE_EXTENTREF_TREE:
    case OBJ_SUBTYPE_SNAP_META_TREE: return fs_key_compare;
    case OBJ_SUBTYPE_TEST: return tree_key_compare_invalid;
    default: return nullptr;
    }
}

int tree_height(tree_t *t, uint32_t *count) { TREE_FORWARD(mtree_levels(mt(t), count), btree_levels(bt(t), count)); }
int tree_node_count(tree_t *t, uint64_t *count) { TREE_FORWARD(mtree_node_count(mt(t), count), btree_node_count(bt(t), count)); }
int tree_key_count(tree_t *t, uint64_t *count) { TREE_FORWARD(mtree_key_count(mt(t), count), btree_key_count(bt(t), count)); }
int tree_check(tree_t *t, bool print, int level) { TREE_FORWARD(mtree_check(mt(t), print, level), btree_check(bt(t), print, level)); }
int tree_check_recent_sanity(tree_t *t, uint64_t xid, btree_recent_cb_t cb, void *ctx)
{
    TREE_FORWARD(mtree_check_recent_sanity(mt(t), xid, cb, ctx), btree_check_recent_sanity(bt(t), xid, cb, ctx));
}
int tree_evict_state_init(tree_t *t, tree_evict_state_t *st)
{
    // The kind is stored in the state because tree_evict_state_free receives no tree to ask. A
    // null tree records 0, which that function treats as a B-tree, matching the path taken on the
    // next line.
    st->tes_type = t ? obj_type(t) : 0;
    TREE_FORWARD(mtree_evict_state_init(mt(t), &st->tes_mtree), btree_evict_state_init(bt(t), &st->tes_btree));
}
void tree_evict_state_free(tree_evict_state_t *st)
{
    if (st->tes_type == OBJ_TYPE_MTREE)
        mtree_evict_state_free(&st->tes_mtree);
    else
        btree_evict_state_free(&st->tes_btree);
}
int tree_evict_range(nx_t *, tree_t *t, tree_evict_state_t *st, uint32_t *budget, uint64_t xid)
{
    // Uses the half of the state that tree_evict_state_init prepared for this kind of tree.
    // Passing a state made for the other kind would hand over a half that was never initialised.
    TREE_FORWARD(mtree_evict_range(mt(t), &st->tes_mtree, budget, xid), btree_evict_range(bt(t), &st->tes_btree, budget, xid));
}
void tree_print(tree_t *t)
{
    if (is_mtree(t))
        mtree_print(mt(t));
    else
        btree_print(bt(t));
}
int tree_entry_size_check(tree_t *t, uint32_t klen, uint32_t vlen) 
{
    TREE_FORWARD(mtree_entry_size_check(mt(t), klen, vlen), btree_key_val_fits(bt(t), klen, vlen));
}
