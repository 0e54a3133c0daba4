// Mounting and unmounting a volume, its read-only switch, the slot of a
// UUID, the device accessor and the allocation-count check.
#include "nx/zemt_mount.h"

#include <cstring>

#include "nx/core_util.h"
#include "nx/fs_drec.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/phys_extent.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap.h"
#include "nx/tree.h"

namespace {

// Tree flags of a demo-mode extent-reference tree: physical, with unaligned
// keys and values, as volume creation makes the real one.
constexpr uint32_t DEMO_EXTENTREF_TREE_FLAGS = 0x52;

// The flags lock as a guard.
struct FlagsLocked {
    zemt_t *fs;
    explicit FlagsLocked(zemt_t *f) : fs(f) { pthread_mutex_lock(&fs->zm_rec.flags_lock); }
    ~FlagsLocked() { pthread_mutex_unlock(&fs->zm_rec.flags_lock); }
    FlagsLocked(const FlagsLocked &) = delete;
    FlagsLocked &operator=(const FlagsLocked &) = delete;
    uint64_t &flags() { return fs->zm_rec.state_flags; }
};

void clear_state(zemt_t *fs, uint64_t bits)
{
    FlagsLocked l(fs);
    l.flags() &= ~bits;
}

bool mount_readonly(const fs_mount_options_t *options)
{
    return options && (options->fmo_mount_flags & ZMNT_RDONLY);
}

// Blocks a tree occupies: a B-tree's nodes; a multi-level tree's object and
// the nodes of all its trees (its base alone would leave out the levels and
// the object, which the allocation count holds all the same).
uint64_t tree_blocks(tree_t *t)
{
    uint64_t n = 0;
    const int err = obj_type(t) == OBJ_TYPE_MTREE ? mtree_block_count(reinterpret_cast<mtree_t *>(t), &n)
                                                   : tree_node_count(t, &n);
    return err ? 0 : n;
}

// Blocks of a tree of the volume, 0 when it cannot be had.
uint64_t nodes_of(zemt_t *fs, int kind)
{
    tree_t *t = nullptr;
    if (fs_get_tree_current(fs, kind, 0, &t))
        return 0;
    const uint64_t n = tree_blocks(t);
    obj_release(t);
    return n;
}

// A volume mounted writable in a demo-mode container gets an empty
// extent-reference tree of its own: the real one's blocks may be reused by
// the private copy of the space manager, so nothing may point into them.
int make_demo_extentref_tree(zemt_t *fs)
{
    const char *F = "zemt_mount";
    uint64_t xid = 0;
    int err = fs_tx_enter(fs, FS_TX_UPDATE, 0, 1, &xid);
    if (err) {
        log_err(F, __LINE__, "Couldn't enter TX on mount for demo mode: %d\n", err);
        return err;
    }
    zemt_sb_t *sb = fs->zm_sb;
    tree_t *t = nullptr;
    err = tree_create(fs, sb->zemt_extentref_tree_type, 0, DEMO_EXTENTREF_TREE_FLAGS, OBJ_SUBTYPE_EXTENTREF_TREE,
                      nx_block_size(fs->zm_nx), 0, 0, fs_key_compare, xid, &t);
    if (err) {
        log_err(F, __LINE__, "Couldn't create extentref tree for demo mode: %d\n", err);
        fs_tx_leave(fs, FS_TX_UPDATE, 0, 1, xid);
        return err;
    }
    // The replaced tree's blocks stay the volume's: the check counts them.
    const uint64_t set_aside = nodes_of(fs, FS_TREE_EXTENTREF);
    fs_vol_records_t *r = &fs->zm_rec;
    pthread_mutex_lock(&r->phys_ext_oid_lock);
    obj_t *old = r->extentref_tree;
    r->extentref_tree = t; // the volume's reference, held while mounted
    sb->zemt_extentref_tree_oid = obj_oid(t);
    pthread_mutex_unlock(&r->phys_ext_oid_lock);
    if (old)
        obj_release(old);
    {
        FlagsLocked l(fs);
        l.flags() |= ZEMT_STATE_DEMO_EXTENTREF;
        fs->zm_demo_set_aside = set_aside;
    }
    obj_retain(&fs->zm_obj);
    fs_tx_leave(fs, FS_TX_UPDATE, 0, 1, xid);
    return 0;
}

// Steps of a mount once the volume is marked mounting; the caller ends it.
int mount_volume_object(zemt_t *fs, const fs_mount_options_t *options)
{
    const char *F = "zemt_mount";
    nx_t *nx = fs->zm_nx;
    zemt_sb_t *sb = fs->zm_sb;
    if (sb->zemt_readonly_compatible_features) {
        log_err(F, __LINE__, "unsupported zemt_readonly_compatible_features (%llx): mount r/o\n",
                (unsigned long long)sb->zemt_readonly_compatible_features);
        fs->zm_readonly = 1;
    }
    fs->zm_last_mod_time = sb->zemt_last_mod_time;
    const uint64_t now = time_now_ns();
    fs->zm_mount_time = now ? now : 1; // 0 would read as "not mounted"
    fs->zm_next_obj_id_at_mount = sb->zemt_next_obj_id;

    if (zemt_is_unencrypted(fs)) {
        crypto_state_mark_unencrypted(&fs->zm_meta_crypto);
    } else {
        int err = unwrap_meta_crypto_state(fs);
        if (err) {
            log_err(F, __LINE__, "Failed to unwrap metadata crypto state: %d\n", err);
            fs->zm_mount_time = 0;
            return ZE_EINVAL;
        }
        if (!fs->zm_crypto_cache && !zemt_is_effaceable(fs)) {
            int err = crypto_cache_create(&fs->zm_crypto_cache);
            if (err)
                return err;
        }
    }

    // The fs root tree may be fetched on demand later; its failure here is
    // not the mount's.
    tree_t *t = nullptr;
    int err = fs_get_tree_current(fs, FS_TREE_ROOT, 0, &t);
    if (err)
        log_err(F, __LINE__, "failed to fs root tree (error %d)\n", err);
    else
        obj_release(t);

    bool demo_tree;
    {
        FlagsLocked l(fs);
        demo_tree = (l.flags() & ZEMT_STATE_DEMO_EXTENTREF) != 0;
    }
    if (!nx->nx_demo_mode || fs->zm_readonly || demo_tree) {
        err = fs_get_tree_current(fs, FS_TREE_EXTENTREF, 0, &t);
        if (err) {
            log_err(F, __LINE__, "failed to fetch the extentref tree (error %d)\n", err);
            return err;
        }
        obj_release(t);
    } else if ((err = make_demo_extentref_tree(fs))) {
        return err;
    }
    sanity_check_alloced_blocks(fs);
    return 0;
}

uint64_t omap_nodes_of(zemt_t *fs)
{
    omap_t *om = nullptr;
    if (!fs->zm_sb->zemt_omap_oid || omap_get(fs, 0, 0, &om))
        return 0;
    uint64_t n = 0;
    tree_t *t = nullptr;
    const omap_phys_t *p = om->om_phys;
    if (p->om_tree_oid && !tree_get(fs, p->om_tree_type, p->om_tree_oid, 0, 0, 0, OBJ_SUBTYPE_OMAP,
                                    omap_key_compare, 0, &t)) {
        n = tree_blocks(t);
        obj_release(t);
    }
    omap_put(om);
    return n;
}

// Blocks that only the volume's snapshots hold, beside what the live trees
// and data occupy: the versions of virtual objects that the object map keeps
// for them, its snapshot tree, and each snapshot's extent-reference tree.
// (A snapshot's superblock copy is the container's; its old data blocks are
// in the data count already, as they were never freed.)
struct SnapBlocks {
    zemt_t *fs;
    uint64_t blocks;
};

int snap_tree_blocks_cb(jobj_t *j, void *arg)
{
    auto *c = static_cast<SnapBlocks *>(arg);
    if (j->kind != JOBJ_SNAP_METADATA)
        return 0;
    const auto *m = reinterpret_cast<const jobj_snap_metadata_t *>(j);
    tree_t *t = nullptr;
    if (m->extentref_tree_oid && !tree_get(c->fs, m->extentref_tree_type, m->extentref_tree_oid, 0, 0, 0,
                                           OBJ_SUBTYPE_EXTENTREF_TREE, fs_key_compare, 0, &t)) {
        c->blocks += tree_blocks(t);
        obj_release(t);
    }
    return 0;
}

// The blocks of every mapping of the volume's object map that is not a
// deletion marker: without snapshots these are the live virtual objects'.
uint64_t mapped_blocks(tree_t *t, uint32_t bs)
{
    omap_key_t key{0, 0};
    omap_val_t val{};
    tree_iter_t it;
    uint64_t n = 0;
    int err = tree_iter_init(&it, t, 0, 0, &key, sizeof key, sizeof key, &val, sizeof val);
    while (!err && !tree_iter_done(&it)) {
        if (!(val.ov_flags & OMAP_VAL_DELETED))
            n += (uint64_t(val.ov_size) + bs - 1) / bs;
        err = tree_iter_next(&it);
    }
    return n;
}

// With snapshots, the virtual objects are counted through the object map
// (every version it keeps) in place of the live fs root tree's nodes; the
// result is what to add to the ordinary sum.
uint64_t snapshot_blocks(zemt_t *fs, uint64_t root_nodes)
{
    const zemt_sb_t *sb = fs->zm_sb;
    if (!sb->zemt_num_snapshots || !sb->zemt_omap_oid)
        return 0;
    omap_t *om = nullptr;
    if (omap_get(fs, 0, 0, &om))
        return 0;
    const uint32_t bs = nx_block_size(fs->zm_nx);
    const omap_phys_t *p = om->om_phys;
    uint64_t mapped = 0, snap_tree = 0;
    tree_t *t = nullptr;
    if (p->om_tree_oid && !tree_get(fs, p->om_tree_type, p->om_tree_oid, 0, 0, 0, OBJ_SUBTYPE_OMAP,
                                    omap_key_compare, 0, &t)) {
        mapped = mapped_blocks(t, bs);
        obj_release(t);
    }
    if (p->om_snapshot_tree_oid && !tree_get(fs, p->om_snapshot_tree_type, p->om_snapshot_tree_oid, 0, 0, 0,
                                             OBJ_SUBTYPE_OMAP_SNAPSHOT, omap_snapshot_key_compare, 0, &t)) {
        snap_tree = tree_blocks(t);
        obj_release(t);
    }
    omap_put(om);
    SnapBlocks c{fs, 0};
    jobj_t start{};
    iterate_jobjs(fs, FS_TREE_SNAP_META, 0, &start, snap_tree_blocks_cb, &c);
    // A virtual fs root tree is among the mappings; a physical one is not.
    const bool root_virtual = (sb->zemt_root_tree_type & OBJ_STORAGE_MASK) == 0;
    const uint64_t virt = root_virtual ? (mapped > root_nodes ? mapped - root_nodes : 0) : mapped;
    return virt + snap_tree + c.blocks;
}

} // namespace

int zemt_mount(nx_t *nx, uint64_t oid, const fs_mount_options_t *options, zemt_t **out)
{
    const char *F = "zemt_mount";
    *out = nullptr;
    zemt_t *fs = nullptr;
    int err = zemt_get(nx, oid, &fs);
    if (err) {
        log_err(F, __LINE__, "failed to get fsys oid %lld: %d\n", (long long)oid, err);
        return err;
    }
    // Decided under the flags lock, so that a deletion and a mount cannot
    // both win. A volume that is mounted already is left exactly as it is:
    // its mount owns the trees, the crypto cache and the read-only flag.
    uint64_t was_unmounted = 0;
    int refuse = 0;
    {
        FlagsLocked l(fs);
        uint64_t &st = l.flags();
        if (st & ZEMT_STATE_OBLITERATING)
            refuse = ZE_EBUSY;
        else if (st & ZEMT_STATE_DELETED)
            refuse = ZE_ENOENT;
        else if (fs->zm_mount_time || (st & ZEMT_STATE_MOUNTING))
            refuse = -1;
        else {
            was_unmounted = st & ZEMT_STATE_UNMOUNTED;
            st = (st & ~ZEMT_STATE_UNMOUNTED) | ZEMT_STATE_MOUNTING;
        }
    }
    if (refuse) {
        if (refuse == ZE_EBUSY)
            log_err(F, __LINE__, "obliteration is in progress\n");
        if (refuse < 0) {
            log_err(F, __LINE__, "already mounted\n");
            refuse = ZE_EBUSY;
        }
        zemt_release(fs);
        return refuse;
    }

    fs->zm_readonly = (nx->nx_readonly || mount_readonly(options)) ? 1 : 0;
    const uint64_t incompat = fs->zm_sb->zemt_incompatible_features;
    if (incompat & ~ZEMT_INCOMPAT_CASE_INSENSITIVE) {
        log_err(F, __LINE__, "unsupported zemt_incompatible_features (%llx): unable to mount\n",
                (unsigned long long)incompat);
        // Nothing was taken yet: end the mount here.
        {
            FlagsLocked l(fs);
            l.flags() = (l.flags() & ~ZEMT_STATE_MOUNTING) | was_unmounted;
        }
        zemt_release(fs);
        return ZE_EFEATURE;
    }

    err = mount_volume_object(fs, options);
    clear_state(fs, ZEMT_STATE_MOUNTING);
    if (err) {
        zemt_unmount(fs);
        return err;
    }
    *out = fs;
    return 0;
}

void zemt_unmount(zemt_t *fs)
{
    if (!fs)
        return;
    sanity_check_alloced_blocks(fs);
    fs_release_dirs(fs);
    zemt_release_cached_trees(fs);
    {
        FlagsLocked l(fs);
        l.flags() |= ZEMT_STATE_UNMOUNTED;
    }
    crypto_cache_destroy(fs->zm_crypto_cache);
    fs->zm_crypto_cache = nullptr;
    free_sibling_maps(fs);
    fs->zm_mount_time = 0;
    zemt_release(fs);
}

int zemt_remount(zemt_t *fs, const fs_mount_options_t *options)
{
    const uint32_t ro = (fs->zm_nx->nx_readonly || mount_readonly(options)) ? 1 : 0;
    if (fs->zm_readonly && !ro && fs->zm_sb->zemt_readonly_compatible_features)
        return ZE_EROFS;
    fs->zm_readonly = ro;
    return 0;
}

int nx_volume_index_for_uuid(nx_t *nx, const uint8_t uuid[16])
{
    const nx_superblock_t *nsb = nx->nx_raw;
    const uint32_t n = nsb->nx_max_file_systems < NX_MAX_FILE_SYSTEMS ? nsb->nx_max_file_systems : NX_MAX_FILE_SYSTEMS;
    for (uint32_t i = 0; i < n; i++) {
        if (!nsb->nx_fs_oid[i])
            continue;
        zemt_t *fs = nullptr;
        if (zemt_get(nx, nsb->nx_fs_oid[i], &fs))
            continue;
        const bool same = std::memcmp(fs->zm_sb->zemt_vol_uuid, uuid, 16) == 0;
        zemt_release(fs);
        if (same)
            return int(i);
    }
    return -1;
}

dev_handle_t *zemt_get_device(zemt_t *fs) { return fs->zm_nx->nx_dev; }

int sanity_check_alloced_blocks(zemt_t *fs)
{
    const fs_vol_records_t *r = &fs->zm_rec;
    if (!r->root_tree || !r->extentref_tree || r->read_xid)
        return 0;
    const zemt_sb_t *sb = fs->zm_sb;
    char name[ZEMT_VOLNAME_LEN];
    std::memcpy(name, sb->zemt_volname, sizeof name);
    name[sizeof name - 1] = 0;
    if (!std::strcmp(name, "System") || !std::strcmp(name, "Data"))
        return 0;
    const uint64_t root = nodes_of(fs, FS_TREE_ROOT);
    const uint64_t extent = nodes_of(fs, FS_TREE_EXTENTREF);
    const uint64_t snap_meta = nodes_of(fs, FS_TREE_SNAP_META);
    const uint64_t omap = omap_nodes_of(fs);
    const uint64_t udata = sb->zemt_total_blocks_alloced - sb->zemt_total_blocks_freed;
    uint64_t set_aside = 0;
    {
        FlagsLocked l(fs);
        if (l.flags() & ZEMT_STATE_DEMO_EXTENTREF)
            set_aside = fs->zm_demo_set_aside;
    }
    const uint64_t snaps = snapshot_blocks(fs, root);
    // Nodes made since the last commit are in the trees but get their blocks
    // only when written.
    const uint64_t unplaced = obj_cache_unplaced_blocks(fs->zm_nx->nx_cache, fs);
    uint64_t expected = root + extent + snap_meta + omap + udata + 1 + set_aside + snaps;
    expected = expected > unplaced ? expected - unplaced : 0;
    if (expected == sb->zemt_fs_alloc_count)
        return 0;
    log_err("sanity_check_alloced_blocks", __LINE__,
            "fs_alloc_count mismatch: fs root nodes %lld extent %lld omap %lld snap_meta %lld udata: %lld "
            "fs_alloc_count %lld\n",
            (long long)root, (long long)extent, (long long)omap, (long long)snap_meta, (long long)udata,
            (long long)sb->zemt_fs_alloc_count);
    return ZE_EINVAL;
}
