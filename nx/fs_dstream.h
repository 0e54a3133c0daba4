// Data streams, directory-size records and data removal.
#pragma once

#include <cstdint>

#include "nx/jobj/dstream.h"
#include "nx/jobj/jobj.h"
#include "nx/zemt.h"

// Applies the deltas to the inode's directory-size record and the records
// chained from it; the result of the last merge, 92 for a chain that comes
// back to a record already visited.
int update_dir_size_state(zemt_t *fs, jobj_inode_t *ino, int64_t entries, int64_t bytes, uint64_t xid);

// Moves an object's directory statistics from `from` (or none) to `to`.
int dir_stats_moved(zemt_t *fs, jobj_inode_t *ino, jobj_inode_t *from, jobj_inode_t *to, uint64_t xid);

int iteratively_remove_extents_of_file(zemt_t *fs, jobj_inode_t *ino);
int decrement_dstream_id_for_deletion(zemt_t *fs, jobj_inode_t *ino, uint64_t xid);
int remove_all_xattrs(zemt_t *fs, jobj_inode_t *ino, uint64_t xid);
// All data below a directory (or of a file), then the object's own records.
// 92 for a directory that holds one of its ancestors.
int recursively_remove_extents_of_dir(zemt_t *fs, jobj_inode_t *ino);
