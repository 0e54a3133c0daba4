/*
 * Turns a volume that holds an image file into the volume inside that image, in place: file data
 * stays where it is, and only the metadata trees are rebuilt. zemt_invert_run parses the options
 * and mounts the outer volume, then invert_mounted_volume finds the image, mounts its inner volume
 * through the image device and does the rest in one transaction. There the inner trees are copied
 * with their block numbers translated to outer ones, unused blocks are freed, the superblock is
 * switched over and the old trees are deleted. All steps share one invert_ctx, which carries the
 * mounts, trees, transaction id and counters, and each relies on what earlier ones stored there.
 */
#include "tools/zemt_invert/zemt_invert.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/fs_inode.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx_mount.h"
#include "nx/options.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"

namespace {

constexpr const char *kVersion = "zemt-318.42.3";
constexpr uint64_t kRootInode = 2;
// Stands for "no -S given". A given number cannot collide with it: S - 1 reaches this value only
// for S = 0, which the option check refuses.
constexpr uint64_t kFirstVolume = ~0ull;
// Tree flags of the new trees: unaligned keys and values, sequential
// insertion; the extent-reference tree is physical besides.
constexpr uint32_t kFsRootTreeFlags = 0x42;
constexpr uint32_t kExtentrefTreeFlags = 0x52;

// A failed run leaves its mounts as they are (leaving the transaction would
// commit the half-built trees); they stay reachable until the process ends
// (volatile: a pointer only stored would be optimised away).
invert_ctx *volatile g_live_ctx = nullptr;

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format string.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

const char *plural(uint64_t n)
{
    return n == 1 ? "" : "s";
}

fs_mount_options_t default_fs_options()
{
    fs_mount_options_t o;
    fs_mount_options_parse(nullptr, &o);
    return o;
}

// Opens an existing tree by object id. The caller owns the reference and gives it back with
// obj_release.
int get_tree(zemt_t *fs, uint32_t type, uint64_t oid, uint32_t subtype, tree_t **out)
{
    return tree_get(fs, type, oid, 0, kFsRootTreeFlags, 0, subtype, fs_key_compare, 0, out);
}

// The outer volume's refusals and its two old trees (the tail of step 1).
int check_outer_volume_impl(invert_ctx *ctx)
{
    const char *F = "mount_outer_volume";
    zemt_sb_t *sb = ctx->outer->zm_sb;
    if (!zemt_is_unencrypted(ctx->outer)) {
        log_err(F, __LINE__, "Outer volume is encrypted\n");
        return ZE_EINVAL;
    }
    if (sb->zemt_num_snapshots) {
        log_err(F, __LINE__, "Snapshots exist in the outer volume - delete them before running zemt_invert\n");
        return ZE_EINVAL;
    }
    // Translation and both tree copies divide by this size, so it has to be set before step 3.
    ctx->outer_bsize = nx_block_size(ctx->outer->zm_nx);
    // update_superblock later overwrites these two superblock fields; the context keeps the old
    // ids.
    ctx->old_fs_root_oid = sb->zemt_root_tree_oid;
    ctx->old_extentref_oid = sb->zemt_extentref_tree_oid;
    // This reference, like the one on the extent-reference tree below, is held until
    // delete_old_trees, so the old trees stay reachable after the superblock names the new ones.
    int err = get_tree(ctx->outer, sb->zemt_root_tree_type, ctx->old_fs_root_oid, OBJ_SUBTYPE_FSTREE, &ctx->old_fs_root);
    if (err) {
        log_err(F, __LINE__, "Couldn't tree_get() the outer volume's fs_root tree, err = %d\n", err);
        return err;
    }
    err = get_tree(ctx->outer, sb->zemt_extentref_tree_type, ctx->old_extentref_oid, OBJ_SUBTYPE_EXTENTREF_TREE,
                   &ctx->old_extentref);
    if (err) {
        log_err(F, __LINE__, "Couldn't tree_get() the outer volume's extentref tree, err = %d\n", err);
        // Drops the first tree again, so a failure here leaves no tree reference behind when the
        // caller unmounts the volume.
        obj_release(ctx->old_fs_root);
        ctx->old_fs_root = nullptr;
        return err;
    }
    return 0;
}

// Inserts a record unchanged, object id included, into the new file-system tree. The counter goes
// up before the insertion, so it includes a record that fails.
int copy_record(invert_ctx *ctx, jobj_t *j)
{
    ctx->fs_records++;
    int err = apply_jobj_op(ctx->outer, ctx->new_fs_root, j, ctx->xid, JOBJ_OP_INSERT);
    if (err)
        log_err("_inner_fs_root_iterator", __LINE__, "Couldn't insert record type=%u into new tree\n", j->kind);
    return err;
}

} // namespace

// ---- Step 1 --------------------------------------------------------------------------------

int mount_outer_volume(invert_ctx *ctx)
{
    const char *F = "mount_outer_volume";
    say("*** Mounting outer volume (%s s%llu)...\n", ctx->device_path, (unsigned long long)(ctx->outer_index + 1));
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    int err = nx_mount(ctx->device_path, nullptr, &mo, &ctx->outer_nx);
    if (err) {
        log_err(F, __LINE__, "nx_mount returned %d\n", err);
        return err;
    }
    const nx_superblock_t *sb = ctx->outer_nx->nx_raw;
    // The index is zero-based and must lie within both the container's own limit and the size of
    // the nx_fs_oid array before it is used as a subscript. A zero object id marks an empty slot.
    if (ctx->outer_index >= sb->nx_max_file_systems || ctx->outer_index >= NX_MAX_FILE_SYSTEMS ||
        !sb->nx_fs_oid[ctx->outer_index]) {
        log_err(F, __LINE__, "-s: The given slice number (%llu) is invalid.\n",
                (unsigned long long)(ctx->outer_index + 1));
        nx_unmount(ctx->outer_nx);
        ctx->outer_nx = nullptr;
        return ZE_EINVAL;
    }
    fs_mount_options_t fo = default_fs_options();
    err = zemt_mount(ctx->outer_nx, sb->nx_fs_oid[ctx->outer_index], &fo, &ctx->outer);
    if (err) {
        log_err(F, __LINE__, "zemt_mount(%u) returned %d\n", 0u, err);
        nx_unmount(ctx->outer_nx);
        ctx->outer_nx = nullptr;
        return err;
    }
    err = check_outer_volume_impl(ctx);
    // Undoes both mounts, volume before container. Since each failure path of this function cleans
    // up like this, zemt_invert_run may free the context when step 1 fails.
    if (err) {
        zemt_unmount(ctx->outer);
        ctx->outer = nullptr;
        nx_unmount(ctx->outer_nx);
        ctx->outer_nx = nullptr;
    }
    return err;
}

// ---- Step 2 --------------------------------------------------------------------------------

int find_image_dstream_info(invert_ctx *ctx)
{
    const char *F = "find_image_dstream_info";
    say("\n*** Getting image dstream info...\n");
    jobj_inode_t *root = fs_get_inode(ctx->outer, kRootInode);
    if (!root) {
        log_err(F, __LINE__, "Couldn't load the root inode\n");
        return ZE_EIO;
    }
    const size_t len = std::strlen(ctx->image_name);
    // The name is looked up as a single entry of the root directory; it is not split as a path.
    jobj_drec_t *d = lookup_dir_entry(ctx->outer, root, reinterpret_cast<const uint8_t *>(ctx->image_name), len);
    inode_release(root);
    if (!d) {
        say("-n: Couldn't find the specified image in root (\"/%s\")\n", ctx->image_name);
        return ZE_EIO;
    }
    // Copied out first, because the directory record is released on the next line.
    const uint64_t inum = d->file_id;
    jobj_release(&d->hdr);
    jobj_inode_t *ino = fs_get_inode(ctx->outer, inum);
    if (!ino) {
        log_err(F, __LINE__, "Couldn't load the image inode (inum=%llu)\n", (unsigned long long)inum);
        return ZE_EIO;
    }
    j_dstream_t *ds = inode_get_dstream(ino);
    if (!ds) {
        log_err(F, __LINE__, "Couldn't load the image inode's dstream (inum=%llu). File might be 0-length.\n",
                (unsigned long long)inum);
        inode_release(ino);
        return ZE_EIO;
    }
    // File extents are keyed by this id, not by the inode number; translate_inner_pbn passes it to
    // each extent lookup. Id and size are both read before the inode is released.
    ctx->image_dstream_id = ino->private_id;
    ctx->image_size = ds->size;
    inode_release(ino);
    say("    %s: dstream_id=%llu, size=%llu\n", ctx->image_name, (unsigned long long)ctx->image_dstream_id,
        (unsigned long long)ctx->image_size);
    return 0;
}

// ---- Step 3 --------------------------------------------------------------------------------

namespace {

// After a failed inner mount: an image container of another block size is
// named as such (the image device cannot serve it), any other failure keeps
// its error.
int explain_inner_mount_failure(invert_ctx *ctx, int err)
{
    uint64_t left = 0;
    // Block 0 sits at byte 0 under any nonzero block size, so this works even if the failed mount
    // changed inner_bsize.
    uint64_t pbn = translate_inner_pbn(ctx, 0, &left);
    if (!pbn)
        return err;
    void *buf = core_malloc(ctx->outer_bsize);
    if (!buf)
        return err;
    // Reads the outer device directly, since inv_dev_read refuses once the two block sizes differ.
    // One outer block is enough for the fields compared below.
    int rerr = dev_read(ctx->outer->zm_nx->nx_dev, pbn, 1, buf, nullptr);
    const nx_superblock_t *sb = static_cast<const nx_superblock_t *>(buf);
    if (!rerr && sb->nx_magic == NX_MAGIC && sb->nx_block_size != ctx->outer_bsize) {
        log_err("mount_inner_volume", __LINE__, "The containers have different block sizes: outer=%u inner=%u\n",
                ctx->outer_bsize, sb->nx_block_size);
        err = ZE_EINVAL;
    }
    core_free(buf, ctx->outer_bsize);
    return err;
}

} // namespace

// Mounts the container in the image over the image device, picks a volume and mounts it read-only.
// On failure, whatever was set up stays in the context, and zemt_invert_run then keeps that
// context reachable.
int mount_inner_volume(invert_ctx *ctx)
{
    const char *F = "mount_inner_volume";
    say("\n*** Mounting inner volume (%s)...\n", ctx->image_name);
    ctx->image_dev = inv_dev_alloc(ctx);
    if (!ctx->image_dev)
        return ZE_ENOMEM;
    // Must be nonzero before nx_mount, because translation gives up on a zero block size. The
    // outer size is the starting value; the mount may change it through inv_dev_set_block_size.
    ctx->inner_bsize = ctx->outer_bsize;
    // Empties the extent cache: a zero physical block counts as no hit.
    std::memset(&ctx->image_extent, 0, sizeof ctx->image_extent);
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    // Makes the mount use the handle passed in; the path argument is null.
    mo.nmo_flags |= NX_MOUNT_OPT_DEV_HANDLE;
    int err = nx_mount(nullptr, ctx->image_dev, &mo, &ctx->inner_nx);
    if (err) {
        log_err(F, __LINE__, "nx_mount returned %d\n", err);
        return explain_inner_mount_failure(ctx, err);
    }
    // A mount can succeed and still have set another size. Past this check the sizes are equal, so
    // the ratio used in steps 5 and 6 is 1.
    if (ctx->inner_bsize != ctx->outer_bsize) {
        log_err(F, __LINE__, "The containers have different block sizes: outer=%u inner=%u\n", ctx->outer_bsize,
                ctx->inner_bsize);
        return ZE_EINVAL;
    }
    const nx_superblock_t *sb = ctx->inner_nx->nx_raw;
    // Bounds the slot index by the array as well as by the container's own count, which comes from
    // the image.
    const uint64_t max = std::min<uint64_t>(sb->nx_max_file_systems, NX_MAX_FILE_SYSTEMS);
    uint64_t index = ctx->inner_index;
    if (index != kFirstVolume) {
        if (index >= max || !sb->nx_fs_oid[index]) {
            log_err(F, __LINE__, "-S: The given slice number (%llu) is invalid.\n", (unsigned long long)(index + 1));
            return ZE_EINVAL;
        }
    } else {
        // Stops at the first used slot: with slots 0, 0, 1030 the index becomes 2. Reaching max
        // means that every slot was empty, or that max is 0.
        for (index = 0; index < max && !sb->nx_fs_oid[index]; index++) {
        }
        if (index == max) {
            log_err(F, __LINE__, "This container has no filesystems (?)\n");
            return ZE_ENOENT;
        }
    }
    fs_mount_options_t fo = default_fs_options();
    // The inner volume is only a source, and inv_dev_write would refuse writes anyway.
    fo.fmo_mount_flags |= ZMNT_RDONLY;
    err = zemt_mount(ctx->inner_nx, sb->nx_fs_oid[index], &fo, &ctx->inner);
    if (err) {
        log_err(F, __LINE__, "zemt_mount(%u) returned %d\n", static_cast<unsigned>(index), err);
        return err;
    }
    if (!zemt_is_unencrypted(ctx->inner)) {
        log_err(F, __LINE__, "Inner volume is encrypted\n");
        return ZE_EINVAL;
    }
    // The live extent-reference tree holds only what was referenced since the
    // newest snapshot: blocks that snapshots still hold would be freed.
    if (ctx->inner->zm_sb->zemt_num_snapshots) {
        log_err(F, __LINE__, "Snapshots exist in the inner volume - delete them before running zemt_invert\n");
        return ZE_EINVAL;
    }
    return 0;
}

// ---- Steps 5 and 6 ---------------------------------------------------------------------

int _inner_extentref_iterator(jobj_t *j, void *arg)
{
    const char *F = "_inner_extentref_iterator";
    invert_ctx *ctx = static_cast<invert_ctx *>(arg);
    if (j->kind != JOBJ_PHYS_EXTENT) {
        log_err(F, __LINE__, "found a non-extent record in the inner extentref tree, type=%u\n", j->kind);
        return ZE_EIO;
    }
    const jobj_phys_ext_t *p = reinterpret_cast<const jobj_phys_ext_t *>(j);
    // Scales inner block numbers to outer ones; the size check in mount_inner_volume makes it 1.
    const uint64_t ratio = ctx->inner_bsize / ctx->outer_bsize;
    // The record's object id, without its type bits, is the first block of the extent.
    const uint64_t start = p->hdr.oid & OBJ_ID_MASK;
    const uint64_t total = p->len * ratio;
    // One inner extent becomes as many records as the image file has fragments under it. For start
    // 100 and length 8, if block 100 translates to 900 with 5 left and block 105 to 2000 with 40
    // left, the records are 900 for 5 blocks and 2000 for 3. A successful translation leaves at
    // least one block, so the loop advances.
    for (uint64_t off = 0; off < total;) {
        // Starts from a full copy so that each piece keeps the remaining fields of the original
        // record; only the start and the length change.
        jobj_phys_ext_t piece = *p;
        uint64_t left = 0;
        uint64_t out = translate_inner_pbn(ctx, start * ratio + off, &left);
        if (!out)
            return ZE_EIO;
        piece.hdr.oid = out;
        piece.len = std::min(left, total - off);
        int err = apply_jobj_op(ctx->outer, ctx->new_extentref, &piece.hdr, ctx->xid, JOBJ_OP_INSERT);
        if (err) {
            log_err(F, __LINE__, "Couldn't insert physical extent record, err = %d\n", err);
            return err;
        }
        // Counts only the pieces after the first, so the example of two records adds 1 here and 1
        // to orig_extents.
        if (off)
            ctx->new_extents++;
        off += piece.len;
    }
    ctx->orig_extents++;
    // Becomes the allocated-block count of the volume in update_superblock, so it has to be in
    // outer blocks.
    ctx->kept_blocks += total;
    return 0;
}

// Splits a file extent where the image file is fragmented and inserts one record per piece, with
// lengths and logical addresses in bytes but positions in blocks. An extent of 32768 bytes at
// logical 0 is 8 blocks of 4096; if the first translation leaves 5, the pieces are 20480 bytes at
// logical 0 and 12288 bytes at logical 20480.
int translate_file_extent(invert_ctx *ctx, const jobj_file_extent_t *f)
{
    const char *F = "_inner_fs_root_iterator";
    // Counted once per original record; further pieces go to new_fexts.
    ctx->fs_records++;
    const uint64_t obs = ctx->outer_bsize;
    // The tail of a length that is no whole number of blocks would be lost.
    if (f->length % obs) {
        log_err(F, __LINE__, "File extent length is not a whole number of blocks (obj_id=%llu len=%llu laddr=%llu)\n",
                (unsigned long long)(f->hdr.oid & OBJ_ID_MASK), (unsigned long long)f->length,
                (unsigned long long)f->logical_addr);
        return ZE_EIO;
    }
    const uint64_t ratio = ctx->inner_bsize / obs;
    uint64_t blocks = f->length / obs;
    uint64_t pos = f->phys_block_num * ratio;
    uint64_t logical = f->logical_addr;
    while (blocks) {
        uint64_t left = 0;
        uint64_t out = translate_inner_pbn(ctx, pos, &left);
        if (!out) {
            log_err(F, __LINE__, "translate_inner_pbn failed on pbn=%llu\n", (unsigned long long)pos);
            return ZE_EIO;
        }
        const uint64_t piece = std::min(left, blocks);
        jobj_file_extent_t copy = *f;
        // Three fields change in step: the translated block, the length of this piece, and the
        // logical address, which must continue where the previous piece ended or the file would
        // show a gap or an overlap.
        copy.phys_block_num = out;
        copy.length = piece * obs;
        copy.logical_addr = logical;
        int err = apply_jobj_op(ctx->outer, ctx->new_fs_root, &copy.hdr, ctx->xid, JOBJ_OP_INSERT);
        if (err) {
            log_err(F, __LINE__, "couldn't insert new fext, err = %d\n", err);
            return err;
        }
        // Only the first piece keeps the original logical address, so this counts the extra ones.
        if (copy.logical_addr != f->logical_addr)
            ctx->new_fexts++;
        logical += piece * obs;
        pos += piece;
        blocks -= piece;
    }
    return 0;
}

// Decides by kind what happens to each record of the inner file-system tree: most are copied as
// they are, file extents with blocks are translated, and encrypted or unlisted ones are refused.
int _inner_fs_root_iterator(jobj_t *j, void *arg)
{
    const char *F = "_inner_fs_root_iterator";
    invert_ctx *ctx = static_cast<invert_ctx *>(arg);
    const unsigned long long oid = j->oid & OBJ_ID_MASK;
    switch (j->kind) {
    case JOBJ_INODE: {
        jobj_inode_t *ino = reinterpret_cast<jobj_inode_t *>(j);
        const j_dstream_t *ds = inode_get_dstream(ino);
        // A nonzero crypto id means encrypted data; the same test guards the attribute streams and
        // file extents below.
        if (ds && ds->default_crypto_id) {
            log_err(F, __LINE__, "Found an encrypted dstream (inum=%llu, dstream-id=%llu, crypto-id=%llu)\n", oid,
                    (unsigned long long)ino->private_id, (unsigned long long)ds->default_crypto_id);
            return ZE_EIO;
        }
        return copy_record(ctx, j);
    }
    case JOBJ_XATTR: {
        xattr_dstream_t xd;
        // An attribute without a data stream makes the call return nonzero, and the record is
        // simply copied. xd is uninitialised until the call succeeds, so the order of the two
        // tests matters.
        if (xattr_get_dstream(reinterpret_cast<const jobj_xattr_t *>(j), &xd) == 0 && xd.dstream.default_crypto_id) {
            log_err(F, __LINE__, "Found an encrypted xattr dstream (dstream-id=%llu, crypto-id=%llu\n",
                    (unsigned long long)xd.xattr_obj_id, (unsigned long long)xd.dstream.default_crypto_id);
            return ZE_EIO;
        }
        return copy_record(ctx, j);
    }
    // These records go over unchanged, as they are not rewritten with outer block numbers.
    case JOBJ_SIBLING_LINK:
    case JOBJ_DSTREAM_ID:
    case JOBJ_DIR_RECORD:
    case JOBJ_DIR_STATS:
        return copy_record(ctx, j);
    case JOBJ_CRYPTO_STATE:
        log_err(F, __LINE__, "Found a crypto_state record inside image: obj_id=%llu", oid);
        return ZE_EIO;
    case JOBJ_FILE_EXTENT: {
        const jobj_file_extent_t *f = reinterpret_cast<const jobj_file_extent_t *>(j);
        if (f->crypto_id) {
            log_err(F, __LINE__,
                    "Found an encrypted file extent (obj_id=%llu crypto_id=%llu pbn=%llu len=%llu laddr=%llu)\n", oid,
                    (unsigned long long)f->crypto_id, (unsigned long long)f->phys_block_num,
                    (unsigned long long)f->length, (unsigned long long)f->logical_addr);
            return ZE_EIO;
        }
        // A zero block number is a hole. Translating it would turn the hole into a reference to
        // the first block of the image, so the record is copied as it is.
        if (!f->phys_block_num)
            return copy_record(ctx, j);
        return translate_file_extent(ctx, f);
    }
    // An unlisted kind fails the run instead of being dropped, so a new record type needs its own
    // case here.
    default:
        log_err(F, __LINE__, "Hit an invalid record type in the inner volume (obj_id=%llu kind=%u type=%u)\n", oid,
                j->state, j->kind);
        return ZE_EIO;
    }
}

// Builds the extent-reference tree the outer volume will have. It has to be complete before
// free_unused_outer_blocks runs, because a block missing from it would be taken for unused and
// freed.
int duplicate_inner_extentref_tree(invert_ctx *ctx)
{
    const char *F = "duplicate_inner_extentref_tree";
    say("\n*** Copying inner volume extentref tree into outer volume...\n");
    int err = tree_create(ctx->outer, ctx->outer->zm_sb->zemt_extentref_tree_type, 0, kExtentrefTreeFlags,
                          OBJ_SUBTYPE_EXTENTREF_TREE, ctx->outer_bsize, 0, 0, fs_key_compare, ctx->xid,
                          &ctx->new_extentref);
    if (err) {
        log_err(F, __LINE__, "Couldn't create a new extentref tree in the outer volume, err=%d\n", err);
        return err;
    }
    jobj_t start{};
    err = iterate_jobjs(ctx->inner, FS_TREE_EXTENTREF, 0, &start, _inner_extentref_iterator, ctx);
    if (err) {
        log_err(F, __LINE__, "iterate_jobjs failed with %d\n", err);
        return err;
    }
    say("    Copied %llu original extent%s and created %llu new extent%s\n", (unsigned long long)ctx->orig_extents,
        plural(ctx->orig_extents), (unsigned long long)ctx->new_extents, plural(ctx->new_extents));
    return 0;
}

// Builds the new file-system tree beside the old one. The volume does not refer to it until
// update_superblock stores its object id.
int duplicate_inner_fsroot_tree(invert_ctx *ctx)
{
    const char *F = "duplicate_inner_fsroot_tree";
    say("\n*** Copying inner volume fsroot tree into outer volume...\n");
    int err = tree_create(ctx->outer, ctx->outer->zm_sb->zemt_root_tree_type, 0, kFsRootTreeFlags, OBJ_SUBTYPE_FSTREE,
                          ctx->outer_bsize, 0, 0, fs_key_compare, ctx->xid, &ctx->new_fs_root);
    if (err) {
        log_err(F, __LINE__, "Couldn't create a new fs_root tree in the outer volume, err=%d\n", err);
        return err;
    }
    jobj_t start{};
    err = iterate_jobjs(ctx->inner, FS_TREE_ROOT, 0, &start, _inner_fs_root_iterator, ctx);
    if (err) {
        log_err(F, __LINE__, "iterate_jobjs failed with %d\n", err);
        return err;
    }
    say("    Copied %llu fs_root record%s plus %llu new file extent%s\n", (unsigned long long)ctx->fs_records,
        plural(ctx->fs_records), (unsigned long long)ctx->new_fexts, plural(ctx->new_fexts));
    return 0;
}

// ---- Steps 8 and 9 ---------------------------------------------------------------------

namespace {

// Points the outer volume at the new trees and gives it the inner volume's counters. Fields that
// are not assigned here keep the outer volume's values.
int update_superblock(invert_ctx *ctx)
{
    say("\n*** Updating the superblock...\n");
    zemt_sb_t *o = ctx->outer->zm_sb;
    const zemt_sb_t *i = ctx->inner->zm_sb;
    // From here on the superblock names the new trees; the old ones are reachable through the
    // context's pointers.
    o->zemt_root_tree_oid = obj_oid(ctx->new_fs_root);
    o->zemt_extentref_tree_oid = obj_oid(ctx->new_extentref);
    // The new tree references exactly the kept blocks, so the freed count restarts at 0 to match.
    o->zemt_total_blocks_alloced = ctx->kept_blocks;
    o->zemt_total_blocks_freed = 0;
    // The counts must describe the records that were copied, which all come from the inner volume.
    o->zemt_num_directories = i->zemt_num_directories;
    o->zemt_num_symlinks = i->zemt_num_symlinks;
    o->zemt_num_other_fsobjects = i->zemt_num_other_fsobjects;
    // The copied records keep their object ids, so numbering has to go on from the inner volume's
    // next id; the outer value could hand out an id already in use.
    o->zemt_next_obj_id = i->zemt_next_obj_id;
    o->zemt_num_files = i->zemt_num_files;
    o->zemt_next_doc_id = i->zemt_next_doc_id;
    o->zemt_reserved = i->zemt_reserved;
    o->zemt_fs_flags = i->zemt_fs_flags;
    o->zemt_formatted_by = i->zemt_formatted_by;
    o->zemt_revert_to_xid = 0;
    char id[256];
    std::snprintf(id, sizeof id, "zemt_invert (%s)", kVersion);
    int err = zemt_update_modified_by(ctx->outer, id);
    if (err) {
        log_err("update_superblock", __LINE__, "zemt_update_modified_by failed err=%d\n", err);
        return err;
    }
    // Read once so that the three times agree.
    const uint64_t now = time_now_ns();
    o->zemt_unmount_time = now;
    o->zemt_last_mod_time = now;
    ctx->outer->zm_last_mod_time = now;
    // Marks the changed superblock as part of this transaction; invert_mounted_volume has called
    // obj_modify on it beforehand.
    return obj_dirty(&ctx->outer->zm_obj, ctx->xid, 0);
}

} // namespace

int delete_old_trees(invert_ctx *ctx)
{
    const char *F = "delete_old_trees";
    // The volume's cached trees are the old ones: nothing may reach them
    // through the volume once they are deleted.
    zemt_release_cached_trees(ctx->outer);
    say("\n*** Deleting old fs_root...\n");
    // File data is not the concern here: free_unused_outer_blocks has already sorted the data
    // blocks into kept and freed.
    int err = tree_delete(ctx->old_fs_root, ctx->xid, nullptr);
    if (err) {
        log_err(F, __LINE__, "tree_delete(old_fs_root) returned %d\n", err);
        return err;
    }
    // Released and cleared only after a successful deletion; on failure the context still holds
    // the tree.
    obj_release(ctx->old_fs_root);
    ctx->old_fs_root = nullptr;
    say("\n*** Deleting old extentref tree...\n");
    err = tree_delete(ctx->old_extentref, ctx->xid, nullptr);
    if (err) {
        log_err(F, __LINE__, "tree_delete(old_extentref) returned %d\n", err);
        return err;
    }
    obj_release(ctx->old_extentref);
    ctx->old_extentref = nullptr;
    return 0;
}

// Takes down step 3 in reverse order: the volume lies on the container, and the container reads
// through the image device, so the device goes last. The null tests allow for a partly finished
// mount and for a second call.
void invert_release_inner(invert_ctx *ctx)
{
    if (ctx->inner) {
        zemt_unmount(ctx->inner);
        ctx->inner = nullptr;
    }
    if (ctx->inner_nx) {
        nx_unmount(ctx->inner_nx);
        ctx->inner_nx = nullptr;
    }
    if (ctx->image_dev) {
        inv_dev_free(ctx->image_dev);
        ctx->image_dev = nullptr;
    }
}

// Gives the helper in the unnamed namespace a name that other source files can link to.
int check_outer_volume(invert_ctx *ctx)
{
    return check_outer_volume_impl(ctx);
}

// Runs the steps from finding the image to the commit, in an order that matters. Any error ends
// the sequence at once and leaves the context as it stands.
int invert_mounted_volume(invert_ctx *ctx)
{
    int err = find_image_dstream_info(ctx);
    if (!err)
        err = mount_inner_volume(ctx);
    if (err)
        return err;

    // Opened only after the image has been found and mounted, so failures up to here involve no
    // transaction. The error returns below do not call tx_leave, because that would commit.
    err = tx_enter(ctx->outer_nx, &ctx->xid);
    if (err) {
        say("Couldn't start a transaction in the outer volume, err=%d\n", err);
        return err;
    }
    const bool inner_ci = (ctx->inner->zm_sb->zemt_incompatible_features & ZEMT_INCOMPAT_CASE_INSENSITIVE) != 0;
    const bool outer_ci = (ctx->outer->zm_sb->zemt_incompatible_features & ZEMT_INCOMPAT_CASE_INSENSITIVE) != 0;
    // Directory records are copied unchanged and the outer volume keeps its own case setting, so
    // the two volumes must agree on it.
    if (inner_ci != outer_ci) {
        say("Inner vol is case-%ssensitive, outer vol is case-%ssensitive\n", inner_ci ? "in" : "",
            outer_ci ? "in" : "");
        return ZE_EINVAL;
    }
    // Has to come before any change to the volume superblock in this transaction;
    // update_superblock makes the changes and marks them dirty.
    err = obj_modify(&ctx->outer->zm_obj, 0, ctx->xid);
    if (err) {
        say("obj_modify(outer fs %lld) failed err=%d\n", (long long)obj_oid(&ctx->outer->zm_obj), err);
        return err;
    }
    // The chain stops at the first failure. Freeing needs the finished extent-reference tree, and
    // the superblock update needs both new trees and the kept-block count.
    if ((err = duplicate_inner_extentref_tree(ctx)) || (err = duplicate_inner_fsroot_tree(ctx)) ||
        (err = free_unused_outer_blocks(ctx)) || (err = update_superblock(ctx)))
        return err;
    // Everything of the image that the new trees need has been read.
    invert_release_inner(ctx);
    // Comes after the inner volume is gone, because reads from the image look up its extents
    // through the outer volume.
    if ((err = delete_old_trees(ctx)))
        return err;

    say("\n*** Finishing transaction...\n");
    // The new trees, the freed blocks, the superblock and the deletions all go in with this single
    // commit.
    err = tx_leave(ctx->outer_nx, ctx->xid, TXF_COMMIT | TXF_WAIT);
    if (err) {
        say("tx_leave failed err=%d\n", err);
        return err;
    }
    return 0;
}

// ---- The command line ----------------------------------------------------------------------

namespace {

// Returns the error code as well, so callers can write "return usage()"; asking for help with -h
// therefore also ends with ZE_EINVAL.
int usage()
{
    say("Usage:\n");
    say("\tzemt_invert -d <device> -s <slice> -n <image-name> [-S image-slice]\n");
    say("\n");
    say("-d: The path to the ZEMT device. This should be the container's device,\n");
    say("    not a filesystem volume device published by the device registry.\n");
    say("\n");
    say("-s: The slice number of the filesystem to be inverted in the given device.\n");
    say("\n");
    say("-n: The name of the image file in the filesystem's root directory.\n");
    say("\n");
    say("-S: The slice number of the filesystem to be inverted in the image.\n");
    say("    (Optional. If unspecified, defaults to the first filesystem found.)\n");
    say("\n");
    return ZE_EINVAL;
}

} // namespace

// Parses and checks the options, runs the inversion and unmounts. Returns 0 or an error code.
int zemt_invert_run(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *device = nullptr, *name = nullptr;
    bool have_s = false, have_S = false;
    uint64_t s = 0, S = 0;
    // Zero makes glibc's getopt start afresh, so the function can be called more than once in a
    // process.
    optind = 0;
    // Silences getopt's own messages; the default case prints one instead.
    opterr = 0;
    int ch;
    while ((ch = getopt(argc, argv, "d:s:n:S:hH")) != -1) {
        bool again = false;
        switch (ch) {
        case 'd':
            // Each case notes whether its option was already set before storing the new value, and
            // the shared test after the switch rejects the repetition.
            again = device != nullptr;
            device = optarg;
            break;
        case 'n':
            again = name != nullptr;
            name = optarg;
            break;
        case 's':
            again = have_s;
            have_s = true;
            // Base 0 accepts decimal, 0x hexadecimal and leading-0 octal, so 010 means 8. Text
            // without a number yields 0, which the check for slice 0 below refuses.
            s = std::strtoull(optarg, nullptr, 0);
            break;
        case 'S':
            again = have_S;
            have_S = true;
            S = std::strtoull(optarg, nullptr, 0);
            break;
        case 'h':
        case 'H':
            return usage();
        default:
            say("-%c: unknown flag.\n\n", optopt);
            return usage();
        }
        if (again) {
            say("-%c only needs to be specified once.\n\n", ch);
            return usage();
        }
    }
    if (optind < argc)
        return usage();
    if (!name) {
        say("Specify the name of the image to invert with -n\n");
        say("\t(Note: the image must be in the filesystem's root directory.)\n\n");
        return usage();
    }
    if (!device) {
        say("Specify the ZEMT container device with -d\n\n");
        return usage();
    }
    if (!have_s) {
        say("Specify which filesystem slice to invert with -s\n\n");
        return usage();
    }
    if (s == 0 || (have_S && S == 0)) {
        say("0 is an invalid slice number. Must be 1 or higher.\n\n");
        return usage();
    }

    // Zeroed memory matters: the counters start at 0, and the null tests in invert_release_inner
    // rely on unset pointers being null.
    invert_ctx *ctx = static_cast<invert_ctx *>(core_calloc(1, sizeof(invert_ctx)));
    if (!ctx)
        return ZE_ENOMEM;
    // Both strings are borrowed from argv, not copied.
    ctx->image_name = name;
    ctx->device_path = device;
    // Slices count from 1 on the command line and from 0 in the superblock array: -s 2 becomes
    // index 1.
    ctx->outer_index = s - 1;
    ctx->inner_index = have_S ? S - 1 : kFirstVolume;
    int err = mount_outer_volume(ctx);
    // mount_outer_volume has already undone its mounts, so only the context is left to free.
    if (err) {
        core_free(ctx, sizeof *ctx);
        return err;
    }
    err = invert_mounted_volume(ctx);
    if (err) {
        g_live_ctx = ctx;
        return err;
    }
    say("\n*** Unmounting...\n");
    // The new trees belong to the outer volume and are released before it, and the volume before
    // its container. The old trees and the inner mounts are already gone by now.
    obj_release(ctx->new_fs_root);
    obj_release(ctx->new_extentref);
    zemt_unmount(ctx->outer);
    nx_unmount(ctx->outer_nx);
    core_free(ctx, sizeof *ctx);
    say("\n*** Success!\n");
    return 0;
}
