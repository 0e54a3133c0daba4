// B-tree node and record parsing on hostile bytes.
//
// Input: byte 0 picks the node size (512 << (b % 7)); the rest is the node,
// zero-padded or cut to that size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "hfs/hfs_btree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t ns = 512u << (data[0] % 7);
    std::vector<uint8_t> node(ns, 0);
    std::memcpy(node.data(), data + 1, size - 1 < ns ? size - 1 : ns);
    if (hfs_node_check(node.data(), ns) != 0)
        return 0;
    const hfs_key_order *orders[] = {&hfs_extents_order, &hfs_catalog_order, &hfs_catalogx_order,
                                     &hfs_attributes_order};
    uint16_t n = be16(node.data(), offsetof(hfsp_node_desc, num_records));
    for (const hfs_key_order *o : orders) {
        std::vector<hfs_record> recs;
        for (uint32_t i = 0; i <= n; i++) {
            hfs_record r;
            int err = hfs_node_record(node.data(), ns, i, o->check, &r);
            if (err)
                continue;
            // Every record lies inside the node.
            if (r.key < node.data() || r.data + r.data_len > node.data() + ns || r.key + r.key_len != r.data)
                __builtin_trap();
            recs.push_back(r);
        }
        for (size_t i = 0; i + 1 < recs.size(); i++) {
            int ab = o->compare(recs[i].key, recs[i].key_len, recs[i + 1].key, recs[i + 1].key_len);
            int ba = o->compare(recs[i + 1].key, recs[i + 1].key_len, recs[i].key, recs[i].key_len);
            if (ab != -ba)
                __builtin_trap();
        }
    }
    return 0;
}
