// Format, mount, commit and unmount on the recording device.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>

#include "nx/checkpoint.h"
#include "nx/nx_mount.h"
#include "nx/omap.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nx_mount_fixture.h"

using namespace zemt_test;

// The consistency check, failing on request.
static int g_check_result = 0;
// Process-wide, so values carry over from one test to the next. A test that counts calls sets this
// to 0 first, and one that sets g_check_result puts it back to 0, or later mounts that run the
// check would fail too.
static unsigned g_check_calls = 0;
// Must stay outside the anonymous namespace: the mount code links to this definition, and internal
// linkage would hide it.
int nx_check(nx_t *)
{
    g_check_calls++;
    return g_check_result;
}

namespace {

struct Fixture : ::testing::Test {
    FakeClock clock;
    FakeRandom rnd{7};
    LogCapture logs;
    // Joins the captured log for use as `<< dump()` after an assertion. The stream part runs only
    // when the assertion fails, so passing tests do not pay for it.
    std::string dump() const
    {
        std::string s;
        for (const std::string &l : logs.lines())
            s += l;
        return s;
    }
};

using NxMount = Fixture;

// A formatted container that has committed a few times and was unmounted.
std::unique_ptr<TestDevice> committed_device(int commits, uint32_t dev_bs = 4096, const char *fmt_words = nullptr)
{
    // The device is 1 GiB whatever the sector size: 262144 blocks of 4096 bytes or 2097152 of 512.
    auto dev = make_container_device(dev_bs, (1ull << 30) / dev_bs);
    nx_t *nx = nullptr;
    // Formatter output is captured and dropped. The capture has to end before the error return
    // below, because gtest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    int err = format_device(*dev, &nx, fmt_words);
    testing::internal::GetCapturedStdout();
    if (err)
        return nullptr;
    nx_unmount(nx);
    // Puts the handle back to the sector size the device was made with, so that the next mount
    // does not start from a size the format left behind. This matters with 512-byte sectors under
    // a 16384-byte container.
    dev_set_block_size(dev->handle(), dev_bs);
    if (commits) {
        if (mount_device(*dev, &nx))
            return nullptr;
        for (int i = 0; i < commits; i++)
            if (commit_once(nx))
                return nullptr;
        nx_unmount(nx);
        dev_set_block_size(dev->handle(), dev_bs);
    }
    return dev;
}

// What the device holds now, as if power failed without an unmount.
std::unique_ptr<TestDevice> snapshot(const TestDevice &dev)
{
    // Picks every write since the last barrier, so the image also holds what no barrier has
    // confirmed yet. Nothing is lost except what an unmount would still have written.
    std::vector<PendingChoice> all;
    for (size_t i = 0; i < dev.pending_writes(); i++)
        all.push_back({i});
    auto img = dev.crash_image(dev.barriers(), all);
    img->set_writable(true);
    return img;
}

// Edits the superblock in block 0 behind the back of the mount code. It handles 4096 bytes, so it
// suits containers of that block size. `change` is a plain function pointer: a lambda passed here
// cannot capture.
void rewrite_block0(TestDevice &dev, void (*change)(nx_superblock_t *))
{
    std::vector<uint8_t> b(4096);
    dev.read_bytes(0, b.data(), b.size());
    change(reinterpret_cast<nx_superblock_t *>(b.data()));
    // Has to follow the change. With a stale check value a mount would react to the bad checksum
    // and not to the edited field.
    obj_checksum_set_phys(nullptr, b.data(), 4096);
    dev.write_bytes(0, b.data(), b.size());
}

// Counts write records from log position `mark` on. With the default blkno all of them count;
// otherwise only those that start at that block. A write of 4 blocks at 3 counts for block 3 but
// not for block 5.
size_t writes_in(const TestDevice &dev, size_t mark, uint64_t blkno = ~0ull)
{
    size_t n = 0;
    for (size_t i = mark; i < dev.log().size(); i++)
        n += dev.log()[i].op == DevOp::Write && (blkno == ~0ull || dev.log()[i].blkno == blkno);
    return n;
}

using Mappings = std::map<uint64_t, std::pair<uint64_t, uint64_t>>;   // oid -> (version, paddr)

// The fill byte is the low 8 bits of oid * 31 + version, so oids 256 apart share it. The oid and
// version in the first 16 bytes still tell such blocks apart.
std::vector<uint8_t> payload(uint64_t oid, uint64_t version)
{
    std::vector<uint8_t> b(4096, uint8_t(oid * 31 + version));
    std::memcpy(b.data(), &oid, 8);
    std::memcpy(b.data() + 8, &version, 8);
    return b;
}

// One committed transaction: drop `drop` mappings (their blocks freed by the
// map) and map `add` new oids to fresh one-block payloads.
int change_mappings(nx_t *nx, Mappings &cur, uint64_t &next_oid, unsigned add, unsigned drop)
{
    uint64_t xid = 0;
    int err = tx_enter(nx, &xid);
    if (err)
        return err;
    for (unsigned i = 0; i < drop && !err && !cur.empty(); i++) {
        // A repeatable choice spread over the map. With oids 0x1000 to 0x1007 mapped and next_oid
        // 0x1008, 4104 * 7 = 28728 gives index 0 of 8, then 1 of 7, then 2 of 6: oids 0x1000,
        // 0x1002 and 0x1004 go.
        auto it = std::next(cur.begin(), long((next_oid * 7 + i) % cur.size()));
        err = omap_delete_mapping(nx, it->first, it->second.first, it->second.second, 4096, 1, xid);
        // Only a deletion that worked leaves `cur`, so the expectation keeps step with the
        // container. The iterator is dead after this.
        if (!err)
            cur.erase(it);
    }
    for (unsigned i = 0; i < add && !err; i++) {
        uint64_t oid = next_oid++, paddr = 0;
        err = spaceman_alloc(nx, 0, 1, xid, &paddr, nullptr);
        // The payload goes to the new block before the mapping that names it is set, and `cur`
        // learns of the oid only after both have worked.
        if (!err)
            err = dev_write(nx->nx_dev, paddr, 1, payload(oid, xid).data(), nullptr);
        if (!err)
            err = omap_set_mapping(nx, oid, xid, OMAP_VAL_NOHEADER, 4096, paddr, xid);
        if (!err)
            cur[oid] = {xid, paddr};
    }
    // Runs after an error as well, because a transaction that was entered has to be left. The
    // first error is the one returned.
    int lerr = tx_leave(nx, xid, TXF_COMMIT);
    return err ? err : lerr;
}

// "" when oids [first, end) map exactly as `want` says, payloads intact.
std::string compare_mappings(nx_t *nx, const Mappings &want, uint64_t first, uint64_t end)
{
    std::vector<uint8_t> buf(4096);
    for (uint64_t oid = first; oid < end; oid++) {
        uint64_t paddr = 0, version = 0;
        uint32_t flags = 0;
        int err = omap_get_mapping(nx, oid, 0, &paddr, &flags, &version);
        auto it = want.find(oid);
        if (it == want.end()) {
            // An oid that was dropped or never persisted must give exactly ZE_ENOENT. Success and
            // any other error both count as a failure.
            if (err != ZE_ENOENT)
                return "oid " + std::to_string(oid) + " should be absent: " + std::to_string(err);
            continue;
        }
        if (err || version != it->second.first || paddr != it->second.second)
            return "oid " + std::to_string(oid) + " mapping lost or changed: " + std::to_string(err);
        // A correct mapping is not enough: if the allocator had handed the block out again while
        // it was still mapped, only its contents would show it.
        if (dev_read(nx->nx_dev, paddr, 1, buf.data(), nullptr) || buf != payload(oid, version))
            return "oid " + std::to_string(oid) + " payload overwritten";
    }
    return "";
}

TEST_F(NxMount, FormatMountCommitUnmountRemount)
{
    auto dev = make_container_device();
    nx_t *nx = nullptr;
    ASSERT_EQ(format_device(*dev, &nx), 0);
    ASSERT_NE(nx, nullptr);
    uint64_t x0 = block0_xid(*dev);
    EXPECT_EQ(x0, 1u);
    nx_unmount(nx);

    nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx), 0) << dump();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(commit_once(nx), 0);
    nx_unmount(nx);
    // Each commit advances the transaction number by one and the unmount adds none: 1 after the
    // format, 6 after five commits. Block 0 is read after the unmount, which brings it up to date.
    EXPECT_EQ(block0_xid(*dev), x0 + 5);

    nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx, "ro"), 0);
    EXPECT_EQ(nx->nx_raw->nx_o.o_xid, x0 + 5);
    nx_unmount(nx);
}

TEST_F(NxMount, SmallSectorsUnderLargeBlocksReadBlock0Twice)
{
    auto dev = committed_device(0, 512, "blocksize=16384");
    ASSERT_TRUE(dev);
    size_t mark = dev->log().size();
    nx_t *nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx, "ro"), 0) << dump();
    std::vector<uint32_t> sizes;
    for (size_t i = mark; i < dev->log().size(); i++)
        if (dev->log()[i].op == DevOp::Read && dev->log()[i].blkno == 0)
            sizes.push_back(dev->log()[i].block_size);
    // Guards the two index accesses below. Block 0 is first read with 4096 bytes, which is enough
    // to learn the container's block size, and then again at the full 16384.
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], 4096u);
    EXPECT_EQ(sizes[1], 16384u);
    EXPECT_EQ(nx_block_size(nx), 16384u);
    nx_unmount(nx);
}

TEST_F(NxMount, Block0BehindReloadsTheNewestAndRewritesIt)
{
    auto dev = committed_device(0);
    nx_t *nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx), 0);
    ASSERT_EQ(commit_once(nx), 0);
    ASSERT_EQ(commit_once(nx), 0);
    // Copied out now because nx is gone after the unmount. The snapshot is also taken before it,
    // while block 0 still holds an older checkpoint.
    uint64_t newest = nx->nx_raw->nx_o.o_xid;
    auto img = snapshot(*dev);
    nx_unmount(nx);
    // The precondition of the whole test: if block 0 were already the newest, the mounts below
    // would have nothing to reload.
    ASSERT_LT(block0_xid(*img), newest);

    // Read-only on a read-only device: nothing is written, not even block 0.
    img->set_writable(false);
    size_t mark = img->log().size();
    ASSERT_EQ(mount_device(*img, &nx, "ro"), 0) << dump();
    EXPECT_EQ(nx->nx_raw->nx_o.o_xid, newest);
    nx_unmount(nx);
    EXPECT_EQ(writes_in(*img, mark), 0u);

    img->set_writable(true);
    // Drops the lines of the read-only mount, so the reload message looked for below must come
    // from the writable one.
    logs.clear();
    ASSERT_EQ(mount_device(*img, &nx), 0) << dump();
    EXPECT_EQ(nx->nx_raw->nx_o.o_xid, newest);
    EXPECT_TRUE(logs.contains("reloading after unclean unmount"));
    // Read while still mounted, which shows that the mount itself rewrote block 0 and not the
    // unmount.
    EXPECT_EQ(block0_xid(*img), newest);
    nx_unmount(nx);
}

TEST_F(NxMount, CleanlyUnmountedFlagIsHonouredAndClearedByTheFirstTransaction)
{
    auto dev = committed_device(2);
    rewrite_block0(*dev, [](nx_superblock_t *sb) { sb->nx_flags |= NX_FLAG_CLEAN_UNMOUNT; });
    uint64_t xid = block0_xid(*dev);
    nx_t *nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx), 0) << dump();
    EXPECT_TRUE(logs.contains("Container cleanly-unmounted flag set."));
    EXPECT_EQ(nx->nx_raw->nx_o.o_xid, xid);
    // Marked after the mount, so the count covers only what tx_enter writes.
    size_t mark = dev->log().size();
    uint64_t x = 0;
    ASSERT_EQ(tx_enter(nx, &x), 0);
    EXPECT_EQ(writes_in(*dev, mark, 0), 1u) << "the first transaction rewrites block 0";
    nx_superblock_t b0;
    dev->read_bytes(0, &b0, sizeof b0);
    EXPECT_FALSE(b0.nx_flags & NX_FLAG_CLEAN_UNMOUNT);
    EXPECT_EQ(b0.nx_xp_desc_len, 0u) << "the rewritten block 0 has cleared ring fields";
    ASSERT_EQ(tx_leave(nx, x, 0), 0);
    // A crash now leaves that block 0; it must still mount.
    auto img = snapshot(*dev);
    nx_unmount(nx);
    ASSERT_EQ(mount_device(*img, &nx, "ro"), 0) << dump();
    // The transaction was left without TXF_COMMIT, so the image still mounts at the checkpoint
    // from before it.
    EXPECT_EQ(nx->nx_raw->nx_o.o_xid, xid);
    nx_unmount(nx);
}

TEST_F(NxMount, UntrustedStorageIgnoresTheCleanFlag)
{
    auto dev = committed_device(1);
    rewrite_block0(*dev, [](nx_superblock_t *sb) { sb->nx_flags |= NX_FLAG_CLEAN_UNMOUNT; });
    // The one difference from the test above, which sets the same flag: here the mount must still
    // succeed but without relying on it.
    dev->set_external(true);
    nx_t *nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx, "ro"), 0) << dump();
    EXPECT_TRUE(logs.contains("Storage is untrusted. Container cleanly-unmounted flag ignored"));
    EXPECT_FALSE(logs.contains("Container cleanly-unmounted flag set."));
    nx_unmount(nx);
}

TEST_F(NxMount, GivenCheckpointIndex)
{
    auto dev = committed_device(3);
    nx_superblock_t b0;
    dev->read_bytes(0, &b0, sizeof b0);
    nx_t *nx = nullptr;
    // The ring's block count is the first index that is out of range, as valid ones run from 0 to
    // count - 1.
    std::string words = "ro,checkpoint=" + std::to_string(b0.nx_xp_desc_blocks);
    EXPECT_EQ(mount_device(*dev, &nx, words.c_str()), ZE_ECORRUPT);
    EXPECT_TRUE(logs.contains("out of range"));
    // The checkpoint before the newest: its superblock sits just before the newest's maps.
    uint32_t D = b0.nx_xp_desc_blocks;
    // Adding D before subtracting keeps the unsigned value from wrapping below zero: with D = 8
    // and index 0 the result is 7.
    uint32_t older = (b0.nx_xp_desc_index + D - 1) % D;
    words = "ro,checkpoint=" + std::to_string(older);
    ASSERT_EQ(mount_device(*dev, &nx, words.c_str()), 0) << dump();
    EXPECT_EQ(nx->nx_raw->nx_o.o_xid, b0.nx_o.o_xid - 1);
    EXPECT_TRUE(logs.contains("reloading older checkpoint"));
    nx_unmount(nx);
    // A map block is not a superblock.
    words = "ro,checkpoint=" + std::to_string(b0.nx_xp_desc_index);
    EXPECT_EQ(mount_device(*dev, &nx, words.c_str()), ZE_ECORRUPT);
}

TEST_F(NxMount, FeatureBits)
{
    auto dev = committed_device(1);
    // Taken before the first edit, so each device carries just one feature change. The
    // incompatible bit refuses the mount; the other lets a mount asked for as writable succeed as
    // read-only.
    auto ro = snapshot(*dev);
    rewrite_block0(*dev, [](nx_superblock_t *sb) { sb->nx_incompatible_features |= 0x4; });
    nx_t *nx = nullptr;
    EXPECT_EQ(mount_device(*dev, &nx), ZE_EFEATURE);
    rewrite_block0(*ro, [](nx_superblock_t *sb) { sb->nx_readonly_compatible_features |= 0x1; });
    ASSERT_EQ(mount_device(*ro, &nx), 0);
    EXPECT_TRUE(nx->nx_readonly);
    nx_unmount(nx);
}

// An interrupted block-out needs the resize code to finish it: until that
// exists a writable mount refuses with 45, a read-only one goes ahead.
TEST_F(NxMount, AWritableMountUndoesAnInterruptedBlockOut)
{
    auto dev = committed_device(1);
    nx_t *nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx), 0);
    // Set in memory only; the commit below carries it to the device.
    nx->nx_raw->nx_blocked_out_prange = {200000, 1000};
    ASSERT_EQ(commit_once(nx), 0);
    nx_unmount(nx);
    // The read-only mount has to come before the writable one, which clears the range.
    ASSERT_EQ(mount_device(*dev, &nx, "ro"), 0);
    EXPECT_EQ(nx->nx_raw->nx_blocked_out_prange.pr_block_count, 1000u) << "a read-only mount leaves it";
    nx_unmount(nx);
    ASSERT_EQ(mount_device(*dev, &nx), 0);
    EXPECT_EQ(nx->nx_raw->nx_blocked_out_prange.pr_block_count, 0u);
    nx_unmount(nx);
    // A read-only mount leaves a range as it finds it, so a count of 0 here can only come from
    // what the writable mount committed.
    ASSERT_EQ(mount_device(*dev, &nx, "ro"), 0);
    EXPECT_EQ(nx->nx_raw->nx_blocked_out_prange.pr_block_count, 0u) << "the undo was committed";
    nx_unmount(nx);
}

TEST_F(NxMount, TrimRunsOnlyAfterTheCheckPassed)
{
    auto dev = committed_device(1);
    // Adds unmap support, so that the zero count after the failed check is due to the check and
    // not to the device.
    dev->set_features(dev->handle()->dh_features | DEV_FEATURE_UNMAP);
    g_check_result = ZE_ECORRUPT;
    g_check_calls = 0;
    nx_t *nx = nullptr;
    EXPECT_EQ(mount_device(*dev, &nx), ZE_ECORRUPT);
    EXPECT_EQ(g_check_calls, 1u);
    EXPECT_EQ(dev->calls(DevOp::Unmap), 0u) << "a container whose check failed is not trimmed";
    // Needed for the next mount to pass, and for the tests that follow in this process.
    g_check_result = 0;
    ASSERT_EQ(mount_device(*dev, &nx), 0);
    EXPECT_GT(dev->calls(DevOp::Unmap), 0u);
    nx_unmount(nx);
    g_check_calls = 0;
    ASSERT_EQ(mount_device(*dev, &nx, "skipsanity"), 0);
    EXPECT_EQ(g_check_calls, 0u);
    nx_unmount(nx);
}

// Demo mode allocates, frees and commits for real, in memory and in blocks
// the mounted checkpoint does not use: block 0 and both rings stay as they
// were, and a normal mount afterwards finds the checkpoint and contents of
// before.
TEST_F(NxMount, DemoModeChangesLeaveTheMountedCheckpointIntact)
{
    auto dev = committed_device(0);
    nx_t *nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx), 0);
    Mappings cur;
    uint64_t next = 0x1000;
    // The first round drops nothing, as nothing is mapped yet. Six rounds add 48 oids and drop 15,
    // which leaves 33 mapped and `next` at 0x1030.
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(change_mappings(nx, cur, next, 8, i ? 3 : 0), 0) << i;
    nx_unmount(nx);
    const Mappings before = cur;
    const uint64_t xid = block0_xid(*dev), mounted_end = next;
    nx_superblock_t b0;
    dev->read_bytes(0, &b0, sizeof b0);

    // Marked before the demo mount, so writes made by mounting and unmounting are held to the same
    // rule as those of the 40 transactions.
    size_t mark = dev->log().size();
    ASSERT_EQ(mount_device(*dev, &nx, "demomode"), 0) << dump();
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(change_mappings(nx, cur, next, 4, 3), 0) << i;
    EXPECT_EQ(compare_mappings(nx, cur, 0x1000, next), "") << "the demo mount sees its own changes";
    nx_unmount(nx);
    for (size_t i = mark; i < dev->log().size(); i++) {
        const DevRecord &r = dev->log()[i];
        if (r.op != DevOp::Write)
            continue;
        EXPECT_NE(r.blkno, 0u);
        // Two half-open ranges overlap when each starts before the other ends. For a ring at 1
        // with 8 blocks, a write of 2 blocks at 0 overlaps (0 < 9 and 2 > 1), while one at 9 does
        // not.
        EXPECT_FALSE(r.blkno < b0.nx_xp_desc_base + b0.nx_xp_desc_blocks && r.blkno + r.count > b0.nx_xp_desc_base)
            << "descriptor ring written at " << r.blkno;
        EXPECT_FALSE(r.blkno < b0.nx_xp_data_base + b0.nx_xp_data_blocks && r.blkno + r.count > b0.nx_xp_data_base)
            << "data ring written at " << r.blkno;
    }

    ASSERT_EQ(mount_device(*dev, &nx), 0) << dump();
    EXPECT_EQ(nx->nx_raw->nx_o.o_xid, xid);
    // The range runs to `next`, past mounted_end, so the 160 oids added in demo mode are required
    // to be absent.
    EXPECT_EQ(compare_mappings(nx, before, 0x1000, next), "");
    // And the container goes on from there.
    Mappings after = before;
    // Starts again at mounted_end and so reuses oids the demo mount had given out, which works
    // only if none of them reached the container.
    uint64_t more = mounted_end;
    ASSERT_EQ(change_mappings(nx, after, more, 8, 4), 0);
    EXPECT_EQ(compare_mappings(nx, after, 0x1000, more), "");
    nx_unmount(nx);
}

} // namespace
