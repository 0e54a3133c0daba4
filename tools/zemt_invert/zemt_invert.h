// zemt_invert: folds a volume stored as an image file in another volume's
// root directory into that outer volume. The image's container is mounted
// through the image device, which reads every inner block from the outer
// block holding it; one outer transaction then replaces the outer volume's
// file-system and extent-reference trees with copies of the inner ones
// whose block addresses are translated, frees the outer blocks nothing
// references any more, takes over the inner counters and deletes the old
// trees (the image file goes with them). Statuses are errno-style.
#pragma once

#include <cstdint>

#include "dev/dev.h"
#include "nx/jobj/jobj.h"
#include "nx/nx.h"
#include "nx/tree.h"
#include "nx/zemt.h"

typedef struct invert_ctx {
    const char *image_name;
    const char *device_path;
    uint64_t inner_index;          // -S minus 1; all ones: the first volume found
    uint64_t outer_index;          // -s minus 1
    zemt_t *inner;
    zemt_t *outer;
    uint32_t outer_bsize;
    uint32_t inner_bsize;          // changed by the image device's set-block-size
    uint64_t image_dstream_id;
    uint64_t image_size;
    jobj_file_extent_t image_extent;   // the last image extent found (phys 0: none)
    uint64_t xid;
    tree_t *new_fs_root;
    tree_t *new_extentref;
    tree_t *old_fs_root;
    tree_t *old_extentref;
    uint64_t old_extentref_oid;
    uint64_t old_fs_root_oid;
    uint64_t kept_blocks;
    uint64_t freed_blocks;
    uint64_t fs_records;
    uint64_t orig_extents;
    uint64_t new_fexts;
    uint64_t new_extents;
    // What this run mounted, and the image device.
    nx_t *outer_nx;
    nx_t *inner_nx;
    dev_handle_t *image_dev;
} invert_ctx;

// ---- The image device --------------------------------------------------------------

extern const dev_ops_t inv_dev_ops;

// The outer block holding inner block b, or 0 when there is none (beyond
// the image, no extent, a hole); *left (when given) the outer blocks from it
// to the end of its image extent.
uint64_t translate_inner_pbn(invert_ctx *ctx, uint64_t b, uint64_t *left);
int inv_dev_read(dev_handle_t *dev, uint64_t blkno, uint32_t count, void *buf, crypto_state_t *cs, uint32_t flags);
// A device handle over the context's image (core_calloc'd; free with
// inv_dev_free).
dev_handle_t *inv_dev_alloc(invert_ctx *ctx);
void inv_dev_free(dev_handle_t *dev);

// ---- The steps -------------------------------------------------------------------------

int zemt_invert_run(int argc, char **argv);

// Step 1: the outer container and volume, the refusals that need no
// transaction and the two old trees. A failure unmounts what it mounted.
int mount_outer_volume(invert_ctx *ctx);
// The tail of step 1 over a mounted outer volume (ctx->outer set): the
// encryption and snapshot refusals and the two old trees.
int check_outer_volume(invert_ctx *ctx);
// Steps 2 to 10 over a mounted outer container and volume (ctx->outer_nx,
// ctx->outer, ctx->outer_index set): the refusals of step 1 that look at the
// volume, the image, the inner mount, the copy, the gap freeing, the
// superblock and the commit. A failure leaves the mounts as they are.
int invert_mounted_volume(invert_ctx *ctx);

int find_image_dstream_info(invert_ctx *ctx);
int mount_inner_volume(invert_ctx *ctx);
int duplicate_inner_extentref_tree(invert_ctx *ctx);
int duplicate_inner_fsroot_tree(invert_ctx *ctx);
int free_unused_outer_blocks(invert_ctx *ctx);
int delete_old_trees(invert_ctx *ctx);

int _inner_extentref_iterator(jobj_t *j, void *arg);
int _inner_fs_root_iterator(jobj_t *j, void *arg);
int translate_file_extent(invert_ctx *ctx, const jobj_file_extent_t *fext);

// Unmounts and frees what a successful run leaves (the inner container,
// then the image device); the outer mounts are the caller's.
void invert_release_inner(invert_ctx *ctx);
