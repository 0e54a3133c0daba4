// Crash replay of volume creation and deletion: a run creates a volume,
// fills it, creates a second one, deletes the first and reaps it. Every
// crash image (each barrier interval cut in sampled ways) mounts and checks
// clean, every volume its table names mounts with its root directory, and
// deleting what is left and running the reaper to the end gives back the
// free count of the empty container.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nx/checkpoint.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/nx_mount.h"
#include "nx/reaper.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"
#include "tests/common/test_env.h"
#include "tests/support/crash_cuts.h"
#include "tests/support/extent_census.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nx_mount_fixture.h"

using namespace zemt_test;

namespace {

int add_dirs(nx_t *nx, uint64_t oid, int from, int count)
{
    zemt_t *fs = nullptr;
    int err = zemt_mount(nx, oid, nullptr, &fs);
    if (err)
        return err;
    for (int i = from; i < from + count && !err; i++) {
        uint64_t xid = 0;
        if ((err = fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid)))
            break;
        const std::string name = "dir" + std::to_string(i);
        jobj_inode_t *d = nullptr;
        err = fs_obj_create(fs, fs_root_dir(fs), reinterpret_cast<const uint8_t *>(name.c_str()), 0, fs_alloc_obj_id(fs), 040755, 0, 0,
                            0, &d, xid);
        inode_release(d);
        const int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid);
        if (!err)
            err = lerr;
        if (!err && i % 3 == 0)
            err = tx_finish(nx, TXF_WAIT);
    }
    zemt_unmount(fs);
    return err;
}

// What every crash image must allow; "" when it does.
std::string check_image(TestDevice &img, uint64_t baseline)
{
    // Every checkpoint superblock an image holds had its objects written
    // before it (a barrier comes between): the mount must take the newest.
    std::vector<uint8_t> latest(4096);
    uint64_t paddr = 0;
    if (find_latest_superblock(img.handle(), latest.data(), &paddr))
        return "no checkpoint superblock";
    const uint64_t newest = reinterpret_cast<const nx_superblock_t *>(latest.data())->nx_o.o_xid;
    nx_t *nx = nullptr;
    int err = mount_device(img, &nx);
    if (err)
        return "mount failed: " + std::to_string(err);
    std::string bad;
    if (nx->nx_raw->nx_o.o_xid != newest)
        bad = "mounted xid " + std::to_string(nx->nx_raw->nx_o.o_xid) + ", the newest checkpoint is " +
              std::to_string(newest);
    if (bad.empty() && (err = nx_check(nx)))
        bad = "nx_check " + std::to_string(err);
    const nx_superblock_t *s = nx->nx_raw;
    for (uint32_t i = 0; bad.empty() && i < s->nx_max_file_systems; i++) {
        if (!s->nx_fs_oid[i])
            continue;
        zemt_t *fs = nullptr;
        if ((err = zemt_mount(nx, s->nx_fs_oid[i], nullptr, &fs))) {
            bad = "slot " + std::to_string(i) + " mount " + std::to_string(err);
            break;
        }
        if (!fs_root_dir(fs) || !fs_private_dir(fs))
            bad = "slot " + std::to_string(i) + " lacks its directories";
        zemt_unmount(fs);
        if (bad.empty() && (err = zemt_deletefs(nx, i, nullptr)))
            bad = "slot " + std::to_string(i) + " delete " + std::to_string(err);
    }
    if (bad.empty()) {
        err = nx_reaper(nx, UINT64_MAX);
        if (err && err != ZE_ENOENT)
            bad = "reaper " + std::to_string(err);
        else if (!settle_frees(nx))
            bad = "settle failed";
        else if (volume_free_count(nx) != baseline)
            bad = "free count " + std::to_string(volume_free_count(nx)) + " != " + std::to_string(baseline);
        else if ((err = nx_check(nx)))
            bad = "nx_check after the reap " + std::to_string(err);
    }
    nx_unmount(nx);
    return bad;
}

} // namespace

struct CrashRun : ::testing::TestWithParam<uint32_t> {};

TEST_P(CrashRun, EveryCrashImageMountsAndReapsBackToTheEmptyContainer)
{
    const uint32_t type = GetParam(); // the first volume's tree kind
    FakeClock clock;
    FakeRandom rnd(11);
    LogCapture logs;
    auto dev = make_container_device(4096, 262144);
    nx_t *nx = nullptr;
    ASSERT_EQ(format_device(*dev, &nx), 0);
    ASSERT_TRUE(settle_frees(nx));
    const uint64_t baseline = volume_free_count(nx);
    const uint64_t first_epoch = dev->barriers() + 1;

    zemt_newfs_options_t o;
    zemt_newfs_options_parse(nullptr, &o);
    o.zno_fstree_type = type;
    o.zno_extentref_type = o.zno_snap_meta_type = OBJ_PHYSICAL | type;
    zemt_t *fs = nullptr;
    ASSERT_EQ(zemt_newfs(nx, &o, &fs), 0);
    const uint64_t a = obj_oid(&fs->zm_obj);
    zemt_release(fs);
    ASSERT_EQ(add_dirs(nx, a, 0, 10), 0);
    ASSERT_EQ(zemt_newfs(nx, nullptr, &fs), 0);
    const uint64_t b = obj_oid(&fs->zm_obj);
    zemt_release(fs);
    ASSERT_EQ(add_dirs(nx, b, 0, 4), 0);
    uint64_t reap = 0;
    ASSERT_EQ(zemt_deletefs(nx, 0, &reap), 0);
    ASSERT_EQ(nx_reaper(nx, reap), 0);
    ASSERT_TRUE(settle_frees(nx));
    nx_unmount(nx);

    std::mt19937_64 pick(seed(0x11fe));
    unsigned images = 0;
    const unsigned keep_one_in = 4 / scale() ? 4 / scale() : 1;
    for (uint64_t epoch = first_epoch; epoch <= dev->barriers(); epoch++) {
        const auto choices = crash_cut_choices(dev->writes_in_interval(epoch), pick);
        for (size_t c = 0; c < choices.size(); c++) {
            // Every prefix and a sample of the rest.
            if (c > dev->writes_in_interval(epoch) && pick() % keep_one_in)
                continue;
            auto img = dev->crash_image(epoch, choices[c]);
            img->set_writable(true);
            images++;
            ASSERT_EQ(check_image(*img, baseline), "") << "epoch " << epoch << " choice " << c;
        }
    }
    EXPECT_GT(images, 20u);
}

INSTANTIATE_TEST_SUITE_P(VolumeLifecycleCrash, CrashRun,
                         ::testing::Values(uint32_t(OBJ_TYPE_BTREE), uint32_t(OBJ_TYPE_MTREE)));
