// File writes that meet a failing device: the written count is honest, the
// file holds exactly the old bytes with those written over them, its size
// never shrinks, and blocks the write allocated but did not fill are gone
// again (no stale bytes in view, every remaining block named and counted).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/fs_data.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/phys_extent.h"
#include "nx/fs_drec.h"
#include "nx/fs_dstream.h"
#include "nx/nx_check.h"
#include "nx/tx.h"
#include "tests/support/extent_census.h"
#include "tests/support/file_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

constexpr uint64_t B = 4096;

struct Piece {
    uint64_t pos, len;
};

struct Scenario {
    const char *name;
    std::vector<Piece> prep; // written and committed before the faulty write
    bool share_first_extent; // a second reference on the first extent's blocks
    Piece write;
};

const Scenario kScenarios[] = {
    {"overwrite and append, unaligned", {{0, 3 * B}}, false, {2000, 5 * B + 100}},
    {"from an inner hole past the end", {{0, B}, {5 * B, 1}}, false, {2 * B + 100, 6 * B}},
    {"into a three-block hole", {{0, B}, {4 * B, 10}}, false, {B + 10, 2 * B}},
    {"over shared blocks", {{0, 3 * B}}, true, {100, 2 * B}},
    {"past the end of an empty file", {}, false, {10000, 3 * B}},
};

void write_ok(zemt_t *fs, jobj_inode_t *ino, const Piece &p, uint32_t seed, std::vector<uint8_t> *model)
{
    std::vector<uint8_t> bytes = pattern(p.len, seed);
    uint64_t n = bytes.size();
    ASSERT_EQ(fs_write_file(fs, ino, p.pos, bytes.data(), &n), 0);
    model_write(model, p.pos, bytes);
}

void share(zemt_t *fs, uint64_t first, uint64_t count)
{
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid), 0);
    ASSERT_EQ(reference_phys_range(fs, xid, first, count), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid), 0);
}

// One run: prepare, fail the k-th device write of the write under test (0:
// none). True when the fault was reached.
bool run_one(const Scenario &sc, uint64_t k)
{
    SCOPED_TRACE(std::string(sc.name) + ", device write " + std::to_string(k));
    VolumeFixture v(with_root_dirs());
    EXPECT_EQ(v.setup_error, 0);
    int err = 0;
    jobj_inode_t *ino = create_object(v.fs, nullptr, "f", 0100644, &err);
    EXPECT_NE(ino, nullptr);
    if (!ino)
        return false;
    std::vector<uint8_t> model;
    uint32_t seed = 7;
    for (const Piece &p : sc.prep)
        write_ok(v.fs, ino, p, seed++, &model);
    if (sc.share_first_extent) {
        std::vector<ExtentRow> ext = stream_extents(v.fs, ino->private_id);
        share(v.fs, ext.at(0).phys, ext.at(0).len / B);
    }
    EXPECT_TRUE(settle_frees(v.nx));

    std::vector<uint8_t> bytes = pattern(sc.write.len, 99);
    if (k)
        v.dev->fail(DevOp::Write, v.dev->calls(DevOp::Write) + k, ZE_EIO);
    uint64_t n = bytes.size();
    err = fs_write_file(v.fs, ino, sc.write.pos, bytes.data(), &n);
    v.dev->clear_faults();
    const bool hit = err != 0;
    if (hit)
        EXPECT_EQ(err, ZE_EIO);
    else
        EXPECT_EQ(n, bytes.size());
    EXPECT_LE(n, bytes.size());
    bytes.resize(n);
    model_write(&model, sc.write.pos, bytes);
    EXPECT_EQ(inode_get_dstream(ino)->size, model.size());
    EXPECT_TRUE(read_all(v.fs, ino) == model) << "written " << n;
    EXPECT_EQ(extent_census(v.fs, {!sc.share_first_extent}), "");

    // The same after a commit and a remount.
    const uint64_t oid = ino->hdr.oid;
    inode_release(ino);
    EXPECT_TRUE(settle_frees(v.nx));
    EXPECT_EQ(v.remount(), 0);
    ino = fs_get_inode(v.fs, oid);
    EXPECT_NE(ino, nullptr);
    if (ino) {
        EXPECT_TRUE(read_all(v.fs, ino) == model);
        inode_release(ino);
    }
    EXPECT_EQ(extent_census(v.fs, {!sc.share_first_extent}), "");
    EXPECT_EQ(nx_check(v.nx), 0);
    return hit;
}

TEST(FileDataFaults, FailedDeviceWritesLeaveAnHonestFile)
{
    for (const Scenario &sc : kScenarios) {
        run_one(sc, 0);
        uint64_t k = 1, hits = 0;
        for (; k < 64 && run_one(sc, k); k++)
            hits++;
        EXPECT_GT(hits, 0u) << sc.name;
        EXPECT_LT(k, 64u) << sc.name << ": the write never stopped meeting the fault";
    }
}

// An overwrite that fails before its first byte keeps the file whole: the
// size is not cut back to where the write began.
TEST(FileDataFaults, FailedOverwriteKeepsTheSize)
{
    VolumeFixture v(with_root_dirs());
    ASSERT_EQ(v.setup_error, 0);
    int err = 0;
    jobj_inode_t *ino = create_object(v.fs, nullptr, "f", 0100644, &err);
    ASSERT_NE(ino, nullptr);
    std::vector<uint8_t> model;
    write_ok(v.fs, ino, {0, 3 * B}, 1, &model);
    ASSERT_TRUE(settle_frees(v.nx));
    const uint64_t alloced0 = v.fs->zm_sb->zemt_total_blocks_alloced;
    const uint64_t freed0 = v.fs->zm_sb->zemt_total_blocks_freed;
    std::vector<uint8_t> bytes = pattern(5 * B, 2);
    v.dev->fail(DevOp::Write, v.dev->calls(DevOp::Write) + 1, ZE_EIO);
    uint64_t n = bytes.size();
    EXPECT_EQ(fs_write_file(v.fs, ino, 0, bytes.data(), &n), ZE_EIO);
    v.dev->clear_faults();
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(inode_get_dstream(ino)->size, 3 * B);
    EXPECT_EQ(inode_get_dstream(ino)->alloced_size, 3 * B);
    EXPECT_EQ(stream_layout(v.fs, ino->private_id, false), "D0+12288");
    EXPECT_TRUE(read_all(v.fs, ino) == model);
    // The two blocks of the append went back.
    EXPECT_EQ(v.fs->zm_sb->zemt_total_blocks_alloced - v.fs->zm_sb->zemt_total_blocks_freed, alloced0 - freed0);
    inode_release(ino);
    ASSERT_TRUE(settle_frees(v.nx));
    EXPECT_EQ(extent_census(v.fs), "");
}

// A file write and the commit after it, with the k-th device write or
// barrier failing: an error and no hang; after a remount the file holds the
// bytes of before or of after the write, and once it is deleted the free
// count is back at what it was before the file existed.
class FileWriteSweep : public ::testing::TestWithParam<DevOp> {};

TEST_P(FileWriteSweep, FailureGivesAnErrorAndEverythingBack)
{
    const DevOp op = GetParam();
    unsigned hits = 0;
    uint64_t k = 1;
    for (; k < 200; k++) {
        SCOPED_TRACE("operation " + std::to_string(k));
        VolumeFixture v(with_root_dirs());
        ASSERT_EQ(v.setup_error, 0);
        ASSERT_TRUE(settle_frees(v.nx));
        const uint64_t baseline = volume_free_count(v.nx);
        int err = 0;
        jobj_inode_t *ino = create_object(v.fs, nullptr, "f", 0100644, &err);
        ASSERT_NE(ino, nullptr);
        const uint64_t oid = ino->hdr.oid;
        std::vector<uint8_t> old_bytes;
        write_ok(v.fs, ino, {0, 2 * B + 5}, 1, &old_bytes);
        ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
        std::vector<uint8_t> new_bytes = old_bytes;
        std::vector<uint8_t> bytes = pattern(9 * B, 2);
        model_write(&new_bytes, 3000, bytes);

        v.dev->fail(op, v.dev->calls(op) + k, ZE_EIO);
        const size_t mark = v.dev->log().size();
        uint64_t n = bytes.size();
        const int werr = fs_write_file(v.fs, ino, 3000, bytes.data(), &n);
        const int cerr = tx_finish(v.nx, TXF_WAIT);
        bool injected = false;
        for (size_t i = mark; i < v.dev->log().size(); i++)
            injected |= v.dev->log()[i].result != 0;
        v.dev->clear_faults();
        inode_release(ino);
        if (!injected) {
            EXPECT_EQ(werr, 0);
            EXPECT_EQ(cerr, 0);
            break;
        }
        hits++;
        EXPECT_TRUE(werr != 0 || cerr != 0) << "success reported after a failed operation";
        ASSERT_EQ(v.remount(), 0);
        ino = fs_get_inode(v.fs, oid);
        ASSERT_NE(ino, nullptr);
        const std::vector<uint8_t> now = read_all(v.fs, ino);
        // A write that stopped part-way leaves its written prefix, committed
        // or not: the bytes lie between before and after.
        bool between = now.size() >= old_bytes.size() && now.size() <= new_bytes.size();
        for (size_t i = 0; between && i < now.size(); i++)
            between = now[i] == new_bytes[i] || (i < old_bytes.size() && now[i] == old_bytes[i]);
        EXPECT_TRUE(between) << "size " << now.size();
        EXPECT_EQ(extent_census(v.fs), "");
        jobj_drec_t *d = nullptr;
        uint32_t hash = 0;
        ASSERT_EQ(lookup_drec_by_name(v.fs, FS_ROOT_DIR_INO, u8("f"), 1, nullptr, &hash, &d), 0);
        ASSERT_EQ(fs_obj_delete(v.fs, fs_root_dir(v.fs), d, ino, 0, 0), 0);
        jobj_release(&d->hdr);
        uint64_t xid = 0;
        ASSERT_EQ(fs_tx_enter(v.fs, FS_TX_DELETE, 3, 0, &xid), 0);
        ASSERT_EQ(decrement_dstream_id_for_deletion(v.fs, ino, xid), 0);
        ASSERT_EQ(fs_tx_leave(v.fs, FS_TX_DELETE, 3, 0, xid), 0);
        inode_release(ino);
        ASSERT_TRUE(settle_frees(v.nx));
        EXPECT_EQ(volume_free_count(v.nx), baseline);
        EXPECT_EQ(nx_check(v.nx), 0);
    }
    EXPECT_GT(hits, 0u);
    EXPECT_LT(k, 200u) << "the write and commit never got past the faults";
}

INSTANTIATE_TEST_SUITE_P(Ops, FileWriteSweep, ::testing::Values(DevOp::Write, DevOp::Barrier),
                         [](const auto &info) { return info.param == DevOp::Write ? "write" : "barrier"; });

} // namespace
