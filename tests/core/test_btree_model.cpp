// Whole B-trees over the real object cache against a std::map model:
// inserts, replacements, ghosts, updates, removals, every lookup mode and
// iteration, for each tree shape and storage kind. Every 1,000 operations
// the cache is flushed, clean objects are dropped so nodes are read back,
// and the tree is walked and checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "nx/btree.h"
#include "nx/btree_internal.h"
#include "tests/common/test_env.h"
#include "tests/support/btree_hooks.h"
#include "tests/support/fake_objcache_env.h"

using namespace zemt_test;

namespace {

int bytes_cmp(void *, const void *a, uint32_t al, const void *b, uint32_t bl, int *res)
{
    // Compares the common prefix first and lets length decide a tie, so "ab" sorts before "abc".
    // The result goes through res as -1, 0 or 1; the return value is the error code, here 0.
    int c = std::memcmp(a, b, std::min(al, bl));
    *res = c ? (c < 0 ? -1 : 1) : (al < bl ? -1 : (al > bl ? 1 : 0));
    return 0;
}

// Describes the layout of a tree and the data to generate for it. A ksize of 0 means keys of kmin
// to kmax bytes, and a vsize of 0 means values of 0 to vmax bytes; with a fixed size the matching
// limits aren't used.
struct Shape {
    const char *name;
    uint32_t flags;
    uint32_t ksize, vsize;
    uint32_t kmin, kmax; // variable key lengths
    uint32_t vmax;       // variable value lengths up to this
    bool sequential_keys;
};

// Rows are addressed by index, both from the test parameters and from fuzz_shape at the end, so a
// new row or a changed order must be carried over to that table.
const Shape kShapes[] = {
    {"fixed16x16", 0, 16, 16, 0, 0, 0, false},
    {"fixed16x8-ghosts-seq", BTREE_ALLOW_GHOSTS | BTREE_SEQUENTIAL_INSERT, 16, 8, 0, 0, 0, true},
    {"u64", BTREE_UINT64_KEYS, 8, 0, 0, 0, 64, false},
    {"varkeys", 0, 0, 0, 8, 976, 200, false},
    {"unaligned", BTREE_KV_NONALIGNED, 0, 0, 1, 60, 90, false},
};

// Storage flags that are combined with a shape's own flags when the tree is created.
struct Kind {
    const char *name;
    uint32_t flags;
};
const Kind kKinds[] = {{"ephemeral", BTREE_EPHEMERAL}, {"virtual", 0}, {"physical", BTREE_PHYSICAL}};

using Bytes = std::vector<uint8_t>;

// The model must sort exactly as the tree does, or every ordered lookup would disagree. Integer
// keys compare as numbers: on a little-endian machine 256 is stored as 00 01 and 1 as 01 00, so
// byte order would put 256 first.
struct KeyLess {
    bool u64;
    bool operator()(const Bytes &a, const Bytes &b) const
    {
        if (u64) {
            uint64_t x, y;
            std::memcpy(&x, a.data(), 8);
            std::memcpy(&y, b.data(), 8);
            return x < y;
        }
        int r;
        bytes_cmp(nullptr, a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()), &r);
        return r < 0;
    }
};

// Marks a key without a value in the model. The same two bytes are expected from the tree walk,
// since checkpoint compares its entries with the model directly.
const Bytes kGhost = {0xfe, 0xff};

// Long runs copy-on-write many nodes; the fake allocator never reuses blocks.
ObjCacheEnvOptions big_device()
{
    ObjCacheEnvOptions o;
    o.block_count = uint64_t(1) << 26;
    return o;
}

// Keeps a tree and its model in step: each operation is applied to both and the results are
// compared. The shape and kind are held by reference, so they must outlive the harness, as the
// constant tables do.
struct Harness {
    const Shape &s;
    const Kind &k;
    AllocGuard guard;
    ObjCacheEnv env{big_device()};
    btree_node_t *root = nullptr;
    std::map<Bytes, Bytes, KeyLess> model;
    std::mt19937_64 rng;
    uint64_t seq = 0;
    // Shared by lookups across the whole run and never reset, so splits, removals and dropped
    // nodes make it stale. Lookups must still give the right answer with it.
    uint64_t hint = 0;
    uint64_t key_space = 50000;

    Harness(const Shape &sh, const Kind &kd, uint64_t seed)
        : s(sh), k(kd), model(KeyLess{(sh.flags & BTREE_UINT64_KEYS) != 0}), rng(seed)
    {
        EXPECT_EQ(env.setup_error, 0);
        EXPECT_EQ(btree_create(env.nx, s.flags | k.flags, OBJ_SUBTYPE_TEST, 4096, s.ksize, s.vsize, bytes_cmp,
                               env.open_xid, &root),
                  0);
    }
    ~Harness()
    {
        if (root)
            btree_node_put(root, 0);
    }
    // Read from env on each call, because checkpoint moves the transaction on.
    uint64_t xid() const { return env.open_xid; }

    Bytes key()
    {
        uint32_t len = s.ksize ? s.ksize : s.kmin + uint32_t(rng() % (s.kmax - s.kmin + 1));
        // With lengths up to 976, seven draws in eight are cut to 8 to 31 bytes. Otherwise long
        // keys would fill nodes with a few entries each.
        if (s.kmax > 100 && rng() % 8)
            len = s.kmin + uint32_t(rng() % 24); // mostly short keys, some long ones
        Bytes b(len, 0);
        // For sequential shapes three draws in four take the next number in turn and the rest are
        // random, so appends are mixed with inserts elsewhere.
        uint64_t v = s.sequential_keys && rng() % 4 ? ++seq : rng() % key_space;
        if (s.flags & BTREE_UINT64_KEYS) {
            std::memcpy(b.data(), &v, 8);
        } else {
            // The number is written with its high byte first, so byte order follows numeric order:
            // 258 ends in 01 02. Keys shorter than 8 bytes lose the low bytes, and with numbers
            // below 65,536 those of up to 6 bytes are all zero, so short lengths often repeat a
            // key.
            for (uint32_t i = 0; i < len && i < 8; i++)
                b[i] = uint8_t(v >> (8 * (7 - i)));
            // The tail depends on position alone, so number and length fully determine a key and
            // the same draw hits the same entry again.
            for (uint32_t i = 8; i < len; i++)
                b[i] = uint8_t(i);
        }
        return b;
    }
    Bytes val()
    {
        if ((s.flags & BTREE_ALLOW_GHOSTS) && rng() % 6 == 0)
            return kGhost;
        uint32_t len = s.vsize ? s.vsize : uint32_t(rng() % (s.vmax + 1));
        Bytes b(len);
        for (auto &x : b)
            x = uint8_t(rng());
        return b;
    }
    // A ghost is passed to the tree as a null pointer with length 0xfffe. An empty value is a null
    // pointer too, so the length is what tells them apart.
    static uint32_t vlen_of(const Bytes &v) { return v == kGhost ? 0xfffe : uint32_t(v.size()); }
    static const void *vptr(const Bytes &v) { return v == kGhost || v.empty() ? nullptr : v.data(); }

    // A key present in the model, or a random one.
    Bytes pick(bool present)
    {
        if (present && !model.empty()) {
            // Takes the first stored key at or after a random one and wraps to the start when
            // there is none. If the model is empty, a random key is returned even when a present
            // one was asked for, so callers must cope with a missing key.
            auto it = model.lower_bound(key());
            if (it == model.end())
                it = model.begin();
            return it->first;
        }
        return key();
    }

    void checkpoint()
    {
        SCOPED_TRACE("checkpoint");
        btree_walk_result w = btree_walk(root, true);
        ASSERT_EQ(w.error, "");
        // The sizes are compared first, so the loop below can't run the model's iterator past its
        // end.
        ASSERT_EQ(w.entries.size(), model.size());
        auto it = model.begin();
        for (auto &e : w.entries) {
            ASSERT_EQ(e.first, it->first);
            ASSERT_EQ(e.second, it->second);
            ++it;
        }
        ASSERT_EQ(btree_check(root, false, 0), 0);
        // The order matters: the flush writes changed nodes out and leaves them clean, the new
        // transaction number separates later changes from what was written, and only then are
        // clean nodes dropped. The next operations must read them from the device again. Ephemeral
        // trees skip all three steps.
        if (!(k.flags & BTREE_EPHEMERAL)) {
            ASSERT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
            env.open_xid++;
            btree_drop_clean(env.oc);
        }
    }

    void lookup_all_modes(const Bytes &q)
    {
        for (int m = 0; m <= 4; m++) {
            // The key buffer also receives the key found, which may be longer than the one
            // searched for, hence at least 1000 bytes against a longest key of 976.
            Bytes kb(std::max<size_t>(q.size(), 1000));
            std::memcpy(kb.data(), q.data(), q.size());
            uint32_t klen = uint32_t(q.size());
            Bytes vb(4096);
            uint32_t vlen = s.vsize ? s.vsize : 4096;
            uint64_t *h = rng() % 2 ? &hint : nullptr;
            int err = btree_lookup(root, 0, kb.data(), &klen, uint32_t(kb.size()), vb.data(), &vlen,
                                   btree_lookup_mode_t(m), h);
            // The modes are equal, at most, below, at least and above. With keys 10, 20, 30 and a
            // search for 20 they give 20, 20, 10, 20 and 30. The model has no search downwards, so
            // modes 1 and 2 step back from a bound, and find nothing if that bound is the first
            // entry.
            auto want = model.end();
            switch (m) {
            case 0: want = model.find(q); break;
            case 1: {
                auto it = model.upper_bound(q);
                want = it == model.begin() ? model.end() : std::prev(it);
                break;
            }
            case 2: {
                auto it = model.lower_bound(q);
                want = it == model.begin() ? model.end() : std::prev(it);
                break;
            }
            case 3: want = model.lower_bound(q); break;
            case 4: want = model.upper_bound(q); break;
            }
            if (want == model.end()) {
                ASSERT_EQ(err, 2) << "mode " << m;
                continue;
            }
            ASSERT_EQ(err, 0) << "mode " << m;
            ASSERT_EQ(Bytes(kb.begin(), kb.begin() + klen), want->first) << "mode " << m;
            // A ghost reports just its special length, so there are no value bytes to compare.
            if (want->second == kGhost) {
                ASSERT_EQ(vlen, 0xfffeu);
            } else {
                ASSERT_EQ(vlen, want->second.size());
                ASSERT_EQ(Bytes(vb.begin(), vb.begin() + vlen), want->second);
            }
        }
    }

    void iterate_from(const Bytes &start, uint32_t flags, bool with_hint)
    {
        Bytes kb(1000), vb(4096);
        std::memcpy(kb.data(), start.data(), start.size());
        // The iterator returns each key in kb, the buffer that held the start key, so start itself
        // is kept for the model's searches.
        btree_iter_t it;
        uint64_t h = 0;
        int err = btree_iter_init(&it, root, 0, flags, kb.data(), uint32_t(start.size()), 1000, vb.data(),
                                  s.vsize ? s.vsize : 4096, with_hint ? &h : nullptr);
        auto m = model.end();
        if (flags & BTREE_ITER_START_AFTER) {
            m = model.upper_bound(start);
        } else if (flags & BTREE_ITER_START_LE) {
            auto u = model.upper_bound(start);
            // Starts at the largest key not above start. When every key is greater, iteration
            // begins at the first one instead of failing.
            m = u == model.begin() ? model.lower_bound(start) : std::prev(u);
        } else {
            m = model.lower_bound(start);
        }
        if (m == model.end()) {
            ASSERT_EQ(err, 2);
            ASSERT_EQ(btree_iter_done(&it), 1);
            return;
        }
        ASSERT_EQ(err, 0);
        // At most 50 entries are followed, which keeps one operation cheap and still crosses leaf
        // borders in most shapes' small leaves.
        for (int steps = 0; steps < 50 && m != model.end(); steps++, ++m) {
            ASSERT_EQ(btree_iter_done(&it), 0);
            ASSERT_EQ(Bytes(kb.begin(), kb.begin() + it.bi_key_len), m->first);
            ASSERT_EQ(btree_iter_next(&it), 0);
        }
        if (m == model.end()) {
            ASSERT_EQ(btree_iter_done(&it), 1);
            // Stepping off the last entry succeeds and marks the iterator done; only a further
            // step gives 2.
            ASSERT_EQ(btree_iter_next(&it), 2);
        }
    }

    void step(bool with_removals)
    {
        // Out of 20 draws, 0 to 8 insert, 9 and 10 update, 11 merges through a callback, 12 to 15
        // remove, 16 to 18 look up and 19 iterates. Without removals, 12 to 15 become lookups.
        // Inserts outnumber removals, so the tree keeps growing.
        unsigned op = unsigned(rng() % 20);
        if (op < 9) {
            Bytes kk = pick(op < 2), v = val();
            int err = bt_insert(root, 0, kk.data(), uint32_t(kk.size()), vptr(v), vlen_of(v), xid());
            ASSERT_EQ(err, 0);
            model[kk] = v;
        } else if (op < 11) {
            Bytes kk = pick(op == 9), v = val();
            int err = btree_update(root, 0, kk.data(), uint32_t(kk.size()), vptr(v), vlen_of(v), xid());
            if (!model.count(kk)) {
                ASSERT_EQ(err, 2);
            } else if (err == 28) {
                // no room in its leaf: unchanged
            } else {
                ASSERT_EQ(err, 0);
                model[kk] = v;
            }
        } else if (op < 12) {
            Bytes kk = pick(true);
            auto it = model.find(kk);
            // The given value is as long as the stored one, so the merge fits in place. Ghosts and
            // missing keys have no length to copy and get 4 bytes.
            Bytes v(s.vsize ? s.vsize : (it != model.end() && it->second != kGhost ? it->second.size() : 4), 0x77);
            int err = btree_update_with_callback(
                root, 0, kk.data(), uint32_t(kk.size()), v.data(), uint32_t(v.size()), xid(),
                [](void *, void *, const void *, uint32_t, void *sv, const void *gv, uint32_t) {
                    std::memset(sv, 0x77, 1);
                    (void)gv;
                    return 0;
                },
                nullptr);
            if (it == model.end()) {
                ASSERT_EQ(err, 2);
            } else if (it->second == kGhost || it->second.empty() || it->second.size() < v.size()) {
                // A ghost or an empty value has no bytes to merge into and is refused, even when
                // the given value is empty as well.
                ASSERT_EQ(err, 22);
            } else {
                ASSERT_EQ(err, 0);
                it->second[0] = 0x77;
            }
        } else if (op < 16 && with_removals) {
            Bytes kk = pick(op < 15);
            int err = bt_remove(root, 0, kk.data(), uint32_t(kk.size()), xid());
            // The erase in the expected value also updates the model; it returns 1 for a key that
            // was there, which decides between 0 and 2.
            ASSERT_EQ(err, model.erase(kk) ? 0 : 2);
        } else if (op < 19) {
            lookup_all_modes(pick(op % 2));
        } else {
            // The flag argument comes out as 0, 2 or 4, so the start modes are tried one at a time
            // and never combined.
            iterate_from(pick(rng() % 2), uint32_t(rng() % 3) * 2, rng() % 2);
        }
    }
};

void run_model(const Shape &s, const Kind &k, bool with_removals, unsigned ops_per_case)
{
    SCOPED_TRACE(testing::Message() << s.name << " " << k.name);
    // Mixing the case's name into the seed gives each case its own sequence, and the same seed
    // repeats it.
    Harness h(s, k, seed() ^ std::hash<std::string>{}(std::string(s.name) + k.name));
    ASSERT_NE(h.root, nullptr);
    // The key range grows with the run so that random keys stay mostly new: 4000 operations keep
    // 50,000, while 100,000 operations get 200,000.
    h.key_space = std::max<uint64_t>(50000, 2ull * ops_per_case);
    size_t peak = 0;
    for (unsigned i = 0; i < ops_per_case; i++) {
        ASSERT_NO_FATAL_FAILURE(h.step(with_removals)) << "op " << i;
        peak = std::max(peak, h.model.size());
        if ((i + 1) % 1000 == 0) {
            ASSERT_NO_FATAL_FAILURE(h.checkpoint());
        }
    }
    // When the count is a multiple of 1000 this follows directly on another checkpoint, so for
    // stored trees the walk starts from dropped nodes and reads back what was just flushed.
    ASSERT_NO_FATAL_FAILURE(h.checkpoint());
    // Large scales are run to reach a given tree size; say what was reached.
    std::printf("%s %s: %u operations, peak %zu live keys, %u levels\n", s.name, k.name, ops_per_case, peak,
                unsigned(h.root->bn_phys->btn_level) + 1);
    if (with_removals) {
        // Removing everything leaves one empty root leaf.
        std::vector<Bytes> keys;
        // The keys are copied out first, because the model is erased from while they are being
        // removed. The shuffle makes leaves run empty in no particular order.
        for (auto &e : h.model)
            keys.push_back(e.first);
        std::shuffle(keys.begin(), keys.end(), h.rng);
        for (size_t i = 0; i < keys.size(); i++) {
            ASSERT_EQ(bt_remove(h.root, 0, keys[i].data(), uint32_t(keys[i].size()), h.xid()), 0);
            h.model.erase(keys[i]);
            if ((i + 1) % 1000 == 0) {
                ASSERT_NO_FATAL_FAILURE(h.checkpoint());
            }
        }
        ASSERT_NO_FATAL_FAILURE(h.checkpoint());
        EXPECT_EQ(h.root->bn_phys->btn_level, 0);
        EXPECT_TRUE(h.root->bn_phys->btn_flags & BTNODE_LEAF);
        EXPECT_EQ(h.root->bn_info->bt_node_count, 1u);
        EXPECT_EQ(h.root->bn_info->bt_key_count, 0u);
    }
}

// One case per shape and storage kind, so that large scales can run them
// side by side (--gtest_filter).
using Case = std::tuple<int, int>;

// Test names may hold only letters, digits and underscores, so the dashes in shape names are
// replaced: "fixed16x8-ghosts-seq" with "virtual" becomes fixed16x8_ghosts_seq_virtual.
std::string case_name(const testing::TestParamInfo<Case> &info)
{
    std::string n = std::string(kShapes[std::get<0>(info.param)].name) + "_" + kKinds[std::get<1>(info.param)].name;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
}

// The parameter is a pair of indexes, the first into kShapes and the second into kKinds.
class BtreeModel : public testing::TestWithParam<Case> {
protected:
    const Shape &shape() const { return kShapes[std::get<0>(GetParam())]; }
    const Kind &kind() const { return kKinds[std::get<1>(GetParam())]; }
};

} // namespace

TEST_P(BtreeModel, InsertUpdateLookupIterate) { run_model(shape(), kind(), false, 4000 * scale()); }

TEST_P(BtreeModel, WithRemovals) { run_model(shape(), kind(), true, 4000 * scale()); }

// Both ranges are taken from the table sizes, so a new row is run without a change here. Five
// shapes and three kinds give 15 cases for each of the two tests.
INSTANTIATE_TEST_SUITE_P(Cases, BtreeModel,
                         testing::Combine(testing::Range(0, int(sizeof kShapes / sizeof kShapes[0])),
                                          testing::Range(0, int(sizeof kKinds / sizeof kKinds[0]))),
                         case_name);

// Writes node images of model trees as seeds of the node fuzz target when
// ZEMT_BTREE_SEED_DIR names a directory (run with
// --gtest_also_run_disabled_tests).
TEST(BtreeModelSeeds, DISABLED_WriteFuzzSeeds)
{
    const char *dir = std::getenv("ZEMT_BTREE_SEED_DIR");
    ASSERT_NE(dir, nullptr);
    const int fuzz_shape[] = {1, 2, 3, 0, 4}; // kShapes order -> the fuzz target's shapes
    for (size_t si = 0; si < sizeof kShapes / sizeof kShapes[0]; si++) {
        Harness h(kShapes[si], kKinds[0], 99 + si);
        for (int i = 0; i < 3000; i++)
            ASSERT_NO_FATAL_FAILURE(h.step(i % 3 == 0));
        btree_walk_result w = btree_walk(h.root);
        ASSERT_EQ(w.error, "");
        int written = 0;
        // Steps through the walk in quarters to sample nodes from all over the tree, with a cap
        // because the division rounds down: 10 nodes give a step of 2 and the images 0, 2, 4 and
        // 6.
        for (size_t j = 0; j < w.oids.size() && written < 4; j += std::max<size_t>(1, w.oids.size() / 4)) {
            btree_node_t *n = nullptr;
            // The harness already holds the root and releases it in its destructor, so it is used
            // directly and skipped by the put below. Other nodes are fetched at any level, since
            // the walk gives just their identifiers.
            if (w.oids[j] == obj_oid(&h.root->bn_obj))
                n = h.root;
            else
                ASSERT_EQ(btree_node_get(h.root, w.oids[j], 0, 0, BTREE_ANY_LEVEL, 0, &n), 0);
            std::vector<uint8_t> img(1 + 4096);
            // The first byte tells the target how to read the image: the shape number in the low
            // bits and 0x80 for a root. The 4096 bytes of the node follow.
            img[0] = uint8_t(fuzz_shape[si] | (n == h.root ? 0x80 : 0));
            std::memcpy(img.data() + 1, n->bn_phys, 4096);
            std::string path = std::string(dir) + "/" + kShapes[si].name + "-" + std::to_string(written++);
            FILE *f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(img.data(), 1, img.size(), f);
            std::fclose(f);
            if (n != h.root)
                btree_node_put(n, 0);
        }
    }
}
