// The fixed header of a B-tree node as the checker reads it, loaded
// byte-wise from a node buffer of unchecked content.
#pragma once

#include <cstdint>

#include "nx/btree.h"
#include "tools/fsck_zemt/fsck_le.h"

struct fsck_node_hdr {
    uint16_t flags, level;
    uint32_t nkeys;
    uint16_t toc_off, toc_len, free_off, free_len, kfl_off, kfl_len, vfl_off, vfl_len;
    bool root() const { return flags & BTNODE_ROOT; }
    bool leaf() const { return flags & BTNODE_LEAF; }
    bool fixed() const { return flags & BTNODE_FIXED_KV_SIZE; }
};

inline fsck_node_hdr fsck_node_view(const void *n)
{
    return {le16(n, 32), le16(n, 34), le32(n, 36), le16(n, 40), le16(n, 42), le16(n, 44),
            le16(n, 46), le16(n, 48), le16(n, 50), le16(n, 52), le16(n, 54)};
}
