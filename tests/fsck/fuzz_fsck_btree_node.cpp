// Node layout check on hostile nodes: random bytes, or a valid leaf with the
// input's byte patches, under walk states the input picks. The check and
// entry access must stay inside the node whatever it claims.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "tests/fsck/lib/fsck_kit.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_le.h"

namespace {

// Gives fsck_btree_node one node per input and, if the node passes, reads all bytes of the keys
// and values that btree_entry_get returns. The base nodes are built once and copied for each
// input, so patches do not carry over. Walk flags and sizes come partly from the input and may
// disagree with the node. A pointer or length outside the node shows up when its bytes are read.
struct Bases {
    std::vector<uint8_t> fixed, variable, index;
};

const Bases &bases()
{
    // A function-local static runs the lambda on the first call only, so later inputs skip the
    // image building.
    static Bases b = [] {
        setenv("FSCK_ZEMT_LOG", "/dev/null", 1);
        Bases r;
        fsck_kit::Image img(4096, 128);
        std::vector<fsck_kit::Entry> e, v;
        for (uint64_t i = 0; i < 6; i++) {
            e.push_back({fsck_kit::omap_key(10 + i, 1), fsck_kit::omap_val(0, 4096, 50 + i), i == 2});
            // Keys grow from 5 to 10 bytes and values from 0 to 5, so the first entry has an empty
            // value.
            v.push_back({std::vector<uint8_t>(5 + i, static_cast<uint8_t>('a' + i)), std::vector<uint8_t>(i, 7), false});
        }
        fsck_kit::TreeShape sh;
        sh.bt_flags = 0x04;
        uint64_t r1 = img.build_btree(e, sh);
        r.fixed.assign(img.block(r1), img.block(r1) + 4096);
        fsck_kit::TreeShape vs;
        vs.fixed = false;
        vs.key_size = vs.val_size = 0;
        uint64_t r2 = img.build_btree(v, vs);
        r.variable.assign(img.block(r2), img.block(r2) + 4096);
        // Free key space moved onto the key free list as 24 entries of 16
        // bytes: more ranges than the check's occupied list starts with.
        uint8_t *p = r.variable.data();
        // The key area starts at 56 + toc and its free part at offset at; 24 entries of 16 bytes
        // take 384 bytes from it.
        const uint16_t toc = le16(p, 42), at = le16(p, 44), n = 24, span = 16 * n;
        put_le16(p, 44, at + span);
        put_le16(p, 46, le16(p, 46) - span);
        put_le16(p, 48, at);
        put_le16(p, 50, span);
        for (uint16_t i = 0; i < n; i++) {
            // Each free entry stores the offset of the next and then its own length; 0xFFFF ends
            // the chain.
            put_le16(p, 56 + toc + at + 16 * i, i + 1 < n ? static_cast<uint16_t>(at + 16 * (i + 1)) : 0xFFFF);
            put_le16(p, 56 + toc + at + 16 * i + 2, 16);
        }
        // Two entries per node spread the six over several leaves, so the root copied below is an
        // index node.
        sh.per_node = 2;
        uint64_t r3 = img.build_btree(e, sh);
        r.index.assign(img.block(r3), img.block(r3) + 4096);
        return r;
    }();
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    const Bases &b = bases();
    btree_walk_state st;
    const uint8_t pick = data[0] % 4;
    st.flags = data[1] & 0x5F;
    std::vector<uint8_t> node;
    if (pick == 3) {
        // Raw bytes, node size from the input.
        st.node_size = (data[2] & 1) ? 4096 : 512;
        // Gives 0, 8, 16 or 24: a byte of 7 leaves remainder 3 and so 24.
        st.key_size = (data[3] % 4) * 8;
        st.val_size = (data[4] % 4) * 8;
        node.assign(st.node_size, 0);
        std::memcpy(node.data(), data + 8, std::min<size_t>(size - 8, node.size()));
    } else {
        node = pick == 0 ? b.fixed : pick == 1 ? b.variable : b.index;
        st.node_size = 4096;
        st.key_size = pick == 1 ? 0 : 16;
        st.val_size = pick == 1 ? 0 : 16;
        if (data[2] & 1)
            st.flags |= 0x04;
        for (size_t at = 8; at + 3 <= size; at += 3)
            node[le16(data, at) % node.size()] = data[at + 2];
    }
    if (fsck_btree_node(node.data(), &st, 1) == 0) {
        uint32_t n = le32(node.data(), 36);
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t *k, *v;
            uint32_t kl, vl;
            if (btree_entry_get(node.data(), &st, i, &k, &kl, &v, &vl) == 0) {
                uint8_t sum = 0;
                for (uint32_t j = 0; j < kl; j++)
                    sum ^= k[j];
                // RO_VALUE_NONE is a marker and not a length, so it must not bound the loop.
                if (v && vl != RO_VALUE_NONE)
                    for (uint32_t j = 0; j < vl; j++)
                        sum ^= v[j];
                // The volatile store keeps the compiler from dropping the reads above.
                volatile uint8_t sink = sum;
                (void)sink;
            }
        }
    }
    return 0;
}
