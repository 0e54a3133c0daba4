// One seeded stream of changes, reads in every mode and iterations run
// through the tree dispatch on a B-tree and on a multi-level tree whose
// small checkpoint data area makes stores frequent and merges happen, each
// checked against a map. The two differ only where the multi-level tree
// records changes without looking (update of an absent key inserts it,
// removal of an absent key succeeds).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "nx/reaper_standin.h"
#include "nx/tree.h"
#include "tests/common/test_env.h"
#include "tests/support/mtree_hooks.h"

using namespace zemt_test;
using Bytes = std::vector<uint8_t>;

namespace {

// Replays one random sequence of operations on two trees at once and compares the outcomes with
// std::map. A Shape row fixes key and value sizes and storage; Runner builds both trees from it in
// one environment. step() draws an operation, applies it to the trees and their maps mb and mm,
// then samples the multi-level tree's header for level drops and unfinished merges. The draws
// share one generator, so adding or reordering a draw changes the rest of the run. The test body
// loops over step(), stops at the first failure, and ends with a full comparison and coverage
// floors.
struct Shape {
    const char *name;
    uint32_t key_size, val_size, flags;
    uint32_t level_storage; // tree flags 0x08, 0x10 or 0 (virtual)
};

// The callback gets its byte count from here, not from the length arguments it is passed.
struct XorCtx {
    uint32_t len;
};

// Changes the first len bytes of the stored value in place and leaves the rest alone, so the
// stored value must hold at least len bytes. step() repeats the same XOR on its maps.
int xor_cb(void *ctx, void *, const void *, uint32_t, void *stored_val, const void *val, uint32_t)
{
    auto *c = static_cast<XorCtx *>(ctx);
    auto *s = static_cast<uint8_t *>(stored_val);
    auto *v = static_cast<const uint8_t *>(val);
    for (uint32_t i = 0; i < c->len; i++)
        s[i] ^= v[i];
    return 0;
}

class Runner {
public:
    Runner(const Shape &s, uint64_t seed) : shape(s), rng(seed)
    {
        // The data area figure is 16 or 32 blocks, so an eighth of it, one of the store
        // thresholds, is just 2 or 4 blocks and is soon passed.
        mtree_set_budget(env, s.key_size ? 16 : 32, 4);
        // The storage choice goes into the object type for both trees; the multi-level tree also
        // gets it in its tree flags, for its levels.
        uint32_t bt_type = OBJ_TYPE_BTREE, mt_type = OBJ_TYPE_MTREE;
        if (s.level_storage == 0x08) {
            bt_type |= OBJ_EPHEMERAL;
            mt_type |= OBJ_EPHEMERAL;
        } else if (s.level_storage == 0x10) {
            bt_type |= OBJ_PHYSICAL;
            mt_type |= OBJ_PHYSICAL;
        }
        // A constructor cannot use the fatal ASSERT macros, so a failed create is recorded here
        // and the test body checks mt before the first step.
        EXPECT_EQ(tree_create(env.nx, bt_type, 0, s.flags, OBJ_SUBTYPE_TEST, 4096, s.key_size, s.val_size,
                              btree_test_bytes_cmp, env.open_xid, &bt),
                  0);
        EXPECT_EQ(tree_create(env.nx, mt_type, 0, s.flags | s.level_storage, OBJ_SUBTYPE_TEST, 4096, s.key_size,
                              s.val_size, btree_test_bytes_cmp, env.open_xid, &mt),
                  0);
        // Fewer keys are used when lengths vary, since those entries can be much larger: values
        // reach 200 bytes instead of 16.
        nkeys = s.key_size ? 3000 : 900;
    }
    // The trees are released and the reaper reset in the body because members are destroyed after
    // it, and both steps still need env.
    ~Runner()
    {
        if (bt)
            obj_release(bt);
        if (mt)
            obj_release(mt);
        reaper_standin_reset(env.nx);
    }

    // Pool keys use even indexes, leaving the odd ones for probes of absent keys. The length
    // depends on i alone, so an index gives the same key each time: i = 5 gives 8 + 35 % 41 = 43
    // bytes, i = 6 gives 8 + 42 % 41 = 9.
    Bytes key(uint64_t i)
    {
        size_t len = shape.key_size ? shape.key_size : 8 + (i * 7) % 41;
        return btree_test_key(i * 2, len);
    }
    // A probe between pool keys as often as on one.
    Bytes probe()
    {
        // The range runs two indexes past the pool, so reads beyond the last key also occur.
        uint64_t i = rng() % (nkeys + 2);
        Bytes k = key(i);
        if (rng() % 2) {
            // Fixed-size keys must keep their length, so the last byte is overwritten; variable
            // ones take an odd index and a fresh length of 8 to 37 bytes.
            if (shape.key_size)
                k[shape.key_size - 1] = uint8_t(rng() % 2 ? 0x00 : 0xff);
            else
                k = btree_test_key(i * 2 + 1, 8 + rng() % 30);
        }
        return k;
    }
    // Variable values are 1 to 200 bytes long, so an empty value does not occur.
    Bytes value()
    {
        size_t len = shape.val_size ? shape.val_size : 1 + rng() % 200;
        Bytes v(len);
        for (auto &b : v)
            b = uint8_t(rng());
        return v;
    }
    mtree_t *m() { return reinterpret_cast<mtree_t *>(mt); }

    // Expected answer of an inexact read of a map.
    static const std::pair<const Bytes, Bytes> *expect(const std::map<Bytes, Bytes> &mdl, const Bytes &k, int mode)
    {
        auto it = mdl.end();
        switch (mode) {
        case 0: { // lt
            it = mdl.lower_bound(k);
            if (it == mdl.begin())
                return nullptr;
            --it;
            break;
        }
        case 1: { // le
            it = mdl.upper_bound(k);
            if (it == mdl.begin())
                return nullptr;
            --it;
            break;
        }
        case 2: it = mdl.lower_bound(k); break;
        default: it = mdl.upper_bound(k); break;
        }
        return it == mdl.end() ? nullptr : &*it;
    }

    void check_read(tree_t *t, const std::map<Bytes, Bytes> &mdl, const Bytes &k, int mode, const char *who)
    {
        using fn = int (*)(tree_t *, uint64_t, void *, uint32_t *, uint32_t, void *, uint32_t *, uint64_t *);
        // The order must match the mode numbers in expect(); index 4 is the exact lookup, which is
        // checked with find() instead.
        static const fn fns[] = {tree_lookup_lt, tree_lookup_le, tree_lookup_ge, tree_lookup_gt, tree_lookup};
        // The key buffer is both input and output: it carries the probe in and the found key out,
        // so it has room for keys longer than the probe. The two lengths are updated likewise.
        Bytes kb(1024), vb(4096);
        std::copy(k.begin(), k.end(), kb.begin());
        uint32_t kl = uint32_t(k.size()), vl = shape.val_size ? shape.val_size : 4096;
        int err = fns[mode](t, 0, kb.data(), &kl, 1024, vb.data(), &vl, nullptr);
        const std::pair<const Bytes, Bytes> *want = nullptr;
        if (mode == 4) {
            auto it = mdl.find(k);
            want = it == mdl.end() ? nullptr : &*it;
        } else {
            want = expect(mdl, k, mode);
        }
        if (!want) {
            EXPECT_EQ(err, ZE_ENOENT) << who << " mode " << mode << " op " << op;
            return;
        }
        // This must be fatal, because the lengths and buffers below mean something only after a
        // successful read.
        ASSERT_EQ(err, 0) << who << " mode " << mode << " op " << op;
        EXPECT_EQ(Bytes(kb.begin(), kb.begin() + kl), want->first) << who << " mode " << mode << " op " << op;
        EXPECT_EQ(Bytes(vb.begin(), vb.begin() + vl), want->second) << who << " mode " << mode << " op " << op;
    }

    // Walks from a random start to the end of the map, so a skipped, repeated or extra entry shows
    // up at the position where it happens.
    void check_iteration(tree_t *t, const std::map<Bytes, Bytes> &mdl, uint32_t flags, const char *who)
    {
        Bytes start = probe();
        Bytes kb(1024), vb(4096);
        // The iterator writes each key it reaches into this buffer, so start stays separate for
        // the map searches.
        std::copy(start.begin(), start.end(), kb.begin());
        uint32_t vcap = shape.val_size ? shape.val_size : 4096;
        // Expected sequence.
        auto it = mdl.end();
        if (flags & BTREE_ITER_START_AFTER) {
            it = mdl.upper_bound(start);
        } else if (flags & BTREE_ITER_START_LE) {
            // When nothing is at or below start, the iteration begins at the first entry: with
            // keys 4 and 6, start 5 gives 4 and start 3 also gives 4.
            it = mdl.upper_bound(start);
            if (it != mdl.begin())
                --it;
        } else {
            it = mdl.lower_bound(start);
        }
        tree_iter_t ti;
        int err = tree_iter_init(&ti, t, 0, flags, kb.data(), uint32_t(start.size()), 1024, vb.data(), vcap);
        // With nothing to return, init itself reports ZE_ENOENT and the iterator must still answer
        // that it is done.
        if (it == mdl.end()) {
            EXPECT_EQ(err, ZE_ENOENT) << who;
            EXPECT_EQ(tree_iter_done(&ti), 1) << who;
            return;
        }
        ASSERT_EQ(err, 0) << who;
        for (; it != mdl.end(); ++it) {
            ASSERT_EQ(tree_iter_done(&ti), 0) << who << " op " << op;
            // The current lengths sit in a different member for each tree type, so the tree has to
            // be identified first.
            uint32_t kl = is_m(t) ? ti.ti_mtree.mi_key_len : ti.ti_btree.bi_key_len;
            uint32_t vl = is_m(t) ? ti.ti_mtree.mi_val_len : ti.ti_btree.bi_val_len;
            ASSERT_EQ(Bytes(kb.begin(), kb.begin() + kl), it->first) << who << " op " << op;
            ASSERT_EQ(Bytes(vb.begin(), vb.begin() + vl), it->second) << who << " op " << op;
            // Stepping off the last entry still returns 0; the end is seen through tree_iter_done.
            ASSERT_EQ(tree_iter_next(&ti), 0) << who;
        }
        EXPECT_EQ(tree_iter_done(&ti), 1) << who;
    }
    bool is_m(tree_t *t) const { return t == mt; }

    void step()
    {
        // Read afresh in each step, because a step may open the next transaction.
        uint64_t xid = env.open_xid;
        Bytes k = key(rng() % nkeys);
        int r = int(rng() % 100);
        if (r < 35) { // insert or replace
            Bytes v = value();
            ASSERT_EQ(tree_insert(bt, 0, k.data(), uint32_t(k.size()), v.data(), uint32_t(v.size()), xid), 0) << op;
            ASSERT_EQ(tree_insert(mt, 0, k.data(), uint32_t(k.size()), v.data(), uint32_t(v.size()), xid), 0) << op;
            mb[k] = v;
            mm[k] = v;
        } else if (r < 45) { // update
            Bytes v = value();
            int eb = tree_update(bt, 0, k.data(), uint32_t(k.size()), v.data(), uint32_t(v.size()), xid);
            // A B-tree updates in place: a longer value may not fit its leaf.
            if (!(eb == ZE_ENOSPC && mb.count(k) && v.size() > mb[k].size())) {
                // Apart from the tolerated lack of space, the result must follow from whether mb
                // holds the key.
                ASSERT_EQ(eb, mb.count(k) ? 0 : ZE_ENOENT) << op;
            }
            // mb changes on success alone while mm takes the value regardless, so the two maps can
            // drift apart from here on and each tree needs its own.
            if (!eb)
                mb[k] = v;
            ASSERT_EQ(tree_update(mt, 0, k.data(), uint32_t(k.size()), v.data(), uint32_t(v.size()), xid), 0) << op;
            mm[k] = v;
        } else if (r < 65) { // remove
            // The B-tree's result depends on the key being present, the multi-level tree's does
            // not; erasing an absent key from a map has no effect.
            ASSERT_EQ(tree_remove(bt, 0, k.data(), uint32_t(k.size()), xid), mb.count(k) ? 0 : ZE_ENOENT) << op;
            ASSERT_EQ(tree_remove(mt, 0, k.data(), uint32_t(k.size()), xid), 0) << op;
            mb.erase(k);
            mm.erase(k);
        } else if (r < 72) { // merge-insert
            Bytes v = value();
            // Short operands make it likely that a stored variable value is long enough to be
            // merged into.
            if (!shape.val_size)
                v.resize(1 + rng() % 8);
            XorCtx c{uint32_t(v.size())};
            for (auto *pr : {&mb, &mm}) {
                tree_t *t = pr == &mb ? bt : mt;
                auto it = pr->find(k);
                // A stored value shorter than the operand is refused: 3 bytes stored against 5
                // gives ZE_EINVAL, while 10 against 5 succeeds and changes the first 5.
                int want = it == pr->end() ? ZE_ENOENT : (it->second.size() < v.size() ? ZE_EINVAL : 0);
                int e = tree_insert_with_callback(t, 0, k.data(), uint32_t(k.size()), v.data(), uint32_t(v.size()),
                                                  xid, xor_cb, &c);
                ASSERT_EQ(e, want) << (t == mt ? "mtree" : "btree") << " op " << op;
                if (!e)
                    for (size_t i = 0; i < v.size(); i++)
                        it->second[i] ^= v[i];
            }
        } else if (r < 92) { // reads
            Bytes p = probe();
            int mode = int(rng() % 5);
            check_read(bt, mb, p, mode, "btree");
            check_read(mt, mm, p, mode, "mtree");
        } else if (r < 93) {
            uint32_t flags = uint32_t(rng() % 3) * 2; // 0, START_LE, START_AFTER
            check_iteration(bt, mb, flags, "btree");
            check_iteration(mt, mm, flags, "mtree");
        } else if (r < 95) {
            // A merge left unfinished between changes.
            ASSERT_EQ(mtree_merge(m(), int64_t(1 + rng() % 40), xid), 0) << op;
        } else if (r < 97) {
            mtree_next_transaction(env);
        }
        // Level counts are compared between steps, so a drop marks a finished merge. A store and
        // merge within one step still count when the result is lower, as in 3 to 1.
        uint32_t lc = m()->mt_phys->mt_level_count;
        if (lc < last_levels)
            merges++;
        last_levels = lc;
        max_levels = std::max(max_levels, lc);
        // A nonzero value after a step means a merge stopped partway and the following operations
        // run against that state.
        if (m()->mt_phys->mt_merging)
            saw_partial = true;
    }

    Shape shape;
    std::mt19937_64 rng;
    // Declared before env, so it is constructed first and destroyed last, spanning the life of the
    // environment.
    AllocGuard guard;
    ObjCacheEnv env;
    tree_t *bt = nullptr, *mt = nullptr;
    std::map<Bytes, Bytes> mb, mm;
    uint64_t nkeys = 0;
    int op = 0;
    // last_levels starts at 1 because a new multi-level tree already counts its base as one level.
    uint32_t max_levels = 0, last_levels = 1;
    unsigned merges = 0;
    bool saw_partial = false;
};

} // namespace

class MtreeModel : public ::testing::TestWithParam<Shape> {};

TEST_P(MtreeModel, AgreesWithBtreeAndMap)
{
    const Shape &s = GetParam();
    // Mixing in the name gives the shapes different streams from the same base seed.
    Runner run(s, zemt_test::seed() ^ std::hash<std::string>{}(s.name));
    ASSERT_NE(run.mt, nullptr);
    const int ops = 2000 * int(zemt_test::scale());
    for (run.op = 0; run.op < ops; run.op++) {
        run.step();
        // After a mismatch the tree and its map may no longer correspond, so further steps would
        // report only consequences.
        if (testing::Test::HasFatalFailure() || testing::Test::HasFailure())
            return;
    }
    // Every key of the model reads back exactly, and nothing else is there.
    int err = 0;
    auto dumped = mtree_dump(run.m(), 1024, 4096, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(dumped, run.mm);
    EXPECT_EQ(tree_check(run.bt, false, 0), 0);
    EXPECT_EQ(tree_check(run.mt, false, 0), 0);
    // The stream did reach the paths it is meant to cover.
    EXPECT_GE(run.max_levels, 3u);
    EXPECT_GE(run.merges, 2u);
    EXPECT_TRUE(run.saw_partial);
}

// Two key layouts are crossed with three storage kinds. Row names become test names, so they must
// be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, MtreeModel,
                         ::testing::Values(Shape{"fixed_ephemeral", 16, 16, 0x04, 0x08},
                                           Shape{"fixed_virtual", 16, 16, 0x04, 0},
                                           Shape{"fixed_physical", 16, 16, 0x04, 0x10},
                                           Shape{"var_ephemeral", 0, 0, 0, 0x08},
                                           Shape{"var_virtual", 0, 0, 0, 0},
                                           Shape{"var_physical", 0, 0, 0, 0x10}),
                         [](const auto &info) { return std::string(info.param.name); });
