// zemt_metadump's run: options, the read-only load, the mount for reading
// through the special files, the bitmap of blocks to write (everything but
// file data and free space), the conversion-context switch per encrypted
// volume and the writes.
#include "tools/zemt_metadump/metadump.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nx/checkpoint.h"
#include "nx/core_bitmap.h"
#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/jobj/jobj.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap.h"
#include "nx/spaceman.h"
#include "nx/zemt.h"
#include "platform/crypto_mount.h"
#include "platform/fsctl.h"
#include "platform/mount_args.h"
#include "platform/mounter.h"

namespace {

// Owns one tree reference for a scope: tree_get fills t through &x.t, and the destructor releases
// it on each return path, doing nothing when the get failed and t stayed null. Don't copy one,
// since both copies would release the same reference.
struct tree_ref {
    tree_t *t = nullptr;
    ~tree_ref()
    {
        if (t)
            obj_release(t);
    }
};


// Every entry of a tree from its first key, raw.
template <typename Fn>
int walk_tree(tree_t *t, uint32_t key_cap, uint32_t val_cap, const char *fn, Fn visit)
{
    // The iterator writes each record into these same two buffers, so visit sees a record only
    // until the next step and has to copy whatever it wants to keep.
    std::vector<uint8_t> key(key_cap), val(val_cap);
    tree_iter_t it{};
    int err = tree_iter_init(&it, t, 0, 0, key.data(), key_cap, key_cap, val.data(), val_cap);
    // ZE_ENOENT here means the tree has no first record. It is not a failure: the loop below is
    // skipped and the walk returns 0.
    if (err && err != ZE_ENOENT) {
        log_err(fn, __LINE__, "tree_iterator_init returned error = %d\n", err);
        return err;
    }
    while (!err && !tree_iter_done(&it)) {
        // The current record's lengths are held in a different part of the iterator for each tree
        // kind, so the tree's type picks which pair to read.
        uint32_t kl = obj_type(t) == OBJ_TYPE_MTREE ? it.ti_mtree.mi_key_len : it.ti_btree.bi_key_len;
        uint32_t vl = obj_type(t) == OBJ_TYPE_MTREE ? it.ti_mtree.mi_val_len : it.ti_btree.bi_val_len;
        visit(key.data(), kl, val.data(), vl);
        // Running off the last record may come back as ZE_ENOENT. That ends the loop through its
        // !err test and still counts as success; other errors stop the walk at once.
        err = tree_iter_next(&it);
        if (err && err != ZE_ENOENT) {
            log_err(fn, __LINE__, "tree_iterator_next returned error = %d\n", err);
            return err;
        }
    }
    return 0;
}

// Copies the bytes instead of casting the pointer, because a field inside a raw record need not be
// aligned for a 64-bit load.
uint64_t load_u64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Works on the path text alone: "/usr/bin/tool" gives "tool", a path without a slash comes back
// whole, and one ending in a slash gives an empty string. The result points into p.
const char *base_name(const char *p)
{
    const char *s = std::strrchr(p, '/');
    return s ? s + 1 : p;
}

// stat follows symbolic links, so a link to a directory passes as a directory. A path that can't
// be examined gives false, the same answer as a wrong type.
bool is_type(const char *path, mode_t type)
{
    struct stat st{};
    return stat(path, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// PhysExtents of one extent-reference tree: their blocks are file data.
int clear_tree_at(zemt_t *fs, uint32_t type, uint64_t oid, metadump_ctx *ctx, const char *what)
{
    // An oid of 0 means there is no such tree, hence nothing to clear, and the caller goes on as
    // after a success.
    if (!oid)
        return 0;
    tree_ref t;
    int err = tree_get(fs, type, oid, 0, 0, 0, OBJ_SUBTYPE_EXTENTREF_TREE, fs_key_compare, 0, &t.t);
    // A get that reports success but leaves the pointer null is turned into ZE_ENXIO, so callers
    // need to test only the returned error.
    if (err || !t.t) {
        log_err("clear_data_extents", __LINE__,
                "failed tree_get on extentref tree for (fsoid = %lld, \t\t\t\t   fsextentreftreeoid = %lld), "
                "error = %d\n",
                (long long)obj_oid(reinterpret_cast<obj_t *>(fs)), (long long)oid, err ? err : ZE_ENXIO);
        return err ? err : ZE_ENXIO;
    }
    if ((err = clear_fs_data_extents(t.t, ctx)))
        log_err("clear_data_extents", __LINE__, "failed to get extents for (fsoid = %lld, fsextentreftreeoid = %lld)%s\n",
                (long long)obj_oid(reinterpret_cast<obj_t *>(fs)), (long long)oid, what);
    return err;
}

} // namespace

// The null mount_program keeps the program already named in the platform's mount configuration,
// and pid 0 makes the run use its own process id. A caller can replace single entries to run with
// substitutes.
metadump_services metadump_default_services()
{
    metadump_services s{};
    s.mount_program = nullptr;
    s.ffsctl = pf_ffsctl;
    s.unmount = pf_mounter_unmount;
    s.pid = 0;
    return s;
}

void usage(const char *prog)
{
    const char *U = "usage";
    log_warn(U, __LINE__, "Usage : %s -d <disk> [-m <zemt mount path>] [-o <output directory>]\n", prog);
    log_warn(U, __LINE__, "\t-d: container <disk> node to slurp metadata from\n");
    log_warn(U, __LINE__, "\t-m: <zemt mount path> ZEMT mountpoint while extracting ZEMT metadata\n");
    log_warn(U, __LINE__, "\t    if <zemt mount path> is not specified, mountpoint is created inside /tmp instead\n");
    log_warn(U, __LINE__, "\t-o: <output directory> where metadata sparsebundle will be created\n");
    log_warn(U, __LINE__, "\t    if <output directory> is not specified /var/tmp is used instead\n");
}

// Every change to a bitmap by block range from an on-disk record comes through here, so a bad
// record can't touch bits outside the container. With 1000 blocks, start 990 and count 20 change
// bits 990 to 999, while start 1000 is logged and ignored. The callers in this run ignore the
// result and carry on.
bool metadump_mark(uint64_t *bm, uint64_t blocks, uint64_t start, uint64_t count, bool set)
{
    if (start >= blocks) {
        log_info("metadump", __LINE__, "range %llu+%llu lies past the container's %llu blocks, skipped\n",
                 (unsigned long long)start, (unsigned long long)count, (unsigned long long)blocks);
        return false;
    }
    // The subtraction can't wrap because start is below blocks by now, and comparing this way
    // avoids computing start + count, which could overflow.
    count = std::min(count, blocks - start);
    if (set)
        bitmap_set_range(bm, start, count);
    else
        bitmap_clear_range(bm, start, count);
    return true;
}

// ---- Load --------------------------------------------------------------------------------

int load_nx_and_oc(const char *disk, nx_t **out) { return load_nx_and_oc_dev(disk, nullptr, out); }

// On success the caller owns *out and gives it back with unload_nx_and_oc, which also closes the
// device. On failure *out stays null and whatever was built up to that point has been torn down
// here.
int load_nx_and_oc_dev(const char *disk, dev_handle_t *handle, nx_t **out)
{
    *out = nullptr;
    dev_handle_t *dev = nullptr;
    void *sb0v = nullptr;
    uint32_t bs = 0;
    int err = nx_dev_init(disk, handle, 1, &dev, &sb0v, &bs);
    if (err)
        return err;
    const nx_superblock_t *sb0 = static_cast<const nx_superblock_t *>(sb0v);
    obj_cache_t *oc = nullptr;
    if ((err = obj_cache_init(0x8000, 0x10000, &oc))) {
        core_free(sb0v, bs);
        dev_close(dev);
        return err;
    }
    // Damaged objects are dumped as they are.
    oc->oc_checksum_tolerant = 1;
    nx_t *nx = nullptr;
    // Until this succeeds the cache, the superblock copy and the device are separate things, so
    // the failure branch frees each by hand, the cache before the device.
    if ((err = nx_object_bootstrap(oc, dev, sb0, bs, true, false, false, &nx))) {
        log_err("load_nx_and_oc", __LINE__, "object cache bootstrap failed: %d\n", err);
        obj_cache_destroy(oc);
        core_free(sb0v, bs);
        dev_close(dev);
        return err;
    }
    void *cpbuf = core_calloc(1, bs);
    uint32_t start = 0, index = 0;
    uint64_t largest = 0;
    // The first call yields the index of the checkpoint to start from, and the second searches
    // from there for a valid one. A failed buffer allocation takes the same error path as a failed
    // search.
    err = cpbuf ? nx_checkpoint_find_highest_xid(dev, sb0, &start, &largest) : ZE_ENOMEM;
    if (!err)
        err = nx_checkpoint_find_valid_checkpoint(nx, sb0, start, cpbuf, &index);
    // Object ids handed out by the cache have to continue from the loaded superblock's counter,
    // which can be read only after the checkpoint search has settled which superblock is in use.
    if (!err)
        oc->oc_next_oid = nx->nx_raw->nx_next_oid;
    core_free(cpbuf, bs);
    core_free(sb0v, bs);
    // From the bootstrap on, the cache and the device are reached through nx, so a single unload
    // replaces the separate clean-up used above.
    if (err) {
        unload_nx_and_oc(nx);
        return err;
    }
    *out = nx;
    return 0;
}

// Accepts null and a partly loaded container, which is why load_nx_and_oc_dev can call it after a
// failed checkpoint search.
void unload_nx_and_oc(nx_t *nx)
{
    if (!nx)
        return;
    // The references nx holds on its space manager and reaper must be dropped while the cache
    // still exists, since both are cached objects.
    if (nx->nx_spaceman) {
        obj_release(&nx->nx_spaceman->sm_obj);
        nx->nx_spaceman = nullptr;
    }
    if (nx->nx_reaper) {
        obj_release(reinterpret_cast<obj_t *>(nx->nx_reaper));
        nx->nx_reaper = nullptr;
    }
    // The device pointer is read out first because nx is not touched again once its cache is
    // destroyed. The device is closed last, after the cache that reads through it.
    dev_handle_t *dev = nx->nx_dev;
    obj_cache_destroy(nx->nx_cache);
    dev_close(dev);
}

// ---- Mount -------------------------------------------------------------------------------

int mount_for_slurper(const metadump_services *svc, const char *disk, const char *dir)
{
    // Works on a copy, so a substituted mount program affects this call only and the shared
    // configuration keeps its value.
    pf_crypto_mount_config cfg = *pf_crypto_mount_cfg();
    if (svc->mount_program)
        cfg.program = svc->mount_program;
    char *argv[] = {const_cast<char *>("mount_zemt"), const_cast<char *>("-c"), const_cast<char *>("-o"),
                    const_cast<char *>("rdonly"), const_cast<char *>(disk), const_cast<char *>(dir), nullptr};
    pf_crypto_mount_result r = pf_crypto_spawn_wait(&cfg, argv);
    switch (r.stage) {
    case PF_CM_OK:
        return 0;
    case PF_CM_SPAWN_FAILED:
        return r.err ? r.err : ZE_EIO;
    case PF_CM_WAIT_FAILED:
        log_err("mount_for_slurper", __LINE__, "waitpid(mount_zemt) failed (pid=%d, errno=%d)\n", int(r.pid), r.err);
        return ZE_EINVAL;
    case PF_CM_ABNORMAL:
        log_err("mount_for_slurper", __LINE__, "mount_zemt didn't exit?");
        return ZE_EINVAL;
    case PF_CM_EXIT_STATUS:
        log_err("mount_for_slurper", __LINE__, "mount_zemt @ %s exit status %d\n", dir, r.status);
        return ZE_EINVAL;
    }
    // Reached only if the stage holds a value outside the cases above; it is treated as a failed
    // mount.
    return ZE_EINVAL;
}

// ---- Context -----------------------------------------------------------------------------

metadump_ctx *create_metadump_ctx(const metadump_services *svc, const char *disk, const char *mount_dir,
                                  const char *out_dir, const char *prog, pid_t pid, nx_t *nx)
{
    // Zeroed memory is what lets destroy_metadump_ctx run at any point of the set-up: pointers not
    // yet filled are null and mounted is 0.
    auto *ctx = static_cast<metadump_ctx *>(std::calloc(1, sizeof(metadump_ctx)));
    if (!ctx)
        return nullptr;
    // Descriptor 0 is a valid one, so the zeroing above can't mark these as unopened; -1 does.
    ctx->bundle_fd = ctx->bands_fd = -1;
    ctx->svc = svc;
    ctx->buf = static_cast<uint8_t *>(std::malloc(METADUMP_BUF_SIZE));
    size_t mlen = std::strlen(mount_dir);
    // The comparison is >= because the path's terminating zero needs a byte too: a path exactly as
    // long as the array is refused.
    if (!ctx->buf || mlen >= sizeof ctx->mount_path) {
        destroy_metadump_ctx(ctx, 1);
        return nullptr;
    }
    std::memcpy(ctx->mount_path, mount_dir, mlen + 1);
    if (mount_for_slurper(svc, disk, mount_dir)) {
        destroy_metadump_ctx(ctx, 1);
        return nullptr;
    }
    // Set only once the mount has succeeded, so an earlier failure never unmounts something this
    // context did not mount.
    ctx->mounted = 1;
    // Blocks are read through the mount point, not the disk node. The handle has to use the
    // container's block size, or its block numbers would not match those in the bitmaps.
    if (dev_init(mount_dir, O_RDONLY, &ctx->dev) || dev_set_block_size(ctx->dev, nx_block_size(nx))) {
        destroy_metadump_ctx(ctx, 1);
        return nullptr;
    }
    ctx->block_size = nx_block_size(nx);
    ctx->block_count = dev_block_count(ctx->dev);
    // Blocks past the container are never the container's.
    ctx->block_count = std::min<uint64_t>(ctx->block_count, nx->nx_raw->nx_block_count);
    // The bitmap is rounded up to whole container blocks, then to 64-bit words. With 4096-byte
    // blocks, one block holds 32768 bits, so 100000 blocks need 4 bitmap blocks and (16384 + 7) /
    // 8 = 2048 words.
    const uint64_t bits_per_block = ctx->block_size * 8;
    ctx->bitmap_blocks = (ctx->block_count + bits_per_block - 1) / bits_per_block;
    ctx->bitmap_words = (ctx->bitmap_blocks * ctx->block_size + 7) / 8;
    ctx->bitmap = static_cast<uint64_t *>(std::malloc(ctx->bitmap_words * 8));
    if (!ctx->bitmap) {
        destroy_metadump_ctx(ctx, 1);
        return nullptr;
    }
    // Each block starts out as metadata and the later steps clear what is known to be file data or
    // free. A block nobody accounts for is therefore dumped, not lost. Bits past block_count stay
    // set, but the searches stop before them.
    std::memset(ctx->bitmap, 0xff, ctx->bitmap_words * 8);
    if (!create_sparse_bundle(ctx, out_dir, prog, pid)) {
        destroy_metadump_ctx(ctx, 1);
        return nullptr;
    }
    return ctx;
}

// Takes a context at any stage of construction, or null. A nonzero failed removes the bundle as
// well; otherwise the bundle stays on disk and only its descriptors are given up.
void destroy_metadump_ctx(metadump_ctx *ctx, int failed)
{
    if (!ctx)
        return;
    std::free(ctx->bitmap);
    for (uint64_t *&b : ctx->vol_bitmap) {
        std::free(b);
        b = nullptr;
    }
    // The handle was opened through the mount point, so it has to be closed before the unmount
    // below; an open file would keep the mount busy.
    if (ctx->dev)
        dev_close(ctx->dev);
    std::free(ctx->buf);
    // Only a mount this run made is undone.
    if (ctx->mounted) {
        int err = ctx->svc->unmount(ctx->mount_path, 0);
        if (err)
            log_err("destroy_metadump_ctx", __LINE__, "failed to unmount %s, error %d\n", ctx->mount_path, err);
    }
    if (failed)
        remove_sparse_bundle(ctx);
    else {
        // The bundle stays: only the descriptors go.
        ctx->bundle_made = 0;
        remove_sparse_bundle(ctx);
    }
    std::free(ctx);
}

// ---- The bitmap --------------------------------------------------------------------------

int clear_fs_data_extents(tree_t *extentref, metadump_ctx *ctx)
{
    // The visitor reads only the first 8 bytes of a value, which hold the extent's length, but the
    // buffer must still have room for a whole record.
    return walk_tree(extentref, 8, 20, "clear_fs_data_extents", [&](const uint8_t *k, uint32_t kl, const uint8_t *v,
                                                                     uint32_t vl) {
        if (kl < 8 || vl < 8)
            return;
        const uint64_t key = load_u64(k);
        if (jkey_kind(key) != JOBJ_PHYS_EXTENT)
            return;
        // For a physical extent the object id part of the key is the first block, and the masked
        // low bits of the value are the length in blocks. The mask drops whatever else shares that
        // word.
        metadump_mark(ctx->bitmap, ctx->block_count, jkey_obj_id(key), load_u64(v) & PEXT_LEN_MASK, false);
    });
}

int clear_data_extents(nx_t *nx, metadump_ctx *ctx)
{
    const char *F = "clear_data_extents";
    return zemt_for_each_volume(
        nx,
        [&](uint32_t, zemt_t *fs) {
            const zemt_sb_t *zs = zemt_sb(fs);
            int err = clear_tree_at(fs, zs->zemt_extentref_tree_type, zs->zemt_extentref_tree_oid, ctx, "");
            // The live tree holds only what changed since the newest
            // snapshot: each snapshot's own tree names the rest of the data.
            if (err || !zs->zemt_snap_meta_tree_oid)
                return err;
            tree_ref st;
            if ((err = tree_get(fs, zs->zemt_snap_meta_tree_type, zs->zemt_snap_meta_tree_oid, 0, 0, 0,
                                OBJ_SUBTYPE_SNAP_META_TREE, fs_key_compare, 0, &st.t)))
                return err;
            // The snapshots' trees are listed first and opened after the walk. The visitor has no
            // way to return an error, whereas the loop below can stop at the first tree that
            // fails.
            std::vector<std::pair<uint64_t, uint32_t>> snaps;
            err = walk_tree(st.t, JOBJ_KEY_BUF, JOBJ_VAL_BUF, F,
                            [&](const uint8_t *k, uint32_t kl, const uint8_t *val, uint32_t vl) {
                                // The snapshot tree holds other record kinds too. The size test
                                // comes first so that the key is never loaded from fewer than 8
                                // bytes nor the value copied from a short record.
                                if (kl < 8 || vl < sizeof(snap_metadata_val_t) ||
                                    jkey_kind(load_u64(k)) != JOBJ_SNAP_METADATA)
                                    return;
                                snap_metadata_val_t sv;
                                std::memcpy(&sv, val, sizeof sv);
                                snaps.emplace_back(sv.extentref_tree_oid, sv.extentref_tree_type);
                            });
            // Blocks that several trees name are simply cleared again, which changes nothing, so
            // the order of the snapshots doesn't matter.
            for (size_t s = 0; !err && s < snaps.size(); s++)
                err = clear_tree_at(fs, snaps[s].second, snaps[s].first, ctx, " (snapshot)");
            return err;
        },
        [&](uint64_t oid, int err) {
            log_err(F, __LINE__, "failed obj_get on filesystem (fsoid = %lld), error %d\n", (long long)oid, err);
        });
}

// Receives one free extent at a time from the space manager walk, with the context passed through
// as the untyped argument.
void clear_free_extent_cb(void *arg, uint64_t start, uint64_t count)
{
    auto *ctx = static_cast<metadump_ctx *>(arg);
    metadump_mark(ctx->bitmap, ctx->block_count, start, count, false);
}

int clear_free_extents(nx_t *nx, metadump_ctx *ctx)
{
    spaceman_t *sm = nullptr;
    int err = spaceman_get(nx, &sm);
    if (err || !sm) {
        log_err("clear_free_extents", __LINE__, "failed to find latest spaceman, error = %d\n", err ? err : ZE_ENXIO);
        return err ? err : ZE_ENXIO;
    }
    // The walk reads the space manager's raw block straight from the object, so the reference is
    // held across the call and released only afterwards, on success and failure alike.
    err = get_free_extents_info_from_spaceman(nx->nx_dev, sm->sm_obj.o_phys, sm->sm_obj.o_size, clear_free_extent_cb,
                                              ctx);
    obj_release(&sm->sm_obj);
    if (err)
        log_err("clear_free_extents", __LINE__, "failed to get free extent info from spaceman, error = %d\n", err);
    return err;
}

// Marks the blocks of one volume's mapped objects in that volume's own bitmap, which must already
// be allocated. Entries are not filtered by transaction, so older versions still in the map are
// marked as well.
int annotate_fs_omap_extents(uint32_t index, tree_t *omap_tree, metadump_ctx *ctx)
{
    return walk_tree(omap_tree, sizeof(omap_key_t), sizeof(omap_val_t), "annotate_fs_omap_extents",
                     [&](const uint8_t *, uint32_t kl, const uint8_t *v, uint32_t vl) {
                         if (kl != sizeof(omap_key_t) || vl != sizeof(omap_val_t))
                             return;
                         omap_val_t ov;
                         std::memcpy(&ov, v, sizeof ov);
                         if (ov.ov_flags & OMAP_VAL_DELETED)
                             return;
                         // The mapping stores a size in bytes while the bitmap counts blocks: an
                         // 8192-byte object with 4096-byte blocks marks two bits.
                         metadump_mark(ctx->vol_bitmap[index], ctx->block_count, ov.ov_paddr,
                                       ov.ov_size / ctx->block_size, true);
                     });
}

int annotate_crypto_meta_extents(nx_t *nx, metadump_ctx *ctx)
{
    const char *F = "annotate_crypto_meta_extents";
    return zemt_for_each_volume(
        nx,
        [&](uint32_t i, zemt_t *fs) {
            // An unencrypted volume keeps a null bitmap, which the write step skips; its metadata
            // stays in the main bitmap and goes out with the final pass.
            if (zemt_is_unencrypted(fs))
                return 0;
            const uint64_t oid = obj_oid(reinterpret_cast<obj_t *>(fs));
            // Starts empty, the opposite of the main bitmap, because bits are added here as mapped
            // objects are found. It has the same number of words, so a block has the same position
            // in both.
            ctx->vol_bitmap[i] = static_cast<uint64_t *>(std::calloc(ctx->bitmap_words, 8));
            if (!ctx->vol_bitmap[i])
                return int(ZE_ENOMEM);
            // The write step runs without the volume object, so the UUID it needs for the switch
            // is saved under the same index as the bitmap.
            std::memcpy(ctx->vol_uuid[i], zemt_sb(fs)->zemt_vol_uuid, 16);
            const uint64_t omap_addr = zemt_sb(fs)->zemt_omap_oid;
            omap_t *om = nullptr;
            int err = omap_get(fs, 0, 0, &om);
            if (err) {
                log_err(F, __LINE__, "failed obj_get on filesystem omap (fsoid = %lld, omapaddr = %lld), error %d\n",
                        (long long)oid, (long long)omap_addr, err);
                return err;
            }
            // The tree's type and id are copied out before omap_put, since the object map must not
            // be read once its reference is returned.
            const uint32_t ttype = om->om_phys->om_tree_type;
            const uint64_t toid = om->om_phys->om_tree_oid;
            omap_put(om);
            tree_ref t;
            if ((err = tree_get(fs, ttype, toid, 0, 0, 0, OBJ_SUBTYPE_OMAP, omap_key_compare, 0, &t.t))) {
                log_err(F, __LINE__,
                        "failed tree_get on filesystem omap (fsoid = %lld, omapaddr = %lld, omaptreepaddr = %lld), "
                        "error %d\n",
                        (long long)oid, (long long)omap_addr, (long long)toid, err);
                return err;
            }
            if ((err = annotate_fs_omap_extents(i, t.t, ctx)))
                log_err(F, __LINE__,
                        "failed to annotate encrypted meta extents (fsoid = %lld, omapaddr = %lld, omaptreepaddr = "
                        "%lld), error %d\n",
                        (long long)oid, (long long)omap_addr, (long long)toid, err);
            return err;
        },
        [&](uint64_t oid, int err) {
            log_err(F, __LINE__, "failed obj_get on filesystem (fsoid = %lld), error %d\n", (long long)oid, err);
        });
}

// ---- Writing -----------------------------------------------------------------------------

namespace {

// Every run of set bits of bm, written; with clear, also taken out of the
// main bitmap.
int write_runs(metadump_ctx *ctx, uint64_t *bm, crypto_state_t *cs, bool clear_main)
{
    uint64_t p = 0;
    while (p < ctx->block_count) {
        uint64_t s = 0, e = 0;
        // s is the first set bit at or after p and e the first clear bit after it, one past the
        // run. Bits 3, 4 and 5 set among 10 give s = 3, e = 6, a write of 3 blocks, and a search
        // that resumes at 6.
        if (!bitmap_find_next(1, bm, p, ctx->block_count - p, &s))
            break;
        // No clear bit follows, so the run reaches the container's last block.
        if (!bitmap_find_next(0, bm, s, ctx->block_count - s, &e))
            e = ctx->block_count;
        int err = write_meta_extent_to_sparsebundle(ctx, s, e - s, cs);
        if (err)
            return err;
        // The final pass over the main bitmap would otherwise write these blocks a second time,
        // without a crypto state. Clearing follows the write, so only blocks already written are
        // taken out.
        if (clear_main)
            bitmap_clear_range(ctx->bitmap, s, e - s);
        p = e;
    }
    return 0;
}

} // namespace

// Encrypted volumes go first, each under its own conversion context, and the main bitmap goes last
// with what they left. The bitmaps have to be complete by now, since the clearing and annotating
// steps have no effect on blocks already written.
int write_meta_bitmaps_extents(metadump_ctx *ctx)
{
    for (uint32_t i = 0; i < METADUMP_MAX_VOLUMES; i++) {
        if (!ctx->vol_bitmap[i])
            continue;
        conv_ctx_args_t args{};
        std::memcpy(args.cc_vol_uuid, ctx->vol_uuid[i], 16);
        args.cc_mode = 2;
        if (ctx->svc->ffsctl(ctx->dev->dh_crypto_fd, ZEMTIOC_SET_CONV_CTX, &args, 0) != 0) {
            // errno is saved before logging, which could change it. If it reads 0 the failure is
            // still reported, as ZE_EIO.
            int e = errno;
            log_err("write_meta_bitmaps_extents", __LINE__, "ZEMTIOC_SET_CONV_CTX failed, error = %d\n", e);
            return e ? e : ZE_EIO;
        }
        // A placeholder state: reads go through the crypto file, which the
        // switch above made return this volume's objects in plain form.
        crypto_state_t cs{};
        if (int err = write_runs(ctx, ctx->vol_bitmap[i], &cs, true))
            return err;
    }
    return write_runs(ctx, ctx->bitmap, nullptr, false);
}

// ---- The run -----------------------------------------------------------------------------

int zemt_metadump_run(int argc, char **argv, const metadump_services *svc_in)
{
    // The context keeps a pointer to this local copy and calls its unmount entry during clean-up,
    // so the context must be destroyed before this function returns.
    metadump_services svc = svc_in ? *svc_in : metadump_default_services();
    if (!svc.ffsctl)
        svc.ffsctl = pf_ffsctl;
    if (!svc.unmount)
        svc.unmount = pf_mounter_unmount;
    const pid_t pid = svc.pid ? svc.pid : getpid();
    const char *prog = base_name(argc > 0 && argv[0] ? argv[0] : "zemt_metadump");
    // A closed pipe ends the stream through the clean-up, not by a signal
    // that would leave the mount behind.
    signal(SIGPIPE, SIG_IGN);

    const char *disk_arg = nullptr, *mount_arg = nullptr, *out_arg = nullptr;
    bool stream = false;
    // getopt keeps its position in globals. Resetting it lets the run be called more than once in
    // a process, and opterr 0 silences getopt's own messages.
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "o:m:d:s")) != -1) {
        switch (c) {
        case 'd': disk_arg = optarg; break;
        case 'm': mount_arg = optarg; break;
        case 'o':
            // The first -o wins, unlike -d and -m, where a later one replaces an earlier one.
            if (!out_arg)
                out_arg = optarg;
            break;
        case 's': stream = true; break;
        default: break;
        }
    }
    if (!disk_arg) {
        usage(prog);
        return ZE_EINVAL;
    }
    // A bare name is completed, so "disk2" becomes "/dev/disk2"; a path already under /dev/ is
    // used unchanged.
    std::string disk = std::strncmp(disk_arg, "/dev/", 5) == 0 ? disk_arg : std::string("/dev/") + disk_arg;
    if (!is_type(disk.c_str(), S_IFBLK)) {
        usage(prog);
        return ZE_EINVAL;
    }
    // Streaming takes precedence over -o, and its marker is not a directory, so the check below is
    // skipped for it.
    std::string out = stream ? METADUMP_STREAM : out_arg ? out_arg : "/var/tmp";
    if (!stream && !is_type(out.c_str(), S_IFDIR)) {
        usage(prog);
        return ZE_EINVAL;
    }
    std::string mnt;
    bool made_dir = false;
    if (mount_arg) {
        mnt = mount_arg;
    } else {
        char buf[1024];
        std::snprintf(buf, sizeof buf, "/tmp/%s_%d_mnt", prog, int(pid));
        mnt = buf;
        // Made fresh and private: an existing path is not ours.
        if (mkdir(mnt.c_str(), 0700) != 0)
            return errno ? errno : ZE_EIO;
        made_dir = true;
    }
    // Once the directory may exist, each return goes through here so that it is removed. rmdir
    // takes only an empty directory that is no longer a mount point, so this has to run after the
    // unmount. A directory given with -m is left in place.
    auto done = [&](int status) {
        if (made_dir)
            rmdir(mnt.c_str());
        return status;
    };
    if (!is_type(mnt.c_str(), S_IFDIR)) {
        usage(prog);
        return done(ZE_EINVAL);
    }
    nx_t *nx = nullptr;
    int err = load_nx_and_oc(disk.c_str(), &nx);
    if (err || !nx) {
        err = err ? err : ZE_ENXIO;
        log_err("main", __LINE__, "failed to load nx layer and object cache, error = %d\n", err);
        return done(err);
    }
    // A null result carries no reason, so the run reports ZE_EIO whichever part of the set-up
    // failed. The context has already cleaned up after itself; only nx remains to be unloaded.
    metadump_ctx *ctx = create_metadump_ctx(&svc, disk.c_str(), mnt.c_str(), out.c_str(), prog, pid, nx);
    if (!ctx) {
        log_err("main", __LINE__, "failed to create slurper context\n");
        unload_nx_and_oc(nx);
        return done(ZE_EIO);
    }
    int status = 0;
    // The steps form a chain in which the first failure skips the rest. Writing comes last because
    // a block is left out only if its bit was cleared beforehand.
    if ((err = clear_data_extents(nx, ctx))) {
        log_err("main", __LINE__, "failed to skip data extents\n");
        status = err;
    } else if ((err = clear_free_extents(nx, ctx))) {
        log_err("main", __LINE__, "failed to skip free extents\n");
        status = err;
    } else if ((err = annotate_crypto_meta_extents(nx, ctx))) {
        log_err("main", __LINE__, "failed to annotate encrypted meta extents, error %d\n", err);
        status = err;
    } else if ((err = write_meta_bitmaps_extents(ctx))) {
        log_err("main", __LINE__, "failed to write metadata to sparsebundle, error %d\n", err);
        status = err;
    }
    // A nonzero status discards the partial bundle. The context goes first, which also unmounts
    // the container; then nx closes the disk, and done can finally remove the empty mount
    // directory.
    destroy_metadump_ctx(ctx, status != 0);
    unload_nx_and_oc(nx);
    return done(status);
}
