// The record iterator of the volume layer and two name comparators.
#include <cstring>

#include "nx/core_util.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/tree.h"

namespace {

// Lengths of the entry an iterator stands on, by the tree's kind.
void iter_entry_lengths(const tree_iter_t &it, uint32_t *klen, uint32_t *vlen)
{
    if (obj_type(it.ti_tree) == OBJ_TYPE_MTREE) {
        *klen = it.ti_mtree.mi_key_len;
        *vlen = it.ti_mtree.mi_val_len;
    } else {
        *klen = it.ti_btree.bi_key_len;
        *vlen = it.ti_btree.bi_val_len;
    }
}

// Drops the tree reference on each return path once the tree has been got; with t still null, as
// when getting it fails, nothing is released.
struct tree_ref {
    obj_t *t = nullptr;
    ~tree_ref()
    {
        if (t)
            obj_release(t);
    }
};

// Walk the entries after the iterator's start; the callback's non-zero
// result or an error ends it.
int walk(zemt_t *fs, tree_iter_t *it, jobj_kv_buf &b, const jobj_t *start, jobj_iter_cb_t cb, void *arg)
{
    // Identifier 0 with a kind set is still a filter; the walk takes in everything only when both
    // are unset.
    const uint64_t oid = start->oid & OBJ_ID_MASK; // as its search key holds it
    const bool every = oid == 0 && start->kind == JOBJ_ANY;
    while (!tree_iter_done(it)) {
        uint32_t klen, vlen;
        iter_entry_lengths(*it, &klen, &vlen);
        // The header copy below needs a full j_key_t; a shorter key would leave it reading bytes
        // that are not part of this entry.
        if (klen < sizeof(j_key_t))
            return nx_corruption_detected();
        uint64_t hdr;
        std::memcpy(&hdr, b.key(), sizeof hdr);
        // Matching records lie together in key order, so the first mismatch ends the walk with
        // success instead of being skipped.
        if (!every && (jkey_obj_id(hdr) != oid || (start->kind != JOBJ_ANY && jkey_kind(hdr) != start->kind)))
            return 0;
        int status = 0;
        jobj_t *j = key_val_to_jobj(fs, b.key(), klen, b.val(), vlen, &status);
        if (!j)
            return status ? status : ZE_ENOMEM;
        const int rc = cb(j, arg);
        jobj_release(j);
        // Passed up unchanged, so a callback that returns an error number looks to the caller just
        // like a tree error.
        if (rc)
            return rc;
        if (int err = tree_iter_next(it))
            return err;
    }
    return 0;
}

} // namespace

int iterate_jobjs_with_hint(zemt_t *fs, int tree_kind, uint64_t xid, const jobj_t *start, jobj_iter_cb_t cb,
                            void *arg, uint32_t lookup_flags)
{
    fs_vol_records_t *r;
    int err = fs_records_of(fs, &r);
    if (err)
        return err;
    jobj_kv_buf b;
    if (!b.p)
        return ZE_ENOMEM;
    uint32_t klen = JOBJ_KEY_BUF;
    // klen goes in as the buffer's capacity and comes out as the length of the search key. The
    // iterator later puts found keys in this same buffer, which is why walk compares against
    // start.
    if ((err = jobj_to_key(fs, start, b.key(), &klen)))
        return err;
    tree_ref t;
    if ((err = fs_get_tree_current(fs, tree_kind, xid, &t.t)))
        return err;
    // The leaf hint lets each step of the walk skip the descent from the root.
    tree_iter_t it;
    uint64_t hint = 0;
    err = tree_iter_init_full(&it, t.t, r->read_xid, lookup_flags | BTREE_ITER_START_AFTER, b.key(), klen,
                              JOBJ_KEY_BUF, b.val(), JOBJ_VAL_BUF, &hint);
    // No entry after the start key is an empty walk, not a failure.
    if (err)
        return err == ZE_ENOENT ? 0 : err;
    return walk(fs, &it, b, start, cb, arg);
}

int iterate_jobjs(zemt_t *fs, int tree_kind, uint64_t xid, const jobj_t *start, jobj_iter_cb_t cb, void *arg)
{
    return iterate_jobjs_with_hint(fs, tree_kind, xid, start, cb, arg, 0);
}

// Bytes compare as unsigned, so 0xC3 against 0x61 gives 98, where signed chars would give a
// negative result. A prefix sorts first: "ab" against "abc" gives 0 - 99 = -99.
int zemt_strcmp(const char *a, const char *b)
{
    const auto *x = reinterpret_cast<const unsigned char *>(a), *y = reinterpret_cast<const unsigned char *>(b);
    for (; *x && *x == *y; x++, y++) {
    }
    return int(*x) - int(*y);
}

int zemt_strncmp(const char *a, const char *b, size_t n)
{
    const auto *x = reinterpret_cast<const unsigned char *>(a), *y = reinterpret_cast<const unsigned char *>(b);
    for (; n; n--, x++, y++) {
        // Testing x alone for NUL is enough, since both bytes are equal by then. "abc" against
        // "abd" gives 0 for n = 2 and -1 for n = 3.
        if (*x != *y || !*x)
            return int(*x) - int(*y);
    }
    return 0;
}
