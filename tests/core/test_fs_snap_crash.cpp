// Crash replay of snapshot creation and a multi-batch deletion: a file is
// written, snapshotted and removed, and the snapshot is deleted one batch
// per commit. Every crash image of the run (each barrier, with none or all
// of its interval's writes) mounts, checks clean, and its census over every
// state holds; a deletion the image interrupted, finished there, frees the
// same blocks as the uninterrupted run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nx/fs_snap.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx_check.h"
#include "nx/nx_mount.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "nx/zemt_mount.h"
#include "tests/support/extent_census.h"
#include "tests/support/nx_mount_fixture.h"
#include "tests/support/snap_files.h"
#include "tests/support/snap_reader.h"

using namespace zemt_test;

namespace {

class SnapCrash : public ::testing::Test, public SnapVolume {
protected:
    void TearDown() override { fs_set_snap_delete_yield(false); }
};

TEST_F(SnapCrash, EveryImageMountsWholeAndFinishesTheDeletion)
{
    ASSERT_TRUE(reset(32768));
    const uint64_t f = make_file("f", 2, 1500, 'A');
    commit();
    const uint64_t first_barrier = v->dev->barriers();
    const uint64_t s = take_snap("s");
    ASSERT_NE(s, 0u);
    remove_data(f);
    const uint64_t removed_barrier = v->dev->barriers();
    fs_set_snap_delete_yield(true);
    unsigned calls = 0;
    bool again = true;
    while (again && calls < 50) {
        ASSERT_EQ(delete_clone_fs(fs, s, &again), 0);
        calls++;
        commit();
    }
    fs_set_snap_delete_yield(false);
    ASSERT_GT(calls, 2u) << "the deletion should take several batches";
    const uint64_t final_freed = blocks_freed();
    const uint64_t fs_oid = v->fs_oid;
    const uint64_t last = v->dev->barriers();

    unsigned images = 0, finished = 0;
    for (uint64_t i = first_barrier; i <= last; i++) {
        for (bool with_pending : {false, true}) {
            std::vector<PendingChoice> chosen;
            if (with_pending)
                for (size_t k = 0; k < v->dev->writes_in_interval(i); k++)
                    chosen.push_back({k});
            auto img = v->dev->crash_image(i, chosen);
            SCOPED_TRACE("barrier " + std::to_string(i) + (with_pending ? " with its writes" : ""));
            nx_t *nx = nullptr;
            ASSERT_EQ(mount_device(*img, &nx), 0);
            zemt_t *cfs = nullptr;
            ASSERT_EQ(zemt_mount(nx, fs_oid, nullptr, &cfs), 0);
            images++;
            // Where the snapshot still exists its deletion may be under way.
            jobj_snap_metadata_t *m = nullptr;
            const bool has_snap = fs_lookup_snapshot_metadata_by_xid(cfs, s, &m) == 0;
            jobj_release(m ? &m->hdr : nullptr);
            EXPECT_EQ(snapshot_census(cfs, has_snap ? s : 0), "");
            if (has_snap && i >= removed_barrier) {
                jobj_file_extent_t fe;
                const bool data_gone = lookup_file_extent(cfs, f, 0, 0, &fe) == ZE_ENOENT;
                bool more = false;
                int err;
                do {
                    err = delete_clone_fs(cfs, s, &more);
                } while (!err && more);
                EXPECT_EQ(err, 0);
                EXPECT_TRUE(settle_frees(nx));
                EXPECT_EQ(snapshot_census(cfs), "");
                if (data_gone) {
                    EXPECT_EQ(cfs->zm_sb->zemt_total_blocks_freed, final_freed);
                    finished++;
                }
            }
            zemt_unmount(cfs);
            EXPECT_EQ(nx_check(nx), 0);
            nx_unmount(nx);
        }
    }
    EXPECT_GT(images, 4u);
    EXPECT_GT(finished, 2u) << "too few images caught the deletion halfway";
}

} // namespace
