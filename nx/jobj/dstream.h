// Data streams of regular files (the DSTREAM field, the DstreamID record
// counting the inodes that share a stream, the stream's FileExtent records),
// directory-size records, and the removal of a file's data in batches of
// short transactions.
#pragma once

#include <cstdint>

#include "nx/jobj/jobj.h"

// Internal flag of an inode: the stream's crypto id gets no new key.
constexpr uint64_t DSTREAM_INO_NO_NEW_KEY = 0x8;

constexpr uint8_t DSTREAM_XF_FLAGS = 0x20;
constexpr uint8_t SPARSE_BYTES_XF_FLAGS = 0x28;
// Protection classes whose state a new stream keeps referenced (after the mask).
constexpr uint32_t DSTREAM_HOLD_CLASS_MASK = 0x1b;
constexpr uint32_t DSTREAM_HOLD_CLASS = 2;
// Bytes of a FileExtent record in a batch's worst case.
constexpr uint32_t DSTREAM_REMOVE_RECORD_BYTES = 56;

// The container's device block size.
uint32_t fs_block_size(zemt_t *fs);

// The DSTREAM field of a regular file (a pointer into its field blob, valid
// until the blob next changes), or null. A field of another size is absent.
j_dstream_t *inode_get_dstream(jobj_inode_t *inode);

// Gives a regular file a stream (crypto id, field, DstreamID record with
// count 1) and returns its field; null with *error set on failure (22 for
// anything but a regular file).
j_dstream_t *fs_create_dstream(zemt_t *fs, jobj_inode_t *inode, uint64_t xid, int *error);

// Gives back the crypto state fs_create_dstream kept referenced for the
// inode (state INODE_STATE_CRYPTO_HELD) and clears the state; nothing
// otherwise. For whoever releases the in-memory inode.
void fs_dstream_release_crypto_hold(zemt_t *fs, jobj_inode_t *inode);

// Changes the inode's SPARSE_BYTES field and sparse flag in memory. 0, or 2
// for bytes removed from an inode without the field, or the field error.
int update_sparse_bytes(int64_t delta, jobj_inode_t *inode);

// One removal of a stream's extents.
typedef struct dstream_remove_ctx {
    zemt_t *fs;
    jobj_inode_t *inode; // or null: no field, flags or statistics to keep
    uint64_t stream_id;
    uint64_t start;          // first byte removed; 0: everything
    uint64_t blocks_removed; // over the whole removal
    uint64_t xid;            // the caller's transaction, or 0
    uint64_t end_kept;       // end of the last extent kept, not yet stored
    uint64_t batch_removed;  // records removed in the current batch
    uint32_t batch_size;
    int64_t sparse_delta;
    int error; // the first error
} dstream_remove_ctx_t;

// Removes the stream's extents from ctx->start on, in batches; the first error.
int remove_extents_of_file(dstream_remove_ctx_t *ctx);

// Re-labelling of a directory's children when a directory-size origin
// appears above them or goes: the walk context of fs_adjust_dir_stat_keys_cb.
struct id_list;
typedef struct dir_stat_keys_ctx {
    uint64_t key;         // the record the children now report to; 0: none
    struct id_list *dirs; // subdirectories whose children are to follow
} dir_stat_keys_ctx_t;

// One child (a directory record of the walk): a child that is not an origin
// reports to ctx->key (or stops reporting) and, a directory, is listed for
// its own children; an origin's record chains to ctx->key. Always 0, so the
// walk goes on past a child it could not change.
int fs_adjust_dir_stat_keys_cb(zemt_t *fs, jobj_drec_t *entry, void *ctx);
