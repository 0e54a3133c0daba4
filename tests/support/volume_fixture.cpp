/*
 * Builds test volumes in a container on the test device and takes them down again. make_volume
 * sends the options that zemt_newfs can serve through newfs_options, and the rest to
 * make_volume_by_hand, which fills the superblock, object map and trees within one transaction.
 * VolumeFixture chains the steps: format, unmount, mount, create the volume, mount the volume,
 * with the first error left in setup_error. Teardown runs the other way, the volume before its
 * container.
 */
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
#include "nx/zemt_mount.h"
#include "tests/support/nx_mount_fixture.h"

namespace zemt_test {

namespace {

int create_trees(zemt_t *fs, const VolumeOptions &opt, uint64_t xid)
{
    zemt_sb_t *sb = fs->zm_sb;
    const uint32_t bs = nx_block_size(fs->zm_nx);
    // Each row points at the superblock field that receives the new tree's oid.
    struct {
        uint32_t type, flags, subtype;
        uint64_t *oid;
    } trees[] = {
        {opt.fs_tree_type, 0x42, OBJ_SUBTYPE_FSTREE, &sb->zemt_root_tree_oid},
        {opt.extentref_tree_type, 0x52, OBJ_SUBTYPE_EXTENTREF_TREE, &sb->zemt_extentref_tree_oid},
        {opt.snap_meta_tree_type, 0x52, OBJ_SUBTYPE_SNAP_META_TREE, &sb->zemt_snap_meta_tree_oid},
    };
    // Only the oid is kept; the tree reference is dropped at once. An error stops the loop with
    // earlier oids already stored, and the caller then gives up the whole volume.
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

namespace {

// Volumes that volume creation does not make: encrypted ones (its class-F
// state gives 45 in this build) and trees of kinds it corrects (a physical
// fs root tree). Made here as creation would make them.
int make_volume_by_hand(nx_t *nx, const VolumeOptions &opt, zemt_t **out)
{
    *out = nullptr;
    nx_superblock_t *nsb = nx->nx_raw;
    int slot = opt.slot;
    // A negative slot takes the first zero entry: with 0 and 1 in use it becomes 2. If none is
    // free it stays negative and gives ZE_ERANGE below. These checks come before tx_enter, so they
    // can return directly.
    if (slot < 0)
        for (uint32_t i = 0; i < nsb->nx_max_file_systems && slot < 0; i++)
            if (!nsb->nx_fs_oid[i])
                slot = int(i);
    if (slot < 0 || uint32_t(slot) >= nsb->nx_max_file_systems)
        return ZE_ERANGE;
    if (nsb->nx_fs_oid[slot])
        return ZE_EBUSY;
    uint64_t xid = 0;
    // Once the transaction is open, later failures are kept in err instead of returned, so that
    // tx_leave is reached on every path.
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
        // Same formula as newfs_options: slot 0 gives 0x40 to 0x4f, slot 1 gives 0x41 to 0x50.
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
        // An encrypted volume gets a crypto cache and leaves ZEMT_FS_UNENCRYPTED clear. The other
        // branch fills the superblock's state first, then copies it into the in-memory one.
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
    // Without root_dirs a volume made here has neither directory, whereas on the zemt_newfs path
    // the option only decides whether they stay loaded.
    if (!err && opt.root_dirs) {
        err = fs_obj_create(fs, nullptr, reinterpret_cast<const uint8_t *>("root"), 0, FS_ROOT_DIR_INO, 040755, 0,
                            0, 0, &fs->zm_root_dir, xid);
        if (!err)
            err = fs_obj_create(fs, nullptr, reinterpret_cast<const uint8_t *>("private-dir"), 0, FS_PRIV_DIR_INO,
                                040644, 0, 0, 0, &fs->zm_private_dir, xid);
    }
    // The slot is filled only after every step above has succeeded, so a failure there leaves it
    // free.
    if (!err) {
        std::strncpy(fs->zm_sb->zemt_volname, opt.name, ZEMT_VOLNAME_LEN - 1);
        nsb->nx_fs_oid[slot] = obj_oid(o);
        fs->zm_sb->zemt_last_mod_time = time_now_ns();
        err = obj_dirty(o, xid, 0);
    }
    // Runs after a failure too; its own error is reported only when there was none before.
    int lerr = tx_leave(nx, xid, 0x5);
    if (!err)
        err = lerr;
    // o is still null if obj_create failed. The directories are released before the volume they
    // belong to.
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

} // namespace

zemt_newfs_options_t newfs_options(nx_t *nx, const VolumeOptions &opt)
{
    zemt_newfs_options_t o;
    // Must come first, since o starts uninitialised and the assignments below replace chosen
    // fields.
    zemt_newfs_options_parse(nullptr, &o);
    const uint64_t bs = nx_block_size(nx);
    // The record takes bytes where the options count blocks: 10 blocks of 4096 become 40960. The
    // handmade path passes block counts unchanged.
    o.zno_reserve = opt.reserve_blocks * bs;
    o.zno_quota = opt.quota_blocks * bs;
    o.zno_fstree_type = opt.fs_tree_type;
    o.zno_extentref_type = opt.extentref_tree_type;
    o.zno_snap_meta_type = opt.snap_meta_tree_type;
    o.zno_omap_type = opt.omap_tree_type;
    o.zno_index = opt.slot;
    o.zno_flags = opt.case_insensitive ? ZEMT_NEWFS_CASE_INSENSITIVE : 0;
    std::memset(o.zno_name, 0, sizeof o.zno_name);
    std::strncpy(o.zno_name, opt.name, sizeof o.zno_name - 1);
    // A fixed UUID per slot keeps runs alike.
    int slot = opt.slot;
    // This search serves only the UUID; zno_index keeps the -1, leaving the choice of slot to
    // zemt_newfs.
    for (uint32_t i = 0; slot < 0 && i < nx->nx_raw->nx_max_file_systems && i < NX_MAX_FILE_SYSTEMS; i++)
        if (!nx->nx_raw->nx_fs_oid[i])
            slot = int(i);
    for (int i = 0; i < 16; i++)
        o.zno_uuid[i] = uint8_t(0x40 + i + slot);
    return o;
}

int make_volume(nx_t *nx, const VolumeOptions &opt, zemt_t **out)
{
    auto physical = [](uint32_t t) { return t == 0x40000002 || t == 0x40000004; };
    // The default types pass, while an fs tree of type 0x40000002 goes to the handmade path. The
    // object map type plays no part in the choice.
    const bool creatable = (opt.fs_tree_type == 0x2 || opt.fs_tree_type == 0x4) &&
                           physical(opt.extentref_tree_type) && physical(opt.snap_meta_tree_type);
    if (opt.encrypted || !creatable)
        return make_volume_by_hand(nx, opt, out);
    const zemt_newfs_options_t o = newfs_options(nx, opt);
    int err = zemt_newfs(nx, &o, out);
    if (!err && !opt.root_dirs)
        fs_release_dirs(*out); // loaded again on first use
    return err;
}

int mount_volume(zemt_t *fs)
{
    // The mount takes a reference of its own on the same object; the
    // caller's one becomes the mounted volume's.
    zemt_t *m = nullptr;
    int err = zemt_mount(fs->zm_nx, obj_oid(&fs->zm_obj), nullptr, &m);
    // On failure nothing is released, and the caller still owns its reference.
    if (!err)
        zemt_release(m);
    return err;
}

void put_volume(zemt_t *fs)
{
    if (!fs)
        return;
    // A nonzero mount time marks a mounted volume. zemt_unmount then takes over the reference, so
    // returning here avoids a second release.
    if (fs->zm_mount_time) {
        zemt_unmount(fs);
        return;
    }
    zemt_release_cached_trees(fs);
    fs_release_dirs(fs);
    zemt_release(fs);
}

VolumeFixture::VolumeFixture(const VolumeOptions &opt, uint64_t blocks, const char *mount_words, bool with_volume)
    : dev(make_container_device(4096, blocks))
{
    nx_t *f = nullptr;
    setup_error = format_device(*dev, &f);
    if (setup_error)
        return;
    // Mounted afresh so that mount_words apply and the tests use a container loaded from the
    // device.
    nx_unmount(f);
    setup_error = mount_device(*dev, &nx, mount_words);
    if (setup_error || !with_volume)
        return;
    setup_error = make_volume(nx, opt, &fs);
    if (!setup_error) {
        // Saved before mounting because remount finds the volume by this oid.
        fs_oid = obj_oid(&fs->zm_obj);
        setup_error = mount_volume(fs);
    }
}

VolumeFixture::~VolumeFixture() { close(); }

// Clearing both pointers makes a repeated call harmless, as when the destructor follows an
// explicit close. Only fs is released here; volumes added through make_volume are the caller's to
// put first.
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
    // Pointers to the old container and volume are stale from here on; use the new nx and fs.
    close();
    int err = mount_device(*dev, &nx, words);
    if (err)
        return err;
    if (!fs_oid)
        return 0;
    return zemt_mount(nx, fs_oid, nullptr, &fs);
}

} // namespace zemt_test
