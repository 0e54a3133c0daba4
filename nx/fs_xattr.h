// Extended attributes of a volume's objects: one Xattr record per name in the
// fs root tree, the value inside the record (embedded) or in a data stream of
// its own whose descriptor the record carries (stream-backed). A symbolic
// link keeps its target as the file-system-owned attribute XATTR_SYMLINK_NAME.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nx/jobj/jobj.h"
#include "nx/obj/obj.h"
#include "nx/zemt.h"

// Value flags.
constexpr uint16_t XATTR_FLAG_STREAM = 0x1;
constexpr uint16_t XATTR_FLAG_EMBEDDED = 0x2;
constexpr uint16_t XATTR_FLAG_FS_OWNED = 0x4; // removed only with force

// Longest value kept inside its record.
constexpr size_t XATTR_EMBED_MAX = 3804;

constexpr const char *XATTR_SYMLINK_NAME = "com.tazel.fs.symlink";
constexpr const char *XATTR_RESOURCE_FORK_NAME = "com.tazel.ResourceFork";

// The value of a stream-backed attribute: its stream's identifier and the
// stream itself.
#pragma pack(push, 1)
typedef struct xattr_dstream {
    uint64_t xattr_obj_id;
    j_dstream_t dstream;
} xattr_dstream_t;
#pragma pack(pop)
static_assert(sizeof(xattr_dstream_t) == 48 && offsetof(xattr_dstream_t, dstream) == 8);

// The value bytes of a record (after its name).
inline uint8_t *xattr_data(jobj_xattr_t *x) { return x->bytes + x->name_len; }

// The attribute `name` of owner as of read point read_xid; *out is the
// caller's (jobj_release). 12 without memory, 2 when absent, 22 for an empty
// or unstorable name.
int lookup_xattr(zemt_t *fs, const uint64_t *hint, uint64_t owner, uint64_t read_xid, const char *name,
                 jobj_xattr_t **out);
// lookup_xattr at the volume's own read point.
int fs_lookup_xattr(zemt_t *fs, uint64_t owner, const uint64_t *hint, const char *name, jobj_xattr_t **out);

// *embeddable := 1 when a value of len bytes under a name of name_size bytes
// (NUL included) goes inside its record in this tree; the tree's entry-size
// errors other than "too large" are returned.
int xattr_can_embed(obj_t *tree, uint32_t name_size, size_t len, int *embeddable);

// Stores (or replaces) an attribute in the caller's transaction xid. A
// replaced stream-backed value's stream and crypto id go once the new record
// is in; a failed store leaves no extents behind.
int fs_set_xattr(zemt_t *fs, uint64_t owner, const char *name, const void *data, size_t len, uint64_t xid);

// The descriptor of a stream-backed attribute; 2 for any other record.
int xattr_get_dstream(const jobj_xattr_t *x, xattr_dstream_t *out);

// Removes one attribute and its data. Without force a file-system-owned one
// gives 22. xid 0: transactions of its own.
int fs_remove_xattr(zemt_t *fs, uint64_t owner, const uint64_t *hint, const char *name, int force, uint64_t xid);

// Copies the link target of source to target; 22 when source has none.
int copy_symlink_target(zemt_t *fs, jobj_inode_t *source, jobj_inode_t *target, uint64_t xid);

// Per-record step of the removal of all attributes of an inode: removes the
// record's attribute (with force), keeps the result and stops (-1) on an error.
typedef struct xattr_remover_ctx {
    zemt_t *fs;
    jobj_inode_t *inode;
    uint64_t xid;
    int error;
} xattr_remover_ctx_t;
int xattr_remover_cb(jobj_t *j, void *ctx);
