// The volume's space accounting: the container's free count comes back when
// files are deleted, however the writes and the deletion fall across
// remounts, and the volume's allocation count agrees with what its trees and
// data hold, so that the mount-time check logs nothing on a sound volume.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nx/core_util.h"
#include "nx/fs_data.h"
#include "nx/fs_drec.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/nx_check.h"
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
    if (c.settle) {
        EXPECT_EQ(log.all(), "");
    }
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
