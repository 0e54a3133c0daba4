// Data streams, directory-size records and data removal.
#pragma once

#include <cstdint>

#include "nx/jobj/jobj.h"
#include "nx/zemt.h"

// Applies the deltas to the inode's directory-size record and the records
// chained from it; the result of the last merge, 92 for a chain that comes
// back to a record already visited.
int update_dir_size_state(zemt_t *fs, jobj_inode_t *ino, int64_t entries, int64_t bytes, uint64_t xid);

// The inode's DSTREAM field (a copy), for regular files with a 40-byte field.
bool inode_get_dstream(const jobj_inode_t *ino, j_dstream_t *out);
// Moves an object's directory statistics from `from` (or none) to `to`.
int dir_stats_moved(zemt_t *fs, jobj_inode_t *ino, jobj_inode_t *from, jobj_inode_t *to, uint64_t xid);
