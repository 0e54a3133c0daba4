/*
 * Takes, looks up, renames, deletes and reverts to snapshots of a volume. A snapshot is a metadata
 * record keyed by its transaction id, a name record leading from the name to that id, a copied
 * superblock, an extent-reference tree and an object-map snapshot. clone_fs gives the live
 * extent-reference tree to the snapshot and starts an empty one, so each tree holds the changes of
 * one period. delete_clone_fs therefore folds a snapshot's tree into the next newer one, in
 * batches with a transaction apiece, and finish_delete then removes the rest. Changes to the live
 * tree's identifier are made under phys_ext_oid_lock.
 */
#include "nx/fs_snap.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "nx/core_atomic.h"
#include "nx/core_util.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap_snapshot.h"
#include "nx/tree.h"
#include "nx/tx.h"

namespace {

// One flag for the whole process, not per volume. Nothing here clears it after use: it stands
// until fs_set_snap_delete_yield(false), and delete_clone_fs looks at it between batches.
std::atomic<bool> g_yield_requested{false};

// Tree flags the volume's trees are opened with; the type word adds the
// storage bits.
constexpr uint32_t SNAP_TREE_GET_FLAGS = 0x42;
constexpr uint32_t OBJ_MODIFY_PHYS = 0x1 | OBJ_MODIFY_RELOCATE; // physical trees move when changed

template <typename T> T load(const void *p)
{
    // Copying by bytes matters because keys and values sit in raw buffers with no promise of
    // alignment; the integer after a 10-byte key prefix is one case.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Views a record header as the full record. Nothing is checked, so the caller must already know
// the kind, as it does after jobj_alloc or a lookup with a query of that kind.
template <typename T> T *as(jobj_t *j) { return reinterpret_cast<T *>(j); }

// Owns one record.
template <typename T> struct Rec {
    T *p = nullptr;
    Rec() = default;
    explicit Rec(T *r) : p(r) {}
    Rec(const Rec &) = delete;
    Rec &operator=(const Rec &) = delete;
    ~Rec() { reset(); }
    // The held record is released before the new one is stored, so the pointer already held must
    // not be passed in again: it would be kept after its release.
    void reset(T *r = nullptr)
    {
        if (p)
            jobj_release(&p->hdr);
        p = r;
    }
    // Hands ownership to the caller. The destructor then finds null and does nothing, which is how
    // clone_fs returns its record on success while its error paths still free it.
    T *release()
    {
        T *r = p;
        p = nullptr;
        return r;
    }
    T *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Owns one reference to a cached object.
struct ObjRef {
    obj_t *o = nullptr;
    ObjRef() = default;
    ObjRef(const ObjRef &) = delete;
    ObjRef &operator=(const ObjRef &) = delete;
    ~ObjRef() { reset(); }
    // Takes over the caller's reference to n. n may be the object already held provided it brings
    // a reference of its own, as when prepare_batch fetches the live tree again for a later batch.
    void reset(obj_t *n = nullptr)
    {
        if (o)
            obj_release(o);
        o = n;
    }
};

// Holds the mutex for the enclosing scope. clone_fs opens an inner block for it so that the lock
// is gone before fs_tx_leave and tx_finish run.
struct MutexGuard {
    pthread_mutex_t *m;
    explicit MutexGuard(pthread_mutex_t *mu) : m(mu) { pthread_mutex_lock(m); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;
    ~MutexGuard() { pthread_mutex_unlock(m); }
};

// A snapshot name record of name (n bytes without the NUL).
jobj_snap_name_t *make_name_record(const uint8_t *name, size_t n, uint64_t snap_xid)
{
    // name_len counts the NUL, so "abc" (n = 3) is stored with name_len 4. The caller must keep n
    // + 1 within 16 bits. Name records share the one identifier SNAP_NAME_OBJ_ID and are told
    // apart by the name in the key.
    jobj_snap_name_t *s = as<jobj_snap_name_t>(jobj_alloc(JOBJ_SNAP_NAME, n + 1, SNAP_NAME_OBJ_ID));
    if (!s)
        return nullptr;
    s->name_len = uint16_t(n + 1);
    std::memcpy(s->name, name, n);
    s->name[n] = 0;
    s->snap_xid = snap_xid;
    return s;
}

// Gives a metadata record the name (n bytes without the NUL).
int meta_set_name(jobj_snap_metadata_t *m, const uint8_t *name, size_t n)
{
    // The new buffer is filled before the old one is freed. A failed allocation thus leaves the
    // record as it was, and name may even point into the buffer being replaced.
    uint8_t *copy = static_cast<uint8_t *>(core_malloc(n + 1));
    if (!copy)
        return ZE_ENOMEM;
    std::memcpy(copy, name, n);
    copy[n] = 0;
    core_free(m->name, m->name_len);
    m->name = copy;
    m->name_len = uint16_t(n + 1);
    return 0;
}

// A copy of a metadata record, name included.
jobj_snap_metadata_t *meta_copy(const jobj_snap_metadata_t *m)
{
    jobj_snap_metadata_t *c = as<jobj_snap_metadata_t>(jobj_alloc(JOBJ_SNAP_METADATA, 0, m->hdr.oid));
    if (!c)
        return nullptr;
    const uint8_t *name = m->name;
    const uint16_t len = m->name_len;
    *c = *m;
    // The structure copy above also copied the pointer to m's name. It must be cleared before
    // meta_set_name or jobj_release sees the copy, as either would otherwise free the buffer m
    // still owns.
    c->name = nullptr;
    c->name_len = 0;
    c->hdr.size = uint16_t(sizeof *c);
    c->hdr.state = PEXT_KIND_NEW;
    // len counts the NUL, so len - 1 bytes are copied and a fresh NUL is added. A record without a
    // name gives a copy without one, which is not an error.
    if (len && name && meta_set_name(c, name, len - 1)) {
        jobj_release(&c->hdr);
        return nullptr;
    }
    return c;
}

// Opens an extent-reference tree by identifier, for a snapshot's tree as well as a new one that no
// record names yet. On success the caller owns a reference and must release it.
int get_extentref_tree(zemt_t *fs, uint32_t type, uint64_t oid, obj_t **out)
{
    return tree_get(fs, type, oid, 0, SNAP_TREE_GET_FLAGS, 0, OBJ_SUBTYPE_EXTENTREF_TREE, fs_key_compare, 0, out);
}

int delete_tree_by_oid(zemt_t *fs, uint32_t type, uint64_t oid, uint64_t xid)
{
    const char *F = "delete_tree_by_oid";
    obj_t *t = nullptr;
    int err = get_extentref_tree(fs, type, oid, &t);
    if (err) {
        log_err(F, __LINE__, "couldn't get tree, err %d\n", err);
        return err;
    }
    // The reference taken above is dropped whether or not the deletion worked, so the caller has
    // nothing to release in either case.
    err = tree_delete(t, xid, nullptr);
    obj_release(t);
    if (err)
        log_err(F, __LINE__, "couldn't delete tree, err %d\n", err);
    return err;
}

// Drops the volume's cached extent-reference tree; the caller holds
// "zemt-phys-ext-oid-lock".
void drop_cached_extentref_locked(fs_vol_records_t *r)
{
    // Must go together with a change of zemt_extentref_tree_oid: a cached object left in place
    // would go on standing for the old tree. The field is cleared before the reference is dropped,
    // so it does not point at a released object.
    obj_t *t = r->extentref_tree;
    r->extentref_tree = nullptr;
    if (t)
        obj_release(t);
}

// A PhysExtent as stored: key and value of a tree entry.
struct pext_entry {
    // start and len are in blocks. start comes from the key and the other fields from the value,
    // which is why shortening an extent from its end changes the value alone.
    uint64_t start;
    uint64_t len;
    uint8_t kind;
    uint64_t owner;
    int32_t refcnt;
};

// Parses a PhysExtent entry; 92 for anything but a sound one: another kind,
// short buffers, a length of 0 or a run that wraps or leaves the
// identifier space (a walk over it would never end or would address
// nothing).
int parse_pext(const uint8_t *key, uint32_t klen, const uint8_t *val, uint32_t vlen, pext_entry *out)
{
    // The lengths are tested before anything is loaded, because load reads a full T whatever the
    // buffer holds.
    if (klen < sizeof(j_key_t) || vlen < sizeof(phys_ext_val_t))
        return ZE_ECORRUPT;
    const uint64_t hdr = load<uint64_t>(key);
    if (jkey_kind(hdr) != JOBJ_PHYS_EXTENT)
        return ZE_ECORRUPT;
    const phys_ext_val_t v = load<phys_ext_val_t>(val);
    out->start = jkey_obj_id(hdr);
    // Length and kind share one 64-bit word: the low bits under PEXT_LEN_MASK are the block count
    // and the bits from OBJ_TYPE_SHIFT up are the kind. process_snapshot_phys_extents packs them
    // again the same way.
    out->len = v.len_and_kind & PEXT_LEN_MASK;
    out->kind = uint8_t(v.len_and_kind >> OBJ_TYPE_SHIFT);
    out->owner = v.owning_obj_id;
    out->refcnt = v.refcnt;
    // The wrap test comes before the limit test, which relies on a sum that did not wrap. The
    // limit applies to the last block: start 100 with len 50 ends at 149, and a run whose last
    // block is exactly OBJ_ID_MASK is accepted.
    if (out->start == 0 || out->len == 0 || out->start + out->len < out->start ||
        out->start + out->len - 1 > OBJ_ID_MASK)
        return ZE_ECORRUPT;
    return 0;
}

int modify_volume(zemt_t *fs, uint64_t xid)
{
    // Uses the installed fs_modify hook if there is one and zemt_svc_modify otherwise, so the code
    // here works with or without the hook.
    const obj_cache_services_t *svc = obj_cache_services();
    return svc->fs_modify ? svc->fs_modify(fs, xid) : zemt_svc_modify(fs, xid);
}

// The SnapMetadata record following xid in the snapshot-metadata tree.
int next_snapshot_key(zemt_t *fs, uint64_t xid, uint64_t *next)
{
    fs_vol_records_t *r;
    int err = fs_records_of(fs, &r);
    if (err)
        return err;
    jobj_kv_buf b;
    if (!b.p)
        return ZE_ENOMEM;
    // The search is strictly greater than this key, so xid need not exist and is itself never
    // returned. With snapshots 10, 20 and 30, asking for 20 gives 30, and asking for 30 gives
    // ZE_ENOENT.
    const uint64_t hdr = jkey_make(xid, JOBJ_SNAP_METADATA);
    std::memcpy(b.key(), &hdr, sizeof hdr);
    uint32_t klen = sizeof hdr, vlen = JOBJ_VAL_BUF;
    obj_t *t = nullptr;
    if ((err = fs_get_tree(fs, FS_TREE_SNAP_META, 0, r->read_xid, &t)))
        return err;
    err = tree_lookup_gt(t, r->read_xid, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr);
    obj_release(t);
    if (err)
        return err;
    // The key is checked to hold a full header before its kind and identifier are read from it.
    if (klen < sizeof hdr)
        return ZE_ECORRUPT;
    // SnapName records (identifier all ones) sort after every SnapMetadata.
    const uint64_t found = load<uint64_t>(b.key());
    if (jkey_kind(found) != JOBJ_SNAP_METADATA)
        return ZE_ENOENT;
    *next = jkey_obj_id(found);
    return 0;
}

} // namespace

void fs_set_snap_delete_yield(bool on) { g_yield_requested.store(on); }
bool fs_snap_delete_yield_requested(void) { return g_yield_requested.load(); }

// ---- Names ------------------------------------------------------------------------------------

int snap_name_check(const uint8_t *name, size_t len, size_t *bytes)
{
    // One trailing NUL is dropped, so callers may count it or not: "abc" gives 3 bytes whether len
    // is 3 or 4. The cut is made first so that the later tests see the bare name.
    if (name && len && name[len - 1] == 0)
        len--;
    if (!name || len == 0 || name[0] == 0)
        return ZE_EINVAL;
    // The limit includes the NUL that is added on storing, hence len + 1. This also keeps name_len
    // within its 16-bit field.
    if (len + 1 > SNAP_NAME_MAX)
        return ZE_ENAMETOOLONG;
    // A NUL inside would cut the name short wherever it is read as text.
    if (std::memchr(name, 0, len))
        return ZE_EINVAL;
    int verr = 0;
    // The count of code points is not needed, just the verdict. len is above 0 here, which matters
    // because a length of 0 would tell utf8_validate to read up to a NUL.
    utf8_validate(name, len, 0, &verr);
    // Whatever code the validator gave, callers see ZE_EINVAL; its own "ill-formed" value of 92
    // would read as damage on disk.
    if (verr)
        return ZE_EINVAL;
    *bytes = len;
    return 0;
}

namespace {

// clone_fs and rename: the message and 22 or 63 for a bad name.
int check_new_name(const char *F, const uint8_t *name, size_t len, size_t *bytes)
{
    int err = snap_name_check(name, len, bytes);
    // Only ZE_EINVAL is logged; a name that is too long comes back without a message. The guard in
    // the arguments keeps a null or empty name from being read for the log line.
    if (err == ZE_EINVAL)
        log_err(F, __LINE__, "name is bad, name_len=%lu name[0] = %u\n", (unsigned long)len,
                name && len ? unsigned(name[0]) : 0u);
    return err;
}

} // namespace

// ---- Metadata records -------------------------------------------------------------------------

int fs_insert_snapshot_metadata(zemt_t *fs, jobj_snap_metadata_t *meta, uint64_t xid)
{
    const char *F = "fs_insert_snapshot_metadata";
    // name_len counts the NUL, so 2 is the shortest name, one byte long. The last byte must be
    // that NUL because the name is printed as text below and name_len - 1 bytes of it go into the
    // name record.
    if (meta->name_len < 2 || meta->name_len > SNAP_NAME_MAX || !meta->name || meta->name[0] == 0 ||
        meta->name[meta->name_len - 1] != 0)
        return ZE_EINVAL;
    // The key of the metadata record is the snapshot's transaction id, and the name record carries
    // the same value. That shared number ties the two together.
    const uint64_t snap_xid = meta->hdr.oid;
    Rec<jobj_snap_name_t> name(make_name_record(meta->name, meta->name_len - 1u, snap_xid));
    if (!name)
        return ZE_ENOMEM;
    // A name another snapshot has: writing ours would take it from that
    // snapshot, whose deletion would then remove ours.
    jobj_t *found = nullptr;
    int err = lookup_jobj_current(fs, FS_TREE_SNAP_META, 0, &name->hdr, &found);
    if (!err) {
        const uint64_t owner = as<jobj_snap_name_t>(found)->snap_xid;
        jobj_release(found);
        // Finding this snapshot's own name is fine and is the usual case on an update: the records
        // are then written over. Only a different owner is refused, before anything has changed.
        if (owner != snap_xid) {
            log_err(F, __LINE__, "snapshot name '%s' already names snap_xid %llu\n",
                    reinterpret_cast<const char *>(meta->name), (unsigned long long)owner);
            return ZE_EEXIST;
        }
    } else if (err != ZE_ENOENT) {
        return err;
    }
    // The record this one replaces, to put back should the name fail.
    Rec<jobj_snap_metadata_t> old;
    {
        jobj_t *prev = nullptr;
        err = lookup_jobj_current(fs, FS_TREE_SNAP_META, 0, &meta->hdr, &prev);
        if (err && err != ZE_ENOENT)
            return err;
        // prev stays null when the lookup found nothing, and an empty old then means that this is
        // a first insertion. The rollback below depends on that difference.
        old.reset(as<jobj_snap_metadata_t>(prev));
    }
    if (!old)
        log_debug(F, __LINE__, "snap_name='%s' snap_xid %lld extentref oid %lld sblock oid %lld\n",
                  reinterpret_cast<const char *>(meta->name), (long long)snap_xid,
                  (long long)meta->extentref_tree_oid, (long long)meta->sblock_oid);
    meta->hdr.state = PEXT_KIND_NEW;
    if ((err = insert_jobj(fs, FS_TREE_SNAP_META, &meta->hdr, xid))) {
        log_err(F, __LINE__, "Inserting snap_meta failed, %d\n", err);
        return err;
    }
    if ((err = insert_jobj(fs, FS_TREE_SNAP_META, &name->hdr, xid))) {
        log_err(F, __LINE__, "Inserting snap_name failed, %d\n", err);
        // The two records must agree, so the metadata write is taken back: an update puts the
        // earlier record back, and a first insertion removes the new one. The caller gets the
        // error of the name insertion, not that of the rollback.
        int uerr = old ? insert_jobj(fs, FS_TREE_SNAP_META, &old->hdr, xid)
                       : remove_jobj(fs, FS_TREE_SNAP_META, &meta->hdr, xid);
        if (uerr)
            log_err(F, __LINE__, "couldn't restore snap_meta for snap_xid %llu, err %d\n",
                    (unsigned long long)snap_xid, uerr);
        return err;
    }
    return 0;
}

int fs_update_snap_metadata(zemt_t *fs, jobj_snap_metadata_t *meta, uint64_t xid)
{
    // Insertion replaces records with the same key, so it serves as the update. If the name has
    // changed, the record under the old name is not touched here; fs_rename_snapshot removes it
    // beforehand.
    return fs_insert_snapshot_metadata(fs, meta, xid);
}

int fs_remove_snapshot_metadata(zemt_t *fs, uint64_t snap_xid, uint64_t xid)
{
    const char *F = "fs_remove_snapshot_metadata";
    jobj_snap_metadata_t *m = nullptr;
    // The metadata is read first because it holds the name, and the name is the key needed to find
    // the other record.
    int err = fs_lookup_snapshot_metadata_by_xid(fs, snap_xid, &m);
    if (err)
        return err;
    Rec<jobj_snap_metadata_t> meta(m);
    // A record with no usable name skips this part and still has its metadata removed, so such a
    // snapshot can be got rid of.
    if (meta->name_len >= 2 && meta->name) {
        Rec<jobj_snap_name_t> query(make_name_record(meta->name, meta->name_len - 1u, snap_xid));
        if (!query)
            return ZE_ENOMEM;
        jobj_t *found = nullptr;
        err = lookup_jobj_current(fs, FS_TREE_SNAP_META, 0, &query->hdr, &found);
        if (err == ZE_ENOENT) {
            // A missing name record is logged but not treated as a failure. A call repeated after
            // the name went and the metadata did not can therefore finish the job.
            log_err(F, __LINE__, "Couldn't find name for snap_xid %llu\n", (unsigned long long)snap_xid);
        } else if (err) {
            return err;
        } else {
            const uint64_t owner = as<jobj_snap_name_t>(found)->snap_xid;
            jobj_release(found);
            // A name record of another snapshot stays with it.
            if (owner == snap_xid && (err = remove_jobj(fs, FS_TREE_SNAP_META, &query->hdr, xid))) {
                log_err(F, __LINE__, "Failed to remove snap_name record!\n");
                return err;
            }
        }
    }
    if ((err = remove_jobj(fs, FS_TREE_SNAP_META, &meta->hdr, xid)))
        log_err(F, __LINE__, "Failed to remove snap_meta record!\n");
    return err;
}

// ---- Lookups ---------------------------------------------------------------------------------

int fs_lookup_snap_name(zemt_t *fs, const uint8_t *name, size_t len, jobj_snap_name_t **out)
{
    *out = nullptr;
    size_t n = 0;
    int err = snap_name_check(name, len, &n);
    if (err)
        return err;
    // The id of 0 is a filler: a name record's key is made of the header, length and name, while
    // the transaction id is in the value and plays no part in the search.
    Rec<jobj_snap_name_t> query(make_name_record(name, n, 0));
    if (!query)
        return ZE_ENOMEM;
    jobj_t *found = nullptr;
    if ((err = lookup_jobj_current(fs, FS_TREE_SNAP_META, 0, &query->hdr, &found)))
        return err;
    *out = as<jobj_snap_name_t>(found);
    return 0;
}

int fs_lookup_snapshot_metadata_by_xid(zemt_t *fs, uint64_t snap_xid, jobj_snap_metadata_t **out)
{
    *out = nullptr;
    // For this kind the key is just the identifier, so an otherwise empty record is enough as a
    // query. On success the caller owns the record found.
    jobj_t *q = jobj_alloc(JOBJ_SNAP_METADATA, 0, snap_xid);
    if (!q)
        return ZE_ENOMEM;
    jobj_t *found = nullptr;
    int err = lookup_jobj_current(fs, FS_TREE_SNAP_META, 0, q, &found);
    jobj_release(q);
    if (err == ZE_ENOENT)
        log_debug("fs_lookup_snapshot_metadata_by_xid", __LINE__, "Couldn't find snap_meta for xid %llu\n",
                  (unsigned long long)snap_xid);
    // A missing snapshot is returned as ZE_ENOENT like other errors, and *out stays null in either
    // case.
    if (err)
        return err;
    *out = as<jobj_snap_metadata_t>(found);
    return 0;
}

int fs_lookup_snapshot_by_xid(zemt_t *fs, uint64_t snap_xid, jobj_snap_metadata_t **meta, jobj_snap_name_t **name)
{
    *meta = nullptr;
    if (name)
        *name = nullptr;
    jobj_snap_metadata_t *m = nullptr;
    int err = fs_lookup_snapshot_metadata_by_xid(fs, snap_xid, &m);
    if (err)
        return err;
    if (name) {
        // name_len - 1 is used as a length just below, and a value of 0 would wrap to a huge one.
        if (m->name_len < 1 || !m->name) {
            jobj_release(&m->hdr);
            return ZE_ECORRUPT;
        }
        *name = make_name_record(m->name, m->name_len - 1u, snap_xid);
        // The name record is built from the metadata and not read from the tree, so its presence
        // here does not prove that the tree has one. On failure the metadata is released and both
        // outputs stay null.
        if (!*name) {
            jobj_release(&m->hdr);
            return ZE_ENOMEM;
        }
    }
    *meta = m;
    return 0;
}

int fs_lookup_snapshot_metadata_by_name(zemt_t *fs, const uint8_t *name, size_t len, jobj_snap_metadata_t **meta,
                                        jobj_snap_name_t **name_out)
{
    *meta = nullptr;
    if (name_out)
        *name_out = nullptr;
    jobj_snap_name_t *n = nullptr;
    int err = fs_lookup_snap_name(fs, name, len, &n);
    if (err)
        return err;
    Rec<jobj_snap_name_t> nrec(n);
    // Two lookups in a row: the name gives the transaction id, and the id gives the metadata.
    // ZE_ENOENT can come from either step, so it may also mean a name whose metadata is gone.
    if ((err = fs_lookup_snapshot_metadata_by_xid(fs, nrec->snap_xid, meta)))
        return err;
    // The caller gets the name record only if it asked for it; otherwise nrec frees it on return.
    if (name_out)
        *name_out = nrec.release();
    return 0;
}

int fs_snapshot_name_exists(zemt_t *fs, const uint8_t *name, size_t len)
{
    // The result is an error code and not a truth value: 0 means the name exists, ZE_ENOENT that
    // it does not, and anything else that the question could not be answered.
    jobj_snap_name_t *n = nullptr;
    int err = fs_lookup_snap_name(fs, name, len, &n);
    if (n)
        jobj_release(&n->hdr);
    return err;
}

// Feeding each result back in as xid walks the snapshots in rising order until ZE_ENOENT. No
// position in the tree is held between calls, so records may be removed during such a walk.
int fs_next_snapshot_xid(zemt_t *fs, uint64_t xid, uint64_t *next) { return next_snapshot_key(fs, xid, next); }

// ---- Objects ----------------------------------------------------------------------------------

int delete_snapshot_superblock(zemt_t *fs, uint64_t sblock_oid, uint64_t xid)
{
    // Frees the block as well as deleting the object, so the identifier must not be used again.
    // finish_delete sets the metadata's sblock_oid to 0 for this reason.
    nx_t *nx = fs->zm_nx;
    return obj_delete_and_free_by_oid(nx->nx_cache, OBJ_PHYSICAL | OBJ_TYPE_FS, nx_block_size(nx), 0, sblock_oid, 0,
                                      xid);
}

int delete_snap_meta_tree(zemt_t *fs, uint64_t xid)
{
    // Deletes the whole tree with the records of all snapshots in it. The superblock's
    // zemt_snap_meta_tree_oid is not changed here.
    obj_t *t = nullptr;
    int err = fs_get_tree_current(fs, FS_TREE_SNAP_META, 0, &t);
    if (err)
        return err;
    err = tree_delete(t, xid, nullptr);
    obj_release(t);
    return err;
}

int create_empty_extentref_tree(zemt_t *fs, uint32_t tree_type, uint64_t *oid, uint64_t xid)
{
    obj_t *t = nullptr;
    int err = tree_create(fs, tree_type, 0, EXTENTREF_TREE_FLAGS, OBJ_SUBTYPE_EXTENTREF_TREE,
                          nx_block_size(fs->zm_nx), 0, 0, fs_key_compare, xid, &t);
    if (err) {
        log_err("create_empty_extentref_tree", __LINE__, "tree creation failed: %d\n", err);
        return err;
    }
    *oid = obj_oid(t);
    // Only the identifier is handed back, and the reference is dropped. On failure *oid is not
    // written, which is why callers start it at 0.
    obj_release(t);
    return 0;
}

// ---- Creation ---------------------------------------------------------------------------------

namespace {

// A physical copy of the volume superblock, without the trees a snapshot
// does not own.
int clone_superblock(zemt_t *fs, uint64_t xid, uint64_t *oid)
{
    nx_t *nx = fs->zm_nx;
    const uint32_t bs = nx_block_size(nx);
    obj_class_t row;
    obj_class_lookup(OBJ_TYPE_FS, nullptr, &row);
    obj_t *copy = nullptr;
    int err = obj_create(nx->nx_cache, OBJ_PHYSICAL, 0, &row, nullptr, bs, nullptr, xid, &copy);
    if (err)
        return err;
    // The copy starts after the object header. The header holds the new object's own identity, and
    // overwriting it would make the copy pass for the live superblock.
    uint8_t *dst = static_cast<uint8_t *>(copy->o_phys);
    std::memcpy(dst + sizeof(obj_phys_t), reinterpret_cast<const uint8_t *>(fs->zm_sb) + sizeof(obj_phys_t),
                bs - sizeof(obj_phys_t));
    zemt_sb_t *sb = reinterpret_cast<zemt_sb_t *>(dst);
    // These fields name things the live volume goes on using and changing, so the copy must not
    // claim them. The snapshot's extent-reference tree is recorded in its metadata record instead.
    sb->zemt_omap_oid = 0;
    sb->zemt_extentref_tree_oid = 0;
    sb->zemt_snap_meta_tree_oid = 0;
    sb->zemt_revert_to_xid = 0;
    sb->zemt_revert_to_sblock_oid = 0;
    err = obj_dirty(copy, xid, 0);
    *oid = obj_oid(copy);
    obj_release(copy);
    // The identifier was read while the reference was still held, so the new object can be deleted
    // by it after the release.
    if (err)
        delete_snapshot_superblock(fs, *oid, xid);
    return err;
}

} // namespace

// Returns the new snapshot's metadata record, which the caller then owns, or null with the reason
// in *error. The steps run from what is easiest to undo to the switch of the live superblock,
// which comes last.
jobj_snap_metadata_t *clone_fs(zemt_t *fs, const uint8_t *name, size_t len, int *error)
{
    const char *F = "clone_fs";
    int dummy = 0;
    // err refers to the caller's variable or to the dummy, so error may be null and the code below
    // needs no test for it.
    int &err = error ? *error : dummy;
    size_t n = 0;
    if ((err = check_new_name(F, name, len, &n)))
        return nullptr;
    nx_t *nx = fs->zm_nx;
    if (nx->nx_raw->nx_blocked_out_prange.pr_block_count) {
        log_err(F, __LINE__, "error: snapshots are not allowed while eviction is taking place\n");
        err = ZE_EBUSY;
        return nullptr;
    }
    if (fs->zm_readonly) {
        err = ZE_EROFS;
        return nullptr;
    }
    // The snapshot's transaction holds nothing but the snapshot.
    if ((err = tx_finish(nx, TXF_WAIT))) {
        log_err(F, __LINE__, "tx_finish returned %d\n", err);
        return nullptr;
    }
    uint64_t xid = 0;
    if ((err = fs_tx_enter(fs, FS_TX_UPDATE, 1, 0, &xid))) {
        // Lack of space is an ordinary outcome that the caller gets as a code; other failures are
        // logged as well.
        if (err != ZE_ENOSPC)
            log_err(F, __LINE__, "fs_tx_enter returned %d\n", err);
        return nullptr;
    }
    fs_vol_records_t *r = &fs->zm_rec;
    Rec<jobj_snap_metadata_t> meta;
    {
        // Held from reading the live tree's identifier to replacing it. fs_get_tree can move that
        // tree and store a new identifier under the same lock, and a move in between would leave
        // the metadata naming the old place.
        MutexGuard lock(&r->phys_ext_oid_lock);
        zemt_sb_t *sb = fs->zm_sb;
        uint64_t sblock = 0, new_tree = 0;
        // Undo of each step, newest first.
        auto undo = [&](int level) {
            // The levels add up: 3 deletes the new tree, the records and the superblock copy, 2
            // the last two, and 1 just the superblock copy. The records can be removed by xid
            // because that is their key.
            if (level >= 3 && new_tree)
                delete_tree_by_oid(fs, sb->zemt_extentref_tree_type, new_tree, xid);
            if (level >= 2 && fs_remove_snapshot_metadata(fs, xid, xid))
                log_err(F, __LINE__, "couldn't remove the new snapshot's records\n");
            if (level >= 1 && delete_snapshot_superblock(fs, sblock, xid))
                log_err(F, __LINE__, "couldn't delete the new snapshot's superblock\n");
        };
        if ((err = clone_superblock(fs, xid, &sblock))) {
            log_err(F, __LINE__, "Couldn't clone superblock, err %d\n", err);
        } else {
            // The key is the id of the current transaction, which is what makes this id the
            // snapshot's name inside the volume.
            meta.reset(as<jobj_snap_metadata_t>(jobj_alloc(JOBJ_SNAP_METADATA, 0, xid)));
            if (!meta || meta_set_name(meta.p, name, n)) {
                err = ZE_ENOMEM;
                undo(1);
            }
        }
        if (!err) {
            // The live tree passes to the snapshot as it is; nothing is copied. That makes taking
            // a snapshot cheap however many extents the volume has.
            meta->extentref_tree_oid = sb->zemt_extentref_tree_oid;
            meta->extentref_tree_type = sb->zemt_extentref_tree_type;
            meta->sblock_oid = sblock;
            meta->create_time = meta->change_time = time_now_ns();
            meta->inum = fs_alloc_obj_id(fs);
            if ((err = fs_insert_snapshot_metadata(fs, meta.p, xid))) {
                log_err(F, __LINE__, "Couldn't insert snapshot metadata, err %d\n", err);
                undo(1);
            }
        }
        // The tree is created before the live one is given up, so the volume is not left without
        // an extent-reference tree if this fails.
        if (!err && (err = create_empty_extentref_tree(fs, sb->zemt_extentref_tree_type, &new_tree, xid))) {
            log_err(F, __LINE__, "Couldn't create new extentref tree, err %d\n", err);
            undo(2);
        }
        if (!err) {
            // The object-map snapshot joins this transaction: its identifier
            // is the metadata's key.
            uint64_t snap = xid;
            err = zemt_snapshot_prepare(fs, xid, &snap);
            if (!err && snap != xid) {
                log_err(F, __LINE__, "object-map snapshot taken at %llu, not %llu\n", (unsigned long long)snap,
                        (unsigned long long)xid);
                // This object-map snapshot has another id than the records, so undo would not find
                // it and it is deleted by its own id here.
                omap_snapshot_delete(fs, snap, xid, nullptr);
                err = ZE_EIO;
            }
            if (err) {
                log_err(F, __LINE__, "failed to create snapshot: %d\n", err);
                undo(3);
            }
        }
        if (!err && (err = modify_volume(fs, xid)))
            undo(3);
        if (!err) {
            // Nothing from here to the end of the block can fail, which is why undo has no step
            // for these fields. The cached tree is dropped because it is now the snapshot's, and
            // the volume goes on with the empty one.
            sb->zemt_num_snapshots++;
            drop_cached_extentref_locked(r);
            sb->zemt_extentref_tree_oid = new_tree;
        }
    }
    // The transaction is left on the failure paths too, since it was entered. Its own error counts
    // only if nothing went wrong before.
    int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 1, 0, xid);
    if (!err)
        err = lerr;
    if (err)
        return nullptr;
    // The caller is told of success only after the transaction holding the snapshot has been
    // finished. If this fails, the record is freed by its owner and null is returned.
    if ((err = tx_finish(nx, TXF_WAIT))) {
        log_err(F, __LINE__, "error: tx_finish returned %d\n", err);
        return nullptr;
    }
    return meta.release();
}

// ---- Renaming ---------------------------------------------------------------------------------

int fs_rename_snapshot(zemt_t *fs, jobj_snap_metadata_t *meta, jobj_snap_name_t *old_name, const uint8_t *name,
                       size_t len, uint64_t xid)
{
    const char *F = "fs_rename_snapshot";
    size_t n = 0;
    int err = check_new_name(F, name, len, &n);
    if (err)
        return err;
    // The new name goes into a copy, so the caller's record keeps matching the tree until both
    // records have been written.
    Rec<jobj_snap_metadata_t> copy(meta_copy(meta));
    if (!copy || meta_set_name(copy.p, name, n))
        return ZE_ENOMEM;
    copy->change_time = time_now_ns();
    // Another snapshot's name is refused before anything changes.
    jobj_snap_name_t *taken = nullptr;
    err = fs_lookup_snap_name(fs, name, n, &taken);
    if (!err) {
        const uint64_t owner = taken->snap_xid;
        jobj_release(&taken->hdr);
        // If the name found belongs to this same snapshot, the rename is to its present name. It
        // goes ahead: the record is removed and inserted again, and the change time moves on.
        if (owner != meta->hdr.oid)
            return ZE_EEXIST;
    } else if (err != ZE_ENOENT) {
        return err;
    }
    old_name->hdr.state = PEXT_KIND_NEW;
    // The old name is removed explicitly because the update writes just the new one. Left behind,
    // it would be a second name for the same snapshot.
    if ((err = remove_jobj(fs, FS_TREE_SNAP_META, &old_name->hdr, xid))) {
        log_err(F, __LINE__, "remove_jobj(old-snap-name) returned %d\n", err);
        return err;
    }
    if ((err = fs_update_snap_metadata(fs, copy.p, xid))) {
        log_err(F, __LINE__, "fs_update_snap_metadata() returned %d\n", err);
        // The metadata record is as it was: its old name goes back too.
        int uerr = insert_jobj(fs, FS_TREE_SNAP_META, &old_name->hdr, xid);
        if (uerr)
            log_err(F, __LINE__, "couldn't put back the old name of snap_xid %llu, err %d\n",
                    (unsigned long long)meta->hdr.oid, uerr);
        return err;
    }
    if ((err = meta_set_name(meta, name, n)))
        return err;
    // The caller's metadata record now matches the tree. old_name still holds the former name, so
    // it no longer describes a record there unless the name is unchanged.
    meta->change_time = copy->change_time;
    return 0;
}

// ---- Deletion ---------------------------------------------------------------------------------

int process_snapshot_phys_extents(zemt_t *fs, obj_t *delta, obj_t *next, uint64_t budget, uint64_t xid,
                                  uint64_t *handled)
{
    // Moves up to budget blocks of extents from a snapshot's tree (delta) to the next newer one.
    // Each round takes the first extent, removes or shortens it in delta and passes its reference
    // count on to next. An extent with a count of 0 is dropped with nothing passed on.
    const char *F = "process_snapshot_phys_extents";
    *handled = 0;
    jobj_kv_buf b;
    if (!b.p)
        return ZE_ENOMEM;
    while (*handled < budget) {
        // The walk always restarts at the first record: each step removes or
        // shortens the record it took.
        const uint64_t first_key = jkey_make(0, JOBJ_PHYS_EXTENT);
        std::memcpy(b.key(), &first_key, sizeof first_key);
        uint32_t klen = sizeof first_key, vlen = JOBJ_VAL_BUF;
        int err = tree_lookup_ge(delta, 0, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr);
        // The tree is empty. *handled is then below budget, which delete_clone_fs takes as the
        // sign that the walk is complete.
        if (err == ZE_ENOENT)
            return 0;
        if (err) {
            log_err(F, __LINE__, "tree_iterator_init() on delta_tree_oid %lld returned %d\n",
                    (long long)obj_oid(delta), err);
            return err;
        }
        pext_entry e;
        if ((err = parse_pext(b.key(), klen, b.val(), vlen, &e))) {
            log_err(F, __LINE__, "delta tree %lld holds a malformed extent record (key length %u, value length %u)\n",
                    (long long)obj_oid(delta), klen, vlen);
            return err;
        }
        // Takes the whole extent if the remaining budget covers it, otherwise just what is left,
        // so that *handled cannot go past budget.
        const uint64_t take = e.len < budget - *handled ? e.len : budget - *handled;
        uint64_t first = e.start;
        if (take < e.len) {
            // The record keeps its start; its last blocks are handled now.
            phys_ext_val_t v = load<phys_ext_val_t>(b.val());
            // The end is cut off and not the beginning, because the start is the key and moving it
            // would need a removal and an insertion. With start 1000, length 100 and 30 blocks of
            // budget left, the record becomes 1000 with length 70.
            v.len_and_kind = ((e.len - take) & PEXT_LEN_MASK) | uint64_t(e.kind) << OBJ_TYPE_SHIFT;
            if ((err = tree_insert(delta, 0, b.key(), sizeof(j_key_t), &v, sizeof v, xid))) {
                log_err(F, __LINE__, "Couldn't update an extent in delta_tree, err %d\n", err);
                return err;
            }
            // In the same example, first is 1000 + 70 = 1070, so blocks 1070 to 1099 are handled
            // in this round.
            first = e.start + (e.len - take);
        } else if ((err = tree_remove(delta, 0, b.key(), sizeof(j_key_t), xid))) {
            log_err(F, __LINE__, "Couldn't delete an extent from delta_tree, err %d\n", err);
            return err;
        }
        // The newer state takes over the references it still needs; what
        // falls to zero is freed.
        if (e.refcnt != 0 &&
            (err = zemt_update_phys_range(fs, xid, next, first, take, e.refcnt, -1, e.kind == PEXT_KIND_NEW,
                                          e.owner))) {
            log_err(F, __LINE__, "zemt_update_phys_range() returned %d!\n", err);
            return err;
        }
        *handled += take;
    }
    // The budget is used up. The tree may or may not hold more: if it had exactly budget blocks it
    // is empty now, and the next call finds that out with *handled at 0.
    return 0;
}

namespace {

// What a deletion keeps from one batch to the next. meta and next_meta are held in step with the
// trees' current identifiers, and the owning members release records and trees on whichever path
// delete_clone_fs returns. In the live case next stays empty until prepare_batch fetches the tree.
struct SnapDelete {
    zemt_t *fs;
    uint64_t snap_xid;
    uint64_t next_xid = 0; // 0: the next tree is the live one
    Rec<jobj_snap_metadata_t> meta, next_meta;
    ObjRef delta, next;
};

// Marks both trees for change in the batch's transaction and records
// where they moved. Any failure ends the batch before an extent moves: a
// record naming a tree's old block would name a freed block.
int prepare_batch(SnapDelete &d, uint64_t xid)
{
    const char *F = "delete_clone_fs";
    zemt_t *fs = d.fs;
    int err;
    // Comes first because the steps below change objects that belong to the volume in this
    // transaction.
    if ((err = modify_volume(fs, xid)))
        return err;
    // Both metadata records are written once unchanged first, so that their
    // nodes are this transaction's: writing the moved identifiers below then
    // needs no new block and cannot fail for want of space once a tree has
    // moved.
    if ((err = fs_update_snap_metadata(fs, d.meta.p, xid))) {
        log_err(F, __LINE__, "Couldn't update this snapshot's metadata, err %d\n", err);
        return err;
    }
    if (d.next_xid && (err = fs_update_snap_metadata(fs, d.next_meta.p, xid))) {
        log_err(F, __LINE__, "Couldn't update next snap metadata, err %d\n", err);
        return err;
    }
    if ((err = obj_modify(d.delta.o, OBJ_MODIFY_PHYS, xid))) {
        log_err(F, __LINE__, "Couldn't modify delta extentref tree, oid %llu, err %d\n",
                (unsigned long long)d.meta->extentref_tree_oid, err);
        return err;
    }
    // obj_modify may have moved the tree to a new block and so given it a new identifier. The
    // metadata must follow in the same transaction; if the identifier is the same, no further
    // write is needed.
    if (obj_oid(d.delta.o) != d.meta->extentref_tree_oid) {
        const uint64_t was = d.meta->extentref_tree_oid;
        d.meta->extentref_tree_oid = obj_oid(d.delta.o);
        if ((err = fs_update_snap_metadata(fs, d.meta.p, xid))) {
            log_err(F, __LINE__, "Couldn't update this snapshot's metadata, err %d\n", err);
            // The record in memory goes back to the identifier that the stored one still has.
            d.meta->extentref_tree_oid = was;
            return err;
        }
    }
    if (!d.next_xid) {
        // The live tree: fs_get_tree moves it and stores its identifier
        // under "zemt-phys-ext-oid-lock".
        obj_t *t = nullptr;
        if ((err = fs_get_tree(fs, FS_TREE_EXTENTREF, xid, 0, &t))) {
            log_err(F, __LINE__, "Couldn't modify next extentref tree, oid %llu, err %d\n",
                    (unsigned long long)fs->zm_sb->zemt_extentref_tree_oid, err);
            return err;
        }
        // The tree is fetched again for each batch, since the live tree can move between
        // transactions. reset drops the reference from the batch before.
        d.next.reset(t);
        return 0;
    }
    if ((err = obj_modify(d.next.o, OBJ_MODIFY_PHYS, xid))) {
        log_err(F, __LINE__, "Couldn't modify next extentref tree, oid %llu, err %d\n",
                (unsigned long long)d.next_meta->extentref_tree_oid, err);
        return err;
    }
    if (obj_oid(d.next.o) != d.next_meta->extentref_tree_oid) {
        const uint64_t was = d.next_meta->extentref_tree_oid;
        d.next_meta->extentref_tree_oid = obj_oid(d.next.o);
        if ((err = fs_update_snap_metadata(fs, d.next_meta.p, xid))) {
            log_err(F, __LINE__, "Couldn't update next snap metadata, err %d\n", err);
            d.next_meta->extentref_tree_oid = was;
            return err;
        }
    }
    return 0;
}

// The last step: superblock, delta tree, object-map snapshot, records. What
// went is struck from the metadata first, so that a call after a failure
// here neither frees a block twice nor loses the records.
int finish_delete(SnapDelete &d)
{
    const char *F = "delete_clone_fs";
    zemt_t *fs = d.fs;
    uint64_t xid = 0;
    // The amounts given here must be repeated in fs_tx_leave below, as in the batches, so that
    // what was reserved is what is given back.
    int err = fs_tx_enter(fs, FS_TX_DELETE, 2, 3, &xid);
    if (err) {
        log_err(F, __LINE__, "fs_tx_enter failed, err %d\n", err);
        return err;
    }
    bool struck = false;
    // As in a batch: the record is made this transaction's first, so that
    // striking what went from it cannot fail for want of space.
    if (!(err = modify_volume(fs, xid)) && (err = fs_update_snap_metadata(fs, d.meta.p, xid)))
        log_err(F, __LINE__, "Couldn't update this snapshot's metadata, err %d\n", err);
    // An identifier of 0 marks a part that an earlier call already deleted, so it is skipped. The
    // same holds for the extent-reference tree.
    if (!err && d.meta->sblock_oid) {
        if ((err = delete_snapshot_superblock(fs, d.meta->sblock_oid, xid))) {
            log_err(F, __LINE__, "Couldn't delete clone superblock, err %d\n", err);
        } else {
            d.meta->sblock_oid = 0;
            struck = true;
        }
    }
    if (!err && d.meta->extentref_tree_oid) {
        // The reference kept for the batches is given up first; delete_tree_by_oid opens the tree
        // again by its identifier.
        d.delta.reset();
        if ((err = delete_tree_by_oid(fs, d.meta->extentref_tree_type, d.meta->extentref_tree_oid, xid))) {
            log_err(F, __LINE__, "Couldn't delete extentref tree, err %d\n", err);
        } else {
            d.meta->extentref_tree_oid = 0;
            struck = true;
        }
    }
    if (!err && (err = omap_snapshot_delete(fs, d.snap_xid, xid, nullptr)) && err != ZE_ENOENT)
        log_err(F, __LINE__, "Couldn't delete omap snapshot, err %d\n", err);
    else
        err = 0;
    if (!err) {
        if ((err = fs_remove_snapshot_metadata(fs, d.snap_xid, xid)))
            log_err(F, __LINE__, "Couldn't delete snap meta records, err %d\n", err);
        else if (fs->zm_sb->zemt_num_snapshots)
            fs->zm_sb->zemt_num_snapshots--;
    }
    if (err && struck) {
        int uerr = fs_update_snap_metadata(fs, d.meta.p, xid);
        if (uerr)
            log_err(F, __LINE__, "Couldn't update this snapshot's metadata, err %d\n", uerr);
    }
    int lerr = fs_tx_leave(fs, FS_TX_DELETE, 2, 3, xid);
    return err ? err : lerr;
}

} // namespace

// Deletes one snapshot, possibly over several calls. A return of 0 does not by itself mean the
// snapshot is gone: *again tells of a pause to yield, and a requested stop also ends with 0. A
// later call with the same snap_xid continues from what the records and trees then hold.
int delete_clone_fs(zemt_t *fs, uint64_t snap_xid, bool *again)
{
    const char *F = "delete_clone_fs";
    if (again)
        *again = false;
    if (fs->zm_readonly)
        return ZE_EROFS;
    SnapDelete d{fs, snap_xid};
    // The next newer snapshot decides where the references go. With snapshots 10, 20 and 30,
    // deleting 20 folds its tree into that of 30, while deleting 30 folds into the live tree.
    int err = next_snapshot_key(fs, snap_xid, &d.next_xid);
    if (err == ZE_ENOENT) {
        d.next_xid = 0;
    } else if (err) {
        log_err(F, __LINE__, "Couldn't find next snapshot xid, err %d\n", err);
        return err;
    } else {
        jobj_snap_metadata_t *m = nullptr;
        if ((err = fs_lookup_snapshot_metadata_by_xid(fs, d.next_xid, &m))) {
            log_err(F, __LINE__, "Couldn't find next snap metadata cur:%llu next:%llu, err %d\n",
                    (unsigned long long)snap_xid, (unsigned long long)d.next_xid, err);
            return err;
        }
        d.next_meta.reset(m);
        obj_t *t = nullptr;
        if ((err = get_extentref_tree(fs, m->extentref_tree_type, m->extentref_tree_oid, &t))) {
            log_err(F, __LINE__, "Couldn't get next extentref tree, oid %llu, err %d\n",
                    (unsigned long long)m->extentref_tree_oid, err);
            return err;
        }
        d.next.reset(t);
    }
    {
        jobj_snap_metadata_t *m = nullptr;
        if ((err = fs_lookup_snapshot_metadata_by_xid(fs, snap_xid, &m))) {
            log_err(F, __LINE__, "Couldn't find snap metadata for xid %llu, err %d\n", (unsigned long long)snap_xid,
                    err);
            return err;
        }
        d.meta.reset(m);
    }
    // A delta tree already deleted by an interrupted finish holds nothing.
    if (d.meta->extentref_tree_oid) {
        obj_t *t = nullptr;
        if ((err = get_extentref_tree(fs, d.meta->extentref_tree_type, d.meta->extentref_tree_oid, &t))) {
            log_err(F, __LINE__, "Couldn't get delta extentref tree, oid %llu, err %d\n",
                    (unsigned long long)d.meta->extentref_tree_oid, err);
            return err;
        }
        d.delta.reset(t);
        // Starts with the largest batch and shrinks as needed. A reduced size is kept for the
        // following batches, so the loop does not run into the same shortage each time.
        uint64_t batch = SNAP_DELETE_BATCH_BLOCKS;
        for (;;) {
            uint64_t xid = 0;
            const uint64_t records = SNAP_DELETE_RECORDS_PER_BLOCK * batch;
            err = fs_tx_enter(fs, FS_TX_DELETE, records, 0, &xid);
            if (err == ZE_ENOSPC) {
                // The reservation grows with the batch, so half the batch asks for half the
                // records. From 8 the sizes would be 4, 2 and 1; the next halving gives 0, and the
                // deletion is given up.
                batch /= 2;
                if (!batch) {
                    log_err(F, __LINE__, "Not enough space to free a single block\n");
                    return ZE_ENOSPC;
                }
                continue;
            }
            if (err) {
                log_err(F, __LINE__, "fs_tx_enter failed, err %d\n", err);
                return err;
            }
            uint64_t handled = 0;
            err = prepare_batch(d, xid);
            // The trees must be prepared in this same transaction, since the walk changes both of
            // them in place.
            if (!err)
                err = process_snapshot_phys_extents(fs, d.delta.o, d.next.o, batch, xid, &handled);
            // Left with the same records figure that was used on entry, even if the batch failed.
            // The first error wins over the one from leaving.
            int lerr = fs_tx_leave(fs, FS_TX_DELETE, records, 0, xid);
            if (!err)
                err = lerr;
            if (err)
                return err; // the finish is not reached: the records stay for a later call
            // An emptied delta tree goes straight on to the finish: a
            // request to stop or yield waits for the next batch boundary,
            // or a standing request would keep the deletion from ending.
            if (handled < batch)
                break;
            // The batch just finished is complete in itself, so stopping here leaves a smaller
            // delta tree and valid records for a later call.
            if (zemt_stop_requested())
                return 0;
            if (fs_snap_delete_yield_requested()) {
                if (again)
                    *again = true;
                return 0;
            }
        }
    }
    return finish_delete(d);
}

// ---- Purgatory snapshots ----------------------------------------------------------------------

int delete_purgatory_snapshots(zemt_t *fs)
{
    // Deletes the snapshots whose names begin with SNAP_PURGATORY_PREFIX. Each round looks up the
    // next such name afresh instead of keeping an iterator open, because the deletion in between
    // changes the very tree being searched.
    const char *F = "delete_purgatory_snapshots";
    fs_vol_records_t *r;
    int err = fs_records_of(fs, &r);
    if (err)
        return err;
    jobj_kv_buf b;
    if (!b.p)
        return ZE_ENOMEM;
    // Cursor: the last name visited (at first the prefix itself, which
    // sorts before every name that begins with it).
    std::vector<uint8_t> cursor(reinterpret_cast<const uint8_t *>(SNAP_PURGATORY_PREFIX),
                                reinterpret_cast<const uint8_t *>(SNAP_PURGATORY_PREFIX) + SNAP_PURGATORY_PREFIX_LEN);
    // The cursor includes the NUL, like the names in the keys.
    cursor.push_back(0);
    bool inclusive = true;
    int first_err = 0;
    for (;;) {
        if (zemt_stop_requested())
            break;
        const uint64_t hdr = jkey_make(SNAP_NAME_OBJ_ID, JOBJ_SNAP_NAME);
        // Builds the key as stored: 8 bytes of header, 2 bytes of name length, then the name. A
        // cursor of 12 bytes therefore makes a key of 22.
        const uint16_t nlen = uint16_t(cursor.size());
        std::memcpy(b.key(), &hdr, 8);
        std::memcpy(b.key() + 8, &nlen, 2);
        std::memcpy(b.key() + 10, cursor.data(), cursor.size());
        uint32_t klen = uint32_t(10 + cursor.size()), vlen = JOBJ_VAL_BUF;
        obj_t *t = nullptr;
        if ((err = fs_get_tree(fs, FS_TREE_SNAP_META, 0, r->read_xid, &t)))
            return first_err ? first_err : err;
        // The first search may match the prefix itself, so a snapshot named exactly that is found
        // too. Later ones must be strictly greater, or a snapshot whose deletion failed would be
        // found again without end.
        err = inclusive ? tree_lookup_ge(t, r->read_xid, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr)
                        : tree_lookup_gt(t, r->read_xid, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr);
        obj_release(t);
        inclusive = false;
        if (err == ZE_ENOENT)
            break;
        if (err)
            return first_err ? first_err : err;
        // Anything other than a name record with a full value means the names are past, and the
        // walk ends normally.
        if (klen < 10 || jkey_kind(load<uint64_t>(b.key())) != JOBJ_SNAP_NAME || vlen < sizeof(snap_name_val_t))
            break;
        const uint16_t len = load<uint16_t>(b.key() + 8);
        // The stored length is checked against the bytes really returned before the name is
        // compared or copied. The subtraction cannot wrap, as klen is at least 10 here.
        if (len > klen - 10u)
            return first_err ? first_err : ZE_ECORRUPT;
        const uint8_t *name = b.key() + 10;
        // Names with the prefix lie next to each other in the tree, so the first one without it
        // ends the search.
        if (len < SNAP_PURGATORY_PREFIX_LEN + 1 || std::memcmp(name, SNAP_PURGATORY_PREFIX, SNAP_PURGATORY_PREFIX_LEN))
            break;
        // The cursor moves on before the deletion is tried, so a snapshot that cannot be deleted
        // is passed over and the others still get their turn.
        cursor.assign(name, name + len);
        const uint64_t snap_xid = load<uint64_t>(b.val());
        int derr = 0;
        bool again = false;
        // Taken for one snapshot at a time and released before the next search, so that others
        // waiting for the lock can get in between.
        pthread_rwlock_wrlock(&fs->zm_global_snap_lock);
        // again means that extents remain; the repeated call takes up the same snapshot where the
        // last batch ended. A stop request ends the loop, and the outer loop then ends as well.
        do {
            derr = delete_clone_fs(fs, snap_xid, &again);
        } while (!derr && again && !zemt_stop_requested());
        pthread_rwlock_unlock(&fs->zm_global_snap_lock);
        if (derr) {
            log_err(F, __LINE__, "deleting purgatory snapshot %llu failed, err %d\n", (unsigned long long)snap_xid,
                    derr);
            // The walk goes on after a failure, and the first error is the one reported at the
            // end.
            if (!first_err)
                first_err = derr;
        }
    }
    return first_err;
}

// ---- Revert -----------------------------------------------------------------------------------

namespace {

// Carries the limit and the results through iterate_jobjs. The ids are collected first and the
// snapshots deleted afterwards, so the tree is not changed while it is being walked.
struct RevertWalk {
    uint64_t after;
    std::vector<uint64_t> xids;
};

} // namespace

int revert_extents_iterator(jobj_t *j, void *arg)
{
    RevertWalk *w = static_cast<RevertWalk *>(arg);
    // The walk also meets name records, hence the test of the kind. The limit itself is left out:
    // with after = 20 and snapshots 10, 20 and 30, just 30 is collected.
    if (j->kind == JOBJ_SNAP_METADATA && j->oid > w->after) {
        // push_back can throw when memory runs out. The exception is turned into an error code
        // here so that it does not pass through the iteration code that called back.
        try {
            w->xids.push_back(j->oid);
        } catch (...) {
            return ZE_ENOMEM;
        }
    }
    return 0;
}

int free_allocated_snapshot_extents(zemt_t *fs, uint32_t tree_type, uint64_t tree_oid, uint64_t xid)
{
    // Gives the extents recorded as new in this tree straight back to the space manager and then
    // deletes the tree. Unlike process_snapshot_phys_extents it passes no references on and does
    // not look at the counts, which suits a revert, where the newer states go too.
    const char *F = "free_allocated_snapshot_extents";
    obj_t *t = nullptr;
    int err = get_extentref_tree(fs, tree_type, tree_oid, &t);
    if (err) {
        log_err(F, __LINE__, "failed to get the snapshot blockref tree for delta_tree_oid %lld!\n",
                (long long)tree_oid);
        return err;
    }
    jobj_kv_buf b;
    if (!b.p) {
        obj_release(t);
        return ZE_ENOMEM;
    }
    const obj_cache_services_t *svc = obj_cache_services();
    uint64_t visited = 0, freed = 0;
    const uint64_t start = jkey_make(0, JOBJ_PHYS_EXTENT);
    std::memcpy(b.key(), &start, sizeof start);
    tree_iter_t it;
    err = tree_iter_init(&it, t, 0, 0, b.key(), sizeof start, JOBJ_KEY_BUF, b.val(), JOBJ_VAL_BUF);
    while (!err && !tree_iter_done(&it)) {
        uint32_t klen, vlen;
        // The iterator keeps its lengths in a different member for each kind of tree, so the type
        // decides which one is valid. Key and value themselves are in b.
        if (obj_type(it.ti_tree) == OBJ_TYPE_MTREE) {
            klen = it.ti_mtree.mi_key_len;
            vlen = it.ti_mtree.mi_val_len;
        } else {
            klen = it.ti_btree.bi_key_len;
            vlen = it.ti_btree.bi_val_len;
        }
        pext_entry e;
        visited++;
        // Entries that do not parse, are of another kind or have a sentinel owner are passed over
        // without being freed; they still count as visited.
        if (parse_pext(b.key(), klen, b.val(), vlen, &e) == 0 && e.kind == PEXT_KIND_NEW &&
            !pext_owner_is_sentinel(e.owner)) {
            // Without a spaceman_free hook the result is ZE_ENOTSUP, and the extent is reported as
            // not freed.
            int ferr = svc->spaceman_free ? svc->spaceman_free(fs, e.start, int64_t(e.len), xid) : ZE_ENOTSUP;
            if (ferr) {
                log_err(F, __LINE__, "spaceman_free(%llu, %llu) failed: %d\n", (unsigned long long)e.start,
                        (unsigned long long)e.len, ferr);
            } else {
                // Counted only after a successful free, so the volume's total and the figure in
                // the log do not include extents that were refused.
                atomic_add_64(&fs->zm_sb->zemt_total_blocks_freed, e.len);
                freed += e.len;
                modify_volume(fs, xid);
            }
        }
        err = tree_iter_next(&it);
    }
    // A tree without a record at or after the start key is simply empty; it is still deleted
    // below.
    if (err == ZE_ENOENT)
        err = 0;
    if (!err)
        err = tree_delete(t, xid, nullptr);
    obj_release(t);
    log_info(F, __LINE__, "processed %d extents and free'd %lld blocks\n", int(visited), (long long)freed);
    return err;
}

int revert_extents_to_snapshot(zemt_t *fs, uint64_t snap_xid, uint64_t xid)
{
    const char *F = "revert_extents_to_snapshot";
    zemt_sb_t *sb = fs->zm_sb;
    // The replacement tree is made before anything is freed, so a failure here leaves the
    // snapshots and the live tree as they were.
    uint64_t new_tree = 0;
    int err = create_empty_extentref_tree(fs, sb->zemt_extentref_tree_type, &new_tree, xid);
    if (err) {
        log_err(F, __LINE__, "fs extentref tree creation failed: %d\n", err);
        return err;
    }
    if ((err = modify_volume(fs, xid)))
        return err;
    RevertWalk w{snap_xid, {}};
    jobj_t *all = jobj_alloc(JOBJ_SNAP_METADATA, 0, 0);
    if (!all)
        return ZE_ENOMEM;
    // The record serves as a pattern for the walk. Its real kind is put back before the release,
    // so that it is released as what it was allocated as.
    all->kind = JOBJ_ANY; // identifier 0 and kind 0: every record
    err = iterate_jobjs(fs, FS_TREE_SNAP_META, 0, all, revert_extents_iterator, &w);
    all->kind = JOBJ_SNAP_METADATA;
    jobj_release(all);
    if (err)
        return err;
    for (uint64_t s : w.xids) {
        jobj_snap_metadata_t *m = nullptr;
        if ((err = fs_lookup_snapshot_metadata_by_xid(fs, s, &m)))
            return err;
        Rec<jobj_snap_metadata_t> meta(m);
        log_info(F, __LINE__, "free'ing allocated extents for snap_xid %llu\n", (unsigned long long)s);
        // An identifier of 0 means that an interrupted deletion already removed that part, and the
        // same goes for the superblock below.
        if (meta->extentref_tree_oid &&
            (err = free_allocated_snapshot_extents(fs, meta->extentref_tree_type, meta->extentref_tree_oid, xid)))
            return err;
        if (meta->sblock_oid && (err = delete_snapshot_superblock(fs, meta->sblock_oid, xid)))
            return err;
        // The records go last because they hold the identifiers used in the two steps above.
        if ((err = fs_remove_snapshot_metadata(fs, s, xid)))
            return err;
        // The test keeps the count from going below 0.
        if (sb->zemt_num_snapshots)
            sb->zemt_num_snapshots--;
    }
    log_info(F, __LINE__, "free'ing extents in main extentref tree %lld\n", (long long)sb->zemt_extentref_tree_oid);
    fs_vol_records_t *r = &fs->zm_rec;
    // Needed from here on because the live tree's identifier is read and then replaced, as in
    // clone_fs. The snapshots' trees above are not covered by this lock.
    MutexGuard lock(&r->phys_ext_oid_lock);
    drop_cached_extentref_locked(r);
    if ((err = free_allocated_snapshot_extents(fs, sb->zemt_extentref_tree_type, sb->zemt_extentref_tree_oid, xid)))
        return err;
    // Set last, so that until the old tree has been dealt with the superblock still names it and
    // not the empty one.
    sb->zemt_extentref_tree_oid = new_tree;
    return 0;
}
