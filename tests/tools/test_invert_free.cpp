// zemt_invert's gap freeing against a per-block model: random old extents
// holding from none to several new extents, some touching either end; the
// blocks freed are exactly the old blocks no new extent holds.
#include "tools/zemt_invert/zemt_invert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "nx/core_errors.h"
#include "nx/jobj/fs_records.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/support/extent_census.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

namespace {

using namespace zemt_test;

// A run of blocks: start is an outer block number and len a count of blocks.
struct Ext {
    uint64_t start, len;
};

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result; callers see a
// failed creation as a null tree.
tree_t *make_extentref_tree(zemt_t *fs, uint64_t xid)
{
    tree_t *t = nullptr;
    EXPECT_EQ(tree_create(fs, fs->zm_sb->zemt_extentref_tree_type, 0, 0x52, OBJ_SUBTYPE_EXTENTREF_TREE,
                          nx_block_size(fs->zm_nx), 0, 0, fs_key_compare, xid, &t),
              0);
    return t;
}

// Files each run as a physical extent record whose hdr.oid is its first block. Owner and reference
// count are the same throughout, so the old and new trees differ only in the ranges they hold. A
// failed ASSERT leaves only this helper, not the test.
void insert_extents(zemt_t *fs, tree_t *t, const std::vector<Ext> &exts, uint64_t xid)
{
    for (const Ext &e : exts) {
        jobj_phys_ext_t p;
        std::memset(&p, 0, sizeof p);
        p.hdr.kind = JOBJ_PHYS_EXTENT;
        p.hdr.state = PEXT_KIND_NEW;
        p.hdr.size = sizeof p;
        p.hdr.oid = e.start;
        p.len = e.len;
        p.owning_obj_id = 77;
        p.refcnt = 1;
        ASSERT_EQ(apply_jobj_op(fs, t, &p.hdr, xid, JOBJ_OP_INSERT), 0) << e.start;
    }
}

// Base 0 lets the variable be given in decimal or as 0x hex. The trace prints the seed, so a
// failing run can be repeated.
uint64_t seed()
{
    const char *s = std::getenv("ZEMT_TEST_SEED");
    return s ? std::strtoull(s, nullptr, 0) : 20261227;
}

TEST(InvertFree, FreedBlocksAreTheOldOnesNoNewExtentHolds)
{
    VolumeFixture v{with_root_dirs()};
    ASSERT_EQ(v.setup_error, 0);
    std::mt19937_64 rng(seed());
    const int scale = std::getenv("ZEMT_TEST_SCALE") ? std::atoi(std::getenv("ZEMT_TEST_SCALE")) : 1;
    // A scale of zero, below zero or not a number still gives the 12 rounds.
    for (int round = 0; round < 12 * std::max(scale, 1); round++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed() << " round " << round);
        uint64_t xid = 0;
        ASSERT_EQ(tx_enter(v.nx, &xid), 0);
        uint64_t base = 0, got = 0;
        // Real allocated blocks are needed, since the call under test gives them back to the space
        // manager. The layout below treats them as one run, hence the check for all 400.
        ASSERT_EQ(spaceman_alloc(v.fs, 0, 400, xid, &base, &got), 0);
        ASSERT_EQ(got, 400u);

        // Old extents with gaps between them, each holding up to four new
        // ones; a new extent may start at the old one's first block or end
        // at its last.
        std::vector<Ext> old_exts, new_exts;
        // The expected answer block by block: every old block goes in, every block of a new extent
        // comes out, and what remains must be freed.
        std::set<uint64_t> model;
        uint64_t pos = base;
        while (pos + 2 < base + got) {
            uint64_t len = 1 + rng() % 40;
            // Cuts the last old extent at the end of the allocation, so no block outside it is
            // ever freed.
            if (pos + len > base + got)
                len = base + got - pos;
            old_exts.push_back({pos, len});
            for (uint64_t b = pos; b < pos + len; b++)
                model.insert(b);
            uint64_t cur = pos;
            int pieces = int(rng() % 5);
            for (int k = 0; k < pieces && cur < pos + len; k++) {
                // The first piece starts on the old extent's first block at least half the time;
                // otherwise 0 to 3 blocks are skipped, and 0 makes two new extents adjacent.
                uint64_t gap = (k == 0 && rng() % 2) ? 0 : rng() % 4;
                uint64_t s = cur + gap;
                if (s >= pos + len)
                    break;
                // Stays inside the old extent: for blocks 100-109 and s = 103 the length is 1 to
                // 7, ending at 109 at the latest.
                uint64_t l = 1 + rng() % (pos + len - s);
                if (k == pieces - 1 && rng() % 2)
                    l = pos + len - s;   // up to the old extent's end
                new_exts.push_back({s, l});
                for (uint64_t b = s; b < s + l; b++)
                    model.erase(b);
                cur = s + l;
            }
            pos += len + rng() % 3;   // old extents may be adjacent
        }
        // Taken after the 400 blocks were allocated, so they already count as used here.
        const uint64_t free_before = volume_free_count(v.nx);

        invert_ctx ctx;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.outer = v.fs;
        ctx.outer_nx = v.nx;
        ctx.outer_bsize = ctx.inner_bsize = nx_block_size(v.nx);
        ctx.xid = xid;
        // An arbitrary count that must come back unchanged in the report, as the freeing pass
        // prints it but does not work it out.
        ctx.kept_blocks = 123;
        ctx.old_extentref = make_extentref_tree(v.fs, xid);
        ctx.new_extentref = make_extentref_tree(v.fs, xid);
        ASSERT_TRUE(ctx.old_extentref && ctx.new_extentref);
        insert_extents(v.fs, ctx.old_extentref, old_exts, xid);
        insert_extents(v.fs, ctx.new_extentref, new_exts, xid);

        // The report goes to stderr. The capture ends before err is checked, so a failing ASSERT
        // cannot leave it running.
        testing::internal::CaptureStderr();
        int err = free_unused_outer_blocks(&ctx);
        std::string out = testing::internal::GetCapturedStderr();
        ASSERT_EQ(err, 0) << out;
        EXPECT_EQ(ctx.freed_blocks, model.size());
        EXPECT_NE(out.find("    Freed " + std::to_string(model.size()) + " data blocks and kept 123 data blocks\n"),
                  std::string::npos)
            << out;

        // The blocks still allocated are the new extents' and nothing
        // else of the range: give those back and the range is whole again.
        for (const Ext &e : new_exts)
            ASSERT_EQ(spaceman_free(v.fs, e.start, e.len, xid), 0);
        // The trees are deleted in the same transaction, then the references from their creation
        // are dropped.
        for (tree_t *t : {ctx.old_extentref, ctx.new_extentref}) {
            ASSERT_EQ(tree_delete(t, xid, nullptr), 0);
            obj_release(t);
        }
        ASSERT_EQ(tx_leave(v.nx, xid, TXF_COMMIT | TXF_WAIT), 0);
        // Freed blocks may still be queued after the commit, so they are settled before counting.
        // The new extents' blocks came back as well, so the count can rise by more than the
        // model's size.
        ASSERT_TRUE(settle_frees(v.nx));
        EXPECT_GE(volume_free_count(v.nx), free_before + model.size());
    }
}

// With no old extent there is nothing to walk, and the call must still succeed and print its
// report with a zero.
TEST(InvertFree, AnEmptyOldTreeFreesNothing)
{
    VolumeFixture v{with_root_dirs()};
    ASSERT_EQ(v.setup_error, 0);
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(v.nx, &xid), 0);
    invert_ctx ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.outer = v.fs;
    ctx.outer_bsize = ctx.inner_bsize = nx_block_size(v.nx);
    ctx.xid = xid;
    ctx.old_extentref = make_extentref_tree(v.fs, xid);
    ctx.new_extentref = make_extentref_tree(v.fs, xid);
    testing::internal::CaptureStderr();
    EXPECT_EQ(free_unused_outer_blocks(&ctx), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Freed 0 data blocks"), std::string::npos);
    EXPECT_EQ(ctx.freed_blocks, 0u);
    for (tree_t *t : {ctx.old_extentref, ctx.new_extentref})
        obj_release(t);
    ASSERT_EQ(tx_leave(v.nx, xid, TXF_COMMIT | TXF_WAIT), 0);
}

} // namespace
