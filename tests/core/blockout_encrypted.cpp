// A block-out of an encrypted volume holding files: the files read back the
// same, and each crypto state's count moves with the extents naming it (a
// split adds a record and a reference; what else holds the state, its
// inode, is untouched).
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "nx/fs_data.h"
#include "nx/fs_inode.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx_blockout.h"
#include "nx/nx_mount.h"
#include "nx/options.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"
#include "tests/support/extent_census.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/nx_mount_fixture.h"

using namespace zemt_test;

namespace {

constexpr uint64_t B = 4096;
constexpr uint64_t kBlocks = 32768;

struct Counts {
    std::map<uint64_t, uint32_t> stored;  // crypto id -> the state's count
    std::map<uint64_t, uint32_t> named;   // crypto id -> extents naming it
};

int count_cb(jobj_t *j, void *arg)
{
    auto *c = static_cast<Counts *>(arg);
    if (j->kind == JOBJ_CRYPTO_STATE)
        c->stored[j->oid] = reinterpret_cast<jobj_crypto_t *>(j)->refcnt;
    else if (j->kind == JOBJ_FILE_EXTENT) {
        auto *e = reinterpret_cast<jobj_file_extent_t *>(j);
        if (e->crypto_id)
            c->named[e->crypto_id]++;
    }
    return 0;
}

// The part of each state's count that no extent accounts for.
std::map<uint64_t, int64_t> beyond_extents(const Counts &c)
{
    std::map<uint64_t, int64_t> m;
    for (auto [id, n] : c.stored) {
        auto it = c.named.find(id);
        m[id] = int64_t(n) - (it == c.named.end() ? 0 : int64_t(it->second));
    }
    return m;
}

Counts counts(zemt_t *fs)
{
    Counts c;
    jobj_t start{};
    iterate_jobjs(fs, FS_TREE_ROOT, 0, &start, count_cb, &c);
    return c;
}

TEST(BlockoutEncrypted, CryptoCountsFollowTheSplitExtents)
{
    FakeClock clock;
    auto dev = make_container_device(B, kBlocks);
    nx_t *nx = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(format_device(*dev, &nx), 0);
    testing::internal::GetCapturedStdout();
    // Space taken first puts the files high in the container.
    uint64_t xid = 0, at = 1;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    ASSERT_EQ(spaceman_alloc(nx, SM_ALLOC_HINT, kBlocks / 2, xid, &at, nullptr), 0);
    ASSERT_EQ(tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT), 0);
    zemt_newfs_options_t o;
    zemt_newfs_options_parse(nullptr, &o);
    o.zno_flags = ZEMT_NEWFS_ENCRYPTED;
    zemt_t *fs = nullptr;
    ASSERT_EQ(zemt_newfs(nx, &o, &fs), 0);
    const uint64_t fs_oid = obj_oid(&fs->zm_obj);
    zemt_release(fs);
    ASSERT_EQ(zemt_mount(nx, fs_oid, nullptr, &fs), 0);
    ASSERT_FALSE(zemt_is_unencrypted(fs));
    std::vector<jobj_inode_t *> inodes;
    std::vector<std::vector<uint8_t>> models;
    for (int f = 0; f < 3; f++) {
        int err = 0;
        jobj_inode_t *ino = create_object(fs, nullptr, "f" + std::to_string(f), 0100644, &err);
        ASSERT_NE(ino, nullptr) << err;
        std::vector<uint8_t> bytes = pattern((20 + 10 * f) * B + 7, 40 + f);
        uint64_t n = bytes.size();
        ASSERT_EQ(fs_write_file(fs, ino, 0, bytes.data(), &n), 0);
        inodes.push_back(ino);
        models.push_back(bytes);
    }
    ASSERT_EQ(tx_finish(nx, TXF_WAIT), 0);
    xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    ASSERT_EQ(spaceman_free(nx, at, kBlocks / 2, xid), 0);
    ASSERT_EQ(tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT), 0);
    const Counts before = counts(fs);
    ASSERT_EQ(before.stored.size(), 3u);
    // The range starts inside the second file's data.
    jobj_file_extent_t fe{};
    ASSERT_EQ(lookup_file_extent(fs, inodes[1]->private_id, 0, 0, &fe), 0);
    const uint64_t start = fe.phys_block_num + 5;
    ASSERT_EQ(nx_block_out_physical_range(nx, {start, kBlocks - start}), 0);
    ASSERT_EQ(tx_finish(nx, TXF_WAIT), 0);
    const Counts after = counts(fs);
    EXPECT_EQ(beyond_extents(after), beyond_extents(before));
    EXPECT_GT(after.named.at(fe.crypto_id), before.named.at(fe.crypto_id)) << "the split extent";
    for (size_t f = 0; f < inodes.size(); f++)
        EXPECT_EQ(read_all(fs, inodes[f]), models[f]) << "file " << f;
    EXPECT_EQ(extent_census(fs), "");
    for (jobj_inode_t *i : inodes)
        inode_release(i);
    unmount_container_and_volume(fs);
    ASSERT_EQ(mount_device(*dev, &nx), 0);
    EXPECT_EQ(nx_check(nx), 0);
    nx_unmount(nx);
}

} // namespace
