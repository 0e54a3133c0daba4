// Hostile B-tree node images: the first byte picks a tree shape and whether
// the node is read as a root, the rest is the 4096-byte node. Every reader
// runs on it, the check runs without recursion, and insert, update, remove
// and compaction run on a copy.
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

#include "nx/btree.h"
#include "nx/core_util.h"

namespace {

int bytes_cmp(void *, const void *a, uint32_t al, const void *b, uint32_t bl, int *res)
{
    int c = std::memcmp(a, b, al < bl ? al : bl);
    *res = c ? (c < 0 ? -1 : 1) : (al < bl ? -1 : (al > bl ? 1 : 0));
    return 0;
}

struct Shape {
    uint32_t flags, ksize, vsize;
};
const Shape kShapes[] = {
    {0, 0, 0},
    {0, 16, 16},
    {BTREE_ALLOW_GHOSTS | BTREE_SEQUENTIAL_INSERT, 16, 8},
    {BTREE_UINT64_KEYS, 8, 0},
    {BTREE_KV_NONALIGNED, 0, 0},
};
constexpr uint32_t kSize = 4096;

void silent(void *, int, const char *) {}

void exercise_readers(btree_node_t *n)
{
    uint32_t nk = n->bn_phys->btn_nkeys;
    for (uint32_t i = 0; i < nk && i < 1024; i++) {
        const void *k, *v;
        uint32_t kl, vl;
        uint64_t oid;
        if (btree_node_get_key(n, int(i), &k, &kl) == 0 && kl) {
            volatile uint8_t sink = static_cast<const uint8_t *>(k)[kl - 1];
            (void)sink;
        }
        if (btree_node_get_val(n, int(i), &v, &vl) == 0 && v && vl && vl != 0xfffe) {
            volatile uint8_t sink = static_cast<const uint8_t *>(v)[vl - 1];
            (void)sink;
        }
        btree_node_child_id(n, int(i), &oid);
    }
    // A root node brings its own key size from its footer, so the probe key
    // must be as long as the largest size a footer can claim.
    static uint8_t key[kSize];
    for (uint32_t i = 0; i < kSize; i++)
        key[i] = uint8_t(i + 1);
    uint32_t klen = n->bn_fixed.bt_key_size ? n->bn_fixed.bt_key_size : 8;
    if (klen > kSize)
        klen = kSize;
    int idx;
    bool found;
    btree_node_search(n, key, klen, &idx, &found);
    btree_node_search_index(n, key, 8, &idx, &found);
    btree_node_free_space(n);
    btree_node_underfull(n);
    btree_node_longest_key(n);
    btree_stats_t st{};
    btree_node_check(n, nullptr, 0, n, 1, nullptr, 0, &st, true);
}

void exercise_writers(btree_node_t *n, const uint8_t *data, size_t size)
{
    static uint8_t val[kSize];
    uint8_t key[1024];
    std::memset(key, 0x41, sizeof key);
    const btree_info_fixed_t &f = n->bn_fixed;
    uint32_t kl = f.bt_key_size ? f.bt_key_size : 1 + (size > 1 ? data[1] % 64 : 3);
    uint32_t vl = f.bt_val_size ? f.bt_val_size : (size > 2 ? data[2] : 5);
    if (kl > sizeof key)
        return;
    if (size > 3)
        std::memcpy(key, data + 3, std::min<size_t>(kl, size - 3));
    bool existed;
    int where;
    btree_node_insert(n, key, kl, val, vl, 0, &where, &existed);
    if (n->bn_phys->btn_nkeys) {
        btree_node_val_update(n, 0, val, vl, 0);
        btree_node_key_update(n, 0, key, kl, 0);
        btree_node_remove_entry(n, int(n->bn_phys->btn_nkeys) - 1, false, 0);
    }
    btree_node_compact(n, 1, 0);
    exercise_readers(n);
}

} // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    core_set_log_sink(silent, nullptr);
    const Shape &s = kShapes[(data[0] & 0x7f) % 5];
    bool root = data[0] & 0x80;
    std::vector<uint8_t> img(kSize, 0);
    std::memcpy(img.data(), data + 1, std::min<size_t>(size - 1, kSize));
    btree_load_params_t lp{{s.flags, kSize, s.ksize, s.vsize}, bytes_cmp, BTREE_ANY_LEVEL};
    btree_node_t n;
    if (btree_node_attach_buffer(&n, img.data(), kSize, root ? BTREE_OBJ_TYPE_ROOT : BTREE_OBJ_TYPE_NODE, &lp) == 0) {
        exercise_readers(&n);
        exercise_writers(&n, data, size);
    }
    core_set_log_sink(nullptr, nullptr);
    return 0;
}
