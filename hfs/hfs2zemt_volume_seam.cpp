// Volume creation and unmount as the converter needs them, used only until
// the volume layer provides zemt_newfs and zemt_unmount (weak: the volume
// layer's definitions win). The volume comes back mounted, as creation and a
// following mount would leave it.
#include <cstring>

#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/fs_inode.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap.h"
#include "nx/options.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "nx/zemt_crypto.h"

__attribute__((weak)) int zemt_newfs(nx_t *nx, const zemt_newfs_options_t *o, zemt_t **out);
__attribute__((weak)) void zemt_unmount(zemt_t *fs);

int zemt_newfs(nx_t *nx, const zemt_newfs_options_t *o, zemt_t **out)
{
    *out = nullptr;
    nx_superblock_t *nsb = nx->nx_raw;
    const uint32_t bs = nx_block_size(nx);
    // Without options the index is -1, which asks for the first free slot; a non-negative index in
    // the options asks for exactly that slot.
    int slot = o ? o->zno_index : -1;
    if (slot < 0)
        for (uint32_t i = 0; i < nsb->nx_max_file_systems && slot < 0; i++)
            if (!nsb->nx_fs_oid[i])
                slot = int(i);
    // A full table leaves slot at -1, so it ends here together with a requested index at or above
    // nx_max_file_systems.
    if (slot < 0 || uint32_t(slot) >= nsb->nx_max_file_systems)
        return ZE_ENOSPC;
    if (nsb->nx_fs_oid[slot])
        return ZE_EBUSY;
    const bool encrypted = o && (o->zno_flags & ZEMT_NEWFS_ENCRYPTED);
    uint64_t xid = 0;
    // From here on a failure is carried in err instead of being returned at once, because the
    // transaction entered here has to reach tx_leave below.
    int err = tx_enter(nx, &xid);
    if (err)
        return err;
    obj_class_t row;
    obj_class_lookup(OBJ_TYPE_FS, nullptr, &row);
    obj_t *obj = nullptr;
    err = obj_create(nx->nx_cache, OBJ_VIRTUAL, 0, &row, nullptr, bs, nullptr, xid, &obj);
    zemt_t *fs = reinterpret_cast<zemt_t *>(obj);
    if (!err) {
        zemt_sb_t *sb = fs->zm_sb;
        sb->zemt_fs_index = uint32_t(slot);
        sb->zemt_formatted_by.timestamp = time_now_ns();
        sb->zemt_formatted_by.last_xid = xid;
        if (o)
            std::memcpy(sb->zemt_vol_uuid, o->zno_uuid, 16);
        sb->zemt_next_obj_id = ZEMT_FIRST_OBJ_ID;
        sb->zemt_next_doc_id = ZEMT_MIN_DOC_ID;
        if (o && (o->zno_flags & ZEMT_NEWFS_CASE_INSENSITIVE))
            sb->zemt_incompatible_features |= ZEMT_INCOMPAT_CASE_INSENSITIVE;
        // Both byte counts round up to whole blocks: with 4096-byte blocks 1 byte becomes 1 block,
        // 4097 bytes become 2, and 0 stays 0.
        uint64_t reserve = o ? (o->zno_reserve + bs - 1) / bs : 0, quota = o ? (o->zno_quota + bs - 1) / bs : 0;
        err = spaceman_fs_bounds_set(nx, fs, reserve, quota);
    }
    if (!err) {
        zemt_sb_t *sb = fs->zm_sb;
        if (encrypted) {
            err = crypto_cache_create(&fs->zm_crypto_cache);
            if (!err)
                err = init_class_f_crypto_state(nullptr, &sb->zemt_meta_crypto);
            fs->zm_meta_crypto.cs_state = sb->zemt_meta_crypto;
        } else {
            sb->zemt_fs_flags |= ZEMT_FS_UNENCRYPTED;
            init_class_f_crypto_state(nullptr, &sb->zemt_meta_crypto);
            fs->zm_meta_crypto.cs_state = sb->zemt_meta_crypto;
            // The mark is set after cs_state has been copied, so it applies to the in-memory
            // state; the superblock says the same through ZEMT_FS_UNENCRYPTED.
            crypto_state_mark_unencrypted(&fs->zm_meta_crypto);
        }
        // These three values repeat the type column of the trees table below and must change
        // together with it.
        sb->zemt_root_tree_type = 0x2;
        sb->zemt_extentref_tree_type = 0x40000002;
        sb->zemt_snap_meta_tree_type = 0x40000002;
    }
    if (!err) {
        omap_t *om = nullptr;
        err = omap_create(fs, OBJ_PHYSICAL, 0, NX_OMAP_TYPE_DEFAULT, xid, &om);
        if (!err) {
            // The superblock keeps the object map by its oid, so the reference from omap_create
            // can be dropped right away.
            fs->zm_sb->zemt_omap_oid = obj_oid(&om->om_obj);
            omap_put(om);
        }
    }
    // When the object could not be created the table below holds null oid pointers; err is set
    // then, and the loop breaks before it would write through one.
    zemt_sb_t *sb = fs ? fs->zm_sb : nullptr;
    struct {
        uint32_t type, flags, subtype;
        uint64_t *oid;
    } trees[] = {
        {0x2, 0x42, OBJ_SUBTYPE_FSTREE, sb ? &sb->zemt_root_tree_oid : nullptr},
        {0x40000002, 0x52, OBJ_SUBTYPE_EXTENTREF_TREE, sb ? &sb->zemt_extentref_tree_oid : nullptr},
        {0x40000002, 0x52, OBJ_SUBTYPE_SNAP_META_TREE, sb ? &sb->zemt_snap_meta_tree_oid : nullptr},
    };
    for (auto &t : trees) {
        if (err)
            break;
        tree_t *tree = nullptr;
        err = tree_create(fs, t.type, 0, t.flags, t.subtype, bs, 0, 0, fs_key_compare, xid, &tree);
        if (!err) {
            *t.oid = obj_oid(tree);
            obj_release(tree);
        }
    }
    // The two directories come after the trees, and fs keeps them in zm_root_dir and
    // zm_private_dir until fs_release_dirs.
    if (!err)
        err = fs_obj_create(fs, nullptr, reinterpret_cast<const uint8_t *>("root"), 0, FS_ROOT_DIR_INO, 040755, 0, 0,
                            0, &fs->zm_root_dir, xid);
    if (!err)
        err = fs_obj_create(fs, nullptr, reinterpret_cast<const uint8_t *>("private-dir"), 0, FS_PRIV_DIR_INO, 040644,
                            0, 0, 0, &fs->zm_private_dir, xid);
    if (!err) {
        std::strncpy(sb->zemt_volname, o && o->zno_name[0] ? o->zno_name : "untitled", ZEMT_VOLNAME_LEN - 1);
        // The container learns of the volume only after the trees and both directories exist, so a
        // failure in one of those steps leaves the slot free.
        nsb->nx_fs_oid[slot] = obj_oid(obj);
        sb->zemt_last_mod_time = time_now_ns();
        err = obj_dirty(obj, xid, 0);
    }
    // The transaction is left after a failure too, and its own error counts only when nothing
    // failed before it.
    int lerr = tx_leave(nx, xid, 0x5);
    if (!err)
        err = lerr;
    if (err) {
        if (obj) {
            fs_release_dirs(fs);
            obj_release(obj);
        }
        return err;
    }
    // Clearing both flags under the lock is what turns the new object into a mounted volume; it
    // waits until the transaction has been left without error.
    pthread_mutex_lock(&fs->zm_rec.flags_lock);
    fs->zm_rec.state_flags &= ~(ZEMT_STATE_UNMOUNTED | ZEMT_STATE_MOUNTING);
    pthread_mutex_unlock(&fs->zm_rec.flags_lock);
    fs->zm_last_mod_time = sb->zemt_last_mod_time;
    fs->zm_mount_time = time_now_ns();
    fs->zm_next_obj_id_at_mount = sb->zemt_next_obj_id;
    *out = fs;
    return 0;
}

void zemt_unmount(zemt_t *fs)
{
    if (!fs)
        return;
    // Trees and directories go first, while fs is still valid, and the volume's own reference is
    // dropped last because every step before it uses fs.
    zemt_release_cached_trees(fs);
    fs_release_dirs(fs);
    pthread_mutex_lock(&fs->zm_rec.flags_lock);
    fs->zm_rec.state_flags |= ZEMT_STATE_UNMOUNTED;
    pthread_mutex_unlock(&fs->zm_rec.flags_lock);
    crypto_cache_destroy(fs->zm_crypto_cache);
    fs->zm_crypto_cache = nullptr;
    fs->zm_mount_time = 0;
    zemt_release(fs);
}
