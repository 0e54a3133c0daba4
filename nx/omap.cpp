// Object maps: the class operations, creating and opening a map, adding,
// removing and looking up mappings, printing records and the checkpoint
// walk and fix-up. Reaping a map and cleaning after snapshot deletion live
// in omap_reap.cpp.
#include "nx/omap.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "nx/core_util.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/reaper.h"
#include "nx/tree.h"
#include "nx/tx_standin.h"
#include "nx/omap_internal.h"

using namespace omap_detail;

// ---- Owners ------------------------------------------------------------------------

bool omap_owner_is_fs(const void *owner)
{
    // The cast reads the object header at the very start of the owner, so whatever is passed here
    // must begin with an obj_t. Null answers false, which sends callers down the container path,
    // where null is refused.
    return owner && obj_type(static_cast<const obj_t *>(owner)) == OBJ_TYPE_FS;
}

// A container superblock is its own answer; any other object is resolved through the cache it
// belongs to. An object with no cache gives null, so callers must test the result.
nx_t *omap_owner_nx(void *owner)
{
    if (!owner)
        return nullptr;
    auto *o = static_cast<obj_t *>(owner);
    if (obj_type(o) == OBJ_TYPE_NX_SUPERBLOCK)
        return static_cast<nx_t *>(owner);
    return o->o_cache ? o->o_cache->oc_nx : nullptr;
}

// Hands back where the owner keeps its map's oid and the mutex that guards that field. The mutex
// is not taken here: the caller locks it before reading or writing through omap_oid. Volumes
// answer through the service table, so a table without that entry yields ZE_ENOTSUP.
int omap_owner_state(void *owner, pthread_mutex_t **lock, uint64_t **omap_oid)
{
    if (!owner)
        return ZE_EINVAL;
    if (omap_owner_is_fs(owner)) {
        auto fn = obj_cache_services()->fs_omap_state;
        return fn ? fn(static_cast<zemt_t *>(owner), lock, omap_oid) : int(ZE_ENOTSUP);
    }
    nx_t *nx = omap_owner_nx(owner);
    // The pointer returned below aims into nx_raw and the mutex is about to be locked by the
    // caller, so both must exist first.
    if (!nx || !nx->nx_raw || !nx->nx_omap_lock_inited)
        return ZE_EINVAL;
    *lock = &nx->nx_omap_lock;
    *omap_oid = &nx->nx_raw->nx_omap_oid;
    return 0;
}

namespace omap_detail {

// Makes the owner's record changeable in xid before a new map oid is written into it. Volumes go
// through the service table, while the container's superblock object is modified directly.
int owner_modify(void *owner, uint64_t xid)
{
    if (omap_owner_is_fs(owner)) {
        auto fn = obj_cache_services()->fs_modify;
        return fn ? fn(static_cast<zemt_t *>(owner), xid) : int(ZE_ENOTSUP);
    }
    nx_t *nx = omap_owner_nx(owner);
    return nx ? obj_modify(&nx->nx_o, 0, xid) : int(ZE_EINVAL);
}

// Called after the owner's map oid has changed. A volume uses the same service entry as
// owner_modify, and a superblock that is already dirty needs no second call.
int owner_dirty(void *owner, uint64_t xid)
{
    if (omap_owner_is_fs(owner)) {
        auto fn = obj_cache_services()->fs_modify;
        return fn ? fn(static_cast<zemt_t *>(owner), xid) : int(ZE_ENOTSUP);
    }
    nx_t *nx = omap_owner_nx(owner);
    if (!nx)
        return ZE_EINVAL;
    if (nx->nx_o.o_flags & OBJ_F_DIRTY)
        return 0;
    return obj_dirty(&nx->nx_o, xid, 0);
}

// The owner in the form the tree calls expect: the volume if the map has one, otherwise the
// container found through the map's cache. It depends on om_fs, which omap_init and
// omap_checkpoint_fixup set.
void *map_owner(omap_t *om)
{
    if (om->om_fs)
        return om->om_fs;
    return om->om_obj.o_cache ? static_cast<void *>(om->om_obj.o_cache->oc_nx) : nullptr;
}

// Rounds a byte size up to whole blocks: with 4096-byte blocks, 4097 becomes (4097 + 4095) / 4096
// = 2. The sum is done in 64 bits so that a size near the 32-bit limit cannot wrap. A block size
// of zero gives 1 instead of dividing by zero.
uint64_t blocks_for(nx_t *nx, uint32_t size)
{
    uint32_t bs = nx_block_size(nx);
    return bs ? (uint64_t(size) + bs - 1) / bs : 1;
}

namespace {

// Either tree of a map; a root the modify get moved is stored back in *oid
// and the map dirtied.
int get_tree(omap_t *om, uint32_t type, uint64_t *oid, uint32_t subtype, btree_key_cmp_t cmp, bool modify,
             uint64_t xid, tree_t **out)
{
    int err = tree_get(map_owner(om), type, *oid, 0, 0, modify ? uint32_t(BTREE_GET_MODIFY) : 0u, subtype, cmp,
                       modify ? xid : 0, out);
    if (err)
        return err;
    // For example, if the map records root 900 and the modify returns a root at 950, *oid becomes
    // 950. As oid points into the map's own on-disk record, the map must be dirtied too, or the
    // new root would not be written with it.
    if (modify && obj_oid(*out) != *oid) {
        *oid = obj_oid(*out);
        err = obj_dirty(&om->om_obj, xid, 0);
        if (err) {
            // On failure the caller gets no tree, so the reference is dropped here.
            obj_release(*out);
            *out = nullptr;
        }
    }
    return err;
}

// Both trees hold fixed-size records: one of another size is damage.
int sized_lookup(tree_t *t, int mode, void *k, uint32_t ksize, void *v, uint32_t vsize)
{
    uint32_t kl = ksize, vl = vsize;
    int err;
    // Mode 0 wants the exact key, 1 the nearest key at or below it, 2 strictly below, 3 at or
    // above, and any other value strictly above. In the inexact modes k comes back holding the key
    // that was found, which callers must compare with the one they asked for.
    switch (mode) {
    case 0: err = tree_lookup(t, 0, k, &kl, ksize, v, &vl, nullptr); break;
    case 1: err = tree_lookup_le(t, 0, k, &kl, ksize, v, &vl, nullptr); break;
    case 2: err = tree_lookup_lt(t, 0, k, &kl, ksize, v, &vl, nullptr); break;
    case 3: err = tree_lookup_ge(t, 0, k, &kl, ksize, v, &vl, nullptr); break;
    default: err = tree_lookup_gt(t, 0, k, &kl, ksize, v, &vl, nullptr); break;
    }
    if (!err && (kl != ksize || vl != vsize))
        return nx_corruption_detected();
    return err;
}

} // namespace

int get_mapping_tree(omap_t *om, bool modify, uint64_t xid, tree_t **out)
{
    omap_phys_t *p = om->om_phys;
    return get_tree(om, p->om_tree_type, &p->om_tree_oid, OBJ_SUBTYPE_OMAP, omap_key_compare, modify, xid, out);
}

int get_snapshot_tree(omap_t *om, bool modify, uint64_t xid, tree_t **out)
{
    omap_phys_t *p = om->om_phys;
    // A map without snapshots has no snapshot tree, so ZE_ENOENT here is an ordinary answer.
    // Callers for whom that is no error test the oid beforehand.
    if (!p->om_snapshot_tree_oid)
        return ZE_ENOENT;
    return get_tree(om, p->om_snapshot_tree_type, &p->om_snapshot_tree_oid, OBJ_SUBTYPE_OMAP_SNAPSHOT,
                    omap_snapshot_key_compare, modify, xid, out);
}

// A map's trees are never virtual: the map is what virtual objects are found
// through. The type word's storage therefore names the storage of the trees
// a multi-level tree holds as well as of the object itself, as it names that
// of every node of a B-tree (validation refuses a multi-level object map
// with virtual levels). Those level trees are copies of the tree of recent
// changes and keep its removal markers, so their flags, which the tree
// records once for all its levels, allow ghost values.
int create_tree(void *owner, uint32_t type, uint32_t subtype, uint32_t key_size, uint32_t val_size,
                btree_key_cmp_t cmp, uint64_t xid, tree_t **out)
{
    nx_t *nx = omap_owner_nx(owner);
    if (!nx)
        return ZE_EINVAL;
    uint32_t flags = tree_flags_from_type(type);
    if ((type & OBJ_TYPE_MASK) == OBJ_TYPE_MTREE)
        flags |= BTREE_ALLOW_GHOSTS;
    return tree_create(owner, type, 0, flags, subtype, nx_block_size(nx), key_size, val_size, cmp, xid, out);
}

int lookup(tree_t *t, int mode, omap_key_t *k, omap_val_t *v) { return sized_lookup(t, mode, k, sizeof *k, v, sizeof *v); }

int snap_lookup(tree_t *t, int mode, uint64_t *k, omap_snapshot_t *v)
{
    return sized_lookup(t, mode, k, sizeof *k, v, sizeof *v);
}

// The object calls in this file need the class row, and looking it up by type keeps them on the
// one registered for object maps.
int class_row(obj_class_t *row) { return obj_class_lookup(OBJ_TYPE_OMAP, nullptr, row); }

} // namespace omap_detail

// ---- Class operations --------------------------------------------------------------

namespace {

// Accepts a B-tree or a multi-level tree whose storage bits say physical or ephemeral. A type word
// with neither bit is refused, because looking up a virtual tree would itself need an object map.
bool tree_type_ok(uint32_t t)
{
    uint32_t type = t & OBJ_TYPE_MASK;
    return (type == OBJ_TYPE_BTREE || type == OBJ_TYPE_MTREE) && (t & (OBJ_PHYSICAL | OBJ_EPHEMERAL)) &&
           obj_storage_valid(t);
}

} // namespace

// Fills the on-disk record of a new map. Without arguments both trees get the default type. The
// tree oids stay 0, meaning no tree yet, until omap_create stores the mapping tree's oid.
int omap_phys_init(void *buf, uint32_t size, void *argp)
{
    if (!buf || size < sizeof(omap_phys_t))
        return ZE_EINVAL;
    auto *p = static_cast<omap_phys_t *>(buf);
    const auto *a = static_cast<const omap_init_args_t *>(argp);
    p->om_flags = a ? a->oia_flags : 0;
    p->om_snap_count = 0;
    p->om_tree_type = a ? a->oia_tree_type : OMAP_DEFAULT_TREE_TYPE;
    p->om_snapshot_tree_type = a ? a->oia_snapshot_tree_type : OMAP_DEFAULT_TREE_TYPE;
    p->om_tree_oid = p->om_snapshot_tree_oid = 0;
    p->om_most_recent_snap = p->om_pending_revert_min = p->om_pending_revert_max = 0;
    return 0;
}

int omap_init(obj_t *o, void *)
{
    auto *om = reinterpret_cast<omap_t *>(o);
    if (o->o_size < sizeof(omap_phys_t) || o->o_mem_size < sizeof(omap_t))
        return nx_corruption_detected();
    // om_phys is a view of the object's own buffer, so changes made through it reach disk when the
    // object is written.
    om->om_phys = static_cast<omap_phys_t *>(o->o_phys);
    om->om_fs = o->o_fs;
    if (!tree_type_ok(om->om_phys->om_tree_type) || !tree_type_ok(om->om_phys->om_snapshot_tree_type)) {
        log_err("omap_init", __LINE__, "omap 0x%llx has bad tree types 0x%x 0x%x\n",
                (unsigned long long)obj_oid(o), om->om_phys->om_tree_type, om->om_phys->om_snapshot_tree_type);
        return nx_corruption_detected();
    }
    // The flag guards against initialising a live mutex again if this runs more than once on the
    // same object, and tells omap_fini whether there is one to destroy.
    if (!om->om_lock_inited) {
        int err = mutex_init_named(&om->om_lock, "omap-lock");
        if (err)
            return err;
        om->om_lock_inited = 1;
    }
    return 0;
}

int omap_fini(obj_t *o)
{
    auto *om = reinterpret_cast<omap_t *>(o);
    if (om->om_lock_inited) {
        om->om_lock_inited = 0;
        mutex_destroy(&om->om_lock);
    }
    return 0;
}

// ---- Printed forms ----------------------------------------------------------------

int omap_format(const void *key, uint32_t klen, const void *val, uint32_t vlen, char *kbuf, size_t kcap,
                char *vbuf, size_t vcap)
{
    // Key and value are printed independently, and a null or zero-sized buffer skips its half. A
    // missing record prints as a dot and one of the wrong length as a marker, so damaged records
    // can still be listed.
    if (kbuf && kcap) {
        if (!key)
            std::snprintf(kbuf, kcap, ".");
        else if (klen != sizeof(omap_key_t))
            std::snprintf(kbuf, kcap, "<BAD-KEY-LEN>");
        else {
            omap_key_t k;
            // Copied out because a record inside a tree node need not be aligned for direct
            // access.
            std::memcpy(&k, key, sizeof k);
            // Numbers are printed as signed, so a key of oid 7 with the largest xid appears as
            // 7:-1.
            std::snprintf(kbuf, kcap, "%lld:%lld", (long long)k.ok_oid, (long long)k.ok_xid);
        }
    }
    if (vbuf && vcap) {
        if (!val)
            std::snprintf(vbuf, vcap, ".");
        else if (vlen != sizeof(omap_val_t))
            std::snprintf(vbuf, vcap, "<BAD-VAL-LEN>");
        else {
            omap_val_t v;
            std::memcpy(&v, val, sizeof v);
            std::snprintf(vbuf, vcap, "%s%s%s%s%lld:%d", (v.ov_flags & OMAP_VAL_DELETED) ? "DELETE " : "",
                          (v.ov_flags & OMAP_VAL_SAVED) ? "SAVED " : "",
                          (v.ov_flags & OMAP_VAL_ENCRYPTED) ? "ENCRYPTED " : "",
                          (v.ov_flags & OMAP_VAL_NOHEADER) ? "NOHEAD " : "", (long long)v.ov_paddr, int(v.ov_size));
        }
    }
    return 0;
}

int omap_snapshot_format(const void *key, uint32_t klen, const void *val, uint32_t vlen, char *kbuf, size_t kcap,
                         char *vbuf, size_t vcap)
{
    if (kbuf && kcap) {
        if (!key)
            std::snprintf(kbuf, kcap, ".");
        else if (klen != sizeof(uint64_t))
            std::snprintf(kbuf, kcap, "<BAD-KEY-LEN>");
        else {
            uint64_t k;
            std::memcpy(&k, key, sizeof k);
            std::snprintf(kbuf, kcap, "%lld", (long long)k);
        }
    }
    if (vbuf && vcap) {
        if (!val)
            std::snprintf(vbuf, vcap, ".");
        else if (vlen != sizeof(omap_snapshot_t))
            std::snprintf(vbuf, vcap, "<BAD-VAL-LEN>");
        else {
            omap_snapshot_t v;
            std::memcpy(&v, val, sizeof v);
            std::snprintf(vbuf, vcap, "flags 0x%x%s oid %lld", v.oms_flags,
                          (v.oms_flags & OMAP_SNAPSHOT_DELETED) ? " DELETED" : "", (long long)v.oms_oid);
        }
    }
    return 0;
}

// ---- Create and open ----------------------------------------------------------------

int omap_create(void *owner, uint32_t storage, uint32_t om_flags, uint32_t tree_type, uint64_t xid, omap_t **out)
{
    *out = nullptr;
    // Neither the map nor its mapping tree may be virtual. The caller gets a referenced map and
    // must record its oid in the owner itself, since nothing here touches the owner's oid field.
    nx_t *nx = omap_owner_nx(owner);
    if (!nx || !(storage & (OBJ_PHYSICAL | OBJ_EPHEMERAL)) || !(tree_type & (OBJ_PHYSICAL | OBJ_EPHEMERAL)))
        return ZE_EINVAL;
    obj_class_t row;
    int err = class_row(&row);
    if (err)
        return err;
    // The map starts with default tree types so that the class initialiser sees valid ones. The
    // requested type replaces the default only once a tree of that type exists.
    omap_init_args_t a{om_flags, OMAP_DEFAULT_TREE_TYPE, OMAP_DEFAULT_TREE_TYPE};
    zemt_t *fs = omap_owner_is_fs(owner) ? static_cast<zemt_t *>(owner) : nullptr;
    obj_t *o = nullptr;
    err = obj_create(nx->nx_cache, storage & OBJ_FLAGS_MASK, 0, &row, &a, nx_block_size(nx), fs, xid, &o);
    if (err)
        return err;
    auto *om = reinterpret_cast<omap_t *>(o);
    tree_t *t = nullptr;
    err = create_tree(owner, tree_type, OBJ_SUBTYPE_OMAP, sizeof(omap_key_t), sizeof(omap_val_t), omap_key_compare,
                      xid, &t);
    if (err) {
        // The map is useless without its mapping tree, so the new object is deleted in the same
        // transaction and dropped from the cache before the reference goes.
        obj_delete(o, xid);
        obj_invalidate(o);
        obj_release(o);
        return err;
    }
    om->om_phys->om_tree_type = tree_type;
    om->om_phys->om_tree_oid = obj_oid(t);
    // The map refers to its tree by oid alone, and later users fetch it again through
    // get_mapping_tree.
    obj_release(t);
    err = obj_dirty(o, xid, 0);
    if (err && !(o->o_flags & OBJ_F_DIRTY)) {
        obj_release(o);
        return err;
    }
    *out = om;
    return 0;
}

// Returns the owner's current map with a reference that omap_put must drop. With OMAP_GET_MODIFY
// the map is made changeable in xid, which may move it to a new oid. The map's own lock is not
// taken.
int omap_get(void *owner, uint32_t flags, uint64_t xid, omap_t **out)
{
    *out = nullptr;
    nx_t *nx = omap_owner_nx(owner);
    if (!nx)
        return ZE_EINVAL;
    pthread_mutex_t *lock = nullptr;
    uint64_t *oidp = nullptr;
    int err = omap_owner_state(owner, &lock, &oidp);
    if (err)
        return err;
    bool modify = flags & OMAP_GET_MODIFY;
    obj_class_t row;
    if ((err = class_row(&row)) != 0)
        return err;
    zemt_t *fs = omap_owner_is_fs(owner) ? static_cast<zemt_t *>(owner) : nullptr;
    pthread_mutex_lock(lock);
    // Held under the owner's lock, so two callers cannot both move the map and overwrite each
    // other's oid. The owner is prepared first because its record receives the new oid.
    if (modify && (err = owner_modify(owner, xid)) != 0) {
        pthread_mutex_unlock(lock);
        return err;
    }
    uint64_t oid = *oidp;
    if (!oid) {
        pthread_mutex_unlock(lock);
        return ZE_ENOENT;
    }
    uint32_t gf = OBJ_PHYSICAL | (modify ? (OBJ_GET_MODIFY | OBJ_GET_RELOCATE) : 0);
    obj_t *o = nullptr;
    err = obj_get(nx->nx_cache, gf, oid, &row, nullptr, nx_block_size(nx), fs, 0, 0, modify ? xid : 0, &o);
    // A moved map must be reachable from its owner: if oid 900 became 950, the field is set to 950
    // and the owner dirtied. If that fails, the reference is dropped and the caller gets only the
    // error.
    if (!err && modify && obj_oid(o) != oid) {
        *oidp = obj_oid(o);
        err = owner_dirty(owner, xid);
        if (err)
            obj_release(o);
    }
    pthread_mutex_unlock(lock);
    if (err)
        return err;
    *out = reinterpret_cast<omap_t *>(o);
    return 0;
}

void omap_put(omap_t *om)
{
    if (om)
        obj_release(&om->om_obj);
}

// Makes a map the caller already holds changeable in xid, along with its owner. A physical map may
// be relocated by this, so its oid must be read again afterwards.
int omap_modify_owner(void *owner, omap_t *om, uint64_t xid)
{
    int err = owner_modify(owner, xid);
    if (err)
        return err;
    pthread_mutex_t *lock = nullptr;
    uint64_t *oidp = nullptr;
    if ((err = omap_owner_state(owner, &lock, &oidp)) != 0)
        return err;
    pthread_mutex_lock(lock);
    uint64_t before = obj_oid(&om->om_obj);
    err = obj_modify(&om->om_obj, obj_is_physical(&om->om_obj) ? uint32_t(OBJ_MODIFY_RELOCATE) : 0u, xid);
    // The owner's field is rewritten only if it still named this map before the move. A map the
    // owner does not currently point to can be modified without displacing the one it does.
    if (!err && obj_oid(&om->om_obj) != before && *oidp == before) {
        *oidp = obj_oid(&om->om_obj);
        err = owner_dirty(owner, xid);
    }
    pthread_mutex_unlock(lock);
    return err;
}

// Only queues the map on the reaper, which does the freeing later. The owner's oid field is left
// as it is. For a map owned by the container, the volume oid is passed as 0.
int omap_destroy(void *owner, uint64_t omap_oid, uint64_t xid, uint64_t *reap_id)
{
    nx_t *nx = omap_owner_nx(owner);
    if (!nx || !omap_oid)
        return ZE_EINVAL;
    uint32_t type = OBJ_PHYSICAL | OBJ_TYPE_OMAP;
    uint64_t fs_oid = omap_owner_is_fs(owner) ? obj_oid(static_cast<obj_t *>(owner)) : 0;
    uint64_t id = 0;
    int err = nx_reaper_add(nx, type, nx_block_size(nx), fs_oid, omap_oid, xid, 0, &id);
    if (err) {
        log_err("omap_destroy", __LINE__, "error adding omap 0x%llx type 0x%x to reap list: %d\n",
                (unsigned long long)omap_oid, type, err);
        return err;
    }
    if (reap_id)
        *reap_id = id;
    return 0;
}

// ---- Mappings --------------------------------------------------------------------------

namespace {

// Also rejects a null container, so the checks that follow it in the same condition may
// dereference nx.
bool txid_open(nx_t *nx, uint64_t txid) { return nx && obj_cache_services()->tx_xid_is_current(nx, txid); }

// The map and its mapping tree for a change in txid, map locked.
struct modify_ctx {
    omap_t *om = nullptr;
    tree_t *t = nullptr;
    ~modify_ctx()
    {
        if (t)
            obj_release(t);
        if (om) {
            pthread_mutex_unlock(&om->om_lock);
            omap_put(om);
        }
    }
    int open(void *owner, uint64_t txid)
    {
        int err = omap_get(owner, OMAP_GET_MODIFY, txid, &om);
        if (err)
            return err;
        pthread_mutex_lock(&om->om_lock);
        return get_mapping_tree(om, true, txid, &t);
    }
};

} // namespace

int omap_set_mapping(void *owner, uint64_t oid, uint64_t xid, uint32_t flags, uint32_t size, uint64_t paddr,
                     uint64_t txid)
{
    // xid is the version recorded in the key, while txid is the open transaction that makes the
    // change. Zero is refused for oid, xid, size and paddr, and the address must lie below the
    // container's block count.
    nx_t *nx = omap_owner_nx(owner);
    if (!txid_open(nx, txid) || !oid || !xid || !size || !paddr || !nx->nx_raw ||
        paddr >= nx->nx_raw->nx_block_count)
        return ZE_EINVAL;
    modify_ctx m;
    int err = m.open(owner, txid);
    if (err)
        return err;
    omap_key_t k{oid, xid};
    omap_val_t v{flags, size, paddr};
    return tree_insert(m.t, 0, &k, sizeof k, &v, sizeof v, txid);
}

// Removes or retires the version stored under exactly {oid, xid}. The address and size parameters
// are ignored, as the blocks to free are taken from the stored record. A missing version returns
// the lookup's error.
int omap_delete_mapping(void *owner, uint64_t oid, uint64_t xid, uint64_t, uint32_t, int object_deleted,
                        uint64_t txid)
{
    nx_t *nx = omap_owner_nx(owner);
    if (!txid_open(nx, txid) || !oid || !xid)
        return ZE_EINVAL;
    modify_ctx m;
    int err = m.open(owner, txid);
    if (err)
        return err;
    omap_phys_t *p = m.om->om_phys;
    omap_key_t k{oid, xid};
    omap_val_t v{};
    if ((err = lookup(m.t, 0, &k, &v)) != 0)
        return err;
    bool remove, tombstone = false;
    // A manually managed map gets no tombstones. Its record goes when the object is deleted, or
    // when it is not marked as saved.
    if (p->om_flags & OMAP_MANUALLY_MANAGED) {
        remove = object_deleted || !(v.ov_flags & OMAP_VAL_SAVED);
    } else {
        // A version is still needed if the latest snapshot is at least as new. With the latest
        // snapshot at 50, version 40 stays and version 55 can go.
        bool needed = p->om_most_recent_snap != 0 && p->om_most_recent_snap >= xid;
        remove = !needed;
        if (object_deleted && !(v.ov_flags & OMAP_VAL_DELETED)) {
            // A kept version needs a marker to end it: with version 40 kept and the object deleted
            // in transaction 60, a lookup at 50 still finds 40, while one at 60 or later meets the
            // tombstone and reports ZE_ENOENT.
            tombstone = needed;
            if (!tombstone) {
                omap_key_t lk{oid, xid};
                omap_val_t lv{};
                // A version that goes may uncover an older one. If 55 is removed while 40 remains,
                // a later lookup would fall back to 40 and revive the object, so a tombstone is
                // needed then as well. The next lower key may belong to another oid, hence the
                // comparison, and finding none is no error.
                int e = lookup(m.t, 2, &lk, &lv);
                if (e && e != ZE_ENOENT)
                    return e;
                tombstone = !e && lk.ok_oid == oid;
            }
        }
    }
    if (remove) {
        k = {oid, xid};
        if ((err = tree_remove(m.t, 0, &k, sizeof k, txid)) != 0)
            return err;
        // A tombstone repeats the blocks of the version it ends: never free them twice.
        if (!(v.ov_flags & OMAP_VAL_DELETED)) {
            err = obj_cache_services()->spaceman_free(owner, v.ov_paddr, int64_t(blocks_for(nx, v.ov_size)), txid);
            if (err)
                return err;
        }
    }
    if (tombstone) {
        // Keyed by the deleting transaction, not by the version it ends. When both are the same,
        // the removal above has already vacated the key, so that step must come before this
        // insert.
        omap_key_t tk{oid, txid};
        omap_val_t tv{OMAP_VAL_DELETED, v.ov_size, v.ov_paddr};
        err = tree_insert(m.t, 0, &tk, sizeof tk, &tv, sizeof tv, txid);
    }
    return err;
}

// Finds the newest version of oid no later than xid, with xid 0 standing for the latest. The map
// is only read, and any of the output pointers may be null.
int omap_get_mapping(void *owner, uint64_t oid, uint64_t xid, uint64_t *paddr, uint32_t *flags, uint64_t *found_xid)
{
    omap_t *om = nullptr;
    int err = omap_get(owner, 0, 0, &om);
    if (err)
        return err;
    pthread_mutex_lock(&om->om_lock);
    tree_t *t = nullptr;
    err = get_mapping_tree(om, false, 0, &t);
    // The search relies on keys sorting by oid and then by xid, so the nearest key at or below
    // {oid, xid} is the newest version visible at xid.
    omap_key_t k{oid, xid ? xid : UINT64_MAX};
    omap_val_t v{};
    if (!err)
        err = lookup(t, 1, &k, &v);
    const omap_phys_t *p = om->om_phys;
    // Versions within a pending revert range are treated as already gone. With a range of 100 to
    // 120 and a hit at 110, the search restarts at 99 and may return version 90.
    if (!err && p->om_pending_revert_min && k.ok_oid == oid && k.ok_xid >= p->om_pending_revert_min &&
        k.ok_xid <= p->om_pending_revert_max) {
        k = {oid, p->om_pending_revert_min - 1};
        err = lookup(t, 1, &k, &v);
    }
    if (t)
        obj_release(t);
    pthread_mutex_unlock(&om->om_lock);
    omap_put(om);
    if (err)
        return err;
    // If oid has no version that old, the search lands on a smaller oid, which is a miss. A
    // tombstone is a miss as well.
    if (k.ok_oid != oid || (v.ov_flags & OMAP_VAL_DELETED))
        return ZE_ENOENT;
    if (paddr)
        *paddr = v.ov_paddr;
    if (flags)
        *flags = v.ov_flags;
    if (found_xid)
        *found_xid = k.ok_xid;
    return 0;
}

// ---- Checkpoints ---------------------------------------------------------------------------

int omap_checkpoint_traverse(nx_t *, void *tx, omap_t *om, int phase)
{
    // An object that omap_init has not finished with has no usable lock or record, so it is
    // refused before either is touched.
    if (!om || !om->om_phys || !om->om_lock_inited)
        return ZE_EINVAL;
    pthread_mutex_lock(&om->om_lock);
    const omap_phys_t *p = om->om_phys;
    tree_t *trees[2] = {nullptr, nullptr};
    int err = 0;
    // Both trees are fetched before any phase work begins, so failing to get one leaves the map
    // and the other tree unprocessed.
    if (obj_kind_needs_traverse(p->om_tree_type))
        err = get_mapping_tree(om, false, 0, &trees[0]);
    if (!err && p->om_snapshot_tree_oid && obj_kind_needs_traverse(p->om_snapshot_tree_type))
        err = get_snapshot_tree(om, false, 0, &trees[1]);
    if (!err && obj_is_ephemeral(&om->om_obj)) {
        switch (phase) {
        case 1: err = obj_ephemeral_hold(&om->om_obj); break;
        case 2: err = tx_checkpoint_write(map_owner(om), static_cast<tx_t *>(tx), &om->om_obj); break;
        case 3: err = obj_ephemeral_unhold(&om->om_obj); break;
        default: err = ZE_EINVAL; break;
        }
    }
    // After an error the remaining trees are no longer walked, but the loop still runs to drop
    // their references.
    for (tree_t *t : trees) {
        if (!t)
            continue;
        if (!err)
            err = tree_checkpoint_traverse(t, tx, phase);
        obj_release(t);
    }
    pthread_mutex_unlock(&om->om_lock);
    return err;
}

// Reattaches a map to its owner, then has each tree that needs walking fix up its contents with
// its own key comparison. The first failure is logged and ends the work.
int omap_checkpoint_fixup(void *owner, omap_t *om, uint64_t)
{
    if (!om || !om->om_phys)
        return ZE_EINVAL;
    // Must precede the tree calls, since map_owner chooses between volume and container by this
    // field.
    om->om_fs = omap_owner_is_fs(owner) ? static_cast<zemt_t *>(owner) : nullptr;
    const omap_phys_t *p = om->om_phys;
    if (obj_kind_needs_traverse(p->om_tree_type)) {
        tree_t *t = nullptr;
        int err = get_mapping_tree(om, false, 0, &t);
        if (err) {
            log_err("omap_checkpoint_fixup", __LINE__, "failed to get omap tree oid %lld: %d\n",
                    (long long)p->om_tree_oid, err);
            return err;
        }
        err = tree_checkpoint_fixup(map_owner(om), t, omap_key_compare);
        obj_release(t);
        if (err) {
            log_err("omap_checkpoint_fixup", __LINE__, "unable to fix up contents of omap tree OID %lld, error %d\n",
                    (long long)p->om_tree_oid, err);
            return err;
        }
    }
    // The oid test keeps a map without snapshots from failing with the ZE_ENOENT that
    // get_snapshot_tree returns.
    if (p->om_snapshot_tree_oid && obj_kind_needs_traverse(p->om_snapshot_tree_type)) {
        tree_t *t = nullptr;
        int err = get_snapshot_tree(om, false, 0, &t);
        if (err) {
            log_err("omap_checkpoint_fixup", __LINE__, "failed to get omap snapshot tree oid %lld: %d\n",
                    (long long)p->om_snapshot_tree_oid, err);
            return err;
        }
        err = tree_checkpoint_fixup(map_owner(om), t, omap_snapshot_key_compare);
        obj_release(t);
        if (err) {
            log_err("omap_checkpoint_fixup", __LINE__,
                    "unable to fix up contents of omap snapshot tree OID %lld, error %d\n",
                    (long long)p->om_snapshot_tree_oid, err);
            return err;
        }
    }
    return 0;
}
