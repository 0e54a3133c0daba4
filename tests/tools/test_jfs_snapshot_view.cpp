// Volume objects at a snapshot's read point, as the snapshot mount opens
// them: two snapshots open at once each read their own state through the
// ordinary lookup and read calls, from the cache and after a remount; the
// live volume goes on; nothing writes through a view; what is not a
// snapshot of the volume is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/fs_data.h"
#include "nx/fs_inode.h"
#include "nx/fs_snap.h"
#include "nx/jobj/dstream.h"
#include "nx/nx_check.h"
#include "nx/zemt_snap_view.h"
#include "tests/support/fs_objects.h"
#include "tests/support/snap_files.h"
#include "tests/support/snap_reader.h"

using namespace zemt_test;

namespace {

constexpr uint64_t BLOCKS = 2; // per extent
constexpr unsigned EXTENTS = 3;

class SnapView : public ::testing::Test, public SnapVolume {
protected:
    void SetUp() override { ASSERT_TRUE(reset(32768)); }

    struct snap {
        uint64_t xid = 0, sblock = 0, tree = 0;
    };
    snap take(const std::string &name)
    {
        snap s;
        s.xid = take_snap(name);
        EXPECT_NE(s.xid, 0u) << name;
        jobj_snap_metadata_t *meta = nullptr;
        EXPECT_EQ(fs_lookup_snapshot_metadata_by_xid(fs, s.xid, &meta), 0);
        if (meta) {
            s.sblock = meta->sblock_oid;
            s.tree = meta->extentref_tree_oid;
            jobj_release(&meta->hdr);
        }
        return s;
    }

    // A name in the root directory through the view's own calls: its bytes,
    // or "<none>" when the view does not have it.
    std::string read_name(zemt_t *view, const std::string &name)
    {
        jobj_inode_t *root = fs_root_dir(view);
        if (!root)
            return "<no root>";
        jobj_drec_t *d = lookup_dir_entry(view, root, reinterpret_cast<const uint8_t *>(name.data()), name.size());
        if (!d)
            return "<none>";
        const uint64_t id = d->file_id;
        jobj_release(&d->hdr);
        jobj_inode_t *ino = fs_get_inode(view, id);
        if (!ino)
            return "<no inode>";
        const j_dstream_t *ds = inode_get_dstream(ino);
        std::string out(ds ? ds->size : 0, '\0');
        uint32_t got = 0;
        int err = out.empty() ? 0
                              : fs_read_stream(view, ino->private_id, out.size(), 0, out.data(), uint32_t(out.size()), &got);
        inode_release(ino);
        if (err || got != out.size())
            return "<read " + std::to_string(err) + ">";
        return out;
    }

    // Bytes of a file of EXTENTS extents filled as given.
    std::string bytes(std::vector<uint8_t> fills)
    {
        std::string s;
        for (uint8_t f : fills)
            s.append(BLOCKS * bs, char(f));
        return s;
    }
};

TEST_F(SnapView, TwoSnapshotsOpenAtOnceReadTheirOwnState)
{
    ASSERT_NE(make_file("f", EXTENTS, BLOCKS, 1), 0u);
    const uint64_t g = make_file("g", EXTENTS, BLOCKS, 7);
    ASSERT_NE(g, 0u);
    const snap s1 = take("s1");
    jobj_inode_t *root = fs_root_dir(fs);
    ASSERT_NE(root, nullptr);
    jobj_drec_t *d = lookup_dir_entry(fs, root, reinterpret_cast<const uint8_t *>("f"), 1);
    ASSERT_NE(d, nullptr);
    const uint64_t fid = d->file_id;
    jobj_release(&d->hdr);
    overwrite(fid, 0, BLOCKS, 2);
    remove_data(g);
    ASSERT_NE(make_file("h", EXTENTS, BLOCKS, 9), 0u);
    const snap s2 = take("s2");
    overwrite(fid, BLOCKS * bs, BLOCKS, 3);
    commit();

    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass ? "after a remount" : "cached");
        zemt_t *v1 = nullptr, *v2 = nullptr;
        ASSERT_EQ(zemt_snapshot_open(fs, s1.xid, s1.sblock, &v1), 0);
        ASSERT_EQ(zemt_snapshot_open(fs, s2.xid, s2.sblock, &v2), 0);
        EXPECT_EQ(zemt_snapshot_xid(v1), s1.xid);
        EXPECT_EQ(zemt_snapshot_xid(fs), 0u);
        EXPECT_EQ(read_name(v1, "f"), bytes({1, 1, 1}));
        EXPECT_EQ(read_name(v1, "g"), bytes({7, 7, 7}));
        EXPECT_EQ(read_name(v1, "h"), "<none>");
        EXPECT_EQ(read_name(v2, "f"), bytes({2, 1, 1}));
        EXPECT_EQ(read_name(v2, "h"), bytes({9, 9, 9}));
        EXPECT_EQ(read_name(fs, "f"), bytes({2, 3, 1}));
        // The snapshot reader, which walks the trees itself, agrees.
        std::vector<uint8_t> r = read(s1.xid, "f");
        EXPECT_EQ(std::string(r.begin(), r.end()), bytes({1, 1, 1}));
        // The borrowed directories are the live volume's own.
        EXPECT_EQ(fs_root_dir(v1), fs_root_dir(fs));
        EXPECT_EQ(fs_private_dir(v2), fs_private_dir(fs));

        // Nothing writes through a view.
        jobj_inode_t *vf = nullptr;
        {
            jobj_drec_t *vd = lookup_dir_entry(v1, fs_root_dir(v1), reinterpret_cast<const uint8_t *>("f"), 1);
            ASSERT_NE(vd, nullptr);
            vf = fs_get_inode(v1, vd->file_id);
            jobj_release(&vd->hdr);
        }
        ASSERT_NE(vf, nullptr);
        uint64_t n = 10;
        EXPECT_EQ(fs_write_file(v1, vf, 0, "0123456789", &n), ZE_EROFS);
        EXPECT_EQ(n, 0u);
        inode_release(vf);
        int err = 0;
        EXPECT_EQ(create_object(v1, nullptr, "new", 0100644, &err), nullptr);
        EXPECT_EQ(err, ZE_EROFS);
        err = 0;
        EXPECT_EQ(clone_fs(v2, reinterpret_cast<const uint8_t *>("s3"), 2, &err), nullptr);
        EXPECT_EQ(err, ZE_EROFS);

        zemt_snapshot_close(v1);
        zemt_snapshot_close(v2);
        EXPECT_EQ(read_name(fs, "h"), bytes({9, 9, 9}));
        if (!pass)
            ASSERT_TRUE(remount());
    }
    EXPECT_EQ(snapshot_census(fs), "");
    EXPECT_EQ(nx_check(v->nx), 0);
}

TEST_F(SnapView, WhatIsNotASnapshotOfTheVolumeIsRefused)
{
    ASSERT_NE(make_file("f", 1, 1, 1), 0u);
    const snap s = take("s");
    commit();
    zemt_t *view = nullptr;
    struct row {
        const char *what;
        uint64_t xid, sblock;
        int want;
    };
    const row rows[] = {
        {"no transaction", 0, s.sblock, ZE_EINVAL},
        {"no superblock", s.xid, 0, ZE_EINVAL},
        // A physical object of another kind: the snapshot's own delta tree.
        {"a tree, not a superblock", s.xid, s.tree, ZE_ECORRUPT},
    };
    for (const row &r : rows) {
        EXPECT_EQ(zemt_snapshot_open(fs, r.xid, r.sblock, &view), r.want) << r.what;
        EXPECT_EQ(view, nullptr) << r.what;
    }

    ASSERT_EQ(zemt_snapshot_open(fs, s.xid, s.sblock, &view), 0);
    zemt_t *again = nullptr;
    EXPECT_EQ(zemt_snapshot_open(fs, s.xid, s.sblock, &again), ZE_EBUSY);
    // A view is no live volume to open snapshots of.
    EXPECT_EQ(zemt_snapshot_open(view, s.xid, s.sblock, &again), ZE_EINVAL);
    EXPECT_EQ(again, nullptr);
    zemt_snapshot_close(view);
    // Closed, it opens again.
    ASSERT_EQ(zemt_snapshot_open(fs, s.xid, s.sblock, &view), 0);
    EXPECT_EQ(read_name(view, "f"), std::string(bs, char(1)));
    zemt_snapshot_close(view);
}

} // namespace
