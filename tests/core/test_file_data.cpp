// File data: writes and reads of a stream over holes, appends, partial
// blocks, the trailing hole and writes that cross an inner hole into the
// end; blocks shared by a second reference copied on overwrite; the
// allocator's free-space gate and an allocator that grants too much.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/fs_data.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/obj/obj_cache.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/support/extent_census.h"
#include "tests/support/file_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// Block size in bytes. Positions and expected layouts are multiples of it, and block_bytes uses it
// to turn a block number into a device offset.
constexpr uint64_t B = 4096;

// The fixture owns a mounted volume and a reference to each inode made through file(), so tests do
// not release those themselves. A test that remounts must release the inodes and clear the list
// first, then refill it from the new mount.
class FileData : public ::testing::Test {
protected:
    FileData() : v(with_root_dirs()) {}
    // The destructor body runs before the members are destroyed, so the inodes are released while
    // the volume still exists.
    ~FileData() override
    {
        for (jobj_inode_t *i : inodes)
            inode_release(i);
    }
    // The setup error is checked here because a fatal gtest assertion cannot be used in a
    // constructor.
    void SetUp() override { ASSERT_EQ(v.setup_error, 0); }

    jobj_inode_t *file(const std::string &name)
    {
        int err = 0;
        jobj_inode_t *ino = create_object(v.fs, nullptr, name, 0100644, &err);
        EXPECT_EQ(err, 0);
        if (ino)
            inodes.push_back(ino);
        return ino;
    }
    zemt_t *fs() { return v.fs; }

    VolumeFixture v;
    std::vector<jobj_inode_t *> inodes;
};

// ---- Edge table ------------------------------------------------------------------------

struct Step {
    uint64_t pos, len;
};
// One file's writes and the state they must leave. The layout lists extents as D (data) or H
// (hole), then start+length in bytes. size is the end of the furthest write, not rounded to a
// block, and sparse is the sum of the H lengths.
struct EdgeRow {
    const char *name;
    std::vector<Step> steps;
    const char *layout; // merged: logically adjacent extents of one kind as one
    uint64_t size, sparse;
};

// In the first row byte 10000 lies in the third block, 8192 to 12287, so the two blocks before it
// become an 8192-byte hole and one data block follows. In the third row the last write ends at
// 8292 + 24576 = 32868, which rounds up to 36864, giving data from 8192 of length 28672.
const EdgeRow kEdges[] = {
    {"one byte past two blocks of an empty file", {{10000, 1}}, "H0+8192 D8192+4096", 10001, 8192},
    {"into the middle of a three-block hole", {{16384, 1}, {4096 + 5, 10}},
     "H0+4096 D4096+4096 H8192+8192 D16384+4096", 16385, 12288},
    // The allocation covers only what lies past the allocated end; the hole
    // fill covers the inner hole: no extent overlaps another.
    {"from an inner hole past the end", {{0, 4096}, {20480, 1}, {8192 + 100, 6 * 4096}},
     "D0+4096 H4096+4096 D8192+28672", 8192 + 100 + 6 * 4096, 4096},
    {"unaligned overwrite inside data", {{0, 10000}, {3000, 2000}}, "D0+12288", 10000, 0},
    {"small appends inside a block, then past it", {{0, 100}, {100, 100}, {150, 5000}}, "D0+8192", 5150, 0},
    {"overwrite ending at the size", {{0, 8192}, {4000, 4192}}, "D0+8192", 8192, 0},
    {"far past the end after data", {{0, 5000}, {1 << 20, 10}}, "D0+8192 H8192+1040384 D1048576+4096",
     (1 << 20) + 10, 1040384},
    {"across data, a hole and data", {{0, 4096}, {3 * 4096, 4096}, {2000, 12000}}, "D0+16384", 16384, 0},
    {"aligned whole blocks into a hole", {{5 * 4096, 4096}, {4096, 2 * 4096}}, "H0+4096 D4096+8192 H12288+8192 D20480+4096",
     6 * 4096, 3 * 4096},
    {"one byte at zero of an empty file", {{0, 1}}, "D0+4096", 1, 0},
};

TEST_F(FileData, EdgeTable)
{
    // The counter seeds each step's pattern and also names the row's file. Each row has at least
    // one step, so the names differ.
    uint32_t seed = 1;
    for (const EdgeRow &row : kEdges) {
        SCOPED_TRACE(row.name);
        jobj_inode_t *ino = file(std::string("f") + std::to_string(seed));
        ASSERT_NE(ino, nullptr);
        std::vector<uint8_t> model;
        for (const Step &s : row.steps) {
            std::vector<uint8_t> bytes = pattern(s.len, seed++);
            // The length goes in through n and the count written comes back in it.
            uint64_t n = bytes.size();
            ASSERT_EQ(fs_write_file(fs(), ino, s.pos, bytes.data(), &n), 0);
            ASSERT_EQ(n, s.len);
            model_write(&model, s.pos, bytes);
        }
        EXPECT_EQ(stream_layout(fs(), ino->private_id, true), row.layout);
        const j_dstream_t *ds = inode_get_dstream(ino);
        ASSERT_NE(ds, nullptr);
        EXPECT_EQ(ds->size, row.size);
        // The allocated size is in whole blocks even where the size is not: 10001 bytes need an
        // allocation that ends on a block boundary.
        EXPECT_EQ(ds->alloced_size % B, 0u);
        EXPECT_EQ(inode_sparse_bytes(ino), row.sparse);
        EXPECT_EQ((ino->internal_flags & INODE_IS_SPARSE) != 0, row.sparse != 0);
        // Overwritten bytes count again. The row with steps of 10000 and 2000 bytes must show
        // 12000 written although its size stays 10000.
        EXPECT_EQ(ds->total_bytes_written, [&] {
            uint64_t t = 0;
            for (const Step &s : row.steps)
                t += s.len;
            return t;
        }());
        EXPECT_TRUE(read_all(fs(), ino) == model);
    }
    EXPECT_EQ(extent_census(fs()), "");
    // The same after a remount: nothing lived only in memory.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> files;
    // The contents are read back through the old mount first, as the reference for the new one.
    // The inodes belong to the old mount and have to be released before it goes away.
    for (jobj_inode_t *i : inodes)
        files.push_back({i->hdr.oid, read_all(fs(), i)});
    for (jobj_inode_t *i : inodes)
        inode_release(i);
    // Without this the destructor would release the same inodes again.
    inodes.clear();
    ASSERT_TRUE(settle_frees(v.nx));
    ASSERT_EQ(v.remount(), 0);
    for (auto &[oid, bytes] : files) {
        jobj_inode_t *i = fs_get_inode(fs(), oid);
        ASSERT_NE(i, nullptr);
        inodes.push_back(i);
        EXPECT_TRUE(read_all(fs(), i) == bytes) << "inode " << oid;
    }
    EXPECT_EQ(extent_census(fs()), "");
}

// In a container large enough for a metadata zone, metadata blocks stay out
// of the way of file data: appends continue the last extent.
TEST(FileDataLarge, SequentialWritesKeepOneExtent)
{
    // 6 GiB in 4096-byte blocks is 1572864 blocks.
    VolumeFixture v(with_root_dirs(), (6ull << 30) / B);
    ASSERT_EQ(v.setup_error, 0);
    zemt_t *fs = v.fs;
    int cerr = 0;
    jobj_inode_t *ino = create_object(fs, nullptr, "seq", 0100644, &cerr);
    ASSERT_NE(ino, nullptr);
    std::vector<uint8_t> model;
    uint64_t pos = 0;
    // The lengths mix unaligned and aligned ends. The first three add up to exactly 1 MiB, the
    // fourth adds one whole block and the last byte opens a new one.
    for (uint64_t len : {300000u, 500000u, 248576u, 4096u, 1u}) {
        std::vector<uint8_t> bytes = pattern(len, uint32_t(len));
        uint64_t n = len;
        ASSERT_EQ(fs_write_file(fs, ino, pos, bytes.data(), &n), 0);
        model_write(&model, pos, bytes);
        pos += len;
    }
    // The total is 1052673 bytes, one more than 257 blocks, so 258 blocks or 1056768 bytes are
    // allocated. The layout is taken unmerged, so the single item means a single extent record and
    // not several adjacent ones.
    EXPECT_EQ(stream_layout(fs, ino->private_id, false), "D0+1056768");
    EXPECT_TRUE(read_all(fs, ino) == model);
    inode_release(ino);
}

TEST_F(FileData, ReadsPastTheSizeAndInHoles)
{
    jobj_inode_t *ino = file("r");
    std::vector<uint8_t> one{0x5a};
    uint64_t n = 1;
    // The byte at 3 * 4096 + 7 = 12295 makes the size 12296 and leaves the first three blocks as a
    // hole.
    ASSERT_EQ(fs_write_file(fs(), ino, 3 * B + 7, one.data(), &n), 0);
    const uint64_t size = inode_get_dstream(ino)->size;
    std::vector<uint8_t> buf(3 * B, 0xee);
    // The start value 99 makes a call that leaves the count untouched fail the checks for 0.
    uint32_t got = 99;
    EXPECT_EQ(fs_read_stream(fs(), ino->private_id, size, size, buf.data(), 10, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(fs_read_stream(fs(), ino->private_id, size, size + 5000, buf.data(), 10, &got), 0);
    EXPECT_EQ(got, 0u);
    // 12188 bytes from offset 100 end at 12288, exactly where the hole ends. The buffer still
    // holds 0xee, so the zeros must have been written by the read.
    buf.resize(3 * B - 100);
    EXPECT_EQ(fs_read_stream(fs(), ino->private_id, size, 100, buf.data(), uint32_t(buf.size()), &got), 0);
    EXPECT_EQ(got, buf.size());
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t c) { return c == 0; }));
    // A read that runs into the end stops at the size.
    EXPECT_EQ(fs_read_stream(fs(), ino->private_id, size, 3 * B, buf.data(), uint32_t(buf.size()), &got), 0);
    // From 12288 to the size 12296 there are 8 bytes, however large the buffer is. The last of
    // them is the byte written above and the seven before it are zeros.
    ASSERT_EQ(got, 8u);
    EXPECT_EQ(buf[7], 0x5a);
    EXPECT_EQ(buf[0], 0);
}

TEST_F(FileData, LookupAtTheAllocatedEndIsNotFound)
{
    jobj_inode_t *ino = file("l");
    std::vector<uint8_t> bytes = pattern(5000, 3);
    uint64_t n = bytes.size();
    ASSERT_EQ(fs_write_file(fs(), ino, 0, bytes.data(), &n), 0);
    j_dstream_t *ds = inode_get_dstream(ino);
    jobj_file_extent_t e;
    // A nonzero start value shows that a miss resets the length to 0.
    e.length = 77;
    // 5000 bytes occupy two blocks, so the allocated end is 8192. The limit is that end and not
    // the size: offset 8191 lies past the size and is still found, while 8192 is not. A hit
    // describes the whole extent from its start, not from the offset asked for.
    EXPECT_EQ(fs_lookup_extent_for_write(fs(), ino, &ds, 2 * B, 1, FS_LOOKUP_ONLY, 0, &e, nullptr), ZE_ENOENT);
    EXPECT_EQ(e.length, 0u);
    EXPECT_EQ(fs_lookup_extent_for_write(fs(), ino, &ds, 2 * B - 1, 1, FS_LOOKUP_ONLY, 0, &e, nullptr), 0);
    EXPECT_EQ(e.logical_addr, 0u);
    EXPECT_EQ(e.length, 2 * B);
}

// A length-0 allocation is a sparse extension: a trailing hole, nothing
// allocated. A later write starting in that hole and ending past the size
// cuts the hole back to its first block and appends from there.
TEST_F(FileData, TrailingHole)
{
    jobj_inode_t *ino = file("t");
    std::vector<uint8_t> model = pattern(100, 9);
    uint64_t n = 100;
    ASSERT_EQ(fs_write_file(fs(), ino, 0, model.data(), &n), 0);
    // The volume's block counter is kept to show that neither extension allocates anything.
    const uint64_t alloced_before = fs()->zm_sb->zemt_total_blocks_alloced;
    // Extends the file to the given size with a length of 0, the sixth argument. The new size
    // comes back through new_size, and storing it in the stream and the inode record is left to
    // the caller, done here in a separate update transaction.
    auto extend = [&](uint64_t to) {
        j_dstream_t *ds = inode_get_dstream(ino);
        uint64_t new_size = 0;
        ASSERT_EQ(alloc_space_for_write(fs(), ino, &ds, 0, to, 0, &new_size, 0), 0);
        EXPECT_EQ(new_size, to);
        uint64_t xid = 0;
        ASSERT_EQ(fs_tx_enter(fs(), FS_TX_UPDATE, 1, 0, &xid), 0);
        inode_get_dstream(ino)->size = new_size;
        ASSERT_EQ(inode_update(fs(), ino, xid), 0);
        ASSERT_EQ(fs_tx_leave(fs(), FS_TX_UPDATE, 1, 0, xid), 0);
        // Growing the vector fills it with zeros, which is what the hole must read as.
        model.resize(to);
    };
    // 20000 rounds up to 20480; less the one data block that leaves a hole of 16384 bytes.
    extend(20000);
    EXPECT_EQ(stream_layout(fs(), ino->private_id, false), "D0+4096 H4096+16384");
    EXPECT_EQ(inode_sparse_bytes(ino), 16384u);
    // Past the hole: it stretches to the new position rounded up.
    extend(30000);
    EXPECT_EQ(stream_layout(fs(), ino->private_id, false), "D0+4096 H4096+28672");
    EXPECT_EQ(fs()->zm_sb->zemt_total_blocks_alloced, alloced_before);
    EXPECT_EQ(inode_sparse_bytes(ino), 28672u);
    EXPECT_TRUE(read_all(fs(), ino) == model);

    std::vector<uint8_t> bytes = pattern(5000, 10);
    n = bytes.size();
    ASSERT_EQ(fs_write_file(fs(), ino, 29000, bytes.data(), &n), 0);
    model_write(&model, 29000, bytes);
    // The write covers 29000 to 34000. It starts in the block at 28672, so the hole is cut to
    // 28672 - 4096 = 24576 bytes, and it ends before 36864, so two data blocks follow.
    EXPECT_EQ(stream_layout(fs(), ino->private_id, true), "D0+4096 H4096+24576 D28672+8192");
    EXPECT_EQ(inode_sparse_bytes(ino), 24576u);
    EXPECT_EQ(inode_get_dstream(ino)->size, 34000u);
    EXPECT_TRUE(read_all(fs(), ino) == model);
    EXPECT_EQ(extent_census(fs()), "");
}

// Nothing in the volume layer opens a tail hole; one set by hand: blocks of
// the hole come from the reservation, the amount and the volume's tail
// reserve count shrink by each fill, the boundary moves up with a fill that
// starts at it and goes once the amount is used up.
TEST_F(FileData, TailHoleSetByHand)
{
    jobj_inode_t *ino = file("tail");
    std::vector<uint8_t> model = pattern(100, 61);
    uint64_t n = 100;
    ASSERT_EQ(fs_write_file(fs(), ino, 0, model.data(), &n), 0);
    {
        j_dstream_t *ds = inode_get_dstream(ino);
        uint64_t new_size = 0, xid = 0;
        // Leaves one data block followed by a hole of four, the blocks that are filled one by one
        // below.
        ASSERT_EQ(alloc_space_for_write(fs(), ino, &ds, 0, 5 * B, 0, &new_size, 0), 0);
        ASSERT_EQ(fs_tx_enter(fs(), FS_TX_UPDATE, 1, 4, &xid), 0);
        inode_get_dstream(ino)->size = new_size;
        ASSERT_EQ(inode_update(fs(), ino, xid), 0);
        // Four blocks are reserved for the four blocks of the hole. The transaction is entered and
        // left with the same count of 4.
        ASSERT_EQ(spaceman_reserve(fs(), 4, xid), 0);
        ASSERT_EQ(fs_tx_leave(fs(), FS_TX_UPDATE, 1, 4, xid), 0);
        model.resize(new_size);
    }
    ASSERT_EQ(stream_layout(fs(), ino->private_id, false), "D0+4096 H4096+16384");
    // These three values have to agree with the hole and the reservation: the boundary is the
    // hole's start, the amount is in bytes and the reserve count is in blocks.
    ino->tail_hole_boundary = B;
    ino->tail_hole_amount = 4 * B;
    fs()->zm_tail_reserve_count = 4;

    std::vector<uint8_t> bytes = pattern(B, 62);
    n = B;
    ASSERT_EQ(fs_write_file(fs(), ino, B, bytes.data(), &n), 0);
    model_write(&model, B, bytes);
    // This fill starts at the boundary, so the boundary moves up by one block while the amount
    // drops from 4 to 3 blocks.
    EXPECT_EQ(ino->tail_hole_boundary, 2 * B);
    EXPECT_EQ(ino->tail_hole_amount, int64_t(3 * B));
    EXPECT_EQ(fs()->zm_tail_reserve_count, 3u);
    // Past the boundary but not at it: the boundary stays.
    n = 10;
    // Ten bytes use up a whole block of the hole, so the amount falls by 4096 and not by 10.
    ASSERT_EQ(fs_write_file(fs(), ino, 3 * B + 5, bytes.data(), &n), 0);
    model_write(&model, 3 * B + 5, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10));
    EXPECT_EQ(ino->tail_hole_boundary, 2 * B);
    EXPECT_EQ(ino->tail_hole_amount, int64_t(2 * B));
    bytes = pattern(2 * B, 63);
    n = bytes.size();
    // The write covers the third and fourth blocks, but the fourth already holds data from the
    // ten-byte write. One hole block is filled here and the amount drops to one block.
    ASSERT_EQ(fs_write_file(fs(), ino, 2 * B, bytes.data(), &n), 0);
    model_write(&model, 2 * B, bytes);
    // A single byte in the fifth block fills the last of the hole, which brings the amount and the
    // reserve count to zero.
    n = 1;
    ASSERT_EQ(fs_write_file(fs(), ino, 4 * B, bytes.data(), &n), 0);
    model_write(&model, 4 * B, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1));
    EXPECT_EQ(ino->tail_hole_amount, 0);
    EXPECT_EQ(ino->tail_hole_boundary, FS_TAIL_HOLE_NONE);
    EXPECT_EQ(fs()->zm_tail_reserve_count, 0u);
    EXPECT_TRUE(read_all(fs(), ino) == model);
    EXPECT_EQ(extent_census(fs()), "");
}

// An attribute store writes its stream inside a transaction it holds: the
// allocation runs in that transaction instead of waiting for it.
TEST_F(FileData, StreamWriteInsideTheCallersTransaction)
{
    jobj_inode_t *ino = file("x");
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(fs(), FS_TX_UPDATE, 4, 8, &xid), 0);
    int err = 0;
    j_dstream_t *ds = fs_create_dstream(fs(), ino, xid, &err);
    ASSERT_EQ(err, 0);
    std::vector<uint8_t> bytes = pattern(5 * B + 7, 71);
    uint64_t written = 0;
    // The caller's xid goes in as the last argument, so the allocation joins the open transaction.
    // The stream starts 100 bytes in and ends at 100 + 20487 = 20587, which takes six blocks.
    EXPECT_EQ(fs_write_stream(fs(), ino, &ds, 100, bytes.data(), bytes.size(), &written, xid), 0);
    EXPECT_EQ(written, bytes.size());
    // The changed inode is stored by the caller before it leaves the same transaction.
    ASSERT_EQ(inode_update(fs(), ino, xid), 0);
    ASSERT_EQ(fs_tx_leave(fs(), FS_TX_UPDATE, 4, 8, xid), 0);
    std::vector<uint8_t> model;
    model_write(&model, 100, bytes);
    EXPECT_TRUE(read_all(fs(), ino) == model);
    ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
    EXPECT_EQ(extent_census(fs()), "");
}

// ---- Shared blocks -----------------------------------------------------------------------

// Gives the blocks of [first, first + count) a second reference, as a clone
// or snapshot would.
void share(zemt_t *fs, uint64_t first, uint64_t count)
{
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid), 0);
    ASSERT_EQ(reference_phys_range(fs, xid, first, count), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid), 0);
}

int32_t refcount(zemt_t *fs, uint64_t block)
{
    jobj_phys_ext_t pe;
    // A failed lookup gives -1, which differs from the counts of 1 and 2 the tests expect.
    return lookup_phys_extent(fs, FS_TREE_EXTENTREF, block, &pe) ? -1 : pe.refcnt;
}

std::vector<uint8_t> block_bytes(VolumeFixture &v, uint64_t block)
{
    // Reads the device directly and not through a file, so a block can still be inspected after
    // the file has moved off it.
    std::vector<uint8_t> b(B);
    v.dev->read_bytes(block * B, b.data(), B);
    return b;
}

TEST_F(FileData, OneByteOverwriteOfSharedBlocksCopiesThatBlock)
{
    jobj_inode_t *ino = file("s");
    std::vector<uint8_t> model = pattern(3 * B, 21);
    uint64_t n = model.size();
    ASSERT_EQ(fs_write_file(fs(), ino, 0, model.data(), &n), 0);
    std::vector<ExtentRow> before = stream_extents(fs(), ino->private_id);
    // A single extent means the file's three blocks are P, P + 1 and P + 2, which the checks below
    // rely on.
    ASSERT_EQ(before.size(), 1u);
    const uint64_t P = before[0].phys;
    share(fs(), P, 3);
    const std::vector<uint8_t> old_middle = block_bytes(v, P + 1);

    // Dropping the earlier records makes the count below cover the overwrite alone.
    v.dev->clear_log();
    std::vector<uint8_t> one{0xa5};
    n = 1;
    ASSERT_EQ(fs_write_file(fs(), ino, B + 10, one.data(), &n), 0);
    model_write(&model, B + 10, one);
    // Only the block under the byte was read back (the copy) and written twice
    // (the copy, then the byte).
    size_t reads = 0;
    for (const DevRecord &r : v.dev->log())
        if (r.op == DevOp::Read && r.blkno == P + 1)
            reads++;
    EXPECT_EQ(reads, 1u);

    std::vector<ExtentRow> after = stream_extents(fs(), ino->private_id);
    // The one extent splits in three. The outer blocks keep their addresses and stay shared, and
    // the middle one moves to a new block.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].phys, P);
    EXPECT_EQ(after[0].len, B);
    EXPECT_NE(after[1].phys, P + 1);
    EXPECT_EQ(after[1].len, B);
    EXPECT_EQ(after[2].phys, P + 2);
    EXPECT_EQ(after[2].len, B);
    EXPECT_TRUE(read_all(fs(), ino) == model);
    // The old block keeps its bytes and the other reference.
    EXPECT_TRUE(block_bytes(v, P + 1) == old_middle);
    // The old middle block had two references and lost the file's, leaving the one added by
    // share(). The outer blocks keep both, and the copy belongs to this file alone.
    EXPECT_EQ(refcount(fs(), P + 1), 1);
    EXPECT_EQ(refcount(fs(), P), 2);
    EXPECT_EQ(refcount(fs(), after[1].phys), 1);
    // share() adds references that no file extent accounts for, so the census is run with its
    // option set to false.
    EXPECT_EQ(extent_census(fs(), {false}), "");
}

TEST_F(FileData, HeldRunIsWrittenInPlaceAndTheSharedRestCopied)
{
    jobj_inode_t *ino = file("h");
    std::vector<uint8_t> model = pattern(4 * B, 31);
    uint64_t n = model.size();
    ASSERT_EQ(fs_write_file(fs(), ino, 0, model.data(), &n), 0);
    const uint64_t P = stream_extents(fs(), ino->private_id).at(0).phys;
    // The first two blocks stay held by the file alone; only the last two are shared.
    share(fs(), P + 2, 2);
    // Head and tail partial: the copy reads the last shared block only.
    std::vector<uint8_t> bytes = pattern(3 * B, 32);
    n = bytes.size();
    // The write covers 100 to 12388 and so touches all four blocks. The first two are changed in
    // place. The third is overwritten whole and needs nothing from its old block, while the fourth
    // gets just its first 100 bytes and must keep the rest.
    ASSERT_EQ(fs_write_file(fs(), ino, 100, bytes.data(), &n), 0);
    model_write(&model, 100, bytes);
    std::vector<ExtentRow> after = stream_extents(fs(), ino->private_id);
    // Two extents of two blocks each: the held run at its old address and the copied run at a new
    // one.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].phys, P);
    EXPECT_EQ(after[0].len, 2 * B);
    EXPECT_NE(after[1].phys, P + 2);
    EXPECT_EQ(after[1].len, 2 * B);
    EXPECT_EQ(refcount(fs(), P + 2), 1);
    EXPECT_TRUE(read_all(fs(), ino) == model);
    EXPECT_EQ(extent_census(fs(), {false}), "");
}

// ---- Allocation gates ------------------------------------------------------------------

uint64_t free_blocks(nx_t *nx)
{
    uint32_t bs;
    uint64_t total, reserve, quota, f = 0, used;
    spaceman_info(nx, &bs, &total, &reserve, &quota, &f, &used);
    return f;
}

TEST_F(FileData, WriteBeyondTheCushionFailsBeforeAllocating)
{
    jobj_inode_t *ino = file("big");
    std::vector<uint8_t> small = pattern(B, 41);
    uint64_t n = B;
    ASSERT_EQ(fs_write_file(fs(), ino, 0, small.data(), &n), 0);
    // The free count is taken after settling here and again at the end, so that frees still
    // pending do not show up as a difference.
    ASSERT_TRUE(settle_frees(v.nx));
    const uint64_t free0 = volume_free_count(v.nx);
    const uint64_t alloced0 = fs()->zm_sb->zemt_total_blocks_alloced;
    // Free minus the request just under the cushion of 1 % of the container.
    uint32_t bs;
    uint64_t total, reserve, quota, f, used;
    ASSERT_EQ(spaceman_info(v.nx, &bs, &total, &reserve, &quota, &f, &used), 0);
    // This leaves total / 100 - 1 blocks free, one fewer than the cushion. With 5000 blocks in
    // total and 3000 free, 2951 are asked for and 49 would remain where 50 must.
    const uint64_t blocks = f - total / 100 + 1;
    std::vector<uint8_t> bytes(blocks * B, 0x11);
    n = bytes.size();
    EXPECT_EQ(fs_write_file(fs(), ino, B, bytes.data(), &n), ZE_ENOSPC);
    // On failure the count written is 0, and the block counter, size and layout are those from
    // before the call.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(fs()->zm_sb->zemt_total_blocks_alloced, alloced0);
    EXPECT_EQ(inode_get_dstream(ino)->size, B);
    EXPECT_EQ(stream_layout(fs(), ino->private_id, false), "D0+4096");
    ASSERT_TRUE(settle_frees(v.nx));
    EXPECT_EQ(volume_free_count(v.nx), free0);
    (void)free_blocks;
}

// The table has to outlive the call that installs it, since the object cache keeps using it until
// it is replaced.
obj_cache_services_t g_greedy;
// Passes the request to the default allocator, raising the count by one for file data. The extra
// block is really allocated, so a caller that drops it would show up in the free count.
int greedy_alloc(void *owner, uint32_t flags, uint64_t count, uint64_t xid, uint64_t *paddr, uint64_t *got)
{
    // File data asks with an out-count; metadata without one.
    if (!got)
        return obj_cache_default_services.spaceman_alloc(owner, flags, count, xid, paddr, got);
    return obj_cache_default_services.spaceman_alloc(owner, flags, count + 1, xid, paddr, got);
}

TEST_F(FileData, GrantLargerThanAskedIsGivenBack)
{
    jobj_inode_t *ino = file("g");
    std::vector<uint8_t> small = pattern(B, 51);
    uint64_t n = B;
    ASSERT_EQ(fs_write_file(fs(), ino, 0, small.data(), &n), 0);
    ASSERT_TRUE(settle_frees(v.nx));
    const uint64_t free0 = volume_free_count(v.nx);
    const uint64_t alloced0 = fs()->zm_sb->zemt_total_blocks_alloced;
    // Starting from a copy of the default services keeps the other entries working; only the
    // allocator is replaced.
    g_greedy = obj_cache_default_services;
    g_greedy.spaceman_alloc = greedy_alloc;
    obj_cache_set_services(&g_greedy);
    std::vector<uint8_t> bytes = pattern(3 * B, 52);
    n = bytes.size();
    const int err = fs_write_file(fs(), ino, B, bytes.data(), &n);
    // The greedy table is taken out before any check, because a failed ASSERT would leave the test
    // with it still installed. The result is held in err for that reason.
    obj_cache_set_services(nullptr);
    // Three blocks were asked for and four granted, and the write fails as a whole instead of
    // keeping the three it needs.
    EXPECT_EQ(err, ZE_EIO);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(fs()->zm_sb->zemt_total_blocks_alloced, alloced0);
    EXPECT_EQ(inode_get_dstream(ino)->size, B);
    EXPECT_EQ(stream_layout(fs(), ino->private_id, false), "D0+4096");
    EXPECT_TRUE(read_all(fs(), ino) == small);
    ASSERT_TRUE(settle_frees(v.nx));
    // An unchanged free count shows that the whole grant went back, the extra block included.
    EXPECT_EQ(volume_free_count(v.nx), free0);
    EXPECT_EQ(extent_census(fs()), "");
}

TEST_F(FileData, WritesRefused)
{
    jobj_inode_t *dir = nullptr;
    int err = 0;
    dir = create_object(fs(), nullptr, "d", 040755, &err);
    ASSERT_NE(dir, nullptr);
    inodes.push_back(dir);
    uint64_t n = 1;
    uint8_t c = 1;
    // File data can't be written to a directory.
    EXPECT_EQ(fs_write_file(fs(), dir, 0, &c, &n), ZE_EINVAL);
    jobj_inode_t *ino = file("ro");
    // The flag is set directly and covers just the one write below. It is cleared again because
    // the last check needs a file that has a stream.
    fs()->zm_readonly = 1;
    n = 1;
    EXPECT_EQ(fs_write_file(fs(), ino, 0, &c, &n), ZE_EROFS);
    EXPECT_EQ(n, 0u);
    fs()->zm_readonly = 0;
    n = 1;
    ASSERT_EQ(fs_write_file(fs(), ino, 0, &c, &n), 0);
    j_dstream_t *ds = inode_get_dstream(ino);
    ASSERT_NE(ds, nullptr);
    uint64_t new_size = 0;
    // A negative length is refused, whereas 0 is valid and extends the file with a hole.
    EXPECT_EQ(alloc_space_for_write(fs(), ino, &ds, 0, 0, -1, &new_size, 0), ZE_EINVAL);
}

} // namespace
