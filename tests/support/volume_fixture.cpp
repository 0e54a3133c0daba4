#include "tests/support/volume_fixture.h"

#include <cstring>

#include "nx/core_util.h"
#include "nx/fs_inode.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/tx.h"
#include "tests/support/nx_mount_fixture.h"

namespace zemt_test {

namespace {

int create_trees(zemt_t *fs, const VolumeOptions &opt, uint64_t xid)
{
    zemt_sb_t *sb = fs->zm_sb;
    const uint32_t bs = nx_block_size(fs->zm_nx);
    struct {
        uint32_t type, flags, subtype;
        uint64_t *oid;
    } trees[] = {
        {opt.fs_tree_type, 0x42, OBJ_SUBTYPE_FSTREE, &sb->zemt_root_tree_oid},
        {opt.extentref_tree_type, 0x52, OBJ_SUBTYPE_EXTENTREF_TREE, &sb->zemt_extentref_tree_oid},
        {opt.snap_meta_tree_type, 0x52, OBJ_SUBTYPE_SNAP_META_TREE, &sb->zemt_snap_meta_tree_oid},
    };
    for (auto &t : trees) {
        tree_t *tree = nullptr;
        int err = tree_create(fs, t.type, 0, t.flags, t.subtype, bs, 0, 0, fs_key_compare, xid, &tree);
        if (err)
            return err;
        *t.oid = obj_oid(tree);
        obj_release(tree);
    }
    return 0;
}

} // namespace

int make_volume(nx_t *nx, const VolumeOptions &opt, zemt_t **out)
{
    *out = nullptr;
    nx_superblock_t *nsb = nx->nx_raw;
    int slot = opt.slot;
    if (slot < 0)
        for (uint32_t i = 0; i < nsb->nx_max_file_systems && slot < 0; i++)
            if (!nsb->nx_fs_oid[i])
                slot = int(i);
    if (slot < 0 || uint32_t(slot) >= nsb->nx_max_file_systems)
        return ZE_ENOSPC;
    if (nsb->nx_fs_oid[slot])
        return ZE_EBUSY;
    uint64_t xid = 0;
    int err = tx_enter(nx, &xid);
    if (err)
        return err;
    obj_class_t row;
    obj_class_lookup(OBJ_TYPE_FS, nullptr, &row);
    obj_t *o = nullptr;
    err = obj_create(nx->nx_cache, OBJ_VIRTUAL, 0, &row, nullptr, nx_block_size(nx), nullptr, xid, &o);
    zemt_t *fs = reinterpret_cast<zemt_t *>(o);
    if (!err) {
        zemt_sb_t *sb = fs->zm_sb;
        sb->zemt_fs_index = uint32_t(slot);
        sb->zemt_formatted_by.timestamp = time_now_ns();
        sb->zemt_formatted_by.last_xid = xid;
        for (int i = 0; i < 16; i++)
            sb->zemt_vol_uuid[i] = uint8_t(0x40 + i + slot);
        sb->zemt_next_obj_id = ZEMT_FIRST_OBJ_ID;
        sb->zemt_next_doc_id = ZEMT_MIN_DOC_ID;
        if (opt.case_insensitive)
            sb->zemt_incompatible_features |= ZEMT_INCOMPAT_CASE_INSENSITIVE;
        err = spaceman_fs_bounds_set(nx, fs, opt.reserve_blocks, opt.quota_blocks);
    }
    if (!err) {
        zemt_sb_t *sb = fs->zm_sb;
        if (opt.encrypted) {
            err = crypto_cache_create(&fs->zm_crypto_cache);
        } else {
            sb->zemt_fs_flags |= ZEMT_FS_UNENCRYPTED;
            init_class_f_crypto_state(nullptr, &sb->zemt_meta_crypto); // result ignored, as creation does
            fs->zm_meta_crypto.cs_state = sb->zemt_meta_crypto;
            crypto_state_mark_unencrypted(&fs->zm_meta_crypto);
        }
        sb->zemt_root_tree_type = opt.fs_tree_type;
        sb->zemt_extentref_tree_type = opt.extentref_tree_type;
        sb->zemt_snap_meta_tree_type = opt.snap_meta_tree_type;
    }
    if (!err) {
        omap_t *om = nullptr;
        err = omap_create(fs, OBJ_PHYSICAL, 0, opt.omap_tree_type, xid, &om);
        if (!err) {
            fs->zm_sb->zemt_omap_oid = obj_oid(&om->om_obj);
            omap_put(om);
        }
    }
    if (!err)
        err = create_trees(fs, opt, xid);
    if (!err && opt.root_dirs) {
        // As volume creation does: both directories under identifier 1, kept
        // in the volume object.
        err = fs_obj_create(fs, nullptr, reinterpret_cast<const uint8_t *>("root"), 0, FS_ROOT_DIR_INO, 040755, 0,
                            0, 0, &fs->zm_root_dir, xid);
        if (!err)
            err = fs_obj_create(fs, nullptr, reinterpret_cast<const uint8_t *>("private-dir"), 0, FS_PRIV_DIR_INO,
                                040644, 0, 0, 0, &fs->zm_private_dir, xid);
    }
    if (!err) {
        std::strncpy(fs->zm_sb->zemt_volname, opt.name, ZEMT_VOLNAME_LEN - 1);
        nsb->nx_fs_oid[slot] = obj_oid(o);
        fs->zm_sb->zemt_last_mod_time = time_now_ns();
        err = obj_dirty(o, xid, 0);
    }
    int lerr = tx_leave(nx, xid, 0x5);
    if (!err)
        err = lerr;
    if (err) {
        if (o) {
            fs_release_dirs(fs);
            obj_release(o);
        }
        return err;
    }
    *out = fs;
    return 0;
}

int mount_volume(zemt_t *fs)
{
    pthread_mutex_lock(&fs->zm_rec.flags_lock);
    fs->zm_rec.state_flags &= ~(ZEMT_STATE_UNMOUNTED | ZEMT_STATE_MOUNTING);
    pthread_mutex_unlock(&fs->zm_rec.flags_lock);
    fs->zm_readonly = fs->zm_nx->nx_readonly || fs->zm_sb->zemt_readonly_compatible_features ? 1 : 0;
    fs->zm_last_mod_time = fs->zm_sb->zemt_last_mod_time;
    fs->zm_mount_time = time_now_ns();
    fs->zm_next_obj_id_at_mount = fs->zm_sb->zemt_next_obj_id;
    if (zemt_is_unencrypted(fs))
        crypto_state_mark_unencrypted(&fs->zm_meta_crypto);
    else if (!fs->zm_crypto_cache && !zemt_is_effaceable(fs))
        return crypto_cache_create(&fs->zm_crypto_cache);
    return 0;
}

void put_volume(zemt_t *fs)
{
    if (!fs)
        return;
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

VolumeFixture::VolumeFixture(const VolumeOptions &opt, uint64_t blocks, const char *mount_words, bool with_volume)
    : dev(make_container_device(4096, blocks))
{
    nx_t *f = nullptr;
    setup_error = format_device(*dev, &f);
    if (setup_error)
        return;
    nx_unmount(f);
    setup_error = mount_device(*dev, &nx, mount_words);
    if (setup_error || !with_volume)
        return;
    setup_error = make_volume(nx, opt, &fs);
    if (!setup_error) {
        fs_oid = obj_oid(&fs->zm_obj);
        setup_error = mount_volume(fs);
    }
}

VolumeFixture::~VolumeFixture() { close(); }

void VolumeFixture::close()
{
    put_volume(fs);
    fs = nullptr;
    if (nx)
        nx_unmount(nx);
    nx = nullptr;
}

int VolumeFixture::remount(const char *words)
{
    close();
    int err = mount_device(*dev, &nx, words);
    if (err)
        return err;
    if (!fs_oid)
        return 0;
    err = zemt_get(nx, fs_oid, &fs);
    return err ? err : mount_volume(fs);
}

} // namespace zemt_test
