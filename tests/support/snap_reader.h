// Reading a volume as it was at a snapshot: path lookup, file contents and
// the reference census over every state. Mounting a snapshot is the vnode
// layer's; until then tests and nxtool read at the snapshot's read point
// here (read_xid 0: the live volume).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nx/zemt.h"

namespace zemt_test {

struct snap_info {
    uint64_t xid;
    uint32_t tree_type;
    uint64_t tree_oid;
    std::string name;
};

// Every snapshot in transaction order; empty when there are none (or the
// walk failed, with *err when given).
std::vector<snap_info> list_snapshots(zemt_t *fs, int *err = nullptr);

// The inode of a path ("a/b", from the root directory) at the read point.
int snap_lookup_path(zemt_t *fs, uint64_t read_xid, const std::string &path, uint64_t *ino);
// A regular file's bytes at the read point (holes read as zeros).
int snap_read_file(zemt_t *fs, uint64_t read_xid, uint64_t ino, std::vector<uint8_t> *out);

// Census over every state: for snapshot i, the counts of the trees of the
// snapshots up to i, block by block, equal the FileExtent records naming the
// block at i's read point; for the live volume, over all trees. Every named
// block is allocated. Empty when it holds, else the first disagreement.
// deleting: a snapshot whose deletion is under way, whose own state is not
// compared (its blocks go while its records stay); its tree still counts.
std::string snapshot_census(zemt_t *fs, uint64_t deleting = 0);

} // namespace zemt_test
