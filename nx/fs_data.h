// File data: block I/O through a crypto state, the byte-stream write and
// read of a data stream, the allocation of blocks for writes past the
// allocated end, and the preparation of one extent for a write (a hole
// turned into blocks, shared blocks copied before they are overwritten).
//
// A stream is passed by the address of a pointer to its descriptor: when the
// descriptor is the inode's DSTREAM field, a change of the inode's fields may
// move it, and the pointer is fetched again after each such change.
#pragma once

#include <cstdint>

#include "nx/jobj/jobj.h"
#include "nx/zemt.h"

// fs_read_blocks flags: through dev_read (set) or dev_read_data (clear).
constexpr uint32_t FS_READ_META = 0x1;

// Inode's tail-hole boundary when it has none.
constexpr uint64_t FS_TAIL_HOLE_NONE = ~0ull;

// alloc_space_for_write flags: every allocation round must get all it asks.
constexpr uint32_t FS_ALLOC_ALL_OR_NOTHING = 0x1;

// fs_lookup_extent_for_write flags.
constexpr uint32_t FS_LOOKUP_ONLY = 0x1;
// A transaction this lookup opens is entered with an all-ones identifier:
// it joins whatever transaction is open (no making room, no finish), so a
// caller that holds one is never waited on.
constexpr uint32_t FS_LOOKUP_PRESET_XID = 0x4;
// The writer's flags word; it names the preset identifier.
constexpr uint32_t FS_LOOKUP_WRITER = 0x2;

// Fill flags of a hole fill.
enum : uint32_t {
    FS_FILL_HEAD = 0x1,    // the write starts inside a block
    FS_FILL_TAIL = 0x2,    // it ends inside a block
    FS_FILL_BLOCKS = 0x4,  // blocks were allocated
};

// ---- Block I/O ------------------------------------------------------------------------
// 1 for a non-zero crypto id without a state; device errors as they come.
int fs_read_blocks(zemt_t *fs, uint64_t block, uint64_t count, void *buf, uint64_t crypto_id, uint32_t flags);
int fs_read_data_blocks(zemt_t *fs, uint64_t block, uint64_t count, void *buf, uint64_t crypto_id);
int fs_write_blocks(zemt_t *fs, uint64_t block, uint64_t count, const void *buf, uint64_t crypto_id);

// ---- Streams ------------------------------------------------------------------------------
// Writes size bytes at pos; *written is the count written, also on failure.
// xid: the caller's transaction (0 = none), used for the allocation so that
// a caller inside a transaction is not waited on. A write that stops early
// leaves the size at max(size on entry, pos + written) and gives back the
// blocks it allocated past the written bytes.
int fs_write_stream(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint64_t pos, const void *data,
                    uint64_t size, uint64_t *written, uint64_t xid);
// The locked write of a regular file: 30 read-only, 22 not a regular file.
// *size: bytes to write on entry, bytes written on return.
int fs_write_file(zemt_t *fs, jobj_inode_t *inode, uint64_t pos, const void *data, uint64_t *size);
// Reads up to len bytes at pos of a stream of stream_size bytes; *read is
// the count read, also on failure.
int fs_read_stream(zemt_t *fs, uint64_t stream_id, uint64_t stream_size, uint64_t pos, void *buf, uint32_t len,
                   uint32_t *read);

// ---- Allocation ------------------------------------------------------------------------------
// Blocks and FileExtent records for [pos, pos + len); *new_size the stream's
// new size. len 0 extends the stream with a hole. hint: a placement hint (0
// none). xid 0: a transaction is entered and left here. 22 for a negative
// length, 28 short of space, 5 for an allocator that grants more than asked.
int alloc_space_for_write_with_hint(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint32_t flags,
                                    uint64_t pos, int64_t len, uint64_t *new_size, uint64_t hint, uint64_t xid);
int alloc_space_for_write(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint32_t flags, uint64_t pos,
                          int64_t len, uint64_t *new_size, uint64_t xid);
// Zeroes the bytes after the stream's size in the block holding its last
// byte (nothing when that byte lies in a hole or the size is block aligned).
int zero_tail_of_last_block(zemt_t *fs, jobj_inode_t *inode, const j_dstream_t *dstream, uint64_t xid);

// ---- Extents made writable ----------------------------------------------------------------
// The extent covering pos, made writable for a leading part of
// [pos, pos + len): *fext trimmed to what may be written in place. 2 when pos
// is at or past the allocated end. fill_flags (may be null): a hole fill's.
// On failure *fext is zeroed.
int fs_lookup_extent_for_write(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint64_t pos, uint64_t len,
                               uint32_t flags, uint64_t lookup_hint, jobj_file_extent_t *fext,
                               uint32_t *fill_flags);
// Turns the start of the hole *hole at pos into blocks; *hole becomes the
// new extent. *sparse_delta: the change of the inode's hole bytes.
int fs_fill_hole_for_write(zemt_t *fs, jobj_inode_t *inode, j_dstream_t *dstream, uint64_t pos, uint64_t len,
                           jobj_file_extent_t *hole, uint32_t *fill_flags, int64_t *sparse_delta, uint64_t xid);
// Copy-on-write of the blocks of *fext under [pos, pos + len): an
// exclusively held leading run is left in place (*fext trimmed to it), a
// shared leading run is copied to new blocks (*fext becomes the new extent).
// xid 0 and a shared run: *needs_tx is set and nothing changes.
int fs_make_phys_range_writable(zemt_t *fs, uint64_t owner, const j_dstream_t *dstream, uint64_t pos, uint64_t len,
                                jobj_file_extent_t *fext, uint64_t xid, bool *needs_tx);
// Logs every FileExtent of a stream, one line each.
void dump_extents_of_file(zemt_t *fs, uint64_t stream_id);
