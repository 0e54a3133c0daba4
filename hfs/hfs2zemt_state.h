// Per-slice working tables of the record conversion: the hard-link table,
// deferred symbolic links, children inserted per folder, the extents of
// copied attribute streams, owners found missing, and the slice's HFS Plus
// allocation bitmap with the blocks already owned.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hfs/hfs2zemt_records.h"

struct hfs_slice_tables {
    std::vector<hfs_hardlink_entry> hardlinks;
    std::vector<hfs_symlink_entry> symlinks;
    std::unordered_map<uint32_t, uint32_t> children;
    std::vector<uint32_t> folders;
    std::vector<hfs_extent> large_ea;
    std::set<std::pair<uint64_t, uint32_t>> checked_owner;   // (stream id, high word) seen
    std::set<std::pair<uint64_t, uint32_t>> orphan;          // ... whose inode was missing
    std::vector<uint8_t> bitmap;                             // HFS allocation bits, MSB first
    std::vector<uint8_t> claimed;                            // blocks owned by something converted
    std::unordered_set<uint32_t> symlink_ids;                // links whose blocks phase 12 frees
    bool bitmap_loaded = false;
};

hfs_slice_tables &hfs_slice_state(hfs_vol *vol);
