// File data for tests of clones, attributes and directory statistics, made
// the way writes make it: blocks allocated and owned, FileExtent records with
// their crypto references, the stream's sizes; and readers of the records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nx/fs_inode.h"
#include "nx/jobj/jobj.h"
#include "nx/zemt.h"

namespace zemt_test {

// A regular file with a stream below parent (the root when null).
jobj_inode_t *make_file_with_stream(zemt_t *fs, jobj_inode_t *parent, const std::string &name,
                                    uint32_t protection_class = 3);

// `blocks` new blocks at logical offset off of the inode's stream (one
// extent); hole: no blocks, sparse bytes instead. 0 or the first error.
int add_file_data(zemt_t *fs, jobj_inode_t *ino, uint64_t off, uint64_t blocks, bool hole = false);

// An extent of `blocks` new blocks in stream `stream` at off, owned by owner,
// crypto id crypto (its count raised when not 0); *phys the first block.
int add_stream_extent(zemt_t *fs, uint64_t xid, uint64_t stream, uint64_t crypto, uint64_t owner, uint64_t off,
                      uint64_t blocks, uint64_t *phys);

struct ExtentRow {
    uint64_t off, len, phys, crypto;
    bool operator==(const ExtentRow &) const = default;
};
std::vector<ExtentRow> stream_extents(zemt_t *fs, uint64_t stream);

// The DstreamID count of a stream (0 when it has no record).
uint32_t dstream_count(zemt_t *fs, uint64_t stream);
// The CryptoState count of an id (0 when it has no record).
uint32_t crypto_count(zemt_t *fs, uint64_t id);
// The extent-reference count of a block (0 when no record covers it).
int32_t block_count(zemt_t *fs, uint64_t block);
bool record_exists(zemt_t *fs, uint8_t kind, uint64_t id);
// Records of one kind of an object (names, extents, ...).
size_t records_of(zemt_t *fs, uint64_t id, uint8_t kind);

// The container's free blocks once every freed block is back.
uint64_t settled_free(nx_t *nx);

} // namespace zemt_test
