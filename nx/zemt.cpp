// The volume object: class operations, access through the container's
// volume table, the object cache's volume services, checkpoint callbacks,
// the modified-by history and the cancellation hooks.
#include "nx/zemt.h"

#include <atomic>
#include <cstring>

#include "nx/core_util.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap.h"
#include "nx/omap_snapshot.h"
#include "nx/tree.h"
#include "nx/tx.h"

namespace {

// Puts a volume together around its cached superblock object and lends parts of it to the layers
// that work on it. The constructor points zm_sb at the object's block, so the superblock fields
// used here are the block's own bytes, and the destructor undoes that setup. Callers obtain a
// volume with zemt_get and hand it back with zemt_release. Checkpoint work runs through two shared
// walkers, object map first and then the trees, and ends at the first failure. Changes to the
// superblock are followed by obj_dirty under the transaction's xid.
std::atomic<bool> g_stop_requested{false};
std::atomic<bool> g_abort_requested{false};

// Tree flags the volume's trees are opened with; the storage bits of the
// type word add the rest.
constexpr uint32_t ZEMT_TREE_FLAGS = 0x42;

// Pointers to members let one loop read the type and object id of each tree from whichever
// superblock it is given.
struct vol_tree {
    const char *name; // as the messages name it
    uint32_t subtype;
    uint32_t zemt_sb::*type;
    uint64_t zemt_sb::*oid;
};
// The order here is the order in which the checkpoint walks visit the trees.
const vol_tree kTrees[3] = {
    {"root", OBJ_SUBTYPE_FSTREE, &zemt_sb::zemt_root_tree_type, &zemt_sb::zemt_root_tree_oid},
    {"extentref", OBJ_SUBTYPE_EXTENTREF_TREE, &zemt_sb::zemt_extentref_tree_type, &zemt_sb::zemt_extentref_tree_oid},
    {"snap meta", OBJ_SUBTYPE_SNAP_META_TREE, &zemt_sb::zemt_snap_meta_tree_type, &zemt_sb::zemt_snap_meta_tree_oid},
};

// Opens the tree at the volume's read point, zm_rec.read_xid, with its type and object id taken
// from the superblock. On success the caller holds a reference and gives it back with obj_release.
int open_vol_tree(zemt_t *fs, const vol_tree &vt, tree_t **out)
{
    const zemt_sb_t *sb = fs->zm_sb;
    return tree_get(fs, sb->*vt.type, sb->*vt.oid, fs->zm_rec.read_xid, ZEMT_TREE_FLAGS, 0, vt.subtype,
                    fs_key_compare, 0, out);
}

// Trees whose type keeps checkpoint state of its own (multi-level trees).
bool tree_has_checkpoint_state(const zemt_t *fs, const vol_tree &vt)
{
    // An object id of 0 means the volume has no such tree, so the type word is not consulted for
    // it.
    return fs->zm_sb->*vt.oid && obj_type_needs_traverse(fs->zm_sb->*vt.type);
}

} // namespace

// ---- Class operations ----------------------------------------------------------------------

int zemt_fs_init(void *buf, uint32_t size, void *)
{
    if (!buf || size < sizeof(zemt_sb_t))
        return ZE_EINVAL;
    zemt_sb_t *sb = static_cast<zemt_sb_t *>(buf);
    // Only the magic and the three feature words are written. The other bytes of the buffer stay
    // as the caller left them.
    sb->zemt_magic = ZEMT_MAGIC;
    sb->zemt_features = 0;
    sb->zemt_readonly_compatible_features = 0;
    sb->zemt_incompatible_features = 0;
    return 0;
}

// Builds the in-memory volume in steps that can each fail, and takes the container reference last,
// so the error path has no reference to drop. On failure everything made so far is undone here.
int zemt_fs_ctor(obj_t *o, void *)
{
    // The cast works because zm_obj is the first member of zemt_t, so object and volume share one
    // address.
    zemt_t *fs = reinterpret_cast<zemt_t *>(o);
    // Both sizes matter: the block must hold a whole superblock and the in-memory object a whole
    // zemt_t, as the code below writes through both.
    if (o->o_size < sizeof(zemt_sb_t) || o->o_mem_size < sizeof(zemt_t))
        return ZE_EINVAL;
    fs->zm_sb = static_cast<zemt_sb_t *>(o->o_phys);
    // An object outside a cache gets no container; the steps that use zm_nx test it for null.
    fs->zm_nx = o->o_cache ? o->o_cache->oc_nx : nullptr;
    int err = mutex_init_named(&fs->zm_rename_lock, "zemt-rename-lock");
    if (err)
        return err;
    err = fs_vol_records_init(&fs->zm_rec, reinterpret_cast<uint8_t *>(fs->zm_sb));
    // Counts the steps completed after the rename lock. If making the snap-delete lock fails,
    // stage is still 2, so the undo destroys the omap lock, the volume records and then the rename
    // lock, but not the lock that was never made.
    int stage = err ? 0 : 1;
    if (!err && !(err = mutex_init_named(&fs->zm_omap_lock, "zemt-omap-lock")))
        stage = 2;
    if (!err && !(err = mutex_init_named(&fs->zm_snap_delete_lock, "zemt-snap-delete-lock")))
        stage = 3;
    if (!err && !(err = rwlock_init_named(&fs->zm_global_snap_lock, "zemt-global-snap-lock")))
        stage = 4;
    if (!err && !(err = rwlock_init_named(&fs->zm_global_lock, "zemt-global-lock")))
        stage = 5;
    if (err) {
        // Undo what was made: the destructor never runs for a failed one.
        if (stage >= 4)
            rwlock_destroy(&fs->zm_global_snap_lock);
        if (stage >= 3)
            mutex_destroy(&fs->zm_snap_delete_lock);
        if (stage >= 2)
            mutex_destroy(&fs->zm_omap_lock);
        if (stage >= 1)
            fs_vol_records_destroy(&fs->zm_rec);
        mutex_destroy(&fs->zm_rename_lock);
        return err;
    }
    std::memset(&fs->zm_meta_crypto, 0, sizeof fs->zm_meta_crypto);
    fs->zm_meta_crypto.cs_id = CRYPTO_ID_META;
    // This is a copy: a later change to the superblock's zemt_meta_crypto does not reach
    // zm_meta_crypto by itself.
    fs->zm_meta_crypto.cs_state = fs->zm_sb->zemt_meta_crypto;
    if (zemt_is_unencrypted(fs))
        crypto_state_mark_unencrypted(&fs->zm_meta_crypto);
    if (fs->zm_nx)
        obj_retain(&fs->zm_nx->nx_o);
    return 0;
}

// Releases what the volume still owns and then takes the constructor's steps back in reverse
// order. The object's own memory is not freed here.
int zemt_fs_dtor(obj_t *o)
{
    zemt_t *fs = reinterpret_cast<zemt_t *>(o);
    // Cached trees are released by their holders (zemt_release_cached_trees)
    // before the volume goes: this runs under the cache mutex, which
    // obj_release takes, and during a purge the trees may be gone already.
    fs->zm_rec.root_tree = fs->zm_rec.extentref_tree = nullptr;
    // Directories still loaded (a new volume's object dropped unmounted) are
    // plain memory: free them with the object.
    for (jobj_inode_t **d : {&fs->zm_root_dir, &fs->zm_private_dir}) {
        if (*d)
            jobj_release(&(*d)->hdr);
        *d = nullptr;
    }
    // The null test covers a volume that never got a crypto cache. Destroying the cache also frees
    // the states in it, so no pointer to one may be used afterwards.
    if (fs->zm_crypto_cache) {
        crypto_cache_destroy(fs->zm_crypto_cache);
        fs->zm_crypto_cache = nullptr;
    }
    rwlock_destroy(&fs->zm_global_lock);
    rwlock_destroy(&fs->zm_global_snap_lock);
    mutex_destroy(&fs->zm_snap_delete_lock);
    mutex_destroy(&fs->zm_omap_lock);
    fs_vol_records_destroy(&fs->zm_rec);
    mutex_destroy(&fs->zm_rename_lock);
    // Runs with the cache mutex held: drop the container reference in place.
    if (fs->zm_nx && fs->zm_nx->nx_o.o_refcnt)
        fs->zm_nx->nx_o.o_refcnt--;
    fs->zm_nx = nullptr;
    return 0;
}

// Looks up the class row for volumes, then asks the cache for the virtual object of that id. *out
// is null on every failure, and on success it carries a reference that zemt_release drops.
int zemt_get(nx_t *nx, uint64_t oid, zemt_t **out)
{
    *out = nullptr;
    if (!nx || !nx->nx_cache || !oid)
        return ZE_EINVAL;
    obj_class_t row;
    int err = obj_class_lookup(OBJ_TYPE_FS, nullptr, &row);
    if (err)
        return err;
    obj_t *o = nullptr;
    err = obj_get(nx->nx_cache, OBJ_VIRTUAL, oid, &row, nullptr, nx_block_size(nx), nullptr, 0, 0, 0, &o);
    if (err)
        return err;
    // The id may name an object of another type. The type is checked before the cast, and the
    // reference is dropped on a mismatch.
    if (obj_type(o) != OBJ_TYPE_FS) {
        obj_release(o);
        return nx_corruption_detected();
    }
    *out = reinterpret_cast<zemt_t *>(o);
    return 0;
}

// Null is accepted, so callers need not test first.
void zemt_release(zemt_t *fs)
{
    if (fs)
        obj_release(&fs->zm_obj);
}

void zemt_release_cached_trees(zemt_t *fs)
{
    // Each pointer is cleared before its tree is released, so a second call finds null and does
    // nothing. The releases wait until phys_ext_oid_lock is dropped, because obj_release takes the
    // cache mutex.
    fs_vol_records_t *r = &fs->zm_rec;
    pthread_mutex_lock(&r->phys_ext_oid_lock);
    obj_t *er = r->extentref_tree;
    r->extentref_tree = nullptr;
    pthread_mutex_unlock(&r->phys_ext_oid_lock);
    obj_t *root = r->root_tree;
    r->root_tree = nullptr;
    if (er)
        obj_release(er);
    if (root)
        obj_release(root);
}

// ---- Services of the object cache ------------------------------------------------------------

zemt_t *zemt_svc_base(zemt_t *fs) { return fs->zm_base ? fs->zm_base : fs; }
bool zemt_svc_unencrypted(zemt_t *fs) { return zemt_is_unencrypted(fs); }
// The flag is read under flags_lock, so the answer holds for that moment; the state may change
// once the lock is dropped.
bool zemt_svc_unmounted(zemt_t *fs)
{
    pthread_mutex_lock(&fs->zm_rec.flags_lock);
    bool gone = (fs->zm_rec.state_flags & ZEMT_STATE_UNMOUNTED) != 0;
    pthread_mutex_unlock(&fs->zm_rec.flags_lock);
    return gone;
}
crypto_state_t *zemt_svc_crypto_state(zemt_t *fs) { return &fs->zm_meta_crypto; }
int zemt_svc_get(nx_t *nx, uint64_t oid, zemt_t **out) { return zemt_get(nx, oid, out); }
void zemt_svc_release(zemt_t *fs) { zemt_release(fs); }
fs_vol_records_t *zemt_svc_records(zemt_t *fs) { return &fs->zm_rec; }
// Hands out addresses, not values, so the space manager changes the counts in place. They stay
// valid only while the volume is held. Three lie in the superblock and need zemt_svc_space_dirty
// after a change; zm_reserved exists in memory only.
int zemt_svc_space(zemt_t *fs, fs_space_fields_t *out)
{
    zemt_sb_t *sb = fs->zm_sb;
    out->fsf_reserve = &sb->zemt_fs_reserve_block_count;
    out->fsf_quota = &sb->zemt_fs_quota_block_count;
    out->fsf_alloc_count = &sb->zemt_fs_alloc_count;
    out->fsf_reserved = &fs->zm_reserved;
    return 0;
}
// Called under the space manager's lock: marks the superblock dirty without
// reserving (obj_modify would reserve through the space manager).
int zemt_svc_space_dirty(zemt_t *fs, uint64_t xid) { return obj_dirty(&fs->zm_obj, xid, 0); }
// Returns the lock without taking it. The caller locks it around its use of the object id, which
// it reads or sets through the returned address.
int zemt_svc_omap_state(zemt_t *fs, pthread_mutex_t **lock, uint64_t **omap_oid)
{
    *lock = &fs->zm_omap_lock;
    *omap_oid = &fs->zm_sb->zemt_omap_oid;
    return 0;
}
// Unlike zemt_svc_space_dirty, this goes through obj_modify, which may reserve space, so it must
// not be called under the space manager's lock.
int zemt_svc_modify(zemt_t *fs, uint64_t xid)
{
    int err = obj_modify(&fs->zm_obj, 0, xid);
    return err ? err : obj_dirty(&fs->zm_obj, xid, 0);
}

// ---- Checkpoint callbacks ----------------------------------------------------------------------

namespace {

// The volume's object map, when it has one, through op; F names the caller
// in the message of a failed get.
template <typename Op> int with_vol_omap(const char *F, zemt_t *fs, Op op)
{
    // A volume without an object map counts as success, and op is not called.
    if (!fs->zm_sb->zemt_omap_oid)
        return 0;
    omap_t *om = nullptr;
    int err = omap_get(fs, 0, 0, &om);
    if (err) {
        log_err(F, __LINE__, "failed to get fs[%d] omap %lld: %d\n", int(fs->zm_sb->zemt_fs_index),
                (long long)fs->zm_sb->zemt_omap_oid, err);
        return err;
    }
    // op borrows the map: it is put back right after, whatever op returned, so op must not keep
    // the pointer.
    err = op(om);
    omap_put(om);
    return err;
}

// Each of the three trees that has checkpoint state, through op; the first
// failure ends the walk. op logs its own failure.
template <typename Op> int each_checkpoint_tree(const char *F, zemt_t *fs, Op op)
{
    const int idx = int(fs->zm_sb->zemt_fs_index);
    for (const vol_tree &vt : kTrees) {
        // A skipped tree is not an error. If all three are skipped, the walk returns 0 without
        // opening anything.
        if (!tree_has_checkpoint_state(fs, vt))
            continue;
        tree_t *t = nullptr;
        int err = open_vol_tree(fs, vt, &t);
        if (err) {
            log_err(F, __LINE__, "failed to get fs[%d] %s tree %lld: %d\n", idx, vt.name,
                    (long long)(fs->zm_sb->*vt.oid), err);
            return err;
        }
        // The tree is released before the result is tested, so a failing op leaks no reference.
        err = op(vt, t);
        obj_release(t);
        if (err)
            return err;
    }
    return 0;
}

} // namespace

// Runs one phase of the checkpoint walk over the volume, handing phase and ctx unchanged to the
// object map and then to each tree. If the map fails, the trees are not visited.
int zemt_checkpoint_traverse(nx_t *nx, void *ctx, zemt_t *fs, int phase)
{
    const char *F = "zemt_checkpoint_traverse";
    const int idx = int(fs->zm_sb->zemt_fs_index);
    int err = with_vol_omap(F, fs, [&](omap_t *om) {
        int e = omap_checkpoint_traverse(nx, ctx, om, phase);
        if (e)
            log_err(F, __LINE__, "fs[%d] omap checkpoint traverse (op %d) failed: %d\n", idx, phase, e);
        return e;
    });
    if (err)
        return err;
    return each_checkpoint_tree(F, fs, [&](const vol_tree &vt, tree_t *t) {
        int e = tree_checkpoint_traverse(t, ctx, phase);
        if (e)
            log_err(F, __LINE__, "fs[%d] %s tree checkpoint traverse (op %d) failed: %d\n", idx, vt.name, phase, e);
        return e;
    });
}

// Same order as the traverse, map before trees. The container and the third argument are not used.
int zemt_checkpoint_fixup(nx_t *, zemt_t *fs, void *, uint64_t xid)
{
    const char *F = "zemt_checkpoint_fixup";
    const int idx = int(fs->zm_sb->zemt_fs_index);
    int err = with_vol_omap(F, fs, [&](omap_t *om) {
        int e = omap_checkpoint_fixup(fs, om, xid);
        if (e)
            log_err(F, __LINE__, "fs[%d] unable to fix up contents of omap, error %d\n", idx, e);
        return e;
    });
    if (err)
        return err;
    return each_checkpoint_tree(F, fs, [&](const vol_tree &vt, tree_t *t) {
        int e = tree_checkpoint_fixup(fs, t, fs_key_compare);
        if (e)
            log_err(F, __LINE__, "unable to fix up contents of fs[%d] %s tree %lld: %d\n", idx, vt.name,
                    (long long)(fs->zm_sb->*vt.oid), e);
        return e;
    });
}

// Covers the trees only; the object map is not touched.
int zemt_store_ephemeral(zemt_t *fs, uint64_t xid)
{
    const char *F = "zemt_store_ephemeral";
    const int idx = int(fs->zm_sb->zemt_fs_index);
    return each_checkpoint_tree(F, fs, [&](const vol_tree &vt, tree_t *t) {
        int e = tree_store_ephemeral(t, xid);
        if (e)
            log_err(F, __LINE__, "unable to store ephemeral portions of fs[%d] %s tree %lld: %d\n", idx, vt.name,
                    (long long)(fs->zm_sb->*vt.oid), e);
        return e;
    });
}

// The trees' ephemeral parts are stored before the snapshot is created, and a failure there means
// no snapshot is made. *out is written on success only, and out may be null.
int zemt_snapshot_prepare(zemt_t *fs, uint64_t xid, uint64_t *out)
{
    int err = zemt_store_ephemeral(fs, xid);
    if (err)
        return err;
    // Joins the caller's open transaction: *out becomes its identifier.
    uint64_t snap = 0;
    err = omap_snapshot_create(fs, &snap);
    if (!err && out)
        *out = snap;
    return err;
}

// ---- Modified-by history -------------------------------------------------------------------------

int zemt_update_modified_by(zemt_t *fs, const char *id)
{
    // A read-only volume keeps its history as it is. The 1 tells the caller that nothing was
    // recorded.
    if (fs->zm_readonly)
        return 1;
    nx_t *nx = fs->zm_nx;
    if (!nx)
        return ZE_EINVAL;
    uint64_t xid = 0;
    // From here on each path runs to tx_leave, so the transaction is closed even when obj_modify
    // fails.
    int err = tx_enter(nx, &xid);
    if (err)
        return err;
    // Must succeed before any byte of the superblock is changed; on failure the history stays
    // untouched.
    err = obj_modify(&fs->zm_obj, 0, xid);
    if (!err) {
        zemt_sb_t *sb = fs->zm_sb;
        // Moves each entry down one place: entry 0 becomes entry 1, and the oldest falls off the
        // end. Source and destination overlap, which memmove allows and memcpy does not.
        std::memmove(&sb->zemt_modified_by[1], &sb->zemt_modified_by[0],
                     sizeof(zemt_modified_by_t) * (ZEMT_MODIFIED_BY_COUNT - 1));
        zemt_modified_by_t &e = sb->zemt_modified_by[0];
        // After the shift, entry 0 still holds the previous record. Clearing it also ends a long
        // id with a zero byte, since the copy stops one byte short, and leaves the name empty when
        // id is null.
        std::memset(&e, 0, sizeof e);
        if (id)
            std::strncpy(e.id, id, sizeof e.id - 1);
        e.timestamp = time_now_ns();
        // The transaction manager's counter is preferred, with the container superblock's as
        // fallback when there is no manager. The entry records the identifier before the next one:
        // a next of 501 gives 500.
        uint64_t next = nx->nx_tx_mgr ? nx->nx_tx_mgr->tm_next_xid : nx->nx_raw->nx_next_xid;
        e.last_xid = next - 1;
        err = obj_dirty(&fs->zm_obj, xid, 0);
    }
    // The first error wins; the result of tx_leave is returned only when the update itself
    // succeeded.
    int lerr = tx_leave(nx, xid, 0);
    return err ? err : lerr;
}

// ---- Cancellation hooks ----------------------------------------------------------------------------

bool zemt_stop_requested(void) { return g_stop_requested.load(); }
bool fs_abort_requested(void) { return g_abort_requested.load(); }
// Both flags belong to the process, not to a volume, and stay set until they are stored as false.
void zemt_set_stop_requested(bool on) { g_stop_requested.store(on); }
void fs_set_abort_requested(bool on) { g_abort_requested.store(on); }
