// Read-only volume objects at a snapshot's read point.
#include "nx/zemt_snap_view.h"

#include <cstring>

#include "nx/core_util.h"
#include "nx/fs_drec.h"
#include "nx/fs_inode.h"
#include "nx/obj/obj_cache.h"

namespace {

// The snapshot's superblock copy must describe the same volume as live: its
// identity, its root tree and no feature a mount refuses.
int check_copy(const zemt_t *live, const zemt_sb_t *sb)
{
    const zemt_sb_t *lsb = live->zm_sb;
    if (sb->zemt_magic != ZEMT_MAGIC || sb->zemt_fs_index != lsb->zemt_fs_index ||
        std::memcmp(sb->zemt_vol_uuid, lsb->zemt_vol_uuid, sizeof sb->zemt_vol_uuid) != 0 ||
        !sb->zemt_root_tree_oid)
        return ZE_ECORRUPT;
    if (sb->zemt_incompatible_features & ~ZEMT_INCOMPAT_CASE_INSENSITIVE)
        return ZE_EFEATURE;
    // Names are compared as the live volume compares them.
    if ((sb->zemt_incompatible_features ^ lsb->zemt_incompatible_features) & ZEMT_INCOMPAT_CASE_INSENSITIVE)
        return ZE_ECORRUPT;
    return 0;
}

// The metadata crypto state as a mount prepares it.
int prepare_crypto(zemt_t *view)
{
    if (zemt_is_unencrypted(view)) {
        crypto_state_mark_unencrypted(&view->zm_meta_crypto);
        return 0;
    }
    if (int err = unwrap_meta_crypto_state(view)) {
        log_err("zemt_snapshot_open", __LINE__, "Failed to unwrap metadata crypto state: %d\n", err);
        return ZE_EINVAL;
    }
    if (!view->zm_crypto_cache && !zemt_is_effaceable(view))
        return crypto_cache_create(&view->zm_crypto_cache);
    return 0;
}

// Everything but the superblock reference, back to a closed view's state.
void reset_view(zemt_t *view)
{
    zemt_release_cached_trees(view);
    crypto_cache_destroy(view->zm_crypto_cache);
    view->zm_crypto_cache = nullptr;
    free_sibling_maps(view);
    // The directories are the live volume's: the view only forgets them.
    zemt_t *live;
    {
        pthread_mutex_lock(&view->zm_rec.flags_lock);
        view->zm_root_dir = view->zm_private_dir = nullptr;
        live = view->zm_base;
        view->zm_base = nullptr;
        view->zm_rec.read_xid = 0;
        view->zm_mount_time = 0;
        pthread_mutex_unlock(&view->zm_rec.flags_lock);
    }
    if (live)
        zemt_release(live);
}

} // namespace

int zemt_snapshot_open(zemt_t *live, uint64_t snap_xid, uint64_t sblock_oid, zemt_t **out)
{
    *out = nullptr;
    if (!live || !live->zm_nx || live->zm_base || !snap_xid || !sblock_oid)
        return ZE_EINVAL;
    nx_t *nx = live->zm_nx;
    if (sblock_oid == live->zm_obj.o_oid)
        return ZE_EINVAL;
    jobj_inode_t *root = fs_root_dir(live), *priv = fs_private_dir(live);
    if (!root || !priv)
        return ZE_EIO;

    obj_class_t row;
    int err = obj_class_lookup(OBJ_TYPE_FS, nullptr, &row);
    if (err)
        return err;
    obj_t *o = nullptr;
    err = obj_get(nx->nx_cache, OBJ_PHYSICAL, sblock_oid, &row, nullptr, nx_block_size(nx), nullptr, 0, 0, 0, &o);
    if (err)
        return err;
    zemt_t *view = reinterpret_cast<zemt_t *>(o);
    if ((err = check_copy(live, view->zm_sb))) {
        obj_release(o);
        return err;
    }

    // Claim the object: one view per snapshot at a time.
    pthread_mutex_lock(&view->zm_rec.flags_lock);
    const bool busy = view->zm_base || view->zm_mount_time;
    if (!busy) {
        obj_retain(&live->zm_obj);
        view->zm_base = live;
        view->zm_rec.read_xid = snap_xid;
        const uint64_t now = time_now_ns();
        view->zm_mount_time = now ? now : 1;
        view->zm_root_dir = root;
        view->zm_private_dir = priv;
    }
    pthread_mutex_unlock(&view->zm_rec.flags_lock);
    if (busy) {
        obj_release(o);
        return ZE_EBUSY;
    }

    view->zm_readonly = 1;
    view->zm_last_mod_time = view->zm_sb->zemt_last_mod_time;
    view->zm_next_obj_id_at_mount = view->zm_sb->zemt_next_obj_id;
    if (!(err = prepare_crypto(view))) {
        // The root tree as the snapshot saw it: a copy that does not read
        // is no view.
        obj_t *t = nullptr;
        if (!(err = fs_get_tree_current(view, FS_TREE_ROOT, 0, &t)))
            obj_release(t);
    }
    if (err) {
        reset_view(view);
        obj_release(o);
        return err;
    }
    *out = view;
    return 0;
}

void zemt_snapshot_close(zemt_t *view)
{
    if (!view || !view->zm_base)
        return;
    reset_view(view);
    obj_release(&view->zm_obj);
}
