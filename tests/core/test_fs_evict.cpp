// Block-out of ranges holding file data: extents straddling the start of
// the range, covering it, inside it; blocks two clones share copied once;
// holes left alone; contents, references and the checker all as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "nx/fs_clone.h"
#include "nx/fs_data.h"
#include "nx/fs_inode.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx_blockout.h"
#include "nx/nx_mount.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"
#include "tests/support/crash_cuts.h"
#include "tests/support/extent_census.h"
#include "tests/support/nx_mount_fixture.h"
#include "tests/support/file_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// The tests place files high in a container, free the blocks below them, block out a physical
// range that holds their data, and check that the data moved. Room below comes from a filler:
// take() holds half the container while the files are written, and give() frees it before the
// block-out. Models in memory record what each file must read as, while extent lists show where
// its blocks lie before and after. extent_census returning an empty string and nx_check returning
// 0 close the checks on references and container. Further tests replay power cuts, inject read
// errors, and use a range that ends before the container does.
constexpr uint64_t B = 4096;
constexpr uint64_t kBlocks = 32768;

// The units differ: logical and len are in bytes, phys is a block number. A phys of 0 stands for a
// hole, and len need not be a multiple of B.
struct Extent {
    uint64_t logical, phys, len;
};

// Gives 1 for the first record of another kind and 0 for each extent it has stored. The cast of
// arg is unchecked, so callers must pass a vector of Extent.
int collect_cb(jobj_t *j, void *arg)
{
    if (j->kind != JOBJ_FILE_EXTENT)
        return 1;
    auto *e = reinterpret_cast<jobj_file_extent_t *>(j);
    // The length field is masked with FEXT_LEN_MAX so that bits outside the length do not end up
    // in the byte count.
    static_cast<std::vector<Extent> *>(arg)->push_back({e->logical_addr, e->phys_block_num, e->length & FEXT_LEN_MAX});
    return 0;
}

// Builds a key record for the stream at the lowest extent offset and walks the root tree from
// there. Callers use the first element as the start of the file and the last as its end, so they
// depend on the walk going in logical order.
std::vector<Extent> extents_of(zemt_t *fs, uint64_t stream)
{
    std::vector<Extent> v;
    auto *m = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    m->logical_addr = FEXT_OFFSET_FIRST;
    iterate_jobjs(fs, FS_TREE_ROOT, 0, &m->hdr, collect_cb, &v);
    jobj_release(&m->hdr);
    return v;
}

// inodes and models are parallel lists: models[i] holds the bytes inodes[i] must read back. A test
// that adds an inode or writes to a file by itself has to update the matching model too.
class FsEvict : public ::testing::Test {
protected:
    // The fixture's setup error is checked in SetUp, because a fatal gtest assertion cannot be
    // used in a constructor.
    FsEvict() : v(with_root_dirs(), kBlocks) {}
    // The destructor body runs before the members are destroyed, so the inodes are released while
    // v still exists.
    ~FsEvict() override
    {
        for (jobj_inode_t *i : inodes)
            inode_release(i);
    }
    void SetUp() override { ASSERT_EQ(v.setup_error, 0); }

    // Creates a regular file filled with a pattern drawn from the seed, so different files hold
    // different bytes. The returned pointer is borrowed: the fixture releases it. The inode and
    // its model are both appended even if the write fails, which keeps the two lists in step.
    jobj_inode_t *file(const std::string &name, uint64_t size, uint32_t seed)
    {
        int err = 0;
        jobj_inode_t *ino = create_object(v.fs, nullptr, name, 0100644, &err);
        EXPECT_EQ(err, 0);
        if (!ino)
            return nullptr;
        inodes.push_back(ino);
        std::vector<uint8_t> bytes = pattern(size, seed);
        uint64_t n = size;
        EXPECT_EQ(fs_write_file(v.fs, ino, 0, bytes.data(), &n), 0);
        models.push_back(bytes);
        return ino;
    }
    // Blocks taken now push later writes up the container.
    uint64_t take(uint64_t n)
    {
        // The variable at goes in as the allocation hint and comes back as the first block of the
        // run, which the test must keep for give().
        uint64_t xid = 0, at = 1;
        EXPECT_EQ(tx_enter(v.nx, &xid), 0);
        EXPECT_EQ(spaceman_alloc(v.nx, SM_ALLOC_HINT, n, xid, &at, nullptr), 0);
        EXPECT_EQ(tx_leave(v.nx, xid, TXF_COMMIT | TXF_WAIT), 0);
        return at;
    }
    // Frees a run in a transaction of its own. The pair at and n must be the start and length of a
    // run obtained from take().
    void give(uint64_t at, uint64_t n)
    {
        uint64_t xid = 0;
        ASSERT_EQ(tx_enter(v.nx, &xid), 0);
        ASSERT_EQ(spaceman_free(v.nx, at, n, xid), 0);
        ASSERT_EQ(tx_leave(v.nx, xid, TXF_COMMIT | TXF_WAIT), 0);
    }
    void commit() { ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0); }
    void expect_contents()
    {
        for (size_t i = 0; i < inodes.size(); i++)
            EXPECT_EQ(read_all(v.fs, inodes[i]), models[i]) << "file " << i;
    }
    // Suits only a range that runs to the end of the container, since an extent above the range
    // would fail too. The length is rounded up to whole blocks: with start 100, an extent at 90 of
    // 9 blocks and 5 bytes ends at 100 and passes, one byte more than 10 blocks ends at 101 and
    // fails.
    void expect_out_of(uint64_t start)
    {
        for (jobj_inode_t *ino : inodes)
            for (const Extent &e : extents_of(v.fs, ino->private_id))
                EXPECT_TRUE(e.phys == 0 || e.phys + (e.len + B - 1) / B <= start)
                    << "extent at " << e.logical << " on " << e.phys << "+" << e.len;
    }

    VolumeFixture v;
    std::vector<jobj_inode_t *> inodes;
    std::vector<std::vector<uint8_t>> models;
};

TEST_F(FsEvict, ExtentsInsideStraddlingAndCoveringTheRangeMove)
{
    // Half of 32768 blocks is 16384. Once this run is freed again, there is ample room below the
    // files for everything that has to move.
    const uint64_t filler = take(kBlocks / 2);
    // One extent each: inside the range, across its start, and one made
    // sparse with a hole in the middle.
    jobj_inode_t *a = file("a", 40 * B + 123, 1);
    jobj_inode_t *b = file("b", 64 * B, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    jobj_inode_t *h = file("h", 3 * B, 3);
    std::vector<uint8_t> tail = pattern(2 * B, 4);
    uint64_t n = tail.size();
    // h has 3 blocks at offset 0 and now 2 more at block 40, so blocks 3 to 39 are a hole that the
    // block-out must not fill.
    ASSERT_EQ(fs_write_file(v.fs, h, 40 * B, tail.data(), &n), 0);
    model_write(&models[2], 40 * B, tail);
    commit();
    give(filler, kBlocks / 2);
    commit();

    const std::vector<Extent> before_b = extents_of(v.fs, b->private_id);
    ASSERT_EQ(before_b.size(), 1u);
    // The range starts in the middle of b's extent.
    const uint64_t start = before_b[0].phys + 20;
    // The range covers everything from b's 21st block to the end of the container, so 20 of b's 64
    // blocks stay and 44 move.
    ASSERT_EQ(nx_block_out_physical_range(v.nx, {start, kBlocks - start}), 0);
    commit();
    expect_contents();
    expect_out_of(start);
    const std::vector<Extent> after_b = extents_of(v.fs, b->private_id);
    ASSERT_EQ(after_b.size(), 2u) << "b's extent splits at the range";
    EXPECT_EQ(after_b[0].phys, before_b[0].phys) << "the part before keeps its blocks";
    EXPECT_EQ(after_b[0].len, 20 * B);
    // The layout string must show a hole at byte 12288, which is 3 * 4096, the end of h's first
    // write.
    EXPECT_NE(stream_layout(v.fs, h->private_id, true).find("H12288+"), std::string::npos) << "the hole stays";
    EXPECT_EQ(extent_census(v.fs), "");
    EXPECT_EQ(nx_check(v.nx), 0);
    ASSERT_EQ(v.remount(), 0);
    // Checked after the remount, so the cleared range is what a new mount finds and not just the
    // state left in memory.
    EXPECT_EQ(v.nx->nx_raw->nx_blocked_out_prange.pr_block_count, 0u);
    EXPECT_EQ(nx_check(v.nx), 0);
}

// A power cut anywhere in a block-out of file data: every image mounts
// writable (which undoes a recorded range and frees copies nothing kept),
// the files read as before, references and the container check agree.
TEST_F(FsEvict, EveryCrashImageOfABlockOutMountsWithItsFiles)
{
    const uint64_t filler = take(kBlocks / 2);
    jobj_inode_t *a = file("a", 24 * B + 5, 11);
    jobj_inode_t *b = file("b", 40 * B, 12);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    commit();
    give(filler, kBlocks / 2);
    commit();
    const std::vector<Extent> eb = extents_of(v.fs, b->private_id);
    ASSERT_FALSE(eb.empty());
    const uint64_t start = eb[0].phys + 10;
    // The barrier counts before and after the block-out bound the write intervals it went through,
    // and the loop below visits them with both ends included.
    const uint64_t first = v.dev->barriers();
    ASSERT_EQ(nx_block_out_physical_range(v.nx, {start, kBlocks - start}), 0);
    commit();
    const uint64_t last = v.dev->barriers();
    // The inodes belong to the live mount. Each crash image is mounted separately and has to look
    // the files up again by object id.
    const uint64_t ids[2] = {a->hdr.oid, b->hdr.oid};
    // The fixed seed makes the choice of cuts repeatable from run to run.
    std::mt19937_64 pick(23);
    unsigned images = 0;
    for (uint64_t epoch = first; epoch <= last; epoch++) {
        auto choices = crash_cut_choices(v.dev->writes_in_interval(epoch), pick);
        // A sample of each interval's cuts keeps the run short.
        const size_t step = std::max<size_t>(1, choices.size() / 6);
        // With 30 choices the step is 5 and six images are tried; with fewer than 12 the step is 1
        // and each choice is tried.
        for (size_t c = 0; c < choices.size(); c += step) {
            auto img = v.dev->crash_image(epoch, choices[c]);
            // Has to come before the mount, because undoing a recorded range writes to the image.
            img->set_writable(true);
            images++;
            nx_t *nx = nullptr;
            ASSERT_EQ(mount_device(*img, &nx), 0) << "epoch " << epoch << " cut " << c;
            EXPECT_EQ(nx->nx_raw->nx_blocked_out_prange.pr_block_count, 0u);
            zemt_t *fs = nullptr;
            ASSERT_EQ(zemt_mount(nx, v.fs_oid, nullptr, &fs), 0);
            for (int i = 0; i < 2; i++) {
                jobj_inode_t *ino = fs_get_inode(fs, ids[i]);
                ASSERT_NE(ino, nullptr);
                EXPECT_EQ(read_all(fs, ino), models[i]) << "file " << i << " epoch " << epoch;
                inode_release(ino);
            }
            EXPECT_EQ(extent_census(fs), "") << "epoch " << epoch;
            // The inodes are released first, then the volume is unmounted, then the container is
            // checked and unmounted last.
            zemt_unmount(fs);
            EXPECT_EQ(nx_check(nx), 0) << "epoch " << epoch;
            nx_unmount(nx);
        }
    }
    // Guards against a run that passes because hardly any image was built.
    EXPECT_GT(images, 10u);
}

// A block-out that fails part way (a read of the blocks being copied
// fails): an error, no range left, the copies nothing came to reference
// freed, the files and the free count as before.
TEST(FsEvictFaults, AFailedCopyLeavesNothingBehind)
{
    // Builds the same starting state in each fresh fixture, so that read number k falls in
    // comparable work each time. The files have 8, 16 and 24 blocks, and start becomes the first
    // block of f0. The caller owns the inodes and must release them before its fixture goes.
    auto setup = [](VolumeFixture &v, std::vector<jobj_inode_t *> &inodes, std::vector<std::vector<uint8_t>> &models,
                    uint64_t *start) {
        uint64_t xid = 0, at = 1;
        ASSERT_EQ(tx_enter(v.nx, &xid), 0);
        ASSERT_EQ(spaceman_alloc(v.nx, SM_ALLOC_HINT, kBlocks / 2, xid, &at, nullptr), 0);
        ASSERT_EQ(tx_leave(v.nx, xid, TXF_COMMIT | TXF_WAIT), 0);
        for (int f = 0; f < 3; f++) {
            int err = 0;
            jobj_inode_t *ino = create_object(v.fs, nullptr, "f" + std::to_string(f), 0100644, &err);
            ASSERT_NE(ino, nullptr);
            std::vector<uint8_t> bytes = pattern((8 + 8 * f) * B, 30 + f);
            uint64_t n = bytes.size();
            ASSERT_EQ(fs_write_file(v.fs, ino, 0, bytes.data(), &n), 0);
            inodes.push_back(ino);
            models.push_back(bytes);
        }
        ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
        xid = 0;
        ASSERT_EQ(tx_enter(v.nx, &xid), 0);
        ASSERT_EQ(spaceman_free(v.nx, at, kBlocks / 2, xid), 0);
        ASSERT_EQ(tx_leave(v.nx, xid, TXF_COMMIT | TXF_WAIT), 0);
        ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
        *start = extents_of(v.fs, inodes[0]->private_id)[0].phys;
    };
    // A first pass without faults counts the reads of a whole block-out, which gives the bounds
    // for k below.
    uint64_t reads = 0;
    {
        VolumeFixture v(with_root_dirs(), kBlocks);
        ASSERT_EQ(v.setup_error, 0);
        std::vector<jobj_inode_t *> inodes;
        std::vector<std::vector<uint8_t>> models;
        uint64_t start = 0;
        setup(v, inodes, models, &start);
        const uint64_t r0 = v.dev->calls(zemt_test::DevOp::Read);
        ASSERT_EQ(nx_block_out_physical_range(v.nx, {start, kBlocks - start}), 0);
        reads = v.dev->calls(zemt_test::DevOp::Read) - r0;
        for (jobj_inode_t *i : inodes)
            inode_release(i);
    }
    ASSERT_GT(reads, 0u);
    unsigned failed_runs = 0;
    // About twelve read positions are tried: 60 reads give a step of 5 and k = 1, 6, up to 56.
    // Each needs a new volume, as a block-out that succeeds has already moved the data.
    for (uint64_t k = 1; k <= reads; k += std::max<uint64_t>(1, reads / 12)) {
        VolumeFixture v(with_root_dirs(), kBlocks);
        ASSERT_EQ(v.setup_error, 0);
        std::vector<jobj_inode_t *> inodes;
        std::vector<std::vector<uint8_t>> models;
        uint64_t start = 0;
        setup(v, inodes, models, &start);
        const uint64_t before = container_free_blocks(v.nx);
        // The fault position is an absolute call number, so the reads already made are added to
        // hit the k-th read from here.
        v.dev->fail(zemt_test::DevOp::Read, v.dev->calls(zemt_test::DevOp::Read) + k, ZE_EIO);
        int err = nx_block_out_physical_range(v.nx, {start, kBlocks - start});
        // The faults must be off before the checks below, which read the device themselves.
        v.dev->clear_faults();
        // A failed read need not fail the block-out, so the runs that did fail are counted, and
        // the free count is compared for those alone.
        failed_runs += err != 0;
        if (err) {
            EXPECT_EQ(v.nx->nx_raw->nx_blocked_out_prange.pr_block_count, 0u) << "read " << k;
            EXPECT_EQ(v.nx->nx_raw->nx_evict_mapping_tree_oid, 0u) << "read " << k;
        }
        ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
        for (size_t f = 0; f < inodes.size(); f++)
            EXPECT_EQ(read_all(v.fs, inodes[f]), models[f]) << "read " << k << " file " << f;
        EXPECT_EQ(extent_census(v.fs), "") << "read " << k;
        EXPECT_EQ(nx_check(v.nx), 0) << "read " << k;
        if (err) {
            EXPECT_EQ(container_free_blocks(v.nx), before) << "read " << k << ": copies leaked";
        }
        for (jobj_inode_t *i : inodes)
            inode_release(i);
    }
    EXPECT_GT(failed_runs, 0u);
}

TEST_F(FsEvict, TwoClonesShareOneCopy)
{
    const uint64_t filler = take(kBlocks / 2);
    jobj_inode_t *a = file("a", 16 * B, 7);
    ASSERT_NE(a, nullptr);
    commit();
    int err = 0;
    jobj_inode_t *c = fs_obj_clone(v.fs, fs_root_dir(v.fs), reinterpret_cast<const uint8_t *>("c"), 0, a, nullptr,
                                   &err, 0);
    ASSERT_NE(c, nullptr) << err;
    inodes.push_back(c);
    // The clone starts with the same bytes as a, so its model is a copy that the later write then
    // changes.
    models.push_back(models[0]);
    commit();
    // A write to the clone's last block gives it extents of its own, which
    // still share the other fifteen blocks with the source.
    std::vector<uint8_t> last = pattern(B, 8);
    uint64_t n = B;
    ASSERT_EQ(fs_write_file(v.fs, c, 15 * B, last.data(), &n), 0);
    model_write(&models[1], 15 * B, last);
    commit();
    // After the write the clone must have a stream id of its own; otherwise the comparison below
    // would set one stream against itself.
    ASSERT_NE(c->private_id, a->private_id);
    give(filler, kBlocks / 2);
    commit();
    const std::vector<Extent> ea = extents_of(v.fs, a->private_id);
    ASSERT_FALSE(ea.empty());
    // Starting at a's first block puts all of the source in the range, so the shared part cannot
    // stay where it is.
    const uint64_t start = ea[0].phys;
    ASSERT_EQ(nx_block_out_physical_range(v.nx, {start, kBlocks - start}), 0);
    commit();
    expect_contents();
    expect_out_of(start);
    const std::vector<Extent> na = extents_of(v.fs, a->private_id), nc = extents_of(v.fs, c->private_id);
    ASSERT_FALSE(na.empty());
    ASSERT_FALSE(nc.empty());
    EXPECT_EQ(na[0].phys, nc[0].phys) << "one copy for both";
    // The copied run must carry a count of 2, one for each stream. Two separate copies would each
    // have 1.
    jobj_phys_ext_t pe{};
    ASSERT_EQ(lookup_phys_extent(v.fs, FS_TREE_EXTENTREF, na[0].phys, &pe), 0);
    EXPECT_EQ(pe.refcnt, 2);
    EXPECT_EQ(extent_census(v.fs), "");
    EXPECT_EQ(nx_check(v.nx), 0);
}

} // namespace

namespace {

// A range of one chunk in the middle of a container of three: the first
// extent straddles its start, the last one its end. Each becomes a part
// outside the range, keeping its blocks and count, and a moved part.
TEST(FsEvictMiddle, ExtentsAcrossBothEndsSplit)
{
    VolumeFixture v(with_root_dirs(), 3 * 32768);
    ASSERT_EQ(v.setup_error, 0);
    int err = 0;
    jobj_inode_t *ino = create_object(v.fs, nullptr, "big", 0100644, &err);
    ASSERT_NE(ino, nullptr);
    // The file is 64 blocks longer than the range of 32768, so a range of that size can begin and
    // end within its data.
    const uint64_t size = (32768 + 64) * B;
    std::vector<uint8_t> bytes = pattern(size, 9);
    uint64_t n = size;
    ASSERT_EQ(fs_write_file(v.fs, ino, 0, bytes.data(), &n), 0);
    ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
    const std::vector<Extent> before = extents_of(v.fs, ino->private_id);
    ASSERT_GE(before.size(), 2u);
    const uint64_t count = 32768;
    const Extent &last = before.back();
    const uint64_t last_blocks = (last.len + B - 1) / B;
    // With at least 3 blocks in the last extent, half of it rounded down leaves blocks on both
    // sides: 3 blocks put 1 inside the range and 2 after it.
    ASSERT_GT(last_blocks, 2u);
    // The range ends inside the last extent and starts inside the first.
    const uint64_t BE = last.phys + last_blocks / 2, BSt = BE - count;
    // BSt is worked out backwards from the end of the range, so these two checks confirm that it
    // really falls inside the first extent and that a split is needed there.
    ASSERT_GT(BSt, before[0].phys);
    ASSERT_LT(BSt, before[0].phys + before[0].len / B);
    ASSERT_EQ(nx_block_out_physical_range(v.nx, {BSt, count}), 0);
    ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
    const std::vector<Extent> after = extents_of(v.fs, ino->private_id);
    // Each of the two straddling extents turns into at least two, so the count grows by 2 or more.
    ASSERT_GE(after.size(), before.size() + 2);
    EXPECT_EQ(after.front().phys, before[0].phys);
    EXPECT_EQ(after.front().len, (BSt - before[0].phys) * B);
    EXPECT_EQ(after.back().phys, BE) << "the part after the range keeps its blocks";
    // Unlike in expect_out_of, an extent may also lie above the range here, because the container
    // goes on after BE.
    for (const Extent &e : after)
        EXPECT_TRUE(e.phys + (e.len + B - 1) / B <= BSt || e.phys >= BE) << e.phys << "+" << e.len;
    jobj_phys_ext_t pe{};
    ASSERT_EQ(lookup_phys_extent(v.fs, FS_TREE_EXTENTREF, BE, &pe), 0);
    EXPECT_EQ(pe.refcnt, 1);
    EXPECT_EQ(read_all(v.fs, ino), bytes);
    EXPECT_EQ(extent_census(v.fs), "");
    EXPECT_EQ(nx_check(v.nx), 0);
    inode_release(ino);
}

} // namespace
