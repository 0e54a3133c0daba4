// Clones: a new object sharing the data of an existing one. A cloned file
// shares its source's data stream (the stream's DstreamID count rises, no
// block is copied) until one of the sharers is written or truncated, which
// gives it a private list of extents over the same blocks. A cloned
// directory is built below the private directory under a temporary name and
// moved into place when the whole tree is there. Extended attributes are
// cloned with their streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nx/fs_drec.h"
#include "nx/jobj/jobj.h"
#include "nx/zemt.h"

// Internal flags of a cloned inode.
constexpr uint64_t INODE_WAS_CLONED = 0x10;         // the stream may be shared
constexpr uint64_t INODE_CLONED_HAS_STREAM = 0x400; // set with 0x10 when there is a stream

// Mode bits a clone never takes (set-user-id, set-group-id); BSD flag 0x40
// likewise.
constexpr uint16_t CLONE_MODE_DROPPED = 0x0C00;
constexpr uint32_t CLONE_BSD_DROPPED = 0x40;

// Longest clone name with its NUL is one below this.
constexpr size_t CLONE_NAME_LIMIT = 766;

// Called before each child of a cloned directory; non-zero ends the clone
// with that error.
typedef int (*clone_child_check_t)(void *arg, zemt_t *fs, jobj_inode_t *child);

typedef struct fs_clone_opts {
    uint8_t keep_source_attrs; // owner, group, mode, BSD flags and change time of the source
    uint32_t owner;
    uint32_t group;
    uint16_t mode;
    uint32_t bsd_flags;
    clone_child_check_t child_check;
    void *child_check_arg;
} fs_clone_opts_t;

// Clones source as `name` in dir. name_len counts the NUL (0: up to the
// NUL). The new inode (the caller releases it), or null with *error set: 17
// for a taken name, 22 for a bad name or the root as source, 63 for a name
// too long, 92 for a source tree that holds one of its ancestors.
jobj_inode_t *fs_obj_clone(zemt_t *fs, jobj_inode_t *dir, const uint8_t *name, size_t name_len,
                           jobj_inode_t *source, const fs_clone_opts_t *opts, int *error, uint64_t xid);

// One object: its entry in dir, its inode, its attributes. A directory's
// (source, clone) pair goes on work. The clone or null with *error.
jobj_inode_t *clone_item(zemt_t *fs, jobj_inode_t *source, const uint8_t *name, size_t len,
                         const fs_clone_opts_t *opts, jobj_inode_t *dir, int *error, id_list_t *work, uint64_t xid);

// The walk context of clone_children_cb: the clone directory receiving the
// children of the source directory being walked.
typedef struct clone_children_ctx {
    jobj_inode_t *clone_dir;
    const fs_clone_opts_t *opts;
    id_list_t *work;
} clone_children_ctx_t;
int clone_children_cb(zemt_t *fs, jobj_drec_t *entry, void *ctx);

// The inode part of clone_item: a new inode record for the source in
// memory, not yet stored.
int clone_inode(zemt_t *fs, jobj_inode_t *source, uint64_t ino, jobj_inode_t *dir, const fs_clone_opts_t *opts,
                const uint8_t *name, size_t len, jobj_inode_t **out);

// Gives the inode a private extent list when its stream is shared. 28 when
// the copy could not be completed (nothing changed), 92 for a stream whose
// records are unsound (nothing changed).
int clone_extents_if_needed(zemt_t *fs, jobj_inode_t *ino, uint64_t xid);

// DstreamID counts; *old: the count before. A failed decrement reports 999.
int increment_dstream_id_refcnt(zemt_t *fs, uint64_t stream_id, uint32_t *old, uint64_t xid);
int decrement_dstream_id_refcnt(zemt_t *fs, uint64_t stream_id, uint64_t xid, uint32_t *old);

// Copies of a stream's extents, in order.
typedef struct fext_collection {
    jobj_file_extent_t **items;
    size_t count;
    size_t capacity;
    uint64_t stream_id;
    int error; // 12, or 92 for a logical address met twice
} fext_collection_t;
int fext_collector(jobj_t *j, void *ctx);
void fext_collection_free(fext_collection_t *c);

// Copies every extent of src to dst with a reference on each block and
// crypto id; on failure everything copied is undone and the first error
// returned.
int clone_stream_extents(zemt_t *fs, uint64_t src, uint64_t dst, uint64_t xid);
typedef struct clone_extent_ctx {
    zemt_t *fs;
    uint64_t dst_stream;
    uint64_t xid;
    int error;
} clone_extent_ctx_t;
int clone_extent_cb(jobj_t *j, void *ctx);

// The attributes of source (but the file system's own) copied to target.
int clone_xattrs(zemt_t *fs, jobj_inode_t *source, jobj_inode_t *target, uint64_t xid);
typedef struct xattr_cloner_ctx {
    zemt_t *fs;
    uint64_t source;
    uint64_t target;
    uint64_t xid;
} xattr_cloner_ctx_t;
int xattr_cloner(jobj_t *j, void *ctx);
// One attribute record copied to target, its stream (if any) cloned.
// with_owned: also a file-system-owned one.
int clone_xattr_record(zemt_t *fs, const jobj_xattr_t *x, uint64_t target, uint64_t xid, bool with_owned);

// Removes the stream's extents from offset on.
int fs_truncate_extents(zemt_t *fs, jobj_inode_t *ino, uint64_t stream_id, uint64_t offset, j_dstream_t *ds,
                        uint64_t *blocks_removed, uint64_t xid);
// Unshares, then removes all data of a file.
int fs_truncate_to_zero(zemt_t *fs, jobj_inode_t *ino);

// Whether a stream's first extent has a crypto state of the given class:
// result 1 yes, -1 its state cannot be read, 0 otherwise.
typedef struct extent_class_ctx {
    zemt_t *fs;
    uint32_t prot_class;
    int result;
} extent_class_ctx_t;
int extent_crypto_class_cb(jobj_t *j, void *ctx);
