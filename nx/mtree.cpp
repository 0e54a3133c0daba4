// Multi-level trees: the object, creation, opening, deletion and reaping,
// changes through the ephemeral changes tree, exact and inexact reads,
// iteration, counts, checks and printing.
#include "nx/mtree_internal.h"
#include "nx/reaper.h"

using namespace mtree_detail;
using btree_detail::owner_cache;
using btree_detail::owner_is_fs;

namespace mtree_detail {

// Opens the changes tree in its current state, hence the snapshot id of 0. mt_ephemeral_oid must
// be nonzero, which the callers test first. The caller puts the returned node.
int open_eph(mtree_t *mt, uint32_t get_flags, uint64_t xid, btree_node_t **out)
{
    return btree_get(tree_owner(mt), mp(mt)->mt_ephemeral_oid, 0, eph_open_flags(mt), get_flags,
                     obj_subtype(&mt->mt_obj), mt->mt_cmp, xid, out);
}

int open_level(mtree_t *mt, uint32_t i, uint64_t snap_xid, uint32_t get_flags, uint64_t xid, btree_node_t **out)
{
    // Both bounds matter: entries from mt_level_count up are not in use, and the array has room
    // for mt_max_levels. An index outside either is reported as corruption instead of being read.
    if (i >= mp(mt)->mt_level_count || i >= mp(mt)->mt_max_levels)
        return nx_corruption_detected();
    return btree_get(tree_owner(mt), levels(mt)[i], snap_xid, mp(mt)->mt_btflags, get_flags,
                     obj_subtype(&mt->mt_obj), mt->mt_cmp, xid, out);
}

// Has to run before the tree's block is changed. A physical tree asks for relocation as well; the
// other kinds pass no flag.
int prepare(mtree_t *mt, uint64_t xid)
{
    return obj_modify(&mt->mt_obj, is_physical(mt) ? uint32_t{OBJ_MODIFY_RELOCATE} : 0u, xid);
}

int mark_dirty(mtree_t *mt, uint64_t xid)
{
    if (mt->mt_obj.o_flags & OBJ_F_DIRTY)
        return 0;
    return obj_dirty(&mt->mt_obj, xid, 0);
}

// Orders two keys as the trees do and leaves -1, 0 or 1 in res for integer keys. These are
// compared as numbers, not bytes: on a little-endian machine 256 is stored as 00 01 and would sort
// before 1, stored as 01 00, in a byte comparison.
int compare(mtree_t *mt, const void *a, uint32_t al, const void *b, uint32_t bl, int *res)
{
    if (mp(mt)->mt_btflags & BTREE_UINT64_KEYS) {
        if (al != 8 || bl != 8)
            return ZE_EINVAL;
        uint64_t x, y;
        // Copied out because a key pointer need not be aligned for a 64-bit load.
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        *res = x < y ? -1 : (x > y ? 1 : 0);
        return 0;
    }
    if (!mt->mt_cmp)
        return ZE_EINVAL;
    return mt->mt_cmp(mt->mt_owner, a, al, b, bl, res);
}

} // namespace mtree_detail

namespace {

// Room kept for one key: the fixed size, or a third of a node when keys vary in length. A
// 4096-byte node gives 4096 / 3 = 1365 bytes.
uint32_t key_room(uint32_t key_size, uint32_t node_size) { return key_size ? key_size : node_size / 3; }

// Turns BTREE_ storage flags into object flags. BTREE_NONPERSISTENT counts only together with
// BTREE_EPHEMERAL, and with neither storage flag set the result is 0.
uint32_t storage_type_bits(uint32_t mt_flags)
{
    uint32_t s = 0;
    if (mt_flags & BTREE_PHYSICAL)
        s |= OBJ_PHYSICAL;
    if (mt_flags & BTREE_EPHEMERAL) {
        s |= OBJ_EPHEMERAL;
        if (mt_flags & BTREE_NONPERSISTENT)
            s |= OBJ_NONPERSISTENT;
    }
    return s;
}

// The lookup fills the caller's own row, so setting the subtype there leaves the registered class
// alone.
int class_row(uint32_t subtype, obj_class_t *row)
{
    int err = obj_class_lookup(OBJ_TYPE_MTREE, nullptr, row);
    if (!err)
        row->oc_subtype = subtype;
    return err;
}

// A removal is stored as an entry whose value length is BTREE_GHOST_LEN. That number is not a byte
// count, so test for it before using a length to copy.
bool is_marker(uint32_t vlen) { return vlen == BTREE_GHOST_LEN; }

// Only virtual objects have older versions: a physical or ephemeral tree
// holds its current state alone, so a read "at a snapshot" of one reads that
// state, changes tree included (as the cache reads such objects).
uint64_t read_point(const mtree_t *mt, uint64_t snap_xid)
{
    return obj_is_virtual(&mt->mt_obj) ? snap_xid : 0;
}

} // namespace

uint32_t mtree_max_key(const mtree_t *mt) { return key_limit(mt); }

// ---------------------------------------------------------------- object

int mtree_init_new(void *buf, uint32_t size, void *arg)
{
    auto *cp = static_cast<mtree_create_params_t *>(arg);
    if (!buf || !cp)
        return ZE_EINVAL;
    // Held in 64 bits so that adding 160 to a large key size cannot wrap round and pass the size
    // test.
    uint64_t k = key_room(cp->key_size, cp->node_size);
    if (uint64_t(size) < k + 160)
        return ZE_EINVAL;
    auto *p = static_cast<mtree_phys_t *>(buf);
    p->mt_flags = cp->mt_flags;
    p->mt_btflags = cp->tree_flags;
    p->mt_node_size = cp->node_size;
    p->mt_key_size = cp->key_size;
    p->mt_val_size = cp->val_size;
    p->mt_pad = 0;
    p->mt_level_count = 0;
    // What remains of the block after the header and the key room is divided into 8-byte level
    // entries. The test above keeps this subtraction from going below zero, and
    // mtree_phys_validate recomputes the same limit.
    p->mt_max_levels = uint32_t((size - k - MTREE_HDR_SIZE) / 8);
    p->mt_merging = 0;
    p->mt_merge_key_len = 0;
    p->mt_ephemeral_oid = 0;
    std::memset(p->mt_reserved, 0, sizeof p->mt_reserved);
    return 0;
}

int mtree_phys_validate(const mtree_phys_t *p, uint32_t size, uint32_t bs)
{
    if (!p || size < sizeof(mtree_phys_t))
        return nx_corruption_detected();
    // Sizes are compared before anything is subtracted from them, in 64 bits.
    uint64_t k = key_room(p->mt_key_size, p->mt_node_size);
    bool bad = false;
    if (!bs || p->mt_node_size == 0 || p->mt_node_size % bs)
        bad = true;
    if (size != bs)
        bad = true;
    if ((p->mt_o.o_type & OBJ_TYPE_MASK) != OBJ_TYPE_MTREE)
        bad = true;
    // A value must leave more than 96 bytes of its node free: with 4096-byte nodes 3999 passes
    // (4095 < 4096) and 4000 does not. The 64-bit sum cannot wrap.
    if (uint64_t(p->mt_val_size) + 96 >= uint64_t(p->mt_node_size))
        bad = true;
    if (uint64_t(size) < k + 160)
        bad = true;
    else if (p->mt_max_levels > (uint64_t(size) - k - MTREE_HDR_SIZE) / 8)
        bad = true;
    if (p->mt_level_count > p->mt_max_levels)
        bad = true;
    if (p->mt_merging > p->mt_level_count)
        bad = true;
    // A merge opens level entries 1 to mt_merging and keeps at most eight
    // cursors; no writer sets more, or as many as the array holds.
    if (p->mt_merging && (p->mt_merging > MTREE_MAX_MERGE || p->mt_merging >= p->mt_level_count))
        bad = true;
    // The saved merge key has to fit the key room, and by the next test it may exist only while a
    // merge is under way.
    if (p->mt_merge_key_len > k)
        bad = true;
    if (p->mt_merge_key_len && !p->mt_merging)
        bad = true;
    // An object map is what finds virtual objects, so a tree of that subtype may not itself be
    // made of virtual nodes.
    if (p->mt_o.o_subtype == OBJ_SUBTYPE_OMAP && !(p->mt_btflags & (BTREE_EPHEMERAL | BTREE_PHYSICAL)))
        bad = true;
    return bad ? nx_corruption_detected() : 0;
}

int mtree_validate(obj_t *o, void *arg)
{
    auto *mt = reinterpret_cast<mtree_t *>(o);
    // The container's block size is the real measure. Without a container the object's own size
    // stands in, and the size comparison in mtree_phys_validate then holds by itself.
    uint32_t bs = o->o_cache && o->o_cache->oc_nx ? nx_block_size(o->o_cache->oc_nx) : o->o_size;
    int err = mtree_phys_validate(static_cast<mtree_phys_t *>(o->o_phys), o->o_size, bs);
    if (err)
        return err;
    // Set once the block has passed the checks; mtree_reap refuses an object whose mt_phys is
    // still null.
    mt->mt_phys = static_cast<mtree_phys_t *>(o->o_phys);
    auto *lp = static_cast<mtree_load_params_t *>(arg);
    mt->mt_cmp = lp ? lp->cmp : nullptr;
    // Only a file system is kept as owner. With no such owner in the load parameters the object's
    // own file system is used, and mt_owner is null if there is none.
    mt->mt_owner = lp && owner_is_fs(lp->owner) ? lp->owner : (o->o_fs ? static_cast<void *>(o->o_fs) : nullptr);
    return 0;
}

int mtree_create(void *owner, uint32_t mt_flags, uint32_t tree_flags, uint32_t subtype, uint32_t node_size,
                 uint32_t key_size, uint32_t val_size, btree_key_cmp_t cmp, uint64_t xid, mtree_t **out)
{
    if (!owner || !out)
        return ZE_EINVAL;
    // The two tests allow three kinds of storage: virtual, physical, or ephemeral with or without
    // BTREE_NONPERSISTENT.
    if ((mt_flags & BTREE_NONPERSISTENT) && !(mt_flags & BTREE_EPHEMERAL))
        return ZE_EINVAL;
    if ((mt_flags & BTREE_EPHEMERAL) && (mt_flags & BTREE_PHYSICAL))
        return ZE_EINVAL;
    obj_cache_t *oc = owner_cache(owner);
    if (!oc || !oc->oc_nx)
        return ZE_EINVAL;
    uint32_t bs = nx_block_size(oc->oc_nx);
    obj_class_t row;
    int err = class_row(subtype, &row);
    if (err)
        return err;
    mtree_create_params_t cp{cmp, owner, tree_flags, node_size, key_size, val_size,
                             mt_flags & (BTREE_EPHEMERAL | BTREE_PHYSICAL | BTREE_NONPERSISTENT)};
    zemt_t *fs = owner_is_fs(owner) ? static_cast<zemt_t *>(owner) : nullptr;
    obj_t *o = nullptr;
    err = obj_create(oc, storage_type_bits(mt_flags), 0, &row, &cp, bs, fs, xid, &o);
    if (err)
        return err;
    auto *mt = reinterpret_cast<mtree_t *>(o);
    // mtree_init_new does not touch the object header, and mtree_phys_validate reads the subtype
    // from it.
    mt->mt_phys->mt_o.o_subtype = subtype;
    btree_node_t *base = nullptr;
    err = btree_create(owner, tree_flags, subtype, node_size, key_size, val_size, cmp, xid, &base);
    if (!err) {
        btree_node_dirty(base, xid);
        // Level 0 is the base tree. Its id is stored before the count goes to 1, and the counting
        // functions and mtree_entry_size_check open this level.
        levels(mt)[0] = obj_oid(&base->bn_obj);
        mp(mt)->mt_level_count = 1;
        err = mark_dirty(mt, xid);
        // If the new tree cannot be marked dirty, its base is deleted as well, and the reference
        // to the base is dropped either way. The error branch below then deletes, invalidates and
        // releases the mtree object and leaves *out unset.
        if (err)
            btree_delete(base, xid, nullptr);
        btree_node_put(base, 0);
    }
    if (err) {
        obj_delete(o, xid);
        obj_invalidate(o);
        obj_release(o);
        return err;
    }
    *out = mt;
    return 0;
}

int mtree_get(void *owner, uint64_t oid, uint64_t snap_xid, uint32_t mt_flags, uint32_t get_flags, uint32_t subtype,
              btree_key_cmp_t cmp, uint64_t xid, mtree_t **out)
{
    if (!owner || !out)
        return ZE_EINVAL;
    obj_cache_t *oc = owner_cache(owner);
    if (!oc || !oc->oc_nx)
        return ZE_EINVAL;
    obj_class_t row;
    int err = class_row(subtype, &row);
    if (err)
        return err;
    uint32_t gf = storage_type_bits(mt_flags);
    // Bit 0x1 asks for an object that will be changed; for a physical tree that also means
    // relocating it.
    if (get_flags & 0x1) {
        gf |= OBJ_GET_MODIFY;
        if (mt_flags & BTREE_PHYSICAL)
            gf |= OBJ_GET_RELOCATE;
    }
    mtree_load_params_t lp{cmp, owner};
    zemt_t *fs = owner_is_fs(owner) ? static_cast<zemt_t *>(owner) : nullptr;
    obj_t *o = nullptr;
    err = obj_get(oc, gf, oid, &row, &lp, nx_block_size(oc->oc_nx), fs, snap_xid, 0, xid, &o);
    if (err)
        return err;
    auto *mt = reinterpret_cast<mtree_t *>(o);
    // A cached object was validated when read; the caller's comparator and
    // owner are the ones to use from now on.
    mt->mt_cmp = cmp;
    // fs is null when the owner is not a file system, matching what mtree_validate stores.
    mt->mt_owner = fs;
    *out = mt;
    return 0;
}

// Frees nothing itself: it queues the tree with the reaper, and mtree_reap does the deleting. With
// reap_pos the tree becomes an entry of its own whose position is returned, otherwise it is added
// as a sub-object.
int mtree_delete(mtree_t *mt, uint64_t xid, uint64_t *reap_pos)
{
    if (!mt)
        return ZE_EINVAL;
    nx_t *nx = nx_of(mt);
    // The encryption bit is dropped from the type handed to the reaper; the other type flags are
    // passed on.
    uint32_t type = obj_type_flags(&mt->mt_obj) & ~uint32_t(OBJ_ENCRYPTED);
    uint64_t fs_oid = mt->mt_owner ? obj_oid(static_cast<obj_t *>(mt->mt_owner)) : 0;
    uint64_t oid = obj_oid(&mt->mt_obj);
    int err = reap_pos ? nx_reaper_add(nx, type, obj_size(&mt->mt_obj), fs_oid, oid, xid, 0, reap_pos)
                       : nx_reaper_add_sub_object(nx, type, obj_size(&mt->mt_obj), fs_oid, oid, xid, 0);
    if (err)
        MT_LOG_ERR("error adding mtree 0x%llx type 0x%x to reap list: %d\n", (unsigned long long)oid, type, err);
    return err;
}

int mtree_reap(obj_t *o, uint32_t, void *, uint32_t, uint64_t xid)
{
    auto *mt = reinterpret_cast<mtree_t *>(o);
    if (!mt->mt_phys)
        return ZE_EINVAL;
    if (!mt->mt_owner && o->o_fs)
        mt->mt_owner = o->o_fs;
    // Holds the latest failure of opening or deleting a tree. Such a failure does not stop the
    // work: the remaining trees and the object itself are still deleted, and the error is returned
    // at the end.
    int last = 0;
    if (o->o_fs) {
        obj_t *fso = reinterpret_cast<obj_t *>(o->o_fs);
        int err = obj_modify(fso, 0, xid);
        if (err)
            MT_LOG_ERR("obj_modify(fs %lld) failed: %d\n", (long long)obj_oid(fso), err);
    }
    if (mp(mt)->mt_ephemeral_oid) {
        btree_node_t *eph = nullptr;
        int err = open_eph(mt, BTREE_GET_MODIFY, xid, &eph);
        if (err) {
            MT_LOG_ERR("failed to get ephemeral tree for deletion: %d\n", err);
            last = err;
        } else {
            err = btree_delete(eph, xid, nullptr);
            if (err)
                last = err;
            btree_node_put(eph, 0);
            mp(mt)->mt_ephemeral_oid = 0;
        }
    }
    // Runs from the highest level down to the base. The count is cut to mt_max_levels so that the
    // walk starts inside the array.
    for (int i = int(std::min(mp(mt)->mt_level_count, mp(mt)->mt_max_levels)) - 1; i >= 0; i--) {
        btree_node_t *t = nullptr;
        int err = open_level(mt, uint32_t(i), 0, 0, xid, &t);
        if (err) {
            MT_LOG_ERR("failed to get tree for deletion: %d\n", err);
            last = err;
            continue;
        }
        err = btree_delete(t, xid, nullptr);
        if (err) {
            MT_LOG_ERR("tree delete failed: %d\n", err);
            last = err;
        }
        btree_node_put(t, 0);
    }
    obj_delete(o, xid);
    obj_invalidate(o);
    return last;
}

// Returns the changes tree, creating it at the first change. The caller must hold the write lock
// and have called prepare, since a new tree's id is written into the block. The caller puts the
// returned node.
int mtree_ephemeral_tree_get(mtree_t *mt, uint64_t xid, btree_node_t **out)
{
    if (mp(mt)->mt_ephemeral_oid)
        return open_eph(mt, BTREE_GET_MODIFY, xid, out);
    btree_node_t *eph = nullptr;
    int err = btree_create(tree_owner(mt), eph_create_flags(mt), obj_subtype(&mt->mt_obj), mp(mt)->mt_node_size,
                           mp(mt)->mt_key_size, mp(mt)->mt_val_size, mt->mt_cmp, xid, &eph);
    if (err)
        return err;
    btree_node_dirty(eph, xid);
    mp(mt)->mt_ephemeral_oid = obj_oid(&eph->bn_obj);
    err = mark_dirty(mt, xid);
    if (err) {
        // The id is cleared again before the tree is deleted, so no later read tries to open a
        // tree that is gone.
        mp(mt)->mt_ephemeral_oid = 0;
        btree_delete(eph, xid, nullptr);
        btree_node_put(eph, 0);
        return err;
    }
    *out = eph;
    return 0;
}

// ---------------------------------------------------------------- changes

namespace {

// BTREE_GHOST_LEN is reserved for removals, so a caller may not pass it as a value length. An
// empty value is accepted only in trees with BTREE_ALLOW_GHOSTS.
int value_allowed(mtree_t *mt, uint32_t vlen)
{
    if (vlen == BTREE_GHOST_LEN)
        return ZE_EINVAL;
    if (vlen == 0 && !(mp(mt)->mt_btflags & BTREE_ALLOW_GHOSTS))
        return ZE_EINVAL;
    return 0;
}

// A change of the ephemeral tree under the write lock: body runs on it, the
// tree is marked dirty whatever body returned, and checked when all went well.
template <class Body>
int change_ephemeral(mtree_t *mt, uint64_t xid, Body body)
{
    obj_lock(&mt->mt_obj, W);
    // Comes before the changes tree is fetched, because fetching may create it and store its id in
    // this object's block.
    int err = prepare(mt, xid);
    btree_node_t *eph = nullptr;
    if (!err)
        err = mtree_ephemeral_tree_get(mt, xid, &eph);
    if (!err) {
        err = body(eph);
        int e = mark_dirty(mt, xid);
        // An error from body takes precedence; the one from mark_dirty is returned only when body
        // succeeded.
        if (!err)
            err = e;
        if (!err)
            mtree_check_ephemeral(mt, eph, xid);
        btree_node_put(eph, 0);
    }
    obj_unlock(&mt->mt_obj, W);
    return err;
}

// Writes to the changes tree alone. The levels keep their old entry for the key, but reads of the
// current state ask the changes tree first, so the new entry hides it.
int change(mtree_t *mt, const void *key, uint32_t klen, const void *val, uint32_t vlen, uint64_t xid)
{
    return change_ephemeral(mt, xid,
                            [&](btree_node_t *eph) { return bt_insert(eph, 0, key, klen, val, vlen, xid); });
}

} // namespace

int mtree_insert(mtree_t *mt, uint64_t, const void *key, uint32_t klen, const void *val, uint32_t vlen, uint64_t xid)
{
    if (!mt)
        return ZE_EINVAL;
    int err = value_allowed(mt, vlen);
    return err ? err : change(mt, key, klen, val, vlen, xid);
}

// The same operation as an insert: the levels are not searched for an existing key first.
int mtree_update(mtree_t *mt, uint64_t snap_xid, const void *key, uint32_t klen, const void *val, uint32_t vlen,
                 uint64_t xid)
{
    return mtree_insert(mt, snap_xid, key, klen, val, vlen, xid);
}

// Erases nothing from the levels. It stores a removal entry in the changes tree, and lookups that
// meet this entry first report the key as missing.
int mtree_remove(mtree_t *mt, uint64_t, const void *key, uint32_t klen, uint64_t xid)
{
    if (!mt)
        return ZE_EINVAL;
    return change(mt, key, klen, nullptr, BTREE_GHOST_LEN, xid);
}

int mtree_insert_merge(mtree_t *mt, uint64_t, const void *key, uint32_t klen, const void *val, uint32_t vlen,
                       uint64_t xid, btree_merge_cb_t cb, void *ctx)
{
    if (!mt)
        return ZE_EINVAL;
    int err = value_allowed(mt, vlen);
    if (err)
        return err;
    if (klen > key_limit(mt))
        return ZE_EINVAL;
    kv_buf kb, vb;
    // The key buffer gets at least one byte for an empty key. The value buffer takes the largest
    // value the tree allows, as the current value is read into it.
    if ((err = kb.alloc(klen ? klen : 1)) != 0 || (err = vb.alloc(val_limit(mt))) != 0)
        return err;
    std::memcpy(kb.p, key, klen);
    return change_ephemeral(mt, xid, [&](btree_node_t *eph) {
        uint32_t kl = klen, vl = mp(mt)->mt_val_size ? mp(mt)->mt_val_size : vb.cap;
        bool in_eph = false;
        // The lock flag is true because change_ephemeral already holds the write lock, and taking
        // the read lock here as well would lock the object twice.
        int e = mtree_lookup(mt, 0, kb.p, &kl, 0, vb.p, &vl, true, &in_eph);
        // The callback works on an entry of the changes tree. If the current value was found in a
        // level it is copied up first; one already in the changes tree is used as it is.
        if (!e && !in_eph)
            e = bt_insert(eph, 0, kb.p, klen, vb.p, vl, xid);
        if (!e)
            e = btree_update_with_callback(eph, 0, kb.p, klen, val, vlen, xid, cb, ctx);
        return e;
    });
}

// ---------------------------------------------------------------- reads

int mtree_lookup(mtree_t *mt, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                 uint32_t *vlen, bool locked, bool *in_ephemeral)
{
    if (!mt || !klen || !vlen)
        return ZE_EINVAL;
    if (in_ephemeral)
        *in_ephemeral = false;
    if (!locked)
        obj_lock(&mt->mt_obj, R);
    snap_xid = read_point(mt, snap_xid);
    // Each tree is asked with the caller's original lengths, since a lookup may overwrite them.
    uint32_t kl0 = *klen, vl0 = *vlen;
    int err = ZE_ENOENT;
    // The changes tree holds current state only, so a read at a snapshot goes straight to the
    // levels.
    if (!snap_xid && mp(mt)->mt_ephemeral_oid) {
        btree_node_t *eph = nullptr;
        err = open_eph(mt, 0, 0, &eph);
        if (!err) {
            err = btree_lookup_eq(eph, 0, key, klen, kcap, val, vlen, nullptr);
            btree_node_put(eph, 0);
            if (!err && in_ephemeral)
                *in_ephemeral = true;
        }
    }
    // Goes from the highest level to the base and continues only while the answer is ZE_ENOENT;
    // with three levels the order is 2, 1, 0. A value, a removal entry or a real error ends the
    // search.
    for (int i = int(mp(mt)->mt_level_count) - 1; err == ZE_ENOENT && i >= 0; i--) {
        *klen = kl0;
        *vlen = vl0;
        btree_node_t *t = nullptr;
        err = open_level(mt, uint32_t(i), snap_xid, 0, 0, &t);
        if (!err) {
            err = btree_lookup_eq(t, snap_xid, key, klen, kcap, val, vlen, nullptr);
            btree_node_put(t, 0);
        }
    }
    // A removal becomes ZE_ENOENT only after the loop. Translated inside it, the search would go
    // on to an older level and bring the removed key back.
    if (!err && is_marker(*vlen)) {
        err = ZE_ENOENT;
        if (in_ephemeral)
            *in_ephemeral = false;
    }
    // A miss hands back the lengths the caller passed in, so the same variables can be used for
    // another lookup.
    if (err == ZE_ENOENT) {
        *klen = kl0;
        *vlen = vl0;
    }
    if (!locked)
        obj_unlock(&mt->mt_obj, R);
    return err;
}

namespace {

btree_lookup_mode_t bt_mode(mtree_lookup_mode_t m)
{
    switch (m) {
    case MTREE_LOOKUP_LT: return BTREE_LOOKUP_LT;
    case MTREE_LOOKUP_LE: return BTREE_LOOKUP_LE;
    case MTREE_LOOKUP_GE: return BTREE_LOOKUP_GE;
    // Stands for MTREE_LOOKUP_GT, the one mode left; lookup_mode_locked has already refused values
    // outside the range.
    default: return BTREE_LOOKUP_GT;
    }
}

} // namespace

namespace mtree_detail {

// Asks the trees for their nearest key in the wanted direction and keeps the best answer. If that
// is a removal, it searches again from there. The caller holds the tree's lock and has already
// passed snap_xid through read_point.
int lookup_mode_locked(mtree_t *mt, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                       uint32_t *vlen, mtree_lookup_mode_t mode)
{
    if (mode < MTREE_LOOKUP_LT || mode > MTREE_LOOKUP_GT)
        return ZE_EINVAL;
    const uint32_t ksz = key_limit(mt), vsz = val_limit(mt);
    // The search buffer holds ksz bytes, so a longer key is refused before it is copied.
    if (*klen > ksz)
        return ZE_EINVAL;
    kv_buf search, kb, vb, ck, cv;
    int err;
    if ((err = search.alloc(ksz)) || (err = kb.alloc(ksz)) || (err = vb.alloc(vsz)) || (err = ck.alloc(ksz)) ||
        (err = cv.alloc(vsz)))
        return err;
    uint32_t slen = *klen;
    std::memcpy(search.p, key, slen);
    // LT and LE want the greatest key on their side of the search key, GE and GT the smallest.
    const bool want_max = mode == MTREE_LOOKUP_LT || mode == MTREE_LOOKUP_LE;
    const uint32_t vin = mp(mt)->mt_val_size ? mp(mt)->mt_val_size : vsz;
    const uint32_t kin_fixed = mp(mt)->mt_key_size;
    for (;;) {
        bool have = false;
        uint32_t cklen = 0, cvlen = 0;
        bool done = false;
        int ntrees = int(mp(mt)->mt_level_count) + 1;
        // Step 0 is the changes tree, and step s opens level ntrees - 1 - s. With three levels
        // ntrees is 4, and steps 1, 2 and 3 open levels 2, 1 and 0.
        for (int step = 0; step < ntrees && !done; step++) {
            btree_node_t *t = nullptr;
            bool eph = step == 0;
            if (eph) {
                if (snap_xid || !mp(mt)->mt_ephemeral_oid)
                    continue;
                err = open_eph(mt, 0, 0, &t);
            } else {
                err = open_level(mt, uint32_t(ntrees - 1 - step), snap_xid, 0, 0, &t);
            }
            if (err)
                return err;
            // The search key is copied afresh for each tree because the lookup replaces it with
            // the key it found.
            std::memcpy(kb.p, search.p, slen);
            uint32_t kl = kin_fixed ? kin_fixed : slen, vl = vin;
            err = btree_lookup(t, eph ? 0 : snap_xid, kb.p, &kl, ksz, vb.p, &vl, bt_mode(mode), nullptr);
            btree_node_put(t, 0);
            if (err == ZE_ENOENT)
                continue;
            if (err)
                return err;
            int res = 0;
            if (!have) {
                // The first answer has nothing to be compared with, so res is set to whichever
                // sign makes it win below.
                res = want_max ? 1 : -1;
            } else if ((err = compare(mt, kb.p, kl, ck.p, cklen, &res)) != 0) {
                return err;
            }
            // The comparison is strict, so an equal key from an older tree does not replace the
            // one already held. If the changes tree removes 12 and level 0 still has 12, the
            // removal stays the candidate.
            if (want_max ? res > 0 : res < 0) {
                have = true;
                cklen = kl;
                cvlen = vl;
                std::memcpy(ck.p, kb.p, kl);
                // A removal has no value bytes, and its length would run far past the buffer.
                if (!is_marker(vl))
                    std::memcpy(cv.p, vb.p, vl);
                // An exact match in the changes tree is both the nearest possible key and its
                // newest entry, so the levels need not be asked.
                if (eph && !is_marker(vl) && (mode == MTREE_LOOKUP_LE || mode == MTREE_LOOKUP_GE)) {
                    int eq = 1;
                    if ((err = compare(mt, kb.p, kl, search.p, slen, &eq)) != 0)
                        return err;
                    done = eq == 0;
                }
            }
        }
        if (!have)
            return ZE_ENOENT;
        if (is_marker(cvlen)) {
            // The newest entry of that key removes it: look past it.
            std::memcpy(search.p, ck.p, cklen);
            slen = cklen;
            // The next round must exclude the removed key, or it would be found again for ever.
            // For LE 20 with 10 stored and 20 removed, the first round picks the removal, and the
            // second runs as LT 20 and returns 10.
            if (mode == MTREE_LOOKUP_LE)
                mode = MTREE_LOOKUP_LT;
            else if (mode == MTREE_LOOKUP_GE)
                mode = MTREE_LOOKUP_GT;
            continue;
        }
        // The capacity is read before *vlen is overwritten. If either buffer is too small the
        // caller gets the needed lengths with ZE_ERANGE, and both buffers are left alone.
        uint32_t vcap = *vlen;
        *klen = cklen;
        *vlen = cvlen;
        if (kcap < cklen || vcap < cvlen)
            return ZE_ERANGE;
        std::memcpy(key, ck.p, cklen);
        std::memcpy(val, cv.p, cvlen);
        return 0;
    }
}

} // namespace mtree_detail

int mtree_lookup_mode(mtree_t *mt, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                      uint32_t *vlen, mtree_lookup_mode_t mode)
{
    if (!mt || !key || !klen || !vlen)
        return ZE_EINVAL;
    obj_lock(&mt->mt_obj, R);
    int err = lookup_mode_locked(mt, read_point(mt, snap_xid), key, klen, kcap, val, vlen, mode);
    obj_unlock(&mt->mt_obj, R);
    return err;
}

int mtree_lookup_eq(mtree_t *mt, uint64_t s, void *k, uint32_t *kl, uint32_t kc, void *v, uint32_t *vl)
{
    return mtree_lookup(mt, s, k, kl, kc, v, vl, false, nullptr);
}
int mtree_lookup_lt(mtree_t *mt, uint64_t s, void *k, uint32_t *kl, uint32_t kc, void *v, uint32_t *vl)
{
    return mtree_lookup_mode(mt, s, k, kl, kc, v, vl, MTREE_LOOKUP_LT);
}
int mtree_lookup_le(mtree_t *mt, uint64_t s, void *k, uint32_t *kl, uint32_t kc, void *v, uint32_t *vl)
{
    return mtree_lookup_mode(mt, s, k, kl, kc, v, vl, MTREE_LOOKUP_LE);
}
int mtree_lookup_ge(mtree_t *mt, uint64_t s, void *k, uint32_t *kl, uint32_t kc, void *v, uint32_t *vl)
{
    return mtree_lookup_mode(mt, s, k, kl, kc, v, vl, MTREE_LOOKUP_GE);
}
int mtree_lookup_gt(mtree_t *mt, uint64_t s, void *k, uint32_t *kl, uint32_t kc, void *v, uint32_t *vl)
{
    return mtree_lookup_mode(mt, s, k, kl, kc, v, vl, MTREE_LOOKUP_GT);
}

// ---------------------------------------------------------------- iteration

int mtree_iterator_init(mtree_iter_t *it, mtree_t *mt, uint64_t snap_xid, uint32_t flags, void *key, uint32_t klen,
                        uint32_t kcap, void *val, uint32_t vcap)
{
    // The iterator keeps pointers to the caller's key and value buffers. They must outlive it, and
    // the key must not be altered between steps, since the next search starts from it.
    it->mi_tree = mt;
    it->mi_snap_xid = snap_xid;
    it->mi_flags = flags & ~BTREE_ITER_FINISHED;
    it->mi_key_cap = kcap;
    it->mi_val_cap = vcap;
    it->mi_error = 0;
    it->mi_key = key;
    it->mi_val = val;
    it->mi_key_len = klen;
    it->mi_val_len = vcap;
    int err;
    if (flags & BTREE_ITER_START_AFTER) {
        err = mtree_lookup_gt(mt, snap_xid, key, &it->mi_key_len, kcap, val, &it->mi_val_len);
    } else if (flags & BTREE_ITER_START_LE) {
        err = mtree_lookup_le(mt, snap_xid, key, &it->mi_key_len, kcap, val, &it->mi_val_len);
        // With nothing at or before the start key, iteration begins at the first key after it.
        // With keys 10 and 20, a start of 15 gives 10, and a start of 5 also gives 10 through this
        // second lookup.
        if (err == ZE_ENOENT) {
            it->mi_key_len = klen;
            it->mi_val_len = vcap;
            err = mtree_lookup_ge(mt, snap_xid, key, &it->mi_key_len, kcap, val, &it->mi_val_len);
        }
    } else {
        err = mtree_lookup_ge(mt, snap_xid, key, &it->mi_key_len, kcap, val, &it->mi_val_len);
    }
    // An empty range returns ZE_ENOENT and is merely finished; other errors are also kept in
    // mi_error, which later calls return.
    if (err) {
        it->mi_flags |= BTREE_ITER_FINISHED;
        if (err != ZE_ENOENT)
            it->mi_error = err;
    }
    return err;
}

// No position inside a tree is held. Each step is a new lookup for the first key after the current
// one and takes the lock for itself, so the tree may change between steps.
int mtree_iterator_next(mtree_iter_t *it)
{
    if (it->mi_error)
        return it->mi_error;
    if (it->mi_flags & BTREE_ITER_FINISHED)
        return ZE_ENOENT;
    // The last lookup left the length of its value here, which would otherwise serve as the
    // capacity for the next one.
    it->mi_val_len = it->mi_val_cap;
    int err = mtree_lookup_gt(it->mi_tree, it->mi_snap_xid, it->mi_key, &it->mi_key_len, it->mi_key_cap, it->mi_val,
                              &it->mi_val_len);
    // Reaching the end returns 0, so a caller must ask mtree_iterator_done before using the
    // buffers; they still hold the last entry. A further call returns ZE_ENOENT.
    if (err == ZE_ENOENT) {
        it->mi_flags |= BTREE_ITER_FINISHED;
        return 0;
    }
    if (err)
        it->mi_error = err;
    return err;
}

// Three outcomes: a stored error, 1 at the end, or 0 while the buffers hold an entry.
int mtree_iterator_done(mtree_iter_t *it)
{
    if (it->mi_error)
        return it->mi_error;
    return (it->mi_flags & BTREE_ITER_FINISHED) ? 1 : 0;
}

// ---------------------------------------------------------------- counts

namespace {

template <typename F>
int with_base(mtree_t *mt, F f)
{
    if (!mt)
        return ZE_EINVAL;
    obj_lock(&mt->mt_obj, R);
    int err = 0;
    // Passes f the base tree, or null when there are no levels. The counts built on this describe
    // level 0 alone, without higher levels or pending changes.
    if (mp(mt)->mt_level_count) {
        btree_node_t *b = nullptr;
        err = open_level(mt, 0, 0, 0, 0, &b);
        if (!err) {
            err = f(b);
            btree_node_put(b, 0);
        }
    } else {
        err = f(nullptr);
    }
    obj_unlock(&mt->mt_obj, R);
    return err;
}

} // namespace

int mtree_levels(mtree_t *mt, uint32_t *count)
{
    return with_base(mt, [&](btree_node_t *b) { return b ? btree_levels(b, count) : (*count = 0, 0); });
}

int mtree_node_count(mtree_t *mt, uint64_t *count)
{
    return with_base(mt, [&](btree_node_t *b) { return b ? btree_node_count(b, count) : (*count = 0, 0); });
}

int mtree_block_count(mtree_t *mt, uint64_t *count)
{
    *count = 0;
    if (!mt)
        return ZE_EINVAL;
    obj_lock(&mt->mt_obj, R);
    // The object itself, unless it lives in the checkpoint area; the changes
    // tree always does and takes no block.
    uint64_t n = obj_is_ephemeral(&mt->mt_obj) ? 0 : 1;
    int err = 0;
    // Levels kept as ephemeral trees take no blocks of their own, so none are walked. Otherwise a
    // virtual tree with levels of 3 and 5 nodes counts 1 + 3 + 5 = 9.
    const uint32_t count_levels =
        (mp(mt)->mt_btflags & BTREE_EPHEMERAL) ? 0 : std::min(mp(mt)->mt_level_count, mp(mt)->mt_max_levels);
    for (uint32_t i = 0; i < count_levels && !err; i++) {
        btree_node_t *t = nullptr;
        err = open_level(mt, i, 0, 0, 0, &t);
        if (err)
            break;
        uint64_t nodes = 0;
        err = btree_node_count(t, &nodes);
        n += nodes;
        btree_node_put(t, 0);
    }
    obj_unlock(&mt->mt_obj, R);
    // A partial sum is not handed out: after an error *count stays 0.
    if (!err)
        *count = n;
    return err;
}

int mtree_key_count(mtree_t *mt, uint64_t *count)
{
    return with_base(mt, [&](btree_node_t *b) { return b ? btree_key_count(b, count) : (*count = 0, 0); });
}

int mtree_entry_size_check(mtree_t *mt, uint32_t klen, uint32_t vlen)
{
    if (!mt)
        return ZE_EINVAL;
    obj_lock(&mt->mt_obj, R);
    btree_node_t *b = nullptr;
    int err = open_level(mt, 0, 0, 0, 0, &b);
    if (err) {
        MT_LOG_ERR("btree_get failed: %d\n", err);
        // ZE_ERANGE from the failed open is changed so that a caller cannot take it for an answer
        // about the entry's size.
        if (err == ZE_ERANGE)
            err = ZE_EIO;
    } else {
        err = btree_key_val_fits(b, klen, vlen);
        btree_node_put(b, 0);
    }
    obj_unlock(&mt->mt_obj, R);
    return err;
}

// ---------------------------------------------------------------- checks and printing

int mtree_check(mtree_t *mt, bool print, int print_level)
{
    if (!mt)
        return ZE_EINVAL;
    obj_lock(&mt->mt_obj, R);
    // Keeps the first failure, while the remaining trees are still checked and their errors
    // logged.
    int first = 0;
    if (mp(mt)->mt_ephemeral_oid) {
        btree_node_t *eph = nullptr;
        int err = open_eph(mt, 0, 0, &eph);
        if (err) {
            MT_LOG_ERR("mtree check failed to get in-memory btree: %d\n", err);
            first = err;
        } else {
            if (print)
                MT_LOG_INFO("ephemeral: ");
            err = btree_check(eph, print, print_level);
            if (err) {
                MT_LOG_ERR("mtree check of in-memory btree failed: %d\n", err);
                first = err;
            }
            btree_node_put(eph, 0);
        }
    }
    for (int i = int(mp(mt)->mt_level_count) - 1; i >= 0; i--) {
        btree_node_t *t = nullptr;
        int err = open_level(mt, uint32_t(i), 0, 0, 0, &t);
        if (err) {
            MT_LOG_ERR("mtree check failed to get level %d btree: %d\n", i, err);
            if (!first)
                first = err;
            continue;
        }
        if (print)
            MT_LOG_INFO("level %2d : ", i);
        err = btree_check(t, print, print_level);
        if (err) {
            MT_LOG_ERR("mtree check of level %d btree failed: %d\n", i, err);
            if (!first)
                first = err;
        }
        btree_node_put(t, 0);
    }
    obj_unlock(&mt->mt_obj, R);
    return first;
}

void mtree_print(mtree_t *mt)
{
    if (!mt)
        return;
    obj_lock(&mt->mt_obj, R);
    if (mp(mt)->mt_ephemeral_oid) {
        btree_node_t *eph = nullptr;
        int err = open_eph(mt, 0, 0, &eph);
        if (err) {
            MT_LOG_ERR("mtree print failed to get in-memory btree: %d\n", err);
        } else {
            btree_print(eph);
            btree_node_put(eph, 0);
        }
    }
    // A level that cannot be opened is logged and skipped, so the others are still printed.
    for (int i = int(mp(mt)->mt_level_count) - 1; i >= 0; i--) {
        btree_node_t *t = nullptr;
        int err = open_level(mt, uint32_t(i), 0, 0, 0, &t);
        if (err) {
            MT_LOG_ERR("mtree check failed to get level %d btree: %d\n", i, err);
            continue;
        }
        btree_print(t);
        btree_node_put(t, 0);
    }
    obj_unlock(&mt->mt_obj, R);
}

namespace {

// State shared by the calls of one mtree_check_recent_sanity run. seen is a temporary tree of the
// keys already met, cb and ctx belong to the caller, and xid is the transaction used for writing
// to seen.
struct recent_ctx {
    btree_node_t *seen;
    btree_recent_cb_t cb;
    void *ctx;
    uint64_t xid;
};

// Stands in when the caller gave no callback: the trees are still checked, but nothing is reported
// per entry.
int recent_noop(void *, void *, uint64_t, const void *, uint32_t, const void *, uint32_t) { return 0; }

} // namespace

// Passes on the first entry met for a key and drops later ones. Since the changes tree and then
// the higher levels are walked first, that entry is the newest.
int mtree_recent_sanity_callback(void *owner, void *ctx, uint64_t xid, const void *key, uint32_t klen,
                                 const void *val, uint32_t vlen)
{
    auto *rc = static_cast<recent_ctx *>(ctx);
    uint8_t one = 0;
    uint32_t vl = 1;
    uint32_t kl = klen;
    // Only a presence test: the key is not copied back.
    int err = btree_lookup_eq(rc->seen, 0, const_cast<void *>(key), &kl, 0, &one, &vl, nullptr);
    if (err == 0)
        return 0;
    if (err != ZE_ENOENT)
        return err;
    // Only the key matters in this tree, so it is stored with the removal length and no value.
    err = bt_insert(rc->seen, 0, key, klen, nullptr, BTREE_GHOST_LEN, rc->xid);
    if (err) {
        MT_LOG_ERR("error adding key to temporary key tree: %d\n", err);
        return err;
    }
    // A removed key is noted as seen before this return but not reported. Its older value in a
    // lower level is then skipped too, instead of being passed on as live.
    if (is_marker(vlen))
        return 0;
    return rc->cb(owner, rc->ctx, xid, key, klen, val, vlen);
}

int mtree_check_recent_sanity(mtree_t *mt, uint64_t xid, btree_recent_cb_t cb, void *ctx)
{
    if (!mt)
        return ZE_EINVAL;
    obj_lock(&mt->mt_obj, R);
    recent_ctx rc{nullptr, cb, ctx, xid};
    btree_recent_cb_t use = recent_noop;
    void *use_ctx = nullptr;
    int err = 0;
    if (cb) {
        uint64_t open = obj_cache_services()->tx_open_xid(nx_of(mt));
        // The temporary tree is written under the open transaction if there is one, and otherwise
        // under the xid being checked.
        rc.xid = open ? open : xid;
        err = btree_create(tree_owner(mt), 0x2c, 0, block_size_of(mt), mp(mt)->mt_key_size, 1, mt->mt_cmp, rc.xid,
                           &rc.seen);
        if (err) {
            obj_unlock(&mt->mt_obj, R);
            return err;
        }
        use = mtree_recent_sanity_callback;
        use_ctx = &rc;
    }
    if (mp(mt)->mt_ephemeral_oid) {
        btree_node_t *eph = nullptr;
        int e = open_eph(mt, 0, 0, &eph);
        if (e) {
            MT_LOG_ERR("failed to get in-memory btree: %d\n", e);
            err = e;
        } else {
            // A changes tree that is not newer than xid has nothing recent in it and is left out.
            if (obj_xid(&eph->bn_obj) > xid) {
                e = btree_check_recent_sanity(eph, xid, use, use_ctx);
                if (e) {
                    MT_LOG_ERR("check of in-memory btree failed: %d\n", e);
                    err = e;
                }
            }
            btree_node_put(eph, 0);
        }
    }
    for (int i = int(mp(mt)->mt_level_count) - 1; !err && i >= 0; i--) {
        btree_node_t *t = nullptr;
        int e = open_level(mt, uint32_t(i), 0, 0, 0, &t);
        if (e) {
            MT_LOG_ERR("failed to get level %d btree: %d\n", i, e);
            err = e;
            break;
        }
        bool recent = obj_xid(&t->bn_obj) > xid;
        if (recent) {
            e = btree_check_recent_sanity(t, xid, use, use_ctx);
            if (e) {
                MT_LOG_ERR("check of level %d btree failed: %d\n", i, e);
                err = e;
            }
        }
        btree_node_put(t, 0);
        // The first level not newer than xid ends the walk, the ones below being taken as older
        // still. With xid 8 and levels 2, 1 and 0 at 12, 9 and 5, the first two are checked and
        // the loop stops at level 0.
        if (!recent)
            break;
    }
    // Reached after failures in the walk as well, so the temporary tree does not outlive the call.
    if (rc.seen) {
        btree_delete(rc.seen, rc.xid, nullptr);
        btree_node_put(rc.seen, 0);
    }
    obj_unlock(&mt->mt_obj, R);
    return err;
}
