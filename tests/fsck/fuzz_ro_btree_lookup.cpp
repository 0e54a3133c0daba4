// Tree search on mutated images: a fixed kit image (a three-level B-tree, a
// tree with variable entries, a multi-level tree with a change tree and an
// object map over it) receives the input's byte patches, then a lookup in
// the input's mode must end with a result and stay inside its buffers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/fsck/lib/fsck_kit.h"
#include "tests/fsck/lib/mem_device.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_obj.h"
#include "tools/fsck_zemt/fsck_tree.h"

namespace {

// Each input patches its own copy of an image built once, then runs one lookup on it through an
// in-memory device. Bytes 0 to 15 are the key, byte 16 the mode, byte 17 the tree, and the rest
// four-byte patches. The superblock passed in was copied before patching, so a lookup starts from
// intact roots and meets damage only in the blocks it reads. Results are ignored: a run passes by
// ending cleanly.
constexpr uint32_t kBs = 4096;
constexpr uint64_t kBlocks = 96;

struct Base {
    std::vector<uint8_t> bytes;
    nx_superblock_t sb{};
    uint64_t btree = 0, vtree = 0, mtree = 0;
};

// Orders by common prefix, then by length, so "a" comes before "ab". The order goes out through
// res; the return value is the error code, here 0.
int str_compare(fsck_search_ctx *, const void *a, uint32_t al, const void *b, uint32_t bl, int *res)
{
    int c = std::memcmp(a, b, al < bl ? al : bl);
    *res = c ? c : (al < bl ? -1 : al > bl ? 1 : 0);
    return 0;
}

const Base &base()
{
    static Base b = [] {
        // Findings print through the checker's log; keep it out of /var/log.
        setenv("FSCK_ZEMT_LOG", "/dev/null", 1);
        Base r;
        fsck_kit::Image img(kBs, kBlocks);
        fsck_kit::TreeShape sh;
        sh.per_node = 3;
        std::vector<fsck_kit::Entry> e;
        // Ids are the even numbers 2 to 40, so odd ids miss between entries. Twenty entries at
        // three per node need 7 leaves, 3 index nodes and a root.
        for (uint64_t i = 1; i <= 20; i++)
            e.push_back({fsck_kit::omap_key(i * 2, i % 3 + 1), fsck_kit::omap_val(0, kBs, 50 + i), false});
        r.btree = img.build_btree(e, sh);
        std::vector<fsck_kit::Entry> v;
        const char *names[] = {"a", "bb", "ccc", "dddd", "eeeee", "ffffff", "g"};
        // Entries are handed over in key order, and strcmp sorts these names just as str_compare
        // does.
        std::sort(std::begin(names), std::end(names), [](const char *x, const char *y) { return std::strcmp(x, y) < 0; });
        for (const char *n : names)
            v.push_back({std::vector<uint8_t>(n, n + std::strlen(n)), std::vector<uint8_t>(n, n + std::strlen(n)), false});
        fsck_kit::TreeShape vs;
        vs.fixed = false;
        vs.subtype = 14;
        vs.per_node = 2;
        r.vtree = img.build_btree(v, vs);
        uint64_t lvl = img.build_btree(e, sh);
        fsck_kit::TreeShape cs;
        cs.storage = fsck_kit::Storage::Ephemeral;
        cs.per_node = 2;
        // The changes both overlap and extend the level tree: it holds (12, 1), but has id 4 only
        // with 3 as second number, and no id 9.
        uint64_t ch = img.build_btree({{fsck_kit::omap_key(4, 2), {}, true},
                                       {fsck_kit::omap_key(9, 1), fsck_kit::omap_val(0, kBs, 9), false},
                                       {fsck_kit::omap_key(12, 1), {}, true}},
                                      cs);
        r.mtree = img.build_mtree(11, 16, 16, 0x10, {lvl}, ch);
        img.sb().nx_omap_oid = img.build_omap_mtree(r.mtree);
        img.finish();
        r.bytes = img.bytes();
        // Copied after finish, so it includes the object map set above.
        std::memcpy(&r.sb, img.block(0), sizeof r.sb);
        return r;
    }();
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 18)
        return 0;
    const Base &b = base();
    std::vector<uint8_t> img = b.bytes;
    for (size_t at = 18; at + 4 <= size; at += 4) {
        uint64_t blk = data[at] % kBlocks;
        uint32_t off = le16(data, at + 1) % kBs;
        img[blk * kBs + off] = data[at + 3];
    }
    fsck_kit::MemDevice dev(&img, kBs);
    dev_handle_t *h = dev.handle();

    // Maps the byte to -2 through 2; 7 gives 0.
    int mode = static_cast<int>(data[16] % 5) - 2;
    uint8_t key[64], val[64];
    std::memcpy(key, data, 16);
    uint32_t klen = 16, vlen = 16;
    tree_info ti;
    switch (data[17] % 4) {
    case 0:
        tree_info_init(&ti, TREE_NODE_PHYSICAL, TREE_TYPE_BTREE, 11, kBs, 16, 16, b.btree, omap_key_compare);
        fsck_tree_lookup(h, &b.sb, nullptr, &ti, 0, mode, key, &klen, 16, val, &vlen);
        break;
    case 1:
        tree_info_init(&ti, TREE_NODE_PHYSICAL, TREE_TYPE_MTREE, 11, kBs, 16, 16, b.mtree, omap_key_compare);
        fsck_tree_lookup(h, &b.sb, nullptr, &ti, 0, mode, key, &klen, 16, val, &vlen);
        break;
    case 2:
        // Lengths run from 0 to 8, so the value room can be shorter than a six-byte name.
        klen = data[0] % 9;
        vlen = data[1] % 9;
        tree_info_init(&ti, TREE_NODE_PHYSICAL, TREE_TYPE_BTREE, 14, kBs, 0, 0, b.vtree, str_compare);
        fsck_tree_lookup(h, &b.sb, nullptr, &ti, 0, mode, key, &klen, 8, val, &vlen);
        break;
    default: {
        uint64_t paddr;
        uint32_t sz;
        // The same 16 key bytes serve here as two little-endian 64-bit numbers.
        _omap_get_obj_addr_and_size(h, &b.sb, nullptr, le64(data), le64(data, 8), &paddr, &sz);
        break;
    }
    }
    return 0;
}
