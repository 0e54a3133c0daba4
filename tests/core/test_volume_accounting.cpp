// The volume's space accounting: the container's free count comes back when
// files are deleted, however the writes and the deletion fall across
// remounts, and the volume's allocation count agrees with what its trees and
// data hold, so that the mount-time check logs nothing on a sound volume.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/fs_data.h"
#include "nx/fs_drec.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_snap.h"
#include "nx/fs_xattr.h"
#include "nx/fs_tx.h"
#include "nx/nx_check.h"
#include "nx/reaper.h"
#include "nx/zemt_mount.h"
#include "tests/support/extent_census.h"
#include "tests/support/file_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/nx_mount_fixture.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

constexpr uint64_t B = 4096;

// Collects the lines the core logs that name the allocation-count check.
struct MismatchLog {
    std::vector<std::string> lines;
    MismatchLog() { core_set_log_sink(sink, this); }
    ~MismatchLog() { core_set_log_sink(nullptr, nullptr); }
    MismatchLog(const MismatchLog &) = delete;
    MismatchLog &operator=(const MismatchLog &) = delete;
    static void sink(void *ctx, int, const char *text)
    {
        if (std::string(text).find("fs_alloc_count mismatch") != std::string::npos)
            static_cast<MismatchLog *>(ctx)->lines.push_back(text);
    }
    std::string all() const
    {
        std::string s;
        for (const std::string &l : lines)
            s += l;
        return s;
    }
};

std::string file_name(unsigned i) { return "f" + std::to_string(i); }

void write_files(zemt_t *fs, unsigned n, uint64_t bytes, uint32_t seed)
{
    for (unsigned i = 0; i < n; i++) {
        int err = 0;
        jobj_inode_t *ino = create_object(fs, nullptr, file_name(i), 0100644, &err);
        ASSERT_EQ(err, 0) << i;
        std::vector<uint8_t> data = pattern(bytes, seed + i);
        uint64_t written = bytes;
        ASSERT_EQ(fs_write_file(fs, ino, 0, data.data(), &written), 0) << i;
        ASSERT_EQ(written, bytes);
        inode_release(ino);
    }
}

// Appends to files that exist already.
void append_files(zemt_t *fs, unsigned n, uint64_t bytes, uint32_t seed)
{
    for (unsigned i = 0; i < n; i++) {
        const std::string name = file_name(i);
        uint32_t hash = 0;
        jobj_drec_t *d = nullptr;
        ASSERT_EQ(lookup_drec_by_name(fs, FS_ROOT_DIR_INO, u8(name), name.size(), nullptr, &hash, &d), 0) << name;
        jobj_inode_t *ino = fs_get_inode(fs, d->file_id);
        jobj_release(&d->hdr);
        ASSERT_NE(ino, nullptr);
        std::vector<uint8_t> data = pattern(bytes, seed + i);
        uint64_t written = bytes;
        ASSERT_EQ(fs_write_file(fs, ino, inode_get_dstream(ino)->size, data.data(), &written), 0) << name;
        inode_release(ino);
    }
}

// Removes the names and the data as the last unlink does; with
// commit_each, each file's frees land in a checkpoint of their own.
void delete_files(zemt_t *fs, unsigned n, bool commit_each)
{
    jobj_inode_t *root = fs_root_dir(fs);
    ASSERT_NE(root, nullptr);
    for (unsigned i = 0; i < n; i++) {
        const std::string name = file_name(i);
        uint32_t hash = 0;
        jobj_drec_t *d = nullptr;
        ASSERT_EQ(lookup_drec_by_name(fs, FS_ROOT_DIR_INO, u8(name), name.size(), nullptr, &hash, &d), 0) << name;
        jobj_inode_t *ino = fs_get_inode(fs, d->file_id);
        ASSERT_NE(ino, nullptr);
        ASSERT_EQ(fs_obj_delete(fs, root, d, ino, 0, 0), 0) << name;
        jobj_release(&d->hdr);
        uint64_t xid = 0;
        ASSERT_EQ(fs_tx_enter(fs, FS_TX_DELETE, 3, 0, &xid), 0);
        ASSERT_EQ(decrement_dstream_id_for_deletion(fs, ino, xid), 0) << name;
        ASSERT_EQ(fs_tx_leave(fs, FS_TX_DELETE, 3, 0, xid), 0);
        inode_release(ino);
        if (commit_each) {
            ASSERT_EQ(commit_once(fs->zm_nx), 0);
        }
    }
}

// Where the remounts fall: after the writes, between two rounds of writes,
// after the deletion.
struct RemountCase {
    const char *name;
    bool after_write;
    bool between_appends;
    bool after_delete;
    bool settle = true; // the queued frees returned before each remount
    bool commit_each = false; // a checkpoint after each file's deletion
};

class FreeCountAcrossRemounts : public ::testing::TestWithParam<RemountCase> {};

TEST_P(FreeCountAcrossRemounts, DeletedFilesGiveBackEveryBlock)
{
    const RemountCase &c = GetParam();
    constexpr unsigned N = 12;
    VolumeFixture v(with_root_dirs(), 16384);
    ASSERT_EQ(v.setup_error, 0);
    MismatchLog log;
    ASSERT_TRUE(settle_frees(v.nx));
    // Free in the bitmaps: nothing may stay behind in the free queues.
    const uint64_t free_before = volume_free_count(v.nx);
    const uint64_t alloc_before = v.fs->zm_sb->zemt_fs_alloc_count;

    write_files(v.fs, N, 3 * B + 100, 1);
    if (HasFatalFailure())
        return;
    if (c.between_appends) {
        ASSERT_TRUE(!c.settle || settle_frees(v.nx));
        ASSERT_EQ(v.remount(), 0);
    }
    append_files(v.fs, N, 2 * B, 50);
    if (HasFatalFailure())
        return;
    if (c.after_write) {
        ASSERT_TRUE(!c.settle || settle_frees(v.nx));
        ASSERT_EQ(v.remount(), 0);
    }
    delete_files(v.fs, N, c.commit_each);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(settle_frees(v.nx));
    EXPECT_EQ(extent_census(v.fs), "");
    if (c.after_delete) {
        ASSERT_EQ(v.remount(), 0);
    }
    ASSERT_TRUE(settle_frees(v.nx));
    EXPECT_EQ(volume_free_count(v.nx), free_before);
    EXPECT_EQ(v.fs->zm_sb->zemt_fs_alloc_count, alloc_before);
    EXPECT_EQ(sanity_check_alloced_blocks(v.fs), 0);
    EXPECT_EQ(nx_check(v.nx), 0);
    // The same figures once more after a clean remount.
    ASSERT_EQ(v.remount(), 0);
    ASSERT_TRUE(settle_frees(v.nx));
    EXPECT_EQ(volume_free_count(v.nx), free_before);
    EXPECT_EQ(log.all(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, FreeCountAcrossRemounts,
                         ::testing::Values(RemountCase{"NoRemount", false, false, false},
                                           RemountCase{"AfterWrite", true, false, false},
                                           RemountCase{"BetweenAppends", false, true, false},
                                           RemountCase{"AfterWriteAndDelete", true, false, true},
                                           RemountCase{"Everywhere", true, true, true},
                                           RemountCase{"AfterWriteUnsettled", true, false, false, false},
                                           RemountCase{"EverywhereUnsettled", true, true, true, false},
                                           RemountCase{"AfterWriteCommitEach", true, false, false, true, true},
                                           RemountCase{"EverywhereCommitEach", true, true, true, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

jobj_inode_t *load_file(zemt_t *fs, const std::string &name)
{
    uint32_t hash = 0;
    jobj_drec_t *d = nullptr;
    if (lookup_drec_by_name(fs, FS_ROOT_DIR_INO, u8(name), name.size(), nullptr, &hash, &d))
        return nullptr;
    jobj_inode_t *ino = fs_get_inode(fs, d->file_id);
    jobj_release(&d->hdr);
    return ino;
}

// An append whose n-th allocation fails, for each n until one succeeds:
// the data blocks, the record of their references or a tree node, whichever
// the n-th is. A failed append keeps the file as it was, and once the file
// is gone every block of the volume is back.
TEST(AllocationFailures, AFailedAppendGivesBackItsBlocks)
{
    unsigned failed = 0;
    bool stored = false;
    for (unsigned n = 1; n <= 24 && !stored; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        VolumeFixture v(with_root_dirs(), 16384);
        ASSERT_EQ(v.setup_error, 0);
        ASSERT_TRUE(settle_frees(v.nx));
        const uint64_t free_before = volume_free_count(v.nx);
        const uint64_t alloc_before = v.fs->zm_sb->zemt_fs_alloc_count;
        write_files(v.fs, 1, 2 * B, 7);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(settle_frees(v.nx));
        jobj_inode_t *ino = load_file(v.fs, file_name(0));
        ASSERT_NE(ino, nullptr);
        const std::vector<ExtentRow> rows = stream_extents(v.fs, ino->private_id);
        const uint64_t alloced = v.fs->zm_sb->zemt_total_blocks_alloced;
        const uint64_t freed = v.fs->zm_sb->zemt_total_blocks_freed;

        std::vector<uint8_t> data = pattern(5 * B, 9);
        uint64_t written = data.size();
        census_fail_nth_alloc(n);
        const int err = fs_write_file(v.fs, ino, 2 * B, data.data(), &written);
        census_fail_nth_alloc(0);
        if (err) {
            failed++;
            EXPECT_EQ(err, ZE_ENOSPC);
            EXPECT_EQ(written, 0u);
            EXPECT_EQ(inode_get_dstream(ino)->size, 2 * B);
            EXPECT_EQ(inode_get_dstream(ino)->alloced_size, 2 * B);
            EXPECT_EQ(stream_extents(v.fs, ino->private_id), rows);
            // Whatever was taken for the append went back, and was counted so.
            EXPECT_EQ(v.fs->zm_sb->zemt_total_blocks_alloced - alloced, v.fs->zm_sb->zemt_total_blocks_freed - freed);
        } else {
            stored = true;
            EXPECT_EQ(written, data.size());
        }
        inode_release(ino);
        EXPECT_EQ(extent_census(v.fs), "");
        delete_files(v.fs, 1, false);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(settle_frees(v.nx));
        EXPECT_EQ(volume_free_count(v.nx), free_before);
        EXPECT_EQ(v.fs->zm_sb->zemt_fs_alloc_count, alloc_before);
        EXPECT_EQ(sanity_check_alloced_blocks(v.fs), 0);
    }
    census_restore_services();
    EXPECT_GT(failed, 1u);
    EXPECT_TRUE(stored);
}

} // namespace

namespace {

// What lives on a volume whose allocation count the check compares.
struct SoundCase {
    const char *name;
    uint32_t omap_tree_type = 0x40000002;
    uint32_t fs_tree_type = 0x2;   // the extent-reference and snapshot-metadata trees follow (physical)
    bool attr_streams = false;     // attributes too long for their records
    bool snapshot = false;         // a snapshot, then overwrites and deletions after it
    const char *mount_words = nullptr; // of the container, once the volume exists
};

void set_long_attrs(zemt_t *fs, unsigned n)
{
    const std::vector<uint8_t> value = pattern(5000, 77);
    for (unsigned i = 0; i < n; i++) {
        jobj_inode_t *ino = load_file(fs, file_name(i));
        ASSERT_NE(ino, nullptr);
        uint64_t xid = 0;
        ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 4, 0, &xid), 0);
        EXPECT_EQ(fs_set_xattr(fs, ino->hdr.oid, "user.long", value.data(), value.size(), xid), 0) << i;
        ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 4, 0, xid), 0);
        inode_release(ino);
    }
}

void overwrite_files(zemt_t *fs, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        jobj_inode_t *ino = load_file(fs, file_name(i));
        ASSERT_NE(ino, nullptr);
        std::vector<uint8_t> data = pattern(B, 300 + i);
        uint64_t written = B;
        EXPECT_EQ(fs_write_file(fs, ino, B, data.data(), &written), 0) << i;
        inode_release(ino);
    }
}

class AllocationCountCheck : public ::testing::TestWithParam<SoundCase> {};

TEST_P(AllocationCountCheck, ASoundVolumeLogsNoMismatch)
{
    const SoundCase &c = GetParam();
    VolumeOptions o = with_root_dirs();
    o.omap_tree_type = c.omap_tree_type;
    o.fs_tree_type = c.fs_tree_type;
    o.extentref_tree_type = o.snap_meta_tree_type = 0x40000000 | c.fs_tree_type;
    VolumeFixture v(o, 32768);
    ASSERT_EQ(v.setup_error, 0);
    MismatchLog log;
    if (c.mount_words) {
        ASSERT_TRUE(settle_frees(v.nx));
        ASSERT_EQ(v.remount(c.mount_words), 0);
    }
    // Enough files that the trees grow past one node.
    constexpr unsigned N = 150;
    write_files(v.fs, N, 3 * B + 10, 3);
    ASSERT_FALSE(HasFatalFailure());
    // Before the commit too: new nodes have no blocks yet.
    EXPECT_EQ(sanity_check_alloced_blocks(v.fs), 0);
    if (c.attr_streams) {
        set_long_attrs(v.fs, 20);
        ASSERT_FALSE(HasFatalFailure());
    }
    uint64_t snap_xid = 0;
    if (c.snapshot) {
        ASSERT_TRUE(settle_frees(v.nx));
        int err = 0;
        jobj_snap_metadata_t *m = clone_fs(v.fs, u8(std::string("before")), 6, &err);
        ASSERT_NE(m, nullptr) << err;
        snap_xid = m->hdr.oid;
        jobj_release(&m->hdr);
        overwrite_files(v.fs, 30);
        append_files(v.fs, 10, 2 * B, 9);
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_TRUE(settle_frees(v.nx));
    EXPECT_EQ(sanity_check_alloced_blocks(v.fs), 0);
    // Deleting some files and removing attributes changes the counts again.
    delete_files(v.fs, 40, false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(settle_frees(v.nx));
    EXPECT_EQ(sanity_check_alloced_blocks(v.fs), 0);
    ASSERT_EQ(v.remount(c.mount_words), 0);
    EXPECT_EQ(sanity_check_alloced_blocks(v.fs), 0);
    if (snap_xid) {
        // Once deleted and its object-map versions cleaned by the reaper,
        // nothing is left over.
        bool again = true;
        for (int i = 0; again && i < 100; i++)
            ASSERT_EQ(delete_clone_fs(v.fs, snap_xid, &again), 0);
        nx_reaper(v.nx, ~0ull);
        ASSERT_TRUE(settle_frees(v.nx));
        EXPECT_EQ(v.fs->zm_sb->zemt_num_snapshots, 0u);
        EXPECT_EQ(sanity_check_alloced_blocks(v.fs), 0);
    }
    v.close();
    EXPECT_EQ(log.all(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, AllocationCountCheck,
    ::testing::Values(SoundCase{"Plain"}, SoundCase{"MultiLevelObjectMap", 0x40000004},
                      SoundCase{"MultiLevelTrees", 0x40000004, 0x4}, SoundCase{"AttributeStreams", 0x40000002, 0x2, true},
                      SoundCase{"Snapshot", 0x40000002, 0x2, false, true},
                      SoundCase{"SnapshotOfMultiLevelObjectMap", 0x40000004, 0x2, false, true},
                      SoundCase{"SnapshotWithAttributeStreams", 0x40000002, 0x2, true, true},
                      SoundCase{"DemoMode", 0x40000002, 0x2, true, false, "demomode"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Demo mode over files of the mounted checkpoint: their blocks stay as they
// are on the device, the volume gives them up, and the count follows.
TEST(AllocationCountCheckDemo, FilesOfTheCheckpointDeletedAndOverwritten)
{
    VolumeFixture v(with_root_dirs(), 32768);
    ASSERT_EQ(v.setup_error, 0);
    write_files(v.fs, 60, 2 * B, 5);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(settle_frees(v.nx));
    MismatchLog log;
    ASSERT_EQ(v.remount("demomode"), 0);
    overwrite_files(v.fs, 20);
    delete_files(v.fs, 40, false);
    ASSERT_FALSE(HasFatalFailure());
    write_files(v.fs, 10, 3 * B, 8);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(settle_frees(v.nx));
    EXPECT_EQ(sanity_check_alloced_blocks(v.fs), 0);
    v.close();
    EXPECT_EQ(log.all(), "");
}

} // namespace
