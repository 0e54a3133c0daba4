// Data streams, directory-size records and data removal.
#pragma once

#include <cstdint>

#include "nx/jobj/jobj.h"
#include "nx/zemt.h"

// Applies the deltas to the inode's directory-size record and the records
// chained from it; the result of the last merge, 92 for a chain that comes
// back to a record already visited.
int update_dir_size_state(zemt_t *fs, jobj_inode_t *ino, int64_t entries, int64_t bytes, uint64_t xid);
