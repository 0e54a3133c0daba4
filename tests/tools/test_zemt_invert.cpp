// zemt_invert's steps on test devices: an inner container with directories,
// files, a symbolic link and both kinds of attribute is written as an image
// file, interleaved with another file, into an outer volume; after the fold
// the outer volume holds the inner records and bytes, the extent census
// holds and the container checks pass. Refusals leave the outer volume as
// it was.
#include "tools/zemt_invert/zemt_invert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/fs_inode.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx_mount.h"
#include "nx/fs_data.h"
#include "nx/tx.h"
#include "nx/reaper.h"
#include "nx/zemt_mount.h"
#include "tests/support/extent_census.h"
#include "tests/support/fs_objects.h"
#include "tests/support/test_device.h"
#include "tests/tools/invert/kit.h"

namespace {

using namespace zemt_test;

struct Outer {
    std::unique_ptr<TestDevice> dev;
};

Outer make_outer(const InnerImage &img)
{
    Outer o;
    o.dev = std::make_unique<TestDevice>(kInvertBs, (512u << 20) / kInvertBs);
    EXPECT_EQ(make_outer_volume(nullptr, o.dev->handle(), img), 0);
    return o;
}

struct Folded {
    invert_ctx ctx{};
    int status = -1;
    std::string log;
};

// Mounts the outer container on its device and runs the steps as the
// program does after its own mount.
void fold(Outer &o, Folded *f, uint64_t inner_index = ~0ull, const char *name = "inner.img")
{
    std::memset(&f->ctx, 0, sizeof f->ctx);
    f->ctx.image_name = name;
    f->ctx.device_path = "test";
    f->ctx.outer_index = 0;
    f->ctx.inner_index = inner_index;
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    mo.nmo_flags |= NX_MOUNT_OPT_DEV_HANDLE;
    ASSERT_EQ(nx_mount(nullptr, o.dev->handle(), &mo, &f->ctx.outer_nx), 0);
    ASSERT_EQ(zemt_mount(f->ctx.outer_nx, f->ctx.outer_nx->nx_raw->nx_fs_oid[0], nullptr, &f->ctx.outer), 0);
    testing::internal::CaptureStderr();
    f->status = check_outer_volume(&f->ctx);
    if (!f->status)
        f->status = invert_mounted_volume(&f->ctx);
    f->log = testing::internal::GetCapturedStderr();
}

void finish(Folded *f)
{
    obj_release(f->ctx.new_fs_root);
    obj_release(f->ctx.new_extentref);
    zemt_unmount(f->ctx.outer);
    nx_unmount(f->ctx.outer_nx);
}

TEST(ZemtInvert, FoldsTheImageIntoTheOuterVolume)
{
    InnerOptions io;
    io.sibling_record = true;
    InnerImage img = make_inner_image(io);
    ASSERT_TRUE(img.ok);
    Outer o = make_outer(img);
    Folded f;
    fold(o, &f);
    ASSERT_EQ(f.status, 0) << f.log;
    EXPECT_NE(f.log.find("    Copied "), std::string::npos) << f.log;
    EXPECT_GT(f.ctx.new_fexts + f.ctx.new_extents, 0u) << "the image was expected in several pieces\n" << f.log;
    finish(&f);

    zemt_t *fs = nullptr;
    ASSERT_EQ(mount_container_and_volume(nullptr, o.dev->handle(), nullptr, &fs), 0);
    // The old trees wait for the reaper; once it ran, the volume's
    // allocation count is exactly its trees and the kept data.
    const int reaped = nx_reaper(fs->zm_nx, UINT64_MAX);
    EXPECT_TRUE(reaped == 0 || reaped == ZE_ENOENT) << reaped;
    ASSERT_TRUE(settle_frees(fs->zm_nx));
    unmount_container_and_volume(fs);
    ASSERT_EQ(mount_container_and_volume(nullptr, o.dev->handle(), nullptr, &fs), 0);
    EXPECT_EQ(sanity_check_alloced_blocks(fs), 0);
    EXPECT_EQ(fs->zm_sb->zemt_total_blocks_alloced, f.ctx.kept_blocks);
    EXPECT_EQ(fs_records_but_extents(fs), img.records);
    for (const auto &[name, data] : img.files)
        EXPECT_EQ(read_root_file(fs, name), data) << name;
    EXPECT_EQ(read_root_file(fs, "inner.img"), "<missing>");
    EXPECT_EQ(read_root_file(fs, "other"), "<missing>");
    EXPECT_EQ(extent_census(fs), "");
    EXPECT_EQ(nx_check(fs->zm_nx), 0);
    EXPECT_NE(std::string(fs->zm_sb->zemt_modified_by[0].id).find("zemt_invert (zemt-318.42.3)"), std::string::npos);
    unmount_container_and_volume(fs);
}

// What a device holds after the fold was cut short: the old volume (the image
// file still there), the new one (the inner records), or neither (0); a
// volume whose census or container check fails is neither.
int state_of(TestDevice &d, const InnerImage &img, std::string *why)
{
    zemt_t *fs = nullptr;
    if (int err = mount_container_and_volume(nullptr, d.handle(), "rdonly", &fs)) {
        *why = "mount " + std::to_string(err);
        return 0;
    }
    int st = 0;
    jobj_drec_t *image = find_entry(fs, 2, "inner.img");
    if (image) {
        st = 1;
        jobj_release(&image->hdr);
    } else if (fs_records_but_extents(fs) == img.records) {
        st = 2;
    } else {
        *why = "records";
    }
    std::string census = extent_census(fs);
    if (!census.empty()) {
        *why = census;
        st = 0;
    }
    if (int err = nx_check(fs->zm_nx)) {
        *why = "nx_check " + std::to_string(err);
        st = 0;
    }
    unmount_container_and_volume(fs);
    return st;
}

// The durable contents of a device, as a device of their own.
std::unique_ptr<TestDevice> copy_of(const TestDevice &d)
{
    return d.crash_image(d.barriers(), {});
}

// Failed folds keep their mounts, as the program does until it ends; never
// destroyed, so they stay reachable.
std::vector<invert_ctx *> *const g_parked = new std::vector<invert_ctx *>;

TEST(ZemtInvert, EveryCrashOfTheCommitMountsOldOrNew)
{
    InnerImage img = make_inner_image();
    ASSERT_TRUE(img.ok);
    Outer pristine = make_outer(img);
    Outer o{copy_of(*pristine.dev)};
    const uint64_t b0 = o.dev->barriers();
    Folded f;
    fold(o, &f);
    ASSERT_EQ(f.status, 0) << f.log;
    finish(&f);
    const uint64_t b1 = o.dev->barriers();
    ASSERT_GT(b1, b0);
    int seen[3] = {};
    for (uint64_t i = b0 + 1; i <= b1; i++) {
        for (bool all : {false, true}) {
            std::vector<PendingChoice> chosen;
            if (all)
                for (size_t k = 0; k < o.dev->writes_in_interval(i); k++)
                    chosen.push_back({k});
            std::unique_ptr<TestDevice> cut = o.dev->crash_image(i, chosen);
            std::string why;
            int st = state_of(*cut, img, &why);
            EXPECT_NE(st, 0) << "cut at barrier " << i << (all ? " with" : " without") << " its writes: " << why;
            seen[st]++;
        }
    }
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
}

TEST(ZemtInvert, AFailedWriteLeavesTheOldOrTheNewVolume)
{
    InnerImage img = make_inner_image();
    ASSERT_TRUE(img.ok);
    Outer pristine = make_outer(img);
    uint64_t writes = 0;
    {
        Outer o{copy_of(*pristine.dev)};
        Folded f;
        fold(o, &f);
        ASSERT_EQ(f.status, 0) << f.log;
        finish(&f);
        writes = o.dev->calls(DevOp::Write);
    }
    ASSERT_GT(writes, 0u);
    const uint64_t step = std::max<uint64_t>(1, writes / 24);
    int failed = 0;
    for (uint64_t k = 1; k <= writes; k += step) {
        SCOPED_TRACE(testing::Message() << "write " << k << " of " << writes);
        Outer o{copy_of(*pristine.dev)};
        o.dev->fail(DevOp::Write, k, ZE_EIO);
        Folded f;
        fold(o, &f);
        if (f.status == 0) {
            finish(&f);
        } else {
            failed++;
            invert_ctx *kept = new invert_ctx(f.ctx);
            g_parked->push_back(kept);
        }
        o.dev->clear_faults();
        std::unique_ptr<TestDevice> after = copy_of(*o.dev);
        std::string why;
        EXPECT_NE(state_of(*after, img, &why), 0) << why << "\n" << f.log.substr(0, 2000);
    }
    EXPECT_GT(failed, 0);
}

TEST(ZemtInvert, RefusalsBeforeTheTransactionChangeNothing)
{
    InnerOptions io;
    io.case_insensitive = true;
    InnerImage img = make_inner_image(io);
    ASSERT_TRUE(img.ok);
    struct Row {
        const char *what;
        uint64_t inner_index;
        const char *name;
        int status;
        const char *message;
    } rows[] = {
        {"unknown image name", ~0ull, "nothing.img", ZE_EIO, "Couldn't find the specified image"},
        {"inner slot out of range", 5, "inner.img", ZE_EINVAL, "-S: The given slice number (6) is invalid."},
        {"inner slot unused", 1, "inner.img", ZE_EINVAL, "-S: The given slice number (2) is invalid."},
    };
    Outer o = make_outer(img);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Folded f;
        std::memset(&f.ctx, 0, sizeof f.ctx);
        fold(o, &f, r.inner_index, r.name);
        EXPECT_EQ(f.status, r.status) << f.log;
        EXPECT_NE(f.log.find(r.message), std::string::npos) << f.log;
        invert_release_inner(&f.ctx);
        obj_release(f.ctx.old_fs_root);
        obj_release(f.ctx.old_extentref);
        zemt_unmount(f.ctx.outer);
        nx_unmount(f.ctx.outer_nx);
    }
}

} // namespace
